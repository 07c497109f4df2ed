// How the stream servers answer a message on a connection: the reply every server gives to
// PING and METRIC_REQ, and "Unknown message type" for any type the server does not handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

// Answers one message on `fd`: PING gets PONG; METRIC_REQ (its name terminated in place, so
// payload must hold length + 1 bytes) gets METRIC or "Unknown metric"; any other type gets
// "Unknown message type". With the peer's address `from`, as the forking servers do, each
// PING and METRIC_REQ is logged before its reply goes out (other types go unlogged); with
// null, as gauged-single does, nothing is. Returns the result of the send.
[[nodiscard]] int answer_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length,
                                 const char* from = nullptr);

// The conversation of gauged-single and gauged-spawn: answers each request on `fd`, logged
// as answer_message logs them, until the peer closes, a receive fails or a reply cannot go.
void answer_until_closed(int fd, const char* from = nullptr);
