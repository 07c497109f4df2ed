// Waiting in tests: every wait has a deadline, and a condition is looked at until it holds.
#pragma once

#include <functional>

inline constexpr int DEADLINE_MS = 5000;

// Checks `condition` every 10 ms until it holds; false when the deadline passes first.
bool eventually(const std::function<bool()>& condition, int timeout_ms = DEADLINE_MS);

// The clock the harness's own waits count on.
namespace harness_clock {
// Milliseconds on the monotonic clock.
long long now_ms();
// Milliseconds left until `deadline` (from now_ms), never below 0.
int remaining(long long deadline);
}  // namespace harness_clock
