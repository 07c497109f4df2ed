// The datagram server's subscribers: one fixed table of slots keyed by the client's source
// address, the SUBSCRIBE and UNSUB handling on it, and the push scan on a schedule of whole
// calendar seconds.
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

// Whether two addresses are the same key: all 16 bytes, filler included.
[[nodiscard]] bool same_peer(const sockaddr_in& a, const sockaddr_in& b);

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
// interval in whole seconds (never while the clock stands below last_push). A due slot is
// sent a PUSH on `sock` when its metric is known, and its last_push becomes `now` either way;
// the scan's pushes leave together, in one call. Returns the number of pushes sent (a send
// that fails for a reason of its own is not detected).
int push_due(int sock, SubscriberTable& table, std::int64_t now);

// Reads every report waiting in the error queue of `sock` (which has IP_RECVERR set) without
// blocking, and frees each active slot whose peer is the exact destination of a datagram that
// met a closed port. Other reports are read and ignored. Returns the number of slots freed.
int drop_unreachable(int sock, SubscriberTable& table);

// The server's sending: messages are queued in an Outbox and leave in one call per flush,
// header datagram then payload datagram each. A report that came back for another peer's
// datagram stays pending on the socket and fails whichever call comes next, whatever its
// destination; a flush that is refused reads the error queue (freeing the vanished peers'
// slots) and sends the rest again, so no datagram is lost to someone else's error.

// Queues a message for `dest`, first flushing `box` when it has no room left.
void post_message(int sock, SubscriberTable& table, Outbox& box, const sockaddr_in& dest, MessageType type,
                  std::span<const std::uint8_t> payload = {});

// How flush_outbox sends the queued datagrams from `from` on: send_queued, or in a test a
// stand-in that refuses some of them.
using SendQueued = int (*)(int sock, Outbox& box, std::size_t from);

// Sends everything queued in `box`, in order, and empties it. A header that keeps being
// refused for a reason of its own is given up after a few tries, with its payload, so that
// a payload never arrives without its header. A payload whose header has left is tried
// until it leaves, so that a header never arrives without its payload; only a refusal that
// persists through many tries (a filter that drops that payload alone) gives it up.
void flush_outbox(int sock, SubscriberTable& table, Outbox& box, SendQueued send = send_queued);
