#include "wire/clock.h"

#include <ctime>

std::int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonic_us()
{
    return monotonic_ns() / 1000;
}

std::int64_t monotonic_ms()
{
    return monotonic_us() / 1000;
}
