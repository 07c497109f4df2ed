/*
 * Turns bytes from a peer into frames and into short English for a trace. split_frames walks a
 * stream and yields views of the whole frames at its front; describe_stream words each through
 * describe_message, then whatever is left over. describe_datagram starts from one datagram
 * instead. Payload text goes through escaped before it is shown. The views stay valid only as long
 * as the bytes they were cut from.
 */
#include "probe/decode.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t HEADER = 3;
constexpr std::size_t VALUE = 8;

std::string value_text(std::span<const std::uint8_t> eight)
{
    double value;
    // Copying avoids reading a double through a pointer that may be misaligned. The span must hold
    // at least 8 bytes, which describe_message makes sure of before calling.
    std::memcpy(&value, eight.data(), VALUE);
    char text[64];
    // Fixed notation stops at 1e15 because a huge double would need hundreds of digits and be cut
    // off by the 64-byte buffer. 42.5 gives 42.50, 1e20 gives 1e+20, and NaN and infinities take
    // the %g branch too.
    if (std::isfinite(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.2f", value);
    else
        std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string quoted(std::span<const std::uint8_t> bytes)
{
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return "'" + escaped(text, 80) + "'";
}

std::string sized(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

std::size_t split_frames(std::span<const std::uint8_t> bytes, std::vector<FrameView>& out)
{
    std::size_t at = 0;
    while (bytes.size() - at >= HEADER) {
        std::uint16_t length = static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at + 2]);
        // Comparing by subtraction after the header check means nothing can wrap below zero. With
        // 03 00 03 63 70 the length is 3 but 2 bytes remain, so the loop stops and the returned
        // offset still points at this header.
        if (bytes.size() - at - HEADER < length)
            break;
        out.push_back({bytes[at], length, bytes.subspan(at + HEADER, length)});
        at += HEADER + length;
    }
    return at;
}

std::string type_name(std::uint8_t type)
{
    switch (type) {
    case 0x01: return "PING";
    case 0x02: return "PONG";
    case 0x03: return "METRIC_REQ";
    case 0x04: return "METRIC";
    case 0x05: return "SUBSCRIBE";
    case 0x06: return "PUSH";
    case 0x07: return "UNSUB";
    case 0xFF: return "ERROR";
    default: break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "type 0x%02X", type);
    return text;
}

std::string describe_message(std::uint8_t type, std::span<const std::uint8_t> payload)
{
    std::string name = type_name(type);
    switch (type) {
    case 0x01:
    case 0x02:
    case 0x07:
        return payload.empty() ? name : name + " carrying " + sized(payload.size());
    case 0x03:
        return name + " " + quoted(payload);
    case 0xFF:
        return name + " " + quoted(payload) + " (" + sized(payload.size()) + ")";
    case 0x04:
        if (payload.size() != VALUE)
            return name + " of " + sized(payload.size()) + " (a value takes 8)";
        return name + " " + value_text(payload);
    case 0x05:
    case 0x06: {
        std::size_t tail = type == 0x05 ? 4 : VALUE;
        if (payload.empty())
            return name + " with no payload";
        std::size_t n = payload[0];
        // The cuts below rely on this check, as they make no test of their own. With a name length
        // of 3, a SUBSCRIBE needs 1 + 3 + 4 = 8 bytes and a PUSH 1 + 3 + 8 = 12.
        if (payload.size() < 1 + n + tail)
            return name + " of " + sized(payload.size()) + ", shorter than its name length " +
                   std::to_string(n) + " needs (" + std::to_string(1 + n + tail) + ")";
        std::string text = name + " " + quoted(payload.subspan(1, n));
        auto rest = payload.subspan(1 + n, tail);
        if (type == 0x05) {
            // High byte first; the casts keep a byte of 0x80 or more from being shifted into the
            // sign of an int. 00 00 03 E8 gives 3 * 256 + 232 = 1000.
            std::uint32_t interval = static_cast<std::uint32_t>(rest[0]) << 24 |
                                     static_cast<std::uint32_t>(rest[1]) << 16 |
                                     static_cast<std::uint32_t>(rest[2]) << 8 | rest[3];
            text += " every " + std::to_string(interval) + " ms";
        } else {
            text += " " + value_text(rest);
        }
        if (payload.size() > 1 + n + tail)
            text += " and " + sized(payload.size() - 1 - n - tail) + " more";
        return text;
    }
    default:
        return name + " with " + sized(payload.size());
    }
}

std::string describe_stream(std::span<const std::uint8_t> bytes)
{
    std::vector<FrameView> frames;
    std::size_t used = split_frames(bytes, frames);
    std::string text;
    for (const auto& f : frames) {
        if (!text.empty())
            text += ", ";
        text += describe_message(f.type, f.payload);
    }
    std::size_t rest = bytes.size() - used;
    if (rest > 0) {
        if (!text.empty())
            text += ", ";
        // With a full header left, split_frames must have stopped for a short payload, so type and
        // length can be read here. 04 00 08 and two more bytes give "header of METRIC with 2 bytes
        // of 8".
        if (rest < HEADER)
            text += sized(rest) + " of a header";
        else
            text += "header of " + type_name(bytes[used]) + " with " + sized(rest - HEADER) + " of " +
                    std::to_string(bytes[used + 1] << 8 | bytes[used + 2]);
    }
    return text.empty() ? "nothing" : text;
}

std::string describe_datagram(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return "empty datagram";
    if (bytes.size() == HEADER) {
        std::size_t length = static_cast<std::size_t>(bytes[1] << 8 | bytes[2]);
        if (length == 0)
            return describe_message(bytes[0], {});
        return "header of " + type_name(bytes[0]) + ", " + sized(length) + " to follow";
    }
    return "datagram of " + sized(bytes.size());
}

std::string hex_of(std::span<const std::uint8_t> bytes, std::size_t limit)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    std::size_t shown = bytes.size() < limit ? bytes.size() : limit;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    if (shown < bytes.size())
        text += " ... (" + std::to_string(bytes.size()) + " bytes in all)";
    return text.empty() ? "(no bytes)" : text;
}

std::string escaped(std::string_view text, std::size_t limit)
{
    std::string out;
    // The limit counts input bytes, not output characters, so the escaped text can be up to four
    // times as long.
    std::size_t shown = text.size() < limit ? text.size() : limit;
    for (std::size_t i = 0; i < shown; ++i) {
        // Unsigned, so that 0xE9 prints as \xE9 and not sign-extended; UTF-8 beyond ASCII comes
        // out byte by byte. A backslash is doubled to keep it apart from the escapes made here.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == 0x1B)
            out += "\\033";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else
            out += static_cast<char>(c);
    }
    if (shown < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes in all)";
    return out;
}
