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
    bool failed() const { return result.verdict == Verdict::FAIL; }
};

// Which groups of gauge(7) a case belongs to, in the order the reports list them.
enum class Group { FRAMING, TYPES, NAMES, GENERATOR, SUBSCRIPTIONS, DATAGRAMS, SCREEN, SCRIPTS, CONCURRENCY, MISBEHAVING };
const char* group_title(Group group);

struct Case {
    const char* id;
    Group group;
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

// Runs the cases, those that may at the same time in parallel (at most `parallel`), the
// rest one by one afterwards, and returns the results in the cases' order.
std::vector<Outcome> run_cases(const std::vector<Case>& cases, int parallel);

// A case the prober could not even start for a reason outside the peer (no socket).
bool setup_failed(Run& run, const char* call);

// --- Stream steps --------------------------------------------------------------------

struct StreamPeer {
    int fd = -1;
    std::string label;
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

struct DatagramPeer {
    int fd = -1;
    std::string label;
    sockaddr_in target{};
    bool subscribed = false;  // sends UNSUB when it goes, leaving no slot behind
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

Bytes frame_of(std::uint8_t type, const Bytes& payload = {});
Bytes text_of(std::string_view text);
Bytes subscribe_of(std::string_view name, std::uint32_t interval_ms);
Bytes metric_of(double value);
Bytes push_of(std::string_view name, double value);
Bytes cat(Bytes a, const Bytes& b);
double value_in(std::span<const std::uint8_t> eight);
// Whether `value` is one the catalogue can give for `name`; when not, why.
bool in_band(std::string_view name, double value, std::string& why);
std::string address_text(const sockaddr_in& address);
std::int64_t clock_ms();
void sleep_ms(int ms);

// --- Reports -------------------------------------------------------------------------

struct Report {
    std::string title;  // "server watch at 127.0.0.1:9999"
    double seconds;
    std::vector<Outcome> outcomes;
};

void print_summary(const Report& report, bool verbose);
bool write_junit(const Report& report, const std::string& path);
bool write_json(const Report& report, const std::string& path);
bool write_html(const Report& report, const std::string& path);

// --- The batteries -------------------------------------------------------------------

// The server cases for `kind` (single, spawn, watch, dgram) against `target`.
std::vector<Case> server_cases(const std::string& kind, const sockaddr_in& target);
// The client cases for `kind` (basic, live, stream, dgram) run on `command`.
std::vector<Case> client_cases(const std::string& kind, const std::vector<std::string>& command);
