// gauge-exporter: a multi-target Prometheus exporter for gauge hosts. Prometheus asks
// /probe?target=HOST[:PORT]; the exporter asks that host for its metrics over the gauge
// protocol (UDP by default, TCP on request) and answers in Prometheus's text format.
//
// One thread runs one event loop that owns every socket: the listening ones, each HTTP
// connection (read with Boost.Beast's parser), and every probe's sockets and deadline. A
// /probe request is parked on its connection until its probe ends, while the loop serves
// everyone else, so a probe that waits costs its sockets and a timer, never a thread, and
// a dead host never delays a live one. What any load can hold is bounded: connections and
// probes in flight have caps, answered beyond them by a 503 at once; a connection holds at
// most one request's header (8 KiB) and is closed when idle or slow. Host names are
// resolved by the resolver's own thread, the only other one.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "exporter/page.h"
#include "exporter/probe.h"
#include "wire/clock.h"
#include "wire/fd.h"

#ifndef GAUGE_VERSION
#define GAUGE_VERSION "unknown"
#endif

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string_view view(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

inline constexpr char DEFAULT_LISTEN[] = ":9998";
inline constexpr double DEFAULT_TIMEOUT_S = 5.0;
inline constexpr double DEFAULT_OFFSET_S = 0.5;
// A scraper's timeout is believed up to this long; no probe waits longer.
inline constexpr double MAX_TIMEOUT_S = 60.0;
inline constexpr long DEFAULT_MAX_CONNECTIONS = 50000;
inline constexpr long DEFAULT_MAX_PROBES = 50000;
inline constexpr double DEFAULT_IDLE_S = 60.0;
inline constexpr double DEFAULT_HEADER_S = 10.0;
// The longest request line (414 beyond it) and whole request header (431 beyond it).
inline constexpr std::size_t MAX_REQUEST_LINE = 4096;
inline constexpr std::size_t MAX_HEADER = 8192;
inline constexpr char TEXT_FORMAT[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr char PLAIN[] = "text/plain; charset=utf-8";

struct Options {
    std::string listen = DEFAULT_LISTEN;
    double timeout_s = DEFAULT_TIMEOUT_S;
    double offset_s = DEFAULT_OFFSET_S;
    long max_connections = DEFAULT_MAX_CONNECTIONS;
    long max_probes = DEFAULT_MAX_PROBES;
    double idle_s = DEFAULT_IDLE_S;
    double header_s = DEFAULT_HEADER_S;
    std::vector<Cidr> allow;
};

inline constexpr double DURATION_BUCKETS[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};
inline constexpr std::size_t BUCKET_COUNT = std::size(DURATION_BUCKETS);

// The exporter's own figures for /metrics. The loop has one thread: plain counters.
struct Stats {
    std::uint64_t probes_success = 0;
    std::uint64_t probes_failure = 0;
    std::uint64_t probes_bad_request = 0;
    std::uint64_t probes_forbidden = 0;
    std::uint64_t results[PROBE_END_COUNT] = {};
    std::uint64_t refused_connections = 0;  // at the connection cap
    std::uint64_t refused_probes = 0;       // at the cap on probes in flight, or out of descriptors
    std::int64_t connections = 0;
    std::int64_t probes_in_flight = 0;
    std::uint64_t buckets[BUCKET_COUNT] = {};
    std::uint64_t duration_count = 0;
    double duration_sum = 0.0;
};

// Outlives the loop, so that what the loop's destruction lets go of (the connections left
// open at the end) can still count itself out.
struct Server {
    asio::io_context* loop = nullptr;
    Options options;
    Stats stats;
    std::string landing_page;
    std::string live_page;
    double start_time = 0.0;  // calendar seconds, taken first thing in main
    std::optional<asio::ip::udp::resolver> resolver;
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: gauge-exporter [--web.listen-address=[HOST]:PORT] [--web.max-connections=N]\n"
                 "                      [--web.idle-timeout=SECONDS] [--web.header-timeout=SECONDS]\n"
                 "                      [--probe.timeout=SECONDS] [--probe.timeout-offset=SECONDS]\n"
                 "                      [--probe.max-in-flight=N] [--probe.allow=CIDR[,CIDR...]]\n"
                 "                      [--help] [--version]\n"
                 "\n"
                 "A Prometheus exporter that probes gauge hosts: /probe?target=HOST[:PORT]\n"
                 "[&transport=udp|tcp][&metric=NAME]... asks the host for its metrics.\n"
                 "\n"
                 "  --web.listen-address    where to serve HTTP: :PORT, HOST:PORT, [IPV6]:PORT;\n"
                 "                          port 0 takes a free one (default %s)\n"
                 "  --web.max-connections   open HTTP connections at most; more get a 503 (default %ld)\n"
                 "  --web.idle-timeout      an idle connection is closed after this (default %.0f)\n"
                 "  --web.header-timeout    a request's header must be whole within this (default %.0f)\n"
                 "  --probe.timeout         a probe's deadline when the scraper sends none (default %.1f)\n"
                 "  --probe.timeout-offset  taken off the scraper's timeout (default %.1f)\n"
                 "  --probe.max-in-flight   probes at once at most; more get a 503 (default %ld)\n"
                 "  --probe.allow           probe only targets in these IPv4 networks; others get\n"
                 "                          a 403 (default: any target)\n",
                 DEFAULT_LISTEN, DEFAULT_MAX_CONNECTIONS, DEFAULT_IDLE_S, DEFAULT_HEADER_S, DEFAULT_TIMEOUT_S,
                 DEFAULT_OFFSET_S, DEFAULT_MAX_PROBES);
}

bool parse_seconds(std::string_view text, double& out, double most = MAX_TIMEOUT_S)
{
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(copy.c_str(), &end);
    if (errno != 0 || end == copy.c_str() || *end != '\0' || !(v >= 0.0) || v > most)
        return false;
    out = v;
    return true;
}

bool parse_count(const char* text, long most, long& out)
{
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > most)
        return false;
    out = n;
    return true;
}

