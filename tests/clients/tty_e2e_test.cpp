// The console clients on a real terminal: tmux runs a shell with job control (dash) in a
// pane, the shell runs the client against a real server in this test's network, and the
// test types keys and reads the screen as a person would. It checks the line being typed
// under pushes, the history across runs, Tab, and that however the client ends the
// terminal's settings (stty -a) are those it found and nothing follows its last line.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/harness/harness.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with `args` and waits; its standard output goes to `out`. Returns its status.
int run(const std::vector<std::string>& args, std::string* out = nullptr)
{
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("TMUX");
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const char* name)
{
    return run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

// The screen's lines, without their trailing spaces and without the blank lines below the last.
std::vector<std::string> lines_of(const std::string& screen)
{
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// One terminal: a tmux server of its own (its socket in a fresh directory), one window
// running dash, every byte the pane shows also kept in a file.
class Terminal {
public:
    explicit Terminal(const fs::path& dir, const std::string& environment) : dir_(dir)
    {
        socket_ = (dir / "tmux.sock").string();
        started_ = tmux({"new-session", "-d", "-x", "80", "-y", "30",
                         "env -i PATH=/usr/bin:/bin TERM=screen " + environment + " PS1='$ ' dash -i"}) == 0 &&
                   tmux({"pipe-pane", "-o", "cat >> " + (dir / "pane.raw").string()}) == 0 &&
                   await([](const std::vector<std::string>& l) { return !l.empty() && l.back() == "$"; });
    }
    ~Terminal() { tmux({"kill-server"}); }
    bool started() const { return started_; }

    int tmux(std::vector<std::string> args, std::string* out = nullptr)
    {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return run(args, out);
    }
    // Types text as it stands (no key names).
    void type(const std::string& text) { tmux({"send-keys", "-l", text}); }
    // Presses named keys: Enter, Up, Tab, C-c...
    void press(const std::string& key) { tmux({"send-keys", key}); }
    // Types a line and Enter, as one sends a command.
    void enter(const std::string& line)
    {
        type(line);
        press("Enter");
    }
    std::vector<std::string> screen()
    {
        std::string text;
        tmux({"capture-pane", "-p"}, &text);
        return lines_of(text);
    }
    std::string last_line()
    {
        auto lines = screen();
        return lines.empty() ? "" : lines.back();
    }
    // Waits until the screen satisfies `ready`.
    bool await(const std::function<bool(const std::vector<std::string>&)>& ready)
    {
        return eventually([&] { return ready(screen()); }, DEADLINE_MS * 2);
    }
    bool await_last(const std::string& line)
    {
        return await([&](const std::vector<std::string>& l) { return !l.empty() && l.back() == line; });
    }
    std::string raw() { return read_text(dir_ / "pane.raw"); }
    // The pid of the pane's shell.
    pid_t shell()
    {
        std::string text;
        tmux({"display-message", "-p", "#{pane_pid}"}, &text);
        return static_cast<pid_t>(std::atol(text.c_str()));
    }

private:
    fs::path dir_;
    std::string socket_;
    bool started_ = false;
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return text;
}

// A client and the server it is made for.
struct Pair {
    const char* client;
    const ServerKind& server;
};

const Pair STREAM{"gaugesh-stream", GAUGED_WATCH};
const Pair DGRAM{"gaugesh-dgram", GAUGED_DGRAM};
const Pair BASIC{"gaugesh-basic", GAUGED_SINGLE};
const Pair LIVE{"gaugesh-live", GAUGED_WATCH};
// gaugesh-basic with a server that logs each request it answers.
const Pair BASIC_LOGGED{"gaugesh-basic", GAUGED_SPAWN};

class TtyTest : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        if (!GAUGE_LINE_EDITING)
            GAUGE_SKIP("the clients were built without libedit (tools/install-deps installs libedit-dev)");
        if (!have_program("tmux"))
            GAUGE_SKIP("tmux is not installed (tools/install-deps installs it)");
        if (!have_program("dash"))
            GAUGE_SKIP("dash is not installed");
        // A network no earlier case has used, so that each server can bind its port at once.
        std::string why;
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(bring_loopback_up(why)) << why;
        char name[] = "/tmp/gauge-tty-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        fs::create_directory(dir_ / "home");
    }
    void TearDown() override
    {
        terminal_.reset();
        server_.reset();
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    // The server, then the terminal with its shell in `environment` (HOME is the test's).
    void start(const Pair& pair, const std::string& environment = "")
    {
        server_ = std::make_unique<Program>(pair.server.name);
        ASSERT_TRUE(server_->await(pair.server.banner));
        terminal_ = std::make_unique<Terminal>(dir_, "HOME=" + (dir_ / "home").string() + " " + environment);
        ASSERT_TRUE(terminal_->started()) << joined(terminal_->screen());
    }
    // Runs the client in the shell, with the terminal's settings kept before it starts.
    void run_client(const Pair& pair)
    {
        // A clear screen first, so that only this run's lines are counted.
        terminal_->enter("printf '\\033[H\\033[2J'; stty -a > " + (dir_ / "before").string());
        terminal_->enter(std::string(GAUGE_BIN_DIR) + "/" + pair.client);
        std::string prompt = pair.client == std::string("gaugesh-live") ? "Metrics:  cpu, memory, disk, loadavg, uptime"
                                                                         : ">";
        ASSERT_TRUE(terminal_->await_last(prompt)) << joined(terminal_->screen());
        raw_start_ = terminal_->raw().size();
    }
    // Once the client has ended: its exit status as the shell saw it, and the settings
    // the terminal has now kept beside those of before.
    int finish_client()
    {
        terminal_->enter("echo exit=$?; stty -a > " + (dir_ / "after").string());
        int status = -1;
        terminal_->await([&](const std::vector<std::string>& lines) {
            // The status may share its row with the shell's prompt, when the command was
            // typed before the prompt came; the echoed command itself has "$?" there.
            for (const auto& l : lines)
                for (std::size_t at = l.find("exit="); at != std::string::npos; at = l.find("exit=", at + 1))
                    if (at + 5 < l.size() && std::isdigit(static_cast<unsigned char>(l[at + 5])))
                        status = std::atoi(l.c_str() + at + 5);
            return status >= 0 && !lines.empty() && lines.back() == "$";
        });
        EXPECT_GE(status, 0) << joined(terminal_->screen());
        return status;
    }
    // The settings the terminal had before the client are those it has after it; with
    // `resized`, all but the size, which the window changed meanwhile.
    void expect_terminal_as_found(bool resized = false)
    {
        EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "after"); }));
        std::string before = read_text(dir_ / "before"), after = read_text(dir_ / "after");
        if (resized) {
            before.erase(0, before.find('\n'));
            after.erase(0, after.find('\n'));
        }
        EXPECT_EQ(after, before);
    }
    // Runs the client (see run_client) and subscribes it to cpu every `every_ms`, up to the
    // client's word that it has (the part of it that fits a row of a narrow window).
    void run_subscribed(const Pair& pair, int every_ms)
    {
        run_client(pair);
        terminal_->enter("sub cpu " + std::to_string(every_ms));
        ASSERT_TRUE(await_shown("  Subscribed to 'cpu' every ")) << joined(terminal_->screen());
    }
    // Ends the client at an empty line, as Ctrl-D does.
    void leave_client()
    {
        terminal_->press("C-u");
        terminal_->press("C-d");
        EXPECT_EQ(finish_client(), 0);
        expect_terminal_as_found();
    }
    // A fresh network, directory and home for the next case of a loop.
    void next_case()
    {
        TearDown();
        SetUp();
    }
    // Waits for one more push line than the screen shows now.
    bool await_next_push()
    {
        int pushes = count_of(joined(terminal_->screen()), "  [PUSH] cpu: ");
        return terminal_->await(
            [&](const std::vector<std::string>& l) { return count_of(joined(l), "  [PUSH] cpu: ") > pushes; });
    }
    // Waits until `text` shows on the screen once.
    bool await_shown(const std::string& text)
    {
        return terminal_->await([&](const std::vector<std::string>& l) { return count_of(joined(l), text) == 1; });
    }
    // gaugesh-basic against `server`, waiting for the answer to the "get cpu" it has sent.
    void ask_scripted_server(ScriptedServer& server)
    {
        terminal_ = std::make_unique<Terminal>(dir_, "HOME=" + (dir_ / "home").string());
        ASSERT_TRUE(terminal_->started());
        run_client(BASIC);
        ASSERT_TRUE(server.accept_client());
        terminal_->enter("get cpu");
        ASSERT_EQ(server.take(6), "03 00 03 63 70 75");
    }
    // The client process: the shell's child.
    pid_t client_pid()
    {
        pid_t shell = terminal_->shell();
        std::vector<pid_t> children;
        eventually([&] { return (children = child_pids(shell)).size() == 1; });
        return children.empty() ? -1 : children[0];
    }
    // What the pane showed from the client's start up to `end` (the shell's echo of what came next).
    std::string client_bytes(const std::string& end)
    {
        std::string raw = terminal_->raw().substr(raw_start_);
        return raw.substr(0, raw.find(end));
    }

    fs::path dir_;
    std::unique_ptr<Program> server_;
    std::unique_ptr<Terminal> terminal_;
    std::size_t raw_start_ = 0;
};

