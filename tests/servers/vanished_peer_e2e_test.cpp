// The three stream servers and a peer that vanishes without a word (a cable pulled, a
// laptop closed), shown with nftables rules in the test's own network namespace that drop
// every packet to and from the peer's port: the kernel is told to find such a peer within
// about a minute, the connection's process ends with its disconnect line, and a subscriber's
// pushes do not pile up meanwhile. The options are read off the server's own socket.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

const ServerKind SERVERS[] = {GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH};

// What the servers ask of the kernel for each accepted connection.
inline constexpr int KEEPALIVE_IDLE_S = 20;
inline constexpr int KEEPALIVE_INTERVAL_S = 10;
inline constexpr int USER_TIMEOUT_MS = 60000;
// How long a test waits for a vanished peer to be let go: the minute, and room for a
// loaded machine.
inline constexpr int LET_GO_WITHIN_MS = 90000;

// Drops every TCP packet to or from `port` on the input hook, which loopback traffic
// crosses both ways. True when nft took the rules.
bool cut_off_port(int port)
{
    std::string nft = nft_path();
    if (nft.empty())
        return false;
    std::string p = std::to_string(port);
    Program run(nft.c_str(), {"-f", "-"});
    run.type("table inet vanish {\n"
             "  chain in {\n"
             "    type filter hook input priority 0;\n"
             "    tcp sport " + p + " drop\n"
             "    tcp dport " + p + " drop\n"
             "  }\n"
             "}\n");
    run.close_input();
    int status = run.wait_exit();
    EXPECT_EQ(status, 0) << run.err();
    return status == 0;
}

#define REQUIRE_NFT()                                                       \
    do {                                                                    \
        if (nft_path().empty())                                             \
            GAUGE_SKIP("nft is not installed (tools/install-deps installs nftables)"); \
    } while (0)

// A copy of one of `pid`'s sockets, taken with pidfd_getfd: the one listening when
// `listening`, else the connection. Invalid when there is none or the system refused.
Fd socket_of(pid_t pid, bool listening)
{
    Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd.valid())
        return {};
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds{::opendir(dir.c_str()), ::closedir};
    if (!fds)
        return {};
    while (dirent* entry = ::readdir(fds.get())) {
        char target[PATH_MAX] = {};
        std::string link = dir + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0 || std::string_view(target).substr(0, 7) != "socket:")
            continue;
        Fd copy{static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), std::atoi(entry->d_name), 0))};
        int accepting = -1;
        socklen_t len = sizeof accepting;
        if (copy.valid() && ::getsockopt(copy.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 &&
            (accepting != 0) == listening)
            return copy;
    }
    return {};
}

int option_of(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

struct VanishedPeer : testing::TestWithParam<ServerKind> {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>(GetParam().name);
        ASSERT_TRUE(server->await(GetParam().banner));
    }
    // The process that serves the one connection open.
    pid_t serving_pid()
    {
        if (!GetParam().forking)
            return server->pid();
        EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).size() == 1; }));
        std::vector<pid_t> children = child_pids(server->pid());
        return children.empty() ? -1 : children.front();
    }
};