// Reads the options. Returns 0 to run, 1 for a bad option, 2 when --help or --version said all.
int parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 2;
        }
        if (arg == "--version") {
            std::printf("gauge-exporter %s\n", GAUGE_VERSION);
            return 2;
        }
        std::size_t eq = arg.find('=');
        std::string name(arg.substr(0, eq));
        static const char* const known[] = {"--web.listen-address", "--web.max-connections", "--web.idle-timeout",
                                            "--web.header-timeout", "--web.max-threads",     "--probe.timeout",
                                            "--probe.timeout-offset", "--probe.max-in-flight", "--probe.allow"};
        if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
            std::fprintf(stderr, "gauge-exporter: unknown option %s\n", argv[i]);
            usage(stderr);
            return 1;
        }
        const char* value = nullptr;
        if (eq != std::string_view::npos)
            value = argv[i] + eq + 1;
        else if (i + 1 < argc)
            value = argv[++i];
        if (value == nullptr) {
            std::fprintf(stderr, "gauge-exporter: %s needs a value\n", name.c_str());
            return 1;
        }
        long threads = 0;
        bool ok = true;
        if (name == "--web.listen-address") {
            options.listen = value;
            ok = !options.listen.empty();
        } else if (name == "--web.max-connections") {
            ok = parse_count(value, 1000000, options.max_connections);
        } else if (name == "--web.idle-timeout") {
            ok = parse_seconds(value, options.idle_s, 3600.0) && options.idle_s > 0.0;
        } else if (name == "--web.header-timeout") {
            ok = parse_seconds(value, options.header_s, 3600.0) && options.header_s > 0.0;
        } else if (name == "--web.max-threads") {
            ok = parse_count(value, 1024, threads);  // accepted as before; one thread serves all
        } else if (name == "--probe.timeout") {
            ok = parse_seconds(value, options.timeout_s) && options.timeout_s > 0.0;
        } else if (name == "--probe.timeout-offset") {
            ok = parse_seconds(value, options.offset_s);
        } else if (name == "--probe.max-in-flight") {
            ok = parse_count(value, 1000000, options.max_probes);
        } else if (name == "--probe.allow") {
            ok = parse_cidrs(value, options.allow);
        }
        if (!ok) {
            std::fprintf(stderr, "gauge-exporter: bad value for %s: %s\n", name.c_str(), value);
            return 1;
        }
    }
    return 0;
}

// --- the text format ---------------------------------------------------------------------

