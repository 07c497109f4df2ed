// The subscriber table and the push scan as units, with the clock passed in; pushes go over
// real loopback UDP in the test's own network.
#include "servers/dgram/subscriber_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "tests/servers/dgram_server_loopback.h"
#include "tests/harness/harness.h"
#include "servers/dgram/outbox.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

int subscribe_to(SubscriberTable& table, const sockaddr_in& from, std::string_view name, std::uint32_t interval_ms,
                 std::int64_t now = 1000)
{
    return subscribe(table, from, subscribe_payload(name, interval_ms), now);
}

TEST(Subscribe, TakesTheFirstFreeSlotOrUpdatesItsOwnInPlace)
{
    SubscriberTable table{};
    sockaddr_in a = loopback_at(1000), b = loopback_at(2000);
    EXPECT_EQ(subscribe_to(table, a, "cpu", 200, 50), 0);
    EXPECT_EQ(subscribe_to(table, b, "disk", 3000, 60), 1);
    EXPECT_EQ(subscribe_to(table, a, "memory", 1500, 70), 0);

    const SubscriberSlot& s = table[0];
    EXPECT_TRUE(same_address_bytes(s.peer, a));
    EXPECT_STREQ(s.metric_name, "memory");
    EXPECT_EQ(s.interval_ms, 1500u);
    EXPECT_EQ(s.last_push, 70);
    EXPECT_NE(s.active, 0);
    EXPECT_STREQ(table[1].metric_name, "disk");
    EXPECT_EQ(table[2].active, 0);
}

TEST(Subscribe, PeerIsKeyedOnAllSixteenBytes)
{
    SubscriberTable table{};
    sockaddr_in a = loopback_at(1000), a_other_address = a, a_with_filler = a;
    a_other_address.sin_addr.s_addr ^= htonl(1);
    a_with_filler.sin_zero[7] = 1;
    EXPECT_EQ(subscribe_to(table, a, "cpu", 1000), 0);
    EXPECT_EQ(subscribe_to(table, a_other_address, "cpu", 1000), 1);
    EXPECT_EQ(subscribe_to(table, a_with_filler, "cpu", 1000), 2);
    EXPECT_EQ(unsubscribe(table, loopback_at(1001)), -1);
    EXPECT_EQ(unsubscribe(table, a), 0);
}

TEST(Subscribe, PayloadsThatDoNotFitTheLayoutOrTheSlotAreDropped)
{
    std::string name62(62, 'n'), name63(63, 'n');
    Bytes short_interval = subscribe_payload("cpu", 1000);
    short_interval.pop_back();
    Bytes n_too_big = subscribe_payload("cpu", 1000);
    n_too_big[0] = 9;
    struct Case {
        const char* what;
        Bytes payload;
        int slot;
    } cases[] = {
        {"62-byte name", subscribe_payload(name62, 1000), 0},
        {"63-byte name", subscribe_payload(name63, 1000), -1},
        {"empty payload", {}, -1},
        {"interval one byte short", short_interval, -1},
        {"n beyond the payload", n_too_big, -1},
        {"empty name", subscribe_payload("", 1000), 0},
    };
    for (const Case& c : cases) {
        SubscriberTable table{};
        EXPECT_EQ(subscribe(table, loopback_at(1000), c.payload, 1000), c.slot) << c.what;
        if (c.slot < 0) {
            for (const SubscriberSlot& s : table)
                EXPECT_EQ(s.active, 0) << c.what;
        }
    }

    SubscriberTable table{};
    ASSERT_EQ(subscribe_to(table, loopback_at(1000), name62, 1000), 0);
    EXPECT_EQ(std::string(table[0].metric_name), name62);
}

TEST(Subscribe, ThirtyThirdClientIsIgnoredUntilASlotFrees)
{
    SubscriberTable table{};
    for (std::uint16_t i = 0; i < MAX_SUBSCRIBERS; ++i)
        ASSERT_EQ(subscribe_to(table, loopback_at(static_cast<std::uint16_t>(1000 + i)), "cpu", 1000), i);
    SubscriberTable before = table;
    EXPECT_EQ(subscribe_to(table, loopback_at(5000), "cpu", 1000), -1);
    EXPECT_EQ(std::memcmp(&before, &table, sizeof table), 0);
    // Those already in keep updating their own slots.
    EXPECT_EQ(subscribe_to(table, loopback_at(1031), "disk", 1000), 31);

    EXPECT_EQ(unsubscribe(table, loopback_at(1007)), 7);
    EXPECT_EQ(subscribe_to(table, loopback_at(5000), "cpu", 1000), 7);
}

