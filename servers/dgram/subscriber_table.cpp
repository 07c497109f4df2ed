/*
 * Keeps subscriptions in a table the caller passes to each call. subscribe fills a slot, push_due
 * walks the active ones and posts their current values, and unsubscribe and drop_gone_peers free
 * slots by clearing only the active flag. Two clocks pace the pushes: calendar seconds measure the
 * interval, monotonic milliseconds enforce the minimum gap.
 */
#include "servers/dgram/subscriber_table.h"

#include <cstring>
#include <string_view>

#include "wire/metric.h"

bool same_address_bytes(const sockaddr_in& a, const sockaddr_in& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

int subscribe(SubscriberTable& table, const sockaddr_in& sender, std::span<const std::uint8_t> payload,
              std::int64_t now, in_addr local)
{
    SubscribeRequest request;
    // A payload shorter than its layout would take the name or the interval from bytes this
    // message never set.
    if (!decode_subscribe(payload, request) || request.name.size() > MAX_SUB_NAME)
        return -1;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SubscriberSlot& slot = table[i];
        if (slot.active && !same_address_bytes(slot.peer, sender))
            continue;
        // A freed slot still carries its last holder's next_push_ms, which could delay the new
        // one. This test has to come before active is set below.
        if (!slot.active)
            slot.next_push_ms = 0;
        slot.peer = sender;
        std::memcpy(slot.metric_name, request.name.data(), request.name.size());
        slot.metric_name[request.name.size()] = '\0';
        slot.interval_ms = request.interval_ms;
        // Counts the interval from the subscription, so a repeated SUBSCRIBE starts it again.
        slot.last_push = now;
        slot.active = 1;
        slot.local = local;
        return static_cast<int>(i);
    }
    return -1;
}

int unsubscribe(SubscriberTable& table, const sockaddr_in& sender)
{
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].active && same_address_bytes(table[i].peer, sender)) {
            table[i].active = 0;
            return static_cast<int>(i);
        }
    return -1;
}

int push_due(SubscriberTable& table, PushPost post, std::int64_t now, std::int64_t now_ms)
{
    int pushed = 0;
    for (SubscriberSlot& slot : table) {
        if (!slot.active)
            continue;
        // The clock was set back: the schedule starts again from the new time.
        if (now < slot.last_push)
            slot.last_push = now;
        std::int64_t elapsed = now - slot.last_push;
        // The division drops the fraction: 2500 ms is due after a difference of 2 seconds, and 999
        // ms gives 0, leaving only the gap to hold it back.
        if (elapsed < std::int64_t{slot.interval_ms / 1000} || now_ms < slot.next_push_ms)
            continue;
        double value = get_metric(slot.metric_name);
        if (value >= 0) {
            std::uint8_t payload[PAYLOAD_CAPACITY];
            std::string_view name(slot.metric_name, ::strnlen(slot.metric_name, sizeof slot.metric_name));
            std::size_t length = encode_push(payload, name, value);
            post.post(post.context, {slot.peer, slot.local}, std::span(payload, length));
            ++pushed;
        }
        // Also done for an unknown metric, which would otherwise be looked up again on every scan.
        slot.last_push = now;
        slot.next_push_ms = now_ms + PUSH_GAP_MS;
    }
    return pushed;
}

int drop_gone_peers(SubscriberTable& table, std::span<const sockaddr_in> gone)
{
    int freed = 0;
    for (const sockaddr_in& peer : gone)
        // Every slot of that peer: after a slot reuse one client can hold two.
        for (SubscriberSlot& slot : table)
            if (slot.active && same_address_bytes(slot.peer, peer)) {
                slot.active = 0;
                ++freed;
            }
    return freed;
}
