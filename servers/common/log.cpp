#include "servers/common/log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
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

// A local stream socket queues a send of up to about half its send buffer as one piece,
// which it takes whole or, without waiting, not at all; a larger send goes in pieces, and
// another process's send can come between them. This send buffer (the system doubles it)
// holds a whole batch several times over.
constexpr int LOG_SOCKET_SNDBUF = 4 * static_cast<int>(LOG_BUFFER_BYTES);

constexpr char LIMIT_MESSAGE[] = "log: File too large: lines from here on are lost\n";

// How a batch reaches standard output.
enum class Output {
    PLAIN,        // a device that never keeps a writer waiting: plain write
    FILE,         // a regular file: plain write, at its end
    NONBLOCKING,  // a pipe or a terminal, reopened as a description of our own with O_NONBLOCK
    SOCKET,       // a socket (a journal's stream): send without waiting
};

// The process's log. The signal handlers write it out too, so the main code marks every
// change with `busy`; a handler that finds it set only records its signal in `deferred`,
// and leave_log raises it again once the change is done.
struct Log {
    char buffer[LOG_BUFFER_BYTES + 1];  // + 1 for vsnprintf's terminator
    std::size_t held = 0;
    Output output = Output::PLAIN;
    bool at_once = false;  // a terminal: a person is watching
    LogTimer timer = LogTimer::NONE;
    long retry_ms = LOG_DELAY_MS;
    // The process whose lines the buffer holds: a child not yet past forget_inherited_log
    // holds its parent's.
    pid_t owner = 0;
    bool forked = false;  // a child of the process that started the log
    // A file's size limit, and whether the process has said that the log reached it.
    rlim_t size_limit = RLIM_INFINITY;
    bool limit_said = false;
    // The end of the file where a write was cut short and the rest lost: a batch written
    // while the file still ends there starts with a line feed.
    off_t cut_at = -1;
    volatile std::sig_atomic_t busy = 0;
    volatile std::sig_atomic_t timer_armed = 0;
    volatile std::sig_atomic_t deferred = 0;  // a signal that came while busy
};

Log state;

void say_limit_reached()
{
    state.limit_said = true;
    (void)!::write(STDERR_FILENO, LIMIT_MESSAGE, sizeof LIMIT_MESSAGE - 1);
}

// A write to the file failed, `done` bytes into the batch, and the rest is lost. The write
// that reached the size limit says so (it was cut short, or ended right at the limit); a
// process that merely finds the file full says so only when it started the log, so that of
// a listener and its children one process speaks, once.
void lose_rest(int error, std::size_t done)
{
    if (state.output == Output::FILE && done > 0 && state.buffer[done - 1] != '\n')
        state.cut_at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (error == EFBIG && (done > 0 || (!state.forked && !state.limit_said)))
        say_limit_reached();
}

// After a full write to a file under a size limit: the write that filled it to the limit.
void check_limit_reached()
{
    off_t end = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (end >= 0 && static_cast<rlim_t>(end) >= state.size_limit)
        say_limit_reached();
}

// Ends the line a lost write cut short, when the file still ends with it.
void end_cut_line()
{
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0 && st.st_size == state.cut_at && ::write(STDOUT_FILENO, "\n", 1) != 1)
        return;
    state.cut_at = -1;
}

// Writes out as much of what is held as the output takes now, in order; what it cannot
// take yet stays at the front. Returns whether nothing is left. Safe in a signal handler.
bool write_held()
{
    if (state.cut_at >= 0 && state.held > 0)
        end_cut_line();
    std::size_t done = 0;
    while (done < state.held) {
        const char* from = state.buffer + done;
        std::size_t size = state.held - done;
        ssize_t n = state.output == Output::SOCKET ? ::send(STDOUT_FILENO, from, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                 : ::write(STDOUT_FILENO, from, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The reader gone, a full disk, the size limit: the lines are lost, as any log's
        // would be, and the server goes on serving.
        if (n <= 0) {
            lose_rest(n < 0 ? errno : 0, done);
            done = state.held;
            break;
        }
        done += static_cast<std::size_t>(n);
        if (done == state.held && state.size_limit != RLIM_INFINITY && state.output == Output::FILE && !state.limit_said)
            check_limit_reached();
    }
    std::memmove(state.buffer, state.buffer + done, state.held - done);
    state.held -= done;
    return state.held == 0;
}

// setitimer is a plain system call here, as safe in a handler as the write beside it.
void arm_timer(long ms)
{
    state.timer_armed = 1;
    itimerval once{.it_interval = {0, 0}, .it_value = {ms / 1000, ms % 1000 * 1000}};
    ::setitimer(ITIMER_REAL, &once, nullptr);
}

// Writes out what is held; what the output cannot take yet is tried again later, less
// often the longer it refuses.
void write_out()
{
    if (write_held()) {
        state.retry_ms = LOG_DELAY_MS;
        return;
    }
    if (state.timer == LogTimer::ARMED && state.timer_armed == 0) {
        arm_timer(state.retry_ms);
        state.retry_ms = state.retry_ms * 2 < LOG_RETRY_MAX_MS ? state.retry_ms * 2 : LOG_RETRY_MAX_MS;
    }
}

// The handler of every signal the log takes, none of which interrupts another: SIGALRM
// writes out what is held, the others write it out and end the process by the signal, as
// if it had never been caught.
void on_signal(int sig)
{
    int saved = errno;
    if (state.busy != 0) {
        // Left for leave_log; a signal that ends the process wins over the timer.
        if (state.deferred == 0 || state.deferred == SIGALRM)
            state.deferred = sig;
        errno = saved;
        return;
    }
    // A child forked a moment ago holds its parent's lines, not its own.
    if (state.held > 0 && ::getpid() != state.owner)
        state.held = 0;
    if (sig == SIGALRM) {
        state.timer_armed = 0;
        write_out();
        errno = saved;
        return;
    }
    (void)write_held();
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
    state.busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Ends a change begun by enter_log, then has a signal that came meanwhile handled now.
void leave_log()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    state.busy = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // From here on a signal finds busy clear and does its own work; none writes deferred.
    int sig = state.deferred;
    if (sig != 0) {
        state.deferred = 0;
        std::raise(sig);
    }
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
        state.output = Output::NONBLOCKING;
    ::close(fd);
}

// A file is written at its end, whoever else writes it or cuts it short (logrotate's
// copytruncate): the flag is set on the description the shell opened, so that standard
// error sharing it (`>log 2>&1`) appends too. Where nobody else writes, nothing changes.
void append_to_file()
{
    state.output = Output::FILE;
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) == 0)
        ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_APPEND);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0)
        state.size_limit = limit.rlim_cur;
}

