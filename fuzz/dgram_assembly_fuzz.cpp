// Datagram pairing: datagrams from eight senders, empty, oversized and cut ones among them,
// arrive on a moving clock into the pending table of the server or of a client.
//
// Each sender's messages are followed here by the rule, written out afresh: a datagram of
// exactly 3 bytes announcing a type the receiver can get, with a length its layout allows
// and the payload buffer holds, is a header and replaces that sender's wait; a datagram of
// exactly the awaited length, whole in the receive buffer and within PAYLOAD_WAIT_MS of its
// header, is the payload; an empty one ends the wait; anything else changes nothing. Every
// message completed must be the one the rule completes, header and payload byte for byte,
// and nothing past the payload is written. When the table has a place for every sender
// nothing is evicted, and then every message the rule completes must complete; with fewer
// places a wait may be given up early, but never a message invented.
//
// Input: [table size][receiver and capacity], then records [sender][clock][size (, 2 more
// bytes)][bytes].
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
// What a receive buffer holds of one datagram; the rest is counted, not kept.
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

// The payload lengths each type's layout allows, for the server or for a console client.
bool fits(bool client, std::uint8_t type, std::size_t length)
{
    if (client) {
        switch (type) {
        case 0x02: return length == 0;
        case 0x04: return length == 8;
        case 0x06: return length >= 9 && length <= 255 + 9;
        case 0xFF: return length < PAYLOAD_CAPACITY;
        default: return false;
        }
    }
    switch (type) {
    case 0x01:
    case 0x07: return length == 0;
    case 0x03: return length < PAYLOAD_CAPACITY;
    case 0x05: return length >= 5 && length <= 255 + 5;
    default: return false;
    }
}

// A sender's header awaiting its payload, as the rule has it.
struct Awaiting {
    bool active;
    MessageHeader header;
    std::int64_t deadline_ms;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size, 0};
    static std::array<PendingMessage, 16> storage;
    storage = {};
    std::size_t table_size = in.next() % storage.size() + 1;
    std::uint8_t setup = in.next();
    bool client = setup & 1;
    // Mostly the size every caller uses; sometimes a smaller or a larger buffer.
    std::uint8_t cap_byte = setup >> 1;
    std::size_t capacity = cap_byte < 0x40 ? PAYLOAD_CAPACITY : std::size_t{cap_byte - 0x40u} * 17 + 1;
    std::span<const Acceptable> gets = client ? std::span<const Acceptable>(CLIENT_GETS) : SERVER_GETS;
    std::span<PendingMessage> table(storage.data(), table_size);
    bool exact = table_size >= SENDERS;

    std::vector<std::uint8_t> payload(capacity);
    std::array<Awaiting, SENDERS> awaiting{};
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
            buffer[i] = in.next();

        Datagram datagram{sender_address(s, who & 8), true_size, std::span<const std::uint8_t>(buffer, stored)};
        MessageHeader header{};
        std::fill(payload.begin(), payload.end(), std::uint8_t{0xFF});
        ReadOutcome got = assemble_message(table, gets, datagram, now_ms, header, payload);

        // The rule's view of the same datagram.
        Awaiting& a = awaiting[s];
        if (a.active && now_ms > a.deadline_ms)
            a.active = false;
        bool whole = stored == true_size;
        bool complete = false;
        MessageHeader want{};
        std::size_t announced = true_size == HEADER_SIZE ? std::size_t{buffer[1]} << 8 | buffer[2] : 0;
        if (whole && true_size == HEADER_SIZE && fits(client, buffer[0], announced) && announced <= capacity) {
            want = {buffer[0], static_cast<std::uint16_t>(announced)};
            complete = announced == 0;
            a = {!complete, want, now_ms + PAYLOAD_WAIT_MS};
        } else if (a.active && true_size == 0) {
            a.active = false;
        } else if (a.active && whole && true_size == a.header.length) {
            want = a.header;
            complete = true;
            a.active = false;
        }

        if (exact)
            FUZZ_CHECK((got >= 0) == complete);
        if (got < 0)
            continue;
        FUZZ_CHECK(complete);
        FUZZ_CHECK(header.type == want.type && header.length == want.length);
        FUZZ_CHECK(static_cast<std::size_t>(got) == want.length);
        if (want.length > 0)
            FUZZ_CHECK(std::equal(buffer, buffer + want.length, payload.begin()));
        FUZZ_CHECK(std::all_of(payload.begin() + got, payload.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
    return 0;
}
