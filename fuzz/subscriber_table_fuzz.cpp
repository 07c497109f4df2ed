// The subscriber table: SUBSCRIBE (well-formed or raw payloads), UNSUB and push scans from
// forty senders, more than the table holds, on a calendar clock that jumps both ways.
// Senders stop at any point without UNSUB and are never heard from again.
//
// After every step the whole table is compared with the one before it: SUBSCRIBE fills the
// first slot that was free or the sender's own, with exactly the name and interval its
// payload carried, or changes nothing when the payload breaks its own layout, the name is
// over MAX_SUB_NAME bytes or every slot is someone else's; UNSUB frees only the sender's
// first slot; a scan moves last_push to now on the due slots and on those the clock went
// back past, and counts the pushes of the due ones whose metric exists. So every active slot always holds what a SUBSCRIBE made.
//
// Pushes are queued in an outbox that is never flushed: nothing leaves the process.
#include "servers/dgram/subscriber_table.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "wire/metric.h"

namespace {

// The pushes themselves are not looked at: push_due's count and the slots tell what it did.
void ignore_push(void*, const Destination&, std::span<const std::uint8_t>) {}

inline constexpr std::size_t SENDERS = 40;

sockaddr_in sender_address(std::uint8_t pick)
{
    std::size_t index = pick % SENDERS;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(40000 + index % 20));
    a.sin_addr.s_addr = htonl(index < 20 ? 0x7F000001 : 0x7F000002);
    // The key is all 16 bytes: the same address and port with other filler is another peer.
    if (pick & 0x80)
        a.sin_zero[3] = 1;
    return a;
}

bool known_metric(std::string_view name)
{
    return find_metric(name) != nullptr;
}

bool slots_equal(const SubscriberSlot& a, const SubscriberSlot& b)
{
    if ((a.active != 0) != (b.active != 0))
        return false;
    if (!a.active)
        return true;
    return same_address_bytes(a.peer, b.peer) && std::strcmp(a.metric_name, b.metric_name) == 0 &&
           a.interval_ms == b.interval_ms && a.last_push == b.last_push && a.next_push_ms == b.next_push_ms;
}

// What SUBSCRIBE's payload says, read straight from its layout; false when it breaks it.
bool read_request(std::span<const std::uint8_t> p, std::string_view& name, std::uint32_t& interval)
{
    if (p.empty() || p.size() < std::size_t{p[0]} + 5)
        return false;
    std::size_t n = p[0];
    name = {reinterpret_cast<const char*>(p.data() + 1), n};
    const std::uint8_t* i = p.data() + 1 + n;
    interval = std::uint32_t{i[0]} << 24 | std::uint32_t{i[1]} << 16 | std::uint32_t{i[2]} << 8 | i[3];
    return true;
}

void build_payload(Input& in, std::uint8_t (&out)[PAYLOAD_CAPACITY], std::size_t& length)
{
    std::uint8_t form = in.next();
    if (form & 1) {
        // Raw: whatever the peer sent, short or not.
        length = in.next();
        for (std::size_t i = 0; i < length; ++i)
            out[i] = in.next();
        return;
    }
    char name[PAYLOAD_CAPACITY];
    std::size_t n;
    static constexpr std::string_view names[] = {"cpu", "memory", "disk", "loadavg", "uptime", "", "nope"};
    switch (form >> 1 & 15) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
        n = names[form >> 1 & 15].size();
        std::memcpy(name, names[form >> 1 & 15].data(), n);
        break;
    case 7: n = MAX_SUB_NAME; std::memset(name, 'x', n); break;
    case 8: n = MAX_SUB_NAME + 1; std::memset(name, 'x', n); break;
    default:
        n = in.next();
        for (std::size_t i = 0; i < n; ++i)
            name[i] = static_cast<char>(in.next());
    }
    std::uint32_t interval = std::uint32_t{in.next()} << 24 | std::uint32_t{in.next()} << 16 |
                             std::uint32_t{in.next()} << 8 | in.next();
    length = encode_subscribe(out, std::string_view(name, n), interval);
}