// The push scan's way to post, as the server's: into an outbox.
void post_push(void* outbox, const Destination& to, std::span<const std::uint8_t> payload)
{
    post_message(*static_cast<Outbox*>(outbox), to, MessageType::PUSH, payload);
}

// The monotonic millisecond of the scans that do not name one: each a gap after the last.
std::int64_t g_scan_ms = 1'000'000;

// The push scan at calendar second `now` as a pass of the server runs it: the pushes that
// are due queued, sent in one flush, and the slots of peers reported gone freed. Unless
// `now_ms` says otherwise, the scan comes PUSH_GAP_MS after the one before it.
int scan(int sock, SubscriberTable& table, std::int64_t now, std::int64_t now_ms = -1)
{
    Outbox box;
    box.sock = sock;
    g_scan_ms = now_ms >= 0 ? now_ms : g_scan_ms + PUSH_GAP_MS;
    int pushed = push_due(table, {post_push, &box}, now, g_scan_ms);
    flush_outbox(box);
    drop_gone_peers(table, take_gone(box));
    return pushed;
}

// Reads one PUSH (header datagram, then payload datagram) from `fd`.
bool recv_push(int fd, PushMessage& push, Bytes& payload)
{
    Bytes head;
    if (!recv_datagram_within(fd, head) || to_hex(head).substr(0, 2) != "06")
        return false;
    return recv_datagram_within(fd, payload) && decode_push(payload, push);
}

TEST(Unsubscribe, AfterSlotReuseOneClientHoldsTwoSlotsAndUnsubClearsTheFirst)
{
    REQUIRE_PRIVATE_NETWORK();
    Loopback l;
    Fd a_sock{udp_socket()};
    SubscriberTable table{};
    sockaddr_in a = local_address(a_sock.get()), b = l.to_peer;
    ASSERT_EQ(subscribe_to(table, a, "cpu", 200), 0);
    ASSERT_EQ(subscribe_to(table, b, "cpu", 200), 1);
    ASSERT_EQ(unsubscribe(table, a), 0);
    // B's new subscription stops at the free slot 0; its old slot 1 stays.
    ASSERT_EQ(subscribe_to(table, b, "memory", 200), 0);
    EXPECT_NE(table[1].active, 0);

    EXPECT_EQ(scan(l.server.get(), table, 1000), 2);
    const char* order[] = {"memory", "cpu"};
    for (const char* name : order) {
        PushMessage push;
        Bytes payload;
        ASSERT_TRUE(recv_push(l.peer.get(), push, payload));
        EXPECT_EQ(push.name, name);
    }
    EXPECT_TRUE(silent_for(a_sock.get(), 50));

    EXPECT_EQ(unsubscribe(table, b), 0);
    EXPECT_EQ(table[0].active, 0);
    EXPECT_NE(table[1].active, 0);
    EXPECT_EQ(scan(l.server.get(), table, 1001), 1);
    EXPECT_EQ(unsubscribe(table, b), 1);
    EXPECT_EQ(unsubscribe(table, b), -1);
    EXPECT_EQ(scan(l.server.get(), table, 1002), 0);
}

