// The reply every server sends to the two requests it serves: PONG to PING, and METRIC or
// "Unknown metric" to METRIC_REQ. Built as bytes only, so that any carriage can send it;
// answering (sending the reply, logging, what to do with other types) is each server's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

// The longest reply payload: the "Unknown metric" text (a METRIC value is 8 bytes).
inline constexpr std::size_t REPLY_CAPACITY = UNKNOWN_METRIC_TEXT.size();
static_assert(REPLY_CAPACITY >= VALUE_SIZE);

// One reply, ready to send: its type and the `length` bytes of its payload.
struct Reply {
    MessageType type;
    std::uint8_t payload[REPLY_CAPACITY];
    std::size_t length;
    // The name a METRIC_REQ asked for, terminated in the request's payload; null for a PING.
    const char* metric_name;
};

// Builds the reply to a PING or a METRIC_REQ of `length` payload bytes. A METRIC_REQ's
// name is terminated in place, so payload must hold length + 1 bytes; it draws from the
// metric source once for a known name. Returns false, building nothing, for any other
// type.
[[nodiscard]] bool build_reply(std::uint8_t type, std::span<std::uint8_t> payload, std::size_t length, Reply& out);

// The bytes to send with `reply`'s type.
[[nodiscard]] inline std::span<const std::uint8_t> reply_bytes(const Reply& reply)
{
    return {reply.payload, reply.length};
}
