#include "wire/dgram.h"

#include <sys/socket.h>

#include <array>
#include <cstring>

#include "tests/harness.h"
#include "wire/fd.h"

namespace {

// Two real loopback UDP endpoints in this test's own network.
struct Link {
    Fd a{udp_socket()}, b{udp_socket()};
    // Declared after the sockets because members are initialized in declaration order, and an
    // address can only be read from an open socket.
    sockaddr_in to_a = local_address(a.get()), to_b = local_address(b.get());
};

sockaddr_in endpoint(std::uint16_t port)
{
    sockaddr_in a = server_address();
    a.sin_port = htons(port);
    return a;
}

TEST(SendTo, HeaderAndPayloadAreSeparateDatagrams)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    send_to(l.a.get(), l.to_b, MessageType::PING);
    send_to(l.a.get(), l.to_b, MessageType::METRIC_REQ, as_bytes("cpu"));
    std::uint8_t push[PAYLOAD_CAPACITY];
    std::size_t n = encode_push(push, "cpu", 42.5);
    send_to(l.a.get(), l.to_b, MessageType::PUSH, std::span(push, n));

    // Three messages make five datagrams, as PING has no payload. A header is the type and a
    // two-byte length, high byte first. The PUSH length 0C is 12: one byte for the name's length,
    // three for "cpu" and eight for 42.5 as a double, low byte first.
    const char* expected[] = {"01 00 00", "03 00 03", "63 70 75", "06 00 0C",
                              "03 63 70 75 00 00 00 00 00 40 45 40"};
    for (const char* want : expected) {
        Bytes got;
        ASSERT_TRUE(recv_datagram_within(l.b.get(), got));
        EXPECT_EQ(to_hex(got), want);
    }
}

TEST(RecvFromExact, JoinsDatagramsAndCutsLongOnes)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    // A header datagram longer than 3 bytes gives its first 3; the rest is lost.
    send_datagram(l.a.get(), hex("03 00 03 63 70 75"), l.to_b);
    // The payload then comes as 2 + 1 bytes.
    send_datagram(l.a.get(), text_bytes("cp"), l.to_b);
    send_datagram(l.a.get(), text_bytes("u"), l.to_b);

    std::uint8_t head[HEADER_SIZE], payload[3];
    ASSERT_EQ(recv_from_exact(l.b.get(), head), 3);
    EXPECT_EQ(to_hex(Bytes(head, head + 3)), "03 00 03");
    ASSERT_EQ(recv_from_exact(l.b.get(), payload), 3);
    EXPECT_EQ(as_text(payload), "cpu");
}

TEST(RecvFromExact, ServerFormReportsThePayloadsSender)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    Fd c{udp_socket()};
    send_datagram(l.a.get(), hex("03 00 03"), l.to_b);
    send_datagram(c.get(), text_bytes("cpu"), l.to_b);

    sockaddr_in sender{};
    std::uint8_t head[HEADER_SIZE], payload[3];
    ASSERT_EQ(recv_from_exact(l.b.get(), head, sender), 3);
    EXPECT_TRUE(same_endpoint(sender, l.to_a));
    ASSERT_EQ(recv_from_exact(l.b.get(), payload, sender), 3);
    EXPECT_TRUE(same_endpoint(sender, local_address(c.get())));
}

TEST(RecvFromExact, EmptyDatagramFails)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    send_datagram(l.a.get(), {}, l.to_b);
    std::uint8_t head[HEADER_SIZE];
    EXPECT_EQ(recv_from_exact(l.b.get(), head), -1);
}