bool starts_with(const std::string& line, const std::string& prefix)
{
    return line.rfind(prefix, 0) == 0;
}

// The index of the last line that is exactly `text`, or -1.
int last_index(const std::vector<std::string>& lines, const std::string& text)
{
    for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i)
        if (lines[static_cast<std::size_t>(i)] == text)
            return i;
    return -1;
}

TEST_F(TtyTest, APushComesAboveTheLineBeingTypedAndTheLineGoesOutAsTyped)
{
    for (const Pair* pair : {&STREAM, &DGRAM, &LIVE}) {
        SCOPED_TRACE(pair->client);
        start(*pair);
        run_subscribed(*pair, 1500);
        terminal_->type("get mem");
        ASSERT_TRUE(terminal_->await_last("> get mem")) << joined(terminal_->screen());
        // A push that comes while "get mem" is on the line: the line is drawn again below it.
        ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
        auto lines = terminal_->screen();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "> get mem") << joined(lines);
        EXPECT_TRUE(starts_with(lines[lines.size() - 2], "  [PUSH] cpu: ")) << joined(lines);
        terminal_->enter("ory");
        ASSERT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
        lines = terminal_->screen();
        int asked = last_index(lines, "> get memory");
        ASSERT_GT(asked, 0) << joined(lines);
        EXPECT_TRUE(starts_with(lines[static_cast<std::size_t>(asked) - 1], "  [PUSH] cpu: ")) << joined(lines);
        std::size_t answer = static_cast<std::size_t>(asked) + 1;
        ASSERT_LT(answer, lines.size()) << joined(lines);
        EXPECT_TRUE(starts_with(lines[answer], "  [METRIC] ")) << joined(lines);
        if (pair != &DGRAM) {
            EXPECT_TRUE(server_->await("  <- METRIC_REQ 'memory' from 127.0.0.1\n"));
        }
        // On the wire of the pane: each push erases the line, shows its text, then the prompt
        // and the line.
        const std::string push = "> get mem\r\033[2K  [PUSH] cpu: ";
        std::string shown = client_bytes("\x01");
        std::size_t at = shown.find(push);
        ASSERT_NE(at, std::string::npos) << to_hex(Bytes(shown.begin(), shown.end()));
        std::size_t end = shown.find("\r\n", at + push.size());
        EXPECT_EQ(shown.substr(end, 11), "\r\n> get mem") << to_hex(Bytes(shown.begin() + at, shown.end()));
        terminal_->enter("quit");
        EXPECT_EQ(finish_client(), 0);
        expect_terminal_as_found();
        next_case();
    }
}

