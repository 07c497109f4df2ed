// gauged-dgram end to end: the real server, raw UDP peers, exact bytes and log lines.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/harness/harness.h"
#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

constexpr const char* BANNER = GAUGED_DGRAM.banner;

const std::string UNKNOWN_METRIC = "FF 00 0E " + to_hex(text_bytes("Unknown metric"));

// A client: an unconnected UDP socket on an ephemeral loopback port.
struct Peer {
    Fd fd{udp_socket()};
    sockaddr_in addr = local_address(fd.get());

    void send(const Bytes& datagram) const { send_datagram(fd.get(), datagram, server_address()); }
    // A message as the datagram programs send it: header datagram, then payload datagram.
    void send_message(std::uint8_t type, const Bytes& payload = {}) const
    {
        send_message_datagrams(fd.get(), frame(type, payload), server_address());
    }
    void subscribe(std::string_view name, std::uint32_t interval_ms) const
    {
        send_message_datagrams(fd.get(), subscribe_message(name, interval_ms), server_address());
    }
    // The next message from the server, header and payload joined, or empty when none came
    // (or something else did: a datagram from elsewhere, or a payload of the wrong size).
    Bytes next(int timeout_ms = DEADLINE_MS) const
    {
        Bytes head, payload;
        sockaddr_in from{};
        if (!recv_datagram_within(fd.get(), head, timeout_ms, &from) || !same_endpoint(from, server_address()) ||
            head.size() != 3)
            return {};
        std::size_t length = std::size_t{head[1]} << 8 | head[2];
        if (length == 0)
            return head;
        if (!recv_datagram_within(fd.get(), payload, timeout_ms, &from) || payload.size() != length)
            return {};
        head.insert(head.end(), payload.begin(), payload.end());
        return head;
    }
    // The next message that is not a PUSH.
    Bytes reply() const
    {
        std::int64_t deadline = monotonic_ms() + DEADLINE_MS;
        for (;;) {
            Bytes m = next(static_cast<int>(std::max<std::int64_t>(deadline - monotonic_ms(), 0)));
            if (m.empty() || m[0] != 0x06)
                return m;
        }
    }
    std::string where() const
    {
        return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    // Reads and drops whatever is already waiting.
    void drain() const
    {
        Bytes ignored;
        while (recv_datagram_within(fd.get(), ignored, 0)) {
        }
    }
};

// Whether `message` is a PUSH of `name` with a value in the metric's band.
bool is_push_of(const Bytes& message, std::string_view name)
{
    PushMessage push;
    if (message.size() < 3 || message[0] != 0x06 ||
        !decode_push(std::span(message).subspan(3), push) || message.size() != 3 + name.size() + 9)
        return false;
    return push.name == name && in_band(name, push.value);
}

bool is_cpu_push(const Bytes& message)
{
    return is_push_of(message, "cpu");
}

// The PUSH messages that arrive within `window_ms`.
int pushes_within(const Peer& p, int window_ms)
{
    std::int64_t end = monotonic_ms() + window_ms;
    int pushes = 0;
    for (std::int64_t left; (left = end - monotonic_ms()) > 0;) {
        Bytes m = p.next(static_cast<int>(left));
        if (!m.empty() && m[0] == 0x06)
            ++pushes;
    }
    return pushes;
}

struct DgramServer : testing::Test {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>("gauged-dgram");
        ASSERT_TRUE(server->await(BANNER));
    }
    std::string subscribed(const Peer& p, std::string_view name, std::uint32_t interval_ms)
    {
        return "  -> SUBSCRIBE '" + std::string(name) + "' every " + std::to_string(interval_ms) + " ms from " +
               p.where() + "\n";
    }
};

TEST_F(DgramServer, BannerComesFirstAndAlone)
{
    Peer p;
    p.send_message(0x01);
    ASSERT_EQ(to_hex(p.reply()), "02 00 00");
    EXPECT_EQ(server->out(), BANNER);
}

TEST_F(DgramServer, PingFromTwoClientsIsAnsweredToEachAtItsOwnAddress)
{
    Peer a, b;
    a.send_message(0x01);
    b.send_message(0x01);
    EXPECT_EQ(to_hex(a.next()), "02 00 00");
    EXPECT_EQ(to_hex(b.next()), "02 00 00");
    // One answer each, nothing more; a PING announcing a payload is no PING.
    a.send_message(0x01, hex("AA BB"));
    EXPECT_TRUE(silent_for(a.fd.get(), 200));
    EXPECT_TRUE(silent_for(b.fd.get(), 0));
    EXPECT_EQ(server->rest(), "");
}

