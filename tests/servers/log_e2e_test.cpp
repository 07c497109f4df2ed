// The servers' log end to end, on every kind of standard output: a file, a pipe whose reader
// leaves or never reads, a terminal whose output is stopped. Whatever the output does, the
// servers serve on, children whose clients left exit, and every line comes out whole and in
// time, also when the process is ended by a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "servers/common/log.h"
#include "tests/harness/harness.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

// A message as the datagram programs send it: header datagram, then payload datagram.
void send_dgram_message(int sock, std::uint8_t type, const Bytes& payload = {})
{
    send_message_datagrams(sock, frame(type, payload), server_address());
}

// Whether a PONG comes back for a PING within `timeout_ms`; over UDP pushes are skipped.
bool answered_ping(const ServerKind& kind, int fd, int timeout_ms)
{
    if (!kind.datagram) {
        send_bytes(fd, hex("01 00 00"));
        Bytes reply;
        return read_bytes(fd, 3, reply, timeout_ms) && reply == hex("02 00 00");
    }
    send_dgram_message(fd, 0x01);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        Bytes got;
        if (left <= 0 || !recv_datagram_within(fd, got, left))
            return false;
        if (got == hex("02 00 00"))
            return true;
    }
}

// A client: a connection, or for the datagram server a socket of its own.
Fd client_of(const ServerKind& kind, const char* source = "127.0.0.1")
{
    return Fd{kind.datagram ? udp_socket() : tcp_connect_from(source)};
}

// One client's visit: several requests on one connection, each answered within
// `timeout_ms`, `gap_ms` apart.
void visit(const ServerKind& kind, int requests, int timeout_ms, int gap_ms = 0)
{
    Fd c = client_of(kind);
    ASSERT_TRUE(c.valid());
    if (kind.datagram)
        send_dgram_message(c.get(), 0x05, subscribe_payload("disk", 60000));
    for (int i = 0; i < requests; ++i) {
        ASSERT_TRUE(answered_ping(kind, c.get(), timeout_ms)) << "request " << i + 1 << " of a visit";
        if (gap_ms > 0)
            ::poll(nullptr, 0, gap_ms);
    }
}

// The line the server logs for one visit from 127.0.0.9, by which a test can tell it apart.
std::string marker_line(const ServerKind& kind, int sock)
{
    if (kind.datagram)
        return "  -> SUBSCRIBE 'disk' every 60000 ms from 127.0.0.1:" + std::to_string(ntohs(local_address(sock).sin_port));
    return kind.forking ? "  <- PING from 127.0.0.9\n" : "[+] Client connected\n";
}

std::unique_ptr<Program> start(const ServerKind& kind, StdioSetup stdio = {})
{
    auto server = std::make_unique<Program>(kind.name, std::vector<std::string>{}, stdio);
    EXPECT_TRUE(server->await(kind.banner));
    return server;
}

struct AnyServer : testing::TestWithParam<ServerKind> {
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

// A line does not wait for the next request, nor for the buffer to fill: with the log in a
// file, the line of a client that stays connected and idle comes out.
TEST_P(AnyServer, TheLinesOfAnIdleClientComeOutInAFile)
{
    const ServerKind& kind = GetParam();
    auto server = start(kind, {.out = Stdio::FILE});
    Fd c = client_of(kind, "127.0.0.9");
    ASSERT_TRUE(c.valid());
    if (kind.datagram)
        send_dgram_message(c.get(), 0x05, subscribe_payload("disk", 60000));
    ASSERT_TRUE(answered_ping(kind, c.get(), DEADLINE_MS));
    EXPECT_TRUE(server->await(marker_line(kind, c.get()))) << server->out();
}

// `server | head -n 1`: the reader takes the first line and leaves. The server, every child
// and every client go on as before; only the log is lost.
TEST_P(AnyServer, AReaderThatLeavesCostsOnlyTheLog)
{
    const ServerKind& kind = GetParam();
    auto server = start(kind);
    server->close_output();
    // Requests further apart than a line is held, so that lines are written (and lost)
    // while their connection lives.
    const int gap_ms = 2 * LOG_DELAY_MS;
    for (int client = 0; client < 3; ++client)
        visit(kind, 5, DEADLINE_MS, gap_ms);
    if (kind.forking) {
        Fd a = client_of(kind), b = client_of(kind);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(answered_ping(kind, a.get(), DEADLINE_MS)) << i;
            ASSERT_TRUE(answered_ping(kind, b.get(), DEADLINE_MS)) << i;
            ::poll(nullptr, 0, gap_ms);
        }
        a.reset();
        b.reset();
        EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }));
    }
    EXPECT_EQ(server->wait_exit(100), -1) << "the server ended";
}

