// The datagram server's outbox: messages queued and sent in one call, refusals read and the
// peers they name noted; over real loopback UDP in the test's own network.
#include "servers/dgram/outbox.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/servers/dgram_server_loopback.h"
#include "tests/harness/harness.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

TEST(Outbox, QueuedMessagesLeaveInOneCallAsHeaderAndPayloadDatagrams)
{
    REQUIRE_PRIVATE_NETWORK();
    Loopback l;
    Fd c{udp_socket()};
    sockaddr_in to_c = local_address(c.get());
    Outbox box;
    box.sock = l.server.get();
    std::uint8_t push[PAYLOAD_CAPACITY];
    std::size_t n = encode_push(push, "cpu", 42.5);
    ASSERT_TRUE(queue_message(box, {l.to_peer}, MessageType::PONG));
    ASSERT_TRUE(queue_message(box, {to_c}, MessageType::METRIC_REQ, as_bytes("cpu")));
    ASSERT_TRUE(queue_message(box, {l.to_peer}, MessageType::PUSH, std::span(push, n)));
    EXPECT_EQ(box.count, 5u);
    EXPECT_EQ(send_queued(box, 0), 5);

    const char* to_peer[] = {"02 00 00", "06 00 0C", "03 63 70 75 00 00 00 00 00 40 45 40"};
    for (const char* want : to_peer) {
        Bytes got;
        ASSERT_TRUE(recv_datagram_within(l.peer.get(), got));
        EXPECT_EQ(to_hex(got), want);
    }
    const char* to_c_[] = {"03 00 03", "63 70 75"};
    for (const char* want : to_c_) {
        Bytes got;
        ASSERT_TRUE(recv_datagram_within(c.get(), got));
        EXPECT_EQ(to_hex(got), want);
    }
    // Sending from an index sends only the rest.
    EXPECT_EQ(send_queued(box, 3), 2);
    Bytes got;
    ASSERT_TRUE(recv_datagram_within(l.peer.get(), got));
    EXPECT_EQ(to_hex(got), "06 00 0C");
}

TEST(Outbox, AMessageThatDoesNotFitWholeIsRefusedWhole)
{
    Outbox box;
    sockaddr_in to = loopback_at(1000);
    for (std::size_t i = 0; i + 1 < OUTBOX_DATAGRAMS; ++i)
        ASSERT_TRUE(queue_message(box, {to}, MessageType::PONG)) << i;
    // One datagram left: a message with a payload needs two.
    EXPECT_FALSE(queue_message(box, {to}, MessageType::METRIC_REQ, as_bytes("cpu")));
    EXPECT_EQ(box.count, OUTBOX_DATAGRAMS - 1);
    EXPECT_TRUE(queue_message(box, {to}, MessageType::PONG));
    EXPECT_FALSE(queue_message(box, {to}, MessageType::PONG));

    Outbox small;
    Bytes big(OUTBOX_BYTES - HEADER_SIZE, 'x');
    EXPECT_FALSE(queue_message(small, {to}, MessageType::ERROR, Bytes(big.size() + 1, 'x')));
    EXPECT_EQ(small.count, 0u);
    EXPECT_EQ(small.used, 0u);
    ASSERT_TRUE(queue_message(small, {to}, MessageType::ERROR, big));
    EXPECT_FALSE(queue_message(small, {to}, MessageType::PONG));

    // Giving up a header gives up its payload with it; a lone header or payload is one step.
    EXPECT_EQ(past_message(small, 0), 2u);
    EXPECT_EQ(past_message(small, 1), 2u);
    EXPECT_EQ(past_message(box, 5), 6u);
}

TEST(FlushOutbox, AMessageRefusedForAReasonOfItsOwnIsGivenUpWholeAndTheRestLeaves)
{
    REQUIRE_PRIVATE_NETWORK();
    Loopback l;
    Outbox box;
    box.sock = l.server.get();
    // Port 0 is refused by every send, whoever else is about.
    sockaddr_in nowhere = loopback_at(0);
    ASSERT_TRUE(queue_message(box, {l.to_peer}, MessageType::PONG));
    ASSERT_TRUE(queue_message(box, {nowhere}, MessageType::METRIC_REQ, as_bytes("cpu")));
    ASSERT_TRUE(queue_message(box, {l.to_peer}, MessageType::METRIC_REQ, as_bytes("disk")));
    flush_outbox(box);
    EXPECT_EQ(box.count, 0u);
    EXPECT_EQ(box.used, 0u);

    const char* expected[] = {"02 00 00", "03 00 04", "64 69 73 6B"};
    for (const char* want : expected) {
        Bytes got;
        ASSERT_TRUE(recv_datagram_within(l.peer.get(), got));
        EXPECT_EQ(to_hex(got), want);
    }
    EXPECT_TRUE(silent_for(l.peer.get(), 50));
}

