/*
 * Checks how messages travel as UDP datagrams: sending splits header from payload, batch receiving
 * drains what is queued, and assembly pairs the two again for each sender. The sending and
 * receiving tests use real loopback sockets, while the assembly tests pass in datagrams, sender
 * addresses and the clock by hand, so expiry and eviction can be tested to the millisecond. In
 * assembly, -1 means nothing was completed, 0 a whole message without payload, and a positive
 * result is the payload's length. Waits persist in the table between feeds, so the order of the
 * feeds within a test is part of what it checks.
 */
#include "wire/dgram.h"

#include <sys/socket.h>

#include <array>
#include <cstring>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

// Two real loopback UDP endpoints in this test's own network.
struct Link {
    Fd a{udp_socket()}, b{udp_socket()};
    // Must stay below the sockets: members are initialised in declaration order, and these read
    // the addresses of `a` and `b`.
    sockaddr_in to_a = local_address(a.get()), to_b = local_address(b.get());
};

TEST(SendTo, HeaderAndPayloadAreSeparateDatagrams)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    send_to(l.a.get(), l.to_b, MessageType::PING);
    send_to(l.a.get(), l.to_b, MessageType::METRIC_REQ, as_bytes("cpu"));
    std::uint8_t push[PAYLOAD_CAPACITY];
    // The encoded push is a length byte, the name and an 8-byte double: 1 + 3 + 8 = 12, the 00 0C
    // in its header. 42.5 is 0x4045400000000000, sent low byte first as 00 00 00 00 00 40 45 40.
    std::size_t n = encode_push(push, "cpu", 42.5);
    send_to(l.a.get(), l.to_b, MessageType::PUSH, std::span(push, n));

    // Three messages make five datagrams, because PING has no payload and must not be followed by
    // an empty datagram. An empty one would be read here in place of METRIC_REQ's header.
    const char* expected[] = {"01 00 00", "03 00 03", "63 70 75", "06 00 0C",
                              "03 63 70 75 00 00 00 00 00 40 45 40"};
    for (const char* want : expected) {
        Bytes got;
        ASSERT_TRUE(recv_datagram_within(l.b.get(), got));
        EXPECT_EQ(to_hex(got), want);
    }
}

