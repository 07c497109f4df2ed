// The datagram programs together: gaugesh-dgram and gauge-bench against the real gauged-dgram.
#include <chrono>
#include <regex>

#include "tests/harness/harness.h"

namespace {

const char SERVER_BANNER_END[] = "Commands: ping, get <metric>, sub <metric> <ms>, unsub\n\n";
const std::string ERASE = "\r\033[2K";

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

struct DgramPair : testing::Test {
    std::unique_ptr<Program> server, client;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>("gauged-dgram");
        ASSERT_TRUE(server->await(SERVER_BANNER_END));
        client = std::make_unique<Program>("gaugesh-dgram");
        ASSERT_TRUE(client->await("unsub | quit\nMetrics:  cpu, memory, disk, loadavg, uptime\n\n> "));
    }
};

TEST_F(DgramPair, RequestsAreAnswered)
{
    client->type("ping\n");
    EXPECT_TRUE(client->await("> " + ERASE + "  [PONG] server alive\n> "));
    client->type("get uptime\n");
    EXPECT_TRUE(client->await("> " + ERASE + "  [METRIC] "));
    EXPECT_TRUE(client->await(".00\n> "));
    client->type("get nosuch\n");
    EXPECT_TRUE(client->await("> " + ERASE + "  [ERROR] Unknown metric\n> "));
}

TEST_F(DgramPair, SubSecondSubscriptionIsPushedAboutTenTimesASecond)
{
    client->type("sub cpu 100\n");
    ASSERT_TRUE(client->await("  Subscribed to 'cpu' every 100 ms\n> "));
    ASSERT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 100 ms from 127.0.0.1:"));
    ASSERT_TRUE(client->await(ERASE + "  [PUSH] cpu: "));
    auto start = std::chrono::steady_clock::now();
    int pushes = 0;
    while (pushes < 20 && client->await(ERASE + "  [PUSH] cpu: "))
        ++pushes;
    long long ms = elapsed_ms(start);
    // 20 pushes at about 100 ms each.
    EXPECT_EQ(pushes, 20);
    EXPECT_GT(ms, 1200);
    EXPECT_LT(ms, 3500);
}

TEST_F(DgramPair, TwoSecondSubscriptionThenUnsub)
{
    client->type("sub cpu 2000\n");
    ASSERT_TRUE(client->await("  Subscribed to 'cpu' every 2000 ms\n> "));
    ASSERT_TRUE(client->await(ERASE + "  [PUSH] cpu: ", 4000));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->await(ERASE + "  [PUSH] cpu: ", 4000));
    long long ms = elapsed_ms(start);
    EXPECT_GT(ms, 1500);
    EXPECT_LT(ms, 2600);

    client->type("unsub\n");
    ASSERT_TRUE(client->await("  Unsubscribed (push stopped)\n> "));
    ASSERT_TRUE(server->await("  <- UNSUB from 127.0.0.1:"));
    EXPECT_FALSE(client->await("[PUSH]", 2500));
}

TEST_F(DgramPair, ClientsThatQuitWithoutUnsubLeaveRoomForOthers)
{
    // More clients than the table has slots, each subscribing and leaving without UNSUB.
    client->type("quit\n");
    ASSERT_EQ(client->wait_exit(), 0);
    for (int i = 0; i < 40; ++i) {
        Program c("gaugesh-dgram");
        ASSERT_TRUE(c.await("> "));
        c.type("sub cpu 100\n");
        ASSERT_TRUE(c.await(ERASE + "  [PUSH] cpu: ")) << "client " << i;
        c.type("quit\n");
        ASSERT_EQ(c.wait_exit(), 0);
    }
}

// What a bench run's report says: its count and its rate, with the mode's closing line.
struct BenchReport {
    bool found = false;
    std::uint64_t messages = 0;
    double rate = 0;
};

