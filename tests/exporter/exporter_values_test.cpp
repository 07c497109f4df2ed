// The exporter's values print as the servers serve them: every value of every band, as
// get_metric draws it, exported and printed, reads as the served figure's own decimals
// moved for a ratio (cpu 9.52 is 0.0952), never a binary rounding error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "exporter/probe.h"
#include "wire/metric.h"

namespace {

// The decimal text of whole / 10^places, trailing zeros dropped: 952, 4 -> "0.0952".
std::string decimal(long whole, int places)
{
    std::string digits = std::to_string(whole);
    if (places == 0)
        return digits;
    while (static_cast<int>(digits.size()) <= places)
        digits.insert(digits.begin(), '0');
    std::string out = digits.substr(0, digits.size() - static_cast<std::size_t>(places)) + "." +
                      digits.substr(digits.size() - static_cast<std::size_t>(places));
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.')
        out.pop_back();
    return out;
}

TEST(ExporterValues, EveryServedValuePrintsAsServed)
{
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        const MetricInfo& m = METRIC_CATALOGUE[i];
        int places = m.decimals + EXPORTED[i].ratio_places;
        double unit = std::pow(10.0, m.decimals);
        long first = std::lround(m.low * unit);
        long steps = std::lround((m.high - m.low) * unit) + 1;
        for (long k = 0; k < steps; ++k) {
            // As get_metric draws it: the band's low end plus whole hundredths.
            double served =
                m.source == MetricSource::CLOCK ? static_cast<double>(k) : m.low + static_cast<double>(k) / 100.0;
            double exported = exported_value(i, served);
            std::string text;
            append_number(text, exported);
            ASSERT_EQ(text, decimal(first + k, places)) << m.name << " served " << served;
            ASSERT_EQ(std::strtod(text.c_str(), nullptr), exported) << m.name << " " << text;
        }
    }
}

TEST(ExporterValues, NumbersInTheTextFormat)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{0.0, "0"},       {1.0, "1"},         {0.0005, "0.0005"},       {10.0, "10"},
                          {2.5, "2.5"},     {1e-7, "1e-07"},    {1799021238.8448262, "1799021238.8448262"},
                          {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},          {-0.25, "-0.25"}};
    for (const Case& c : cases) {
        std::string text;
        append_number(text, c.value);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