void family_head(std::string& out, const char* name, const char* help, const char* type)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const char* name, std::string_view labels, double value)
{
    out += name;
    out += labels;
    out += ' ';
    append_number(out, value);
    out += '\n';
}

void gauge(std::string& out, const char* name, const char* help, double value)
{
    family_head(out, name, help, "gauge");
    sample(out, name, "", value);
}

// The process's own figures, read from /proc/self (all that a unit with ProcSubset=pid
// shows), named as the Prometheus client libraries name them.
void add_process_families(std::string& out, double start_time)
{
    long ticks = ::sysconf(_SC_CLK_TCK);
    long page = ::sysconf(_SC_PAGESIZE);
    char stat[1024];
    Fd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    ssize_t got = fd.valid() ? ::read(fd.get(), stat, sizeof stat - 1) : -1;
    if (got > 0 && ticks > 0) {
        stat[got] = '\0';
        // Fields after the command name, which ends at the last ')': state is field 3.
        const char* p = std::strrchr(stat, ')');
        unsigned long long field[64] = {};
        int index = 3;
        if (p != nullptr) {
            for (p += 2; *p != '\0' && index < 64; ++index) {
                field[index] = std::strtoull(p, const_cast<char**>(&p), 10);
                while (*p == ' ')
                    ++p;
                if (index == 3)
                    ++p;  // the state letter
            }
        }
        double cpu = static_cast<double>(field[14] + field[15]) / static_cast<double>(ticks);
        family_head(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
        sample(out, "process_cpu_seconds_total", "", cpu);
        gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", start_time);
        gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", static_cast<double>(field[23]));
        gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
              static_cast<double>(field[24]) * static_cast<double>(page));
        gauge(out, "process_threads", "Number of OS threads in the process.", static_cast<double>(field[20]));
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        double open = -1.0;  // the directory's own descriptor is not the process's
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                open += 1.0;
        ::closedir(dir);
        gauge(out, "process_open_fds", "Number of open file descriptors.", open);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        gauge(out, "process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(limit.rlim_cur));
}

std::string metrics_text(const Server& server)
{
    const Stats& s = server.stats;
    std::string out;
    family_head(out, "gauge_exporter_build_info", "The exporter's version, as a label; always 1.", "gauge");
    sample(out, "gauge_exporter_build_info", "{version=\"" GAUGE_VERSION "\"}", 1.0);
    family_head(out, "gauge_exporter_probes_total",
                "Probes answered, by result: success, failure, bad_request (answered 400) or forbidden (403).",
                "counter");
    sample(out, "gauge_exporter_probes_total", "{result=\"success\"}", static_cast<double>(s.probes_success));
    sample(out, "gauge_exporter_probes_total", "{result=\"failure\"}", static_cast<double>(s.probes_failure));
    sample(out, "gauge_exporter_probes_total", "{result=\"bad_request\"}", static_cast<double>(s.probes_bad_request));
    sample(out, "gauge_exporter_probes_total", "{result=\"forbidden\"}", static_cast<double>(s.probes_forbidden));
    family_head(out, "gauge_exporter_probe_results_total",
                "Probes ended, by how: answered, refused, timeout (no answer in time) or unreachable.", "counter");
    for (std::size_t i = 0; i < PROBE_END_COUNT; ++i)
        sample(out, "gauge_exporter_probe_results_total", std::string("{reason=\"") + PROBE_END_NAMES[i] + "\"}",
               static_cast<double>(s.results[i]));
    gauge(out, "gauge_exporter_probes_in_flight",
          "Probes begun and not yet done, those answered at their deadline while their name resolves included.",
          static_cast<double>(s.probes_in_flight));
    gauge(out, "gauge_exporter_connections", "HTTP connections open.", static_cast<double>(s.connections));
    family_head(out, "gauge_exporter_requests_refused_total",
                "Requests answered 503 at once, by cap: connections, or probes (in flight, or descriptors).",
                "counter");
    sample(out, "gauge_exporter_requests_refused_total", "{cap=\"connections\"}",
           static_cast<double>(s.refused_connections));
    sample(out, "gauge_exporter_requests_refused_total", "{cap=\"probes\"}", static_cast<double>(s.refused_probes));
    family_head(out, "gauge_exporter_probe_duration_seconds",
                "How long probes took from the request's arrival, in seconds, bad requests left out.", "histogram");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < BUCKET_COUNT; ++i) {
        cumulative += s.buckets[i];
        std::string labels = "{le=\"";
        append_number(labels, DURATION_BUCKETS[i]);
        labels += "\"}";
        sample(out, "gauge_exporter_probe_duration_seconds_bucket", labels, static_cast<double>(cumulative));
    }
    sample(out, "gauge_exporter_probe_duration_seconds_bucket", "{le=\"+Inf\"}", static_cast<double>(s.duration_count));
    sample(out, "gauge_exporter_probe_duration_seconds_sum", "", s.duration_sum);
    sample(out, "gauge_exporter_probe_duration_seconds_count", "", static_cast<double>(s.duration_count));
    add_process_families(out, server.start_time);
    return out;
}

// --- connections -------------------------------------------------------------------------

struct Connection {
    Connection(Server& s, tcp::socket socket)
        : server(s), sock(std::move(socket)), timer(*s.loop), buffer(MAX_HEADER + 512)
    {
        ++server.stats.connections;
    }
    ~Connection() { count_out(); }
    // A connection counts until it is closed, not until its last handler lets go of it.
    void count_out()
    {
        if (counted)
            --server.stats.connections;
        counted = false;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Server& server;
    tcp::socket sock;
    asio::steady_timer timer;
    std::uint64_t timer_turn = 0;  // a wait that fired after its turn ended does nothing
    boost::beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> response;
    std::int64_t arrival_us = 0;
    unsigned version = 11;    // the request's HTTP version, 10 or 11
    bool head = false;        // a HEAD request: the answer's header only
    bool keep_alive = false;  // the connection stays open after this answer
    bool counted = true;      // in server.stats.connections
};

using ConnectionPtr = std::shared_ptr<Connection>;

void close_connection(const ConnectionPtr& c)
{
    error_code ignored;
    c->timer.cancel();
    c->sock.shutdown(tcp::socket::shutdown_both, ignored);
    c->sock.close(ignored);
    c->count_out();
}

// Closes the connection if the current step has not ended within `seconds`.
void arm_timeout(const ConnectionPtr& c, double seconds)
{
    std::uint64_t turn = ++c->timer_turn;
    c->timer.expires_after(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
    c->timer.async_wait([c, turn](const error_code& error) {
        if (!error && turn == c->timer_turn)
            close_connection(c);
    });
}

void disarm_timeout(const ConnectionPtr& c)
{
    ++c->timer_turn;
    c->timer.cancel();
}

void wait_request(const ConnectionPtr& c);

void respond(const ConnectionPtr& c, http::status status, const char* type, std::string body,
             const char* result_header = nullptr)
{
    c->response = {};
    c->response.version(c->version);
    c->response.result(status);
    c->response.set(http::field::content_type, type);
    c->response.set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed)
        c->response.set(http::field::allow, "GET, HEAD");
    if (result_header != nullptr)
        c->response.set("X-Gauge-Probe-Result", result_header);
    c->response.keep_alive(c->keep_alive);
    std::size_t length = body.size();
    if (!c->head)
        c->response.body() = std::move(body);
    c->response.content_length(length);
    // A client that reads nothing holds its answer no longer than a header may take.
    arm_timeout(c, c->server.options.header_s);
    http::async_write(c->sock, c->response, [c](const error_code& error, std::size_t) {
        disarm_timeout(c);
        c->response = {};
        if (error || !c->keep_alive) {
            close_connection(c);
            return;
        }
        wait_request(c);
    });
}

void refuse(const ConnectionPtr& c, http::status status, const std::string& reason)
{
    respond(c, status, PLAIN, reason + "\n");
}

// --- /probe ------------------------------------------------------------------------------

// Reads %XX escapes and '+'. Returns false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char ch = in[i];
        if (ch == '+') {
            out.push_back(' ');
        } else if (ch == '%') {
            auto hex = [](char h) {
                if (h >= '0' && h <= '9')
                    return h - '0';
                if (h >= 'a' && h <= 'f')
                    return h - 'a' + 10;
                return h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            };
            if (i + 2 >= in.size())
                return false;
            int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(ch);
        }
    }
    return true;
}

