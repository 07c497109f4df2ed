// Every program started with standard descriptors closed, as a shell's `<&-` and `>&-`
// leave them: no socket may take descriptor 0, 1 or 2, or a client reads its own
// connection as if it were the keyboard and a server logs into its clients' streams.
#include <unistd.h>

#include <climits>

#include "tests/harness/harness.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

// What descriptor `fd` of process `pid` refers to ("/dev/null", "socket:[…]"), or "" when closed.
std::string descriptor_target(pid_t pid, int fd)
{
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

TEST(ClosedStdio, ClientWithoutInputSeesEndOfInputAtOnce)
{
    REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        bool stream;
        const char* ending;
    } cases[] = {
        {"gaugesh-basic", true, "\n> Disconnected.\n"},
        {"gaugesh-live", true, "uptime\n\n\nDisconnected.\n"},
        {"gaugesh-stream", true, "\n> \nDisconnected.\n"},
        {"gaugesh-dgram", false, "\n> \nDisconnected.\n"},
    };
    ScriptedServer server;
    for (const Case& c : cases) {
        Program client(c.name, {}, {.in = Stdio::CLOSED});
        if (c.stream) {
            ASSERT_TRUE(server.accept_client()) << c.name;
        }
        EXPECT_EQ(client.wait_exit(), 0) << c.name;
        const std::string& out = client.out();
        EXPECT_EQ(out.rfind("Connected to ", 0), 0u) << c.name << ": " << out;
        EXPECT_TRUE(out.ends_with(c.ending)) << c.name << ": " << out;
    }
}

// One server per test, so each has a network, and port 9999, of its own.
struct ClosedStdioStreamServer : testing::TestWithParam<const char*> {};

TEST_P(ClosedStdioStreamServer, KeepsItsLogOutOfTheProtocolStream)
{
    REQUIRE_PRIVATE_NETWORK();
    Program server(GetParam(), {}, {.in = Stdio::CLOSED, .out = Stdio::CLOSED});
    Fd conn;
    ASSERT_TRUE(eventually([&] { return (conn = Fd{tcp_connect()}).valid(); })) << server.err();
    send_bytes(conn.get(), hex("01 00 00"));
    Bytes reply;
    ASSERT_TRUE(read_bytes(conn.get(), 3, reply));
    EXPECT_EQ(to_hex(reply), "02 00 00");
    EXPECT_TRUE(silent_for(conn.get(), 100));
}

INSTANTIATE_TEST_SUITE_P(Servers, ClosedStdioStreamServer,
                         testing::Values("gauged-single", "gauged-spawn", "gauged-watch"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(name.find('-') + 1);
                         });

TEST(ClosedStdio, DatagramProgramsHoldDevNullOnTheirStandardDescriptors)
{
    REQUIRE_PRIVATE_NETWORK();
    // Neither shows the fault on the wire, so their descriptors are looked at directly.
    Program server("gauged-dgram", {}, {.in = Stdio::CLOSED, .out = Stdio::CLOSED});
    Program bench("gauge-bench", {}, {.in = Stdio::CLOSED, .out = Stdio::CLOSED, .err = Stdio::CLOSED});
    Fd peer{udp_socket()};
    sockaddr_in to = server_address();
    Bytes reply;
    ASSERT_TRUE(eventually([&] {
        send_datagram(peer.get(), hex("01 00 00"), to);
        return recv_datagram_within(peer.get(), reply, 50);
    }));
    EXPECT_EQ(to_hex(reply), "02 00 00");
    for (int fd : {0, 1})
        EXPECT_EQ(descriptor_target(server.pid(), fd), "/dev/null") << "gauged-dgram fd " << fd;
    // The tester is seen while it runs; its socket is open once it has subscribed.
    EXPECT_TRUE(eventually([&] { return open_descriptor_count(bench.pid()) >= 4; }));
    for (int fd : {0, 1, 2})
        EXPECT_EQ(descriptor_target(bench.pid(), fd), "/dev/null") << "gauge-bench fd " << fd;
}

}  // namespace
