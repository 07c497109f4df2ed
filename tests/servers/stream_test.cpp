/*
 * Checks how messages are written to and read from a stream, over local socket pairs with the test
 * holding both ends. Sending is judged by the raw bytes that reach the other end. Receiving is
 * tried through recv_message, which reads straight from the descriptor, and through a
 * StreamBuffer, which keeps the bytes a read brought beyond the current frame. Both must return
 * the payload size kept, give -1 when the stream ends inside a frame, and begin the next frame at
 * its own first byte. Where a transfer may outgrow the socket's buffer, one side runs on a thread,
 * so that neither waits for the other forever.
 */
#include "wire/stream.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

// Two connected sockets, each closed by its Fd; resetting one early is how a test makes the peer
// vanish.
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

// Sends and then reads on the same thread, which works only while the message fits in the socket's
// buffer, as the short ones here do.
Bytes sent_bytes(MessageType type, const Bytes& payload)
{
    Pair p;
    EXPECT_EQ(send_message(p.a.get(), type, payload), 0);
    Bytes got;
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
    // 9 is the 3-byte header and the 6 letters of "memory". Had they been written apart, this read
    // would return the header's 3 alone.
    EXPECT_EQ(::recv(p.b.get(), buf, sizeof buf, 0), 9);
}

TEST(SendMessage, PeerGoneFailsWithoutSignal)
{
    Pair p;
    p.b.reset();
    // Under the default action a SIGPIPE would kill the test program, so reaching the check below
    // already shows that none was raised.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    int result = send_message(p.a.get(), MessageType::PING);
    ::signal(SIGPIPE, old);
    EXPECT_EQ(result, -1);
}

