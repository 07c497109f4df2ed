// gaugesh-stream and gaugesh-dgram end to end against scripted servers: one command
// language and one screen over both transports, exact text and exact bytes.
#include <sys/socket.h>

#include <chrono>
#include <fstream>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

const char BANNER_TAIL[] = "\n--- Wire overhead comparison ---\n"
                           "Our protocol (METRIC_REQ 'cpu'):  6 bytes\n"
                           "Equivalent HTTP GET:              77 bytes\n"
                           "HTTP is ~13x larger\n\n"
                           "Commands: ping | get <metric> | sub <metric> <ms> | unsub | quit\n"
                           "Metrics:  cpu, memory, disk, loadavg, uptime\n\n> ";
const std::string ERASE = "\r\033[2K";
const Bytes PUSH = hex("06 00 0C 03 63 70 75 00 00 00 00 00 40 45 40");  // cpu 42.50
// How long a client may take to leave after its input ends with a request unanswered: it
// waits about a second in all, given room here for a loaded machine.
constexpr int REPLY_WAIT_BOUND_MS = 2500;

// The scripted server of either transport: what the client sent as one hex string per
// message, and messages to send back.
struct Peer {
    virtual ~Peer() = default;
    // The next `n` datagrams or `bytes` stream bytes the client sent, as hex.
    virtual std::string take(std::size_t datagrams, std::size_t bytes) = 0;
    virtual bool quiet() = 0;
    virtual void reply(const Bytes& message) = 0;
    virtual void vanish() = 0;
};

struct StreamPeer : Peer {
    ScriptedServer server;
    std::string take(std::size_t, std::size_t bytes) override { return server.take(bytes); }
    bool quiet() override { return silent_for(server.conn, 200); }
    void reply(const Bytes& message) override { send_bytes(server.conn, message); }
    void vanish() override { server.reset_client(); }
};

struct DgramPeer : Peer {
    Fd sock{udp_server_socket()};
    sockaddr_in client{};
    std::string take(std::size_t datagrams, std::size_t) override
    {
        Bytes all;
        for (std::size_t i = 0; i < datagrams; ++i) {
            Bytes one;
            EXPECT_TRUE(recv_datagram_within(sock.get(), one, DEADLINE_MS, &client));
            all = all + one;
        }
        return to_hex(all);
    }
    bool quiet() override { return silent_for(sock.get(), 200); }
    // As the server sends: the header as one datagram, the payload as another.
    void reply(const Bytes& message) override
    {
        send_datagram(sock.get(), Bytes(message.begin(), message.begin() + 3), client);
        if (message.size() > 3)
            send_datagram(sock.get(), Bytes(message.begin() + 3, message.end()), client);
    }
    void vanish() override { send_datagram(sock.get(), {}, client); }
};

struct FinalClient : testing::TestWithParam<bool> {
    bool datagram = GetParam();
    std::unique_ptr<Peer> peer;
    std::unique_ptr<Program> client;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        start();
        EXPECT_EQ(client->rest(), "");
        // The datagram peer learns the client's address from its first request.
        client->type("ping\n");
        ASSERT_EQ(peer->take(1, 3), "01 00 00");
        ASSERT_TRUE(client->await("> "));
    }
    // A fresh client and peer, up to the first prompt.
    void start()
    {
        client.reset();
        peer.reset();
        if (datagram) {
            peer = std::make_unique<DgramPeer>();
            client = std::make_unique<Program>("gaugesh-dgram");
            ASSERT_TRUE(client->await("Connected to UDP 127.0.0.1:9999 (FINAL clean Zarn demo client)\n"));
        } else {
            auto stream = std::make_unique<StreamPeer>();
            client = std::make_unique<Program>("gaugesh-stream");
            ASSERT_TRUE(stream->server.accept_client());
            peer = std::move(stream);
            ASSERT_TRUE(client->await("Connected to 127.0.0.1:9999 (FINAL clean Zarn demo client)\n"));
        }
        ASSERT_TRUE(client->await(BANNER_TAIL));
    }
    // A fresh client given `script` in one write, then the end of its input.
    void restart(std::string_view script)
    {
        start();
        client->type(script);
        client->close_input();
    }
};

