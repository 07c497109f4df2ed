#include "tests/harness/harness_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "wire/protocol.h"

Bytes frame(std::uint8_t type, const Bytes& payload)
{
    Bytes out(3 + payload.size());
    out[0] = type;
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
    if (eight.size() >= 8)
        std::memcpy(&v, eight.data(), 8);
    return v;
}

testing::AssertionResult in_band(std::string_view name, double value)
{
    struct Band {
        std::string_view name;
        double low, high;
    };
    static constexpr Band bands[] = {
        {"cpu", 5.0, 94.99}, {"memory", 30.0, 79.99}, {"disk", 40.0, 89.99}, {"loadavg", 0.5, 3.99}};
    constexpr double rounding = 1e-9;
    std::ostringstream shown;
    shown << name << " value " << std::setprecision(17) << value;
    if (name == "uptime") {
        if (value >= 0 && value < 100000 && value == std::floor(value))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << shown.str() << " is not a whole number in [0, 100000)";
    }
    for (const Band& b : bands) {
        if (b.name != name)
            continue;
        if (value < b.low - rounding || value > b.high + rounding)
            return testing::AssertionFailure() << shown.str() << " is outside [" << b.low << ", " << b.high << "]";
        if (std::fabs(value * 100 - std::round(value * 100)) > 1e-6)
            return testing::AssertionFailure() << shown.str() << " has more than two decimals";
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no band for metric '" << name << "'";
}

int count_of(std::string_view haystack, std::string_view needle)
{
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