TEST(Outbox, QueuedMessagesLeaveInOneCallAsHeaderAndPayloadDatagrams)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    Fd c{udp_socket()};
    sockaddr_in to_c = local_address(c.get());
    Outbox box;
    std::uint8_t push[PAYLOAD_CAPACITY];
    std::size_t n = encode_push(push, "cpu", 42.5);
    ASSERT_TRUE(queue_message(box, l.to_b, MessageType::PONG));
    ASSERT_TRUE(queue_message(box, to_c, MessageType::METRIC_REQ, as_bytes("cpu")));
    ASSERT_TRUE(queue_message(box, l.to_b, MessageType::PUSH, std::span(push, n)));
    // The count is of datagrams, not messages: one for PONG and two each for METRIC_REQ and PUSH.
    EXPECT_EQ(box.count, 5u);
    EXPECT_EQ(send_queued(l.a.get(), box, 0), 5);

    // The queue mixes two destinations, and each receiver must get its own datagrams, still in the
    // order they were queued.
    const char* to_b[] = {"02 00 00", "06 00 0C", "03 63 70 75 00 00 00 00 00 40 45 40"};
    for (const char* want : to_b) {
        Bytes got;
        ASSERT_TRUE(recv_datagram_within(l.b.get(), got));
        EXPECT_EQ(to_hex(got), want);
    }
    const char* to_c_[] = {"03 00 03", "63 70 75"};
    for (const char* want : to_c_) {
        Bytes got;
        ASSERT_TRUE(recv_datagram_within(c.get(), got));
        EXPECT_EQ(to_hex(got), want);
    }
    // Sending from an index sends only the rest.
    EXPECT_EQ(send_queued(l.a.get(), box, 3), 2);
    // The index counts datagrams as well: 0 is the PONG, 1 and 2 the METRIC_REQ, 3 and 4 the PUSH,
    // so 3 starts at the PUSH header. The same entries can be sent again because sending does not
    // empty the box.
    Bytes got;
    ASSERT_TRUE(recv_datagram_within(l.b.get(), got));
    EXPECT_EQ(to_hex(got), "06 00 0C");
}

TEST(Outbox, AMessageThatDoesNotFitWholeIsRefusedWhole)
{
    Outbox box;
    sockaddr_in to = endpoint(1000);
    for (std::size_t i = 0; i + 1 < OUTBOX_DATAGRAMS; ++i)
        ASSERT_TRUE(queue_message(box, to, MessageType::PONG)) << i;
    // One datagram left: a message with a payload needs two.
    EXPECT_FALSE(queue_message(box, to, MessageType::METRIC_REQ, as_bytes("cpu")));
    EXPECT_EQ(box.count, OUTBOX_DATAGRAMS - 1);
    EXPECT_TRUE(queue_message(box, to, MessageType::PONG));
    EXPECT_FALSE(queue_message(box, to, MessageType::PONG));

    Outbox small;
    Bytes big(OUTBOX_BYTES - HEADER_SIZE, 'x');
    EXPECT_FALSE(queue_message(small, to, MessageType::ERROR, Bytes(big.size() + 1, 'x')));
    EXPECT_EQ(small.count, 0u);
    EXPECT_EQ(small.used, 0u);
    ASSERT_TRUE(queue_message(small, to, MessageType::ERROR, big));
    EXPECT_FALSE(queue_message(small, to, MessageType::PONG));

    // Giving up a header gives up its payload with it; a lone header or payload is one step.
    EXPECT_EQ(past_message(small, 0), 2u);
    EXPECT_EQ(past_message(small, 1), 2u);
    EXPECT_EQ(past_message(box, 5), 6u);
}

