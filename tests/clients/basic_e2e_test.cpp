// gaugesh-basic end to end against the real gauged-single, and against scripted peers.
#include <regex>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

const char BANNER[] = "Connected to 127.0.0.1:9999 (STRICT Zarn client)\n"
                      "\n--- Wire overhead comparison ---\n"
                      "Our protocol (METRIC_REQ 'cpu'):  6 bytes\n"
                      "Equivalent HTTP GET:              77 bytes\n"
                      "HTTP is ~13x larger\n\n"
                      "Commands: ping | get <metric> | quit\n"
                      "Metrics:  cpu, memory, disk, loadavg, uptime\n\n";

struct BasicClient : testing::Test {
    std::unique_ptr<Program> server, client;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>("gauged-single");
        ASSERT_TRUE(server->await("\n\n"));
        client = std::make_unique<Program>("gaugesh-basic");
        ASSERT_TRUE(client->await(BANNER));
    }
};

TEST_F(BasicClient, CommandsAndRepliesExactly)
{
    ASSERT_TRUE(client->await("> "));
    // Answered requests first, then lines that are no command and send nothing.
    client->type("ping\nget  cpu\nget \nget nosuch\nget\nping \n\nPING\n");
    const char* expected = "  [PONG] server alive\n> "
                           "  [ERROR] Unknown metric\n> "
                           "  [ERROR] Unknown metric\n> "
                           "  [ERROR] Unknown metric\n> "
                           "  Unknown command.\n> "
                           "  Unknown command.\n> "
                           "  Unknown command.\n> "
                           "  Unknown command.\n> ";
    ASSERT_TRUE(client->await(expected)) << client->out();
    client->type("quit\n");
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "Disconnected.\n");
}

TEST_F(BasicClient, GetShowsEveryMetricWithTwoDecimals)
{
    client->type("get cpu\nget memory\nget disk\nget loadavg\nget uptime\n");
    client->close_input();
    EXPECT_EQ(client->wait_exit(), 0);
    static const std::regex transcript("> (  \\[METRIC\\] \\d+\\.\\d\\d\n> ){5}Disconnected\\.\n");
    EXPECT_TRUE(std::regex_match(client->rest(), transcript)) << client->rest();
}

TEST_F(BasicClient, EndOfInputDisconnects)
{
    client->close_input();
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "> Disconnected.\n");
}

TEST_F(BasicClient, LongLineIsReadInPieces)
{
    // 251 spaces then "ping": fgets hands out 255 characters, then "ping".
    client->type("get " + std::string(251, 'x') + "ping\n");
    EXPECT_TRUE(client->await("> " "  [ERROR] Unknown metric\n> " "  [PONG] server alive\n> "));
}

TEST(BasicClientAlone, NoServerMeansConnectionRefused)
{
    REQUIRE_PRIVATE_NETWORK();
    Program client("gaugesh-basic");
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_TRUE(client.await_err("connect: Connection refused\n"));
    EXPECT_EQ(client.out(), "");
}

TEST(BasicClientScripted, OddRepliesAreShownSafely)
{
    REQUIRE_PRIVATE_NETWORK();
    ScriptedServer peer;
    Program client("gaugesh-basic");
    ASSERT_TRUE(peer.accept_client());
    ASSERT_TRUE(client.await(BANNER));

    client.type("ping\n");
    ASSERT_EQ(peer.take(3), "01 00 00");
    send_bytes(peer.conn, hex("42 00 00"));
    EXPECT_TRUE(client.await("> " "  [???] Unknown message type 0x42\n"));

    // A METRIC shorter than a value shows no value, so its prompt follows the last one
    // directly; an over-long ERROR is cut, not overrun.
    client.type("get cpu\n");
    ASSERT_EQ(peer.take(6), "03 00 03 63 70 75");
    send_bytes(peer.conn, hex("04 00 03 01 02 03"));
    client.type("get cpu\n");
    ASSERT_EQ(peer.take(6), "03 00 03 63 70 75");
    send_bytes(peer.conn, frame(0xFF, Bytes(3000, 'e')));
    EXPECT_TRUE(client.await("> > " "  [ERROR] " + std::string(1023, 'e') + "\n> "));
    EXPECT_EQ(count_of(client.out(), "[METRIC]"), 0);

    // The server goes away: the next request finds it gone.
    peer.reset_client();
    client.type("ping\nping\n");
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.rest(), "Disconnected.\n");
}

}  // namespace