TEST_F(TtyTest, ALineWrappedOverRowsIsRedrawnWholeBelowAPush)
{
    start(STREAM);
    terminal_->tmux({"resize-window", "-x", "30", "-y", "30"});
    run_subscribed(STREAM, 1500);
    // "> " and 35 characters: the line takes two rows of 30.
    terminal_->type("get memory and then some more words");
    ASSERT_TRUE(terminal_->await_last("e words")) << joined(terminal_->screen());
    ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
    // The push has the whole line's place: its first row shows once, below the push.
    auto lines = terminal_->screen();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(count_of(joined(lines), "> get memory and then some mor"), 1) << joined(lines);
    EXPECT_TRUE(starts_with(lines[lines.size() - 3], "  [PUSH] cpu: ")) << joined(lines);
    EXPECT_EQ(lines[lines.size() - 2], "> get memory and then some mor") << joined(lines);
    EXPECT_EQ(lines.back(), "e words") << joined(lines);
    leave_client();
}

TEST_F(TtyTest, HistoryIsKeptAcrossRunsAndSharedByTheClients)
{
    const fs::path state = dir_ / "state";
    start(STREAM, "XDG_STATE_HOME=" + state.string());
    run_client(STREAM);
    terminal_->enter("get cpu");
    ASSERT_TRUE(terminal_->await_last(">"));
    terminal_->enter("quit");
    ASSERT_EQ(finish_client(), 0);
    struct stat st;
    ASSERT_EQ(::stat((state / "gauge/history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another client, another run: Up recalls the last line, then the one before.
    run_client(STREAM);
    terminal_->press("Up");
    EXPECT_TRUE(terminal_->await_last("> quit")) << joined(terminal_->screen());
    terminal_->press("Up");
    EXPECT_TRUE(terminal_->await_last("> get cpu")) << joined(terminal_->screen());
    terminal_->press("Enter");
    EXPECT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
    terminal_->press("C-d");
    EXPECT_EQ(finish_client(), 0);
    server_.reset();
    // gaugesh-basic reads the same history.
    server_ = std::make_unique<Program>(BASIC.server.name);
    ASSERT_TRUE(server_->await(BASIC.server.banner));
    run_client(BASIC);
    terminal_->press("Up");
    EXPECT_TRUE(terminal_->await_last("> get cpu")) << joined(terminal_->screen());
    leave_client();
}

TEST_F(TtyTest, TabCompletesCommandsAndMetricNames)
{
    struct Case {
        const Pair* pair;
        const char* typed;
        const char* shown;  // the line after Tab
    } cases[] = {
        {&STREAM, "get m", "> get memory"}, {&STREAM, "u", "> unsub"},   {&STREAM, "sub l", "> sub loadavg"},
        {&STREAM, "g", "> get"},            {&DGRAM, "get up", "> get uptime"}, {&BASIC, "p", "> ping"},
        {&BASIC, "get d", "> get disk"},    {&BASIC, "s", "> s"},        {&LIVE, "q", "quit"},
    };
    const Pair* running = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        if (running != c.pair) {
            if (running != nullptr) {
                terminal_->press("C-d");
                EXPECT_EQ(finish_client(), 0);
                next_case();
            }
            start(*c.pair);
            run_client(*c.pair);
            running = c.pair;
        }
        terminal_->type(c.typed);
        terminal_->press("Tab");
        EXPECT_TRUE(terminal_->await_last(c.shown)) << joined(terminal_->screen());
        terminal_->press("C-u");
    }
    // Several metrics left: Tab lists them below the line, which stays as typed.
    terminal_->press("C-d");
    EXPECT_EQ(finish_client(), 0);
    next_case();
    start(STREAM);
    run_client(STREAM);
    terminal_->type("get ");
    terminal_->press("Tab");
    ASSERT_TRUE(terminal_->await_last("> get")) << joined(terminal_->screen());
    auto lines = terminal_->screen();
    EXPECT_EQ(lines[lines.size() - 2], "cpu  memory  disk  loadavg  uptime") << joined(lines);
    terminal_->enter("memory");
    EXPECT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
    EXPECT_TRUE(server_->await("  <- METRIC_REQ 'memory' from 127.0.0.1\n"));
    terminal_->press("C-d");
    EXPECT_EQ(finish_client(), 0);
}

// Each way of leaving, and of being stopped and resized on the way.
struct Leaving {
    const char* name;
    int status;                 // as the shell reports it
    std::vector<std::string> tail;  // the last lines of the screen, the shell's prompt last
};

TEST_F(TtyTest, TheTerminalIsLeftAsItWasFoundHoweverTheClientEnds)
{
    const Leaving cases[] = {
        {"Ctrl-C", 130, {"> get me^C"}},
        {"Ctrl-D", 0, {">", "Disconnected."}},
        {"Ctrl-Z and fg", 0, {"  [PONG] server alive", "> quit", "", "Disconnected."}},
        {"resize", 0, {"  [PONG] server alive", "> quit", "", "Disconnected."}},
        // The shell says how the client ended, where the cursor was, as it always has.
        {"SIGTERM", 143, {"> get meTerminated"}},
        {"SIGHUP", 129, {"> get meHangup"}},
        {"server closing", 0, {"> get me", "Disconnected."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(STREAM);
        run_client(STREAM);
        const std::string how = c.name;
        if (how == "Ctrl-D") {
            terminal_->type("get me");
            terminal_->press("C-u");
            terminal_->type("get me");
            terminal_->press("C-a");
            terminal_->press("C-k");  // the line empty again: Ctrl-D now ends the input
            terminal_->press("C-d");
        } else if (how == "Ctrl-Z and fg" || how == "resize") {
            if (how == "resize") {
                terminal_->tmux({"resize-window", "-x", "50", "-y", "20"});
            } else {
                terminal_->press("C-z");
                ASSERT_TRUE(terminal_->await_last("$")) << joined(terminal_->screen());
                terminal_->enter("fg");
                ASSERT_TRUE(terminal_->await_last(">")) << joined(terminal_->screen());
            }
            terminal_->enter("ping");
            ASSERT_TRUE(terminal_->await_last(">")) << joined(terminal_->screen());
            ASSERT_TRUE(await_shown("  [PONG] server alive")) << joined(terminal_->screen());
            terminal_->enter("quit");
        } else {
            terminal_->type("get me");
            ASSERT_TRUE(terminal_->await_last("> get me")) << joined(terminal_->screen());
            if (how == "Ctrl-C")
                terminal_->press("C-c");
            else if (how == "SIGTERM" || how == "SIGHUP")
                ASSERT_EQ(::kill(client_pid(), how == "SIGTERM" ? SIGTERM : SIGHUP), 0);
            else
                for (pid_t conversation : child_pids(server_->pid()))
                    ::kill(conversation, SIGKILL);
        }
        ASSERT_TRUE(terminal_->await_last("$")) << joined(terminal_->screen());
        // Nothing after the client's last line: the next bytes are the shell's prompt.
        std::string shown = client_bytes("echo exit=");
        std::size_t last = shown.rfind(how == "Ctrl-C" ? "^C" : how.find("SIG") == 0 ? "get me" : "Disconnected.");
        ASSERT_NE(last, std::string::npos) << shown;
        EXPECT_EQ(shown.find('\033', last), std::string::npos) << to_hex(Bytes(shown.begin() + last, shown.end()));
        EXPECT_EQ(finish_client(), c.status);
        expect_terminal_as_found(how == "resize");
        // The last lines the client left, above the shell's prompt and the command typed there.
        auto lines = terminal_->screen();
        auto next = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("$ echo exit="); });
        ASSERT_GE(next - lines.begin(), static_cast<long>(c.tail.size())) << joined(lines);
        EXPECT_EQ(joined(std::vector<std::string>(next - static_cast<long>(c.tail.size()), next)), joined(c.tail))
            << joined(lines);
        next_case();
    }
}

TEST_F(TtyTest, CtrlCEndsTheLockStepClientWhileItWaitsForAnAnswer)
{
    // A server that takes the request and never answers: between lines the terminal and
    // the signals are as the client found them, so Ctrl-C ends it there and then.
    ScriptedServer silent;
    ask_scripted_server(silent);
    terminal_->press("C-c");
    ASSERT_TRUE(terminal_->await_last("$")) << joined(terminal_->screen());
    EXPECT_EQ(finish_client(), 130);
    expect_terminal_as_found();
}

TEST_F(TtyTest, AStateDirectoryThatCannotBeMadeChangesNothingOnTheScreen)
{
    // XDG_STATE_HOME naming a file, one that not even root can make, and no such home.
    for (const char* environment : {"XDG_STATE_HOME=FILE", "XDG_STATE_HOME=/proc/1/gauge-state", "HOME=/nonexistent"}) {
        SCOPED_TRACE(environment);
        std::ofstream(dir_ / "file") << "not a directory\n";
        std::string setting = environment;
        if (setting.ends_with("FILE"))
            setting.replace(setting.size() - 4, 4, (dir_ / "file").string());
        start(STREAM, setting);
        run_client(STREAM);
        terminal_->enter("get cpu");
        ASSERT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
        auto lines = terminal_->screen();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "> get cpu") << joined(lines);
        EXPECT_TRUE(starts_with(lines[lines.size() - 2], "  [METRIC] ")) << joined(lines);
        EXPECT_EQ(lines.back(), ">") << joined(lines);
        terminal_->press("Up");
        EXPECT_TRUE(terminal_->await_last("> get cpu")) << joined(terminal_->screen());
        leave_client();
        next_case();
    }
}

// ---- History, search and redrawing ----

// A history file as the clients write it: libedit's first line, then each line with its
// spaces written as \040.
std::string history_text(const std::vector<std::string>& lines)
{
    std::string text = "_HiStOrY_V2_\n";
    for (std::string line : lines) {
        for (std::size_t at; (at = line.find(' ')) != std::string::npos;)
            line.replace(at, 1, "\\040");
        text += line + "\n";
    }
    return text;
}

// The lines of a history file, its spaces decoded; empty when it is none the clients wrote.
std::vector<std::string> history_lines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::istringstream in(read_text(file));
    std::string line;
    if (!std::getline(in, line) || line != "_HiStOrY_V2_")
        return lines;
    while (std::getline(in, line)) {
        for (std::size_t at; (at = line.find("\\040")) != std::string::npos;)
            line.replace(at, 4, " ");
        lines.push_back(line);
    }
    return lines;
}