TEST_P(FinalClient, CommandsSendExactlyTheirMessages)
{
    struct Case {
        const char* line;
        std::size_t datagrams;
        const char* wire;  // "" = nothing sent
        std::string shown;
    } cases[] = {
        {"get cpu", 2, "03 00 03 63 70 75", "> "},
        {"get  cpu", 2, "03 00 04 20 63 70 75", "> "},
        {"get ", 1, "03 00 00", "> "},
        {"sub cpu 2000", 2, "05 00 08 03 63 70 75 00 00 07 D0", "  Subscribed to 'cpu' every 2000 ms\n> "},
        {"sub cpu -1", 2, "05 00 08 03 63 70 75 FF FF FF FF", "  Subscribed to 'cpu' every 4294967295 ms\n> "},
        {"unsub", 1, "07 00 00", "  Unsubscribed (push stopped)\n> "},
        {"", 0, "", "> "},
        {"sub   ", 0, "", "> "},
        {"sub cpu", 0, "", "  Unknown command: 'sub cpu'\n> "},
        {"unsub ", 0, "", "  Unknown command: 'unsub '\n> "},
        {"ping ", 0, "", "  Unknown command: 'ping '\n> "},
        {"sub", 0, "", "  Unknown command: 'sub'\n> "},
        {"hello world", 0, "", "  Unknown command: 'hello world'\n> "},
    };
    for (const auto& c : cases) {
        client->type(std::string(c.line) + "\n");
        if (c.datagrams == 0)
            EXPECT_TRUE(peer->quiet()) << c.line;
        else
            EXPECT_EQ(peer->take(c.datagrams, hex(c.wire).size()), c.wire) << c.line;
        EXPECT_TRUE(client->await(c.shown)) << c.line;
    }
}

TEST_P(FinalClient, EachServerMessageErasesThePromptLine)
{
    struct Case {
        Bytes message;
        std::string shown;
        bool datagram_drops;  // over UDP no message the client can get: nothing happens
    } cases[] = {
        {hex("02 00 00"), "  [PONG] server alive\n", false},
        {hex("04 00 08 00 00 00 00 00 40 45 40"), "  [METRIC] 42.50\n", false},
        {PUSH, "  [PUSH] cpu: 42.50\n", false},
        {frame(0xFF, text_bytes("Unknown metric")), "  [ERROR] Unknown metric\n", false},
        {hex("42 00 00"), "", true},
        {hex("06 00 05 03 63 70 75 00"), "", true},  // shorter than its own name length promises
        {hex("04 00 02 01 02"), "", true},
        {frame(0xFF, Bytes(1500, 'e')), "  [ERROR] " + std::string(1023, 'e') + "\n", true},
    };
    const std::string pong = ERASE + "  [PONG] server alive\n> ";
    for (const auto& c : cases) {
        std::size_t before = client->out().size();
        peer->reply(c.message);
        if (datagram && c.datagram_drops) {
            peer->reply(hex("02 00 00"));
            ASSERT_TRUE(client->await(pong)) << to_hex(c.message);
            EXPECT_EQ(client->out().substr(before), pong) << to_hex(c.message);
            continue;
        }
        EXPECT_TRUE(client->await(ERASE + c.shown + "> ")) << to_hex(c.message);
    }
    client->type("quit\n");
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "\nDisconnected.\n");
}

TEST_P(FinalClient, PastedLinesRunInOrderUpToQuit)
{
    client->type("get disk\nunsub\nquit\nping\n");
    EXPECT_EQ(peer->take(3, 10), "03 00 04 64 69 73 6B 07 00 00");
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "> " "  Unsubscribed (push stopped)\n> " "\nDisconnected.\n");
}