// A name the user sent, fit to repeat in a one-line reason: printable ASCII, cut short.
std::string printable(std::string_view text)
{
    std::string out;
    for (char ch : text) {
        if (out.size() >= 64)
            break;
        out.push_back(ch >= 0x20 && ch < 0x7F ? ch : '?');
    }
    return out;
}

struct ProbeQuery {
    std::string target;
    bool has_target = false;
    Transport transport = Transport::UDP;
    bool has_transport = false;
    std::array<bool, METRIC_COUNT> asked{};
};

// Reads the query of a /probe. Returns an empty string, or the one-line reason for a 400.
std::string parse_query(std::string_view query, ProbeQuery& q)
{
    bool any = false;
    std::string name, value;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty())
            continue;
        std::size_t eq = part.find('=');
        if (!percent_decode(part.substr(0, eq), name) ||
            !percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), value))
            return "malformed percent escape in the query";
        for (std::string_view text : {std::string_view(name), std::string_view(value)})
            for (char ch : text)
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
                    return "control byte in parameter \"" + printable(name) + "\"";
        if (name == "target") {
            if (q.has_target)
                return "repeated target: one target per probe";
            q.has_target = true;
            q.target = value;
        } else if (name == "transport") {
            if (q.has_transport)
                return "repeated transport";
            q.has_transport = true;
            if (value == "tcp")
                q.transport = Transport::TCP;
            else if (value != "udp")
                return "unknown transport: expected udp or tcp";
        } else if (name == "metric") {
            int metric = metric_index(value);
            if (metric < 0)
                return "unknown metric \"" + printable(value) + "\": expected " + metric_names("or");
            q.asked[static_cast<std::size_t>(metric)] = true;
            any = true;
        }
    }
    if (!q.has_target || q.target.empty())
        return "missing target: /probe?target=HOST[:PORT]";
    if (!any)
        q.asked.fill(true);
    return {};
}

