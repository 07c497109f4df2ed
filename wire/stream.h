// Carrying messages over a connected stream socket.
#pragma once

#include <cstddef>
#include <span>

#include "wire/protocol.h"

// Reads exactly out.size() bytes, looping over short reads and EINTR.
// Returns out.size() (0 without reading for an empty span), or -1 on end of stream or error.
[[nodiscard]] ReadOutcome recv_exact(int fd, std::span<std::uint8_t> out);

// Sends one message, header and payload handed to the kernel in one call, finishing a
// short write. A peer that has gone away raises no SIGPIPE.
// Returns 0, or -1 when the write failed or the payload is longer than a header can announce.
[[nodiscard]] int send_message(int fd, MessageType type, std::span<const std::uint8_t> payload = {});

// Reads one message: the header, then its whole announced payload. At most
// payload.size() - 1 bytes are kept, so a text payload always has room for its
// terminator; the rest is read and dropped to keep the stream in step.
// Returns the number of payload bytes kept, or -1 when the conversation is over.
[[nodiscard]] ReadOutcome recv_message(int fd, MessageHeader& header, std::span<std::uint8_t> payload);

// Room for the largest frame a receiver keeps (the header and PAYLOAD_CAPACITY - 1
// payload bytes) and about as much again, so that one read takes many small frames of a
// pipelining peer. Kept small: it lives on a forked child's stack, where each page
// touched costs a fault.
inline constexpr std::size_t STREAM_BUFFER_CAPACITY = 2048;
static_assert(STREAM_BUFFER_CAPACITY > HEADER_SIZE + PAYLOAD_CAPACITY);

// What a stream socket has delivered and no frame has taken yet, for a receiver that
// reads whatever is there and then takes every whole frame from it. All zero at the start.
// bytes[start, end) is unread; when a frame announces more than a receiver keeps, its
// header and kept bytes stay at `start` while the excess is dropped as it arrives.
struct StreamBuffer {
    std::uint8_t bytes[STREAM_BUFFER_CAPACITY];
    std::size_t start;
    std::size_t end;
    std::size_t dropped;  // excess bytes of the frame at `start` dropped so far
};

// Whether bytes of a frame are waiting (a frame begun but not yet whole, once
// take_frame has found nothing).
[[nodiscard]] inline bool holds_bytes(const StreamBuffer& in)
{
    return in.start != in.end;
}

// Takes the next whole frame out of `in`, reading nothing: fills `header` and the kept
// payload bytes (at most PAYLOAD_CAPACITY - 1, as recv_message keeps them; the excess is
// consumed and dropped). Returns the number kept, or -1 while no whole frame is buffered.
[[nodiscard]] ReadOutcome take_frame(StreamBuffer& in, MessageHeader& header,
                                     std::span<std::uint8_t, PAYLOAD_CAPACITY> payload);

// Appends to `in` what one read of fd gives, waiting when nothing has arrived; the bytes
// not yet taken move to the front first, so there is always room for a whole kept frame.
// Returns the number of bytes appended (0, reading nothing, when `in` is full: take its
// frames first), or -1 on end of stream or error.
[[nodiscard]] ReadOutcome fill_buffer(StreamBuffer& in, int fd);

// Reads one message through `in`: the next whole buffered frame, reading with
// fill_buffer when there is none. Returns as take_frame, or -1 when the conversation
// is over: end of stream or a failed read, whatever part of a frame had arrived.
[[nodiscard]] ReadOutcome next_frame(StreamBuffer& in, int fd, MessageHeader& header,
                                     std::span<std::uint8_t, PAYLOAD_CAPACITY> payload);
