// The datagram server's subscribers: one fixed table of slots keyed by the client's source
// address, the SUBSCRIBE and UNSUB handling on it, the push scan on a schedule of whole
// calendar seconds, and letting go of peers found gone. The table sends nothing itself: the
// scan hands each PUSH to a way to post it, and the caller says which peers have gone.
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

#include "wire/dgram.h"
#include "wire/protocol.h"

inline constexpr std::size_t MAX_SUBSCRIBERS = 32;

// The least time between two pushes to one slot, however often the loop passes: a
// sub-second slot is due on every pass, and passes come as fast as anyone's datagrams, so
// without it a subscriber (perhaps one a forged SUBSCRIBE named) would be sent a push for
// every request someone else makes.
inline constexpr std::int64_t PUSH_GAP_MS = 100;

// One subscription. An inactive slot's other fields are stale and never read.
struct SubscriberSlot {
    sockaddr_in peer;          // where pushes go, and the key: compared as its 16 raw bytes
    char metric_name[64];      // at most MAX_SUB_NAME bytes, terminated
    std::uint32_t interval_ms; // as received
    std::int64_t last_push;    // calendar seconds: when filled or last found due
    std::int32_t active;       // non-zero while in use
    in_addr local;             // the local address its SUBSCRIBE came to: pushes leave from it
    std::int64_t next_push_ms; // monotonic: no push before then (0 in a slot newly taken)
};

static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(SubscriberSlot::metric_name) > MAX_SUB_NAME);

// Owned by the server's main for the life of the process; starts all zero (all free).
using SubscriberTable = std::array<SubscriberSlot, MAX_SUBSCRIBERS>;

// How the push scan hands over a PUSH it built: `post` queues the payload for `to` (in the
// server, in the pass's outbox, which the pass flushes), given `context` back.
struct PushPost {
    void (*post)(void* context, const Destination& to, std::span<const std::uint8_t> payload);
    void* context;
};

// Whether two addresses are the same key: all 16 bytes, filler included (where
// same_endpoint compares only the family, the address and the port).
[[nodiscard]] bool same_address_bytes(const sockaddr_in& a, const sockaddr_in& b);

// Handles a SUBSCRIBE payload from `sender`, sent to local address `local`, at calendar
// second `now`: fills the first slot that is free or already `sender`'s, even if `sender`
// holds another one further on. A slot that was free may be pushed at once; one that was
// already `sender`'s keeps its PUSH_GAP_MS, so a stream of SUBSCRIBEs brings no more pushes.
// Returns that slot's index, or -1 when the request was dropped (payload shorter than its
// layout, name over MAX_SUB_NAME bytes, or every slot held by someone else).
[[nodiscard]] int subscribe(SubscriberTable& table, const sockaddr_in& sender, std::span<const std::uint8_t> payload,
                            std::int64_t now, in_addr local = {});

// Handles UNSUB from `sender`: frees the first active slot that is `sender`'s, and only that
// one. Returns its index, or -1 when `sender` held none.
[[nodiscard]] int unsubscribe(SubscriberTable& table, const sockaddr_in& sender);

// The push scan at calendar second `now`, monotonic millisecond `now_ms`: a slot is due once
// now - last_push reaches its interval in whole seconds and PUSH_GAP_MS have passed since it
// was last found due (a slot held back by the gap keeps its last_push). When the clock has been set back below a slot's last_push, the
// slot is rescheduled from `now` (as if last pushed then) rather than waiting for the clock
// to come back. A due slot has a PUSH posted, to its peer from its local address, when its
// metric is known, and its last_push becomes `now` either way. Returns the number of pushes
// posted.
int push_due(SubscriberTable& table, PushPost post, std::int64_t now, std::int64_t now_ms);

// Frees every active slot whose peer is one of `gone` (each the exact destination of a
// datagram that met a closed port). Returns the number of slots freed.
int drop_gone_peers(SubscriberTable& table, std::span<const sockaddr_in> gone);
