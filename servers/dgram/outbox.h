// The datagram server's send path: messages are posted to an outbox and leave in one call
// per flush, header datagram then payload datagram each, and the reports that come back
// about datagrams that met a closed port are read here.
//
// A report that came back for one peer's datagram stays pending on the socket and fails
// whichever call comes next, whatever its destination. So a flush that is refused reads the
// reports (noting the peers that have gone) and sends the rest again: no datagram is lost
// to someone else's error. Who holds what a gone peer had is not the outbox's business: it
// keeps their addresses until the caller takes them.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/dgram.h"
#include "wire/protocol.h"

// Room for the datagrams of several messages, to leave the socket in one call: the answers
// to a batch of requests and the pushes of one scan (32 PUSHes of the longest name take 64
// datagrams and 2,368 bytes). A post that finds no room flushes first.
inline constexpr std::size_t OUTBOX_DATAGRAMS = 64;
inline constexpr std::size_t OUTBOX_BYTES = 4096;

// How many gone peers an outbox notes between two takes. A report that finds the list full
// is read and forgotten: the next datagram to that peer brings another.
inline constexpr std::size_t GONE_PEERS = 64;

struct OutgoingDatagram {
    sockaddr_in dest;
    in_addr source;        // the local address it leaves from; 0.0.0.0: the route's choice
    std::uint16_t offset;  // into Outbox::bytes
    std::uint16_t length;
    bool payload_follows;  // a header whose payload is the next datagram
};

// Datagrams queued on `sock` in the order they are to leave, and the peers reported gone;
// starts empty.
struct Outbox {
    int sock = -1;  // which must have IP_RECVERR set for the reports to come
    std::array<OutgoingDatagram, OUTBOX_DATAGRAMS> datagrams;
    std::array<std::uint8_t, OUTBOX_BYTES> bytes;
    std::size_t count = 0;  // datagrams queued
    std::size_t used = 0;   // bytes queued
    std::array<sockaddr_in, GONE_PEERS> gone;
    std::size_t gone_count = 0;  // each address once
};

// Queues a message for `to`: its header datagram, then its payload datagram when there is
// a payload. Returns false, queueing nothing, when the outbox lacks room for the whole message.
[[nodiscard]] bool queue_message(Outbox& box, const Destination& to, MessageType type,
                                 std::span<const std::uint8_t> payload = {});

// Queues a message for `to`, first flushing `box` when it has no room left.
void post_message(Outbox& box, const Destination& to, MessageType type, std::span<const std::uint8_t> payload = {});

// Sends the queued datagrams from index `from` on, in order, in one call. Returns how many
// left (the one after them was refused), or -1 when the first was refused (errno tells why).
[[nodiscard]] int send_queued(const Outbox& box, std::size_t from);

// The index just past the message whose datagram is at `index`: past its payload too when
// `index` is a header with a payload. For giving up a datagram that cannot be sent without
// leaving its payload to be taken for a header.
[[nodiscard]] std::size_t past_message(const Outbox& box, std::size_t index);

// How flush_outbox sends the queued datagrams from `from` on: send_queued, or in a test a
// stand-in that refuses some of them.
using SendQueued = int (*)(const Outbox& box, std::size_t from);

// Sends everything queued in `box`, in order, and empties it. A header that keeps being
// refused for a reason of its own is given up after a few tries, with its payload, so that
// a payload never arrives without its header. A payload whose header has left is tried
// until it leaves, so that a header never arrives without its payload; only a refusal that
// persists through many tries (a filter that drops that payload alone) gives it up.
void flush_outbox(Outbox& box, SendQueued send = send_queued);

// The peers noted gone since the last take, each once; the list is empty afterwards (the
// addresses stay readable until the next note).
[[nodiscard]] std::span<const sockaddr_in> take_gone(Outbox& box);

// Reads every report waiting in the socket's error queue, without blocking, and notes in
// `box.gone` the exact destination of each datagram that met a closed port. Other reports
// are read and ignored. Returns how many reports named a closed port.
int read_refusals(Outbox& box);
