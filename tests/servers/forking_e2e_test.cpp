// gauged-spawn and gauged-watch end to end: what both forking servers do alike (their
// listening loop, connection logging and request answers), checked against each.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

// Requests `kind` answers with ERROR "Unknown message type", as hex.
std::vector<const char*> unhandled_by(const ServerKind& kind)
{
    if (std::string_view(kind.name) == GAUGED_SPAWN.name)
        return {"05 00 08 03 63 70 75 00 00 03 E8", "07 00 00", "02 00 00", "09 00 02 AA BB"};
    return {"02 00 00", "04 00 08 00 00 00 00 00 40 45 40", "06 00 01 00", "FF 00 01 41", "09 00 00"};
}

const std::string UNKNOWN_METRIC = "FF 00 0E " + to_hex(text_bytes("Unknown metric"));
const std::string UNKNOWN_TYPE = "FF 00 14 " + to_hex(text_bytes("Unknown message type"));

struct ForkingServer : testing::TestWithParam<ServerKind> {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>(GetParam().name);
        ASSERT_TRUE(server->await(GetParam().banner));
    }
    // Sends `request` and returns the whole reply as hex.
    static std::string exchange(int fd, const Bytes& request, std::size_t reply_size)
    {
        send_bytes(fd, request);
        Bytes reply;
        EXPECT_TRUE(read_bytes(fd, reply_size, reply)) << to_hex(request);
        return to_hex(reply);
    }
    // The output after the last await once at least `size` bytes of it have come (the log
    // is written out within moments of an answer, not with it).
    std::string next_output(std::size_t size)
    {
        eventually([&] { return server->rest().size() >= size; });
        return server->rest();
    }
    // The payload of the METRIC answering a request for `name`.
    static Bytes metric(int fd, const char* name)
    {
        send_bytes(fd, frame(0x03, text_bytes(name)));
        std::uint8_t type = 0;
        Bytes value;
        EXPECT_TRUE(read_frame(fd, type, value)) << name;
        EXPECT_EQ(type, 0x04) << name;
        return value;
    }
};

// The line the server prints for this peer: its address and port as the peer sees them.
std::string connected_line(int fd)
{
    sockaddr_in self = local_address(fd);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &self.sin_addr, text, sizeof text);
    return std::string("[+] Connected from ") + text + ":" + std::to_string(ntohs(self.sin_port)) + "\n";
}

TEST_P(ForkingServer, BannerComesFirstAndAlone)
{
    EXPECT_EQ(server->out(), GetParam().banner);
}

TEST_P(ForkingServer, ServesTwoClientsAtOnce)
{
    Fd first{tcp_connect()};
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(server->await(connected_line(first.get())));
    Fd second{tcp_connect()};
    ASSERT_TRUE(second.valid());
    ASSERT_TRUE(server->await(connected_line(second.get())));
    // The first stays connected and idle; the second is answered anyway, then the first.
    EXPECT_EQ(exchange(second.get(), hex("01 00 00"), 3), "02 00 00");
    EXPECT_EQ(exchange(first.get(), hex("01 00 00"), 3), "02 00 00");
    EXPECT_EQ(exchange(second.get(), hex("01 00 00"), 3), "02 00 00");
}

TEST_P(ForkingServer, LogsOneConnectAndOneDisconnectPerConnectionWithItsAddress)
{
    const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    Fd peers[3];
    std::string lines[3];
    for (int i = 0; i < 3; ++i) {
        peers[i] = Fd{tcp_connect_from(sources[i])};
        ASSERT_TRUE(peers[i].valid()) << sources[i];
        lines[i] = connected_line(peers[i].get());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(peers[i].get(), hex("01 00 00"), 3), "02 00 00");
        peers[i].reset();
    }
    for (int i = 0; i < 3; ++i) {
        std::string gone = std::string("[-] Disconnected from ") + sources[i] + "\n";
        EXPECT_TRUE(eventually([&] { return count_of(server->out(), gone) == 1; })) << server->out();
        EXPECT_EQ(count_of(server->out(), lines[i]), 1) << server->out();
        EXPECT_EQ(count_of(server->out(), std::string("  <- PING from ") + sources[i] + "\n"), 1);
    }
    EXPECT_EQ(count_of(server->out(), "[+] Connected from "), 3);
    EXPECT_EQ(count_of(server->out(), "[-] Disconnected from "), 3);
}

