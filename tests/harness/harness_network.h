// A private network for each test process, entered before any test runs, and the rule for
// a test this machine cannot run: a skip on a developer's machine, a failure under CI.
#pragma once

#include <string>

#include <gtest/gtest.h>

// The way in, shared with gauge-probe; bring_loopback_up for a test that unshares a fresh
// network of its own.
#include "probe/private_network.h"

// Whether this process got a network namespace of its own (entered before main runs
// the tests); when not, why.
bool have_private_network(std::string* why = nullptr);

// Whether the suite runs under CI (CI=true in the environment), where nothing may be skipped.
bool running_under_ci();

// Leaves a test that this machine cannot run, saying why: a skip on a developer's machine,
// a failure under CI, where a skipped test would let a broken build pass.
#define GAUGE_SKIP(reason)                                                  \
    do {                                                                    \
        if (running_under_ci())                                             \
            GTEST_FAIL() << "cannot run under CI: " << (reason);            \
        GTEST_SKIP() << (reason);                                           \
    } while (0)

// Every test that opens a port starts with this: it skips (fails under CI), saying why,
// where the machine cannot give the test a network of its own.
#define REQUIRE_PRIVATE_NETWORK()                                           \
    do {                                                                    \
        std::string why_;                                                   \
        if (!have_private_network(&why_))                                   \
            GAUGE_SKIP("no private network namespace: " + why_);           \
    } while (0)
