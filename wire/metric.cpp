#include "wire/metric.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

void seed_metrics()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

double get_metric(const char* name)
{
    const MetricInfo* m = find_metric(name);
    if (m == nullptr)
        return -1.0;
    if (m->source == MetricSource::CLOCK)
        return static_cast<double>(std::time(nullptr) % 100000);
    // The band's hundredths, low and high included: 9000 values for cpu.
    int steps = static_cast<int>(std::lround((m->high - m->low) * 100.0)) + 1;
    return m->low + (std::rand() % steps) / 100.0;
}