TEST_F(DgramServer, MetricRequestsAreAnsweredWithValuesOrUnknownMetric)
{
    Peer p;
    for (const char* name : {"cpu", "memory", "disk", "loadavg", "uptime"}) {
        p.send_message(0x03, text_bytes(name));
        Bytes m = p.next();
        ASSERT_EQ(m.size(), 11u) << name << ": " << to_hex(m);
        EXPECT_EQ(to_hex(Bytes(m.begin(), m.begin() + 3)), "04 00 08");
        EXPECT_TRUE(in_band(name, value_of(Bytes(m.begin() + 3, m.end()))));
    }
    // A name is compared whole, up to the longest that fits with its terminator.
    const Bytes unknown[] = {text_bytes("cpux"), text_bytes("CPU"), text_bytes("cpu "), Bytes(1023, 'c')};
    for (const Bytes& name : unknown) {
        p.send_message(0x03, name);
        EXPECT_EQ(to_hex(p.next()), UNKNOWN_METRIC) << name.size();
    }
    // A longer one does not fit: neither its header nor its payload is anything to the server.
    p.send_message(0x03, Bytes(1024, 'c'));
    EXPECT_TRUE(silent_for(p.fd.get(), 200));
    // The empty name: a lone header announcing no payload.
    p.send(hex("03 00 00"));
    EXPECT_EQ(to_hex(p.next()), UNKNOWN_METRIC);
    EXPECT_EQ(server->rest(), "");
}

TEST_F(DgramServer, TypesItDoesNotServeAreDroppedSilently)
{
    Peer p;
    const Bytes others[] = {hex("09 00 02"), hex("AA BB"), hex("02 00 00"), hex("04 00 00"), hex("06 00 00"),
                            hex("FF 00 00")};
    for (const Bytes& d : others)
        p.send(d);
    EXPECT_TRUE(silent_for(p.fd.get(), 300));
    p.send_message(0x01);
    EXPECT_EQ(to_hex(p.next()), "02 00 00");
    EXPECT_EQ(server->out(), BANNER);
}

TEST_F(DgramServer, OnlyAWholeDatagramIsAHeaderOrAPayload)
{
    Peer p;
    // Whole messages in one datagram each, and a ping with a byte past its header: each
    // begins with a header the server gets, and each is dropped.
    const Bytes longer[] = {hex("01 00 00 EE"), hex("03 00 03") + text_bytes("cpu"), subscribe_message("cpu", 100),
                            hex("07 00 00 00")};
    for (const Bytes& d : longer)
        p.send(d);
    EXPECT_TRUE(silent_for(p.fd.get(), 300));
    // Nor does one change a header's wait: a longer datagram, then a longer payload, are
    // dropped, and the payload of the announced length completes the message.
    p.send(hex("03 00 03"));
    p.send(hex("01 00 00 EE"));
    p.send(text_bytes("cpuXY"));
    p.send(text_bytes("cpu"));
    Bytes answer = p.next();
    ASSERT_EQ(answer.size(), 11u) << to_hex(answer);
    EXPECT_EQ(to_hex(Bytes(answer.begin(), answer.begin() + 3)), "04 00 08");
    EXPECT_TRUE(in_band("cpu", value_of(Bytes(answer.begin() + 3, answer.end()))));
    EXPECT_TRUE(silent_for(p.fd.get(), 200));
    EXPECT_EQ(server->out(), BANNER);
}

TEST_F(DgramServer, SubSecondSubscriptionIsPushedAboutTenTimesASecond)
{
    Peer p;
    p.subscribe("cpu", 200);
    ASSERT_TRUE(server->await(subscribed(p, "cpu", 200)));
    // The first push goes out in the same pass as the SUBSCRIBE.
    EXPECT_TRUE(is_cpu_push(p.next())) << "first push";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(is_cpu_push(p.next()));
    // About 20 in two seconds; the bounds leave room for a loaded machine.
    int pushes = pushes_within(p, 2000);
    EXPECT_GE(pushes, 10);
    EXPECT_LE(pushes, 30);
    EXPECT_EQ(server->rest(), "");
}

TEST_F(DgramServer, TwoSecondSubscriptionIsPushedAboutEveryTwoSeconds)
{
    Peer p;
    std::int64_t sent = monotonic_ms();
    p.subscribe("memory", 2000);
    ASSERT_TRUE(server->await(subscribed(p, "memory", 2000)));
    std::int64_t at[3];
    for (std::int64_t& t : at) {
        ASSERT_TRUE(is_push_of(p.next(3000), "memory"));
        t = monotonic_ms();
    }
    // The first comes more than one and at most two seconds on (the whole second counts from
    // the one the slot was filled in); the next ones two seconds apart, give or take a pass.
    EXPECT_GT(at[0] - sent, 950);
    EXPECT_LT(at[0] - sent, 2400);
    for (int i = 1; i < 3; ++i) {
        EXPECT_GT(at[i] - at[i - 1], 1700) << i;
        EXPECT_LT(at[i] - at[i - 1], 2400) << i;
    }
}