// Reports in a row, each refusing the datagram after the one that met a closed port: each
// refused datagram has its own tries, so however many reports come, none is given up.
TEST(FlushOutbox, ReportsInARowEachCostTheLiveNothing)
{
    REQUIRE_PRIVATE_NETWORK();
    LoopbackWithGonePeer l;
    ASSERT_TRUE(l.ready());
    constexpr int GONE = 10;
    Outbox box;
    box.sock = l.server.get();
    for (int i = 0; i < GONE; ++i) {
        ASSERT_TRUE(queue_message(box, {LoopbackWithGonePeer::gone_peer()}, MessageType::PONG));
        ASSERT_TRUE(queue_message(box, {l.to_peer}, MessageType::METRIC_REQ, as_bytes("m" + std::to_string(i))));
    }
    flush_outbox(box);
    for (int i = 0; i < GONE; ++i) {
        Bytes head, payload;
        ASSERT_TRUE(recv_datagram_within(l.peer.get(), head)) << "message " << i;
        ASSERT_TRUE(recv_datagram_within(l.peer.get(), payload)) << "message " << i;
        EXPECT_EQ(to_hex(head) + " " + to_hex(payload), "03 00 02 " + to_hex(text_bytes("m" + std::to_string(i))));
    }
    EXPECT_TRUE(silent_for(l.peer.get(), 50));
}

// A stand-in for send_queued that refuses the datagram at `index` `times` times (or for
// ever when negative) with `error`, sending the ones before it as the socket would.
struct Refusal {
    std::size_t index;
    int times;
    int error;
};
Refusal refusal;

int refusing_send(const Outbox& box, std::size_t from)
{
    if (refusal.times == 0)
        return send_queued(box, from);
    if (from == refusal.index) {
        if (refusal.times > 0)
            --refusal.times;
        errno = refusal.error;
        return -1;
    }
    if (from > refusal.index)
        return send_queued(box, from);
    Outbox before_it = box;
    before_it.count = refusal.index;
    return send_queued(before_it, from);
}

// Whatever is refused, a header never leaves without its payload: a payload refused after its
// header left is tried again until it goes; a header that cannot go takes its payload with it;
// and a refusal that never ends holds up nothing queued after it.
TEST(FlushOutbox, AHeaderNeverLeavesWithoutItsPayload)
{
    REQUIRE_PRIVATE_NETWORK();
    const std::string cpu = "03 00 03 63 70 75";
    const std::string pong = "02 00 00";
    struct Case {
        const char* what;
        Refusal refusal;
        std::vector<std::string> arrive;
    } cases[] = {
        {"payload refused by ten reports in a row", {1, 10, ECONNREFUSED}, {cpu, pong}},
        {"header refused for good", {0, -1, EPERM}, {pong}},
        {"payload refused for good: given up at last, the rest still leaves", {1, -1, EPERM}, {"03 00 03", pong}},
    };
    for (const Case& c : cases) {
        Loopback l;
            Outbox box;
    box.sock = l.server.get();
        ASSERT_TRUE(queue_message(box, {l.to_peer}, MessageType::METRIC_REQ, as_bytes("cpu")));
        ASSERT_TRUE(queue_message(box, {l.to_peer}, MessageType::PONG));
        refusal = c.refusal;
        flush_outbox(box, refusing_send);
        refusal = {};
        std::vector<std::string> got;
        for (Bytes d; recv_datagram_within(l.peer.get(), d, 200);)
            got.push_back(to_hex(d));
        std::string joined;
        for (const std::string& d : got)
            joined += (joined.empty() ? "" : " ") + d;
        std::string want;
        for (const std::string& d : c.arrive)
            want += (want.empty() ? "" : " ") + d;
        EXPECT_EQ(joined, want) << c.what;
    }
}

TEST(ReadRefusals, NotesEachPeerWhosePortIsClosedOnceAndNoOther)
{
    REQUIRE_PRIVATE_NETWORK();
    LoopbackWithGonePeer l;
    ASSERT_TRUE(l.ready());
    Outbox box;
    box.sock = l.server.get();
    EXPECT_EQ(read_refusals(box), 0);
    const sockaddr_in& gone = l.gone;
    // Two answers to the gone peer and one to the live one, as PONGs would go.
    for (const sockaddr_in& to : {gone, l.to_peer, gone}) {
        send_to(l.server.get(), to, MessageType::PONG);
        // Each report makes the socket readable, which is what wakes the server's wait.
        if (!same_endpoint(to, l.to_peer)) {
            ASSERT_FALSE(silent_for(l.server.get(), DEADLINE_MS));
        }
        (void)read_refusals(box);
    }
    ASSERT_EQ(box.gone_count, 1u);
    EXPECT_EQ(std::memcmp(&box.gone[0], &gone, sizeof gone), 0);
    EXPECT_EQ(read_refusals(box), 0) << "the queue was read empty";
}

}  // namespace
