#include "servers/common/log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/clock.h"

namespace {

// Each write is whole lines of at most PIPE_BUF bytes, so that no other process's write cuts
// into it, to a pipe as to a file. The longest line (a METRIC_REQ line with a 1023-byte name)
// comes to about 1,060 bytes and fits.
constexpr std::size_t LOG_WRITE_BYTES = PIPE_BUF;

// What a process holds while its output refuses: one write's worth, or, for the journal, as
// much as a busy child logs while journald, one process reading every service's stream,
// falls behind for a moment. The pages are touched only as the lines fill them.
constexpr std::size_t LOG_BUFFER_BYTES = PIPE_BUF;
constexpr std::size_t JOURNAL_BUFFER_BYTES = 256 * 1024;

// The longest a retry waits while the output takes nothing: the delay doubles from
// LOG_DELAY_MS on each failed try, so a log nobody reads costs a few wake-ups a second.
constexpr long LOG_RETRY_MAX_MS = 1000;

// A local stream socket queues a send of up to about half its send buffer as one piece,
// which it takes whole or, without waiting, not at all; a larger send goes in pieces, and
// another process's send can come between them. This send buffer (the system doubles it)
// holds a whole batch several times over.
constexpr int LOG_SOCKET_SNDBUF = 4 * static_cast<int>(LOG_WRITE_BYTES);

// How long a process that is about to exit waits for its output to take what it holds (a
// forked child whose client has gone, while journald catches up), how long it waits at the
// most for the output to take anything at all before it gives the rest up, and how often it
// tries meanwhile.
constexpr long LOG_EXIT_WAIT_MS = 10000;
constexpr long LOG_EXIT_STALL_MS = 1000;
constexpr long LOG_EXIT_RETRY_MS = 5;

constexpr char LIMIT_MESSAGE[] = "log: File too large: lines from here on are lost\n";

// How a batch reaches standard output.
enum class Output {
    PLAIN,        // a device that never keeps a writer waiting: plain write
    FILE,         // a regular file: plain write, at its end
    NONBLOCKING,  // a pipe or a terminal, reopened as a description of our own with O_NONBLOCK
    SOCKET,       // a socket (a journal's stream): send without waiting
};

// The process's log. Only the main code touches it; the signal handler writes
// `pending_signal` and `pending_pid` alone.
struct Log {
    char buffer[JOURNAL_BUFFER_BYTES + 1];  // + 1 for vsnprintf's terminator
    std::size_t capacity = LOG_BUFFER_BYTES;
    std::size_t held = 0;
    Output output = Output::PLAIN;
    bool at_once = false;  // a terminal: a person is watching
    // When the held lines are next written out (monotonic ms; -1 while nothing is held),
    // and how long the next try after a refusal waits.
    std::int64_t due_ms = -1;
    long retry_ms = LOG_DELAY_MS;
    // Lines dropped since the output last took the log, not yet reported.
    unsigned long long dropped = 0;
    bool forked = false;  // a child of the process that started the log
    // A file's size limit, and whether the process has said that the log reached it.
    rlim_t size_limit = RLIM_INFINITY;
    bool limit_said = false;
    // From the first wait on, the ending signals are blocked but inside the wait, which
    // takes them with `wait_mask`: none can slip in between a look at `pending_signal` and
    // the wait, and no call but the wait is cut short by one.
    bool signals_blocked = false;
    sigset_t wait_mask;
    // The ending signals the process catches: those it was not started with ignored. Only
    // these are ever blocked. One that is ignored and blocked would wait pending rather
    // than be dropped, and a wait for it to be handled would never end.
    sigset_t caught;
};

Log state;

// The ending signal that came, and the process it came to: a child forked after the
// handler ran holds its parent's record, which is not the child's to act on.
volatile std::sig_atomic_t pending_signal = 0;
volatile pid_t pending_pid = 0;

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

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

// Takes (F_WRLCK) or gives up (F_UNLCK) the whole file's record lock. Returns whether the
// system did; a file system without locks is written without.
bool lock_file(short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    int done;
    while ((done = ::fcntl(STDOUT_FILENO, type == F_UNLCK ? F_SETLK : F_SETLKW, &whole)) < 0 && errno == EINTR) {
    }
    return done == 0;
}

// Ends a line the file was left with, cut short when a write of this process or another
// one sharing the file lost its rest (a full disk, the size limit): the file's last byte
// says so, whoever cut it.
void end_cut_line()
{
    struct stat st {};
    char last = '\n';
    if (::fstat(STDOUT_FILENO, &st) == 0 && st.st_size > 0 && ::pread(STDOUT_FILENO, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        (void)!::write(STDOUT_FILENO, "\n", 1);
}

// Writes out as much of what is held as the output takes now, in order; what it cannot
// take yet stays at the front. Returns whether nothing is left.
bool write_held()
{
    // A file's last byte is looked at, and the batch written, under a lock that the other
    // processes writing it take too: one's write between the look and the batch would make
    // another end a line that was never cut. A record lock is the process's own, so a
    // parent and its children, which share the file's description, exclude each other.
    bool locked = false;
    if (state.output == Output::FILE && state.held > 0) {
        locked = lock_file(F_WRLCK);
        end_cut_line();
    }
    std::size_t done = 0;
    std::size_t most = LOG_WRITE_BYTES;
    while (done < state.held) {
        const char* from = state.buffer + done;
        std::size_t size = state.held - done;
        // Whole lines of one write's worth; a line longer than that goes as it is.
        if (size > most) {
            const void* end = ::memrchr(from, '\n', most);
            size = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - from) + 1 : most;
        }
        ssize_t n = state.output == Output::SOCKET ? ::send(STDOUT_FILENO, from, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                 : ::write(STDOUT_FILENO, from, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A pipe takes a write of PIPE_BUF bytes or fewer whole or not at all: where it
            // has room for some of these lines but not for all, the first half go first (or
            // the first line alone, when it is longer than half).
            const void* cut = size > 1 ? ::memrchr(from, '\n', size / 2) : nullptr;
            if (cut == nullptr && size > 1)
                cut = ::memchr(from, '\n', size - 1);
            if (cut == nullptr)
                break;
            most = static_cast<std::size_t>(static_cast<const char*>(cut) - from) + 1;
            continue;
        }
        most = LOG_WRITE_BYTES;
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
    if (locked)
        (void)lock_file(F_UNLCK);
    std::memmove(state.buffer, state.buffer + done, state.held - done);
    state.held -= done;
    if (state.held > 0)
        return false;
    // The output took everything: the next refusal is tried again soon, however long the
    // last one lasted.
    state.due_ms = -1;
    state.retry_ms = LOG_DELAY_MS;
    return true;
}

// `count` with a comma between each group of three digits: "3,417".
void group_thousands(unsigned long long count, char (&text)[32])
{
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%llu", count);
    std::size_t out = 0;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0)
            text[out++] = ',';
        text[out++] = digits[i];
    }
    text[out] = '\0';
}

// Puts the count of the lines dropped after those held, where they are missing, when the
// buffer has room for it. Returns whether none is left to report.
bool hold_dropped_count()
{
    if (state.dropped == 0)
        return true;
    char count[32];
    group_thousands(state.dropped, count);
    std::size_t room = state.capacity - state.held;
    int length = std::snprintf(state.buffer + state.held, room + 1, "log: %s line%s dropped while the log was full\n",
                               count, state.dropped == 1 ? "" : "s");
    if (length < 0 || static_cast<std::size_t>(length) > room)
        return false;
    state.held += static_cast<std::size_t>(length);
    state.dropped = 0;
    return true;
}

// Writes out what is held, and then the count of what was dropped; what the output cannot
// take yet is tried again later, less often the longer it refuses.
void write_out()
{
    std::size_t before = state.held;
    bool empty = write_held();
    if (empty && state.dropped > 0) {
        (void)hold_dropped_count();
        empty = write_held();
    }
    if (empty)
        return;
    // An output that took some of it is keeping up, slowly: tried again soon.
    if (state.held < before)
        state.retry_ms = LOG_DELAY_MS;
    state.due_ms = monotonic_ms() + state.retry_ms;
    state.retry_ms = state.retry_ms * 2 < LOG_RETRY_MAX_MS ? state.retry_ms * 2 : LOG_RETRY_MAX_MS;
}

// The handler of the ending signals: it records the first that came, for the wait.
void on_signal(int sig)
{
    int saved = errno;
    if (pending_signal == 0 || pending_pid != ::getpid()) {
        pending_pid = ::getpid();
        pending_signal = sig;
    }
    errno = saved;
}

// For a process about to end: waits for the output to take what is held, while it takes
// some of it. Tried again and again rather than woken by the output: the processes sharing
// a journal's stream take its room as soon as it frees, and a wait for room could starve.
void drain_before_exit()
{
    write_out();
    std::int64_t now = monotonic_ms();
    std::int64_t give_up = now + LOG_EXIT_WAIT_MS, stalled_at = now + LOG_EXIT_STALL_MS;
    while ((state.held > 0 || state.dropped > 0) && now < give_up && now < stalled_at) {
        timespec pause{.tv_sec = 0, .tv_nsec = LOG_EXIT_RETRY_MS * 1000000L};
        (void)::nanosleep(&pause, nullptr);
        std::size_t before = state.held;
        write_out();
        now = monotonic_ms();
        if (state.held != before)
            stalled_at = now + LOG_EXIT_STALL_MS;
    }
}

// Acts on an ending signal recorded for this process: writes out what is held, with the
// count of what was dropped, and ends the process by the signal, as if it had never been
// caught.
void act_on_signal()
{
    int sig = pending_signal;
    if (sig == 0 || pending_pid != ::getpid())
        return;
    drain_before_exit();
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(sig);
    ::_exit(128 + sig);
}

// Blocks the caught ending signals outside the wait, once; a forked child inherits it.
void block_ending_signals()
{
    if (state.signals_blocked)
        return;
    if (::sigprocmask(SIG_BLOCK, &state.caught, &state.wait_mask) != 0)
        return;
    for (int sig : ENDING_SIGNALS)
        if (sigismember(&state.caught, sig))
            sigdelset(&state.wait_mask, sig);
    state.signals_blocked = true;
}

// Has an ending signal that waits blocked handled now: for a process about to end, or to
// report, without waiting again.
void take_blocked_signals()
{
    sigset_t waiting;
    if (!state.signals_blocked || ::sigpending(&waiting) != 0)
        return;
    for (int sig : ENDING_SIGNALS)
        if (sigismember(&state.caught, sig) && sigismember(&waiting, sig)) {
            (void)::sigsuspend(&state.wait_mask);
            break;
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

// Whether standard output is the stream that JOURNAL_STREAM ("DEVICE:INODE") names: the
// journal's, which systemd passes to a service.
bool output_is_journal(const struct stat& out)
{
    const char* named = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    return named != nullptr && std::sscanf(named, "%llu:%llu", &device, &inode) == 2 &&
           device == static_cast<unsigned long long>(out.st_dev) && inode == static_cast<unsigned long long>(out.st_ino);
}

void take_socket(const struct stat& out)
{
    state.output = Output::SOCKET;
    if (output_is_journal(out))
        state.capacity = JOURNAL_BUFFER_BYTES;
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

// Catches `sig`, unless the process was started with it ignored (nohup's SIGHUP, the
// SIGINT of a script's background command): then it stays ignored, as it always was.
void catch_signal(int sig)
{
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        return;
    struct sigaction act {};
    act.sa_handler = on_signal;
    // Restarted, an interrupted accept, read or send goes on as if nothing had happened;
    // the wait, which no signal restarts, is what acts on it.
    act.sa_flags = SA_RESTART;
    sigfillset(&act.sa_mask);
    if (::sigaction(sig, &act, nullptr) == 0)
        sigaddset(&state.caught, sig);
}

}  // namespace

void start_log()
{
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
            take_socket(st);
        } else if (S_ISREG(st.st_mode)) {
            append_to_file();
        }
        // /dev/null and other devices take a write at once: written plainly.
    }
    sigemptyset(&state.caught);
    for (int sig : ENDING_SIGNALS)
        catch_signal(sig);
}

void log_line(const char* format, ...)
{
    int saved = errno;
    va_list args;
    va_start(args, format);
    // The count of lines dropped goes before the first line kept after them; while it finds
    // no room, this line is dropped too.
    if (state.dropped > 0 && !hold_dropped_count() && !(write_held() && hold_dropped_count())) {
        ++state.dropped;
        va_end(args);
        errno = saved;
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::size_t room = state.capacity - state.held;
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
            if (!write_held() && state.capacity - state.held < size) {
                ++state.dropped;
                break;
            }
            continue;
        }
        // Longer than the whole buffer, which no line of these servers is: kept as far as
        // it fits, with its line feed, so the lines after it stay lines.
        state.buffer[state.capacity - 1] = '\n';
        state.held = state.capacity;
        break;
    }
    va_end(args);
    if (state.held > 0 && state.at_once)
        write_out();
    else if (state.held > 0 && state.due_ms < 0)
        state.due_ms = monotonic_ms() + LOG_DELAY_MS;
    errno = saved;
}

int poll_with_log(std::span<pollfd> fds, int timeout_ms)
{
    block_ending_signals();
    act_on_signal();
    int wait_ms = timeout_ms;
    if (state.due_ms >= 0) {
        std::int64_t left = state.due_ms - monotonic_ms();
        left = left < 0 ? 0 : left;
        if (wait_ms < 0 || left < wait_ms)
            wait_ms = static_cast<int>(left);
    }
    timespec wait{.tv_sec = wait_ms / 1000, .tv_nsec = wait_ms % 1000 * 1000000L};
    int ready = ::ppoll(fds.data(), fds.size(), wait_ms < 0 ? nullptr : &wait,
                        state.signals_blocked ? &state.wait_mask : nullptr);
    int saved = errno;
    act_on_signal();
    if (state.due_ms >= 0 && monotonic_ms() >= state.due_ms)
        write_out();
    if (ready < 0 && saved == EINTR)
        return 0;
    errno = saved;
    return ready;
}

bool log_bounds_the_wait()
{
    // Lines due later than the bound (a refused output's next try, up to a second away) are
    // waited for in poll_with_log, so that a log nobody reads costs a few wake-ups a second.
    return state.due_ms >= 0 && state.due_ms - monotonic_ms() <= LOG_DELAY_MS;
}

void tend_log()
{
    if (state.due_ms < 0 || monotonic_ms() < state.due_ms)
        return;
    int saved = errno;
    take_blocked_signals();
    act_on_signal();
    write_out();
    errno = saved;
}

void flush_log()
{
    int saved = errno;
    take_blocked_signals();
    act_on_signal();
    if (state.held > 0 || state.dropped > 0)
        write_out();
    errno = saved;
}

void finish_log()
{
    int saved = errno;
    flush_log();
    drain_before_exit();
    errno = saved;
}

void forget_inherited_log()
{
    state.held = 0;
    state.due_ms = -1;
    state.dropped = 0;
    state.retry_ms = LOG_DELAY_MS;
    state.forked = true;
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
