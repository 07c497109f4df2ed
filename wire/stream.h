// Carrying messages over a connected stream socket.
#pragma once

#include <cstddef>
#include <span>

#include "wire/protocol.h"

// Reads exactly out.size() bytes, looping over short reads and EINTR.
// Returns out.size() (0 without reading for an empty span), or -1 on end of stream or error.
[[nodiscard]] ReadOutcome recv_exact(int fd, std::span<std::uint8_t> out);

// Sends one message, header and payload handed to the kernel in one call, finishing a
// short write. A peer that has gone away raises no SIGPIPE. Returns 0, or -1 when the
// write failed or the payload is longer than a header can announce.
[[nodiscard]] int send_message(int fd, MessageType type, std::span<const std::uint8_t> payload = {});

// Reads one message: the header, then its whole announced payload. At most
// payload.size() - 1 bytes are kept, so a text payload always has room for its
// terminator; the rest is read and dropped to keep the stream in step.
// Returns the number of payload bytes kept, or -1 when the conversation is over.
[[nodiscard]] ReadOutcome recv_message(int fd, MessageHeader& header, std::span<std::uint8_t> payload);
