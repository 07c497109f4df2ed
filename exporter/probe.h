// Asking one gauge host for its metrics, over UDP or TCP, within a deadline: what a /probe
// request of the exporter does between reading its parameters and writing its answer.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class Transport { UDP, TCP };

inline constexpr std::size_t METRIC_COUNT = 5;

// One metric of the catalogue as the exporter shows it: its name on the wire, the name of its
// gauge in Prometheus's conventions (base unit as a suffix, a ratio for a share), the HELP
// text, the factor from the served value to the exported one, and the band the served value
// lies in.
struct MetricInfo {
    std::string_view name;
    const char* family;
    const char* help;
    double divisor;
    double low;
    double high;
};

extern const std::array<MetricInfo, METRIC_COUNT> METRICS;

// The index of the metric named `name` on the wire, or -1 when the catalogue has none.
[[nodiscard]] int find_metric(std::string_view name);

// Host names and addresses are at most this long; HOST:PORT adds a colon and five digits.
inline constexpr std::size_t MAX_HOST = 253;

// Reads "HOST" or "HOST:PORT" (port 1 to 65535, 9999 when left out) and resolves HOST to an
// IPv4 address, the only family the servers listen on. Returns nullptr with `out` filled, or
// a one-line reason for the 400 answer.
[[nodiscard]] const char* parse_target(std::string_view text, sockaddr_in& out);

struct ProbeRequest {
    sockaddr_in target;
    Transport transport;
    std::array<bool, METRIC_COUNT> asked;
    std::int64_t deadline_ms;  // monotonic_ms() by which the probe answers
};

struct ProbeResult {
    std::array<bool, METRIC_COUNT> got;
    std::array<double, METRIC_COUNT> value;  // as served, before METRICS[i].divisor
    bool success;                            // every asked metric came
};

// Asks the target for every asked metric and waits until all have come or the deadline
// passes, whichever is first; a refused connection or port ends it at once. Over UDP each
// metric is asked from a socket of its own, connected to the target, and asked again while
// no answer has come; over TCP they are asked on one connection, in order. Never waits past
// the deadline; reports its own failures in the result only.
void probe(const ProbeRequest& request, ProbeResult& result);