TEST_F(DgramServer, UnsubStopsThePushesOfThatClientOnly)
{
    Peer p, other;
    p.subscribe("cpu", 100);
    other.subscribe("cpu", 100);
    ASSERT_TRUE(server->await(subscribed(p, "cpu", 100) + subscribed(other, "cpu", 100)));
    ASSERT_TRUE(is_cpu_push(p.next()));

    p.send_message(0x07);
    ASSERT_TRUE(server->await("  <- UNSUB from " + p.where() + "\n"));
    // Anything already queued went out before the slot was cleared.
    p.drain();
    EXPECT_TRUE(silent_for(p.fd.get(), 500));
    other.drain();
    EXPECT_TRUE(is_cpu_push(other.next()));

    // A second UNSUB finds no slot: nothing happens, nothing is logged.
    p.send_message(0x07);
    p.send_message(0x01);
    EXPECT_EQ(to_hex(p.next()), "02 00 00");
    EXPECT_EQ(server->rest(), "");
}

TEST_F(DgramServer, SubscribeWithA63ByteNameIsDroppedAndA62ByteOneLogged)
{
    Peer p;
    p.subscribe(std::string(63, 'n'), 100);
    // A SUBSCRIBE shorter than its layout: n says 3 name bytes, the interval is missing.
    p.send_message(0x05, hex("03 63 70 75"));
    p.send_message(0x01);
    ASSERT_EQ(to_hex(p.next()), "02 00 00");
    EXPECT_EQ(server->out(), BANNER);

    std::string name62(62, 'n');
    p.subscribe(name62, 100);
    EXPECT_TRUE(server->await(subscribed(p, name62, 100)));
    // It names no metric, so it is never pushed.
    EXPECT_TRUE(silent_for(p.fd.get(), 300));
}

TEST_F(DgramServer, LoneHeaderStallsNobody)
{
    Peer subscriber, stray, other;
    subscriber.subscribe("cpu", 100);
    ASSERT_TRUE(server->await(subscribed(subscriber, "cpu", 100)));
    ASSERT_TRUE(is_cpu_push(subscriber.next()));

    // Announces three payload bytes that never come.
    stray.send(hex("03 00 03"));
    other.send_message(0x03, text_bytes("cpu"));
    Bytes m = other.next();
    EXPECT_EQ(to_hex(Bytes(m.begin(), m.begin() + std::min<std::size_t>(3, m.size()))), "04 00 08");
    subscriber.drain();
    EXPECT_GE(pushes_within(subscriber, 1000), 5);
    EXPECT_TRUE(silent_for(stray.fd.get(), 0));
}

TEST_F(DgramServer, InterleavedSendersAreEachAnsweredForTheirOwnMessage)
{
    Peer a, b, c;
    a.send(hex("03 00 03"));
    b.send(hex("03 00 04"));
    // A complete message from a third sender between the headers and their payloads, and
    // a datagram of A's awaited length from B.
    c.send(hex("01 00 00"));
    b.send(text_bytes("cpu"));
    a.send(text_bytes("cpu"));
    // B's payload in two pieces is none, and leaves B's wait for its whole payload.
    b.send(text_bytes("no"));
    b.send(text_bytes("pe"));
    b.send(text_bytes("nope"));

    EXPECT_EQ(to_hex(c.next()), "02 00 00");
    Bytes first = a.next();
    ASSERT_EQ(first.size(), 11u) << to_hex(first);
    EXPECT_EQ(to_hex(Bytes(first.begin(), first.begin() + 3)), "04 00 08");
    EXPECT_EQ(to_hex(b.next()), UNKNOWN_METRIC);
    for (const Peer* p : {&a, &b, &c})
        EXPECT_TRUE(silent_for(p->fd.get(), 100));
}

TEST_F(DgramServer, EmptyDatagramIsDroppedAndAbandonsItsSendersMessage)
{
    Peer p;
    p.send({});
    EXPECT_TRUE(silent_for(p.fd.get(), 200));
    // Without the empty datagram "cpu" would complete the METRIC_REQ as its payload.
    p.send(hex("03 00 03"));
    p.send({});
    p.send(text_bytes("cpu"));
    p.send(hex("01 00 00"));
    EXPECT_EQ(to_hex(p.next()), "02 00 00");
    EXPECT_TRUE(silent_for(p.fd.get(), 200));
}

