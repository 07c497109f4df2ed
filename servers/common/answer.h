// The answer every server gives to the two requests it serves: PONG to PING, and METRIC or
// "Unknown metric" to METRIC_REQ. Built as bytes only, so that any carriage can send it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

// The longest answer payload: the "Unknown metric" text (a METRIC value is 8 bytes).
inline constexpr std::size_t ANSWER_CAPACITY = UNKNOWN_METRIC_TEXT.size();
static_assert(ANSWER_CAPACITY >= VALUE_SIZE);

// One answer, ready to send: its type and the `length` bytes of its payload.
struct Answer {
    MessageType type;
    std::uint8_t payload[ANSWER_CAPACITY];
    std::size_t length;
    // The name a METRIC_REQ asked for, terminated in the request's payload; null for a PING.
    const char* metric_name;
};

// Builds the answer to a PING or a METRIC_REQ of `length` payload bytes. A METRIC_REQ's
// name is terminated in place, so payload must hold length + 1 bytes; it draws from the
// metric source once for a known name. Returns false, building nothing, for any other
// type: what a server does with those is its own affair.
[[nodiscard]] bool answer_request(std::uint8_t type, std::span<std::uint8_t> payload, std::size_t length,
                                  Answer& out);

// The bytes to send with `answer`'s type.
[[nodiscard]] inline std::span<const std::uint8_t> answer_bytes(const Answer& answer)
{
    return {answer.payload, answer.length};
}