void check_slot_sound(const SubscriberSlot& slot)
{
    if (!slot.active)
        return;
    FUZZ_CHECK(::strnlen(slot.metric_name, sizeof slot.metric_name) <= MAX_SUB_NAME);
    FUZZ_CHECK(slot.peer.sin_family == AF_INET);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size, 0};
    SubscriberTable table{};
    std::int64_t now = 1'700'000'000 + std::int64_t{in.next()} * 86400;
    std::int64_t now_ms = 1'000'000;

    while (!in.empty()) {
        const SubscriberTable before = table;
        std::uint8_t op = in.next();
        switch (op % 4) {
        case 0:
        case 1: {
            sockaddr_in from = sender_address(in.next());
            std::uint8_t payload[PAYLOAD_CAPACITY];
            std::size_t length = 0;
            build_payload(in, payload, length);
            std::span<const std::uint8_t> p(payload, length);
            int i = subscribe(table, from, p, now);

            std::string_view name;
            std::uint32_t interval = 0;
            bool readable = read_request(p, name, interval) && name.size() <= MAX_SUB_NAME;
            int first = -1;
            for (std::size_t k = 0; k < before.size() && first < 0; ++k)
                if (!before[k].active || same_address_bytes(before[k].peer, from))
                    first = static_cast<int>(k);
            FUZZ_CHECK(i == (readable ? first : -1));
            for (std::size_t k = 0; k < table.size(); ++k)
                if (static_cast<int>(k) != i)
                    FUZZ_CHECK(slots_equal(table[k], before[k]));
            if (i >= 0) {
                const SubscriberSlot& s = table[static_cast<std::size_t>(i)];
                FUZZ_CHECK(s.active && same_address_bytes(s.peer, from) && s.interval_ms == interval && s.last_push == now);
                // A slot taken afresh may be pushed at once; one renewed keeps its gap.
                FUZZ_CHECK(s.next_push_ms == (before[static_cast<std::size_t>(i)].active
                                                  ? before[static_cast<std::size_t>(i)].next_push_ms
                                                  : 0));
                // The n bytes as sent, a zero among them included, then the terminator.
                FUZZ_CHECK(std::memcmp(s.metric_name, name.data(), name.size()) == 0 && s.metric_name[name.size()] == 0);
            }
            break;
        }
        case 2: {
            sockaddr_in from = sender_address(in.next());
            int i = unsubscribe(table, from);
            int first = -1;
            for (std::size_t k = 0; k < before.size() && first < 0; ++k)
                if (before[k].active && same_address_bytes(before[k].peer, from))
                    first = static_cast<int>(k);
            FUZZ_CHECK(i == first);
            for (std::size_t k = 0; k < table.size(); ++k)
                if (static_cast<int>(k) == i)
                    FUZZ_CHECK(!table[k].active);
                else
                    FUZZ_CHECK(slots_equal(table[k], before[k]));
            break;
        }
        case 3: {
            // Mostly forward by seconds; now and then back, or by hours.
            std::int64_t step = static_cast<std::int8_t>(in.next());
            if (op & 4)
                step *= 3600;
            else if (!(op & 8))
                step = step < 0 ? -step : step;
            now += step;
            // The monotonic clock moves on by up to 2.55 s a scan, often less than the gap.
            now_ms += std::int64_t{in.next()} * 10;
            int pushed = push_due(table, {ignore_push, nullptr}, now, now_ms);
            int due_known = 0;
            for (std::size_t k = 0; k < table.size(); ++k) {
                const SubscriberSlot& b = before[k];
                SubscriberSlot want = b;
                // A clock set back reschedules the slot from the new time.
                if (b.active && now < b.last_push)
                    want.last_push = now;
                bool due = b.active && now - want.last_push >= std::int64_t{b.interval_ms / 1000} &&
                           now_ms >= b.next_push_ms;
                if (due) {
                    want.last_push = now;
                    want.next_push_ms = now_ms + PUSH_GAP_MS;
                    due_known += known_metric(b.metric_name);
                }
                FUZZ_CHECK(slots_equal(table[k], want));
            }
            FUZZ_CHECK(pushed == due_known);
            break;
        }
        }
        for (const SubscriberSlot& slot : table)
            check_slot_sound(slot);
    }
    return 0;
}
