#include "servers/stream/log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "wire/fd.h"

namespace {

// The lines this process has logged and not yet handed on. At most PIPE_BUF bytes, so
// that a process writing for itself writes whole lines that no other writer's cut into.
constexpr std::size_t LOG_BUFFER_BYTES = PIPE_BUF;
char log_buffer[LOG_BUFFER_BYTES];
std::size_t log_held = 0;

// The longest line: a SUBSCRIBE line with a 62-byte name, the largest interval and an
// address comes to about 120 bytes; the longest banner to under 200.
constexpr std::size_t LOG_LINE_MAX = 256;

// The forking servers' lines on their way to the log writer: a ring in memory that the
// listener, its children and the writer share. Handing lines on is a copy under the lock,
// no system call; the writer writes out whatever has gathered from where it lies.
constexpr std::size_t RING_BYTES = 1024 * 1024;
struct LogRing {
    pthread_mutex_t lock;  // shared between processes, and robust: a holder that dies frees it
    std::size_t head;      // bytes ever handed on
    std::size_t tail;      // bytes ever taken by the writer
    bool writer_idle;      // the writer sleeps until a byte comes through its wake-up pipe
    char bytes[RING_BYTES];
};

// Set in the listener before it forks, and so in every child; null while each process
// writes for itself.
LogRing* ring = nullptr;
// The writer's wake-up pipe (a byte means "lines are waiting"), non-blocking. Its last
// writing end closing tells the writer that no process is left to log.
int wake_fd = -1;
// Whether standard error is the file standard output is: failures then go among the lines.
bool errors_in_log = false;

// After a write the writer lets lines gather this long before it looks again: under load
// they go out in a few large writes, and a child that hands on lines never needs to wake
// it. A line therefore reaches standard output about this long after it was handed on at
// the most.
constexpr long WRITER_PAUSE_NS = 1'000'000;

// How long a process waits for room when the writer has fallen a whole ring behind.
constexpr long ROOM_WAIT_NS = 1'000'000;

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

void pause_for(long nanoseconds)
{
    timespec pause{.tv_sec = 0, .tv_nsec = nanoseconds};
    ::nanosleep(&pause, nullptr);
}

// The ring's lock. A process killed while it held the lock had not yet moved `head` or
// `tail`, which are written last, so the ring it leaves is whole and only needs marking so.
void lock_ring()
{
    if (::pthread_mutex_lock(&ring->lock) == EOWNERDEAD)
        ::pthread_mutex_consistent(&ring->lock);
}

void unlock_ring()
{
    ::pthread_mutex_unlock(&ring->lock);
}

void wake_writer()
{
    char byte = 0;
    // A full pipe already holds a wake-up, so a refused write loses nothing.
    (void)!::write(wake_fd, &byte, 1);
}

// Copies `size` bytes into the ring, waiting for room while the writer is a ring behind.
void hand_on(const char* bytes, std::size_t size)
{
    for (;;) {
        lock_ring();
        if (RING_BYTES - (ring->head - ring->tail) >= size) {
            std::size_t at = ring->head % RING_BYTES;
            std::size_t first = std::min(size, RING_BYTES - at);
            std::memcpy(ring->bytes + at, bytes, first);
            std::memcpy(ring->bytes, bytes + first, size - first);
            ring->head += size;
            bool wake = std::exchange(ring->writer_idle, false);
            unlock_ring();
            if (wake)
                wake_writer();
            return;
        }
        ring->writer_idle = false;
        unlock_ring();
        wake_writer();
        pause_for(ROOM_WAIT_NS);
    }
}

// The waiting bytes that lie in one piece from the oldest, which stay in place until
// let_go: processes hand on lines only past `head`. With none waiting, marks the writer
// idle, so that the next process to hand on lines wakes it, and returns an empty span.
std::span<const char> waiting_lines()
{
    lock_ring();
    std::size_t size = ring->head - ring->tail;
    std::size_t at = ring->tail % RING_BYTES;
    ring->writer_idle = size == 0;
    unlock_ring();
    return {ring->bytes + at, std::min(size, RING_BYTES - at)};
}

void let_go(std::size_t size)
{
    lock_ring();
    ring->tail += size;
    unlock_ring();
}

// Writes out lines taken by waiting_lines and lets them go; false when standard output fails.
bool write_lines(std::span<const char> lines)
{
    if (!write_all(STDOUT_FILENO, lines.data(), lines.size()))
        return false;
    let_go(lines.size());
    return true;
}

// Writes what comes through the ring to standard output until no process is left to log,
// or standard output fails.
[[noreturn]] void run_log_writer(int wake_from)
{
    ::prctl(PR_SET_NAME, "gauged-log");
    for (;;) {
        if (std::span<const char> lines = waiting_lines(); !lines.empty()) {
            if (!write_lines(lines))
                ::_exit(0);
            pause_for(WRITER_PAUSE_NS);
            continue;
        }
        pollfd wake{.fd = wake_from, .events = POLLIN, .revents = 0};
        if (::poll(&wake, 1, -1) < 0)
            continue;
        if ((wake.revents & POLLIN) != 0) {
            char bytes[256];
            while (::read(wake_from, bytes, sizeof bytes) > 0) {
            }
            continue;
        }
        // Every process that logs has ended: what they handed on last goes out, then so does the writer.
        for (auto lines = waiting_lines(); !lines.empty() && write_lines(lines); lines = waiting_lines()) {
        }
        ::_exit(0);
    }
}

bool errors_share_output()
{
    struct stat out, err;
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

// A ring in memory that this process and every process it forks from now on share, its
// lock set up; null, after the failing call's report, if it cannot be had.
LogRing* map_ring()
{
    void* memory = ::mmap(nullptr, sizeof(LogRing), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        report_failure("mmap");
        return nullptr;
    }
    auto* shared = static_cast<LogRing*>(memory);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    int failed = ::pthread_mutex_init(&shared->lock, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    if (failed != 0) {
        errno = failed;
        report_failure("pthread_mutex_init");
        ::munmap(memory, sizeof(LogRing));
        return nullptr;
    }
    return shared;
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
    if (ring != nullptr)
        hand_on(log_buffer, log_held);
    else
        (void)write_all(STDOUT_FILENO, log_buffer, log_held);
    log_held = 0;
    errno = saved;
}

void report_failure(const char* call)
{
    int error = errno;
    if (errors_in_log) {
        log_line("%s: %s\n", call, std::strerror(error));
        flush_log();
        return;
    }
    flush_log();
    errno = error;
    std::perror(call);
}

void start_log_writer(int listen_fd)
{
    flush_log();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
        report_failure("pipe");
        return;
    }
    Fd wake_from{ends[0]}, wake_to{ends[1]};
    LogRing* shared = map_ring();
    if (shared == nullptr)
        return;
    ring = shared;
    pid_t pid = ::fork();
    if (pid < 0) {
        ring = nullptr;
        report_failure("fork");
        ::munmap(shared, sizeof(LogRing));
        return;
    }
    if (pid == 0) {
        ::close(listen_fd);
        wake_to.reset();
        run_log_writer(wake_from.get());
    }
    wake_fd = wake_to.release();
    errors_in_log = errors_share_output();
}

void log_connected(const sockaddr_in& peer, PeerText text)
{
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr)
        text[0] = '\0';
    log_line("[+] Connected from %s:%d\n", text.data(), ntohs(peer.sin_port));
}