BenchReport read_report(const std::string& out, bool flood)
{
    static const std::regex shape("\n=== Results ===\nDuration:      30 seconds\nMessages received: (\\d+)"
                                  "\nThroughput:    (\\d+\\.\\d) messages/second\n(.*)\n");
    std::smatch m;
    BenchReport r;
    const char* note = flood ? "(This is the rate of successful round-trips)" : "(UDP PUSH rate \u2014 best-effort)";
    if (!std::regex_search(out, m, shape) || m[3] != note)
        return r;
    return {true, std::stoull(m[1]), std::stod(m[2])};
}

TEST(BenchPair, SubscribeModeReportsAboutTenPushesASecond)
{
    REQUIRE_PRIVATE_NETWORK();
    Program server("gauged-dgram");
    ASSERT_TRUE(server.await(SERVER_BANNER_END));
    Program bench("gauge-bench");
    EXPECT_EQ(bench.wait_exit(45000), 0);
    std::string out = bench.out();
    BenchReport report = read_report(out, false);
    ASSERT_TRUE(report.found) << out;
    EXPECT_GT(report.rate, 7.0) << out;
    EXPECT_LT(report.rate, 12.0) << out;
    // Its slot is given back at the end.
    EXPECT_TRUE(server.await("  -> SUBSCRIBE 'cpu' every 10 ms from 127.0.0.1:"));
    EXPECT_TRUE(server.await("  <- UNSUB from 127.0.0.1:"));
}

TEST(BenchPair, FloodModeCountsRoundTrips)
{
    REQUIRE_PRIVATE_NETWORK();
    Program server("gauged-dgram");
    ASSERT_TRUE(server.await(SERVER_BANNER_END));
    Program bench("gauge-bench", {"--flood"});
    EXPECT_EQ(bench.wait_exit(45000), 0);
    std::string out = bench.out();
    BenchReport report = read_report(out, true);
    ASSERT_TRUE(report.found) << out;
    EXPECT_GT(report.messages, 0u) << out;
    // Flood mode subscribes to nothing.
    EXPECT_EQ(count_of(server.out(), "SUBSCRIBE"), 0);
}

// The programs ask on 127.0.0.1, here an address of the host that the route back does not
// pick: loopback holds 127.0.0.2/8 in its place, so the clients send from 127.0.0.2 and a
// server answering from the route's choice would answer from there, where they do not
// listen. gaugesh-dgram's requests and pushes and both of gauge-bench's modes are served.
TEST(PairsElsewhere, AskedOnAnAddressTheRouteBackDoesNotPickTheClientsAreServed)
{
    REQUIRE_PRIVATE_NETWORK();
    std::string why;
    // In this order: the secondary addresses of a network go with its first.
    ASSERT_TRUE(run_ip({"addr", "del", "127.0.0.1/8", "dev", "lo"}, why) &&
                run_ip({"addr", "add", "127.0.0.2/8", "dev", "lo"}, why))
        << why;
    Program server("gauged-dgram");
    ASSERT_TRUE(server.await(SERVER_BANNER_END));
    Program subscribe("gauge-bench");
    Program flood("gauge-bench", {"--flood"});

    Program client("gaugesh-dgram");
    ASSERT_TRUE(client.await("unsub | quit\nMetrics:  cpu, memory, disk, loadavg, uptime\n\n> "));
    client.type("ping\n");
    EXPECT_TRUE(client.await("> " + ERASE + "  [PONG] server alive\n> "));
    client.type("get uptime\n");
    EXPECT_TRUE(client.await("> " + ERASE + "  [METRIC] "));
    client.type("sub cpu 100\n");
    EXPECT_TRUE(server.await("  -> SUBSCRIBE 'cpu' every 100 ms from 127.0.0.2:"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(client.await(ERASE + "  [PUSH] cpu: ")) << "push " << i;
    client.type("quit\n");
    EXPECT_EQ(client.wait_exit(), 0);

    EXPECT_EQ(subscribe.wait_exit(45000), 0);
    EXPECT_EQ(flood.wait_exit(45000), 0);
    EXPECT_GT(read_report(subscribe.out(), false).rate, 7.0) << subscribe.out();
    EXPECT_GT(read_report(flood.out(), true).messages, 1000u) << flood.out();
}

}  // namespace