struct StreamServer : testing::TestWithParam<ServerKind> {
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

// A log on a local stream socket (a journal's) that nobody reads: its small send buffer
// fills within the first few hundred clients, and 3,000 clients one after another are each
// answered all the same; once they have left, their children give their lines up and only
// the listener remains. A send that waited for room would hold the server, or each child,
// there for good.
TEST_P(StreamServer, AStreamSocketLogNobodyReadsHoldsUpNoClient)
{
    const ServerKind& kind = GetParam();
    auto server = start(kind, {.out = Stdio::SOCKET});
    for (int client = 0; client < 3000 && !HasFatalFailure(); ++client) {
        Fd c = client_of(kind);
        ASSERT_TRUE(c.valid()) << "client " << client + 1;
        ASSERT_TRUE(answered_ping(kind, c.get(), DEADLINE_MS)) << "client " << client + 1 << " of 3,000 not answered";
    }
    // A child whose client has left waits for the output before it exits: 1 s once it takes
    // nothing, up to 10 s while it takes some, which a loaded machine can stretch.
    if (kind.forking) {
        EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }, 15000))
            << child_pids(server->pid()).size() << " children left";
    }
    EXPECT_EQ(server->wait_exit(100), -1) << "the server ended";
}

// Floods the log of `kind` from its own clients until `stop`: a 1 ms subscriber for the
// subscription servers, a client pipelining PINGs for gauged-spawn. gauged-single logs only
// its connections, so its flooder connects and leaves, again and again: two lines each time,
// and a moment of the server's, so that its visitors are served between them.
void flood_log(const ServerKind& kind, const std::atomic<bool>& stop)
{
    if (std::string_view(kind.name) == GAUGED_SINGLE.name) {
        while (!stop) {
            Fd c = client_of(kind, "127.0.0.2");
            if (!c.valid())
                return;
        }
        return;
    }
    Fd c = client_of(kind, "127.0.0.2");
    ASSERT_TRUE(c.valid());
    // A server that stops serving must fail the test, not hang its flooder.
    timeval bound{.tv_sec = 0, .tv_usec = 200000};
    ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (kind.datagram) {
        for (int i = 0; !stop; ++i) {
            send_dgram_message(c.get(), 0x05, subscribe_payload("cpu", 1));
            Bytes got;
            while (recv_datagram_within(c.get(), got, i % 8 == 0 ? 1 : 0)) {
            }
        }
        send_dgram_message(c.get(), 0x07);
        return;
    }
    Bytes burst;
    if (std::string_view(kind.name) == GAUGED_WATCH.name)
        send_bytes(c.get(), frame(0x05, subscribe_payload("cpu", 1)));
    else
        for (int i = 0; i < 100; ++i)
            burst = burst + hex("01 00 00");
    while (!stop) {
        send_bytes(c.get(), burst);
        std::uint8_t sink[4096];
        // Pushes and answers are read as they come, so only the log is ever full.
        if (silent_for(c.get(), 50) && burst.empty())
            continue;
        ssize_t n = ::recv(c.get(), sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return;
    }
}

enum class Blocked { PIPE_NOBODY_READS, TERMINAL_STOPPED };

struct StuckOutput : testing::TestWithParam<std::tuple<ServerKind, Blocked>> {
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

void PrintTo(Blocked b, std::ostream* os)
{
    *os << (b == Blocked::PIPE_NOBODY_READS ? "pipe" : "terminal");
}

// A log that takes nothing (a pipe nobody reads, a terminal stopped with Ctrl-S) while one
// client floods it for 5 s or more: every other client is answered within 1 s, request after
// request; once they leave only the listener remains; and once the output takes lines
// again, new lines come out.
TEST_P(StuckOutput, HoldsUpNobodyAndTheLogGoesOnOnceItMoves)
{
    auto [kind, blocked] = GetParam();
    bool pipe = blocked == Blocked::PIPE_NOBODY_READS;
    auto server = start(kind, {.out = pipe ? Stdio::PIPE : Stdio::TERMINAL});
    if (pipe)
        ASSERT_TRUE(server->set_output_pipe_size(4096));
    else
        server->stop_output(true);

    std::atomic<bool> stop{false};
    std::thread flood([&] { flood_log(kind, stop); });
    // At least 5 s, and on until the pipe is full, however a loaded machine slows the flood.
    auto start = std::chrono::steady_clock::now();
    auto least = start + std::chrono::seconds(5), most = start + std::chrono::seconds(30);
    auto filled = [&] { return !pipe || server->unread_output() > 2048; };
    int visits = 0;
    for (auto now = start; (now < least || !filled()) && now < most && !testing::Test::HasFatalFailure();
         now = std::chrono::steady_clock::now()) {
        visit(kind, 5, 1000);
        ++visits;
    }
    stop = true;
    flood.join();
    EXPECT_GT(visits, 10);
    if (pipe) {
        EXPECT_GT(server->unread_output(), 2048) << "the pipe never filled";
    }
    // A child whose client has left waits for the output before it exits: 1 s once it takes
    // nothing, up to 10 s while it takes some, which a loaded machine can stretch.
    if (kind.forking) {
        EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }, 15000))
            << child_pids(server->pid()).size() << " children left";
    }

    if (pipe)
        server->out();
    else
        server->stop_output(false);
    std::size_t seen = server->out().size();
    Fd marker = client_of(kind, "127.0.0.9");
    ASSERT_TRUE(marker.valid());
    std::string line = marker_line(kind, marker.get());
    if (kind.datagram)
        send_dgram_message(marker.get(), 0x05, subscribe_payload("disk", 60000));
    ASSERT_TRUE(answered_ping(kind, marker.get(), 1000));
    EXPECT_TRUE(eventually([&] { return server->out().find(line, seen) != std::string::npos; }))
        << "no \"" << line << "\" once the output moved again";
}