// The deadline of a probe whose request arrived at `arrival_ms`: the scraper's timeout less
// the offset, or the default. A timeout no larger than the offset keeps nine tenths of itself.
std::int64_t probe_deadline(const http::request<http::empty_body>& request, const Options& options,
                            std::int64_t arrival_ms)
{
    double seconds = options.timeout_s;
    auto header = request.find("X-Prometheus-Scrape-Timeout-Seconds");
    double scraper;
    if (header != request.end() && parse_seconds(view(header->value()), scraper) && scraper > 0.0)
        seconds = scraper > options.offset_s ? scraper - options.offset_s : scraper * 0.9;
    return arrival_ms + static_cast<std::int64_t>(seconds * 1000.0);
}

// Answers a probe that has ended; `release` lets go of its slot among the probes in flight.
void answer_probe(const ConnectionPtr& c, const ProbeRequest& request, bool started, const ProbeResult& result,
                  bool release = true)
{
    Stats& stats = c->server.stats;
    if (release)
        --stats.probes_in_flight;
    if (!started) {
        ++stats.refused_probes;
        refuse(c, http::status::service_unavailable,
               "out of descriptors: too many probes for this process's descriptor limit");
        return;
    }
    double duration = static_cast<double>(monotonic_us() - c->arrival_us) / 1e6;
    std::string body;
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (!request.asked[i] || !result.got[i])
            continue;
        gauge(body, EXPORTED[i].family, EXPORTED[i].help, exported_value(i, result.value[i]));
    }
    gauge(body, "gauge_probe_success", "Whether every metric asked came back in time (1) or not (0).",
          result.success ? 1.0 : 0.0);
    gauge(body, "gauge_probe_duration_seconds", "How long the probe took, in seconds.", duration);
    ++(result.success ? stats.probes_success : stats.probes_failure);
    ++stats.results[static_cast<std::size_t>(result.end)];
    ++stats.duration_count;
    stats.duration_sum += duration;
    for (std::size_t i = 0; i < BUCKET_COUNT; ++i)
        if (duration <= DURATION_BUCKETS[i]) {
            ++stats.buckets[i];
            break;
        }
    respond(c, http::status::ok, TEXT_FORMAT, std::move(body), PROBE_END_NAMES[static_cast<std::size_t>(result.end)]);
}