TEST_P(ForkingServer, LogsEachRequestBeforeAnsweringIt)
{
    Fd c{tcp_connect()};
    ASSERT_TRUE(server->await(connected_line(c.get())));
    struct Case {
        Bytes request;
        std::size_t reply_size;
        std::string reply;  // empty: a METRIC, checked by its header only
        std::string line;
    } cases[] = {
        {hex("01 00 00"), 3, "02 00 00", "  <- PING from 127.0.0.1\n"},
        {frame(0x03, text_bytes("cpux")), 17, UNKNOWN_METRIC, "  <- METRIC_REQ 'cpux' from 127.0.0.1\n"},
        {frame(0x03), 17, UNKNOWN_METRIC, "  <- METRIC_REQ '' from 127.0.0.1\n"},
        {frame(0x03, text_bytes("memory")), 11, "", "  <- METRIC_REQ 'memory' from 127.0.0.1\n"},
        {frame(0x01, Bytes(2000, 7)), 3, "02 00 00", "  <- PING from 127.0.0.1\n"},
    };
    for (const Case& k : cases) {
        std::string reply = exchange(c.get(), k.request, k.reply_size);
        if (k.reply.empty())
            EXPECT_EQ(reply.substr(0, 8), "04 00 08");
        else
            EXPECT_EQ(reply, k.reply);
        // The line is printed before the answer is sent and written out soon after, while
        // the child waits for the next request: it comes next, alone.
        EXPECT_EQ(next_output(k.line.size()), k.line) << to_hex(k.request).substr(0, 30);
        ASSERT_TRUE(server->await(k.line));
    }
}

// A line does not wait for what comes next: while the child that answered sleeps in the
// wait for the next request, the request's line comes out, every time, even while another
// child keeps the log busy.
TEST_P(ForkingServer, ARequestsLineComesOutWhileItsChildWaitsForTheNext)
{
    Fd busy{tcp_connect_from("127.0.0.2")};
    ASSERT_TRUE(busy.valid());
    ASSERT_TRUE(server->await("[+] Connected from 127.0.0.2:"));
    std::vector<pid_t> before = child_pids(server->pid());
    Fd c{tcp_connect()};
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(server->await(connected_line(c.get())));
    pid_t child = 0;
    for (pid_t pid : child_pids(server->pid()))
        if (std::find(before.begin(), before.end(), pid) == before.end())
            child = pid;
    ASSERT_NE(child, 0);

    // The other client's lines all fit in the output pipe, read or not, so that the log
    // never refuses a line.
    std::atomic<bool> done{false};
    std::thread load([&] {
        Bytes pong;
        for (int i = 0; i < 2000 && !done; ++i) {
            send_bytes(busy.get(), hex("01 00 00"));
            if (!read_bytes(busy.get(), 3, pong))
                break;
        }
    });
    for (int round = 1; round <= 50; ++round) {
        EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");
        // Its answer sent, the child sleeps next in the read of the next request.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        while (process_state(child) != 'S' && std::chrono::steady_clock::now() < deadline) {
        }
        EXPECT_TRUE(eventually([&] { return count_of(server->out(), "  <- PING from 127.0.0.1\n") == round; }))
            << "round " << round;
    }
    done = true;
    load.join();
}

