/*
 * Fixes one deadline on the monotonic clock when a wait begins and measures every later step
 * against it, so repeated looks never extend the time allowed.
 */
#include "tests/harness/harness_wait.h"

#include <poll.h>

#include <algorithm>

#include "wire/clock.h"

namespace harness_clock {

long long now_ms()
{
    return monotonic_ms();
}

int remaining(long long deadline)
{
    long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace harness_clock

using harness_clock::now_ms;
using harness_clock::remaining;

bool eventually(const std::function<bool()>& condition, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // The condition is tested before the clock, so a timeout of 0 still gets one look.
    while (!condition()) {
        if (remaining(deadline) == 0)
            return false;
        ::poll(nullptr, 0, std::min(remaining(deadline), 10));
    }
    return true;
}

