// Time for deadlines and waits: the one monotonic clock every program reads for them, as
// opposed to the calendar time the metrics and the push schedule read. A step of the wall
// clock (NTP, or a clock kept in local time at boot) moves neither.
#pragma once

#include <cstdint>

// Nanoseconds on the monotonic clock, for timing what takes a few microseconds (a round
// trip the load tool measures).
[[nodiscard]] std::int64_t monotonic_ns();

// Microseconds on the monotonic clock: a round trip on the loopback takes a fraction of a
// millisecond.
[[nodiscard]] std::int64_t monotonic_us();

// The same clock in milliseconds.
[[nodiscard]] std::int64_t monotonic_ms();
