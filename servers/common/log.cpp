#include "servers/common/log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// At most PIPE_BUF bytes, so that each write is one that no other process's write cuts
// into, to a pipe as to a file. The longest line (a METRIC_REQ line with a 1023-byte name)
// comes to about 1,060 bytes and fits.
constexpr std::size_t LOG_BUFFER_BYTES = PIPE_BUF;

// The longest a retry waits while the output takes nothing: the delay doubles from
// LOG_DELAY_MS on each failed try, so a log nobody reads costs a few wake-ups a second.
constexpr long LOG_RETRY_MAX_MS = 1000;

// How a batch reaches standard output.
enum class Output {
    PLAIN,        // a file or a device that never keeps a writer waiting: plain write
    NONBLOCKING,  // a pipe or a terminal, reopened as a description of our own with O_NONBLOCK
    SOCKET,       // a socket (a journal's stream): send without waiting
};

// The process's log. The signal handlers below write it out too, so the main code marks
// every change with `busy`: a handler that finds it set leaves the buffer alone and leaves
// its work to leave_log, which the main code runs when it is done.
char buffer[LOG_BUFFER_BYTES + 1];  // + 1 for vsnprintf's terminator
std::size_t held = 0;
Output output = Output::PLAIN;
bool at_once = false;  // a terminal: a person is watching
LogTimer timer = LogTimer::NONE;
long retry_ms = LOG_DELAY_MS;
volatile std::sig_atomic_t busy = 0;
volatile std::sig_atomic_t timer_pending = 0;
volatile std::sig_atomic_t deferred_write = 0;   // the timer went off while busy
volatile std::sig_atomic_t deferred_signal = 0;  // a signal that ends the process came while busy

// Writes out as much of what is held as the output takes now, in order; what it cannot
// take yet stays at the front. Returns whether nothing is left. Safe in a signal handler.
bool write_held()
{
    std::size_t done = 0;
    while (done < held) {
        ssize_t n = output == Output::SOCKET
                        ? ::send(STDOUT_FILENO, buffer + done, held - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(STDOUT_FILENO, buffer + done, held - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The reader gone, a full disk: the lines are lost, as any log's would be, and the
        // server goes on serving.
        if (n <= 0) {
            done = held;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    std::memmove(buffer, buffer + done, held - done);
    held -= done;
    return held == 0;
}

// setitimer is a plain system call here, as safe in a handler as the write beside it.
void arm_timer(long ms)
{
    timer_pending = 1;
    itimerval once{.it_interval = {0, 0}, .it_value = {ms / 1000, ms % 1000 * 1000}};
    ::setitimer(ITIMER_REAL, &once, nullptr);
}

// Writes out what is held; what the output cannot take yet is tried again later, less
// often the longer it refuses.
void write_out()
{
    if (write_held()) {
        retry_ms = LOG_DELAY_MS;
        return;
    }
    if (timer == LogTimer::ARMED && timer_pending == 0) {
        arm_timer(retry_ms);
        retry_ms = retry_ms * 2 < LOG_RETRY_MAX_MS ? retry_ms * 2 : LOG_RETRY_MAX_MS;
    }
}

[[noreturn]] void end_by(int sig)
{
    // The default action, now, as if the signal had never been caught: the parent sees
    // the process killed by it.
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(sig);
    ::_exit(128 + sig);
}

void enter_log()
{
    busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Ends a change begun by enter_log, then does what a signal left for it meanwhile.
void leave_log()
{
    for (;;) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        busy = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // A signal from here on finds busy clear and does its own work.
        if (deferred_write == 0 && deferred_signal == 0)
            return;
        busy = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (deferred_signal != 0) {
            (void)write_held();
            end_by(deferred_signal);
        }
        deferred_write = 0;
        write_out();
    }
}

void on_timer(int)
{
    int saved = errno;
    timer_pending = 0;
    if (busy != 0)
        deferred_write = 1;
    else
        write_out();
    errno = saved;
}

void on_ending_signal(int sig)
{
    if (busy != 0) {
        deferred_signal = sig;
        return;
    }
    busy = 1;
    (void)write_held();
    end_by(sig);
}

// Our own description of the pipe or terminal on standard output, with O_NONBLOCK, put in
// its place: setting the flag on the inherited description would change it for every
// process sharing it, a shell reading the same terminal included. Without /proc the output
// stays as it was, and a full pipe or a stopped terminal would hold the process up.
void reopen_nonblocking()
{
    int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO)
        output = Output::NONBLOCKING;
    ::close(fd);
}

void catch_signal(int sig, void (*handler)(int))
{
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN && sig != SIGALRM)
        return;
    struct sigaction act {};
    act.sa_handler = handler;
    // Restarted, an interrupted accept, read or send goes on as if nothing had happened;
    // the handlers never run inside one another.
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (int s : {SIGALRM, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&act.sa_mask, s);
    ::sigaction(sig, &act, nullptr);
}

}  // namespace

void start_log(LogTimer how)
{
    timer = how;
    // A log whose reader has gone fails its writes with EPIPE instead of ending the server.
    std::signal(SIGPIPE, SIG_IGN);
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0) {
        if (::isatty(STDOUT_FILENO)) {
            at_once = true;
            reopen_nonblocking();
        } else if (S_ISFIFO(st.st_mode)) {
            reopen_nonblocking();
        } else if (S_ISSOCK(st.st_mode)) {
            output = Output::SOCKET;
        }
        // A regular file, /dev/null and other devices take a write at once: written plainly.
    }
    if (timer == LogTimer::ARMED)
        catch_signal(SIGALRM, on_timer);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        catch_signal(sig, on_ending_signal);
}

void log_line(const char* format, ...)
{
    int saved = errno;
    enter_log();
    va_list args;
    va_start(args, format);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::size_t room = LOG_BUFFER_BYTES - held;
        va_list again;
        va_copy(again, args);
        int length = std::vsnprintf(buffer + held, room + 1, format, again);
        va_end(again);
        if (length < 0)
            break;
        std::size_t size = static_cast<std::size_t>(length);
        if (size <= room) {
            held += size;
            break;
        }
        // No room beside the lines waiting: write them out first. When the output takes
        // none of them, this line is dropped.
        if (held > 0) {
            if (!write_held() && LOG_BUFFER_BYTES - held < size)
                break;
            continue;
        }
        // Longer than the whole buffer, which no line of these servers is: kept as far as
        // it fits, with its line feed, so the lines after it stay lines.
        buffer[LOG_BUFFER_BYTES - 1] = '\n';
        held = LOG_BUFFER_BYTES;
        break;
    }
    va_end(args);
    if (held > 0 && at_once)
        write_out();
    if (held > 0 && timer == LogTimer::ARMED && timer_pending == 0)
        arm_timer(LOG_DELAY_MS);
    leave_log();
    errno = saved;
}

void flush_log()
{
    int saved = errno;
    enter_log();
    if (held > 0)
        write_out();
    leave_log();
    errno = saved;
}

void forget_inherited_log()
{
    enter_log();
    // A child inherits neither its parent's timer nor its pending signals.
    held = 0;
    timer_pending = 0;
    retry_ms = LOG_DELAY_MS;
    leave_log();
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
