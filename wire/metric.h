// The synthetic metric source used by every server.
#pragma once

// Seeds the generator from the calendar clock. Call once, first thing in a server's main;
// a forking server seeds only in its listener, so every child starts from the same state.
void seed_metrics();

// Value of the named metric: "cpu", "memory", "disk" and "loadavg" draw once from rand()
// within their bands; "uptime" is the calendar clock mod 100000. Returns -1.0, without a
// draw, for any other name (compared whole and case-sensitively).
[[nodiscard]] double get_metric(const char* name);
