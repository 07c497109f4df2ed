/*
 * Turns message headers and payloads into bytes and back, working only on memory the caller
 * supplies and doing no I/O. Payload encoders lay down the length-prefixed name first, then fill
 * the tail reserved behind it; decoders check the size against that prefix before reading further.
 * Decoded names are views, so the payload buffer must outlive them.
 */
#include "wire/protocol.h"

#include <cstring>

void encode_header(MessageHeader header, HeaderBytes out)
{
    out[0] = header.type;
    out[1] = static_cast<std::uint8_t>(header.length >> 8);
    out[2] = static_cast<std::uint8_t>(header.length & 0xFF);
}

MessageHeader decode_header(ConstHeaderBytes in)
{
    // The shift happens in int, so the high byte survives: bytes 0x01, 0x02 give 258.
    return {in[0], static_cast<std::uint16_t>(in[1] << 8 | in[2])};
}

void encode_value(double value, std::span<std::uint8_t, VALUE_SIZE> out)
{
    std::memcpy(out.data(), &value, VALUE_SIZE);
}

double decode_value(std::span<const std::uint8_t, VALUE_SIZE> in)
{
    double value;
    // Copying avoids an aligned load, since in a PUSH the value starts at 1 + n, which can be any
    // offset. No byte swapping happens, so both ends need the same byte order.
    std::memcpy(&value, in.data(), VALUE_SIZE);
    return value;
}

bool decode_metric(std::span<const std::uint8_t> payload, double& value)
{
    if (payload.size() < VALUE_SIZE)
        return false;
    value = decode_value(payload.first<VALUE_SIZE>());
    return true;
}

namespace {

void put_u32(std::uint8_t* out, std::uint32_t v)
{
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* in)
{
    // Each byte is widened before shifting; otherwise a top byte of 0x80 or more would be shifted
    // into the sign bit of an int.
    return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
           std::uint32_t{in[3]};
}

// Lays out n (the low 8 bits of the name length) and exactly n name bytes, leaving room
// for `tail` more bytes, so a frame always agrees with its own length byte. Returns the
// whole payload length 1 + n + tail, or 0 when that does not fit in `out`.
std::size_t put_name(std::span<std::uint8_t> out, std::string_view name, std::size_t tail)
{
    std::size_t n = name.size() & 0xFF;
    if (out.size() < 1 + n + tail)
        return 0;
    out[0] = static_cast<std::uint8_t>(n);
    std::memcpy(out.data() + 1, name.data(), n);
    return 1 + n + tail;
}

}  // namespace

std::size_t encode_subscribe(std::span<std::uint8_t> out, std::string_view name, std::uint32_t interval_ms)
{
    std::size_t length = put_name(out, name, 4);
    // Zero can only mean failure, as a successful length includes the prefix and tail. For "cpu"
    // the length is 8 and the interval fills bytes 4 to 7.
    if (length != 0)
        put_u32(out.data() + length - 4, interval_ms);
    return length;
}

bool decode_subscribe(std::span<const std::uint8_t> payload, SubscribeRequest& out)
{
    // The empty test must come first because payload[0] is read next. Bytes beyond n + 5 are
    // ignored.
    if (payload.empty() || payload.size() < std::size_t{payload[0]} + 5)
        return false;
    std::size_t n = payload[0];
    out.name = as_text(payload.subspan(1, n));
    out.interval_ms = get_u32(payload.data() + 1 + n);
    return true;
}

std::size_t encode_push(std::span<std::uint8_t> out, std::string_view name, double value)
{
    std::size_t length = put_name(out, name, VALUE_SIZE);
    if (length != 0)
        encode_value(value, out.subspan(length - VALUE_SIZE).first<VALUE_SIZE>());
    return length;
}

bool decode_push(std::span<const std::uint8_t> payload, PushMessage& out)
{
    // The 9 is the prefix byte plus VALUE_SIZE.
    if (payload.empty() || payload.size() < std::size_t{payload[0]} + 9)
        return false;
    std::size_t n = payload[0];
    out.name = as_text(payload.subspan(1, n));
    out.value = decode_value(payload.subspan(1 + n).first<VALUE_SIZE>());
    return true;
}

bool answers_request(MessageHeader header, std::span<const std::uint8_t> payload)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PONG:
    case MessageType::METRIC:
        return true;
    case MessageType::ERROR:
        // The whole text must match, so a shortened or extended one counts as an answer.
        return as_text(payload) != UNKNOWN_TYPE_TEXT;
    default:
        return false;
    }
}
