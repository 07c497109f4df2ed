// gauged-dgram on a host of several addresses: every answer and every push leaves from the
// address the peer's datagrams came to, so that a client whose socket is connected to that
// address hears it, whichever address the route back would pick.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "tests/harness/harness.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

sockaddr_in address_of(const char* address, std::uint16_t port)
{
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

std::string text_of(const sockaddr_in& addr)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text + (":" + std::to_string(ntohs(addr.sin_port)));
}

// A UDP socket bound to `source` and connected to port 9999 of `server`: the kernel hands
// it only datagrams from exactly there. -1 when it cannot be made.
int connected_client(const char* source, const char* server)
{
    Fd sock{udp_socket_on(source)};
    sockaddr_in to = address_of(server, 9999);
    if (!sock.valid() || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return -1;
    return sock.release();
}

// The next message on `sock`, header and payload joined, and where it came from; empty when
// none came.
Bytes next_message(int sock, sockaddr_in* from = nullptr, int timeout_ms = DEADLINE_MS)
{
    Bytes head, payload;
    sockaddr_in sender{};
    if (!recv_datagram_within(sock, head, timeout_ms, &sender) || head.size() != 3)
        return {};
    if (from)
        *from = sender;
    std::size_t length = std::size_t{head[1]} << 8 | head[2];
    if (length != 0 && !recv_datagram_within(sock, payload, timeout_ms))
        return {};
    head.insert(head.end(), payload.begin(), payload.end());
    return head;
}

struct DgramAddresses : testing::Test {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>("gauged-dgram");
        ASSERT_TRUE(server->await(GAUGED_DGRAM.banner));
    }
};

// A client asks on an address the route back does not pick: an address of the 127/8 block
// that is no interface's own, and the second of two addresses of one network. Its socket,
// connected to that address, hears the answers to its requests and its pushes; a client
// beside it asking on 127.0.0.1 hears its own from there.
TEST_F(DgramAddresses, AnswersAndPushesLeaveFromTheAddressAsked)
{
    std::string why;
    ASSERT_TRUE(run_ip({"addr", "add", "192.0.2.1/24", "dev", "lo"}, why) &&
                run_ip({"addr", "add", "192.0.2.2/24", "dev", "lo"}, why))
        << why;
    struct Case {
        const char* source;
        const char* asked;
    } cases[] = {{"127.0.0.1", "127.0.0.7"}, {"192.0.2.1", "192.0.2.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " asking " + c.asked);
        Fd client{connected_client(c.source, c.asked)};
        Fd beside{udp_socket()};
        ASSERT_TRUE(client.valid() && beside.valid());
        send_message_datagrams(client.get(), hex("01 00 00"), address_of(c.asked, 9999));
        send_message_datagrams(beside.get(), hex("01 00 00"), server_address());
        EXPECT_EQ(to_hex(next_message(client.get())), "02 00 00");
        sockaddr_in from{};
        EXPECT_EQ(to_hex(next_message(beside.get(), &from)), "02 00 00");
        EXPECT_EQ(text_of(from), "127.0.0.1:9999");

        send_message_datagrams(client.get(), frame(0x03, text_bytes("cpu")), address_of(c.asked, 9999));
        EXPECT_EQ(to_hex(next_message(client.get())).substr(0, 8), "04 00 08");

        send_message_datagrams(client.get(), subscribe_message("cpu", 100), address_of(c.asked, 9999));
        EXPECT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 100 ms from " +
                                  text_of(local_address(client.get())) + "\n"));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(to_hex(next_message(client.get())).substr(0, 11), "06 00 0C 03") << "push " << i;
        send_message_datagrams(client.get(), hex("07 00 00"), address_of(c.asked, 9999));
        EXPECT_TRUE(server->await("  <- UNSUB from " + text_of(local_address(client.get())) + "\n"));
    }
}

// One peer asking on two addresses in turn: each answer leaves from the address its own
// request came to, not from the one the peer used first or last.
TEST_F(DgramAddresses, EachAnswerLeavesFromTheAddressOfItsOwnRequest)
{
    Fd peer{udp_socket()};
    ASSERT_TRUE(peer.valid());
    const char* asked[] = {"127.0.0.7", "127.0.0.8", "127.0.0.1", "127.0.0.7"};
    for (const char* address : asked)
        send_message_datagrams(peer.get(), hex("01 00 00"), address_of(address, 9999));
    for (const char* address : asked) {
        sockaddr_in from{};
        EXPECT_EQ(to_hex(next_message(peer.get(), &from)), "02 00 00");
        EXPECT_EQ(text_of(from), std::string(address) + ":9999");
    }
}

}  // namespace