void run_probe(const ConnectionPtr& c, ProbeRequest request)
{
    start_probe(*c->server.loop, request,
                [c, request](bool started, const ProbeResult& result) { answer_probe(c, request, started, result); });
}

std::string outside_allow(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string("target ") + text + " is outside --probe.allow";
}

struct Resolving {
    explicit Resolving(asio::io_context& loop) : timer(loop) {}
    asio::steady_timer timer;  // the probe's deadline
    bool answered = false;
};

void handle_probe(const ConnectionPtr& c, std::string_view query)
{
    Server& server = c->server;
    ProbeQuery q;
    std::string reason = parse_query(query, q);
    Target target;
    if (reason.empty())
        if (const char* fault = parse_target(q.target, target))
            reason = fault;
    if (!reason.empty()) {
        ++server.stats.probes_bad_request;
        refuse(c, http::status::bad_request, reason);
        return;
    }
    if (target.numeric && !address_allowed(server.options.allow, target.address.sin_addr)) {
        ++server.stats.probes_forbidden;
        refuse(c, http::status::forbidden, outside_allow(target.address));
        return;
    }
    if (server.stats.probes_in_flight >= server.options.max_probes) {
        ++server.stats.refused_probes;
        refuse(c, http::status::service_unavailable,
               "too many probes in flight (at most " + std::to_string(server.options.max_probes) + ")");
        return;
    }
    ++server.stats.probes_in_flight;
    ProbeRequest request{};
    request.target = target.address;
    request.transport = q.transport;
    request.asked = q.asked;
    request.deadline_ms = probe_deadline(c->parser->get(), server.options, c->arrival_us / 1000);
    // While it waits, the request holds neither its parsed header nor an empty read buffer.
    c->parser.reset();
    if (c->buffer.size() == 0)
        c->buffer.shrink_to_fit();
    if (target.numeric) {
        run_probe(c, request);
        return;
    }
    // A resolver slower than the deadline does not hold the answer: it goes out at the
    // deadline, while the slot stays taken until the resolver is done with the name, so that
    // the cap bounds the resolver's queue too.
    auto resolving = std::make_shared<Resolving>(*server.loop);
    std::int64_t left_ms = std::max<std::int64_t>(request.deadline_ms - monotonic_ms(), 0);
    resolving->timer.expires_after(std::chrono::milliseconds(left_ms));
    resolving->timer.async_wait([c, request, resolving](const error_code& error) {
        if (error || resolving->answered)
            return;
        resolving->answered = true;
        ProbeResult result{};
        result.end = ProbeEnd::TIMEOUT;
        answer_probe(c, request, true, result, false);
    });
    server.resolver->async_resolve(
        asio::ip::udp::v4(), target.host, "", asio::ip::resolver_base::flags(),
        [c, request, resolving](const error_code& error, const asio::ip::udp::resolver::results_type& found) mutable {
            Server& s = c->server;
            if (resolving->answered) {
                --s.stats.probes_in_flight;
                return;
            }
            resolving->answered = true;
            resolving->timer.cancel();
            if (error || found.empty()) {
                --s.stats.probes_in_flight;
                ++s.stats.probes_bad_request;
                refuse(c, http::status::bad_request, "unresolvable target: no IPv4 address for that host");
                return;
            }
            std::uint16_t port = request.target.sin_port;
            std::memcpy(&request.target, found.begin()->endpoint().data(), sizeof request.target);
            request.target.sin_port = port;
            if (!address_allowed(s.options.allow, request.target.sin_addr)) {
                --s.stats.probes_in_flight;
                ++s.stats.probes_forbidden;
                refuse(c, http::status::forbidden, outside_allow(request.target));
                return;
            }
            run_probe(c, request);
        });
}

// --- requests ----------------------------------------------------------------------------