TEST(PushDue, SendsThePushToThePeerAsTwoDatagrams)
{
    REQUIRE_PRIVATE_NETWORK();
    Loopback l;
    SubscriberTable table{};
    ASSERT_EQ(subscribe_to(table, l.to_peer, "cpu", 500), 0);
    // The scan only queues; the pass's flush sends.
    Outbox box;
    box.sock = l.server.get();
    ASSERT_EQ(push_due(table, {post_push, &box}, 1000, 5000), 1);
    EXPECT_EQ(box.count, 2u);
    EXPECT_TRUE(silent_for(l.peer.get(), 50));
    flush_outbox(box);

    Bytes head, payload;
    sockaddr_in from{};
    ASSERT_TRUE(recv_datagram_within(l.peer.get(), head, DEADLINE_MS, &from));
    EXPECT_EQ(to_hex(head), "06 00 0C");
    EXPECT_TRUE(same_endpoint(from, local_address(l.server.get())));
    ASSERT_TRUE(recv_datagram_within(l.peer.get(), payload));
    ASSERT_EQ(payload.size(), 12u);
    EXPECT_EQ(to_hex(Bytes(payload.begin(), payload.begin() + 4)), "03 63 70 75");
    EXPECT_TRUE(in_band("cpu", value_of(Bytes(payload.begin() + 4, payload.end()))));
    EXPECT_TRUE(silent_for(l.peer.get(), 50));
}

// The schedule with the clock passed in: after subscribing at second 1000, the pushes each
// scan sends at the given seconds.
TEST(PushDue, FollowsTheWholeSecondSchedule)
{
    REQUIRE_PRIVATE_NETWORK();
    struct Step {
        std::int64_t now;
        int pushed;
    };
    struct Case {
        const char* what;
        const char* name;
        std::uint32_t interval_ms;
        std::vector<Step> scans;
    } cases[] = {
        {"sub-second: due on every scan, even within one second", "cpu", 200,
         {{1000, 1}, {1000, 1}, {1000, 1}, {1001, 1}}},
        {"0 ms acts as sub-second", "cpu", 0, {{1000, 1}, {1000, 1}}},
        {"1000 ms: first push one second on", "cpu", 1000, {{1000, 0}, {1001, 1}, {1001, 0}, {1002, 1}}},
        {"1999 ms acts as 1000 ms", "cpu", 1999, {{1000, 0}, {1001, 1}, {1001, 0}, {1002, 1}, {1003, 1}}},
        {"2000 ms: due at last_push + 2", "memory", 2000, {{1001, 0}, {1002, 1}, {1003, 0}, {1004, 1}}},
        {"a late scan pushes once and restarts the count from then", "cpu", 2000,
         {{1007, 1}, {1008, 0}, {1009, 1}}},
        {"clock set back: a sub-second slot is pushed from the new time on", "cpu", 200,
         {{1000, 1}, {940, 1}, {940, 1}, {941, 1}}},
        {"clock set back: the schedule starts again from the new time", "cpu", 2000,
         {{1002, 1}, {900, 0}, {901, 0}, {902, 1}, {903, 0}, {904, 1}}},
        {"clock set back by an hour, then on", "cpu", 1000, {{1001, 1}, {1001 - 3600, 0}, {1002 - 3600, 1}}},
    };
    for (const Case& c : cases) {
        Loopback l;
        SubscriberTable table{};
        ASSERT_EQ(subscribe_to(table, l.to_peer, c.name, c.interval_ms, 1000), 0);
        for (const Step& s : c.scans)
            EXPECT_EQ(scan(l.server.get(), table, s.now), s.pushed) << c.what << ", at " << s.now;
    }
}

// However often the loop passes, a slot is pushed at most once per PUSH_GAP_MS: passes at
// the given monotonic milliseconds, all in one calendar second, after a SUBSCRIBE. A slot
// taken afresh is pushed at once; a SUBSCRIBE that renews its own slot brings no push
// sooner.
TEST(PushDue, ASlotIsPushedAtMostOncePerGapWhateverElseComes)
{
    REQUIRE_PRIVATE_NETWORK();
    Loopback l;
    SubscriberTable table{};
    ASSERT_EQ(subscribe_to(table, l.to_peer, "cpu", 10, 1000), 0);
    struct Step {
        std::int64_t ms;
        int pushed;
    } passes[] = {{5000, 1}, {5001, 0}, {5050, 0}, {5099, 0}, {5100, 1}, {5150, 0}, {5210, 1}, {5309, 0}, {5310, 1}};
    for (const Step& p : passes)
        EXPECT_EQ(scan(l.server.get(), table, 1000, p.ms), p.pushed) << "at " << p.ms << " ms";
    ASSERT_EQ(subscribe_to(table, l.to_peer, "cpu", 10, 1000), 0);
    EXPECT_EQ(scan(l.server.get(), table, 1000, 5311), 0) << "a renewed SUBSCRIBE";
    EXPECT_EQ(scan(l.server.get(), table, 1000, 5410), 1);
    // Freed and taken again, the slot is new.
    ASSERT_EQ(unsubscribe(table, l.to_peer), 0);
    ASSERT_EQ(subscribe_to(table, l.to_peer, "cpu", 10, 1000), 0);
    EXPECT_EQ(scan(l.server.get(), table, 1000, 5411), 1);
}