class TtyHistoryTest : public TtyTest {
protected:
    fs::path state() const { return dir_ / "state"; }
    fs::path history() const { return state() / "gauge/history"; }
    std::string environment() const { return "XDG_STATE_HOME=" + state().string(); }
    void write_history(const std::vector<std::string>& lines)
    {
        fs::create_directories(history().parent_path());
        std::ofstream(history()) << history_text(lines);
    }
    // The client running at its prompt: the live client, which has none before its first
    // event, gets one with a ping.
    void run_to_prompt(const Pair& pair)
    {
        run_client(pair);
        if (&pair != &LIVE)
            return;
        terminal_->enter("ping");
        ASSERT_TRUE(await_shown("  [PONG] server alive")) << joined(terminal_->screen());
        ASSERT_TRUE(terminal_->await_last(">")) << joined(terminal_->screen());
    }
    // Whether the server saw a METRIC_REQ for `name`; gauged-dgram keeps no log of requests,
    // so there it is the METRIC shown below the line the client sent.
    void expect_asked(const Pair& pair, const std::string& name)
    {
        if (&pair != &DGRAM) {
            EXPECT_TRUE(server_->await("  <- METRIC_REQ '" + name + "' from 127.0.0.1")) << server_->out();
            return;
        }
        ASSERT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
        auto lines = terminal_->screen();
        int asked = last_index(lines, "> get " + name);
        ASSERT_GE(asked, 0) << joined(lines);
        ASSERT_LT(static_cast<std::size_t>(asked) + 1, lines.size()) << joined(lines);
        EXPECT_TRUE(starts_with(lines[static_cast<std::size_t>(asked) + 1], "  [METRIC] ")) << joined(lines);
    }
};

