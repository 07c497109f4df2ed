/*
 * Checks message sending and receiving over real local socket pairs, where a message is a type
 * byte, a two-byte length with the high byte first, then the payload. The send tests look at the
 * raw bytes, the write boundaries and the result once the peer has closed. The receive tests feed
 * hand-built bytes in, sometimes from a second thread, and check the returned count, the header
 * fields and the position in the stream afterwards.
 */
#include "wire/stream.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/harness.h"
#include "wire/fd.h"

namespace {

struct Pair {
    Fd a, b;
    explicit Pair(int type = SOCK_STREAM)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

Bytes sent_bytes(MessageType type, const Bytes& payload)
{
    Pair p;
    EXPECT_EQ(send_message(p.a.get(), type, payload), 0);
    Bytes got;
    // The 3 is the header: for "cpu" this asks for 3 + 3 = 6 bytes.
    EXPECT_TRUE(read_bytes(p.b.get(), 3 + payload.size(), got));
    return got;
}

TEST(SendMessage, WorkedEncodingsOnTheWire)
{
    struct Case {
        MessageType type;
        Bytes payload;
        const char* wire;
    } cases[] = {
        {MessageType::PING, {}, "01 00 00"},
        {MessageType::PONG, {}, "02 00 00"},
        {MessageType::UNSUB, {}, "07 00 00"},
        {MessageType::METRIC_REQ, text_bytes("cpu"), "03 00 03 63 70 75"},
        {MessageType::SUBSCRIBE, hex("03 63 70 75 00 00 03 E8"), "05 00 08 03 63 70 75 00 00 03 E8"},
        {MessageType::METRIC, hex("00 00 00 00 00 40 45 40"), "04 00 08 00 00 00 00 00 40 45 40"},
        {MessageType::ERROR, text_bytes("Unknown metric"),
         "FF 00 0E 55 6E 6B 6E 6F 77 6E 20 6D 65 74 72 69 63"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(sent_bytes(c.type, c.payload)), c.wire);
}

TEST(SendMessage, HeaderAndPayloadLeaveInOneWrite)
{
    // A sequenced-packet pair keeps write boundaries: one record means one write.
    Pair p(SOCK_SEQPACKET);
    ASSERT_EQ(send_message(p.a.get(), MessageType::METRIC_REQ, text_bytes("memory")), 0);
    std::uint8_t buf[64];
    // 3 header bytes plus the 6 of "memory"; had the header gone out in its own write, this first
    // record would hold only 3.
    EXPECT_EQ(::recv(p.b.get(), buf, sizeof buf, 0), 9);
}

TEST(SendMessage, PeerGoneFailsWithoutSignal)
{
    Pair p;
    p.b.reset();
    // Under the default action a raised SIGPIPE would kill the test process, so reaching the check
    // below shows that the send raised none.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    int result = send_message(p.a.get(), MessageType::PING);
    ::signal(SIGPIPE, old);
    EXPECT_EQ(result, -1);
}

TEST(RecvMessage, HeaderSplitOneThenTwoIsJoined)
{
    Pair p;
    std::thread peer([&] {
        send_bytes(p.a.get(), hex("03"));
        ::usleep(50 * 1000);  // a deliberate gap, so the header arrives in two reads
        send_bytes(p.a.get(), hex("00 03 63 70 75"));
    });
    MessageHeader h{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    ReadOutcome n = recv_message(p.b.get(), h, payload);
    peer.join();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(h.type, 0x03);
    EXPECT_EQ(as_text(std::span(payload, 3)), "cpu");
}

TEST(RecvMessage, LengthZeroIsCompleteAfterTheHeader)
{
    Pair p;
    send_bytes(p.a.get(), hex("01 00 00"));
    MessageHeader h{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    // Nothing more is sent and the writer stays open: a receiver that waited would hang.
    EXPECT_EQ(recv_message(p.b.get(), h, payload), 0);
    EXPECT_EQ(h.type, 0x01);
}

TEST(RecvMessage, CloseBetweenHeaderAndPayloadEndsTheConversation)
{
    Pair p;
    // The header announces 6 payload bytes but only 2 follow, so the close must give -1, not a
    // short count of 2.
    send_bytes(p.a.get(), hex("03 00 06 6D 65"));
    p.a.reset();
    MessageHeader h{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    EXPECT_EQ(recv_message(p.b.get(), h, payload), -1);
}

TEST(RecvMessage, OversizedPayloadKeepsWhatFitsAndStaysInStep)
{
    struct Case {
        // 1023 is the longest payload kept whole, 1024 the first to lose a byte, and 65535 the
        // largest length two bytes can hold.
        std::size_t length, kept;
    } cases[] = {{1023, 1023}, {1024, 1023}, {2000, 1023}, {65535, 1023}};
    for (const auto& c : cases) {
        Pair p;
        Bytes big(c.length);
        // The byte pattern repeats only every 256 positions, so a payload shifted by a few bytes
        // would not compare equal.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<std::uint8_t>(i * 7);
        Bytes wire = frame(0x03, big);
        Bytes ping = hex("01 00 00");
        wire.insert(wire.end(), ping.begin(), ping.end());
        // Sent from a thread because a large message may fill the socket buffer and block the
        // writer until the receiver below drains it.
        std::thread peer([&] { send_bytes(p.a.get(), wire); });

        MessageHeader h{};
        std::uint8_t payload[PAYLOAD_CAPACITY];
        EXPECT_EQ(recv_message(p.b.get(), h, payload), static_cast<ReadOutcome>(c.kept)) << c.length;
        // The header still reports the announced length, for example 2000 when only 1023 bytes
        // were kept.
        EXPECT_EQ(h.length, c.length);
        EXPECT_TRUE(std::equal(payload, payload + c.kept, big.begin()));
        // The message after the oversized one is read from its own first byte.
        EXPECT_EQ(recv_message(p.b.get(), h, payload), 0);
        EXPECT_EQ(h.type, 0x01);
        peer.join();
    }
}

TEST(RecvExact, ZeroBytesReadsNothing)
{
    Pair p;
    // Nothing was sent and the peer is open, so an attempt to read would block here.
    EXPECT_EQ(recv_exact(p.b.get(), {}), 0);
}

}  // namespace