TEST_P(FinalClient, PipedScriptGetsItsAnswersBeforeLeaving)
{
    peer->reply(hex("02 00 00"));  // the fixture's PING
    ASSERT_TRUE(client->await(ERASE + "  [PONG] server alive\n> "));
    // The whole script in one write, then end of input, with or without "quit".
    for (const char* script : {"ping\nget cpu\nquit\n", "ping\nget cpu\n"}) {
        SCOPED_TRACE(script);
        if (std::string_view(script).ends_with("quit\n"))
            client->type(script);
        else
            restart(script);
        ASSERT_EQ(peer->take(3, 9), "01 00 00 03 00 03 63 70 75");
        // The replies come only once the client has left its input behind: it has drawn the
        // prompts after both requests and then sleeps, which it can only do waiting for them.
        ASSERT_TRUE(client->await("> > "));
        ASSERT_TRUE(eventually([&] { return process_state(client->pid()) == 'S'; }));
        // A push on its way is shown, but it answers neither request.
        peer->reply(PUSH);
        ASSERT_TRUE(client->await(ERASE + "  [PUSH] cpu: 42.50\n> "));
        peer->reply(hex("02 00 00"));
        peer->reply(hex("04 00 08 00 00 00 00 00 40 45 40"));
        EXPECT_EQ(client->wait_exit(), 0);
        EXPECT_EQ(client->rest(),
                  ERASE + "  [PONG] server alive\n> " + ERASE + "  [METRIC] 42.50\n> " "\nDisconnected.\n");
    }
}

TEST_P(FinalClient, AnAnswerHalfASecondLatePastTheEndOfInputIsShown)
{
    // The wait past the end of input is about a second: an answer that takes half of it
    // still reaches the screen before the client leaves.
    restart("get cpu\n");
    ASSERT_EQ(peer->take(2, 6), "03 00 03 63 70 75");
    ASSERT_TRUE(client->await("> "));
    ASSERT_TRUE(eventually([&] { return process_state(client->pid()) == 'S'; }));
    ::usleep(500 * 1000);  // the server's delay is what this case is about
    peer->reply(hex("04 00 08 00 00 00 00 00 40 45 40"));
    EXPECT_EQ(client->wait_exit(REPLY_WAIT_BOUND_MS), 0);
    EXPECT_EQ(client->rest(), ERASE + "  [METRIC] 42.50\n> " "\nDisconnected.\n");
}

TEST_P(FinalClient, UnansweredRequestsHoldTheClientOnlySoLong)
{
    // A server that stays silent, one that stalls inside its reply, one that goes away.
    enum { SILENT, STALLS, VANISHES };
    for (int server : {SILENT, STALLS, VANISHES}) {
        SCOPED_TRACE(server);
        restart("get cpu\nquit\n");
        ASSERT_EQ(peer->take(2, 6), "03 00 03 63 70 75");
        if (server == STALLS)
            peer->reply(hex("04 00 08"));  // a METRIC header whose value never follows
        if (server == VANISHES)
            peer->vanish();
        EXPECT_EQ(client->wait_exit(REPLY_WAIT_BOUND_MS), 0);
        EXPECT_EQ(client->rest(), "> \nDisconnected.\n");
    }
}

TEST_P(FinalClient, AChattyServerHoldsTheClientOnlyASecondPastItsInput)
{
    // Pushes every 100 ms but never the answer: the wait is one second in all, not a second
    // of silence, which such a server would never leave the client.
    restart("get cpu\n");
    ASSERT_EQ(peer->take(2, 6), "03 00 03 63 70 75");
    ASSERT_TRUE(client->await("> "));
    ASSERT_TRUE(eventually([&] { return process_state(client->pid()) == 'S'; }));
    const auto start = std::chrono::steady_clock::now();
    const auto bound = std::chrono::milliseconds(REPLY_WAIT_BOUND_MS);
    bool left = false;
    while (!left && std::chrono::steady_clock::now() - start < bound) {
        peer->reply(PUSH);
        left = client->await("\nDisconnected.\n", 100);
    }
    EXPECT_TRUE(left) << "still there after " << REPLY_WAIT_BOUND_MS << " ms of pushes";
    EXPECT_EQ(client->wait_exit(), 0);
}