struct ForkingLog : testing::TestWithParam<ServerKind> {
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

// Every line as the format makes it, whatever its length: a METRIC_REQ for the longest name
// a server keeps, then a PING, each whole on a line of its own.
TEST_P(ForkingLog, ALongNameAndThePingAfterItEachComeOutWholeOnALineOfTheirOwn)
{
    auto server = start(GetParam());
    for (std::size_t size : {1000, 1023}) {
        Fd c{tcp_connect()};
        ASSERT_TRUE(c.valid());
        std::string name(size, 'x');
        send_bytes(c.get(), frame(0x03, text_bytes(name)) + hex("01 00 00"));
        Bytes reply;
        ASSERT_TRUE(read_bytes(c.get(), 17 + 3, reply)) << size;
        ASSERT_TRUE(server->await("[+] Connected from 127.0.0.1:"));
        ASSERT_TRUE(server->await("\n"));
        std::string lines = "  <- METRIC_REQ '" + name + "' from 127.0.0.1\n  <- PING from 127.0.0.1\n";
        ASSERT_TRUE(eventually([&] { return server->rest().size() >= lines.size(); }));
        EXPECT_EQ(server->rest().substr(0, lines.size()), lines) << size;
        ASSERT_TRUE(server->await(lines));
        c.reset();
        ASSERT_TRUE(server->await("[-] Disconnected from 127.0.0.1\n"));
    }
}

// Lines that must not mix with another child's: the name of the line's client, if it is one
// of the servers' connection or PING lines for 127.0.0.N, else empty.
std::string owner_of(const std::string& line)
{
    for (const char* start : {"  <- PING from ", "[-] Disconnected from ", "[+] Connected from "}) {
        if (!line.starts_with(start))
            continue;
        std::string rest = line.substr(std::strlen(start));
        if (start[0] == '[' && start[1] == '+') {
            std::size_t colon = rest.find(':');
            if (colon == std::string::npos || rest.find_first_not_of("0123456789", colon + 1) != std::string::npos)
                return "";
            rest = rest.substr(0, colon);
        }
        return rest.size() == 9 && rest.starts_with("127.0.0.") && rest[8] >= '2' && rest[8] <= '5' ? rest : "";
    }
    return "";
}

// Children that log far more than the output takes, into a pipe that fills while they write
// and drains a little at a time: each write is whole lines of one child, so however the pipe
// refuses or splits them, every line that comes out is whole.
TEST_P(ForkingLog, LinesOfChildrenFillingThePipeNeverMix)
{
    auto server = start(GetParam());
    ASSERT_TRUE(server->set_output_pipe_size(4096));
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (const char* source : sources)
        clients.emplace_back([&, source] {
            Fd c{tcp_connect_from(source)};
            Bytes burst, replies;
            for (int i = 0; i < 200; ++i)
                burst = burst + hex("01 00 00");
            while (!stop && c.valid()) {
                send_bytes(c.get(), burst);
                if (!read_bytes(c.get(), burst.size(), replies))
                    break;
            }
        });
    // The pipe stays full: one read now and then makes room for a write or two.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        server->await("\n", 2);
        ::poll(nullptr, 0, 2);
    }
    stop = true;
    for (std::thread& t : clients)
        t.join();
    // Lines the pipe had no room for when their child left are lost with it.
    ASSERT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }));

    std::istringstream log(server->out().substr(std::string(GetParam().banner).size()));
    int whole = 0;
    for (std::string line; std::getline(log, line);) {
        // A child whose lines the pipe had no room for counts them when it takes lines again.
        if (dropped_count(line) > 0)
            continue;
        EXPECT_NE(owner_of(line), "") << "a broken line: \"" << line.substr(0, 200) << "\"";
        ++whole;
    }
    EXPECT_GT(whole, 100);
}

