// Carrying messages over datagrams: the header as one 3-byte datagram, then, when the
// length is not 0, the payload as a second datagram.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"
#include "wire/stream.h"

// The server's address on the loopback network, 127.0.0.1:9999.
[[nodiscard]] sockaddr_in server_address();

// Whether two IPv4 socket addresses name the same endpoint (address and port).
[[nodiscard]] bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// Sends the header datagram, then the payload datagram when there is a payload, both in one
// call. Send failures are not reported: datagrams are best-effort.
void send_to(int sock, const sockaddr_in& dest, MessageType type, std::span<const std::uint8_t> payload = {});

// Room for the datagrams of several messages, to leave one socket in one call: a server's
// answers to a batch of requests, or the pushes of one scan (32 PUSHes of the longest name
// take 64 datagrams and 2,368 bytes).
inline constexpr std::size_t OUTBOX_DATAGRAMS = 64;
inline constexpr std::size_t OUTBOX_BYTES = 4096;

struct OutgoingDatagram {
    sockaddr_in dest;
    std::uint16_t offset;  // into Outbox::bytes
    std::uint16_t length;
    bool payload_follows;  // a header whose payload is the next datagram
};

// Datagrams queued in the order they are to leave; starts empty.
struct Outbox {
    std::array<OutgoingDatagram, OUTBOX_DATAGRAMS> datagrams;
    std::array<std::uint8_t, OUTBOX_BYTES> bytes;
    std::size_t count = 0;  // datagrams queued
    std::size_t used = 0;   // bytes queued
};

// Queues a message for `dest`: its header datagram, then its payload datagram when there is
// a payload. Returns false, queueing nothing, when the outbox lacks room for the whole message.
[[nodiscard]] bool queue_message(Outbox& box, const sockaddr_in& dest, MessageType type,
                                 std::span<const std::uint8_t> payload = {});

// Sends the queued datagrams from index `from` on, in order, in one call. Returns how many
// left (the one after them was refused), or -1 when the first was refused (errno tells why).
[[nodiscard]] int send_queued(int sock, Outbox& box, std::size_t from);

// The index just past the message whose datagram is at `index`: past its payload too when
// `index` is a header with a payload. For giving up a datagram that cannot be sent without
// leaving its payload to be taken for a header.
[[nodiscard]] std::size_t past_message(const Outbox& box, std::size_t index);

// Reads out.size() bytes from as many datagrams as it takes, one datagram per receive; a
// datagram longer than what is still missing loses its rest. `sender` ends up holding the
// sender of the last datagram consumed. Returns out.size(), or -1 on an error or an empty datagram.
[[nodiscard]] ReadOutcome recv_from_exact(int sock, std::span<std::uint8_t> out, sockaddr_in& sender);
// The same, without noting who sent the datagrams.
[[nodiscard]] ReadOutcome recv_from_exact(int sock, std::span<std::uint8_t> out);

// How long a sender's payload may lag behind its header before the header is forgotten,
// counted from the header's arrival however many datagrams come meanwhile.
inline constexpr std::int64_t PAYLOAD_WAIT_MS = 1000;

// A message whose header, or part of whose payload, has arrived from `peer`.
struct PendingMessage {
    bool active;
    sockaddr_in peer;
    std::int64_t deadline_ms;
    std::uint8_t head[HEADER_SIZE];
    std::size_t head_got;
    MessageHeader header;
    std::size_t payload_got;   // announced bytes consumed, kept or not
    std::size_t payload_kept;  // of those, the ones that fit
    std::array<std::uint8_t, PAYLOAD_CAPACITY> payload;
};

// One datagram as received: who sent it, its true size, and the bytes of it that fit.
struct Datagram {
    sockaddr_in from;
    std::size_t size;
    std::span<const std::uint8_t> bytes;
};

// Receives one datagram into `buffer` without waiting. Returns 0 and fills `out`, or -1
// when nothing was waiting or the receive failed (errno tells which).
[[nodiscard]] int recv_datagram(int sock, std::span<std::uint8_t> buffer, Datagram& out);

// Room for one datagram of a batch.
using DatagramBuffer = std::array<std::uint8_t, PAYLOAD_CAPACITY>;
// The most datagrams one recv_batch takes.
inline constexpr std::size_t RECV_BATCH_MAX = 64;

// Receives, in one call, up to as many datagrams as are waiting, as `out` has places, and
// RECV_BATCH_MAX: the i-th into buffers[i] (which must be as many as `out`). With `wait`,
// first waits for one datagram as long as the socket's receive timeout allows; without, not
// at all. Returns how many, each described in `out` as recv_datagram would, or -1 when none
// came or the receive failed (errno tells which).
[[nodiscard]] int recv_batch(int sock, std::span<DatagramBuffer> buffers, std::span<Datagram> out,
                             bool wait = false);

// Joins datagrams into messages, keeping each sender's incomplete message apart from every
// other sender's, so that a payload is only ever paired with its own sender's header. A
// message still incomplete PAYLOAD_WAIT_MS after its header came is forgotten; so is the
// oldest one when `table` is full. An empty datagram abandons its sender's incomplete message.
// Returns the payload bytes kept (the excess dropped: at most payload.size() - 1 for a
// TEXT payload, which needs room for a terminator, payload.size() for BYTES) when
// `datagram` completes a message, with `header` filled; -1 when none is complete.
enum class PayloadUse { TEXT, BYTES };
[[nodiscard]] ReadOutcome assemble_message(std::span<PendingMessage> table, const Datagram& datagram,
                                           std::int64_t now_ms, MessageHeader& header,
                                           std::span<std::uint8_t> payload, PayloadUse use = PayloadUse::TEXT);
