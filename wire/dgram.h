// Carrying messages over datagrams: the header as one 3-byte datagram, then, when the
// length is not 0, the payload as a second datagram.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

// The server's address on the loopback network, 127.0.0.1:9999.
[[nodiscard]] sockaddr_in server_address();

// Whether two IPv4 socket addresses name the same endpoint (address and port).
[[nodiscard]] bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// Sends the header datagram, then the payload datagram when there is a payload, both in one
// call. Send failures are not reported: datagrams are best-effort. (The server queues its
// datagrams in an outbox of its own instead, to send many messages in one call.)
void send_to(int sock, const sockaddr_in& dest, MessageType type, std::span<const std::uint8_t> payload = {});

// How long a sender's payload may lag behind its header before the header is forgotten,
// counted from the header's arrival however many datagrams come meanwhile.
inline constexpr std::int64_t PAYLOAD_WAIT_MS = 1000;

// A message type a receiver can get, with the payload lengths that fit its layout.
struct Acceptable {
    MessageType type;
    std::uint16_t min_length;
    std::uint16_t max_length;
};

// SUBSCRIBE carries n + 5 bytes and PUSH n + 9, n being one byte.
inline constexpr std::uint16_t SUBSCRIBE_MIN_LENGTH = 5;
inline constexpr std::uint16_t SUBSCRIBE_MAX_LENGTH = 255 + 5;
inline constexpr std::uint16_t PUSH_MIN_LENGTH = 9;
inline constexpr std::uint16_t PUSH_MAX_LENGTH = 255 + 9;
// A text payload (a metric name at the server, an error text at a console client) fits
// with room left for its terminator.
inline constexpr std::uint16_t TEXT_MAX_LENGTH = PAYLOAD_CAPACITY - 1;

// What the server can get: the requests.
inline constexpr Acceptable SERVER_GETS[] = {
    {MessageType::PING, 0, 0},
    {MessageType::METRIC_REQ, 0, TEXT_MAX_LENGTH},
    {MessageType::SUBSCRIBE, SUBSCRIBE_MIN_LENGTH, SUBSCRIBE_MAX_LENGTH},
    {MessageType::UNSUB, 0, 0},
};

// What a console client can get: the answers and the pushes.
inline constexpr Acceptable CLIENT_GETS[] = {
    {MessageType::PONG, 0, 0},
    {MessageType::METRIC, VALUE_SIZE, VALUE_SIZE},
    {MessageType::PUSH, PUSH_MIN_LENGTH, PUSH_MAX_LENGTH},
    {MessageType::ERROR, 0, TEXT_MAX_LENGTH},
};

// Whether `header` announces a message of a type in `gets` with a length that fits it.
[[nodiscard]] bool acceptable(std::span<const Acceptable> gets, MessageHeader header);

// A sender whose header has come and whose payload is awaited.
struct PendingMessage {
    bool active;
    sockaddr_in peer;
    std::int64_t deadline_ms;
    MessageHeader header;
};

// One datagram as received: who sent it, its true size, the bytes of it that fit, and the
// local address it was sent to (the one to answer from): known when the socket has
// IP_PKTINFO set and recv_batch took it, else 0.0.0.0 (INADDR_ANY). `to_port` is the local
// port it was sent to (network order), known when the socket has IP_RECVORIGDSTADDR set and
// recv_batch took it, else 0.
struct Datagram {
    sockaddr_in from;
    std::size_t size;
    std::span<const std::uint8_t> bytes;
    in_addr to{};
    std::uint16_t to_port = 0;
};

// Where a server's message goes: the peer, and the local address it leaves from, which is
// the one that peer's datagrams came to, so that a peer whose socket is connected to that
// address hears it (on a host of several addresses the route would pick its own). 0.0.0.0
// leaves the choice to the route.
struct Destination {
    sockaddr_in peer;
    in_addr source{};
};

// One datagram of a sendmmsg or recvmmsg batch: `piece` is its one buffer, `peer` its
// address. Ancillary data, when any, is the caller's to add.
[[nodiscard]] mmsghdr batch_entry(sockaddr_in& peer, iovec& piece);

// Room for the one control message a datagram carries its local address in (IP_PKTINFO).
inline constexpr std::size_t PKTINFO_SPACE = CMSG_SPACE(sizeof(in_pktinfo));
// Room for the one control message a received datagram carries where it came to: its local
// address (IP_PKTINFO), or its local address and port (IP_RECVORIGDSTADDR).
inline constexpr std::size_t ARRIVAL_SPACE =
    PKTINFO_SPACE > CMSG_SPACE(sizeof(sockaddr_in)) ? PKTINFO_SPACE : CMSG_SPACE(sizeof(sockaddr_in));

// Receives one datagram into `buffer` without waiting. Returns 0 and fills `out`, or -1
// when nothing was waiting or the receive failed (errno tells which).
[[nodiscard]] int recv_datagram(int sock, std::span<std::uint8_t> buffer, Datagram& out);

// Room for one datagram of a batch.
using DatagramBuffer = std::array<std::uint8_t, PAYLOAD_CAPACITY>;
// The most datagrams one recv_batch takes.
inline constexpr std::size_t RECV_BATCH_MAX = 64;

// Receives, in one call, up to as many datagrams as are waiting, as `out` has places, and
// RECV_BATCH_MAX: the i-th into buffers[i] (which must be as many as `out`), with the local
// address it came to when the socket reports it. With `wait`,
// first waits for one datagram as long as the socket's receive timeout allows; without, not
// at all. Returns how many, each described in `out` as recv_datagram would, or -1 when none
// came or the receive failed (errno tells which).
[[nodiscard]] int recv_batch(int sock, std::span<DatagramBuffer> buffers, std::span<Datagram> out,
                             bool wait = false);

// Pairs datagrams into messages, each datagram a whole part of one. A header is a datagram
// of exactly 3 bytes announcing a message that `gets` accepts; a payload is a datagram of
// exactly the announced length from the sender of a header awaiting it, within
// PAYLOAD_WAIT_MS of that header. A header replaces whatever its sender's earlier header
// awaited, even when its own 3 bytes could have been that payload; an empty datagram (a
// failed read) abandons its sender's wait. Anything else is dropped without effect. When
// `table` is full the oldest wait gives way to a new header.
// Returns the payload length when `datagram` completes a message, with `header` filled and
// the payload copied into `payload`; -1 when none is complete. A header announcing more
// than `payload` holds is no header.
[[nodiscard]] ReadOutcome assemble_message(std::span<PendingMessage> table, std::span<const Acceptable> gets,
                                           const Datagram& datagram, std::int64_t now_ms, MessageHeader& header,
                                           std::span<std::uint8_t> payload);
