// The answers the stream servers give to the requests they handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

// Answers one message as the forking servers do, logging each request with the peer's
// address `from` before its answer: PING gets PONG; METRIC_REQ (its name terminated in
// place, so payload must hold length + 1 bytes) gets METRIC or "Unknown metric"; any other
// type gets "Unknown message type", unlogged. Returns the result of the send.
[[nodiscard]] int answer_logged_request(int fd, MessageHeader header, std::span<std::uint8_t> payload,
                                        std::size_t length, const char* from);

// Makes the first `length` bytes of `payload` a terminated name (payload must hold one
// more byte) and returns it.
[[nodiscard]] const char* terminate_name(std::span<std::uint8_t> payload, std::size_t length);

// Answers a metric request with METRIC carrying `value`, or with ERROR "Unknown metric"
// when value is below 0. Returns the result of the send.
[[nodiscard]] int send_metric_answer(int fd, double value);

// Answers a type the server does not handle. Returns the result of the send.
[[nodiscard]] int send_unknown_type(int fd);
