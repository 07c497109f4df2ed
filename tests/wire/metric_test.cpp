#include "wire/metric.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "tests/harness/harness.h"

namespace {

TEST(GetMetric, RandomMetricsStayInTheirBandsWithTwoDecimals)
{
    std::srand(1);
    for (const char* name : {"cpu", "memory", "disk", "loadavg"})
        for (int i = 0; i < 20000; ++i)
            ASSERT_TRUE(in_band(name, get_metric(name)));
}

TEST(GetMetric, EveryRemainderOfADrawIsInItsBand)
{
    // What the tests of every server take as "in its band" must hold for every draw, the
    // rounded top ends (30.0 + 4999 / 100.0 is just above 79.99) included.
    struct Formula {
        const char* name;
        double base;
        int modulus;
    } formulas[] = {{"cpu", 5.0, 9000}, {"memory", 30.0, 5000}, {"disk", 40.0, 5000}, {"loadavg", 0.5, 350}};
    for (const Formula& f : formulas) {
        for (int r = 0; r < f.modulus; ++r)
            ASSERT_TRUE(in_band(f.name, f.base + r / 100.0)) << "remainder " << r;
        EXPECT_FALSE(in_band(f.name, f.base - 0.01));
        EXPECT_FALSE(in_band(f.name, f.base + f.modulus / 100.0));
    }
    EXPECT_FALSE(in_band("cpu", 50.005));
    EXPECT_FALSE(in_band("uptime", 12.5));
}

TEST(GetMetric, EachFormulaIsPinnedForAFixedSeed)
{
    // The first draw after srand(seed) in Debian's C library, and the value it must give.
    struct Row {
        unsigned seed;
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
    EXPECT_TRUE(v == before % 100000 || v == after % 100000);
}

TEST(GetMetric, UnknownNamesAreMinusOneWithoutADraw)
{
    std::srand(42);
    double expected = get_metric("cpu");
    std::srand(42);
    for (const char* name : {"", "CPU", "cpu ", "cpux", "mem", "uptime\t", "bogus"})
        EXPECT_EQ(get_metric(name), -1.0) << '"' << name << '"';
    EXPECT_EQ(get_metric("cpu"), expected);
}

TEST(GetMetric, SameSeedSameSequence)
{
    std::srand(7);
    double first[] = {get_metric("cpu"), get_metric("disk"), get_metric("loadavg")};
    std::srand(7);
    EXPECT_EQ(get_metric("cpu"), first[0]);
    EXPECT_EQ(get_metric("disk"), first[1]);
    EXPECT_EQ(get_metric("loadavg"), first[2]);
}

}  // namespace
