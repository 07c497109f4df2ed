#include "servers/stream/log.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The lines this process has logged and not yet written. At most PIPE_BUF bytes, so that
// each write is one that no other process's write cuts into, to a pipe as to a file.
constexpr std::size_t LOG_BUFFER_BYTES = PIPE_BUF;
char log_buffer[LOG_BUFFER_BYTES];
std::size_t log_held = 0;

// The longest line: a SUBSCRIBE line with a 62-byte name, the largest interval and an
// address comes to about 120 bytes; the longest banner to under 200.
constexpr std::size_t LOG_LINE_MAX = 256;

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

}  // namespace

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
    if (log_held + size > LOG_BUFFER_BYTES)
        flush_log();
    std::memcpy(log_buffer + log_held, line, size);
    log_held += size;
}

void flush_log()
{
    if (log_held == 0)
        return;
    int saved = errno;
    // A failed write loses the lines, as a full disk loses any log: the server goes on serving.
    (void)write_all(STDOUT_FILENO, log_buffer, log_held);
    log_held = 0;
    errno = saved;
}

void report_failure(const char* call)
{
    flush_log();
    std::perror(call);
}

void log_connected(const sockaddr_in& peer, PeerText text)
{
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr)
        text[0] = '\0';
    log_line("[+] Connected from %s:%d\n", text.data(), ntohs(peer.sin_port));
}