struct EndingSignal : testing::TestWithParam<std::tuple<ServerKind, int>> {
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

std::string signal_name(int sig)
{
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// The signal ends the server as it always did, killed by it, but only once every line of
// what it answered is out: the connection lines of gauged-single, the subscriptions of
// gauged-dgram, the banner of a forking listener (whose children live on and log as ever).
TEST_P(EndingSignal, AServerWritesOutWhatItHoldsThenDiesOfIt)
{
    auto [kind, sig] = GetParam();
    auto server = start(kind);
    std::string expected = kind.banner;
    Fd c;
    if (kind.datagram) {
        Fd peers[3];
        for (Fd& p : peers) {
            p = client_of(kind);
            send_dgram_message(p.get(), 0x05, subscribe_payload("cpu", 60000));
            ASSERT_TRUE(answered_ping(kind, p.get(), DEADLINE_MS));
            expected += "  -> SUBSCRIBE 'cpu' every 60000 ms from 127.0.0.1:" +
                        std::to_string(ntohs(local_address(p.get()).sin_port)) + "\n";
        }
    } else if (!kind.forking) {
        visit(kind, 3, DEADLINE_MS);
        c = client_of(kind);
        ASSERT_TRUE(answered_ping(kind, c.get(), DEADLINE_MS));
        expected += "[+] Client connected\n[-] Client disconnected\n[+] Client connected\n";
    } else {
        c = client_of(kind);
        ASSERT_TRUE(answered_ping(kind, c.get(), DEADLINE_MS));
    }
    ASSERT_EQ(::kill(server->pid(), sig), 0);
    EXPECT_EQ(server->wait_killed_by(), sig);
    if (!kind.forking) {
        EXPECT_EQ(server->out(), expected);
        return;
    }
    // The child goes on: it answers, logs, and leaves when its client does.
    ASSERT_TRUE(answered_ping(kind, c.get(), DEADLINE_MS));
    c.reset();
    ASSERT_TRUE(server->await_output_end());
    EXPECT_EQ(count_of(server->out(), "  <- PING from 127.0.0.1\n"), 2) << server->out();
    EXPECT_TRUE(server->out().ends_with("[-] Disconnected from 127.0.0.1\n")) << server->out();
}

// A child that has just answered a burst (its last lines still held) dies of the signal,
// as its parent sees it, after writing out the line of every request it answered. The test
// adopts the child, its listener gone, to see how it ended.
struct ChildEndingSignal : EndingSignal {};

TEST_P(ChildEndingSignal, ABusyChildWritesOutEveryLineThenDiesOfIt)
{
    auto [kind, sig] = GetParam();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto server = start(kind);
    Fd c{tcp_connect()};
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(server->await("[+] Connected from 127.0.0.1:"));
    std::vector<pid_t> children;
    ASSERT_TRUE(eventually([&] { return (children = child_pids(server->pid())).size() == 1; }));
    pid_t child = children[0];
    server->kill_now();
    ASSERT_TRUE(eventually([&] { return parent_of(child) == ::getpid(); }));

    const int pings = 300;
    Bytes burst, replies;
    for (int i = 0; i < pings; ++i)
        burst = burst + hex("01 00 00");
    send_bytes(c.get(), burst);
    ASSERT_TRUE(read_bytes(c.get(), burst.size(), replies));
    ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(server->await_output_end());
    EXPECT_EQ(count_of(server->out(), "  <- PING from 127.0.0.1\n"), pings);
}

// A server started with an ending signal ignored (nohup ignores SIGHUP; a shell starts a
// script's background commands with SIGINT ignored) that is sent it anyway, as a closed
// terminal or a Ctrl-C sends it to the whole job: the signal changes nothing. The listener
// and the child serving a client answer on and log on, the child leaves when its client
// does, and SIGTERM still ends the listener.
struct IgnoredSignal : EndingSignal {};

TEST_P(IgnoredSignal, ChangesNothing)
{
    auto [kind, sig] = GetParam();
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(sig, &ignore, &old), 0);
    auto server = start(kind);
    ::sigaction(sig, &old, nullptr);
    Fd c = client_of(kind);
    ASSERT_TRUE(answered_ping(kind, c.get(), DEADLINE_MS));
    std::vector<pid_t> processes{server->pid()};
    if (kind.forking) {
        std::vector<pid_t> children;
        ASSERT_TRUE(eventually([&] { return (children = child_pids(server->pid())).size() == 1; }));
        processes.push_back(children[0]);
    }
    for (pid_t pid : processes)
        ASSERT_EQ(::kill(pid, sig), 0);
    // Each request's line comes out, the first before the second request is sent.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(answered_ping(kind, c.get(), DEADLINE_MS)) << "request " << i + 1 << " after the signal";
        if (kind.forking) {
            ASSERT_TRUE(server->await("  <- PING from 127.0.0.1\n"));
        }
    }
    c.reset();
    const char* left = kind.forking ? "[-] Disconnected from 127.0.0.1\n" : "[-] Client disconnected\n";
    if (!kind.datagram) {
        ASSERT_TRUE(server->await(left));
    }
    if (kind.forking) {
        EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }))
            << "the child whose client left still runs";
    }
    // The next client is served, and its lines come out.
    visit(kind, 2, DEADLINE_MS);
    if (!kind.datagram) {
        EXPECT_TRUE(server->await(left));
    }
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_killed_by(), SIGTERM);
}

