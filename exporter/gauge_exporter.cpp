// gauge-exporter: a multi-target Prometheus exporter for gauge hosts. Prometheus asks
// /probe?target=HOST[:PORT]; the exporter asks that host for its metrics over the gauge
// protocol (UDP by default, TCP on request) and answers in Prometheus's text format.
//
// Each HTTP request is served whole on one of civetweb's worker threads, a fixed pool, so the
// threads and the memory in use are bounded however many scrapes arrive; connections beyond
// the pool wait in civetweb's queue and the kernel's backlog. A probe holds its worker until
// its deadline at most, and one probe never waits on another. SIGINT and SIGTERM are taken
// by main alone (blocked everywhere, then waited for), which then stops the server.
#include <civetweb.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/page.h"
#include "exporter/probe.h"
#include "wire/clock.h"
#include "wire/fd.h"

#ifndef GAUGE_VERSION
#define GAUGE_VERSION "unknown"
#endif

namespace {

inline constexpr char DEFAULT_LISTEN[] = ":9998";
inline constexpr int DEFAULT_THREADS = 128;
inline constexpr double DEFAULT_TIMEOUT_S = 5.0;
inline constexpr double DEFAULT_OFFSET_S = 0.5;
// A scraper's timeout is believed up to this long; a probe never holds a worker longer.
inline constexpr double MAX_TIMEOUT_S = 60.0;
// The longest query string a /probe takes: a target and every metric fit many times over.
inline constexpr std::size_t MAX_QUERY = 1024;
inline constexpr char TEXT_FORMAT[] = "text/plain; version=0.0.4; charset=utf-8";

struct Options {
    std::string listen = DEFAULT_LISTEN;
    int threads = DEFAULT_THREADS;
    double timeout_s = DEFAULT_TIMEOUT_S;
    double offset_s = DEFAULT_OFFSET_S;
};

// The exporter's own metrics, shared by every worker (prometheus-cpp's metrics are safe to
// update from many threads).
struct Exporter {
    Options options;
    std::shared_ptr<prometheus::Registry> registry;
    prometheus::Counter* probes_success;
    prometheus::Counter* probes_failure;
    prometheus::Counter* probes_bad_request;
    prometheus::Histogram* probe_duration;
    double start_time;  // calendar seconds, taken first thing in main
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: gauge-exporter [--web.listen-address=[HOST]:PORT] [--web.max-threads=N]\n"
                 "                      [--probe.timeout=SECONDS] [--probe.timeout-offset=SECONDS]\n"
                 "                      [--help] [--version]\n"
                 "\n"
                 "A Prometheus exporter that probes gauge hosts: /probe?target=HOST[:PORT]\n"
                 "[&transport=udp|tcp][&metric=NAME]... asks the host for its metrics.\n"
                 "\n"
                 "  --web.listen-address  where to serve HTTP (default %s)\n"
                 "  --web.max-threads     HTTP worker threads, so concurrent requests (default %d)\n"
                 "  --probe.timeout       a probe's deadline when the scraper sends none (default %.1f)\n"
                 "  --probe.timeout-offset  taken off the scraper's timeout (default %.1f)\n",
                 DEFAULT_LISTEN, DEFAULT_THREADS, DEFAULT_TIMEOUT_S, DEFAULT_OFFSET_S);
}