TEST(RecvMessage, HeaderSplitOneThenTwoIsJoined)
{
    Pair p;
    send_bytes(p.a.get(), hex("03"));
    // The rest follows only once the reader has taken the first byte, so the header
    // certainly arrives in two reads.
    std::thread peer([&] {
        EXPECT_TRUE(eventually([&] {
            int waiting = -1;
            // No bytes waiting means the reader has taken the lone 03.
            return ::ioctl(p.b.get(), FIONREAD, &waiting) == 0 && waiting == 0;
        }));
        send_bytes(p.a.get(), hex("00 03 63 70 75"));
    });
    MessageHeader h{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    ReadOutcome n = recv_message(p.b.get(), h, payload);
    // Joined before the checks, and those are non-fatal up to here: leaving the function with the
    // thread still joinable would terminate the program.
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
    // Six bytes of payload are announced and two are sent.
    send_bytes(p.a.get(), hex("03 00 06 6D 65"));
    p.a.reset();
    MessageHeader h{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    EXPECT_EQ(recv_message(p.b.get(), h, payload), -1);
}

TEST(RecvMessage, OversizedPayloadKeepsWhatFitsAndStaysInStep)
{
    struct Case {
        // 1023 is the most that is kept, so 1024 is the shortest payload to lose a byte.
        std::size_t length, kept;
    } cases[] = {{1023, 1023}, {1024, 1023}, {2000, 1023}, {65535, 1023}};
    for (const auto& c : cases) {
        Pair p;
        Bytes big(c.length);
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<std::uint8_t>(i * 7);
        Bytes wire = frame(0x03, big);
        Bytes ping = hex("01 00 00");
        wire.insert(wire.end(), ping.begin(), ping.end());
        // The longest case is over 64 KiB, which the socket may not hold at once; sent from this
        // thread, it could block before anything was read.
        std::thread peer([&] { send_bytes(p.a.get(), wire); });

        MessageHeader h{};
        std::uint8_t payload[PAYLOAD_CAPACITY];
        EXPECT_EQ(recv_message(p.b.get(), h, payload), static_cast<ReadOutcome>(c.kept)) << c.length;
        // The header still tells the announced length, so a caller can see that a payload was cut:
        // 2000 here against 1023 returned.
        EXPECT_EQ(h.length, c.length);
        EXPECT_TRUE(std::equal(payload, payload + c.kept, big.begin()));
        // The message after the oversized one is read from its own first byte.
        EXPECT_EQ(recv_message(p.b.get(), h, payload), 0);
        EXPECT_EQ(h.type, 0x01);
        peer.join();
    }
}

// A frame as a receiver keeps it: its header and the first kept_length bytes of payload.
struct Taken {
    std::uint8_t type;
    std::uint16_t length;
    Bytes kept;
    // Compares type, announced length and kept bytes together, which lets whole lists of frames be
    // checked with one EXPECT_EQ.
    bool operator==(const Taken&) const = default;
};

// Neighbouring bytes differ and the seed sets payloads apart, so a shifted or swapped frame shows
// up. Three bytes with seed 2 are 2, 9, 16.
Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

Taken as_taken(std::uint8_t type, const Bytes& payload)
{
    // The announced length stays whole in the result while the payload is cut to what kept_length
    // allows.
    std::size_t kept = kept_length(payload.size(), PAYLOAD_CAPACITY);
    return {type, static_cast<std::uint16_t>(payload.size()), Bytes(payload.begin(), payload.begin() + kept)};
}

// Reads frames through a StreamBuffer until the conversation ends.
std::vector<Taken> take_all(int fd)
{
    // One buffer serves the whole conversation, because a read may bring the start of the next
    // frame, which a fresh buffer would lose.
    StreamBuffer in{};
    std::vector<Taken> got;
    MessageHeader h{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    // An empty frame returns 0 and must not stop the loop; only a negative result does.
    for (ReadOutcome n; (n = next_frame(in, fd, h, payload)) >= 0;)
        got.push_back({h.type, h.length, Bytes(payload, payload + n)});
    return got;
}

// Sends `wire` in records of `chunk` bytes: a sequenced-packet pair hands each record to
// exactly one read, so the receiver sees the stream cut exactly there.
void send_in_chunks(int fd, const Bytes& wire, std::size_t chunk)
{
    for (std::size_t at = 0; at < wire.size(); at += chunk) {
        std::size_t n = std::min(chunk, wire.size() - at);
        ASSERT_EQ(::send(fd, wire.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
}

TEST(StreamBuffer, FramesComeOutWholeAndInStepHoweverTheStreamIsCut)
{
    // Lengths on both sides of the 1023-byte limit and the largest possible, with empty frames
    // between them, so that a miscount in one frame spoils the next.
    std::vector<std::pair<std::uint8_t, Bytes>> frames = {
        {0x01, {}},
        {0x03, text_bytes("cpu")},
        {0x03, {}},
        {0x03, pattern(1023, 1)},
        {0x03, pattern(1024, 2)},
        {0x05, hex("03 63 70 75 00 00 03 E8")},
        {0xFF, pattern(65535, 3)},
        {0x07, {}},
        {0x42, pattern(1500, 4)},
        {0x01, {}},
    };
    Bytes wire;
    std::vector<Taken> want;
    for (const auto& [type, payload] : frames) {
        wire = wire + frame(type, payload);
        want.push_back(as_taken(type, payload));
    }
    // Chunks of 1 and 2 split every header. The first chunk of 1000 holds three whole frames (3 +
    // 6 + 3 bytes) and 988 bytes of the fourth.
    for (std::size_t chunk : {1, 2, 3, 4, 7, 100, 1000}) {
        Pair p(SOCK_SEQPACKET);
        std::thread peer([&] {
            send_in_chunks(p.a.get(), wire, chunk);
            p.a.reset();
        });
        // take_all returns only because the peer closes its end once everything is sent.
        EXPECT_EQ(take_all(p.b.get()), want) << "chunks of " << chunk;
        peer.join();
    }
}

TEST(StreamBuffer, EndOfStreamInsideAFrameEndsTheConversationAfterTheWholeOnes)
{
    Bytes ping = hex("01 00 00");
    // 2003 bytes on the wire: cut at 500 it ends 497 bytes into the payload, before the 1023
    // limit, and cut at 1500 it ends 1497 bytes in, past it.
    Bytes oversized = frame(0x03, pattern(2000, 5));
    struct Case {
        const char* where;
        Bytes tail;
    } cases[] = {
        {"mid-header", hex("03 00")},
        {"mid-payload", hex("03 00 06 6D 65")},
        {"in the kept part", Bytes(oversized.begin(), oversized.begin() + 500)},
        {"in the dropped excess", Bytes(oversized.begin(), oversized.begin() + 1500)},
    };
    for (const auto& c : cases) {
        Pair p;
        send_bytes(p.a.get(), ping + c.tail);
        p.a.reset();
        // Only the PING may come out: a frame that was begun and never finished is not handed over
        // in part.
        EXPECT_EQ(take_all(p.b.get()), std::vector<Taken>{as_taken(0x01, {})}) << c.where;
    }
}

TEST(StreamBuffer, OneReadYieldsEveryWholeFrameItBrought)
{
    Pair p;
    Bytes wire;
    for (int i = 0; i < 100; ++i)
        wire = wire + frame(0x03, text_bytes("memory"));
    send_bytes(p.a.get(), wire + hex("01 00"));

    StreamBuffer in{};
    // 100 frames of 9 bytes and 2 more make 902, all taken by a single read.
    EXPECT_EQ(fill_buffer(in, p.b.get()), static_cast<ReadOutcome>(wire.size() + 2));
    MessageHeader h{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(take_frame(in, h, payload), 6) << i;
    // No descriptor is passed, so -1 here means that the buffer holds no whole frame, not that the
    // stream ended. The two header bytes stay for a later read to complete.
    EXPECT_EQ(take_frame(in, h, payload), -1);
    EXPECT_TRUE(holds_bytes(in));
}

TEST(SendMessage, AMessageTheSocketHasNoRoomForGoesOutWholeOnceThePeerReads)
{
    Pair p;
    // Fill the pair until a send would wait.
    int flags = ::fcntl(p.a.get(), F_GETFL);
    ::fcntl(p.a.get(), F_SETFL, flags | O_NONBLOCK);
    std::uint8_t block[4096] = {};
    std::size_t queued = 0;
    // Ends when the non-blocking send fails for want of room. The count tells the reader how much
    // filler comes before the message.
    for (ssize_t n; (n = ::send(p.a.get(), block, sizeof block, MSG_NOSIGNAL)) > 0;)
        queued += static_cast<std::size_t>(n);
    ::fcntl(p.a.get(), F_SETFL, flags);

    Bytes name = text_bytes("loadavg");
    // Reads on its own thread, since the blocking send below can finish only while someone makes
    // room.
    std::thread drain([&] {
        Bytes all;
        EXPECT_TRUE(read_bytes(p.b.get(), queued + 3 + name.size(), all));
        // The last 10 bytes are the message: a 3-byte header and the 7 letters of "loadavg".
        EXPECT_EQ(Bytes(all.end() - 10, all.end()), frame(0x03, name));
    });
    EXPECT_EQ(send_message(p.a.get(), MessageType::METRIC_REQ, name), 0);
    drain.join();
}

TEST(RecvExact, ZeroBytesReadsNothing)
{
    Pair p;
    // Nothing was sent and the other end is open, so an attempt to read would wait instead of
    // returning 0.
    EXPECT_EQ(recv_exact(p.b.get(), {}), 0);
}

}  // namespace