// What a server says on standard error, once, when its log reaches the file-size limit.
constexpr const char* LIMIT_MESSAGE = "log: File too large: lines from here on are lost\n";

// Starts `kind` with its log in a fresh file under a file-size limit of `limit` bytes, as
// `ulimit -f` or a unit's LimitFSIZE= would leave it.
std::unique_ptr<Program> start_with_size_limit(const ServerKind& kind, rlim_t limit)
{
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit low{.rlim_cur = limit, .rlim_max = old.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto server = std::make_unique<Program>(kind.name, std::vector<std::string>{}, StdioSetup{.out = Stdio::FILE});
    ::setrlimit(RLIMIT_FSIZE, &old);
    return server;
}

// The file a program's standard output was opened on, read afresh from its start.
std::string file_of_output(pid_t pid)
{
    char path[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), path, sizeof path - 1);
    if (n <= 0)
        return "";
    std::ifstream in(std::string(path, static_cast<std::size_t>(n)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The limit: 0 bytes, reached before the server starts; exactly the banner, which fills the
// file to it; or a little past the banner, reached by the lines of clients served.
enum class Limit { REACHED_BEFORE_START, REACHED_BY_THE_BANNER, REACHED_WHILE_SERVING };

struct SizeLimit : testing::TestWithParam<std::tuple<ServerKind, Limit>> {
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

// A log at its file-size limit, from the start or reached while clients are served, kills
// nothing: every client of twenty is answered request after request (by a new child each,
// for the forking servers), the lines past the limit are lost, and the server says so
// once on standard error, listener and children together.
TEST_P(SizeLimit, KillsNoServerAndIsSaidOnce)
{
    auto [kind, limit] = GetParam();
    const std::size_t banner = std::strlen(kind.banner);
    rlim_t bytes = limit == Limit::REACHED_BEFORE_START ? 0 : limit == Limit::REACHED_BY_THE_BANNER ? banner : banner + 150;
    auto server = start_with_size_limit(kind, bytes);
    if (limit == Limit::REACHED_BEFORE_START)
        ASSERT_TRUE(server->await_err(LIMIT_MESSAGE)) << server->err();
    else
        ASSERT_TRUE(server->await(kind.banner));
    for (int client = 0; client < 20 && !HasFatalFailure(); ++client)
        visit(kind, 3, DEADLINE_MS);
    if (kind.forking) {
        EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }));
    }
    EXPECT_EQ(server->wait_exit(100), -1) << "the server ended";
    if (limit != Limit::REACHED_BEFORE_START) {
        ASSERT_TRUE(server->await_err(LIMIT_MESSAGE)) << server->err();
    }
    EXPECT_FALSE(server->await_err("\n", 200)) << "said more than once";
    EXPECT_EQ(server->err(), LIMIT_MESSAGE);
    std::string log = file_of_output(server->pid());
    EXPECT_EQ(log.size(), bytes);
    EXPECT_EQ(log, std::string(kind.banner).substr(0, std::min<std::size_t>(banner, bytes)) + log.substr(std::min<std::size_t>(banner, bytes)));
}

INSTANTIATE_TEST_SUITE_P(Servers, SizeLimit,
                         testing::Combine(testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH, GAUGED_DGRAM),
                                          testing::Values(Limit::REACHED_BEFORE_START, Limit::REACHED_BY_THE_BANNER,
                                                          Limit::REACHED_WHILE_SERVING)),
                         [](const auto& info) {
                             Limit limit = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name).substr(7) +
                                    (limit == Limit::REACHED_BEFORE_START    ? "_before_start"
                                     : limit == Limit::REACHED_BY_THE_BANNER ? "_by_the_banner"
                                                                             : "_while_serving");
                         });