TEST_F(TtyHistoryTest, CtrlRSearchesTheHistoryAndEnterSendsTheLineFound)
{
    for (const Pair* pair : {&STREAM, &DGRAM, &BASIC_LOGGED, &LIVE}) {
        SCOPED_TRACE(pair->client);
        write_history({"get loadavg", "ping", "get cpu"});
        start(*pair, environment());
        run_to_prompt(*pair);
        terminal_->press("C-r");
        EXPECT_TRUE(terminal_->await_last("(reverse-i-search)`':")) << joined(terminal_->screen());
        terminal_->type("load");
        EXPECT_TRUE(terminal_->await_last("(reverse-i-search)`load': get loadavg")) << joined(terminal_->screen());
        terminal_->press("Enter");
        // The line found goes out as it stands, behind the prompt; the search's own prompt
        // never becomes part of it.
        expect_asked(*pair, "loadavg");
        auto lines = terminal_->screen();
        EXPECT_GE(last_index(lines, "> get loadavg"), 0) << joined(lines);
        // Ctrl-R again looks further back past a match; Ctrl-G gives the line back as it was.
        terminal_->type("get m");
        terminal_->press("C-r");
        terminal_->type("pi");
        EXPECT_TRUE(terminal_->await_last("(reverse-i-search)`pi': ping")) << joined(terminal_->screen());
        terminal_->press("C-g");
        EXPECT_TRUE(terminal_->await_last("> get m")) << joined(terminal_->screen());
        leave_client();
        // No control character and no line feed went into the history.
        std::string file = read_text(history());
        EXPECT_EQ(std::count_if(file.begin(), file.end(), [](char c) { return c != '\n' && (c < 0x20 || c == 0x7f); }), 0)
            << file;
        auto entries = history_lines(history());
        ASSERT_FALSE(entries.empty()) << file;
        EXPECT_EQ(entries.back(), "get loadavg") << file;
        next_case();
    }
}

// The rows "> " and `text` take on a terminal `width` columns wide.
std::vector<std::string> rows_of(const std::string& text, std::size_t width)
{
    std::string line = "> " + text;
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < line.size(); at += width)
        rows.push_back(line.substr(at, width));
    return rows;
}

bool ends_with_rows(const std::vector<std::string>& lines, const std::vector<std::string>& rows)
{
    return lines.size() >= rows.size() && std::equal(rows.begin(), rows.end(), lines.end() - static_cast<long>(rows.size()));
}

