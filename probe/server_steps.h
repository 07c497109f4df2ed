// What the server cases are built of: the server under test, the way a case joins the
// battery, and the steps that read an answer and judge it the same way over either carriage.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/probe.h"

struct Server {
    sockaddr_in target;
    bool dgram;
    bool subscriptions;  // gauged-watch's kind
    bool side_by_side;   // serves connections at the same time
};

struct Carriage;

// The server battery as the section files fill it.
struct ServerCases {
    std::vector<Case>& cases;
    Server s;
    void add(const char* id, Group g, Level level, const char* rule, const char* section, bool alone,
             std::function<void(Run&)> body, const char* not_for = nullptr)
    {
        cases.push_back({id, g, level, rule, section, alone, std::move(body), not_for});
    }
    // A TCP case runs alone against a kind that serves one connection at a time.
    bool tcp_alone() const { return !s.side_by_side; }
    // Why a case of gauged-watch's subscriptions does not apply, or nullptr.
    const char* no_subscriptions() const
    {
        return s.subscriptions ? nullptr : "only gauged-watch's kind keeps subscriptions";
    }
    // A rule whose steps are the same over either carriage: the case `tcp_id` or `udp_id` as
    // the server is, its body over_carriage's.
    void twin(const char* tcp_id, const char* udp_id, Group g, Level level, const char* rule, const char* section,
              std::function<void(Carriage&)> body);
};

// A body that talks over one connection, "tcp 1", opened before it runs.
std::function<void(Run&)> connected(const Server& s, std::function<void(Run&, StreamPeer&)> body);
// A body that talks from one socket, "udp A", opened before it runs.
std::function<void(Run&)> with_peer(const Server& s, std::function<void(Run&, DatagramPeer&)> body);
bool open_peer(Run& run, const Server& s, DatagramPeer& peer, std::string label);

// The calendar clock as the catalogue's uptime reads it: seconds since the epoch, modulo 100000.
std::int64_t calendar_now();
// `v`, the uptime a server gave when the calendar clock read `now`, follows that clock; only
// a server on this host shares it.
void judge_uptime(Run& run, const sockaddr_in& target, std::int64_t now, double v);
// Two uptimes read `waited_ms` apart advance with the clock.
void judge_uptime_advanced(Run& run, double first, double second, std::int64_t waited_ms);

// Every catalogue name with one letter's case flipped, and each all in capitals: none is a name.
std::vector<std::string> case_variants();

// --- Over TCP ------------------------------------------------------------------------

// One METRIC for `name`, its value in the name's band.
bool stream_metric(Run& run, StreamPeer& peer, std::string_view name, double* value = nullptr);
// One PUSH for `name`; `at` is when it came.
bool stream_push(Run& run, StreamPeer& peer, std::string_view name, int timeout_ms, std::int64_t* at = nullptr);

// --- Over UDP ------------------------------------------------------------------------

// A METRIC for `name` as two datagrams, its value in band.
bool datagram_metric(Run& run, DatagramPeer& peer, std::string_view name, double* value = nullptr,
                     int timeout_ms = STEP_MS);
bool datagram_push(Run& run, DatagramPeer& peer, std::string_view name, int timeout_ms, std::int64_t* at = nullptr);
// Nothing comes for a while (`what` says why), then a PING is still answered.
bool quiet_then_serving(Run& run, DatagramPeer& peer, std::string_view what);
// Counts the PUSHes of `name` that come within `ms`, every datagram checked.
bool count_pushes(Run& run, DatagramPeer& peer, std::string_view name, int ms, int& count);
// Takes whatever has come, without waiting.
void drain(Run& run, DatagramPeer& peer);

// --- Over either carriage --------------------------------------------------------------

// The server's own carriage, for the rules whose steps are the same over both: the one
// connection "tcp 1" or the one socket "udp A", each step that of its carriage above.
struct Carriage {
    Run& run;
    StreamPeer* stream = nullptr;
    DatagramPeer* datagram = nullptr;
    // A whole message: one write, or a header and a payload datagram.
    void send(const Bytes& message);
    bool metric(std::string_view name, double* value = nullptr);
    // ERROR "Unknown metric", as `what` says.
    bool unknown_metric(std::string_view what);
};

// A body that talks over the server's own carriage, opened before it runs.
std::function<void(Run&)> over_carriage(const Server& s, std::function<void(Carriage&)> body);