bool parse_seconds(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0.0) || v > MAX_TIMEOUT_S)
        return false;
    out = v;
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
        const char* value = nullptr;
        if (eq != std::string_view::npos)
            value = argv[i] + eq + 1;
        else if (i + 1 < argc)
            value = argv[++i];
        bool ok = value != nullptr;
        if (!ok) {
        } else if (name == "--web.listen-address") {
            options.listen = value;
            ok = !options.listen.empty();
        } else if (name == "--web.max-threads") {
            char* end = nullptr;
            long n = std::strtol(value, &end, 10);
            ok = end != value && *end == '\0' && n >= 1 && n <= 1024;
            options.threads = static_cast<int>(n);
        } else if (name == "--probe.timeout") {
            ok = parse_seconds(value, options.timeout_s) && options.timeout_s > 0.0;
        } else if (name == "--probe.timeout-offset") {
            ok = parse_seconds(value, options.offset_s);
        } else {
            std::fprintf(stderr, "gauge-exporter: unknown option %s\n", argv[i]);
            usage(stderr);
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "gauge-exporter: bad value for %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}

int send_response(mg_connection* conn, int status, const char* type, std::string_view body)
{
    std::string length = std::to_string(body.size());
    mg_response_header_start(conn, status);
    mg_response_header_add(conn, "Content-Type", type, -1);
    mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-store", -1);
    mg_response_header_send(conn);
    mg_write(conn, body.data(), body.size());
    return status;
}

void send_text(mg_connection* conn, const char* type, std::string_view body)
{
    send_response(conn, 200, type, body);
}

// The answer to a request the exporter cannot probe: 400, and the reason as one line.
int bad_request(mg_connection* conn, Exporter& exporter, const std::string& reason)
{
    exporter.probes_bad_request->Increment();
    return send_response(conn, 400, "text/plain; charset=utf-8", reason + "\n");
}

// A name the user sent, fit to repeat in a one-line reason: printable ASCII, cut short.
std::string printable(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0' && out.size() < 64; ++p)
        out.push_back(*p >= 0x20 && *p < 0x7F ? *p : '?');
    return out;
}

prometheus::MetricFamily gauge_family(const char* name, const char* help, double value)
{
    prometheus::MetricFamily family{name, help, prometheus::MetricType::Gauge, {}};
    prometheus::ClientMetric metric;
    metric.gauge.value = value;
    family.metric.push_back(metric);
    return family;
}

// The deadline of a probe starting at `start_ms`: the scraper's timeout less the offset, or
// the default. A timeout no larger than the offset keeps nine tenths of itself.
std::int64_t probe_deadline(mg_connection* conn, const Options& options, std::int64_t start_ms)
{
    double seconds = options.timeout_s;
    const char* header = mg_get_header(conn, "X-Prometheus-Scrape-Timeout-Seconds");
    double scraper;
    if (header != nullptr && parse_seconds(header, scraper) && scraper > 0.0)
        seconds = scraper > options.offset_s ? scraper - options.offset_s : scraper * 0.9;
    return start_ms + static_cast<std::int64_t>(seconds * 1000.0);
}

int handle_probe(mg_connection* conn, Exporter& exporter)
{
    std::int64_t start = monotonic_ms();
    auto started = std::chrono::steady_clock::now();
    const mg_request_info* info = mg_get_request_info(conn);
    const char* query = info->query_string != nullptr ? info->query_string : "";
    std::size_t query_len = std::strlen(query);
    if (query_len > MAX_QUERY)
        return bad_request(conn, exporter, "query too long (at most " + std::to_string(MAX_QUERY) + " bytes)");

    ProbeRequest request{};
    char value[MAX_HOST + 16];
    int n = mg_get_var2(query, query_len, "target", value, sizeof value, 0);
    if (n == -1 || (n >= 0 && value[0] == '\0'))
        return bad_request(conn, exporter, "missing target: /probe?target=HOST[:PORT]");
    if (n < 0)
        return bad_request(conn, exporter, "malformed target: too long");
    if (const char* reason = parse_target(value, request.target))
        return bad_request(conn, exporter, reason);

    request.transport = Transport::UDP;
    n = mg_get_var2(query, query_len, "transport", value, sizeof value, 0);
    if (n >= 0 && std::strcmp(value, "tcp") == 0)
        request.transport = Transport::TCP;
    else if (n != -1 && !(n >= 0 && std::strcmp(value, "udp") == 0))
        return bad_request(conn, exporter, "unknown transport: expected udp or tcp");

    bool any = false;
    for (std::size_t occurrence = 0;; ++occurrence) {
        n = mg_get_var2(query, query_len, "metric", value, sizeof value, occurrence);
        if (n == -1)
            break;
        int metric = n >= 0 ? find_metric(value) : -1;
        if (metric < 0)
            return bad_request(conn, exporter,
                               "unknown metric \"" + printable(n >= 0 ? value : "") +
                                   "\": expected cpu, memory, disk, loadavg or uptime");
        request.asked[static_cast<std::size_t>(metric)] = true;
        any = true;
    }
    if (!any)
        request.asked.fill(true);
    request.deadline_ms = probe_deadline(conn, exporter.options, start);

    ProbeResult result;
    probe(request, result);
    double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<prometheus::MetricFamily> families;
    for (std::size_t i = 0; i < METRIC_COUNT; ++i)
        if (result.got[i])
            families.push_back(gauge_family(METRICS[i].family, METRICS[i].help, result.value[i] / METRICS[i].divisor));
    families.push_back(gauge_family("gauge_probe_success", "Whether every metric asked came back in time (1) or not (0).",
                                    result.success ? 1.0 : 0.0));
    families.push_back(gauge_family("gauge_probe_duration_seconds", "How long the probe took, in seconds.", duration));
    (result.success ? exporter.probes_success : exporter.probes_failure)->Increment();
    exporter.probe_duration->Observe(duration);
    send_text(conn, TEXT_FORMAT, prometheus::TextSerializer().Serialize(families));
    return 200;
}

// The process's own figures, read from /proc/self (all that a unit with ProcSubset=pid
// shows), named as the Prometheus client libraries name them.
void add_process_families(std::vector<prometheus::MetricFamily>& families, double start_time)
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
        prometheus::MetricFamily total{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                       prometheus::MetricType::Counter, {}};
        prometheus::ClientMetric m;
        m.counter.value = cpu;
        total.metric.push_back(m);
        families.push_back(total);
        families.push_back(gauge_family("process_start_time_seconds",
                                        "Start time of the process since unix epoch in seconds.",
                                        start_time));
        families.push_back(gauge_family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                        static_cast<double>(field[23])));
        families.push_back(gauge_family("process_resident_memory_bytes", "Resident memory size in bytes.",
                                        static_cast<double>(field[24]) * static_cast<double>(page)));
        families.push_back(gauge_family("process_threads", "Number of OS threads in the process.",
                                        static_cast<double>(field[20])));
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        double open = -1.0;  // the directory's own descriptor is not the process's
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                open += 1.0;
        ::closedir(dir);
        families.push_back(gauge_family("process_open_fds", "Number of open file descriptors.", open));
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        families.push_back(gauge_family("process_max_fds", "Maximum number of open file descriptors.",
                                        static_cast<double>(limit.rlim_cur)));
}