TEST_F(TtyHistoryTest, AResizeDrawsTheLineOnceWhereverTheCursorIs)
{
    struct Case {
        const Pair* pair;
        std::size_t width, narrower;  // before and after the resize
        std::string typed;
        std::size_t lefts;  // the cursor moved back this many characters
    } cases[] = {
        {&STREAM, 80, 50, "get loadavg", 4},
        {&DGRAM, 80, 50, "get loadavg", 4},
        {&BASIC_LOGGED, 80, 50, "get loadavg", 4},
        {&LIVE, 80, 50, "get loadavg", 4},
        // A line over two rows of 40 with the cursor on its first: three rows of 30 after.
        {&STREAM, 40, 30, "get memory and then some more words to wrap around", 35},
        {&DGRAM, 40, 30, "get memory and then some more words to wrap around", 35},
        {&BASIC_LOGGED, 40, 30, "get memory and then some more words to wrap around", 35},
        {&LIVE, 40, 30, "get memory and then some more words to wrap around", 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pair->client) + ": " + c.typed);
        start(*c.pair);
        run_to_prompt(*c.pair);
        terminal_->tmux({"resize-window", "-x", std::to_string(c.width), "-y", "30"});
        terminal_->type(c.typed);
        for (std::size_t i = 0; i < c.lefts; ++i)
            terminal_->press("Left");
        ASSERT_TRUE(terminal_->await([&](const std::vector<std::string>& l) { return ends_with_rows(l, rows_of(c.typed, c.width)); }))
            << joined(terminal_->screen());
        terminal_->tmux({"resize-window", "-x", std::to_string(c.narrower), "-y", "30"});
        auto shown = rows_of(c.typed, c.narrower);
        EXPECT_TRUE(terminal_->await([&](const std::vector<std::string>& l) { return ends_with_rows(l, shown); }))
            << joined(terminal_->screen());
        // Drawn once: the line's first row shows nowhere else.
        EXPECT_EQ(count_of(joined(terminal_->screen()), shown[0]), 1) << joined(terminal_->screen());
        // A key typed after it lands where the cursor shows.
        std::string typed = c.typed;
        typed.insert(typed.size() - c.lefts, "Q");
        auto then = rows_of(typed, c.narrower);
        terminal_->type("Q");
        EXPECT_TRUE(terminal_->await([&](const std::vector<std::string>& l) { return ends_with_rows(l, then); }))
            << joined(terminal_->screen());
        EXPECT_EQ(count_of(joined(terminal_->screen()), then[0]), 1) << joined(terminal_->screen());
        terminal_->press("C-a");
        terminal_->press("C-k");
        terminal_->enter("get loadavg");
        expect_asked(*c.pair, "loadavg");
        terminal_->press("C-d");
        EXPECT_EQ(finish_client(), 0);
        expect_terminal_as_found(true);
        next_case();
    }
}

TEST_F(TtyHistoryTest, ClientsEnteringLinesAtOnceEachAddTheirsToTheFile)
{
    for (int clients : {2, 4}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        start(STREAM, environment());
        // One terminal each, every client at its prompt before any types.
        std::vector<std::unique_ptr<Terminal>> terminals;
        for (int k = 0; k < clients; ++k) {
            fs::path place = dir_ / ("terminal" + std::to_string(k));
            fs::create_directory(place);
            terminals.push_back(std::make_unique<Terminal>(place, "HOME=" + (dir_ / "home").string() + " " + environment()));
            ASSERT_TRUE(terminals.back()->started());
            terminals.back()->enter(std::string(GAUGE_BIN_DIR) + "/gaugesh-stream");
            ASSERT_TRUE(terminals.back()->await_last(">")) << joined(terminals.back()->screen());
        }
        // 100 lines each, typed into all the terminals at the same time.
        std::vector<std::string> expected;
        std::vector<std::string> keys(static_cast<std::size_t>(clients));
        for (int k = 0; k < clients; ++k)
            for (int i = 0; i < 100; ++i) {
                std::string line = "c" + std::to_string(k) + "-" + std::to_string(i);
                keys[static_cast<std::size_t>(k)] += line + "\r";
                expected.push_back(line);
            }
        std::vector<std::thread> typists;
        for (int k = 0; k < clients; ++k)
            typists.emplace_back([&, k] { terminals[static_cast<std::size_t>(k)]->type(keys[static_cast<std::size_t>(k)]); });
        for (auto& t : typists)
            t.join();
        for (int k = 0; k < clients; ++k)
            EXPECT_TRUE(terminals[static_cast<std::size_t>(k)]->await([&](const std::vector<std::string>& l) {
                return count_of(joined(l), "  Unknown command: 'c" + std::to_string(k) + "-99'") == 1;
            })) << joined(terminals[static_cast<std::size_t>(k)]->screen());
        auto entries = history_lines(history());
        std::sort(entries.begin(), entries.end());
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> missing;
        std::set_difference(expected.begin(), expected.end(), entries.begin(), entries.end(), std::back_inserter(missing));
        EXPECT_EQ(missing.size(), 0u) << missing.size() << " of " << expected.size() << " lines lost, " << missing[0] << " first";
        EXPECT_EQ(entries.size(), expected.size());
        terminals.clear();
        next_case();
    }
}

// 40 characters two columns wide: with "> " the line takes a row of 80 and two columns more.
std::string forty_wide()
{
    const char* const ten = "一二三四五六七八九十";
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += ten;
    return text;
}

