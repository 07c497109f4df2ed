// tools/try, the README's first command, on a real terminal: whichever way the person
// leaves the client (quit, Ctrl-D, Ctrl-C, the terminal's shell passing on a hangup or a
// kill, the terminal itself closing), the server try started is gone when try returns,
// and no process of its own is left behind. The test process adopts the orphans
// (a child subreaper), so whatever try leaves running shows up as a child here.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "tests/harness/harness.h"

namespace {

// One way to leave: keys typed at the terminal, a signal to try's process group (as the
// terminal's shell sends on a hangup or a kill), or the terminal closing.
struct Leaving {
    const char* name;
    const char* keys;
    int group_signal;
    bool close_terminal;
    int exit_status;
    bool dgram = false;  // the datagram pair (try --dgram) rather than the stream pair
    bool nohup = false;  // try started with SIGHUP ignored, as nohup starts it
};

// The part of an interactive shell that matters here: try runs as the terminal's
// foreground job; a hangup of the terminal is passed on to the job, as bash does. Once try
// has ended it writes try's exit status (or 128 + the signal that killed it) to `report`
// and stays, as a shell does: its own exit would hang up whatever try left behind.
[[noreturn]] void run_shell(const std::string& build, bool dgram, bool nohup, int report)
{
    pid_t job = ::fork();
    if (job == 0) {
        if (nohup)
            ::signal(SIGHUP, SIG_IGN);
        // The client's line history goes to the test's directory, not the user's.
        ::setenv("XDG_STATE_HOME", (build + "/state").c_str(), 1);
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        if (dgram)
            ::execl("/bin/bash", "bash", GAUGE_SOURCE_DIR "/tools/try", "--dgram", build.c_str(),
                    static_cast<char*>(nullptr));
        else
            ::execl("/bin/bash", "bash", GAUGE_SOURCE_DIR "/tools/try", build.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(job, job);
    static volatile std::sig_atomic_t hung_up = 0;
    struct sigaction on_hangup {};
    on_hangup.sa_handler = [](int) { hung_up = 1; };
    ::sigaction(SIGHUP, &on_hangup, nullptr);
    int status = 0;
    while (::waitpid(job, &status, 0) != job) {
        if (hung_up) {
            ::killpg(job, SIGHUP);
            hung_up = 0;
        }
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (::write(report, &code, sizeof code) != sizeof code)
        ::_exit(1);
    for (;;)
        ::pause();
}

// This process's children that still run (not the defunct ones): what it started and
// what it adopted.
std::vector<pid_t> live_children()
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        char state = 0;
        long ppid = 0;
        std::size_t close = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == ::getpid() && state != 'Z')
            pids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return pids;
}

// Each process by its pid and command line, for a failure's message.
std::string described(const std::vector<pid_t>& pids)
{
    std::string out;
    for (pid_t pid : pids) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(args.begin(), args.end(), '\0', ' ');
        out += "\n  " + std::to_string(pid) + ": " + args;
    }
    return out;
}

void PrintTo(const Leaving& leaving, std::ostream* os)
{
    *os << leaving.name;
}

class TryTest : public testing::TestWithParam<Leaving> {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        // A network that no earlier case in this process has used: where the server's end
        // closed first, its port stays in TIME_WAIT and the next server could not bind.
        std::string why;
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(bring_loopback_up(why)) << why;
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // A build directory of its own, so that each test's server log is its own.
        char name[] = "/tmp/gauge-try-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        std::filesystem::create_directory_symlink(GAUGE_BIN_DIR, dir_ / "bin");
    }

