/*
 * Makes up metric values: four are drawn from rand() in steps of a hundredth, uptime comes from
 * the calendar clock.
 */
#include "wire/metric.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

void seed_metrics()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

double get_metric(const char* name)
{
    // The remainder runs from 0 to 8999, so cpu lies between 5.00 and 94.99.
    if (std::strcmp(name, "cpu") == 0)
        return 5.0 + (std::rand() % 9000) / 100.0;
    if (std::strcmp(name, "memory") == 0)
        return 30.0 + (std::rand() % 5000) / 100.0;
    if (std::strcmp(name, "disk") == 0)
        return 40.0 + (std::rand() % 5000) / 100.0;
    if (std::strcmp(name, "loadavg") == 0)
        return 0.5 + (std::rand() % 350) / 100.0;
    if (std::strcmp(name, "uptime") == 0)
        return static_cast<double>(std::time(nullptr) % 100000);
    return -1.0;
}