void take_socket()
{
    state.output = Output::SOCKET;
    int type = 0, sndbuf = 0;
    socklen_t size = sizeof type;
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
        ::getsockname(STDOUT_FILENO, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.ss_family != AF_UNIX)
        return;
    size = sizeof sndbuf;
    if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUF, &sndbuf, &size) == 0 && sndbuf < 2 * LOG_SOCKET_SNDBUF)
        ::setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUF, &LOG_SOCKET_SNDBUF, sizeof LOG_SOCKET_SNDBUF);
}

void catch_signal(int sig)
{
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN && sig != SIGALRM)
        return;
    struct sigaction act {};
    act.sa_handler = on_signal;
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
    state.timer = how;
    state.owner = ::getpid();
    // A log whose reader has gone fails its writes with EPIPE, a file at its size limit with
    // EFBIG, instead of ending the server.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0) {
        if (::isatty(STDOUT_FILENO)) {
            state.at_once = true;
            reopen_nonblocking();
        } else if (S_ISFIFO(st.st_mode)) {
            reopen_nonblocking();
        } else if (S_ISSOCK(st.st_mode)) {
            take_socket();
        } else if (S_ISREG(st.st_mode)) {
            append_to_file();
        }
        // /dev/null and other devices take a write at once: written plainly.
    }
    if (state.timer == LogTimer::ARMED)
        catch_signal(SIGALRM);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        catch_signal(sig);
}

void log_line(const char* format, ...)
{
    int saved = errno;
    enter_log();
    va_list args;
    va_start(args, format);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::size_t room = LOG_BUFFER_BYTES - state.held;
        va_list again;
        va_copy(again, args);
        int length = std::vsnprintf(state.buffer + state.held, room + 1, format, again);
        va_end(again);
        if (length < 0)
            break;
        std::size_t size = static_cast<std::size_t>(length);
        if (size <= room) {
            state.held += size;
            break;
        }
        // No room beside the lines waiting: write them out first. When the output takes
        // none of them, this line is dropped.
        if (state.held > 0) {
            if (!write_held() && LOG_BUFFER_BYTES - state.held < size)
                break;
            continue;
        }
        // Longer than the whole buffer, which no line of these servers is: kept as far as
        // it fits, with its line feed, so the lines after it stay lines.
        state.buffer[LOG_BUFFER_BYTES - 1] = '\n';
        state.held = LOG_BUFFER_BYTES;
        break;
    }
    va_end(args);
    if (state.held > 0 && state.at_once)
        write_out();
    if (state.held > 0 && state.timer == LogTimer::ARMED && state.timer_armed == 0)
        arm_timer(LOG_DELAY_MS);
    leave_log();
    errno = saved;
}

void flush_log()
{
    int saved = errno;
    enter_log();
    if (state.held > 0)
        write_out();
    leave_log();
    errno = saved;
}

void forget_inherited_log()
{
    enter_log();
    // A child inherits neither its parent's timer nor its pending signals.
    state.held = 0;
    state.timer_armed = 0;
    state.retry_ms = LOG_DELAY_MS;
    state.owner = ::getpid();
    state.forked = true;
    leave_log();
}

void report_failure(const char* call)
{
    flush_log();
    std::perror(call);
}

void name_peer_and_log_connected(const sockaddr_in& peer, PeerText text)
{
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr)
        text[0] = '\0';
    log_line("[+] Connected from %s:%d\n", text.data(), ntohs(peer.sin_port));
}
