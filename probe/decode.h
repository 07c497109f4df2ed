// What the prober makes of bytes a peer sent: whole frames cut out of a stream, and a
// message put into words for a trace. Every decoder here takes bytes from a peer under
// test, so none reads past what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// One whole message found in a stream: its header fields and its payload, which points
// into the bytes it was cut from.
struct FrameView {
    std::uint8_t type;
    std::uint16_t length;
    std::span<const std::uint8_t> payload;
};

// Cuts `bytes` into the whole frames at its front. Returns how many bytes those frames
// take; the rest (an unfinished frame, or nothing) is left for more to arrive.
std::size_t split_frames(std::span<const std::uint8_t> bytes, std::vector<FrameView>& out);

// The type's name ("PING", "METRIC_REQ", ...), or "type 0xNN" for a code no message has.
std::string type_name(std::uint8_t type);

// A message in words: "PONG", "METRIC 42.50", "PUSH 'cpu' 42.50", "SUBSCRIBE 'cpu' every
// 1000 ms", "ERROR 'Unknown metric'", and for a payload shorter or longer than its type's
// layout, what was wrong with it.
std::string describe_message(std::uint8_t type, std::span<const std::uint8_t> payload);

// Stream bytes in words: each whole frame described, then any unfinished rest.
std::string describe_stream(std::span<const std::uint8_t> bytes);

// One datagram in words, as a receiver that takes datagrams whole would see it: a header,
// or bytes that can only be a payload.
std::string describe_datagram(std::span<const std::uint8_t> bytes);

// "03 00 03 63 70 75"; at most `limit` bytes, then how many more.
std::string hex_of(std::span<const std::uint8_t> bytes, std::size_t limit = 64);

// Text with the bytes a terminal acts on shown as escapes: \r, \n, \033, \xNN.
std::string escaped(std::string_view text, std::size_t limit = 400);