    void TearDown() override
    {
        if (master_ >= 0)
            ::close(master_);
        if (report_ >= 0)
            ::close(report_);
        for (pid_t pid : live_children())
            ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // Starts try as a terminal's foreground job: on a new pty, a small stand-in for the
    // person's shell is the session leader and runs try in a process group of its own.
    void start_try(bool dgram, bool nohup)
    {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        shell_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(shell_, 0);
        if (shell_ == 0)
            run_shell(dir_.string(), dgram, nohup, report[1]);
        ::close(report[1]);
        report_ = report[0];
    }

    // Reads the terminal until `text` has appeared; false at the deadline or on hangup.
    bool await_screen(std::string_view text)
    {
        return eventually(
            [&] {
                pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
                char chunk[512];
                if (::poll(&p, 1, 10) > 0) {
                    ssize_t n = ::read(master_, chunk, sizeof chunk);
                    if (n > 0)
                        screen_.append(chunk, static_cast<std::size_t>(n));
                }
                return screen_.find(text) != std::string::npos;
            },
            DEADLINE_MS * 2);
    }

    // Waits for try to end and returns its exit status, or -1 at the deadline; reads the
    // terminal meanwhile so that try never blocks on output.
    int wait_try()
    {
        int code = -1;
        eventually([&] {
            if (master_ >= 0) {
                char chunk[512];
                while (::read(master_, chunk, sizeof chunk) > 0) {
                }
            }
            pollfd p{.fd = report_, .events = POLLIN, .revents = 0};
            return ::poll(&p, 1, 0) > 0 && ::read(report_, &code, sizeof code) == sizeof code;
        });
        return code;
    }

    std::string server_log(bool dgram)
    {
        std::ifstream log(dir_ / (dgram ? "dgram.log" : "server.log"));
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    pid_t shell_ = -1;
    int master_ = -1;
    int report_ = -1;
    std::string screen_;
};

TEST_P(TryTest, StopsTheServerItStarted)
{
    const Leaving& leaving = GetParam();
    start_try(leaving.dgram, leaving.nohup);
    ASSERT_TRUE(await_screen("Commands: ping | get <metric> | sub <metric> <ms> | unsub | quit")) << screen_;
    ASSERT_TRUE(await_screen("> ")) << screen_;
    // The client talks to the server try started, which logs to the build directory.
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(::write(master_, "ping\n", 5), 5);
    ASSERT_TRUE(await_screen("  [PONG] server alive")) << screen_;
    // (gauged-dgram logs no PING: its banner in its own log shows whose server answered.)
    const char* logged = leaving.dgram ? "UDP Metric server listening on port 9999" : "  <- PING from 127.0.0.1";
    ASSERT_TRUE(eventually([&] { return server_log(leaving.dgram).find(logged) != std::string::npos; }))
        << server_log(leaving.dgram);

    if (leaving.keys != nullptr) {
        ssize_t n = static_cast<ssize_t>(std::strlen(leaving.keys));
        ASSERT_EQ(::write(master_, leaving.keys, static_cast<std::size_t>(n)), n);
    }
    if (leaving.group_signal != 0) {
        pid_t job = ::tcgetpgrp(master_);
        ASSERT_GT(job, 0);
        ASSERT_NE(job, shell_);
        ASSERT_EQ(::kill(-job, leaving.group_signal), 0);
    }
    if (leaving.close_terminal) {
        ::close(master_);
        master_ = -1;
    }

    int status = wait_try();
    ASSERT_NE(status, -1) << "try did not end: " << screen_;
    EXPECT_EQ(status, leaving.exit_status) << screen_;
    // By the time try returns nothing listens on the port any more: no TCP connect is
    // accepted, and the UDP port is free to bind.
    int sock = leaving.dgram ? udp_server_socket() : tcp_connect();
    if (leaving.dgram)
        EXPECT_GE(sock, 0) << "a server still holds UDP 9999";
    else
        EXPECT_EQ(sock, -1) << "a server still listens on 9999";
    if (sock >= 0)
        ::close(sock);
    // And nothing it started lingers: the connection's child ends with its conversation. A
    // server's process may wait out the log's exit wait (up to 10 s) first.
    EXPECT_TRUE(eventually([&] { return live_children() == std::vector<pid_t>{shell_}; }, 15000))
        << "left running: " << described(live_children());
}

INSTANTIATE_TEST_SUITE_P(
    LeavingPaths, TryTest,
    testing::Values(Leaving{"Quit", "quit\n", 0, false, 0}, Leaving{"CtrlD", "\x04", 0, false, 0},
                    Leaving{"CtrlC", "\x03", 0, false, 130}, Leaving{"GroupSigint", nullptr, SIGINT, false, 130},
                    Leaving{"GroupSighup", nullptr, SIGHUP, false, 129},
                    Leaving{"GroupSigterm", nullptr, SIGTERM, false, 143},
                    Leaving{"TerminalClosed", nullptr, 0, true, 129},
                    // No hangup reaches try or the client: the client meets the end of its
                    // input and ends with 0, and try still says the terminal went away.
                    Leaving{"NohupTerminalClosed", nullptr, 0, true, 129, false, true},
                    Leaving{"DgramQuit", "quit\n", 0, false, 0, true}, Leaving{"DgramCtrlC", "\x03", 0, false, 130, true},
                    Leaving{"DgramTerminalClosed", nullptr, 0, true, 129, true}),
    [](const testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

}  // namespace