TEST(PushDue, ADueSlotWithAnUnknownMetricStillMovesItsLastPush)
{
    REQUIRE_PRIVATE_NETWORK();
    Loopback l;
    SubscriberTable table{};
    ASSERT_EQ(subscribe_to(table, l.to_peer, "nope", 2000, 1000), 0);
    EXPECT_EQ(scan(l.server.get(), table, 1001), 0);
    EXPECT_EQ(table[0].last_push, 1000);
    EXPECT_EQ(scan(l.server.get(), table, 1002), 0);
    EXPECT_EQ(table[0].last_push, 1002);
    EXPECT_TRUE(silent_for(l.peer.get(), 50));
}

TEST(DropGonePeers, FreesEverySlotOfAPeerWhosePortIsClosedAndNoOther)
{
    REQUIRE_PRIVATE_NETWORK();
    LoopbackWithGonePeer l;
    ASSERT_TRUE(l.ready());
    const sockaddr_in& gone = l.gone;
    // The gone peer holds slots 0 and 1 through a slot reuse; the live one holds slot 2.
    SubscriberTable table{};
    ASSERT_EQ(subscribe_to(table, l.to_peer, "cpu", 200), 0);
    ASSERT_EQ(subscribe_to(table, gone, "cpu", 200), 1);
    ASSERT_EQ(unsubscribe(table, l.to_peer), 0);
    ASSERT_EQ(subscribe_to(table, gone, "disk", 200), 0);
    ASSERT_EQ(subscribe_to(table, l.to_peer, "memory", 200), 2);
    Outbox box;
    box.sock = l.server.get();
    EXPECT_EQ(read_refusals(box), 0);
    EXPECT_EQ(drop_gone_peers(table, take_gone(box)), 0);

    // An answer to the gone peer, as a PONG would go.
    send_to(l.server.get(), gone, MessageType::PONG);
    ASSERT_FALSE(silent_for(l.server.get(), DEADLINE_MS));
    EXPECT_EQ(read_refusals(box), 1);
    EXPECT_EQ(drop_gone_peers(table, take_gone(box)), 2);
    EXPECT_EQ(box.gone_count, 0u);
    EXPECT_EQ(table[0].active, 0);
    EXPECT_EQ(table[1].active, 0);
    EXPECT_NE(table[2].active, 0);
    EXPECT_EQ(scan(l.server.get(), table, 1001), 1);
}

TEST(PushDue, AReportForAGonePeerCostsTheOthersNoDatagram)
{
    REQUIRE_PRIVATE_NETWORK();
    LoopbackWithGonePeer l;
    ASSERT_TRUE(l.ready());
    const sockaddr_in& gone = l.gone;
    SubscriberTable table{};
    ASSERT_EQ(subscribe_to(table, gone, "cpu", 200), 0);
    ASSERT_EQ(subscribe_to(table, l.to_peer, "memory", 200), 1);
    // A one-datagram answer to the gone peer leaves its report pending for the next send.
    send_to(l.server.get(), gone, MessageType::PONG);

    EXPECT_EQ(scan(l.server.get(), table, 1000), 2);
    Bytes head, payload;
    ASSERT_TRUE(recv_datagram_within(l.peer.get(), head));
    EXPECT_EQ(to_hex(head), "06 00 0F");
    ASSERT_TRUE(recv_datagram_within(l.peer.get(), payload));
    EXPECT_EQ(payload.size(), 15u);
    EXPECT_TRUE(silent_for(l.peer.get(), 50));
    // The scan read the reports on its way, and with them freed the gone peer's slot.
    EXPECT_EQ(table[0].active, 0);
    EXPECT_NE(table[1].active, 0);
}

}  // namespace
