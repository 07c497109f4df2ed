// gaugesh-live end to end against a scripted server: exact screen text and exact bytes sent.
#include <unistd.h>

#include "tests/harness/harness.h"

namespace {

// Every fixture test starts with one accepted connection and the banner already consumed, so its
// later checks see only new output. Lines typed into the client are checked as the bytes that
// reach the scripted server, and frames the test writes to peer->conn are checked as the text they
// put on the screen. The await and rest calls consume that text in order, which makes the sequence
// of checks part of each test.
const char BANNER[] = "Connected to 127.0.0.1:9999 (STRICT Zarn live client)\n"
                      "\n--- Wire overhead comparison ---\n"
                      "Our protocol (METRIC_REQ 'cpu'):  6 bytes\n"
                      "Equivalent HTTP GET:              77 bytes\n"
                      "HTTP is ~13x larger\n\n"
                      "Commands: ping | get <metric> | sub <metric> <ms> | quit\n"
                      "Metrics:  cpu, memory, disk, loadavg, uptime\n\n";

struct LiveClient : testing::Test {
    std::unique_ptr<ScriptedServer> peer;
    std::unique_ptr<Program> client;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        // The server has to exist before the client starts, since gaugesh-live exits with status 1
        // when its connection is refused.
        peer = std::make_unique<ScriptedServer>();
        client = std::make_unique<Program>("gaugesh-live");
        ASSERT_TRUE(peer->accept_client());
        ASSERT_TRUE(client->await(BANNER));
    }
    // What the client sends for `line`, as hex ("" when it sends nothing within a short window).
    std::string sent_for(const std::string& line, std::size_t expect_bytes)
    {
        client->type(line + "\n");
        // Silence can only be judged over a time window. Bytes that do arrive turn into a text
        // that equals no expected hex, so the caller's comparison fails.
        if (expect_bytes == 0)
            return silent_for(peer->conn, 200) ? "" : "unexpected bytes";
        return peer->take(expect_bytes);
    }
};

TEST_F(LiveClient, NoPromptUntilTheFirstEventAndPushesShowWithoutTyping)
{
    EXPECT_TRUE(silent_for(peer->conn, 100));
    EXPECT_EQ(client->rest(), "");
    // Length 00 0C is 12 bytes: name length 3, the name cpu, then an eight-byte double, low byte
    // first, where 0x4045400000000000 is 42.50.
    send_bytes(peer->conn, hex("06 00 0C 03 63 70 75 00 00 00 00 00 40 45 40"));
    EXPECT_TRUE(client->await("\n  [PUSH] cpu: 42.50\n> "));
    send_bytes(peer->conn, hex("02 00 00") + hex("04 00 08 00 00 00 00 00 40 45 40"));
    EXPECT_TRUE(client->await("\n  [PONG] server alive\n> \n  [METRIC] 42.50\n> "));
    send_bytes(peer->conn, frame(0xFF, text_bytes("Unknown message type")) + hex("42 00 00"));
    EXPECT_TRUE(client->await("\n  [ERROR] Unknown message type\n> \n  [???] Unknown type 0x42\n> "));
    // A PUSH shorter than its own name length promises is not decoded.
    send_bytes(peer->conn, hex("06 00 05 03 63 70 75 00"));
    send_bytes(peer->conn, hex("02 00 00"));
    // The short PUSH still costs a newline and a prompt, and the PONG behind it shows that the
    // client is still in step with the stream.
    EXPECT_TRUE(client->await("\n> \n  [PONG] server alive\n> "));
}

TEST_F(LiveClient, CommandsSendExactlyTheirFrames)
{
    // In the first sub case, length 8 is one byte of name length, three of name and four of
    // interval, with 1000 sent as 00 00 03 E8. An interval of -1 wraps to 4294967295, one that is
    // no number becomes 0, and words after it are ignored.
    struct Case {
        const char* line;
        const char* wire;  // "" = nothing sent
        const char* shown;
    } cases[] = {
        {"ping", "01 00 00", "> "},
        {"get cpu", "03 00 03 63 70 75", "> "},
        {"get ", "03 00 00", "> "},
        {"sub cpu 1000", "05 00 08 03 63 70 75 00 00 03 E8", "  Subscribed to 'cpu' every 1000 ms\n> "},
        {"sub   cpu   -1", "05 00 08 03 63 70 75 FF FF FF FF", "  Subscribed to 'cpu' every 4294967295 ms\n> "},
        {"sub cpu abc", "05 00 08 03 63 70 75 00 00 00 00", "  Subscribed to 'cpu' every 0 ms\n> "},
        {"sub disk 500 900", "05 00 09 04 64 69 73 6B 00 00 01 F4", "  Subscribed to 'disk' every 500 ms\n> "},
        {"sub    ", "", "> "},
        {"sub cpu", "", "  Unknown command.\n> "},
        {"unsub", "", "  Unknown command.\n> "},
        {"", "", "  Unknown command.\n> "},
        {"ping ", "", "  Unknown command.\n> "},
        {"get", "", "  Unknown command.\n> "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sent_for(c.line, hex(c.wire).size()), c.wire) << c.line;
        EXPECT_TRUE(client->await(c.shown)) << c.line;
    }
}

TEST_F(LiveClient, PastedLinesRunInOrderUpToQuit)
{
    client->type("ping\nget memory\nquit\nping\n");
    EXPECT_EQ(peer->take(3 + 9), "01 00 00 03 00 06 6D 65 6D 6F 72 79");
    EXPECT_EQ(client->wait_exit(), 0);
    // One prompt for each request ahead of quit; a third would mean that the ping behind it ran as
    // well.
    EXPECT_EQ(client->rest(), "> > \nDisconnected.\n");
    EXPECT_TRUE(peer_closed(peer->conn));
}

TEST_F(LiveClient, PipedScriptWaitsForItsAnswersNotForTheErrorsOfSub)
{
    // Against a server without subscriptions: sub's "Unknown message type" answers no
    // request of the script, so the client still waits for the PONG behind it.
    client->type("sub cpu 1000\nping\nquit\n");
    client->close_input();
    ASSERT_EQ(peer->take(11 + 3), "05 00 08 03 63 70 75 00 00 03 E8 01 00 00");
    send_bytes(peer->conn, frame(0xFF, text_bytes("Unknown message type")));
    ::usleep(100 * 1000);  // a deliberate gap between the two answers
    // Sent apart from the error, so a client that took the error for ping's answer would have had
    // time to leave without showing this PONG.
    send_bytes(peer->conn, hex("02 00 00"));
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "  Subscribed to 'cpu' every 1000 ms\n> > "
                              "\n  [ERROR] Unknown message type\n> "
                              "\n  [PONG] server alive\n> "
                              "\nDisconnected.\n");
}

TEST_F(LiveClient, ServerClosingEndsTheSession)
{
    client->type("ping\n");
    ASSERT_EQ(peer->take(3), "01 00 00");
    peer->reset_client();
    // The ping is still unanswered here, yet losing the server counts as a normal end with status
    // 0.
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "> \nDisconnected.\n");
}

TEST_F(LiveClient, EndOfInputEndsTheSession)
{
    client->close_input();
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "\nDisconnected.\n");
}

}  // namespace
