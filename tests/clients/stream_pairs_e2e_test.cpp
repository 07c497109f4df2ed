// The stream programs together: the console clients against the real forking servers.
#include <regex>

#include "tests/harness/harness.h"

namespace {

// Both ends are real programs here, so readings vary from run to run, and the tests match the
// fixed text around a value, or its range, instead of exact numbers. Each test starts a server,
// waits for its banner, then starts its clients and follows the session through their output, and
// in places through the server's log.
const std::string ERASE = "\r\033[2K";

// The caller owns the running server, whose banner is already consumed. A missing banner is
// recorded as a failure under the server's name, but the program is still returned because
// EXPECT_TRUE does not stop the test.
std::unique_ptr<Program> start_server(const char* name)
{
    auto server = std::make_unique<Program>(name);
    // Every stream server's banner ends in its one blank line.
    EXPECT_TRUE(server->await("\n\n")) << name;
    return server;
}

TEST(StreamPair, LiveClientShowsPushesWithoutTyping)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server("gauged-watch");
    Program client("gaugesh-live");
    ASSERT_TRUE(client.await("Metrics:  cpu, memory, disk, loadavg, uptime\n\n"));
    client.type("sub loadavg 200\n");
    ASSERT_TRUE(client.await("  Subscribed to 'loadavg' every 200 ms\n> "));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(client.await("\n  [PUSH] loadavg: ")) << i;
    EXPECT_TRUE(server->await("  -> PUSH 'loadavg' to 127.0.0.1\n"));
    client.type("ping\n");
    EXPECT_TRUE(client.await("\n  [PONG] server alive\n> "));
}

TEST(StreamPair, SubscribeAgainstARequestOnlyServerIsAnError)
{
    REQUIRE_PRIVATE_NETWORK();
    for (const char* name : {"gauged-spawn", "gauged-single"}) {
        auto server = start_server(name);
        Program client("gaugesh-live");
        client.type("sub cpu 1000\n");
        // The client reports the subscription without waiting for the server's verdict, so the
        // success line comes first and the refusal follows it.
        EXPECT_TRUE(client.await("  Subscribed to 'cpu' every 1000 ms\n> \n  [ERROR] Unknown message type\n> ")) << name;
        client.type("quit\n");
        EXPECT_EQ(client.wait_exit(), 0);
        // The clients connect to one fixed port, so this server has to be gone before the next
        // pass starts another.
        server->kill_now();
    }
}

TEST(StreamPair, FinalClientGetsSubscribesAndUnsubscribes)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server("gauged-watch");
    Program client("gaugesh-stream");
    ASSERT_TRUE(client.await("unsub | quit\nMetrics:  cpu, memory, disk, loadavg, uptime\n\n> "));
    client.type("get memory\n");
    ASSERT_TRUE(client.await("> " + ERASE + "  [METRIC] "));
    client.type("get uptime\n");
    ASSERT_TRUE(client.await("> " + ERASE + "  [METRIC] "));
    // Uptime is expected as a whole number, hence the zero decimals.
    ASSERT_TRUE(client.await(".00\n> "));

    client.type("sub cpu 150\n");
    ASSERT_TRUE(client.await("  Subscribed to 'cpu' every 150 ms\n> "));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client.await(ERASE + "  [PUSH] cpu: ")) << i;
    client.type("unsub\n");
    ASSERT_TRUE(client.await("  Unsubscribed (push stopped)\n> "));
    // Waiting for the server's log line makes sure the UNSUB has been handled before the ping goes
    // out.
    ASSERT_TRUE(server->await("  <- UNSUB from 127.0.0.1\n"));
    // A push sent before the UNSUB arrives ahead of this PONG; after it, none.
    client.type("ping\n");
    ASSERT_TRUE(client.await("  [PONG] server alive\n> "));
    // At one push every 150 ms, a subscription still running would show about six in this second.
    EXPECT_FALSE(client.await("[PUSH]", 1000));
    client.type("quit\n");
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_TRUE(server->await("[-] Disconnected from 127.0.0.1\n"));
}

TEST(StreamPair, BasicClientsServedSideBySideByTheForkingServer)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server("gauged-spawn");
    Program first("gaugesh-basic"), second("gaugesh-basic");
    ASSERT_TRUE(first.await("uptime\n\n> "));
    ASSERT_TRUE(second.await("uptime\n\n> "));
    // The second client is answered while the first is connected and idle, and then the first is
    // answered too, so neither has to leave before the other is served.
    second.type("ping\n");
    EXPECT_TRUE(second.await("  [PONG] server alive\n> "));
    first.type("get cpu\n");
    EXPECT_TRUE(first.await("  [METRIC] "));
}

TEST(StreamPair, PipedScriptGetsItsAnswersFromEveryClient)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server("gauged-watch");
    // As `printf 'ping\nget cpu\nquit\n' | CLIENT`: one write, then the end of input.
    static const std::regex value("\\[METRIC\\] (\\d+\\.\\d\\d)\n");
    for (const char* name : {"gaugesh-basic", "gaugesh-live", "gaugesh-stream"}) {
        Program client(name);
        client.type("ping\nget cpu\nquit\n");
        client.close_input();
        EXPECT_EQ(client.wait_exit(), 0) << name;
        // The match below keeps iterators into this text, so it needs a named string that outlives
        // it.
        const std::string& out = client.out();
        EXPECT_EQ(count_of(out, "  [PONG] server alive\n"), 1) << name << ": " << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, value)) << name << ": " << out;
        EXPECT_TRUE(in_band("cpu", std::stod(m[1]))) << name;
        EXPECT_TRUE(out.ends_with("Disconnected.\n")) << name;
    }
}

}  // namespace
