// gauged-single end to end: the real server, raw peers, exact bytes and log lines.
#include <sys/socket.h>
#include <unistd.h>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

constexpr const char* BANNER = GAUGED_SINGLE.banner;

// Each test starts a server of its own and waits for its banner before connecting, so no
// conversation or log line carries over from another test. A failed ASSERT here keeps the test
// body from running.
struct SingleServer : testing::Test {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>("gauged-single");
        ASSERT_TRUE(server->await(BANNER));
    }
    // Sends `request` and expects the whole reply, byte for byte, as hex.
    std::string exchange(int fd, const Bytes& request, std::size_t reply_size)
    {
        send_bytes(fd, request);
        Bytes reply;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. A reply longer than reply_size leaves its tail in the socket, which
        // then spoils the next exchange on that connection.
        EXPECT_TRUE(read_bytes(fd, reply_size, reply)) << to_hex(request);
        return to_hex(reply);
    }
};

TEST_F(SingleServer, BannerComesFirstAndAlone)
{
    EXPECT_EQ(server->out(), BANNER);
}

TEST_F(SingleServer, AnswersEachRequestAsTheProtocolSays)
{
    Fd c{tcp_connect()};
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(server->await("[+] Client connected\n"));
    // The length counts the text alone: 0E is 14 characters, so 17 bytes with the header; 14 hex
    // is 20 characters, so 23.
    const std::string unknown_metric = "FF 00 0E " + to_hex(text_bytes("Unknown metric"));
    const std::string unknown_type = "FF 00 14 " + to_hex(text_bytes("Unknown message type"));

    EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");
    // A name must match whole and in its own case: a longer one, an empty one and a capitalised
    // one are all refused.
    EXPECT_EQ(exchange(c.get(), frame(0x03, text_bytes("cpux")), 17), unknown_metric);
    EXPECT_EQ(exchange(c.get(), frame(0x03), 17), unknown_metric);
    EXPECT_EQ(exchange(c.get(), frame(0x03, text_bytes("CPU")), 17), unknown_metric);
    // SUBSCRIBE's payload is read whole, so the PING after it is read from its first byte.
    EXPECT_EQ(exchange(c.get(), hex("05 00 08 03 63 70 75 00 00 03 E8"), 23), unknown_type);
    EXPECT_EQ(exchange(c.get(), hex("07 00 00"), 23), unknown_type);
    // Were AA BB left unread, the server would take AA as the type of the next message and the
    // PING below would go wrong.
    EXPECT_EQ(exchange(c.get(), hex("09 00 02 AA BB"), 23), unknown_type);
    EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");

    for (const char* name : {"cpu", "memory", "disk", "loadavg", "uptime"}) {
        send_bytes(c.get(), frame(0x03, text_bytes(name)));
        std::uint8_t type;
        Bytes value;
        ASSERT_TRUE(read_frame(c.get(), type, value));
        EXPECT_EQ(type, 0x04);
        // Fatal, because value_of below is given these bytes as a whole eight-byte value.
        ASSERT_EQ(value.size(), 8u);
        EXPECT_TRUE(in_band(name, value_of(value)));
    }
}

TEST_F(SingleServer, OversizedPayloadsAreAnsweredAndTheConnectionGoesOn)
{
    Fd c{tcp_connect()};
    ASSERT_TRUE(c.valid());
    EXPECT_EQ(exchange(c.get(), frame(0x03, Bytes(2000, 'c')), 17), "FF 00 0E " + to_hex(text_bytes("Unknown metric")));
    // A PING is answered whatever payload it carries. Any of the 5000 zeros left in the stream
    // would be read as further messages and upset the exchanges after it.
    EXPECT_EQ(exchange(c.get(), frame(0x01, Bytes(5000, 0)), 3), "02 00 00");
    // 65535 is the largest length the two-byte field can announce.
    EXPECT_EQ(exchange(c.get(), frame(0x03, Bytes(65535, 'x')), 17), "FF 00 0E " + to_hex(text_bytes("Unknown metric")));
    EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");
}

TEST_F(SingleServer, SecondClientWaitsUntilTheFirstLeaves)
{
    Fd first{tcp_connect()};
    ASSERT_TRUE(server->await("[+] Client connected\n"));
    Fd second{tcp_connect()};
    // The kernel completes this connect from the listen queue, so it succeeds although the server
    // has not accepted it; the PING waits in the socket meanwhile.
    ASSERT_TRUE(second.valid());
    send_bytes(second.get(), hex("01 00 00"));
    EXPECT_TRUE(silent_for(second.get(), 300));
    EXPECT_EQ(exchange(first.get(), hex("01 00 00"), 3), "02 00 00");

    first.reset();
    Bytes reply;
    ASSERT_TRUE(read_bytes(second.get(), 3, reply));
    EXPECT_EQ(to_hex(reply), "02 00 00");
    EXPECT_TRUE(server->await("[-] Client disconnected\n[+] Client connected\n"));
}

TEST_F(SingleServer, PeersThatCloseMidFrameOrVanishEndOnlyTheirConversation)
{
    // Cut after one byte of the header, after two, and after three of the six payload bytes
    // announced.
    const Bytes mid_frame[] = {hex("01"), hex("03 00"), hex("03 00 06 6D 65 6D")};
    for (const Bytes& partial : mid_frame) {
        Fd c{tcp_connect()};
        send_bytes(c.get(), partial);
        c.reset();
        EXPECT_TRUE(server->await("[+] Client connected\n[-] Client disconnected\n")) << to_hex(partial);
    }
    // Requests whose answers can only meet a closed connection.
    for (int round = 0; round < 5; ++round) {
        Fd c{tcp_connect()};
        Bytes pings;
        for (int i = 0; i < 2000; ++i)
            pings.insert(pings.end(), {0x01, 0x00, 0x00});
        send_bytes(c.get(), pings);
        // Lingering for zero seconds makes the close send a reset instead of an orderly end.
        linger hard{1, 0};
        ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        c.reset();
        EXPECT_TRUE(server->await("[-] Client disconnected\n"));
    }
    Fd c{tcp_connect()};
    EXPECT_EQ(exchange(c.get(), hex("01 00 00"), 3), "02 00 00");
}

TEST_F(SingleServer, SecondServerOnABusyPortFails)
{
    // The fixture's server already holds the port. The empty output shows that no banner is
    // printed before bind succeeds.
    Program second("gauged-single");
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(second.await_err("bind: Address already in use\n"));
    EXPECT_EQ(second.out(), "");
}

}  // namespace