void handle_request(const ConnectionPtr& c)
{
    auto& request = c->parser->get();
    c->version = request.version() == 10 ? 10 : 11;
    c->head = request.method() == http::verb::head;
    // A request with a body is answered, then the connection closes rather than read it.
    c->keep_alive = request.keep_alive() && c->parser->is_done();
    if (request.method() != http::verb::get && !c->head) {
        c->keep_alive = false;
        refuse(c, http::status::method_not_allowed,
               "method " + printable(view(request.method_string())) + " not allowed: only GET and HEAD");
        return;
    }
    std::string_view target = view(request.target());
    if (view(request.method_string()).size() + target.size() + 10 > MAX_REQUEST_LINE) {
        c->keep_alive = false;
        refuse(c, http::status::uri_too_long,
               "request line too long (at most " + std::to_string(MAX_REQUEST_LINE) + " bytes)");
        return;
    }
    std::size_t mark = target.find('?');
    std::string_view path = target.substr(0, mark);
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (path == "/probe") {
        handle_probe(c, query);
    } else if (path == "/metrics") {
        respond(c, http::status::ok, TEXT_FORMAT, metrics_text(c->server));
    } else if (path == "/") {
        respond(c, http::status::ok, "text/html; charset=utf-8", c->server.landing_page);
    } else if (path == "/live") {
        respond(c, http::status::ok, "text/html; charset=utf-8", c->server.live_page);
    } else if (path == "/favicon.svg" || path == "/favicon.ico") {
        respond(c, http::status::ok, "image/svg+xml", std::string(FAVICON_SVG));
    } else {
        refuse(c, http::status::not_found, "not found: try /, /probe, /live or /metrics");
    }
}

// The answer to a header longer than the parser takes: 414 while its request line is not
// yet whole (the parser has no target), else 431.
void refuse_long_header(const ConnectionPtr& c)
{
    c->keep_alive = false;
    if (c->parser->get().target().empty())
        refuse(c, http::status::uri_too_long,
               "request line too long (at most " + std::to_string(MAX_REQUEST_LINE) + " bytes)");
    else
        refuse(c, http::status::request_header_fields_too_large,
               "request header too large (at most " + std::to_string(MAX_HEADER) + " bytes)");
}

void read_request(const ConnectionPtr& c)
{
    c->arrival_us = monotonic_us();
    c->parser.emplace();
    c->parser->header_limit(MAX_HEADER);
    arm_timeout(c, c->server.options.header_s);
    http::async_read_header(c->sock, c->buffer, *c->parser, [c](const error_code& error, std::size_t) {
        disarm_timeout(c);
        if (!error) {
            handle_request(c);
        } else if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            refuse_long_header(c);
        } else if (error == http::error::end_of_stream || error == asio::error::eof ||
                   error == asio::error::operation_aborted || error.category() == asio::error::get_system_category()) {
            close_connection(c);
        } else if (error) {
            c->keep_alive = false;
            refuse(c, http::status::bad_request, "malformed request: " + error.message());
        }
    });
}

// Waits, holding no buffer, for the next request; an idle connection closes after the idle
// timeout. The request's arrival is when its first bytes came.
void wait_request(const ConnectionPtr& c)
{
    c->parser.reset();
    if (c->buffer.size() > 0) {
        read_request(c);
        return;
    }
    c->buffer.shrink_to_fit();
    arm_timeout(c, c->server.options.idle_s);
    c->sock.async_wait(tcp::socket::wait_read, [c](const error_code& error) {
        disarm_timeout(c);
        if (error) {
            close_connection(c);
            return;
        }
        read_request(c);
    });
}

// A connection past the cap: told 503 at once and closed. Its bytes already sent are read
// first, so that the close does not reset the answer away.
void refuse_connection(tcp::socket& sock, long cap)
{
    std::string body = "too many connections (at most " + std::to_string(cap) + ")\n";
    std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    int fd = sock.native_handle();
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    error_code ignored;
    sock.close(ignored);
}

void accept_next(Server& server, tcp::acceptor& acceptor);

void on_accept(Server& server, tcp::acceptor& acceptor, const error_code& error, tcp::socket sock)
{
    if (error == asio::error::operation_aborted)
        return;
    if (error) {
        // Out of descriptors, most likely: try again shortly rather than spin.
        auto wait = std::make_shared<asio::steady_timer>(*server.loop, std::chrono::milliseconds(50));
        wait->async_wait([&server, &acceptor, wait](const error_code&) { accept_next(server, acceptor); });
        return;
    }
    if (server.stats.connections >= server.options.max_connections) {
        ++server.stats.refused_connections;
        refuse_connection(sock, server.options.max_connections);
    } else {
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        wait_request(std::make_shared<Connection>(server, std::move(sock)));
    }
    accept_next(server, acceptor);
}

