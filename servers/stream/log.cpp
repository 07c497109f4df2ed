#include "servers/stream/log.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "wire/fd.h"

namespace {

// One write's worth of lines: at most PIPE_BUF bytes, which a pipe takes whole, never
// interleaved with another writer's.
constexpr std::size_t LOG_BUFFER_BYTES = PIPE_BUF;
char log_buffer[LOG_BUFFER_BYTES];

// The longest line: a SUBSCRIBE line with a 62-byte name, the largest interval and an
// address comes to about 120 bytes.
constexpr std::size_t LOG_LINE_MAX = 256;

// What the writer reads at once: many children's lines, to go out in one write.
constexpr std::size_t WRITER_CHUNK = 64 * 1024;

// Room for the lines of busy children while the writer is in a write of its own.
constexpr int WRITER_PIPE_BYTES = 1024 * 1024;

bool write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies what comes through the pipe to standard output until no process is left to
// write to it, or standard output fails.
[[noreturn]] void run_log_writer(int from)
{
    ::prctl(PR_SET_NAME, "gauged-log");
    static char chunk[WRITER_CHUNK];
    for (;;) {
        ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !write_all(STDOUT_FILENO, chunk, static_cast<std::size_t>(n)))
            ::_exit(0);
    }
}

// Whether standard error is the file standard output is: the same terminal, or a shell's 2>&1.
bool errors_share_output()
{
    struct stat out, err;
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

}  // namespace

void start_log()
{
    // Lines are written in batches, one write for all a turn has logged: every wait is
    // preceded by flush_log, so no line is held while the server sleeps.
    std::setvbuf(stdout, log_buffer, _IOFBF, sizeof log_buffer);
}

void log_line(const char* format, ...)
{
    char line[LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
    if (__fpending(stdout) + size > LOG_BUFFER_BYTES)
        flush_log();
    std::fwrite(line, 1, size, stdout);
}

void flush_log()
{
    std::fflush(stdout);
}

void report_failure(const char* call)
{
    flush_log();
    std::perror(call);
}

void start_log_writer(int listen_fd)
{
    flush_log();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        report_failure("pipe");
        return;
    }
    Fd from{ends[0]}, to{ends[1]};
    // Best effort: a larger pipe only spares busy children a wait on the writer.
    (void)::fcntl(to.get(), F_SETPIPE_SZ, WRITER_PIPE_BYTES);
    bool take_errors = errors_share_output();
    pid_t pid = ::fork();
    if (pid < 0) {
        report_failure("fork");
        return;
    }
    if (pid == 0) {
        ::close(listen_fd);
        to.reset();
        run_log_writer(from.get());
    }
    if (::dup2(to.get(), STDOUT_FILENO) < 0 || (take_errors && ::dup2(to.get(), STDERR_FILENO) < 0))
        report_failure("dup2");
}

void log_connected(const sockaddr_in& peer, PeerText text)
{
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr)
        text[0] = '\0';
    log_line("[+] Connected from %s:%d\n", text.data(), ntohs(peer.sin_port));
}
