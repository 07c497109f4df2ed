// The datagram server's subscribers: one fixed table of slots keyed by the client's source
// address, the SUBSCRIBE and UNSUB handling on it, the push scan on a schedule of whole
// calendar seconds, and letting go of peers the outbox found gone.
//
// Every lookup is a linear scan from slot 0. With 32 slots a scan is a few hundred bytes
// compared, far cheaper than the system call that brought the message in, and the order is
// part of the behaviour: the first qualifying slot wins, so a client can end up in two slots
// and a later UNSUB clears only the first. An index or a hash would have to reproduce that
// order and would buy nothing at this size.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "servers/dgram/outbox.h"
#include "wire/protocol.h"

inline constexpr std::size_t MAX_SUBSCRIBERS = 32;

// One subscription. An inactive slot's other fields are stale and never read.
struct SubscriberSlot {
    sockaddr_in peer;          // where pushes go, and the key: compared as its 16 raw bytes
    char metric_name[64];      // at most MAX_SUB_NAME bytes, terminated
    std::uint32_t interval_ms; // as received
    std::int64_t last_push;    // calendar seconds: when filled or last found due
    std::int32_t active;       // non-zero while in use
};

static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(SubscriberSlot::metric_name) > MAX_SUB_NAME);

// Owned by the server's main for the life of the process; starts all zero (all free).
using SubscriberTable = std::array<SubscriberSlot, MAX_SUBSCRIBERS>;

// Whether two addresses are the same key: all 16 bytes, filler included (where
// same_endpoint compares only the family, the address and the port).
[[nodiscard]] bool same_address_bytes(const sockaddr_in& a, const sockaddr_in& b);

// Handles a SUBSCRIBE payload from `sender` at calendar second `now`: fills the first slot
// that is free or already `sender`'s, even if `sender` holds another one further on.
// Returns that slot's index, or -1 when the request was dropped (payload shorter than its
// layout, name over MAX_SUB_NAME bytes, or every slot held by someone else).
[[nodiscard]] int subscribe(SubscriberTable& table, const sockaddr_in& sender, std::span<const std::uint8_t> payload,
                            std::int64_t now);

// Handles UNSUB from `sender`: frees the first active slot that is `sender`'s, and only that
// one. Returns its index, or -1 when `sender` held none.
[[nodiscard]] int unsubscribe(SubscriberTable& table, const sockaddr_in& sender);

// The push scan at calendar second `now`: a slot is due once now - last_push reaches its
// interval in whole seconds. When the clock has been set back below a slot's last_push, the
// slot is rescheduled from `now` (as if last pushed then) rather than waiting for the clock
// to come back. A due slot has a PUSH queued in `box` when its metric is known, and its
// last_push becomes `now` either way. The caller flushes. Returns the number of pushes queued.
int push_due(SubscriberTable& table, Outbox& box, std::int64_t now);

// Frees every active slot whose peer `box` noted gone (the exact destination of a datagram
// that met a closed port), and empties that list. Returns the number of slots freed.
int drop_gone_peers(SubscriberTable& table, Outbox& box);
