// Time for deadlines and waits, as opposed to the calendar time the metrics and the push
// schedule read.
#pragma once

#include <cstdint>

// Milliseconds on the monotonic clock, for deadlines that must not jump with the calendar.
[[nodiscard]] std::int64_t monotonic_ms();
