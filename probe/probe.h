// The prober's core: a case, its trace with times, its verdict, and the steps every case
// is built of, each bounded by a deadline.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/decode.h"

// How long an answer that must come may take, on a loaded machine.
inline constexpr int STEP_MS = 2000;
// How long the prober listens for anything more after an answer (a double answer, a stray push).
inline constexpr int QUIET_MS = 150;

enum class Verdict { PASS, FAIL, NOT_APPLICABLE };

// How binding a rule of gauge(7) is. A MUST failure fails the run; a SHOULD failure (a rule a
// peer may lack and still interoperate: the project's mends) is a warning, and fails the run
// only under --strict.
enum class Level { MUST, SHOULD };

struct TraceEntry {
    std::int64_t at_ms;  // since the case started
    std::string where;   // "tcp 1", "udp A", "screen", "keys", "note"
    std::string arrow;   // "->" sent by the prober, "<-" received, "--" a remark
    std::string bytes;   // hex, or escaped text for a screen
    std::string words;   // what the bytes mean
};

struct CaseResult {
    Verdict verdict = Verdict::PASS;
    std::string reason;  // why it failed or does not apply
    std::string expected, actual;
    std::vector<TraceEntry> trace;
    double seconds = 0;
    // Set when what this case saw ends the whole battery (the peer has gone): why.
    std::string battery_ends;
};

// One running case: where its trace goes and how it ends. The first failure stands.
struct Run {
    std::int64_t start_ms;
    CaseResult result;
    explicit Run();
    std::int64_t elapsed() const;
    void log(std::string where, std::string arrow, std::string bytes, std::string words);
    void note(std::string words) { log("note", "--", "", std::move(words)); }
    // Records the failure (when none came before) and returns false, for `return fail(...)`.
    bool fail(std::string reason, std::string expected = "", std::string actual = "");
    void not_applicable(std::string reason);
    // Fails the case and ends the battery after it: the peer under test has gone.
    bool end_battery(std::string why, std::string reason, std::string expected = "", std::string actual = "");
    bool failed() const { return result.verdict == Verdict::FAIL; }
};

// Which groups of gauge(7) a case belongs to, in the order the reports list them.
enum class Group { FRAMING, TYPES, NAMES, GENERATOR, SUBSCRIPTIONS, DATAGRAMS, SCREEN, SCRIPTS, CONCURRENCY, MISBEHAVING };

struct Case {
    const char* id;
    Group group;
    Level level;          // the rule's, as gauge(7) marks it
    const char* rule;     // one sentence, as gauge(7) states it
    const char* section;  // the gauge(7) section it is in
    bool alone;           // runs with no other case at the same time
    std::function<void(Run&)> body;
    // Set when the case does not apply to the kind under test: why.
    const char* not_for_kind = nullptr;
};

struct Outcome {
    const Case* c;
    CaseResult result;
};

struct Battery {
    std::vector<Outcome> outcomes;  // in the cases' order; those not run are left out
    std::string ended;              // when the battery ended early: one line saying why
};

// Asked after a case has failed: whether the peer under test is still there; when not, why.
using PeerThere = std::function<bool(std::string& why)>;

// Runs the cases, those that may at the same time in parallel (at most `parallel`), the
// rest one by one afterwards, and returns the results in the cases' order. The battery ends
// early, saying so, when a case finds the peer gone (or `peer_there` says so after a
// failure), and when a case has failed and `budget_ms` is spent.
Battery run_cases(const std::vector<Case>& cases, int parallel, const PeerThere& peer_there, std::int64_t budget_ms);

// A case the prober could not even start for a reason outside the peer (no socket).
bool setup_failed(Run& run, const char* call);

// --- Stream steps --------------------------------------------------------------------

struct StreamPeer {
    int fd = -1;
    std::string label;
    std::string role = "server";  // who the peer is, naming what it sends in the trace
    Bytes pending;  // received, not yet taken by a step
    bool closed = false;
    ~StreamPeer();
};

bool stream_connect(Run& run, StreamPeer& peer, const sockaddr_in& target, std::string label);
void stream_send(Run& run, StreamPeer& peer, const Bytes& bytes, std::string_view words = "");
// Waits until `n` bytes are pending; false at the deadline or at the peer's close.
bool stream_await(Run& run, StreamPeer& peer, std::size_t n, int timeout_ms = STEP_MS);
// The next bytes must be exactly `want`; they are taken.
bool stream_expect(Run& run, StreamPeer& peer, const Bytes& want, std::string_view what, int timeout_ms = STEP_MS);
// The next whole frame, taken.
bool stream_frame(Run& run, StreamPeer& peer, std::uint8_t& type, Bytes& payload, std::string_view what,
                  int timeout_ms = STEP_MS);
