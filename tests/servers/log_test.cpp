// The log seen from its reader: each case runs the log in a process of its own, forked from
// the test, whose standard output the test holds, and checks what comes out and when. A
// signal is forced into the moment the log changes its buffer by a conversion of the test's
// own that raises it while the line is being formatted.
#include <fcntl.h>
#include <poll.h>
#include <printf.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "servers/common/log.h"
#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The process under test: the log on `out`, `tell` to signal the test, `hear` to wait for it.
struct LogProcess {
    pid_t pid = -1;
    Fd tell;  // the test's end: a byte from the process
    Fd hear;  // the test's end: a byte to the process
};

int child_tell = -1;
int child_hear = -1;

// In the process under test: a byte to the test, and a wait for one from it in the log's
// wait, as a server's loop waits.
void tell_test()
{
    char c = '.';
    (void)!::write(child_tell, &c, 1);
}

void hear_test()
{
    pollfd test{.fd = child_hear, .events = POLLIN, .revents = 0};
    while (poll_with_log(std::span(&test, 1), -1) == 0) {
    }
    char c;
    (void)!::read(child_hear, &c, 1);
}

// Runs `body` in a new process whose standard output is `out`; it ends with status 0 when
// `body` returns. gtest is not used there: a fault shows as what comes out, or a status.
LogProcess start_process(int out, const std::function<void()>& body)
{
    int up[2], down[2];
    EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        // As a user's shell leaves them, whatever the test's runner did.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            std::signal(sig, SIG_DFL);
        ::close(up[0]);
        ::close(down[1]);
        child_tell = up[1];
        child_hear = down[0];
        body();
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    return LogProcess{pid, Fd{up[0]}, Fd{down[1]}};
}

bool heard_from(LogProcess& p, int timeout_ms = DEADLINE_MS)
{
    pollfd pfd{.fd = p.tell.get(), .events = POLLIN, .revents = 0};
    char c;
    return ::poll(&pfd, 1, timeout_ms) == 1 && ::read(p.tell.get(), &c, 1) == 1;
}

void go_on(LogProcess& p)
{
    char c = '.';
    ASSERT_EQ(::write(p.hear.get(), &c, 1), 1);
}

// The process's wait status, or -1 when it did not end within the deadline (it is killed).
int wait_status(LogProcess& p, int timeout_ms = DEADLINE_MS)
{
    int status = 0;
    if (eventually([&] { return ::waitpid(p.pid, &status, WNOHANG) == p.pid; }, timeout_ms))
        return status;
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, &status, 0);
    return -1;
}

// Reads what `fd` carries into `text` until it holds `want` bytes, the deadline passes or
// the writers are gone. Returns whether it holds that many.
bool read_into(int fd, std::string& text, std::size_t want, int timeout_ms = DEADLINE_MS)
{
    auto end = steady_clock::now() + milliseconds(timeout_ms);
    while (text.size() < want) {
        auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
        pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) != 1)
            return false;
        char chunk[8192];
        ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, want - text.size()));
        if (n <= 0)
            return false;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Everything `fd` carries until every writer has closed it.