void accept_next(Server& server, tcp::acceptor& acceptor)
{
    acceptor.async_accept([&server, &acceptor](const error_code& error, tcp::socket sock) {
        on_accept(server, acceptor, error, std::move(sock));
    });
}

// --- listening ---------------------------------------------------------------------------

// Reads [HOST]:PORT, [IPV6]:PORT or a bare PORT into the host part and the port.
bool split_listen(const std::string& text, std::string& host, unsigned& port)
{
    std::string_view digits;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        digits = std::string_view(text).substr(close + 2);
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            host.clear();
            digits = text;
        } else {
            host = text.substr(0, colon);
            digits = std::string_view(text).substr(colon + 1);
            if (host.find(':') != std::string::npos)
                return false;  // an IPv6 address goes in brackets
        }
    }
    if (digits.empty() || digits.size() > 5)
        return false;
    port = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return false;
        port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    return port <= 65535;
}

// Opens the listening socket: on every address for an empty host (IPv6 and IPv4 on one
// socket where IPv6 is there, else IPv4). Returns false with the failing call's error.
bool open_listener(tcp::acceptor& acceptor, asio::io_context& loop, const std::string& host, unsigned port,
                   error_code& error)
{
    std::vector<tcp::endpoint> tries;
    if (host.empty()) {
        tries.emplace_back(tcp::v6(), static_cast<std::uint16_t>(port));
        tries.emplace_back(tcp::v4(), static_cast<std::uint16_t>(port));
    } else {
        tcp::resolver resolver(loop);
        auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
        auto found = resolver.resolve(host, std::to_string(port), flags, error);
        if (error)
            return false;
        for (const auto& entry : found)
            tries.push_back(entry.endpoint());
    }
    for (const tcp::endpoint& endpoint : tries) {
        error_code ignored;
        acceptor.close(ignored);
        acceptor.open(endpoint.protocol(), error);
        if (error)
            continue;
        acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
        if (endpoint.protocol() == tcp::v6() && host.empty())
            acceptor.set_option(asio::ip::v6_only(false), ignored);
        acceptor.bind(endpoint, error);
        if (!error)
            acceptor.listen(tcp::acceptor::max_listen_connections, error);
        if (!error)
            return true;
    }
    return false;
}

// Lets the process open as many descriptors as its hard limit allows: each connection
// takes one, each probe up to five.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (open_standard_descriptors() < 0)
        return 1;
    double start_time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Options options;
    int parsed = parse_options(argc, argv, options);
    if (parsed != 0)
        return parsed == 2 ? 0 : 1;
    std::string host;
    unsigned port = 0;
    if (!split_listen(options.listen, host, port)) {
        std::fprintf(stderr, "gauge-exporter: bad value for --web.listen-address: %s (expected [HOST]:PORT)\n",
                     options.listen.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    Server server;
    asio::io_context loop(1);
    server.loop = &loop;
    server.resolver.emplace(loop);
    server.options = options;
    server.start_time = start_time;
    server.landing_page = make_landing_page();
    server.live_page = make_live_page();

    tcp::acceptor acceptor(loop);
    error_code error;
    if (!open_listener(acceptor, loop, host, port, error)) {
        std::fprintf(stderr, "gauge-exporter: cannot listen on %s: %s\n", options.listen.c_str(),
                     error.message().c_str());
        return 1;
    }
    // The address as given, with the port it bound (port 0 takes a free one).
    std::size_t colon = options.listen.rfind(':');
    std::string shown = colon == std::string::npos ? ":" : options.listen.substr(0, colon + 1);
    std::printf("gauge-exporter listening on %s%u\n", shown.c_str(), acceptor.local_endpoint().port());
    std::fflush(stdout);

    asio::signal_set stop(loop, SIGINT, SIGTERM);
    stop.async_wait([&loop](const error_code&, int) { loop.stop(); });
    accept_next(server, acceptor);
    // A handler that throws (an allocation failing) loses its own connection, which its
    // handlers no longer hold; the loop goes on serving the others.
    for (;;) {
        try {
            loop.run();
            break;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "gauge-exporter: %s\n", e.what());
        }
    }
    server.resolver.reset();
    return 0;
}