struct FileLog : testing::Test {
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

// A write cut short by the limit (as by a full disk) leaves a line unended; once the file
// takes lines again (here the limit raised, as space freed would), the next batch starts on
// a line of its own rather than at the end of the cut one.
TEST_F(FileLog, AfterALineCutShortTheNextBatchStartsOnALineOfItsOwn)
{
    const std::string banner = GAUGED_SINGLE.banner;
    auto server = start_with_size_limit(GAUGED_SINGLE, banner.size() + std::strlen("[+] Client connected\n[-] Client"));
    ASSERT_TRUE(server->await(banner));
    {
        Fd c = client_of(GAUGED_SINGLE);
        ASSERT_TRUE(answered_ping(GAUGED_SINGLE, c.get(), DEADLINE_MS));
        ASSERT_TRUE(server->await("[+] Client connected\n"));
    }
    ASSERT_TRUE(server->await_err(LIMIT_MESSAGE));
    rlimit none{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_FSIZE, &none, nullptr), 0);
    visit(GAUGED_SINGLE, 1, DEADLINE_MS);
    const std::string after = "[+] Client connected\n[-] Client\n[+] Client connected\n[-] Client disconnected\n";
    EXPECT_TRUE(eventually([&] { return file_of_output(server->pid()).size() >= banner.size() + after.size(); }));
    EXPECT_EQ(file_of_output(server->pid()), banner + after);
}