TEST_F(DgramServer, PayloadAfterMoreThanASecondIsNotPairedWithTheStaleHeader)
{
    Peer p;
    p.send(hex("03 00 03"));
    // A deliberate gap inside the peer, longer than the server waits for a payload.
    ::usleep(1300 * 1000);
    p.send(text_bytes("cpu"));
    p.send(hex("01 00 00"));
    EXPECT_EQ(to_hex(p.next()), "02 00 00");
    EXPECT_TRUE(silent_for(p.fd.get(), 200));
}

TEST_F(DgramServer, ALostPayloadOrHeaderCostsOnlyItsOwnMessage)
{
    Peer p;
    // A METRIC_REQ whose payload was lost, then one whose header was, then a whole one: the
    // next header replaces the wait, and the lone payload is no header.
    p.send(hex("03 00 03"));
    p.send(hex("03 00 06"));
    p.send(text_bytes("memory"));
    p.send(text_bytes("cpu"));
    p.send_message(0x03, text_bytes("nope"));
    Bytes m = p.next();
    EXPECT_EQ(to_hex(Bytes(m.begin(), m.begin() + std::min<std::size_t>(3, m.size()))), "04 00 08");
    EXPECT_EQ(to_hex(p.next()), UNKNOWN_METRIC);
    EXPECT_TRUE(silent_for(p.fd.get(), 200));
    // A SUBSCRIBE whose header was lost: its payload is dropped, not taken for a header.
    Bytes sub(PAYLOAD_CAPACITY);
    sub.resize(encode_subscribe(sub, "cpu", 100));
    p.send(sub);
    p.send_message(0x01);
    EXPECT_EQ(to_hex(p.next()), "02 00 00");
    EXPECT_TRUE(silent_for(p.fd.get(), 200));
    EXPECT_EQ(server->rest(), "");
}

TEST_F(DgramServer, ABurstOfRequestsIsAnsweredOncePerClientAtItsOwnAddress)
{
    // More datagrams than the server takes in one pass, all waiting at once.
    std::vector<Peer> peers(40);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i % 3 == 0)
            peers[i].send_message(0x01);
        else
            peers[i].send_message(0x03, text_bytes(i % 3 == 1 ? "cpu" : "nope"));
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
        Bytes m = peers[i].next();
        if (i % 3 == 0)
            EXPECT_EQ(to_hex(m), "02 00 00") << i;
        else if (i % 3 == 1)
            EXPECT_EQ(to_hex(Bytes(m.begin(), m.begin() + std::min<std::size_t>(3, m.size()))), "04 00 08") << i;
        else
            EXPECT_EQ(to_hex(m), UNKNOWN_METRIC) << i;
    }
    for (const Peer& p : peers)
        EXPECT_TRUE(silent_for(p.fd.get(), 0));
    EXPECT_TRUE(silent_for(peers.back().fd.get(), 100));
    EXPECT_EQ(server->rest(), "");
}

TEST_F(DgramServer, ClientsThatLeaveBeforeTheirAnswerCostASubscriberNothing)
{
    Peer subscriber;
    subscriber.subscribe("cpu", 200);
    ASSERT_TRUE(server->await(subscribed(subscriber, "cpu", 200)));
    ASSERT_TRUE(is_cpu_push(subscriber.next()));
    for (int i = 0; i < 6; ++i) {
        {
            Peer leaving;
            if (i % 2 == 0)
                leaving.send_message(0x01);
            else
                leaving.send_message(0x03, text_bytes("cpu"));
        }
        // The answer meets a closed port; the report that comes back is about that client
        // alone, so every push to the subscriber still arrives whole: header, then a payload
        // of the length it announced.
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(is_cpu_push(subscriber.next())) << "client " << i << ", push " << k;
    }
    EXPECT_EQ(server->rest(), "");
}

TEST_F(DgramServer, FortyClientsThatSubscribeAndVanishEachGetTheirPushes)
{
    Peer live;
    live.subscribe("disk", 100);
    ASSERT_TRUE(server->await(subscribed(live, "disk", 100)));
    for (int i = 0; i < 40; ++i) {
        Peer gone;
        // A vanished client's slot is freed when its next push, a gap after the last, is
        // refused: while the table is full of those, a new client may have to ask again.
        bool taken = false;
        for (std::int64_t end = monotonic_ms() + DEADLINE_MS; !taken && monotonic_ms() < end;) {
            gone.subscribe("cpu", 100);
            taken = server->await(subscribed(gone, "cpu", 100), 300);
        }
        ASSERT_TRUE(taken) << "client " << i;
        ASSERT_TRUE(is_cpu_push(gone.next())) << "client " << i;
        // Closes without UNSUB.
    }
    // The one that stayed keeps its slot and its pushes.
    live.drain();
    EXPECT_TRUE(is_push_of(live.next(), "disk"));
    EXPECT_EQ(server->rest(), "");
}

}  // namespace
