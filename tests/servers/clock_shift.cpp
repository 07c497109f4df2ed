// A shim, loaded with LD_PRELOAD into one program, that steps that program's wall clock
// alone: once GAUGE_CLOCK_SHIFT_AFTER_MS milliseconds have passed since it was loaded (on
// the monotonic clock), time(), gettimeofday() and clock_gettime(CLOCK_REALTIME) run
// GAUGE_CLOCK_SHIFT_S seconds off (negative: back). The host's clock is never touched, and
// the monotonic clock is left alone, as a step by NTP leaves it.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);
using Gettimeofday = int (*)(timeval*, void*);

ClockGettime real_clock_gettime;
Gettimeofday real_gettimeofday;
std::int64_t shift_s;
std::int64_t shift_from_ns;

std::int64_t monotonic_ns()
{
    timespec ts;
    real_clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t env_number(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
}

__attribute__((constructor)) void load()
{
    real_clock_gettime = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    real_gettimeofday = reinterpret_cast<Gettimeofday>(dlsym(RTLD_NEXT, "gettimeofday"));
    shift_s = env_number("GAUGE_CLOCK_SHIFT_S");
    shift_from_ns = monotonic_ns() + env_number("GAUGE_CLOCK_SHIFT_AFTER_MS") * 1'000'000;
}

// The shift in force now.
std::int64_t shift_now()
{
    return monotonic_ns() >= shift_from_ns ? shift_s : 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) noexcept
{
    int result = real_clock_gettime(clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        ts->tv_sec += static_cast<std::time_t>(shift_now());
    return result;
}

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict zone) noexcept
{
    int result = real_gettimeofday(tv, zone);
    if (result == 0)
        tv->tv_sec += static_cast<std::time_t>(shift_now());
    return result;
}

extern "C" std::time_t time(std::time_t* out) noexcept
{
    timespec ts;
    real_clock_gettime(CLOCK_REALTIME, &ts);
    std::time_t now = ts.tv_sec + static_cast<std::time_t>(shift_now());
    if (out != nullptr)
        *out = now;
    return now;
}
