// Datagram reassembly: datagrams from eight senders, empty and oversized ones among them,
// arrive on a moving clock into the pending table.
//
// Every byte a sender transmits carries that sender's index in its low three bits, so a
// completed message shows at once whose bytes it was built from: its header and every kept
// payload byte must carry the tag of the sender whose datagram completed it. A sender that
// starts afresh (first datagram, after an empty one, after its last message, or once its
// message is still incomplete PAYLOAD_WAIT_MS after its header came) can complete only a
// message without payload.
// When the table has a place for every sender nothing is ever evicted, and each sender's
// message is then followed exactly: when it completes, its header, and the bytes kept.
//
// Input: [table size][capacity], then records [sender][clock][size (, 2 more bytes)][bytes].
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/dgram.h"
#include "fuzz/check.h"
#include "fuzz/input.h"

namespace {

inline constexpr std::size_t SENDERS = 8;
// What the server's receive buffer holds of one datagram; the rest is counted, not kept.
inline constexpr std::size_t RECEIVE_BUFFER = PAYLOAD_CAPACITY;

sockaddr_in sender_address(std::size_t index, bool filler)
{
    static constexpr struct {
        sa_family_t family;
        std::uint32_t address;
        std::uint16_t port;
    } endpoints[SENDERS] = {
        {AF_INET, 0x7F000001, 40000}, {AF_INET, 0x7F000001, 40001}, {AF_INET, 0x7F000002, 40000},
        {AF_INET, 0x7F000001, 9999},  {AF_INET, 0x00000000, 0},     {AF_INET, 0xFFFFFFFF, 65535},
        {AF_INET, 0x0A000001, 40000}, {AF_UNSPEC, 0x7F000001, 40000},
    };
    sockaddr_in a{};
    a.sin_family = endpoints[index].family;
    a.sin_port = htons(endpoints[index].port);
    a.sin_addr.s_addr = htonl(endpoints[index].address);
    // The filler is no part of an endpoint: the same sender with junk there is the same sender.
    if (filler)
        std::memset(a.sin_zero, 0xA5, sizeof a.sin_zero);
    return a;
}

std::uint8_t tagged(std::uint8_t byte, std::size_t sender)
{
    return static_cast<std::uint8_t>((byte & 0xF8) | sender);
}

bool carries_tag(std::uint8_t byte, std::size_t sender)
{
    return (byte & 7) == sender;
}

// One sender's message as the documented carriage builds it, for the table without evictions.
struct Expected {
    bool started;
    std::int64_t last_ms;
    std::int64_t deadline_ms;  // counted from the first datagram, then from the whole header
    std::uint8_t head[HEADER_SIZE];
    std::size_t head_got;
    std::size_t length;
    std::size_t payload_got;
    std::vector<std::uint8_t> kept;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size, 0};
    static std::array<PendingMessage, 16> storage;
    storage = {};
    std::size_t table_size = in.next() % storage.size() + 1;
    std::uint8_t cap_byte = in.next();
    // Mostly the size every caller uses; sometimes a smaller or a larger buffer.
    std::size_t capacity = cap_byte < 0x80 ? PAYLOAD_CAPACITY : std::size_t{cap_byte - 0x80u} * 9 + 1;
    std::size_t kept_capacity = std::min(capacity, PAYLOAD_CAPACITY);
    std::span<PendingMessage> table(storage.data(), table_size);
    bool exact = table_size >= SENDERS;

    std::vector<std::uint8_t> payload(capacity);
    std::array<Expected, SENDERS> expected{};
    std::int64_t now_ms = 1'000'000;
    std::uint8_t buffer[RECEIVE_BUFFER];

    while (!in.empty()) {
        std::uint8_t who = in.next();
        std::size_t s = who & 7;
        std::uint8_t tick = in.next();
        switch (who >> 4) {
        case 0: break;
        case 15: now_ms += std::int64_t{tick} * 100; break;
        case 14: now_ms += std::int64_t{tick} * 10; break;
        default: now_ms += tick; break;
        }
        std::size_t true_size = in.next();
        if (true_size >= 250)
            true_size = std::size_t{in.next()} << 8 | in.next();
        std::size_t stored = std::min(true_size, RECEIVE_BUFFER);
        for (std::size_t i = 0; i < stored; ++i)
            buffer[i] = tagged(in.next(), s);

        Datagram datagram{sender_address(s, who & 8), true_size, std::span<const std::uint8_t>(buffer, stored)};
        Expected& e = expected[s];
        // Past its deadline the table forgets a message. With evictions the table may have
        // begun this sender's message later than the sketch did, so then only a silence
        // longer than the wait surely leaves nothing of it.
        bool expired = e.started && now_ms > e.deadline_ms;
        bool fresh = !e.started || now_ms - e.last_ms > PAYLOAD_WAIT_MS || (exact && expired);

        MessageHeader header{};
        std::fill(payload.begin(), payload.end(), std::uint8_t{0xFF});
        ReadOutcome got = assemble_message(table, datagram, now_ms, header, payload);

        if (got >= 0) {
            FUZZ_CHECK(true_size > 0);
            FUZZ_CHECK(carries_tag(header.type, s) && carries_tag(header.length >> 8, s) && carries_tag(header.length, s));
            FUZZ_CHECK(static_cast<std::size_t>(got) <= kept_length(header.length, kept_capacity));
            FUZZ_CHECK(static_cast<std::size_t>(got) < capacity);
            for (ReadOutcome i = 0; i < got; ++i)
                FUZZ_CHECK(carries_tag(payload[static_cast<std::size_t>(i)], s));
            if (fresh)
                FUZZ_CHECK(header.length == 0 && got == 0 && true_size >= HEADER_SIZE);
        }

        if (true_size == 0) {
            FUZZ_CHECK(got < 0);
            e.started = false;
            continue;
        }
        if (!e.started || expired) {
            e = {};
            e.started = true;
            e.deadline_ms = now_ms + PAYLOAD_WAIT_MS;
        }
        e.last_ms = now_ms;
        if (e.head_got < HEADER_SIZE) {
            std::size_t take = std::min(HEADER_SIZE - e.head_got, stored);
            std::memcpy(e.head + e.head_got, buffer, take);
            e.head_got += take;
            if (e.head_got == HEADER_SIZE) {
                e.length = decode_header(e.head).length;
                e.deadline_ms = now_ms + PAYLOAD_WAIT_MS;
            }
        } else {
            std::size_t counted = std::min(true_size, e.length - e.payload_got);
            std::size_t room = kept_length(e.length, kept_capacity) - e.kept.size();
            e.kept.insert(e.kept.end(), buffer, buffer + std::min({counted, stored, room}));
            e.payload_got += counted;
        }
        bool complete = e.head_got == HEADER_SIZE && e.payload_got == e.length;
        if (exact) {
            FUZZ_CHECK(complete == (got >= 0));
            if (complete) {
                MessageHeader want = decode_header(e.head);
                FUZZ_CHECK(header.type == want.type && header.length == want.length);
                FUZZ_CHECK(static_cast<std::size_t>(got) == e.kept.size());
                FUZZ_CHECK(std::equal(e.kept.begin(), e.kept.end(), payload.begin()));
            }
        }
        // Only the real completion: with evictions the sketch may think a message is done
        // that the table had already forgotten and begun anew.
        if (got >= 0)
            e.started = false;
    }
    return 0;
}
