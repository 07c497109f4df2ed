// The metric catalogue and the synthetic source every server draws from. The catalogue is
// the one list of names, bands and decimals in the tree: servers serve from it, clients
// complete from it, the exporter, the load tools and the tests judge by it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

enum class MetricSource : std::uint8_t {
    DRAWN, // one of the band's hundredths, drawn from rand()
    CLOCK, // the calendar clock in whole seconds, mod 100000
};

struct MetricInfo {
    std::string_view name;
    MetricSource source;
    double low;   // least value served
    double high;  // greatest value served
    int decimals; // places a served value has: hundredths, or whole seconds
};

inline constexpr MetricInfo METRIC_CATALOGUE[] = {
    {"cpu", MetricSource::DRAWN, 5.0, 94.99, 2},
    {"memory", MetricSource::DRAWN, 30.0, 79.99, 2},
    {"disk", MetricSource::DRAWN, 40.0, 89.99, 2},
    {"loadavg", MetricSource::DRAWN, 0.5, 3.99, 2},
    {"uptime", MetricSource::CLOCK, 0.0, 99999.0, 0},
};

// The catalogue's entries, in the order above.
[[nodiscard]] constexpr std::span<const MetricInfo> metric_catalogue()
{
    return METRIC_CATALOGUE;
}

// The entry of a name, compared whole and case-sensitively, or nullptr.
[[nodiscard]] constexpr const MetricInfo* find_metric(std::string_view name)
{
    for (const MetricInfo& m : METRIC_CATALOGUE)
        if (m.name == name)
            return &m;
    return nullptr;
}

// Seeds the generator from the calendar clock. Call once, first thing in a server's main;
// a forking server seeds only in its listener, so every child starts from the same state.
void seed_metrics();

// Value of the named metric: a drawn metric takes one rand() draw within its band; "uptime"
// is the calendar clock mod 100000. Returns -1.0, without a draw, for a name the catalogue
// does not have.
[[nodiscard]] double get_metric(const char* name);
