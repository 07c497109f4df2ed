// A step of the wall clock, made in one program alone: a shim loaded with LD_PRELOAD moves
// that program's calendar clock by an hour a little after it starts, as NTP would, and the
// host's clock is never touched. The datagram server's subscribers go on being pushed, and
// the benchmark's run lasts, and reports, its true 30 seconds.
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/harness/harness.h"
#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/protocol.h"

namespace {

// Runs the programs started while it lives with their wall clock stepped by `shift_s`
// seconds once `after_ms` milliseconds have passed in each.
struct ShiftedClock {
    ShiftedClock(long shift_s, long after_ms)
    {
        ::setenv("LD_PRELOAD", GAUGE_CLOCK_SHIFT, 1);
        ::setenv("GAUGE_CLOCK_SHIFT_S", std::to_string(shift_s).c_str(), 1);
        ::setenv("GAUGE_CLOCK_SHIFT_AFTER_MS", std::to_string(after_ms).c_str(), 1);
        // The sanitizer's runtime wants to be loaded first; the shim only wraps three calls.
        const char* asan = std::getenv("ASAN_OPTIONS");
        saved_asan = asan != nullptr ? asan : "";
        had_asan = asan != nullptr;
        ::setenv("ASAN_OPTIONS", (saved_asan + (had_asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    }
    ~ShiftedClock()
    {
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("GAUGE_CLOCK_SHIFT_S");
        ::unsetenv("GAUGE_CLOCK_SHIFT_AFTER_MS");
        if (had_asan)
            ::setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    std::string saved_asan;
    bool had_asan;
};

// Whether the shim is mapped into process `pid`: the program is linked dynamically, so the
// step reached it. (The forking servers are static and could not be shifted this way.)
bool shim_loaded(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.ends_with(GAUGE_CLOCK_SHIFT))
            return true;
    return false;
}

// How many PUSH headers come to `fd` within `window_ms`.
int pushes_within(int fd, int window_ms)
{
    int pushes = 0;
    const std::int64_t end = monotonic_ms() + window_ms;
    Bytes got;
    for (std::int64_t left; (left = end - monotonic_ms()) > 0;)
        if (recv_datagram_within(fd, got, static_cast<int>(left)) && got.size() == 3 && got[0] == 0x06)
            ++pushes;
    return pushes;
}

// Set back an hour, or on an hour, 1.5 s after it starts: a subscriber of 1000 ms goes on
// being pushed about once a second.
TEST(ClockStep, TheServerGoesOnPushingWhenTheWallClockIsStepped)
{
    REQUIRE_PRIVATE_NETWORK();
    for (long shift_s : {-3600L, 3600L}) {
        std::unique_ptr<Program> server;
        {
            ShiftedClock shifted(shift_s, 1500);
            server = std::make_unique<Program>("gauged-dgram");
        }
        ASSERT_TRUE(server->await("Commands: ping, get <metric>, sub <metric> <ms>, unsub\n\n"));
        ASSERT_TRUE(shim_loaded(server->pid())) << "gauged-dgram is not linked dynamically";
        Fd client{udp_socket()};
        send_message_datagrams(client.get(), subscribe_message("cpu", 1000), server_address());
        ASSERT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 1000 ms from 127.0.0.1:"));
        // Past the step, with a second's margin.
        ::poll(nullptr, 0, 2500);
        EXPECT_GE(pushes_within(client.get(), 4000), 3) << "stepped by " << shift_s << " s";
    }
}

// Both ways, in both modes, with no server: the run ends 30 s after it began and says so.
TEST(ClockStep, TheBenchmarkRunsAndReportsItsTrueThirtySeconds)
{
    REQUIRE_PRIVATE_NETWORK();
    // The runs set on go first: before the mend they ended a second in.
    std::int64_t started = monotonic_ms();
    std::vector<std::unique_ptr<Program>> runs;
    {
        ShiftedClock on(3600, 1000);
        runs.push_back(std::make_unique<Program>("gauge-bench"));
        runs.push_back(std::make_unique<Program>("gauge-bench", std::vector<std::string>{"--flood"}));
    }
    {
        ShiftedClock back(-3600, 1000);
        runs.push_back(std::make_unique<Program>("gauge-bench"));
        runs.push_back(std::make_unique<Program>("gauge-bench", std::vector<std::string>{"--flood"}));
    }
    for (auto& run : runs) {
        ASSERT_TRUE(run->await("Test duration: 30 seconds\n\n"));
        ASSERT_TRUE(shim_loaded(run->pid())) << "gauge-bench is not linked dynamically";
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i]->wait_exit(45000), 0) << "run " << i;
        EXPECT_GE(monotonic_ms() - started, 29000) << "run " << i << " ended early";
        EXPECT_TRUE(runs[i]->await("\n=== Results ===\n"
                                   "Duration:      30 seconds\n"
                                   "Messages received: 0\n"
                                   "Throughput:    0.0 messages/second\n"))
            << "run " << i << ":\n"
            << runs[i]->out();
    }
}

}  // namespace