TEST(RecvBatch, TakesWhatIsWaitingInOneCallWithTrueSizesAndSenders)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    Fd c{udp_socket()};
    send_datagram(l.a.get(), hex("03 00 03"), l.to_b);
    // An empty datagram is a real arrival: it has to take a place in the batch with size 0, and
    // must not be mistaken for an end of input.
    send_datagram(c.get(), {}, l.to_b);
    send_datagram(l.a.get(), Bytes(2000, 'x'), l.to_b);
    send_datagram(c.get(), text_bytes("cpu"), l.to_b);
    std::array<DatagramBuffer, 3> buffers;
    std::array<Datagram, 3> got;
    // Three places: the fourth waits for the next call.
    ASSERT_EQ(recv_batch(l.b.get(), buffers, got), 3);
    EXPECT_EQ(to_hex(Bytes(got[0].bytes.begin(), got[0].bytes.end())), "03 00 03");
    EXPECT_TRUE(same_endpoint(got[0].from, l.to_a));
    EXPECT_EQ(got[1].size, 0u);
    EXPECT_TRUE(same_endpoint(got[1].from, local_address(c.get())));
    // `size` keeps the length that was sent while `bytes` stops at the buffer's capacity. The
    // difference between them is how a receiver can tell that a datagram was cut.
    EXPECT_EQ(got[2].size, 2000u);
    EXPECT_EQ(got[2].bytes.size(), PAYLOAD_CAPACITY);
    ASSERT_EQ(recv_batch(l.b.get(), buffers, got), 1);
    EXPECT_EQ(as_text(got[0].bytes), "cpu");

    // Nothing waiting: at once without `wait`, after the receive timeout with it.
    EXPECT_EQ(recv_batch(l.b.get(), buffers, got), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Without a receive timeout, a waiting call on an empty blocking socket would never return and
    // the test would hang.
    timeval timeout{.tv_sec = 0, .tv_usec = 50 * 1000};
    ASSERT_EQ(::setsockopt(l.b.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    EXPECT_EQ(recv_batch(l.b.get(), buffers, got, true), -1);
    EXPECT_EQ(errno, EAGAIN);
    send_datagram(l.a.get(), hex("01 00 00"), l.to_b);
    // One datagram is enough to end the wait, although there are places for three.
    EXPECT_EQ(recv_batch(l.b.get(), buffers, got, true), 1);
}

// The assembler is fed datagrams directly, with the clock passed in.
struct Assembler {
    std::span<const Acceptable> gets = SERVER_GETS;
    // Four places: the full-table test below relies on this number to force an eviction with its
    // fifth sender.
    std::array<PendingMessage, 4> table{};
    MessageHeader header{};
    std::uint8_t payload[PAYLOAD_CAPACITY];

    // `size` is the datagram's true size, when the receive buffer held only part of it.
    ReadOutcome feed(const sockaddr_in& from, const Bytes& bytes, std::int64_t now = 0, std::size_t size = SIZE_MAX)
    {
        // SIZE_MAX stands for "not cut", since 0 is a size that a test may really mean.
        Datagram d{from, size == SIZE_MAX ? bytes.size() : size, bytes};
        return assemble_message(table, gets, d, now, header, payload);
    }
    // `n` must be a completed length. A -1 converted to a string size would be enormous, and
    // constructing the string would throw.
    std::string text(ReadOutcome n) const { return std::string(reinterpret_cast<const char*>(payload), n); }
};

// The senders differ by port alone, so a wait has to be keyed by the whole endpoint. B's stray
// "cpu" neither completes A's wait for 3 bytes nor ends B's own wait for 6, and the reported
// header is A's although B's arrived later.
TEST(AssembleMessage, PairsEachPayloadWithItsOwnSendersHeader)
{
    Assembler s;
    sockaddr_in a = loopback_at(1000), b = loopback_at(2000);
    EXPECT_EQ(s.feed(a, hex("03 00 03")), -1);
    EXPECT_EQ(s.feed(b, hex("03 00 06")), -1);
    // Another sender's datagram of the awaited length is no payload of A's.
    EXPECT_EQ(s.feed(b, text_bytes("cpu")), -1);
    ReadOutcome n = s.feed(a, text_bytes("cpu"));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(s.header.type, 0x03);
    EXPECT_EQ(s.text(n), "cpu");
    n = s.feed(b, text_bytes("memory"));
    ASSERT_EQ(n, 6);
    EXPECT_EQ(s.text(n), "memory");
}

// One sender's datagrams in turn, each with what it completes: the payload length, or -1.
struct Step {
    const char* hex_bytes;
    ReadOutcome completes;
};

void expect_steps(Assembler& s, std::initializer_list<Step> steps, const char* what)
{
    // One sender and a clock that stays at 0, so no wait in these cases can end by expiring.
    sockaddr_in a = loopback_at(1000);
    int i = 0;
    for (const Step& step : steps)
        EXPECT_EQ(s.feed(a, hex(step.hex_bytes)), step.completes) << what << ", datagram " << i++;
}

TEST(AssembleMessage, EachDatagramIsAWholeHeaderOrAWholePayloadOrNothing)
{
    // Accepted and refused headers with a payload length both give -1, so a case tells them apart
    // by what the next datagram completes. Three bytes are tried as a header first and as a
    // payload second: after 03 00 03, 01 00 00 is a PING, but 02 00 00, which a server does not
    // get, completes the 3-byte payload. For SUBSCRIBE the bounds are 5 (empty name) and 255 + 5 =
    // 260, or 01 04; 4 and 261 are refused.
    const struct {
        const char* what;
        std::initializer_list<Step> steps;
    } cases[] = {
        {"a message without payload is its header alone", {{"01 00 00", 0}, {"07 00 00", 0}}},
        {"a header with more than 3 bytes is none", {{"03 00 03 63 70 75", -1}, {"63 70 75", -1}}},
        {"payload pieces are not joined, and cost the wait nothing",
         {{"03 00 03", -1}, {"63 70", -1}, {"75", -1}, {"63 70 75", 3}}},
        {"a longer payload is not cut", {{"03 00 03", -1}, {"63 70 75 78", -1}, {"63 70 75", 3}}},
        {"a payload comes once", {{"03 00 03", -1}, {"63 70 75", 3}, {"63 70 75", -1}}},
        {"a lone payload is nothing", {{"6D 65 6D 6F 72 79", -1}, {"01 00 00", 0}}},
        {"a duplicated header awaits one payload", {{"03 00 03", -1}, {"03 00 03", -1}, {"63 70 75", 3}}},
        {"a header replaces the wait, though its bytes fit it",
         {{"03 00 03", -1}, {"01 00 00", 0}, {"63 70 75", -1}}},
        {"a header replaces the wait of another length",
         {{"03 00 03", -1}, {"03 00 06", -1}, {"63 70 75", -1}, {"75 70 74 69 6D 65", 6}}},
        {"types the server does not get are no headers",
         {{"02 00 00", -1}, {"04 00 08", -1}, {"09 00 00", -1}, {"42 00 03", -1}, {"63 70 75", -1}}},
        {"a header that is no header leaves the wait alone", {{"03 00 04", -1}, {"02 00 00", -1}, {"6E 6F 70 65", 4}}},
        {"3 bytes that are no header can be a payload", {{"03 00 03", -1}, {"02 00 00", 3}}},
        {"PING and UNSUB carry nothing", {{"01 00 02", -1}, {"AA BB", -1}, {"07 00 01", -1}, {"AA", -1}}},
        {"SUBSCRIBE is n + 5 bytes, n a byte",
         {{"05 00 04", -1}, {"05 01 05", -1}, {"05 01 04", -1}, {"05 00 05", -1}, {"00 00 00 00 64", 5}}},
        {"a name fits with room for its terminator", {{"03 04 00", -1}, {"03 03 FF", -1}}},
    };
    for (const auto& c : cases) {
        // A fresh table for each case, so that a wait left open by one cannot swallow the next
        // one's datagrams.
        Assembler s;
        expect_steps(s, c.steps, c.what);
    }
}

TEST(AssembleMessage, AClientGetsAnswersAndPushesOfTheirLayoutsLengths)
{
    // PUSH runs from 9 bytes (empty name) to 255 + 9 = 264, or 01 08, so 8 and 265 are refused. In
    // the last case 04 00 announces 1024 bytes, one more than an ERROR may carry.
    const struct {
        const char* what;
        std::initializer_list<Step> steps;
    } cases[] = {
        {"requests are no headers to a client", {{"01 00 00", -1}, {"03 00 03", -1}, {"63 70 75", -1}}},
        {"PONG", {{"02 00 00", 0}, {"02 00 01", -1}, {"AA", -1}}},
        {"METRIC is 8 bytes",
         {{"04 00 07", -1}, {"00 00 00 00 00 40 45", -1}, {"04 00 08", -1}, {"00 00 00 00 00 40 45 40", 8}}},
        {"a lone or duplicated value is nothing",
         {{"00 00 00 00 00 40 45 40", -1}, {"04 00 08", -1}, {"00 00 00 00 00 40 45 40", 8},
          {"00 00 00 00 00 40 45 40", -1}}},
        {"PUSH is n + 9 bytes", {{"06 00 08", -1}, {"06 01 09", -1}, {"06 01 08", -1}, {"06 00 09", -1},
                                 {"00 00 00 00 00 00 00 00 00", 9}}},
        {"an unknown type is no header", {{"42 00 00", -1}, {"00 00 00", -1}}},
        {"ERROR of up to 1023 bytes", {{"FF 04 00", -1}, {"FF 00 00", 0}}},
    };
    for (const auto& c : cases) {
        Assembler s;
        // Has to be set before the first feed, as the accepted types are consulted when a header
        // arrives.
        s.gets = CLIENT_GETS;
        expect_steps(s, c.steps, c.what);
    }
}

TEST(AssembleMessage, LongestPayloadsThatFitAreTakenWhole)
{
    Assembler s;
    sockaddr_in a = loopback_at(1000);
    // 03 FF is 3 * 256 + 255 = 1023.
    ASSERT_EQ(s.feed(a, hex("03 03 FF")), -1);
    EXPECT_EQ(s.feed(a, Bytes(1023, 'n')), 1023);
    // A receive buffer that held only part of a datagram: no payload, and the wait goes on.
    ASSERT_EQ(s.feed(a, hex("03 03 FF")), -1);
    // The true size matches the announced 1023, but only 1000 bytes are at hand. Comparing sizes
    // alone would hand out a payload with a missing end.
    EXPECT_EQ(s.feed(a, Bytes(1000, 'n'), 0, 1023), -1);
    EXPECT_EQ(s.feed(a, Bytes(1023, 'n')), 1023);

    // The caller's buffer bounds what a header may announce, whatever its type allows.
    PendingMessage table[1]{};
    MessageHeader header{};
    // Eight bytes are one too few for the announced ERROR of 9 and exactly enough for a METRIC, so
    // both sides of the bound are checked.
    std::uint8_t payload[8];
    Bytes error = hex("FF 00 09");
    Datagram head{a, 3, error};
    EXPECT_EQ(assemble_message(table, CLIENT_GETS, head, 0, header, payload), -1);
    Bytes nine(9, 'e');
    EXPECT_EQ(assemble_message(table, CLIENT_GETS, Datagram{a, 9, nine}, 0, header, payload), -1);
    Bytes metric = hex("04 00 08"), value(8, 0x40);
    EXPECT_EQ(assemble_message(table, CLIENT_GETS, Datagram{a, 3, metric}, 0, header, payload), -1);
    EXPECT_EQ(assemble_message(table, CLIENT_GETS, Datagram{a, 8, value}, 0, header, payload), 8);
}

TEST(AssembleMessage, PayloadWaitCountsFromTheLatestHeader)
{
    Assembler s;
    sockaddr_in a = loopback_at(1000);
    // Just in time, and just too late.
    EXPECT_EQ(s.feed(a, hex("03 00 03"), 0), -1);
    // The limit is inclusive: a payload exactly PAYLOAD_WAIT_MS old still counts, and one
    // millisecond more is too late.
    EXPECT_EQ(s.feed(a, text_bytes("cpu"), PAYLOAD_WAIT_MS), 3);
    EXPECT_EQ(s.feed(a, hex("03 00 03"), 0), -1);
    EXPECT_EQ(s.feed(a, text_bytes("cpu"), PAYLOAD_WAIT_MS + 1), -1);

    // A header that replaces a wait starts its own, however long the old one had run.
    EXPECT_EQ(s.feed(a, hex("03 00 03"), 10'000), -1);
    EXPECT_EQ(s.feed(a, hex("03 00 03"), 10'900), -1);
    // The payload comes 600 ms after the second header but 1500 ms after the first, so it
    // completes only if the second restarted the clock.
    EXPECT_EQ(s.feed(a, text_bytes("cpu"), 11'500), 3);

    // What is dropped meanwhile stretches no wait.
    EXPECT_EQ(s.feed(a, hex("03 00 03"), 20'000), -1);
    // Four bytes are neither a header nor the awaited 3-byte payload. If dropping them refreshed
    // the wait, the late "cpu" below would be accepted.
    for (std::int64_t t = 20'200; t <= 20'000 + PAYLOAD_WAIT_MS; t += 200)
        EXPECT_EQ(s.feed(a, hex("02 00 00 00"), t), -1) << t;
    EXPECT_EQ(s.feed(a, text_bytes("cpu"), 20'001 + PAYLOAD_WAIT_MS), -1);
}

// Unlike a payload of the wrong length, which leaves the wait open, an empty datagram closes it.
// B's wait must be untouched.
TEST(AssembleMessage, EmptyDatagramAbandonsItsSendersWait)
{
    Assembler s;
    sockaddr_in a = loopback_at(1000), b = loopback_at(2000);
    EXPECT_EQ(s.feed(a, hex("03 00 03")), -1);
    EXPECT_EQ(s.feed(b, hex("03 00 03")), -1);
    EXPECT_EQ(s.feed(a, {}), -1);
    EXPECT_EQ(s.feed(a, text_bytes("cpu")), -1);
    EXPECT_EQ(s.feed(b, text_bytes("cpu")), 3);
}

TEST(AssembleMessage, FullTableGivesUpTheOldestWaiter)
{
    Assembler s;
    // The port doubles as the time, which gives the four waits distinct ages and makes port 1 the
    // oldest.
    for (std::uint16_t port = 1; port <= 4; ++port)
        EXPECT_EQ(s.feed(loopback_at(port), hex("03 00 03"), port), -1);
    // A fifth sender takes the place of the first.
    EXPECT_EQ(s.feed(loopback_at(5), hex("03 00 03"), 5), -1);
    EXPECT_EQ(s.text(s.feed(loopback_at(2), text_bytes("cpu"), 6)), "cpu");
    EXPECT_EQ(s.feed(loopback_at(1), text_bytes("cpu"), 7), -1);
    EXPECT_EQ(s.text(s.feed(loopback_at(5), text_bytes("cpu"), 8)), "cpu");
    // A sender holds one place, however many headers it sends.
    for (std::int64_t t = 10; t < 20; ++t)
        EXPECT_EQ(s.feed(loopback_at(6), hex("03 00 03"), t), -1);
    // Completing ports 2 and 5 left two places free. Had port 6's ten headers taken a place each,
    // they would have filled those and then pushed out the older waits of ports 3 and 4.
    EXPECT_EQ(s.text(s.feed(loopback_at(3), text_bytes("cpu"), 21)), "cpu");
    EXPECT_EQ(s.text(s.feed(loopback_at(4), text_bytes("cpu"), 22)), "cpu");
}

}  // namespace