TEST_F(TtyHistoryTest, AWrappedLineOfWideCharactersIsRedrawnWholeBelowPushes)
{
    for (const Pair* pair : {&STREAM, &DGRAM, &LIVE}) {
        SCOPED_TRACE(pair->client);
        start(*pair);
        run_subscribed(*pair, 200);
        ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
        std::string wide = forty_wide();
        terminal_->type(wide);
        // Its first row: the prompt and 39 characters; the fortieth alone on the next.
        const std::string first = "> " + wide.substr(0, 39 * 3), second = wide.substr(39 * 3);
        ASSERT_TRUE(terminal_->await([&](const std::vector<std::string>& l) { return ends_with_rows(l, {first, second}); }))
            << joined(terminal_->screen());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
        auto lines = terminal_->screen();
        EXPECT_TRUE(ends_with_rows(lines, {first, second})) << joined(lines);
        EXPECT_EQ(count_of(joined(lines), first), 1) << joined(lines);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(starts_with(lines[lines.size() - 3], "  [PUSH] cpu: ")) << joined(lines);
        // The cursor on the first row: a push takes both rows all the same, and a key typed
        // after it lands where the cursor shows.
        for (int i = 0; i < 30; ++i)
            terminal_->press("Left");
        ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
        ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
        lines = terminal_->screen();
        EXPECT_TRUE(ends_with_rows(lines, {first, second})) << joined(lines);
        EXPECT_EQ(count_of(joined(lines), first), 1) << joined(lines);
        terminal_->type("Z");
        const std::string moved = "> " + wide.substr(0, 10 * 3) + "Z" + wide.substr(10 * 3, 38 * 3 - 10 * 3);
        EXPECT_TRUE(terminal_->await([&](const std::vector<std::string>& l) {
            return ends_with_rows(l, {moved, wide.substr(38 * 3)});
        })) << joined(terminal_->screen());
        leave_client();
        next_case();
    }
}

TEST_F(TtyHistoryTest, TheLiveClientKeepsOneCopyOfTheLineUnderTwentyPushes)
{
    start(LIVE);
    run_subscribed(LIVE, 100);
    ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
    terminal_->type("get mem");
    ASSERT_TRUE(terminal_->await_last("> get mem")) << joined(terminal_->screen());
    std::size_t typed_at = terminal_->raw().size();
    ASSERT_TRUE(eventually([&] { return count_of(terminal_->raw().substr(typed_at), "  [PUSH] cpu: ") >= 20; }, DEADLINE_MS * 2));
    auto lines = terminal_->screen();
    EXPECT_EQ(count_of(joined(lines), "get mem"), 1) << joined(lines);
    EXPECT_EQ(lines.back(), "> get mem") << joined(lines);
    // Every row above it a push, back to where the line began.
    for (std::size_t i = lines.size() - 11; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(starts_with(lines[i], "  [PUSH] cpu: ")) << joined(lines);
    terminal_->enter("ory");
    expect_asked(LIVE, "memory");
    terminal_->press("C-d");
    EXPECT_EQ(finish_client(), 0);
    expect_terminal_as_found();
}

TEST_F(TtyHistoryTest, ASymbolicLinkIsFollowedSoDevNullTurnsTheHistoryOff)
{
    for (const Pair* pair : {&STREAM, &BASIC}) {
        for (bool to_null : {true, false}) {
            SCOPED_TRACE(std::string(pair->client) + (to_null ? ": to /dev/null" : ": to a history elsewhere"));
            fs::create_directories(history().parent_path());
            const fs::path elsewhere = dir_ / "kept-history";
            if (!to_null)
                std::ofstream(elsewhere) << history_text({"get disk"});
            fs::create_symlink(to_null ? fs::path("/dev/null") : elsewhere, history());
            start(*pair, environment());
            run_client(*pair);
            terminal_->press("Up");
            EXPECT_TRUE(terminal_->await_last(to_null ? ">" : "> get disk")) << joined(terminal_->screen());
            terminal_->press("C-u");
            terminal_->enter("get cpu");
            ASSERT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
            // The line is recalled in this session all the same.
            terminal_->press("Up");
            EXPECT_TRUE(terminal_->await_last("> get cpu")) << joined(terminal_->screen());
            leave_client();
            ASSERT_TRUE(fs::is_symlink(history()));
            EXPECT_EQ(fs::read_symlink(history()), to_null ? fs::path("/dev/null") : elsewhere);
            if (!to_null) {
                EXPECT_EQ(history_lines(elsewhere), (std::vector<std::string>{"get disk", "get cpu"}));
            }
            next_case();
        }
    }
}

TEST_F(TtyHistoryTest, AHistoryTheClientsDidNotWriteIsLeftByteForByte)
{
    struct Case {
        const char* name;
        std::string text;  // empty: a FIFO
    } cases[] = {
        {"plain text", "ls -l\ncd /tmp\n"},
        {"over 512 KiB", history_text(std::vector<std::string>(60000, "get memory"))},
        {"a FIFO", ""},
    };
    for (const auto& c : cases) {
        for (const Pair* pair : {&STREAM, &BASIC}) {
            SCOPED_TRACE(std::string(pair->client) + ": " + c.name);
            fs::create_directories(history().parent_path());
            if (c.text.empty())
                ASSERT_EQ(::mkfifo(history().c_str(), 0600), 0);
            else
                std::ofstream(history()) << c.text;
            start(*pair, environment());
            run_client(*pair);
            terminal_->press("Up");  // nothing recalled: nothing was read
            terminal_->enter("get cpu");
            ASSERT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
            // Nothing said about it on the screen.
            auto lines = terminal_->screen();
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[lines.size() - 3], "> get cpu") << joined(lines);
            EXPECT_EQ(lines.back(), ">") << joined(lines);
            terminal_->enter("ping");
            ASSERT_TRUE(await_shown("  [PONG] server alive")) << joined(terminal_->screen());
            leave_client();
            if (c.text.empty())
                EXPECT_TRUE(fs::is_fifo(history()));
            else
                EXPECT_EQ(read_text(history()), c.text);
            next_case();
        }
    }
}

