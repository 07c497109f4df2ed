// Messages as bytes: building them, showing them, and reading the values they carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

// A whole message as bytes: header and payload.
Bytes frame(std::uint8_t type, const Bytes& payload = {});
Bytes text_bytes(std::string_view text);
Bytes operator+(Bytes a, const Bytes& b);
Bytes hex(std::string_view text);
std::string to_hex(const Bytes& bytes);
// A SUBSCRIBE's payload: the name's length, the name, the interval in milliseconds.
Bytes subscribe_payload(std::string_view name, std::uint32_t interval_ms);
// A whole SUBSCRIBE message, header and payload.
Bytes subscribe_message(std::string_view name, std::uint32_t interval_ms);
double value_of(const Bytes& eight);
// Whether `value` is one the metric source can give for `name`: inside the name's band
// with at most two decimals, or a whole number of seconds for "uptime". The bands' upper
// ends allow for rounding: 30.0 + 4999 / 100.0 is 79.99000000000001, not 79.99.
testing::AssertionResult in_band(std::string_view name, double value);
// Counts non-overlapping occurrences.
int count_of(std::string_view haystack, std::string_view needle);