int handle_metrics(mg_connection* conn, Exporter& exporter)
{
    std::vector<prometheus::MetricFamily> families = exporter.registry->Collect();
    add_process_families(families, exporter.start_time);
    send_text(conn, TEXT_FORMAT, prometheus::TextSerializer().Serialize(families));
    return 200;
}

enum class Route { PROBE, METRICS, LANDING, LIVE };

// Every handler runs inside civetweb's C code, where no exception may pass: one that escapes
// a handler (an allocation failing) becomes a 500 for that request alone.
template <Route route>
int serve(mg_connection* conn, void* data)
{
    Exporter& exporter = *static_cast<Exporter*>(data);
    try {
        switch (route) {
        case Route::PROBE:
            return handle_probe(conn, exporter);
        case Route::METRICS:
            return handle_metrics(conn, exporter);
        case Route::LANDING:
            send_text(conn, "text/html; charset=utf-8", LANDING_PAGE);
            return 200;
        case Route::LIVE:
            send_text(conn, "text/html; charset=utf-8", LIVE_PAGE);
            return 200;
        }
    } catch (const std::exception&) {
    }
    return send_response(conn, 500, "text/plain; charset=utf-8", "internal error\n");
}

int log_message(const mg_connection*, const char* message)
{
    std::fprintf(stderr, "gauge-exporter: %s\n", message);
    return 1;
}

// civetweb's form of a listen address: "PORT" for every address, else "HOST:PORT".
std::string listening_ports(const std::string& address)
{
    if (!address.empty() && address[0] == ':')
        return address.substr(1);
    return address;
}

}  // namespace

int main(int argc, char** argv)
{
    if (open_standard_descriptors() < 0)
        return 1;
    Exporter exporter;
    exporter.start_time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    int parsed = parse_options(argc, argv, exporter.options);
    if (parsed != 0)
        return parsed == 2 ? 0 : 1;

    exporter.registry = std::make_shared<prometheus::Registry>();
    auto& probes = prometheus::BuildCounter()
                       .Name("gauge_exporter_probes_total")
                       .Help("Probes answered, by result: success, failure, or bad_request (answered 400).")
                       .Register(*exporter.registry);
    exporter.probes_success = &probes.Add({{"result", "success"}});
    exporter.probes_failure = &probes.Add({{"result", "failure"}});
    exporter.probes_bad_request = &probes.Add({{"result", "bad_request"}});
    exporter.probe_duration =
        &prometheus::BuildHistogram()
             .Name("gauge_exporter_probe_duration_seconds")
             .Help("How long probes took, in seconds, bad requests left out.")
             .Register(*exporter.registry)
             .Add({}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                              0.25, 0.5, 1, 2.5, 5, 10});

    // Blocked before civetweb starts its threads, so they inherit the mask and main alone takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    mg_init_library(0);
    std::string ports = listening_ports(exporter.options.listen);
    std::string threads = std::to_string(exporter.options.threads);
    const char* config[] = {
        "listening_ports", ports.c_str(),
        "num_threads", threads.c_str(),
        // A request that dribbles in holds its worker no longer than this.
        "request_timeout_ms", "10000",
        "enable_keep_alive", "no",
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.log_message = log_message;
    mg_context* ctx = mg_start(&callbacks, &exporter, config);
    if (ctx == nullptr) {
        std::fprintf(stderr, "gauge-exporter: cannot listen on %s\n", exporter.options.listen.c_str());
        mg_exit_library();
        return 1;
    }
    mg_set_request_handler(ctx, "/probe$", serve<Route::PROBE>, &exporter);
    mg_set_request_handler(ctx, "/metrics$", serve<Route::METRICS>, &exporter);
    mg_set_request_handler(ctx, "/live$", serve<Route::LIVE>, &exporter);
    mg_set_request_handler(ctx, "/$", serve<Route::LANDING>, &exporter);
    std::printf("gauge-exporter listening on %s\n", exporter.options.listen.c_str());
    std::fflush(stdout);

    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    mg_stop(ctx);
    mg_exit_library();
    return 0;
}