// Children that each log more in one turn than one write of the log carries, all at
// once: every line must still arrive whole, never cut by another child's lines.
TEST_P(ForkingServer, LinesOfBusyChildrenNeverMix)
{
    const int clients = 4, pings = 400, rounds = 5;
    Fd peers[clients];
    for (Fd& p : peers) {
        p = Fd{tcp_connect()};
        ASSERT_TRUE(p.valid());
        ASSERT_TRUE(server->await(connected_line(p.get())));
    }
    Bytes burst;
    for (int i = 0; i < pings; ++i)
        burst = burst + hex("01 00 00");
    for (int round = 0; round < rounds; ++round) {
        for (Fd& p : peers)
            send_bytes(p.get(), burst);
        for (Fd& p : peers) {
            Bytes replies;
            ASSERT_TRUE(read_bytes(p.get(), 3 * pings, replies));
        }
        // A round logs less than the output pipe holds; reading it lets the next one go on.
        server->out();
    }
    for (Fd& p : peers)
        p.reset();
    ASSERT_TRUE(eventually([&] { return count_of(server->out(), "[-] Disconnected from ") == clients; }));

    std::istringstream log(server->out().substr(std::string(GetParam().banner).size()));
    int good = 0;
    for (std::string line; std::getline(log, line);) {
        if (line == "  <- PING from 127.0.0.1")
            ++good;
        else
            EXPECT_TRUE(line.starts_with("[+] Connected from 127.0.0.1:") || line == "[-] Disconnected from 127.0.0.1")
                << "a broken line: \"" << line << "\"";
    }
    EXPECT_EQ(good, clients * pings * rounds);
}

// The children of a killed listener go on serving and logging; the log ends, output
// closed, only once the last of them has.
TEST_P(ForkingServer, AKilledListenersChildrenKeepTheirLogUntilTheLastLeaves)
{
    Fd c{tcp_connect()};
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(server->await(connected_line(c.get())));
    server->kill_now();
    EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");
    EXPECT_TRUE(server->await("  <- PING from 127.0.0.1\n"));
    EXPECT_FALSE(server->await_output_end(300)) << "the log ended while a child still served";
    c.reset();
    EXPECT_TRUE(server->await("[-] Disconnected from 127.0.0.1\n"));
    EXPECT_TRUE(server->await_output_end());
    EXPECT_EQ(server->rest(), "");
}

TEST_P(ForkingServer, AnswersTypesItDoesNotHandleWithoutALogLine)
{
    Fd c{tcp_connect()};
    ASSERT_TRUE(server->await(connected_line(c.get())));
    for (const char* request : unhandled_by(GetParam()))
        EXPECT_EQ(exchange(c.get(), hex(request), 23), UNKNOWN_TYPE) << request;
    // Each payload was read whole, so this PING is read from its first byte.
    EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");
    EXPECT_EQ(next_output(25), "  <- PING from 127.0.0.1\n");
}

TEST_P(ForkingServer, EveryConnectionDrawsTheSameValues)
{
    const char* names[] = {"cpu", "memory", "disk", "loadavg", "cpu", "loadavg"};
    // Two connections at once, their requests interleaved, then a third after both left.
    Fd a{tcp_connect()}, b{tcp_connect()};
    std::vector<Bytes> from_a, from_b, from_c;
    for (int i = 0; i < 2; ++i)
        from_a.push_back(metric(a.get(), names[i]));
    for (const char* name : names)
        from_b.push_back(metric(b.get(), name));
    for (int i = 2; i < 6; ++i)
        from_a.push_back(metric(a.get(), names[i]));
    a.reset();
    b.reset();
    ASSERT_TRUE(eventually([&] { return count_of(server->out(), "[-] Disconnected") == 2; }));
    Fd c{tcp_connect()};
    for (const char* name : names)
        from_c.push_back(metric(c.get(), name));

    EXPECT_EQ(from_a, from_b);
    EXPECT_EQ(from_a, from_c);
    EXPECT_NE(from_a[0], from_a[4]) << "the draws should advance within a connection";
}

