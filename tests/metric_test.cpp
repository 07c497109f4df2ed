/*
 * Checks get_metric by its return values alone: ranges, exact results, the clock-based name and
 * unknown names. The random metrics draw from the process-wide rand() state, so tests that compare
 * exact values call srand first, and any extra draw in between would shift what follows.
 */
#include "wire/metric.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "tests/harness.h"

namespace {

TEST(GetMetric, RandomMetricsStayInTheirBandsWithTwoDecimals)
{
    struct Band {
        const char* name;
        double low, high;
    } bands[] = {{"cpu", 5.0, 94.99}, {"memory", 30.0, 79.99}, {"disk", 40.0, 89.99}, {"loadavg", 0.5, 3.99}};
    std::srand(1);
    for (const auto& b : bands)
        for (int i = 0; i < 20000; ++i) {
            double v = get_metric(b.name);
            ASSERT_GE(v, b.low) << b.name;
            ASSERT_LE(v, b.high + 1e-9) << b.name;
            // Hundredths are rarely exact in binary, so v * 100 may miss a whole number by a tiny
            // error.
            ASSERT_NEAR(v * 100, std::round(v * 100), 1e-6) << b.name;
        }
}

TEST(GetMetric, EachFormulaIsPinnedForAFixedSeed)
{
    // The first draw after srand(seed) in Debian's C library, and the value it must give.
    struct Row {
        unsigned seed;
        // The remainder of this draw picks the value: 1804289383 % 9000 = 5383, giving 5.0 + 53.83
        // = 58.83 for cpu.
        int first_draw;
        const char* name;
        double value;
    } rows[] = {
        {1, 1804289383, "cpu", 58.83},     // 5.0 + 5383 / 100.0
        {2, 1505335290, "memory", 32.90},  // 30.0 + 290 / 100.0
        {3, 1205554746, "disk", 87.46},    // 40.0 + 4746 / 100.0
        {5, 590011675, "loadavg", 2.75},   // 0.5 + 225 / 100.0
    };
    for (const Row& r : rows) {
        std::srand(r.seed);
        ASSERT_EQ(std::rand(), r.first_draw) << "another C library's generator: seed " << r.seed;
        // The check above used up the first draw; seeding again lets get_metric receive that same
        // one.
        std::srand(r.seed);
        EXPECT_DOUBLE_EQ(get_metric(r.name), r.value) << r.name;
    }
}

TEST(GetMetric, UptimeFollowsTheClock)
{
    std::time_t before = std::time(nullptr);
    double v = get_metric("uptime");
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(v, std::floor(v));
    EXPECT_LT(v, 100000);
    // The second may turn between the readings, so either one may match.
    EXPECT_TRUE(v == before % 100000 || v == after % 100000);
}

TEST(GetMetric, UnknownNamesAreMinusOneWithoutADraw)
{
    std::srand(42);
    double expected = get_metric("cpu");
    std::srand(42);
    for (const char* name : {"", "CPU", "cpu ", "cpux", "mem", "uptime\t", "bogus"})
        EXPECT_EQ(get_metric(name), -1.0) << '"' << name << '"';
    // Equal only if none of the unknown names consumed a draw since srand(42).
    EXPECT_EQ(get_metric("cpu"), expected);
}

TEST(GetMetric, SameSeedSameSequence)
{
    std::srand(7);
    // A braced list is evaluated left to right, which fixes the draw order repeated below.
    double first[] = {get_metric("cpu"), get_metric("disk"), get_metric("loadavg")};
    std::srand(7);
    EXPECT_EQ(get_metric("cpu"), first[0]);
    EXPECT_EQ(get_metric("disk"), first[1]);
    EXPECT_EQ(get_metric("loadavg"), first[2]);
}

}  // namespace
