// The message format shared by every program: a 3-byte header (type, big-endian
// payload length) followed by the payload. Built and read byte by byte, never by
// overlaying a struct on a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::uint16_t METRIC_PORT = 9999;
inline constexpr char SERVER_ADDR[] = "127.0.0.1";
inline constexpr std::size_t PAYLOAD_CAPACITY = 1024;
inline constexpr std::size_t LINE_CAPACITY = 256;
inline constexpr std::size_t HEADER_SIZE = 3;
inline constexpr std::size_t VALUE_SIZE = 8;
// A server stores at most this many bytes of a subscribed name (plus a terminator).
inline constexpr std::size_t MAX_SUB_NAME = 62;
inline constexpr std::size_t MAX_LENGTH = 0xFFFF;

inline constexpr std::string_view UNKNOWN_METRIC_TEXT = "Unknown metric";
inline constexpr std::string_view UNKNOWN_TYPE_TEXT = "Unknown message type";

enum class MessageType : std::uint8_t {
    PING = 0x01,
    PONG = 0x02,
    METRIC_REQ = 0x03,
    METRIC = 0x04,
    SUBSCRIBE = 0x05,
    PUSH = 0x06,
    UNSUB = 0x07,
    ERROR = 0xFF,
};

// A receive result, over either carriage: the number of bytes asked for (or kept), or -1
// when the peer closed, a receive failed or a datagram was empty.
using ReadOutcome = std::ptrdiff_t;

// How many of `length` announced payload bytes a receiver with a `capacity`-byte buffer
// keeps: all when they fit with room for a terminator, else capacity - 1 (the rest is
// dropped, so a text payload can always be terminated).
[[nodiscard]] inline std::size_t kept_length(std::size_t length, std::size_t capacity)
{
    return capacity == 0 ? 0 : (length < capacity ? length : capacity - 1);
}

// `type` stays a raw byte: a peer may send codes that no MessageType names.
struct MessageHeader {
    std::uint8_t type;
    std::uint16_t length;
};

using HeaderBytes = std::span<std::uint8_t, HEADER_SIZE>;
using ConstHeaderBytes = std::span<const std::uint8_t, HEADER_SIZE>;

void encode_header(MessageHeader header, HeaderBytes out);
[[nodiscard]] MessageHeader decode_header(ConstHeaderBytes in);

// The metric value travels as the 8 bytes of its binary64 as they lie in memory.
void encode_value(double value, std::span<std::uint8_t, VALUE_SIZE> out);
[[nodiscard]] double decode_value(std::span<const std::uint8_t, VALUE_SIZE> in);

// A METRIC payload. Returns false, leaving `value` alone, when fewer than 8 bytes came.
[[nodiscard]] bool decode_metric(std::span<const std::uint8_t> payload, double& value);

// SUBSCRIBE payload: n (low 8 bits of the name length), n name bytes, interval big-endian.
struct SubscribeRequest {
    std::string_view name;  // points into the decoded payload
    std::uint32_t interval_ms;
};

// Builds a SUBSCRIBE payload into `out`. Returns its length (n + 5), or 0 when it does not fit.
[[nodiscard]] std::size_t encode_subscribe(std::span<std::uint8_t> out, std::string_view name,
                                           std::uint32_t interval_ms);
// Returns false when the payload is shorter than its own layout says (empty, or under n + 5).
[[nodiscard]] bool decode_subscribe(std::span<const std::uint8_t> payload, SubscribeRequest& out);

// PUSH payload: n, n name bytes, the 8 value bytes.
struct PushMessage {
    std::string_view name;  // points into the decoded payload
    double value;
};

// Builds a PUSH payload into `out`. Returns its length (n + 9), or 0 when it does not fit.
[[nodiscard]] std::size_t encode_push(std::span<std::uint8_t> out, std::string_view name, double value);
// Returns false when the payload is shorter than its own layout says (empty, or under n + 9).
[[nodiscard]] bool decode_push(std::span<const std::uint8_t> payload, PushMessage& out);

// Whether a message answers a PING or a METRIC_REQ: every PONG, METRIC and ERROR does but
// "Unknown message type", which answers the SUBSCRIBE or UNSUB of a server without them.
// A reply names no request, so a client pairs answers with its requests in their order.
[[nodiscard]] bool answers_request(MessageHeader header, std::span<const std::uint8_t> payload);

// Views payload bytes as text, for names and error texts.
[[nodiscard]] inline std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