// logrotate's copytruncate empties the file under a server whose log the shell opened with
// `>`: the server writes on at the file's new end, so no hole of NUL bytes opens before its
// next lines.
// A directory on a tmpfs of its own, 1 MiB, in a mount namespace of the test's: a disk the
// test can fill and empty. Empty when the machine gives no such thing, with the reason.
std::string small_disk(std::string& why)
{
    char dir[] = "/tmp/gauge-disk-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        why = std::string("mkdtemp: ") + std::strerror(errno);
        return "";
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("gauge-disk", dir, "tmpfs", 0, "size=1m") != 0) {
        why = std::string("no tmpfs of the test's own (a mount namespace): ") + std::strerror(errno);
        ::rmdir(dir);
        return "";
    }
    return dir;
}

// Fills the disk that `dir` is on with a file of its own; returns its path.
std::string fill_disk(const std::string& dir)
{
    std::string path = dir + "/filler";
    Fd filler{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    std::string page(4096, 'f');
    while (filler.valid() && ::write(filler.get(), page.data(), page.size()) > 0) {
    }
    return path;
}

// The disk fills while a child of gauged-watch writes: its line is cut short, the rest
// lost, and the child leaves. Space comes back and another child writes next: its lines
// start on a line of their own, the cut one ended by a line feed, though the process that
// cut it is gone. The file is a page short of 20 bytes when the disk fills, so the first
// batch after that fits 20 bytes of it and no more.
TEST_F(FileLog, AfterAFullDiskTheNextWriterStartsOnALineOfItsOwn)
{
    std::string why;
    std::string dir = small_disk(why);
    if (dir.empty())
        GAUGE_SKIP(why);
    const char* tmpdir = std::getenv("TMPDIR");
    std::string saved = tmpdir != nullptr ? tmpdir : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto server = start(GAUGED_WATCH, {.out = Stdio::FILE});
    tmpdir != nullptr ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    std::string log = file_of_output(server->pid());
    ASSERT_EQ(log, GAUGED_WATCH.banner);
    char path[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::to_string(server->pid()) + "/fd/1").c_str(), path, sizeof path - 1);
    ASSERT_GT(n, 0);
    std::string padding = std::string(4096 - 20 - log.size() - 1, 'p') + "\n";
    {
        Fd out{::open(std::string(path, static_cast<std::size_t>(n)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
        ASSERT_EQ(::write(out.get(), padding.data(), padding.size()), static_cast<ssize_t>(padding.size()));
    }
    std::string filler = fill_disk(dir);
    visit(GAUGED_WATCH, 1, DEADLINE_MS);
    EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }));
    log = file_of_output(server->pid());
    ASSERT_EQ(log.size(), 4096u) << log.substr(log.size() - 40);
    EXPECT_NE(log.back(), '\n') << "no line was cut short";
    ::unlink(filler.c_str());
    visit(GAUGED_WATCH, 1, DEADLINE_MS);
    const std::string next = "  <- PING from 127.0.0.1\n[-] Disconnected from 127.0.0.1\n";
    EXPECT_TRUE(eventually([&] { return file_of_output(server->pid()).ends_with(next); }));
    log = file_of_output(server->pid());
    std::string after = log.substr(4096);
    EXPECT_TRUE(after.starts_with("\n[+] Connected from 127.0.0.1:")) << after;
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 4) << after;
    server.reset();
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
}