std::string read_to_end(int fd)
{
    std::string text;
    for (;;) {
        pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
        char chunk[65536];
        ssize_t n = ::poll(&pfd, 1, DEADLINE_MS) == 1 ? ::read(fd, chunk, sizeof chunk) : 0;
        if (n <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// A pipe of one page whose write end is full: the log's writes are refused until the test
// takes the filling out with take_filling.
struct FullPipe {
    Fd read_end, write_end;
    std::size_t filling = 0;

    FullPipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = Fd{fds[0]};
        write_end = Fd{fds[1]};
        EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
        fill();
    }

    // Fills what room the pipe has.
    void fill()
    {
        Fd filler{::open(("/proc/self/fd/" + std::to_string(write_end.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        std::string page(4096, 'f');
        for (ssize_t n; (n = ::write(filler.get(), page.data(), page.size())) > 0;)
            filling += static_cast<std::size_t>(n);
    }

    void take_filling()
    {
        std::string taken;
        ASSERT_TRUE(read_into(read_end.get(), taken, filling));
        ASSERT_EQ(taken, std::string(filling, 'f'));
        filling = 0;
    }
};

std::string status_text(int status)
{
    if (status == -1)
        return "still running at the deadline";
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "exited " + std::to_string(WEXITSTATUS(status));
}

// --- A signal while the log changes its buffer ---

// The signals the conversion "%W" raises, in order, while log_line formats its line.
std::vector<int> signals_to_raise;

int raise_signals(FILE*, const printf_info*, const void* const*)
{
    for (int sig : signals_to_raise)
        std::raise(sig);
    return 0;
}

int takes_no_argument(const printf_info*, std::size_t, int*, int*)
{
    return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
void log_line_raising_signals()
{
    log_line("the line being formatted%W\n");
}
#pragma GCC diagnostic pop

struct SignalCase {
    const char* name;
    std::vector<int> signals;
    int ends_by;
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

struct SignalWhileBusy : testing::TestWithParam<SignalCase> {};

// A signal that comes while the log is changing its buffer only is recorded: the line being
// formatted is kept, and the process's next wait writes out every line, then ends the
// process by the first signal that came. A process that never waits again, busy elsewhere,
// goes on until it does.
TEST_P(SignalWhileBusy, IsActedOnAtTheNextWait)
{
    const SignalCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd read_end{fds[0]}, write_end{fds[1]};
    LogProcess p = start_process(write_end.get(), [&] {
        ::register_printf_specifier('W', raise_signals, takes_no_argument);
        signals_to_raise = c.signals;
        start_log();
        log_line("a line held before\n");
        log_line_raising_signals();
        log_line("a line after\n");
        tell_test();
        // Busy: a plain read, which the signal does not cut short.
        char byte;
        (void)!::read(child_hear, &byte, 1);
        log_line("logged before the wait\n");
        hear_test();
    });
    write_end.reset();
    ASSERT_TRUE(heard_from(p)) << "the process ended before its wait";
    go_on(p);
    const std::string lines = "a line held before\nthe line being formatted\na line after\nlogged before the wait\n";
    std::string out;
    EXPECT_TRUE(read_into(read_end.get(), out, lines.size())) << out;
    EXPECT_EQ(out, lines);
    EXPECT_EQ(status_text(wait_status(p)), std::string("killed by ") + strsignal(c.ends_by));
}

INSTANTIATE_TEST_SUITE_P(Log, SignalWhileBusy,
                         testing::Values(SignalCase{"SIGTERM", {SIGTERM}, SIGTERM}, SignalCase{"SIGINT", {SIGINT}, SIGINT},
                                         SignalCase{"SIGHUP", {SIGHUP}, SIGHUP},
                                         SignalCase{"SIGHUP_then_SIGTERM", {SIGHUP, SIGTERM}, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal that comes while the process waits with nothing held ends the wait at once,
// whenever it comes: the wait for a client that never speaks does not hold it up.
TEST(Log, ASignalEndsAWaitWithoutABound)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd read_end{fds[0]}, write_end{fds[1]};
    for (int round = 0; round < 20; ++round) {
        LogProcess p = start_process(write_end.get(), [] {
            start_log();
            tell_test();
            pollfd never{.fd = child_hear, .events = POLLIN, .revents = 0};
            for (;;)
                (void)poll_with_log(std::span(&never, 1), -1);
        });
        ASSERT_TRUE(heard_from(p));
        // Now and then before the wait has begun, now and then inside it.
        if (round % 2 == 1)
            ::poll(nullptr, 0, 5);
        ::kill(p.pid, SIGTERM);
        ASSERT_EQ(status_text(wait_status(p)), "killed by Terminated") << "round " << round;
    }
}

// --- A child forked while lines are held ---

enum class ChildDoes { DIES_OF_SIGINT_BEFORE_FORGETTING, LOGS_ITS_OWN_LINE, LOGS_THEN_DIES_OF_SIGINT };

struct ForkCase {
    const char* name;
    ChildDoes does;
    const char* child_lines;
    const char* child_status;  // as status_text shows it
};

void PrintTo(const ForkCase& c, std::ostream* os)
{
    *os << c.name;
}

struct ForkedWhileHeld : testing::TestWithParam<ForkCase> {};

// The listener holds lines its output refused; the output takes lines again, and it forks
// before its wait has written them. The child writes none of them: not when a signal ends
// it before it has called forget_inherited_log, not when it logs and writes its own. The
// listener's lines come out once, from the listener.
TEST_P(ForkedWhileHeld, TheChildWritesNoneOfTheParentsLines)
{
    const ForkCase& c = GetParam();
    FullPipe pipe;
    LogProcess listener = start_process(pipe.write_end.get(), [&] {
        start_log();
        log_line("held by the listener\n");
        log_line("and this one too\n");
        // The listener does not wait meanwhile: it holds its lines while the test drains the
        // pipe and the child comes and goes.
        tell_test();
        char byte;
        (void)!::read(child_hear, &byte, 1);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (c.does == ChildDoes::DIES_OF_SIGINT_BEFORE_FORGETTING)
                std::raise(SIGINT);
            forget_inherited_log();
            if (c.does == ChildDoes::DIES_OF_SIGINT_BEFORE_FORGETTING)
                flush_log();
            log_line("the child's own\n");
            if (c.does == ChildDoes::LOGS_THEN_DIES_OF_SIGINT)
                std::raise(SIGINT);
            flush_log();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string seen = status_text(status) + "\n";
        (void)!::write(child_tell, seen.data(), seen.size());
        flush_log();
        hear_test();
    });
    ASSERT_TRUE(heard_from(listener));
    pipe.take_filling();
    go_on(listener);
    std::string child_status;
    ASSERT_TRUE(read_into(listener.tell.get(), child_status, std::strlen(c.child_status) + 1));
    EXPECT_EQ(child_status, std::string(c.child_status) + "\n");
    go_on(listener);
    EXPECT_EQ(status_text(wait_status(listener)), "exited 0");
    pipe.write_end.reset();
    std::string out = read_to_end(pipe.read_end.get());
    EXPECT_EQ(count_of(out, "held by the listener\nand this one too\n"), 1) << out;
    EXPECT_EQ(count_of(out, "held by"), 1) << out;
    EXPECT_EQ(count_of(out, "the child's own\n"), std::strlen(c.child_lines) > 0 ? 1 : 0) << out;
    EXPECT_EQ(out.size(), std::strlen("held by the listener\nand this one too\n") + std::strlen(c.child_lines)) << out;
}

INSTANTIATE_TEST_SUITE_P(Log, ForkedWhileHeld,
                         testing::Values(ForkCase{"dies_of_SIGINT_before_forgetting", ChildDoes::DIES_OF_SIGINT_BEFORE_FORGETTING,
                                                  "", "killed by Interrupt"},
                                         ForkCase{"logs_its_own_line", ChildDoes::LOGS_ITS_OWN_LINE, "the child's own\n",
                                                  "exited 0"},
                                         ForkCase{"logs_then_dies_of_SIGINT", ChildDoes::LOGS_THEN_DIES_OF_SIGINT,
                                                  "the child's own\n", "killed by Interrupt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A full buffer, a refused output, the deadline ---

std::string numbered_line(int i)
{
    char line[16];
    std::snprintf(line, sizeof line, "line %04d\n", i);
    return line;
}

// With the output refusing and far more logged than the buffer holds, the lines kept are the
// oldest, in order, as many as fit in the buffer; the newest are the ones dropped. Once the
// output moves they come out, then one line counting those dropped, and a line logged after
// them follows it.
TEST(Log, AFullBufferKeepsTheOldestLinesInOrderAndCountsTheNewest)
{
    FullPipe pipe;
    LogProcess p = start_process(pipe.write_end.get(), [] {
        start_log();
        for (int i = 1; i <= 5000; ++i)
            log_line("line %04d\n", i);
        tell_test();
        hear_test();
        log_line("the line after\n");
        flush_log();
        tell_test();
        hear_test();
    });
    ASSERT_TRUE(heard_from(p));
    pipe.take_filling();
    // A page holds 409 of these 10-byte lines.
    std::string expected;
    for (int i = 1; i <= 409; ++i)
        expected += numbered_line(i);
    expected += "log: 4,591 lines dropped while the log was full\n";
    std::string out;
    EXPECT_TRUE(read_into(pipe.read_end.get(), out, expected.size()));
    go_on(p);
    EXPECT_TRUE(heard_from(p));
    expected += "the line after\n";
    EXPECT_TRUE(read_into(pipe.read_end.get(), out, expected.size()));
    EXPECT_EQ(out, expected);
    go_on(p);
    EXPECT_EQ(status_text(wait_status(p)), "exited 0");
}

// The count of what was dropped reaches the output also when a signal ends the process: a
// log refused for long (its tries a second apart), taking lines again just as SIGTERM comes.
// One line dropped is one "line".
TEST(Log, TheCountOfDroppedLinesComesOutBeforeASignalEndsTheProcess)
{
    for (int lines : {410, 1410}) {
        FullPipe pipe;
        LogProcess p = start_process(pipe.write_end.get(), [lines] {
            start_log();
            for (int i = 1; i <= lines; ++i)
                log_line("line %04d\n", i);
            tell_test();
            for (;;)
                hear_test();
        });
        ASSERT_TRUE(heard_from(p));
        ::poll(nullptr, 0, 1500);
        pipe.take_filling();
        // Room for the held page and the count at once: the process cannot wait for more.
        ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 65536), 65536);
        ::kill(p.pid, SIGTERM);
        std::string expected;
        for (int i = 1; i <= 409; ++i)
            expected += numbered_line(i);
        expected += lines == 410 ? "log: 1 line dropped while the log was full\n"
                                 : "log: 1,001 lines dropped while the log was full\n";
        EXPECT_EQ(status_text(wait_status(p)), "killed by Terminated");
        pipe.write_end.reset();
        EXPECT_EQ(read_to_end(pipe.read_end.get()), expected);
    }
}

// A log whose output is the journal's stream (JOURNAL_STREAM names it, as systemd does)
// holds far more while journald falls behind than a pipe's page: a child of a busy server
// keeps its lines until journald reads again. Either way every line comes out or is counted.
TEST(Log, TheJournalsStreamHoldsMoreThanAPage)
{
    constexpr int LINES = 40000;
    for (bool journal : {false, true}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Fd reader{sv[0]}, writer{sv[1]};
        // A send buffer of a few pages, which the log raises no further.
        int small = 4096;
        ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(sv[1], &st), 0);
        std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        LogProcess p = start_process(writer.get(), [&] {
            if (journal)
                ::setenv("JOURNAL_STREAM", named.c_str(), 1);
            else
                ::unsetenv("JOURNAL_STREAM");
            start_log();
            for (int i = 0; i < LINES; ++i)
                log_line("line %04d\n", i % 10000);
            tell_test();
            for (;;)
                hear_test();
        });
        writer.reset();
        ASSERT_TRUE(heard_from(p));
        std::string out;
        (void)read_into(reader.get(), out, std::size_t{LINES} * 10 + 100, 1000);
        ::kill(p.pid, SIGTERM);
        EXPECT_EQ(status_text(wait_status(p)), "killed by Terminated");
        out += read_to_end(reader.get());
        std::istringstream lines(out);
        long long kept = 0, counted = 0;
        for (std::string line; std::getline(lines, line);) {
            long long n = dropped_count(line);
            counted += n > 0 ? n : 0;
            kept += n > 0 ? 0 : 1;
        }
        EXPECT_EQ(kept + counted, LINES) << (journal ? "journal" : "socket");
        if (journal)
            EXPECT_GT(kept, 26000) << "the journal's stream held less than 256 KiB";
        else
            EXPECT_LT(kept, 10000) << "a plain socket held more than a page and its send buffer";
    }
}

// A line comes out soon after log_line while the process waits in a call that does not
// return but in the log's wait (as a child waiting for its client): the wait writes it. Twenty
// lines, one at a time; the median lag stays far inside a quarter of a second on a busy
// machine, though a line is due within LOG_DELAY_MS.
TEST(Log, AHeldLineComesOutSoonWhileTheProcessWaits)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd read_end{fds[0]}, write_end{fds[1]};
    LogProcess p = start_process(write_end.get(), [] {
        start_log();
        for (int i = 0; i < 20; ++i) {
            hear_test();
            log_line("line %04d\n", i);
        }
        hear_test();
    });
    write_end.reset();
    std::vector<long> lags_ms;
    std::string out;
    for (int i = 0; i < 20; ++i) {
        auto asked = steady_clock::now();
        go_on(p);
        ASSERT_TRUE(read_into(read_end.get(), out, out.size() + 10)) << "line " << i << " never came";
        lags_ms.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked).count());
        EXPECT_EQ(out.substr(out.size() - 10), numbered_line(i));
    }
    std::sort(lags_ms.begin(), lags_ms.end());
    EXPECT_LT(lags_ms[lags_ms.size() / 2], 250) << "median lag in ms; the longest " << lags_ms.back();
    go_on(p);
    EXPECT_EQ(status_text(wait_status(p)), "exited 0");
}

// Line i of forty that together are more than the room a test leaves in a pipe: 50 bytes.
std::string long_line(int i)
{
    return numbered_line(i).substr(0, 9) + std::string(40, '.') + "\n";
}

// A pipe with room for some of the lines held but not for all of them in one write (a pipe
// takes a write of a page or less whole or not at all): as many whole lines as fit go out
// at once, rather than none until the reader makes room for every one.
TEST(Log, APipeWithRoomForSomeOfTheLinesTakesThoseAtOnce)
{
    FullPipe pipe;
    pipe.take_filling();
    std::string filling(3000, 'f');
    ASSERT_EQ(::write(pipe.write_end.get(), filling.data(), filling.size()), 3000);
    LogProcess p = start_process(pipe.write_end.get(), [] {
        start_log();
        for (int i = 0; i < 40; ++i)
            log_line("%s", long_line(i).c_str());
        tell_test();
        hear_test();
    });
    ASSERT_TRUE(heard_from(p));
    // The 1,096 bytes of room hold about twenty of the forty lines.
    int unread = 0;
    EXPECT_TRUE(eventually([&] { return ::ioctl(pipe.read_end.get(), FIONREAD, &unread) == 0 && unread > 3000 + 900; }))
        << unread - 3000 << " bytes of lines came out into 1,096 bytes of room";
    std::string out;
    ASSERT_TRUE(read_into(pipe.read_end.get(), out, static_cast<std::size_t>(unread)));
    go_on(p);
    EXPECT_EQ(status_text(wait_status(p)), "exited 0");
    pipe.write_end.reset();
    out = out.substr(3000) + read_to_end(pipe.read_end.get());
    std::string all;
    for (int i = 0; i < 40; ++i)
        all += long_line(i);
    EXPECT_EQ(out, all);
}

// An output that refuses for a while, then takes lines again: the lines held meanwhile come
// out without another call of the log, the wait trying again, and only once.
TEST(Log, LinesHeldWhileTheOutputRefusedComeOutOnceItTakesThem)
{
    FullPipe pipe;
    LogProcess p = start_process(pipe.write_end.get(), [] {
        start_log();
        log_line("held while refused\n");
        tell_test();
        hear_test();
    });
    ASSERT_TRUE(heard_from(p));
    // The refusal lasts long enough for several tries to fail.
    ::poll(nullptr, 0, 300);
    pipe.take_filling();
    std::string out;
    EXPECT_TRUE(read_into(pipe.read_end.get(), out, std::strlen("held while refused\n"), 3000));
    EXPECT_EQ(out, "held while refused\n");
    go_on(p);
    EXPECT_EQ(status_text(wait_status(p)), "exited 0");
    pipe.write_end.reset();
    EXPECT_EQ(read_to_end(pipe.read_end.get()), "");
}

// Tries of a refused output come less often the longer it refuses, up to a second apart;
// once it has taken everything they start again from the shortest delay. After a long
// refusal and then a short one, the line held in the short one is out soon after the
// reader resumes, not a second later.
TEST(Log, AfterALongRefusalAndAShortOneTheLineIsOutSoon)
{
    FullPipe pipe;
    LogProcess p = start_process(pipe.write_end.get(), [] {
        start_log();
        log_line("held through a long refusal\n");
        for (;;) {
            tell_test();
            hear_test();
            log_line("held through a short one\n");
        }
    });
    ASSERT_TRUE(heard_from(p));
    ::poll(nullptr, 0, 2500);
    pipe.take_filling();
    std::string out;
    ASSERT_TRUE(read_into(pipe.read_end.get(), out, std::strlen("held through a long refusal\n"), 3000));
    pipe.fill();
    go_on(p);
    ASSERT_TRUE(heard_from(p));
    // Longer than several of the short tries, far shorter than the longest.
    ::poll(nullptr, 0, 150);
    pipe.take_filling();
    auto resumed = steady_clock::now();
    out.clear();
    ASSERT_TRUE(read_into(pipe.read_end.get(), out, std::strlen("held through a short one\n"), 3000));
    auto late_ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - resumed).count();
    EXPECT_EQ(out, "held through a short one\n");
    EXPECT_LT(late_ms, 300) << "ms after the reader resumed";
    ::kill(p.pid, SIGKILL);
    (void)wait_status(p);
}

// --- Lines of several processes on one output ---

enum class Shared { PIPE, FILE, LOCAL_STREAM_SOCKET };

void PrintTo(Shared s, std::ostream* os)
{
    *os << (s == Shared::PIPE ? "pipe" : s == Shared::FILE ? "file" : "local stream socket");
}

struct SharedOutput : testing::TestWithParam<Shared> {};

// A line of the writer `w`, numbered `i`, of a length that varies so that batches end
// anywhere in a page: "w<w> <i> xxx...\n".
std::string writer_line(int w, int i)
{
    return "w" + std::to_string(w) + " " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 37 % 300), 'x') + "\n";
}

// Four processes log far more than the output takes, which the test reads a little at a
// time: every line that comes out is whole, and each writer's lines come in its order. On a
// local stream socket with a small send buffer (4096 bytes asked, as a journal's could be)
// a send of a whole batch would go in two pieces without the log's care. A terminal and a
// TCP socket can take part of a write, which no writer can prevent: there lines can be cut.
TEST_P(SharedOutput, LinesOfSeveralProcessesNeverCutIntoEachOther)
{
    Fd reader, writer;
    std::string path;
    if (GetParam() == Shared::LOCAL_STREAM_SOCKET) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        reader = Fd{sv[0]};
        writer = Fd{sv[1]};
        int small = 4096;
        ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ::shutdown(sv[1], SHUT_RD);
    } else if (GetParam() == Shared::PIPE) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        reader = Fd{fds[0]};
        writer = Fd{fds[1]};
        ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    } else {
        char pattern[] = "/tmp/gauge-log-XXXXXX";
        writer = Fd{::mkostemp(pattern, O_CLOEXEC)};
        ASSERT_TRUE(writer.valid());
        path = pattern;
        reader = Fd{::open(pattern, O_RDONLY | O_CLOEXEC)};
        ::unlink(pattern);
    }
    constexpr int WRITERS = 4, LINES = 3000;
    std::vector<LogProcess> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.push_back(start_process(writer.get(), [w] {
            start_log();
            for (int i = 0; i < LINES; ++i)
                log_line("%s", writer_line(w, i).c_str());
            // What the output refused at the end is written before the process goes.
            for (int tries = 0; tries < 2000; ++tries) {
                flush_log();
                ::poll(nullptr, 0, 1);
            }
        }));
    writer.reset();
    std::string out;
    if (GetParam() == Shared::FILE) {
        for (LogProcess& p : writers)
            EXPECT_EQ(status_text(wait_status(p, 20000)), "exited 0");
        out = read_to_end(reader.get());
    } else {
        // A few hundred bytes now and then: the output stays full while they write.
        for (;;) {
            std::size_t before = out.size();
            if (!read_into(reader.get(), out, out.size() + 512) && out.size() == before)
                break;
            ::poll(nullptr, 0, 1);
        }
        for (LogProcess& p : writers)
            EXPECT_EQ(status_text(wait_status(p)), "exited 0");
    }
    std::istringstream lines(out);
    std::map<int, int> last;
    int whole = 0;
    for (std::string line; std::getline(lines, line);) {
        // A writer that had to drop lines counts them, on a line as whole as the others.
        if (dropped_count(line) > 0)
            continue;
        int w = -1, i = -1;
        char rest = 0;
        bool parsed = std::sscanf(line.c_str(), "w%d %d%c", &w, &i, &rest) == 3 && w >= 0 && w < WRITERS && i >= 0;
        ASSERT_TRUE(parsed && line + "\n" == writer_line(w, i)) << "a broken line: \"" << line.substr(0, 120) << "\"";
        EXPECT_TRUE(last.find(w) == last.end() || last[w] < i) << "writer " << w << " out of order at " << i;
        last[w] = i;
        ++whole;
    }
    EXPECT_GT(whole, 100);
}

INSTANTIATE_TEST_SUITE_P(Log, SharedOutput, testing::Values(Shared::PIPE, Shared::FILE, Shared::LOCAL_STREAM_SOCKET),
                         [](const auto& info) {
                             return info.param == Shared::PIPE ? "pipe" : info.param == Shared::FILE ? "file" : "local_stream_socket";
                         });

}  // namespace
