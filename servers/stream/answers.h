// The stream servers' answers: the answer every server gives to PING and METRIC_REQ, sent
// over the connection, and "Unknown message type" for any type the server does not handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

// Answers one message as gauged-single does: PING gets PONG; METRIC_REQ (its name
// terminated in place, so payload must hold length + 1 bytes) gets METRIC or "Unknown
// metric"; any other type gets "Unknown message type". Logs nothing. Returns the result
// of the send.
[[nodiscard]] int send_answer(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length);

// Answers one message as send_answer does, and as the forking servers do logs each PING and
// METRIC_REQ with the peer's address `from` before its answer goes out; other types go
// unlogged. Returns the result of the send.
[[nodiscard]] int answer_logged_request(int fd, MessageHeader header, std::span<std::uint8_t> payload,
                                        std::size_t length, const char* from);