TEST_F(FileLog, AFileCutToNothingUnderTheServerHoldsOnlyTheLinesAfter)
{
    auto server = start(GAUGED_SPAWN, {.out = Stdio::FILE});
    visit(GAUGED_SPAWN, 3, DEADLINE_MS);
    ASSERT_TRUE(server->await("[-] Disconnected from 127.0.0.1\n"));
    char path[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::to_string(server->pid()) + "/fd/1").c_str(), path, sizeof path - 1);
    ASSERT_GT(n, 0);
    path[n] = '\0';
    ASSERT_EQ(::truncate(path, 0), 0);
    {
        Fd c = client_of(GAUGED_SPAWN, "127.0.0.9");
        ASSERT_TRUE(answered_ping(GAUGED_SPAWN, c.get(), DEADLINE_MS));
    }
    const std::string lines = "  <- PING from 127.0.0.9\n[-] Disconnected from 127.0.0.9\n";
    std::string log;
    EXPECT_TRUE(eventually([&] { return (log = file_of_output(server->pid())).ends_with(lines); })) << log;
    EXPECT_TRUE(log.starts_with("[+] Connected from 127.0.0.9:")) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, AnyServer, testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH, GAUGED_DGRAM),
                         [](const auto& info) { return std::string(info.param.name).substr(7); });
INSTANTIATE_TEST_SUITE_P(Servers, StreamServer, testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH),
                         [](const auto& info) { return std::string(info.param.name).substr(7); });
INSTANTIATE_TEST_SUITE_P(Servers, ForkingLog, testing::Values(GAUGED_SPAWN, GAUGED_WATCH),
                         [](const auto& info) { return std::string(info.param.name).substr(7); });
INSTANTIATE_TEST_SUITE_P(Servers, EndingSignal,
                         testing::Combine(testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH, GAUGED_DGRAM), testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name).substr(7) + "_" +
                                    signal_name(std::get<1>(info.param));
                         });
INSTANTIATE_TEST_SUITE_P(Servers, ChildEndingSignal,
                         testing::Combine(testing::Values(GAUGED_SPAWN, GAUGED_WATCH), testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name).substr(7) + "_" +
                                    signal_name(std::get<1>(info.param));
                         });
INSTANTIATE_TEST_SUITE_P(Servers, IgnoredSignal,
                         testing::Combine(testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH, GAUGED_DGRAM), testing::Values(SIGINT, SIGHUP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name).substr(7) + "_" +
                                    signal_name(std::get<1>(info.param));
                         });
INSTANTIATE_TEST_SUITE_P(Servers, StuckOutput,
                         testing::Combine(testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH, GAUGED_DGRAM),
                                          testing::Values(Blocked::PIPE_NOBODY_READS, Blocked::TERMINAL_STOPPED)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name).substr(7) +
                                    (std::get<1>(info.param) == Blocked::PIPE_NOBODY_READS ? "_pipe" : "_terminal");
                         });

}  // namespace