TEST(RecvBatch, TakesWhatIsWaitingInOneCallWithTrueSizesAndSenders)
{
    REQUIRE_PRIVATE_NETWORK();
    Link l;
    Fd c{udp_socket()};
    send_datagram(l.a.get(), hex("03 00 03"), l.to_b);
    send_datagram(c.get(), {}, l.to_b);
    // Larger than a receive buffer, so its bytes are cut to PAYLOAD_CAPACITY while `size` still
    // says 2000. That difference is how a cut datagram can be told from a whole one.
    send_datagram(l.a.get(), Bytes(2000, 'x'), l.to_b);
    send_datagram(c.get(), text_bytes("cpu"), l.to_b);
    std::array<DatagramBuffer, 3> buffers;
    std::array<Datagram, 3> got;
    // Three places: the fourth waits for the next call.
    ASSERT_EQ(recv_batch(l.b.get(), buffers, got), 3);
    EXPECT_EQ(to_hex(Bytes(got[0].bytes.begin(), got[0].bytes.end())), "03 00 03");
    EXPECT_TRUE(same_endpoint(got[0].from, l.to_a));
    // An empty datagram takes a place of its own and keeps its sender, since it has a meaning to
    // the assembler: it abandons that sender's wait.
    EXPECT_EQ(got[1].size, 0u);
    EXPECT_TRUE(same_endpoint(got[1].from, local_address(c.get())));
    EXPECT_EQ(got[2].size, 2000u);
    EXPECT_EQ(got[2].bytes.size(), PAYLOAD_CAPACITY);
    ASSERT_EQ(recv_batch(l.b.get(), buffers, got), 1);
    EXPECT_EQ(as_text(got[0].bytes), "cpu");

    // Nothing waiting: at once without `wait`, after the receive timeout with it.
    EXPECT_EQ(recv_batch(l.b.get(), buffers, got), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The socket's receive timeout is what ends a call with `wait` when nothing arrives; here that
    // is 50 ms.
    timeval timeout{.tv_sec = 0, .tv_usec = 50 * 1000};
    ASSERT_EQ(::setsockopt(l.b.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    EXPECT_EQ(recv_batch(l.b.get(), buffers, got, true), -1);
    EXPECT_EQ(errno, EAGAIN);
    send_datagram(l.a.get(), hex("01 00 00"), l.to_b);
    // With one datagram there, a waiting call returns it at once and does not hold out for all
    // three places.
    EXPECT_EQ(recv_batch(l.b.get(), buffers, got, true), 1);
}

// The assembler is fed datagrams directly, with the clock passed in.
struct Assembler {
    // Four places, so that a fifth waiting sender already overflows the table.
    std::array<PendingMessage, 4> table{};
    MessageHeader header{};
    std::uint8_t payload[PAYLOAD_CAPACITY];

    ReadOutcome feed(const sockaddr_in& from, const Bytes& bytes, std::int64_t now = 0, std::size_t size = SIZE_MAX,
                     PayloadUse use = PayloadUse::TEXT)
    {
        Datagram d{from, size == SIZE_MAX ? bytes.size() : size, bytes};
        return assemble_message(table, d, now, header, payload, use);
    }
    std::string text(ReadOutcome n) const { return std::string(reinterpret_cast<const char*>(payload), n); }
};

TEST(AssembleMessage, PairsEachPayloadWithItsOwnSendersHeader)
{
    Assembler s;
    sockaddr_in a = endpoint(1000), b = endpoint(2000);
    EXPECT_EQ(s.feed(a, hex("03 00 03")), -1);
    EXPECT_EQ(s.feed(b, hex("03 00 06")), -1);
    ReadOutcome n = s.feed(a, text_bytes("cpu"));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(s.text(n), "cpu");
    n = s.feed(b, text_bytes("memory"));
    ASSERT_EQ(n, 6);
    EXPECT_EQ(s.text(n), "memory");
}

TEST(AssembleMessage, OneSenderKeepsTheDatagramRules)
{
    Assembler s;
    sockaddr_in a = endpoint(1000);
    // Zero length: complete with the header.
    EXPECT_EQ(s.feed(a, hex("01 00 00")), 0);
    EXPECT_EQ(s.header.type, 0x01);
    // Header cut to 3 bytes; payload joined from 2 + 1; header itself split 1 + 2.
    EXPECT_EQ(s.feed(a, hex("03 00 03 78 78")), -1);
    EXPECT_EQ(s.feed(a, text_bytes("up")), -1);
    EXPECT_EQ(s.text(s.feed(a, text_bytes("t"))), "upt");
    EXPECT_EQ(s.feed(a, hex("03")), -1);
    EXPECT_EQ(s.feed(a, hex("00 01")), -1);
    // A payload datagram longer than what is missing gives only that much.
    EXPECT_EQ(s.text(s.feed(a, text_bytes("disk"))), "d");
}

TEST(AssembleMessage, StaleHeaderIsForgottenAndEmptyDatagramAbandons)
{
    Assembler s;
    sockaddr_in a = endpoint(1000);
    EXPECT_EQ(s.feed(a, hex("03 00 03"), 0), -1);
    // After the wait bound the next datagram is a header of its own.
    EXPECT_EQ(s.feed(a, hex("01 00 00"), PAYLOAD_WAIT_MS + 1), 0);
    EXPECT_EQ(s.header.type, 0x01);

    EXPECT_EQ(s.feed(a, hex("03 00 03"), 10), -1);
    EXPECT_EQ(s.feed(a, {}, 11), -1);
    EXPECT_EQ(s.feed(a, hex("02 00 00"), 12), 0);
    EXPECT_EQ(s.header.type, 0x02);
}

TEST(AssembleMessage, PayloadWaitCountsFromTheHeaderWhateverFollows)
{
    Assembler s;
    sockaddr_in a = endpoint(1000);
    // A lone PUSH payload taken for a header announces 0x6370 bytes; whole messages follow.
    EXPECT_EQ(s.feed(a, hex("03 63 70 75 00 00 00 00 00 40 45 40"), 0), -1);
    for (std::int64_t t = 200; t <= PAYLOAD_WAIT_MS; t += 200)
        EXPECT_EQ(s.feed(a, hex("02 00 00"), t), -1) << t;
    // Past the bound counted from that header, the next datagram is a header again.
    EXPECT_EQ(s.feed(a, hex("02 00 00"), PAYLOAD_WAIT_MS + 1), 0);
    EXPECT_EQ(s.header.type, 0x02);
}

TEST(AssembleMessage, FullTableGivesUpTheOldestWaiter)
{
    Assembler s;
    for (std::uint16_t port = 1; port <= 4; ++port)
        EXPECT_EQ(s.feed(endpoint(port), hex("03 00 03"), port), -1);
    // A fifth sender takes the place of the first.
    EXPECT_EQ(s.feed(endpoint(5), hex("03 00 03"), 5), -1);
    EXPECT_EQ(s.text(s.feed(endpoint(2), text_bytes("cpu"), 6)), "cpu");
    // Port 1's header is gone, so its "payload" is now read as a header.
    EXPECT_EQ(s.feed(endpoint(1), hex("01 00 00"), 7), 0);
}

TEST(AssembleMessage, OversizedPayloadIsConsumedAndCut)
{
    Assembler s;
    sockaddr_in a = endpoint(1000);
    ASSERT_EQ(s.feed(a, hex("03 07 D0")), -1);  // 2000 bytes announced
    Bytes part(PAYLOAD_CAPACITY, 'x');
    // The receive buffer held 1024 bytes of a 2000-byte datagram: all 2000 count.
    EXPECT_EQ(s.feed(a, part, 0, 2000), static_cast<ReadOutcome>(PAYLOAD_CAPACITY - 1));
    EXPECT_EQ(s.feed(a, hex("01 00 00")), 0);
}

TEST(AssembleMessage, OnlyATextPayloadGivesUpABytesRoomForItsTerminator)
{
    struct Case {
        std::size_t announced;
        PayloadUse use;
        ReadOutcome kept;
    } cases[] = {
        {1023, PayloadUse::TEXT, 1023},
        {1024, PayloadUse::TEXT, 1023},
        {1024, PayloadUse::BYTES, 1024},
        {2000, PayloadUse::BYTES, 1024},
    };
    for (const Case& c : cases) {
        Assembler s;
        sockaddr_in a = endpoint(1000);
        auto n = static_cast<std::uint16_t>(c.announced);
        ASSERT_EQ(s.feed(a, {0xFF, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)}), -1);
        EXPECT_EQ(s.feed(a, Bytes(PAYLOAD_CAPACITY, 'e'), 0, c.announced, c.use), c.kept) << c.announced;
    }
}

}  // namespace
