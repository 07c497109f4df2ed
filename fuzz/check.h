// What the fuzz targets use to state what must hold: a broken rule is a finding, reported
// with the rule and its line before the abort that libFuzzer records.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(rule)                                                                  \
    do {                                                                                  \
        if (!(rule)) {                                                                    \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #rule);       \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