TEST_P(FinalClient, ServerGoingAwayEndsTheSessionBelowThePrompt)
{
    peer->vanish();
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "\nDisconnected.\n");
}

TEST_P(FinalClient, EndOfInputEndsTheSession)
{
    client->close_input();
    EXPECT_EQ(client->wait_exit(), 0);
    EXPECT_EQ(client->rest(), "\nDisconnected.\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, FinalClient, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dgram" : "stream"; });

// Datagram-only behaviour: who may speak to the client, and a payload that never follows.
struct DgramClient : testing::Test {
    std::unique_ptr<DgramPeer> peer;
    std::unique_ptr<Program> client;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        peer = std::make_unique<DgramPeer>();
        client = std::make_unique<Program>("gaugesh-dgram");
        ASSERT_TRUE(client->await(BANNER_TAIL));
        client->type("ping\n");
        ASSERT_EQ(peer->take(1, 3), "01 00 00");
        ASSERT_TRUE(client->await("> "));
    }
};

TEST_F(DgramClient, DatagramsFromAnyoneButTheServerAreIgnored)
{
    Fd stranger{udp_socket()};
    send_datagram(stranger.get(), hex("02 00 00"), peer->client);
    send_datagram(stranger.get(), {}, peer->client);
    // A stranger's header must not claim the server's payload either.
    send_datagram(stranger.get(), hex("04 00 08"), peer->client);
    peer->reply(frame(0xFF, text_bytes("Unknown metric")));
    EXPECT_TRUE(client->await(ERASE + "  [ERROR] Unknown metric\n> "));
    peer->reply(hex("02 00 00"));
    EXPECT_TRUE(client->await(ERASE + "  [PONG] server alive\n> "));
    EXPECT_EQ(client->rest(), "");
}

TEST_F(DgramClient, OnlyAWholeDatagramIsAHeaderOrAPayload)
{
    // A PONG with a byte past its header, and a METRIC and a PUSH each whole in one
    // datagram: each begins with a header the client gets, and none is shown.
    std::size_t before = client->out().size();
    send_datagram(peer->sock.get(), hex("02 00 00 EE"), peer->client);
    send_datagram(peer->sock.get(), hex("04 00 08 00 00 00 00 00 40 45 40"), peer->client);
    send_datagram(peer->sock.get(), PUSH, peer->client);
    // Nor does one change a header's wait: the payload of the announced length completes it.
    send_datagram(peer->sock.get(), Bytes(PUSH.begin(), PUSH.begin() + 3), peer->client);
    send_datagram(peer->sock.get(), hex("02 00 00 EE"), peer->client);
    send_datagram(peer->sock.get(), Bytes(PUSH.begin() + 3, PUSH.end()), peer->client);
    const std::string shown = ERASE + "  [PUSH] cpu: 42.50\n> ";
    ASSERT_TRUE(client->await(shown));
    peer->reply(hex("02 00 00"));
    const std::string pong = ERASE + "  [PONG] server alive\n> ";
    ASSERT_TRUE(client->await(pong));
    EXPECT_EQ(client->out().substr(before), shown + pong);
}

