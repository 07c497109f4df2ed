// The exporter's probes: what it exports of each metric of the catalogue, how it reads a
// target, and the probe itself, run on the one event loop beside the HTTP server. A probe
// that waits holds its sockets, a little state and a timer (over UDP, a place in the queue of the
// one timer all UDP probes share); no thread is held for it.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "wire/metric.h"

enum class Transport { UDP, TCP };

inline constexpr std::size_t METRIC_COUNT = std::size(METRIC_CATALOGUE);

// What the exporter adds to a metric of the catalogue (whose name, band and decimals are
// wire/metric.h's): the name of its gauge in Prometheus's conventions (base unit as a
// suffix, a ratio for a share), the HELP text, and how many decimal places the exported
// value moves left of the served one (2 for a per cent shown as a ratio). The entries are
// in the catalogue's order.
struct ExportedMetric {
    std::string_view name;
    const char* family;
    const char* help;
    int ratio_places;
};

inline constexpr std::array<ExportedMetric, METRIC_COUNT> EXPORTED = {{
    {"cpu", "gauge_cpu_ratio",
     "Processor load served by the gauge server, as a ratio (its per cent over 100). "
     "The values are synthetic: the servers do not measure the host.",
     2},
    {"memory", "gauge_memory_ratio",
     "Memory in use served by the gauge server, as a ratio (its per cent over 100). "
     "The values are synthetic: the servers do not measure the host.",
     2},
    {"disk", "gauge_disk_ratio",
     "Disk space in use served by the gauge server, as a ratio (its per cent over 100). "
     "The values are synthetic: the servers do not measure the host.",
     2},
    {"loadavg", "gauge_loadavg",
     "Load average served by the gauge server. "
     "The values are synthetic: the servers do not measure the host.",
     0},
    {"uptime", "gauge_uptime_seconds",
     "Calendar seconds since the epoch modulo 100000 served by the gauge server: not the host's uptime. "
     "The values are synthetic: the servers do not measure the host.",
     0},
}};

[[nodiscard]] constexpr bool exported_in_catalogue_order()
{
    for (std::size_t i = 0; i < METRIC_COUNT; ++i)
        if (EXPORTED[i].name != METRIC_CATALOGUE[i].name)
            return false;
    return true;
}
static_assert(exported_in_catalogue_order(), "EXPORTED lists the catalogue's metrics in its order");

// The index in the catalogue of the metric named `name`, or -1.
[[nodiscard]] int metric_index(std::string_view name);

// The catalogue's names as a list for people: "cpu, memory, disk, loadavg" and then
// `last` ("or", "and" or ",") before the last one.
[[nodiscard]] std::string metric_names(std::string_view last);

// The exported value of a served one: the served figure at its catalogue's decimals, moved
// `ratio_places` left, computed from the whole number of its last places so that it prints
// as the server wrote it (9.52 becomes 0.0952, never 0.09519999999999999).
[[nodiscard]] double exported_value(std::size_t metric, double served);

// Writes `value` in its shortest form that reads back to the same double ("0.0952", "1",
// "+Inf"), as Prometheus's text format takes it.
void append_number(std::string& out, double value);

// Host names and addresses are at most this long; HOST:PORT adds a colon and five digits.
inline constexpr std::size_t MAX_HOST = 253;

// A target as the request wrote it, checked: a dotted-quad address (already in `address`)
// or a host name still to resolve, and its port.
struct Target {
    char host[MAX_HOST + 1];
    bool numeric;
    sockaddr_in address;  // sin_port always set; sin_addr once numeric or resolved
};

// Reads "HOST" or "HOST:PORT" (port 1 to 65535, 9999 when left out). One host has one
// spelling, so that it never shows under two `instance` labels: an IPv4 address only as
// four decimal numbers without leading zeros (2130706433 and 0177.0.0.1 are refused), a
// host name in lower case without a trailing dot. Returns nullptr with `out` filled, or a
// one-line reason naming the fault for the 400 answer.
[[nodiscard]] const char* parse_target(std::string_view text, Target& out);

// One network, as --probe.allow names it ("10.0.0.0/8", "192.0.2.7").
struct Cidr {
    std::uint32_t network;  // host order, masked
    std::uint32_t mask;
};

// Reads "CIDR[,CIDR...]" into `out`. Returns false on any malformed entry.
[[nodiscard]] bool parse_cidrs(std::string_view text, std::vector<Cidr>& out);

// Whether `address` lies in one of `allowed`; every address does when it is empty.
[[nodiscard]] bool address_allowed(const std::vector<Cidr>& allowed, in_addr address);

// How a probe ended: every asked metric answered (a value or an ERROR); the target's port
// refused (or its connection was reset or closed before all answers); the deadline passed
// first; the network (or a local filter) said the host cannot be reached. Named in /metrics and on the page.
enum class ProbeEnd : std::uint8_t { ANSWERED, REFUSED, TIMEOUT, UNREACHABLE };
inline constexpr std::size_t PROBE_END_COUNT = 4;
inline constexpr const char* PROBE_END_NAMES[PROBE_END_COUNT] = {"answered", "refused", "timeout", "unreachable"};

struct ProbeRequest {
    sockaddr_in target;
    Transport transport;
    std::array<bool, METRIC_COUNT> asked;
    std::int64_t deadline_ms;  // monotonic_ms() by which the probe answers
};

struct ProbeResult {
    std::array<bool, METRIC_COUNT> got;
    std::array<double, METRIC_COUNT> value;  // as served, before exported_value
    bool success;                            // every asked metric came
    ProbeEnd end;
};

// Called once, on the loop, when the probe has ended. `started` is false when the probe
// could not begin for want of descriptors (the answer is then a 503).
using ProbeDone = std::function<void(bool started, const ProbeResult& result)>;

// Starts a probe on `loop`: asks the target for every asked metric and ends when all have
// come or the deadline passes, whichever is first; a refusal or an unreachable host ends
// it at once. Over UDP each metric is asked from a socket of its own (one an ended probe
// gave back, on a new port, or a new one), connected to the target, and asked again while
// no answer has come, each socket's datagrams paired into messages by the wire library; over TCP they are asked on one connection, in order, and
// the answers taken frame by frame. `done` runs on the loop, never from inside this call.
void start_probe(boost::asio::io_context& loop, const ProbeRequest& request, ProbeDone done);