TEST_P(ForkingServer, ManyConnectionsLeaveNoChildrenAndNoDescriptorsBehind)
{
    const int before = open_descriptor_count(server->pid());
    ASSERT_GT(before, 0);
    const int rounds = 5, at_once = 10;
    for (int round = 0; round < rounds; ++round) {
        Fd peers[at_once];
        for (Fd& p : peers) {
            p = Fd{tcp_connect()};
            ASSERT_TRUE(p.valid());
        }
        for (int i = 0; i < at_once; ++i) {
            if (i % 3 == 0) {
                send_bytes(peers[i].get(), hex("03 00 06 6D 65"));  // gone mid-frame
            } else if (i % 3 == 1) {
                linger hard{1, 0};  // gone with a reset
                ::setsockopt(peers[i].get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            } else {
                EXPECT_EQ(exchange(peers[i].get(), hex("01 00 00"), 3), "02 00 00");
            }
        }
    }
    const int total = rounds * at_once;
    EXPECT_TRUE(eventually([&] { return count_of(server->out(), "[-] Disconnected from 127.0.0.1\n") == total; }))
        << server->out();
    std::string states;
    EXPECT_TRUE(eventually([&] { return (states = child_states(server->pid())).empty(); }))
        << "children left, by state: " << states;
    EXPECT_EQ(open_descriptor_count(server->pid()), before);
    EXPECT_EQ(count_of(server->out(), "[+] Connected from 127.0.0.1:"), total);
    // No child wrote the listener's text a second time.
    EXPECT_EQ(count_of(server->out(), "Metric server"), 1);

    Fd c{tcp_connect()};
    EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");
}

TEST_P(ForkingServer, SecondServerOnABusyPortFails)
{
    Program second(GetParam().name);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(second.await_err("bind: Address already in use\n"));
    EXPECT_EQ(second.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, ForkingServer, testing::Values(GAUGED_SPAWN, GAUGED_WATCH),
                         [](const testing::TestParamInfo<ServerKind>& info) {
                             return std::string(info.param.name) == "gauged-spawn" ? "Spawn" : "Watch";
                         });

// A number the kernel shows for `pid` in /proc/PID/<file>, or LONG_MIN when unreadable.
long proc_number(pid_t pid, const char* file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    long value = LONG_MIN;
    in >> value;
    return value;
}

// Under memory pressure the kernel ends the process with the highest score first. A
// connection's process offers itself 500 above its listener (at most 1000), so the listener,
// which every later client needs, outlives its connections. Started at 0 and at 700.
struct OomOrder : testing::TestWithParam<std::tuple<ServerKind, int>> {};

TEST_P(OomOrder, AConnectionsProcessGoesBeforeItsListener)
{
    REQUIRE_PRIVATE_NETWORK();
    const auto& [kind, listener_adj] = GetParam();
    std::string path = std::string(GAUGE_BIN_DIR) + "/" + kind.name;
    Program server("/bin/sh", {"-c", "echo " + std::to_string(listener_adj) +
                                         " > /proc/self/oom_score_adj && exec \"$0\"", path});
    ASSERT_TRUE(server.await(kind.banner)) << server.err();
    Fd client{tcp_connect()};
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(server.await(connected_line(client.get())));
    std::vector<pid_t> children = child_pids(server.pid());
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(proc_number(server.pid(), "oom_score_adj"), listener_adj);
    EXPECT_EQ(proc_number(children[0], "oom_score_adj"), std::min(listener_adj + 500, 1000));
    EXPECT_GT(proc_number(children[0], "oom_score"), proc_number(server.pid(), "oom_score"));
    // Still served as before.
    EXPECT_EQ(ForkingServer::exchange(client.get(), hex("01 00 00"), 3), "02 00 00");
}

INSTANTIATE_TEST_SUITE_P(Servers, OomOrder, testing::Combine(testing::Values(GAUGED_SPAWN, GAUGED_WATCH), testing::Values(0, 700)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name).substr(7) + "From" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