TEST_F(DgramClient, PayloadThatNeverFollowsIsGivenUp)
{
    send_datagram(peer->sock.get(), hex("04 00 08"), peer->client);
    // Meanwhile the client still reads its input.
    client->type("unsub\n");
    EXPECT_EQ(peer->take(1, 3), "07 00 00");
    EXPECT_TRUE(client->await("  Unsubscribed (push stopped)\n> "));
    ::usleep(1200 * 1000);  // a deliberate gap: the payload comes too late to count
    std::size_t before = client->out().size();
    send_datagram(peer->sock.get(), hex("00 00 00 00 00 40 45 40"), peer->client);
    peer->reply(hex("02 00 00"));
    const std::string pong = ERASE + "  [PONG] server alive\n> ";
    ASSERT_TRUE(client->await(pong));
    EXPECT_EQ(client->out().substr(before), pong);
}

TEST_F(DgramClient, LostAndDuplicatedDatagramsShowNothingThatWasNotSent)
{
    const Bytes head(PUSH.begin(), PUSH.begin() + 3), payload(PUSH.begin() + 3, PUSH.end());
    // A PUSH whose header was lost, a METRIC whose value was, a duplicated header and a
    // duplicated payload: the client shows the two whole messages, once each.
    std::size_t before = client->out().size();
    send_datagram(peer->sock.get(), payload, peer->client);
    send_datagram(peer->sock.get(), hex("04 00 08"), peer->client);
    send_datagram(peer->sock.get(), head, peer->client);
    send_datagram(peer->sock.get(), head, peer->client);
    send_datagram(peer->sock.get(), payload, peer->client);
    send_datagram(peer->sock.get(), payload, peer->client);
    peer->reply(frame(0xFF, text_bytes("Unknown metric")));
    const std::string shown = ERASE + "  [PUSH] cpu: 42.50\n> " + ERASE + "  [ERROR] Unknown metric\n> ";
    ASSERT_TRUE(client->await(shown));
    EXPECT_EQ(client->out().substr(before), shown);
}

TEST(StreamClientAlone, AHalfSentMessageHoldsNeitherInputNorTheWaitAtTheEnd)
{
    REQUIRE_PRIVATE_NETWORK();
    ScriptedServer server;
    Program client("gaugesh-stream");
    ASSERT_TRUE(server.accept_client());
    ASSERT_TRUE(client.await(BANNER_TAIL));
    client.type("get cpu\n");
    ASSERT_EQ(server.take(6), "03 00 03 63 70 75");
    // The answer's header alone: the client still reads its input meanwhile.
    send_bytes(server.conn, hex("04 00 08"));
    client.type("unsub\n");
    ASSERT_EQ(server.take(3), "07 00 00");
    ASSERT_TRUE(client.await("> " "  Unsubscribed (push stopped)\n> "));
    // The input ends with the answer still half there; its rest, come during the wait,
    // completes the message begun before.
    client.close_input();
    ASSERT_TRUE(eventually([&] { return process_state(client.pid()) == 'S'; }));
    send_bytes(server.conn, hex("00 00 00 00 00 40 45 40"));
    EXPECT_EQ(client.wait_exit(REPLY_WAIT_BOUND_MS), 0);
    EXPECT_EQ(client.rest(), ERASE + "  [METRIC] 42.50\n> " "\nDisconnected.\n");
}

TEST(DgramClientAlone, WithNoServerCommandsGoUnanswered)
{
    REQUIRE_PRIVATE_NETWORK();
    Program client("gaugesh-dgram");
    ASSERT_TRUE(client.await(BANNER_TAIL));
    client.type("ping\nget cpu\nsub cpu 100\n");
    ASSERT_TRUE(client.await("> > " "  Subscribed to 'cpu' every 100 ms\n> "));
    client.type("quit\n");
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.rest(), "\nDisconnected.\n");
}

TEST(StreamClientAlone, NoServerMeansConnectionRefused)
{
    REQUIRE_PRIVATE_NETWORK();
    for (const char* name : {"gaugesh-stream", "gaugesh-live"}) {
        Program client(name);
        EXPECT_EQ(client.wait_exit(), 1) << name;
        EXPECT_TRUE(client.await_err("connect: Connection refused\n")) << name;
        EXPECT_EQ(client.out(), "") << name;
    }
}

}  // namespace