// Every accepted connection is probed after 20 s of silence, every 10 s, and given up once
// its peer has answered nothing for a minute; the listening socket keeps no option at all.
TEST_P(VanishedPeer, EachConnectionIsToldToFindAVanishedPeerTheListenerIsLeftAlone)
{
    Fd client{tcp_connect()};
    ASSERT_TRUE(client.valid());
    send_bytes(client.get(), hex("01 00 00"));
    Bytes pong;
    ASSERT_TRUE(read_bytes(client.get(), 3, pong));

    Fd conn = socket_of(serving_pid(), false);
    if (!conn.valid())
        GAUGE_SKIP(std::string("cannot take a copy of the server's socket: ") + std::strerror(errno));
    EXPECT_EQ(option_of(conn.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option_of(conn.get(), IPPROTO_TCP, TCP_KEEPIDLE), KEEPALIVE_IDLE_S);
    EXPECT_EQ(option_of(conn.get(), IPPROTO_TCP, TCP_KEEPINTVL), KEEPALIVE_INTERVAL_S);
    EXPECT_EQ(option_of(conn.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), USER_TIMEOUT_MS);

    Fd listener = socket_of(server->pid(), true);
    ASSERT_TRUE(listener.valid());
    EXPECT_EQ(option_of(listener.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option_of(listener.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
}

INSTANTIATE_TEST_SUITE_P(StreamServers, VanishedPeer, testing::ValuesIn(SERVERS),
                         [](const auto& info) { return std::string(info.param.name).substr(7); });

// gauged-single serves one client at a time: an idle client that vanishes would hold every
// other one off for ever. Found out by keepalive, it is let go within about a minute and
// the client waiting behind it is served.
TEST(VanishedPeerAlone, AnIdleClientThatVanishesGivesWayToTheNextWithinAMinute)
{
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_NFT();
    Program server("gauged-single");
    ASSERT_TRUE(server.await(GAUGED_SINGLE.banner));
    Fd gone{tcp_connect_from("127.0.0.2")};
    ASSERT_TRUE(gone.valid());
    send_bytes(gone.get(), hex("01 00 00"));
    Bytes pong;
    ASSERT_TRUE(read_bytes(gone.get(), 3, pong));
    ASSERT_TRUE(cut_off_port(ntohs(local_address(gone.get()).sin_port)));
    long long cut_at = harness_clock::now_ms();

    Fd next{tcp_connect()};
    ASSERT_TRUE(next.valid());
    send_bytes(next.get(), hex("01 00 00"));
    ASSERT_TRUE(read_bytes(next.get(), 3, pong, LET_GO_WITHIN_MS)) << "the vanished client was never let go";
    EXPECT_EQ(to_hex(pong), "02 00 00");
    EXPECT_GE(harness_clock::now_ms() - cut_at, KEEPALIVE_IDLE_S * 1000) << "let go before the first probe was due";
    EXPECT_TRUE(server.await("[+] Client connected\n[-] Client disconnected\n[+] Client connected\n"))
        << server.out();
}

// gauged-watch pushing every millisecond to a subscriber that vanishes: the pushes that
// cannot leave are not queued (nor logged) behind the first unanswered one, the
// unacknowledged data ends the connection within about a minute, and its child ends with
// its disconnect line while another client is served as before.
TEST(VanishedPeerAlone, ASubscriberThatVanishesIsLetGoWithinAMinuteWithoutAFlood)
{
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_NFT();
    Program server("gauged-watch");
    ASSERT_TRUE(server.await(GAUGED_WATCH.banner));
    Fd gone{tcp_connect_from("127.0.0.2")};
    ASSERT_TRUE(gone.valid());
    send_bytes(gone.get(), subscribe_message("cpu", 1));
    ASSERT_TRUE(server.await("  -> PUSH 'cpu' to 127.0.0.2\n"));
    ASSERT_TRUE(cut_off_port(ntohs(local_address(gone.get()).sin_port)));
    long long cut_at = harness_clock::now_ms();
    int pushes_at_cut = count_of(server.out(), "  -> PUSH");

    ASSERT_TRUE(server.await("[-] Disconnected from 127.0.0.2\n", LET_GO_WITHIN_MS))
        << "the vanished subscriber was never let go";
    EXPECT_GE(harness_clock::now_ms() - cut_at, 10000) << "let go before its peer could have answered a retransmission";
    // A millisecond subscription would have pushed about 50,000 times meanwhile.
    EXPECT_LT(count_of(server.out(), "  -> PUSH") - pushes_at_cut, 100);
    EXPECT_TRUE(eventually([&] { return child_pids(server.pid()).empty(); }));

    Fd next{tcp_connect()};
    send_bytes(next.get(), hex("01 00 00"));
    Bytes pong;
    ASSERT_TRUE(read_bytes(next.get(), 3, pong));
    EXPECT_EQ(to_hex(pong), "02 00 00");
}

}  // namespace