TEST_F(TtyHistoryTest, OnlyLinesWorthRecallingEnterTheHistory)
{
    start(STREAM, environment());
    run_client(STREAM);
    for (const char* line : {"get cpu", "", "   ", "ping"}) {
        terminal_->enter(line);
    }
    ASSERT_TRUE(await_shown("  [PONG] server alive")) << joined(terminal_->screen());
    terminal_->press("Up");
    EXPECT_TRUE(terminal_->await_last("> ping")) << joined(terminal_->screen());
    terminal_->press("Up");
    EXPECT_TRUE(terminal_->await_last("> get cpu")) << joined(terminal_->screen());
    leave_client();
    EXPECT_EQ(history_lines(history()), (std::vector<std::string>{"get cpu", "ping"}));
}

TEST_F(TtyHistoryTest, TabCompletesAMetricNameThatThenGoesOutAsTheName)
{
    for (const Pair* pair : {&STREAM, &BASIC_LOGGED}) {
        SCOPED_TRACE(pair->client);
        start(*pair);
        run_client(*pair);
        terminal_->type("get c");
        terminal_->press("Tab");
        terminal_->press("Enter");
        expect_asked(*pair, "cpu");
        ASSERT_TRUE(await_shown("  [METRIC] ")) << joined(terminal_->screen());
        terminal_->press("C-d");
        EXPECT_EQ(finish_client(), 0);
        next_case();
    }
}

TEST_F(TtyHistoryTest, AnEscapeAndALetterTypedApartAreStillAMetaKey)
{
    start(STREAM);
    run_client(STREAM);
    terminal_->type("get memory");
    terminal_->press("Escape");
    // A person's pace, not a terminal's: the letter comes a fifth of a second later.
    ::usleep(200'000);
    terminal_->type("b");
    terminal_->type("x");
    EXPECT_TRUE(terminal_->await_last("> get xmemory")) << joined(terminal_->screen());
    terminal_->press("C-u");
    terminal_->press("C-d");
    EXPECT_EQ(finish_client(), 0);
}

TEST_F(TtyHistoryTest, OnADumbTerminalAWrappedLineUnderPushesLeavesNoCopies)
{
    start(STREAM, "TERM=dumb");
    run_subscribed(STREAM, 200);
    ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
    const std::string typed = "get memory and then some more words to wrap get memory and then some more words to wrap";
    terminal_->type(typed);
    for (int i = 0; i < 40; ++i)
        terminal_->press("Left");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(await_next_push()) << joined(terminal_->screen());
    EXPECT_LE(count_of(joined(terminal_->screen()), typed.substr(0, 60)), 1) << joined(terminal_->screen());
    terminal_->press("C-c");
    EXPECT_EQ(finish_client(), 130);
}

TEST_F(TtyTest, CtrlDWhileTheLockStepClientWaitsEndsTheInput)
{
    ScriptedServer answering;
    ask_scripted_server(answering);
    terminal_->press("C-d");
    // The answer after the Ctrl-D: the client shows it, then sees the end of its input.
    ASSERT_TRUE(await_shown("get cpu")) << joined(terminal_->screen());
    Bytes metric = frame(0x04, hex("0000000000404540"));
    ASSERT_EQ(::write(answering.conn, metric.data(), metric.size()), static_cast<ssize_t>(metric.size()));
    ASSERT_TRUE(terminal_->await_last("$")) << joined(terminal_->screen());
    EXPECT_EQ(finish_client(), 0);
    auto lines = terminal_->screen();
    auto next = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("$ echo exit="); });
    // As before line editing: the prompt, then the end of input where it stands.
    ASSERT_GE(next - lines.begin(), 2) << joined(lines);
    EXPECT_EQ(joined(std::vector<std::string>(next - 2, next)), "  [METRIC] 42.50\n> Disconnected.\n") << joined(lines);
    // Nothing more was sent.
    Bytes got;
    EXPECT_FALSE(read_bytes(answering.conn, 1, got, 200));
    expect_terminal_as_found();
}

TEST_F(TtyTest, TheLockStepClientHandlesALineLongerThanItsBufferInPieces)
{
    start(BASIC_LOGGED);
    run_client(BASIC_LOGGED);
    // 255 characters ask for a metric no server has; the last 4 are the next command.
    terminal_->enter("get " + std::string(251, 'x') + "ping");
    ASSERT_TRUE(await_shown("  [PONG] server alive")) << joined(terminal_->screen());
    auto lines = terminal_->screen();
    int error = last_index(lines, "  [ERROR] Unknown metric");
    ASSERT_GE(error, 0) << joined(lines);
    // The rest is handled as the next command, behind its prompt, as a script's would be.
    ASSERT_LT(static_cast<std::size_t>(error) + 1, lines.size()) << joined(lines);
    EXPECT_EQ(lines[static_cast<std::size_t>(error) + 1], ">   [PONG] server alive") << joined(lines);
    EXPECT_TRUE(server_->await("  <- PING from 127.0.0.1"));
    terminal_->press("C-d");
    EXPECT_EQ(finish_client(), 0);
}

}  // namespace