// Nothing more arrives for `ms`.
bool stream_quiet(Run& run, StreamPeer& peer, int ms, std::string_view what);
// The peer closes its end within the deadline, sending nothing first.
bool stream_expect_close(Run& run, StreamPeer& peer, std::string_view what, int timeout_ms = STEP_MS);
// Ends our sending side (the peer reads end of stream) or the whole connection at once.
void stream_shutdown_write(Run& run, StreamPeer& peer);
void stream_reset(Run& run, StreamPeer& peer);

// --- Datagram steps ------------------------------------------------------------------

// A header seen on a datagram socket, one way, whose payload is still to come: the trace
// names the next datagram of that length as its payload.
struct Awaited {
    std::uint8_t type = 0;
    std::size_t length = 0;
};

struct DatagramPeer {
    int fd = -1;
    std::string label;
    std::string role = "server";  // who the peer is, naming what it sends in the trace
    sockaddr_in target{};
    bool subscribed = false;  // sends UNSUB when it goes, leaving no slot behind
    Awaited sent, got;
    // When set, a wait ends early once this says the peer has gone (a client that exited).
    std::function<bool()> gone;
    ~DatagramPeer();
};

bool datagram_open(Run& run, DatagramPeer& peer, const sockaddr_in& target, std::string label);
void datagram_send(Run& run, DatagramPeer& peer, const Bytes& bytes, const sockaddr_in* to = nullptr);
// A whole message as the carriage wants it: a header datagram, then the payload's.
void datagram_message(Run& run, DatagramPeer& peer, const Bytes& frame, const sockaddr_in* to = nullptr);
bool datagram_recv(Run& run, DatagramPeer& peer, Bytes& out, int timeout_ms, sockaddr_in* from = nullptr);
// The next datagrams must be exactly these, each from the target.
bool datagram_expect(Run& run, DatagramPeer& peer, const std::vector<Bytes>& want, std::string_view what,
                     int timeout_ms = STEP_MS);
// One whole message as two datagrams (or one for length 0), from the target.
bool datagram_message_in(Run& run, DatagramPeer& peer, std::uint8_t& type, Bytes& payload, std::string_view what,
                         int timeout_ms = STEP_MS);
bool datagram_quiet(Run& run, DatagramPeer& peer, int ms, std::string_view what);

// --- Building messages ---------------------------------------------------------------

inline const Bytes PING = {0x01, 0x00, 0x00};
inline const Bytes PONG = {0x02, 0x00, 0x00};
inline const Bytes UNSUB = {0x07, 0x00, 0x00};

Bytes frame_of(std::uint8_t type, const Bytes& payload = {});
Bytes text_of(std::string_view text);
Bytes subscribe_of(std::string_view name, std::uint32_t interval_ms);
Bytes metric_of(double value);
Bytes push_of(std::string_view name, double value);
Bytes cat(Bytes a, const Bytes& b);
Bytes request(std::string_view name);
inline const Bytes UNKNOWN_METRIC = frame_of(0xFF, text_of("Unknown metric"));
inline const Bytes UNKNOWN_TYPE = frame_of(0xFF, text_of("Unknown message type"));
double value_in(std::span<const std::uint8_t> eight);

// The prober's own copy of the metric catalogue, kept apart from wire/'s on purpose: it
// judges other implementations, so a fault in the project's table must not become its rule.
inline const char* const CATALOGUE_NAMES[] = {"cpu", "memory", "disk", "loadavg", "uptime"};
// Whether `value` is one the catalogue can give for `name`; when not, why.
bool in_band(std::string_view name, double value, std::string& why);
std::string address_text(const sockaddr_in& address);
std::int64_t clock_ms();
void sleep_ms(int ms);

// --- Reports -------------------------------------------------------------------------

struct Report {
    std::string title;  // "server watch at 127.0.0.1:9999"
    std::string kind;   // "server-watch": the first part of a JUnit classname
    double seconds;
    Battery battery;
    bool strict;        // SHOULD failures fail the run
};

struct Tally {
    int pass = 0, must_failed = 0, should_failed = 0, na = 0;
};
Tally tally(const Report& report);

void print_summary(const Report& report, bool verbose);
bool write_junit(const Report& report, const std::string& path);
bool write_json(const Report& report, const std::string& path);
bool write_html(const Report& report, const std::string& path);

// --- The batteries -------------------------------------------------------------------

// The server cases for `kind` (single, spawn, watch, dgram) against `target`.
std::vector<Case> server_cases(const std::string& kind, const sockaddr_in& target);
// The client cases for `kind` (basic, live, stream, dgram) run on `command`.
std::vector<Case> client_cases(const std::string& kind, const std::vector<std::string>& command);
