/*
 * Turns text, hex digits and message parts into Bytes and back, and judges the numbers that
 * replies carry. subscribe_message puts subscribe_payload behind the header that frame builds: the
 * type, then the payload's length in two bytes. No function keeps state between calls; in_band
 * alone looks outside its arguments, at the band find_metric gives for a name.
 */
#include "tests/harness/harness_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "wire/metric.h"
#include "wire/protocol.h"

Bytes frame(std::uint8_t type, const Bytes& payload)
{
    Bytes out(3 + payload.size());
    out[0] = type;
    // High byte first: a payload of 300 bytes gives 1 and 44. Two bytes can express lengths up to
    // 65535.
    out[1] = static_cast<std::uint8_t>(payload.size() >> 8);
    out[2] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    return out;
}

Bytes text_bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes hex(std::string_view text)
{
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs, so "4 1" and "41" both give the one
    // byte 0x41.
    int nibble = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

std::string to_hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

Bytes subscribe_payload(std::string_view name, std::uint32_t interval_ms)
{
    Bytes payload(PAYLOAD_CAPACITY);
    // The buffer starts at full capacity for encode_subscribe to write into, and its return value
    // becomes the final size.
    payload.resize(encode_subscribe(payload, name, interval_ms));
    return payload;
}

Bytes subscribe_message(std::string_view name, std::uint32_t interval_ms)
{
    return frame(0x05, subscribe_payload(name, interval_ms));
}

double value_of(const Bytes& eight)
{
    double v = 0;
    // Fewer than eight bytes give 0; bytes past the eighth are ignored.
    if (eight.size() >= 8)
        std::memcpy(&v, eight.data(), 8);
    return v;
}

testing::AssertionResult in_band(std::string_view name, double value)
{
    constexpr double rounding = 1e-9;
    std::ostringstream shown;
    shown << name << " value " << std::setprecision(17) << value;
    const MetricInfo* m = find_metric(name);
    if (m == nullptr)
        return testing::AssertionFailure() << "no band for metric '" << name << "'";
    if (value < m->low - rounding || value > m->high + rounding)
        return testing::AssertionFailure() << shown.str() << " is outside [" << m->low << ", " << m->high << "]";
    double scale = std::pow(10.0, m->decimals);
    // A value with few enough decimals scales to nearly a whole number: at two decimals
    // 79.99000000000001 becomes about 7999, but 0.125 becomes 12.5 and fails.
    if (std::fabs(value * scale - std::round(value * scale)) > 1e-6)
        return testing::AssertionFailure() << shown.str() << " has more than " << m->decimals << " decimals";
    return testing::AssertionSuccess();
}

int count_of(std::string_view haystack, std::string_view needle)
{
    int n = 0;
    // The search resumes past the whole match, so "aa" counts once in "aaa".
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

