// gauge-probe judged: every case passes against the project's four servers and four clients,
// and against a stand-in that gets one rule wrong the case for that rule fails, with a trace
// that shows the fault, while unrelated cases still pass. Its reports and its exit statuses.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/harness/harness.h"

namespace {

// A battery of one kind takes well under 30 s; the deadline leaves room for a loaded machine.
constexpr int BATTERY_MS = 90000;
const std::string STANDINS = GAUGE_TEST_BIN_DIR;


// The summary's block for case `id`: its line and the indented lines under it.
std::string block_of(const std::string& out, const std::string& id)
{
    for (const char* mark : {"[PASS] ", "[FAIL] ", "[WARN] ", "[N/A]  "}) {
        std::size_t at = out.find(std::string(mark) + id + " (");
        if (at == std::string::npos)
            continue;
        std::size_t end = out.find("\n  [", at + 1);
        std::size_t group = out.find("\n\n", at);
        return out.substr(at, std::min(end, group) - at);
    }
    return "";
}

// Starts a server and waits until it has printed its first line.
std::unique_ptr<Program> start_server(const char* name, std::vector<std::string> args = {})
{
    auto server = std::make_unique<Program>(name, std::move(args));
    EXPECT_TRUE(server->await("\n")) << name << " did not start";
    return server;
}

struct ProjectServer {
    const char* kind;
    const char* program;
};

struct ProbeProjectServers : testing::TestWithParam<ProjectServer> {};

TEST_P(ProbeProjectServers, EveryCasePasses)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server(GetParam().program);
    Program probe("gauge-probe", {"server", GetParam().kind});
    EXPECT_EQ(probe.wait_exit(BATTERY_MS), 0) << probe.out();
    EXPECT_NE(probe.out().find(" 0 MUST failed, 0 SHOULD failed, "), std::string::npos) << probe.out();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProbeProjectServers,
                         testing::Values(ProjectServer{"single", "gauged-single"}, ProjectServer{"spawn", "gauged-spawn"},
                                         ProjectServer{"watch", "gauged-watch"}, ProjectServer{"dgram", "gauged-dgram"}),
                         [](const auto& info) { return std::string(info.param.kind); });

struct ProbeProjectClients : testing::TestWithParam<const char*> {};

TEST_P(ProbeProjectClients, EveryCasePasses)
{
    REQUIRE_PRIVATE_NETWORK();
    std::string kind = GetParam();
    Program probe("gauge-probe", {"client", kind, "--", std::string(GAUGE_BIN_DIR) + "/gaugesh-" + kind});
    EXPECT_EQ(probe.wait_exit(BATTERY_MS), 0) << probe.out() << probe.err();
    EXPECT_NE(probe.out().find(" 0 MUST failed, 0 SHOULD failed, "), std::string::npos) << probe.out();
    // It played the server in a network of its own: the test's network kept port 9999 free.
    EXPECT_EQ(probe.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProbeProjectClients, testing::Values("basic", "live", "stream", "dgram"),
                         [](const auto& info) { return std::string(info.param); });

// One wrong behaviour, the case that must catch it, what its trace must show, and cases
// about other rules that must still pass.
struct Wrong {
    bool client;
    const char* kind;
    const char* fault;
    const char* failing;
    std::vector<std::string> trace_shows;
    std::vector<std::string> still_pass;
    // A fault of a SHOULD rule: the run passes, warned, and fails only under --strict.
    bool should = false;
    // When the fault ends the battery early: the line that says so (a regular expression).
    const char* ends = nullptr;
    // A fault of a SHOULD rule that breaks other rules by the way, MUST rules among them, as
    // many as its timing makes it (a server that serves nobody while it waits): judged under
    // --strict, where the run's status is certain.
    bool strict = false;
};

std::ostream& operator<<(std::ostream& os, const Wrong& w)
{
    return os << (w.client ? "client " : "server ") << w.kind << " " << w.fault;
}

struct ProbeWrongImplementations : testing::TestWithParam<Wrong> {};

// Runs gauge-probe on the wrong implementation `w`, with `options` after the kind.
std::unique_ptr<Program> probe_wrong(const Wrong& w, std::unique_ptr<Program>& server, const std::vector<std::string>& options)
{
    std::vector<std::string> args{w.client ? "client" : "server", w.kind};
    args.insert(args.end(), options.begin(), options.end());
    if (w.client) {
        for (std::string word : {std::string("--"), STANDINS + "/standin-client", std::string(w.kind), std::string(w.fault)})
            args.push_back(word);
    } else {
        server = start_server((STANDINS + "/standin-server").c_str(), {w.kind, w.fault});
    }
    return std::make_unique<Program>("gauge-probe", args);
}

TEST_P(ProbeWrongImplementations, TheCaseForTheRuleFailsWithItsTraceAndOthersPass)
{
    REQUIRE_PRIVATE_NETWORK();
    const Wrong& w = GetParam();
    std::unique_ptr<Program> server;
    auto probe = probe_wrong(w, server, w.strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
    EXPECT_EQ(probe->wait_exit(BATTERY_MS), w.should ? 0 : 1) << probe->out();
    const std::string& out = probe->out();
    std::string failed = block_of(out, w.failing);
    ASSERT_TRUE(failed.starts_with("[FAIL] ") || failed.starts_with("[WARN] ")) << w.failing << " did not fail:\n" << out;
    if (w.should) {
        EXPECT_TRUE(failed.starts_with("[WARN] ") && failed.find(" (SHOULD): ") != std::string::npos) << failed;
    }
    EXPECT_TRUE(failed.find("expected: ") != std::string::npos && failed.find("trace:") != std::string::npos) << failed;
    for (const auto& shown : w.trace_shows)
        EXPECT_TRUE(failed.find(shown) != std::string::npos) << "the trace lacks \"" << shown << "\":\n" << failed;
    for (const auto& id : w.still_pass)
        EXPECT_TRUE(block_of(out, id).starts_with("[PASS] ")) << id << " should pass:\n" << block_of(out, id);
    if (w.ends) {
        EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\ngauge-probe: the battery ended early: ") + w.ends)))
            << out;
    } else if (!w.client) {
        // A server that is there, however wrong, is asked again after each failed case and
        // found there: the whole battery runs.
        EXPECT_EQ(out.find("the battery ended early"), std::string::npos) << out;
    }
    if (w.should) {
        EXPECT_NE(out.find(" 0 MUST failed, 1 SHOULD failed, "), std::string::npos) << out;
        EXPECT_NE(out.find("a SHOULD failure is a warning: with --strict it fails the run\n"), std::string::npos) << out;
        // Under --strict, given after the kind as GNU tools allow, the same fault fails the run.
        server.reset();
        std::unique_ptr<Program> strict_server;
        auto strict = probe_wrong(w, strict_server, {"--strict"});
        EXPECT_EQ(strict->wait_exit(BATTERY_MS), 1) << strict->out();
        EXPECT_TRUE(block_of(strict->out(), w.failing).starts_with("[FAIL] ")) << strict->out();
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, ProbeWrongImplementations, testing::Values(
    // Servers.
    Wrong{false, "single", "length-le", "tcp-in-order", {"METRIC_REQ 'memory' is answered", "actual: nothing within"}, {"tcp-ping", "tcp-close-mid-message"}},
    Wrong{false, "single", "error-text", "tcp-unknown-metric", {"FF 00 0D", "ERROR 'Unknown metri' (13 bytes)"}, {"tcp-ping", "tcp-metric"}},
    Wrong{false, "single", "missing-terminator", "tcp-metric", {"METRIC_REQ 'disk' is answered", "ERROR 'Unknown metric'"}, {"tcp-unknown-metric", "tcp-split"}},
    Wrong{false, "single", "value-be", "tcp-value-bytes", {"uptime follows the calendar clock", "METRIC_REQ 'uptime'"}, {"tcp-unknown-metric", "tcp-close-mid-message"}},
    Wrong{false, "single", "reseed-per-client", "tcp-generator", {"the second client's values go on from the first's"}, {"tcp-metric", "tcp-one-at-a-time"}},
    Wrong{false, "spawn", "listener-draws", "tcp-generator", {"get the same values", "tcp 2"}, {"tcp-metric", "tcp-side-by-side"}},
    // Serving one connection at a time, a serial server holds up every case beside the one it
    // serves: which others pass is a matter of timing.
    Wrong{false, "spawn", "serial", "tcp-side-by-side", {"B is answered while A's message is unfinished", "two bytes of a header"}, {}},
    Wrong{false, "spawn", "ignore-eof", "tcp-close-mid-message", {"the server ends the conversation without an answer", "end of stream"}, {"tcp-ping", "tcp-garbage"}},
    Wrong{false, "watch", "push-from-last-push", "tcp-push-silence", {"no PUSH comes", "actual: 06 00 0C 03 63 70 75"}, {"tcp-push-interval", "tcp-unsub"}},
    Wrong{false, "watch", "long-name-kept", "tcp-sub-long-name", {"a PUSH of 'disk' comes", "SUBSCRIBE of a 63-byte name", "actual: nothing within"}, {"tcp-sub-replace", "tcp-ping"}},
    Wrong{false, "dgram", "whole-datagram", "udp-whole-datagram", {"a whole message in one datagram gets no answer", "header of METRIC"}, {"udp-two-datagrams", "udp-pieces"}, true},
    Wrong{false, "dgram", "value-be", "udp-value-bytes", {"uptime follows the calendar clock"}, {"udp-ping", "udp-unknown-metric"}},
    Wrong{false, "dgram", "reseed-per-client", "udp-generator", {"the same four values", "udp B"}, {"udp-metric", "udp-burst"}},
    Wrong{false, "dgram", "join-pieces", "udp-pieces", {"a payload of 2 and 1 bytes is not joined", "header of METRIC"}, {"udp-ping", "udp-duplicates"}},
    Wrong{false, "dgram", "seconds-ms", "udp-sub-seconds", {"2999 ms acts as 2 s", "SUBSCRIBE"}, {"udp-sub-fast", "udp-unsub"}},
    Wrong{false, "dgram", "slot-never-freed", "udp-slot-freed", {"udp new 1", "close their sockets without UNSUB"}, {"udp-table-full", "udp-unsub"}, true},
    Wrong{false, "dgram", "positional-payload", "udp-lone-header", {"B is answered at once while A's payload is awaited", "header of METRIC_REQ, 3 bytes to follow"}, {"udp-generator", "udp-table-full"}, false, nullptr, true},
    // A value's bytes, an error's last byte, a value's band: each judged, not only its length.
    Wrong{false, "spawn", "metric-length-9", "tcp-metric", {"METRIC_REQ 'cpu' is answered", "header of METRIC with 8 bytes of 9"}, {"tcp-ping", "tcp-unknown-metric"}},
    Wrong{false, "single", "error-text-end", "tcp-unknown-metric", {"ERROR 'Unknown metriq' (14 bytes)", "FF 00 0E 55"}, {"tcp-ping", "tcp-metric"}},
    Wrong{false, "dgram", "cpu-out-of-band", "udp-metric", {"95.5 is outside cpu's band", "payload of METRIC 95.50"}, {"udp-ping", "udp-unknown-metric"}},
    // Push timing at gauged-watch: 300 ms told from a second, intervals of a second and
    // more pushed, and each kind of request restarting the wait.
    Wrong{false, "watch", "sub-second-as-second", "tcp-push-interval", {"pushes of a 300 ms subscription come every 300 ms", "SUBSCRIBE 'cpu' every 300 ms"}, {"tcp-push-long", "tcp-push-silence"}},
    Wrong{false, "watch", "long-interval-never", "tcp-push-long", {"a PUSH of 'memory' comes", "SUBSCRIBE 'memory' every 1000 ms"}, {"tcp-push-interval", "tcp-unsub"}},
    Wrong{false, "watch", "metric-req-no-restart", "tcp-push-silence", {"a METRIC_REQ restarts the wait", "PUSH 'cpu'"}, {"tcp-push-interval", "tcp-sub-replace"}},
    // Names compared case-sensitively, uptime on the clock.
    Wrong{false, "single", "names-case-after-first", "tcp-names-exact", {"'cPu' is unknown", "METRIC_REQ 'cPu'"}, {"tcp-metric", "tcp-unknown-metric"}},
    Wrong{false, "spawn", "uptime-frozen", "tcp-uptime-advances", {"uptime advances with the calendar clock", "ms later"}, {"tcp-value-bytes", "tcp-metric"}},
    // Cases that share the subscriber table run alone: UNSUB freeing anyone's slot fails
    // its own case, and the trace names the prober's payload as the payload it is.
    Wrong{false, "dgram", "unsub-frees-first", "udp-unsub", {"one UNSUB stops all of A's pushes", "prober: payload of SUBSCRIBE 'memory' every 100 ms"}, {"udp-sub-seconds", "udp-table-full"}},
    Wrong{false, "dgram", "no-push-cap", "udp-push-cap", {"pushed at most once per 100 ms", "udp B sends 20 PINGs every 10 ms"}, {"udp-sub-fast", "udp-sub-seconds"}, true},
    // A server that stops answering mid-run: one line, and the case that saw it first.
    Wrong{false, "single", "dies-mid-run", "tcp-oversized", {"METRIC_REQ of a 1500-byte name"}, {"tcp-ping", "tcp-value-bytes"}, false,
          // Gone, or going: a listener that is closing still takes a connection, then resets it.
          R"(the server stopped answering \((Connection refused|Connection reset by peer|the connection was closed unanswered)\), first seen by tcp-oversized \()"},
    // Going, not gone: the listener stays and takes every connection, and closes each
    // unanswered. A connection alone proves nothing; the PING it is sent finds the server gone.
    Wrong{false, "single", "going-mid-run", "tcp-oversized", {"METRIC_REQ of a 1500-byte name"}, {"tcp-ping", "tcp-value-bytes"}, false,
          R"(the server stopped answering \((Connection reset by peer|the connection was closed unanswered)\), first seen by tcp-oversized \(19 cases not run\))"},
    // Silent, not gone: a server that never answers PING keeps the connection, so after each
    // case that fails for it the server is still there, and the battery runs to its end.
    Wrong{false, "single", "ping-unanswered", "tcp-ping", {"actual: nothing within"}, {"tcp-metric", "tcp-unknown-metric", "tcp-value-bytes"}},
    // Clients.
    Wrong{true, "stream", "length-le", "cli-split", {"the METRIC is shown once whole", "first byte of METRIC 42.5"}, {"cli-ping", "cli-sub"}},
    Wrong{true, "basic", "error-off-by-one", "cli-error", {"[ERROR] Unknown metri\\n"}, {"cli-pong", "cli-metric"}},
    Wrong{true, "basic", "value-be", "cli-value-bytes", {"METRIC 3.99 is shown as 3.99", "actual: \"  [METRIC] -"}, {"cli-pong", "cli-error"}},
    Wrong{true, "stream", "interval-le", "cli-sub", {"actual: 05 00 08 03 63 70 75 E8 03 00 00"}, {"cli-unsub", "cli-get"}},
    Wrong{true, "dgram", "join-pieces", "cli-udp-pieces", {"not joined into a METRIC", "[METRIC] 42.50"}, {"cli-udp-lost-and-copied", "cli-udp-by-sender"}},
    Wrong{true, "stream", "no-erase", "cli-push-prompt", {"replaces the prompt line", "actual: \"  [PUSH] cpu: 42.50"}, {"cli-pong", "cli-unknown-type"}},
    Wrong{true, "live", "no-reply-wait", "cli-reply-wait", {"actual: \"> > \\nDisconnected."}, {"cli-end-of-input", "cli-reply-wait-bounded"}},
    Wrong{true, "stream", "lock-step", "cli-pushes-unasked", {"each push is shown as it comes", "PUSH 'memory' 30.50"}, {"cli-pong", "cli-sub"}},
    Wrong{true, "live", "decode-short", "cli-short-payload", {"[METRIC] 0.00", "METRIC of 2 bytes"}, {"cli-metric", "cli-pong"}},
    // Bytes already taken from the connection count as sent after quit.
    Wrong{true, "stream", "extra-at-quit", "cli-script-order", {"nothing is sent after quit", "actual: 01 00 00 (PING)"}, {"cli-end-of-input", "cli-reply-wait"}},
    Wrong{true, "live", "trim-trailing", "cli-trailing-space", {"'ping ' sends nothing", "actual: 01 00 00"}, {"cli-not-a-command", "cli-ping"}},
    Wrong{true, "dgram", "whole-datagram", "cli-udp-whole-datagram", {"a whole METRIC in one datagram is not shown", "[METRIC] 42.50"}, {"cli-udp-pieces", "cli-udp-by-sender"}, true}),
    [](const auto& info) {
        std::string name = std::string(info.param.client ? "client_" : "server_") + info.param.kind + "_" + info.param.fault;
        for (auto& c : name)
            if (c == '-')
                c = '_';
        return name;
    });
// clang-format on

std::string file_text(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ProbeReports, EveryFormCarriesTheFailureWithItsBytesAndTrace)
{
    REQUIRE_PRIVATE_NETWORK();
    std::string dir = testing::TempDir() + "probe-reports-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    auto server = start_server((STANDINS + "/standin-server").c_str(), {"single", "error-text"});
    Program probe("gauge-probe", {"--junit", dir + "/r.xml", "--json", dir + "/r.json", "--html", dir + "/r.html",
                                  "server", "single"});
    EXPECT_EQ(probe.wait_exit(BATTERY_MS), 1) << probe.out();
    std::string json = file_text(dir + "/r.json"), junit = file_text(dir + "/r.xml"), html = file_text(dir + "/r.html");
    // JSON: the case, its verdict, the bytes, and the trace with times; texts escaped.
    EXPECT_NE(json.find("{\"id\": \"tcp-unknown-metric\", \"group\": \"Message types\", \"level\": \"MUST\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"result\": \"fail\""), std::string::npos);
    EXPECT_NE(json.find("\"actual\": \"FF 00 0D 55"), std::string::npos);
    EXPECT_NE(json.find("\"ms\": "), std::string::npos);
    EXPECT_NE(json.find("with ERROR \\\"Unknown metric\\\" (14 bytes)"), std::string::npos);
    EXPECT_NE(json.find("\"summary\": {\"cases\": 26, \"passed\": 11, \"must_failed\": 4, \"should_failed\": 0, \"not_applicable\": 11}"), std::string::npos) << json;
    // Not applicable, with the reason, in every form.
    EXPECT_NE(json.find("\"id\": \"tcp-push-interval\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"result\": \"not applicable\", \"seconds\": 0, \"reason\": \"only gauged-watch's kind keeps subscriptions\""), std::string::npos) << json;
    EXPECT_NE(junit.find("<skipped message=\"not applicable: only gauged-watch&#39;s kind keeps subscriptions\"/>"), std::string::npos) << junit;
    EXPECT_NE(html.find("not applicable: only gauged-watch&#39;s kind keeps subscriptions"), std::string::npos) << html;
    EXPECT_NE(probe.out().find("[N/A]  tcp-push-interval (MUST): "), std::string::npos) << probe.out();
    // JUnit: a testcase per case, classed by kind and group so two kinds' reports merge
    // apart, with times and where it ran; the failure with its trace; quotes escaped.
    EXPECT_NE(junit.find("<testcase classname=\"server-single.Message types\" name=\"tcp-unknown-metric\" time=\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<failure type=\"MUST\" message=\"&#39;cpux&#39; is answered with FF 00 0E &#39;Unknown metric&#39;\">"), std::string::npos) << junit;
    EXPECT_NE(junit.find("testsuites name=\"gauge-probe\" tests=\"26\" failures=\"4\""), std::string::npos);
    EXPECT_NE(junit.find("\" timestamp=\"20"), std::string::npos) << junit;
    EXPECT_NE(junit.find("\" hostname=\""), std::string::npos) << junit;
    // HTML: a row per case, and the failure's trace as rows with times.
    EXPECT_NE(html.find("<a href=\"#tcp-unknown-metric\">"), std::string::npos) << html;
    EXPECT_NE(html.find("<h2 id=\"tcp-unknown-metric\">"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"bytes\">FF 00 0D 55 6E 6B 6E 6F 77 6E 20 6D 65 74 72 69</td><td class=\"bytes\">server: ERROR &#39;Unknown metri&#39; (13 bytes)"), std::string::npos) << html;
    EXPECT_EQ(count_of(html, "<tr><td>"), 26 + count_of(html, " s</td><td>tcp") + count_of(html, " s</td><td>note"));
    std::filesystem::remove_all(dir);
}

// What a CI does with the JUnit reports of two kinds: merges them, and reads every case
// apart by its classname, with times, host and time stamp. Read by junitparser, Debian's
// JUnit reader.
TEST(ProbeReports, JUnitOfTwoKindsMergesForAJUnitReader)
{
    REQUIRE_PRIVATE_NETWORK();
    const char* python = "/usr/bin/python3";
    if (::access("/usr/lib/python3/dist-packages/junitparser/__init__.py", R_OK) != 0)
        GAUGE_SKIP("junitparser is not installed (python3-junitparser; tools/install-deps installs it)");
    std::string dir = testing::TempDir() + "probe-junit-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    {
        auto server = start_server("gauged-spawn");
        Program probe("gauge-probe", {"server", "spawn", "--junit", dir + "/spawn.xml"});
        EXPECT_EQ(probe.wait_exit(BATTERY_MS), 0) << probe.out();
    }
    {
        auto server = start_server((STANDINS + "/standin-server").c_str(), {"single", "error-text-end"});
        Program probe("gauge-probe", {"server", "single", "--junit", dir + "/single.xml"});
        EXPECT_EQ(probe.wait_exit(BATTERY_MS), 1) << probe.out();
    }
    const char* script =
        "import sys\n"
        "from junitparser import JUnitXml, Failure, Skipped\n"
        "merged = JUnitXml.fromfile(sys.argv[1]) + JUnitXml.fromfile(sys.argv[2])\n"
        "cases = [(c.classname, c.name) for s in merged for c in s]\n"
        "print('cases', len(cases), 'distinct', len(set(cases)))\n"
        "print('failed', sorted(c.classname + ' ' + c.name for s in merged for c in s if any(isinstance(r, Failure) for r in c.result)))\n"
        "print('skipped', sum(1 for s in merged for c in s if any(isinstance(r, Skipped) for r in c.result)))\n"
        "print('timed', all(c.time is not None for s in merged for c in s), all(s.time is not None and s.hostname and s.timestamp for s in merged))\n";
    Program reader(python, {"-c", script, dir + "/spawn.xml", dir + "/single.xml"});
    EXPECT_EQ(reader.wait_exit(), 0) << reader.out() << reader.err();
    EXPECT_NE(reader.out().find("cases 52 distinct 52\n"), std::string::npos) << reader.out();
    // The wrong error text fails four cases of the stand-in's, each under its own group.
    EXPECT_NE(reader.out().find("failed ['server-single.Framing tcp-in-order', 'server-single.Framing tcp-oversized', "
                                "'server-single.Message types tcp-unknown-metric', 'server-single.Names and values tcp-names-exact']\n"),
              std::string::npos) << reader.out();
    EXPECT_NE(reader.out().find("skipped 22\n"), std::string::npos) << reader.out();
    EXPECT_NE(reader.out().find("timed True True\n"), std::string::npos) << reader.out();
    std::filesystem::remove_all(dir);
}

// A fault only in the spacing shows in the HTML: the bytes kept as they are, space for
// space, in a fixed-width font, and the ones that differ marked.
TEST(ProbeReports, HtmlShowsAFaultInTheSpacing)
{
    REQUIRE_PRIVATE_NETWORK();
    std::string dir = testing::TempDir() + "probe-html-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    Program probe("gauge-probe", {"client", "basic", "--html", dir + "/r.html", "--", STANDINS + "/standin-client", "basic", "pong-one-space"});
    EXPECT_EQ(probe.wait_exit(BATTERY_MS), 1) << probe.out();
    EXPECT_TRUE(block_of(probe.out(), "cli-pong").starts_with("[FAIL] ")) << probe.out();
    std::string html = file_text(dir + "/r.html");
    EXPECT_NE(html.find("pre,.bytes{font-family:monospace;white-space:pre-wrap}"), std::string::npos) << html;
    // Expected two spaces, got one: the missing space is the one byte marked.
    std::size_t pong = html.find("<h2 id=\"cli-pong\">");
    ASSERT_NE(pong, std::string::npos) << html;
    EXPECT_NE(html.find("<pre class=\"expected\">&quot; <mark> </mark>[PONG] server alive\\n<mark>&quot; then", pong), std::string::npos) << html.substr(pong);
    EXPECT_NE(html.find("<pre class=\"actual\">&quot; [PONG] server alive\\n&gt; &quot;</pre>", pong), std::string::npos) << html.substr(pong);
    std::filesystem::remove_all(dir);
}

TEST(ProbeUsage, ExitStatusesAndMessages)
{
    REQUIRE_PRIVATE_NETWORK();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard error, or for status 0 on standard output
    } cases[] = {
        {{}, 2, "gauge-probe: say what to probe: server or client\n"},
        {{"probe"}, 2, "unknown mode 'probe'"},
        {{"server"}, 2, "say which kind of server to probe"},
        {{"server", "nosuch"}, 2, "unknown server kind 'nosuch': single, spawn, watch or dgram"},
        {{"server", "dgram", "127.0.0.1:70000"}, 2, "not a port number: '70000'"},
        {{"client", "stream"}, 2, "give the client's command after --"},
        {{"client", "tcp", "--", "true"}, 2, "unknown client kind 'tcp'"},
        {{"--bogus", "server", "watch"}, 2, "unknown option '--bogus'"},
        {{"server", "watch", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"server", "--json"}, 2, "option '--json' needs an argument"},
        {{"--json"}, 2, "option '--json' needs an argument"},
        {{"server", "watch"}, 2, "cannot reach a TCP server at 127.0.0.1:9999: Connection refused"},
        // Options anywhere before --, as GNU tools take them.
        {{"server", "watch", "--strict", "--junit", "r.xml"}, 2, "cannot reach a TCP server at 127.0.0.1:9999: Connection refused"},
        // After -- every word is the client's, options and all.
        {{"client", "basic", "--", "/nonexistent/client", "--bogus"}, 2, "cannot run /nonexistent/client: no such program"},
        {{"server", "dgram"}, 2, "cannot reach a UDP server at 127.0.0.1:9999: no PONG in answer to three PINGs"},
        {{"client", "basic", "--", "/nonexistent/client"}, 2, "cannot run /nonexistent/client: no such program"},
        {{"--help"}, 0, "  client KIND -- COMMAND"},
        {{"--version"}, 0, "gauge-probe 0.1.0\n"},
    };
    for (const auto& c : cases) {
        Program probe("gauge-probe", c.args);
        EXPECT_EQ(probe.wait_exit(), c.status) << c.says;
        const std::string& where = c.status == 0 ? probe.out() : probe.err();
        EXPECT_NE(where.find(c.says), std::string::npos) << where;
        if (c.status == 2 && !std::string_view(c.says).starts_with("cannot")) {
            EXPECT_NE(probe.err().find("Try 'gauge-probe --help'"), std::string::npos) << probe.err();
        }
    }
}

// A client that ends at once, over either carriage, ends the battery at its first case
// with one line saying so, rather than failing every case at each step's deadline.
TEST(ProbeClients, AClientThatEndsAtOnceEndsTheBatteryAtOnce)
{
    REQUIRE_PRIVATE_NETWORK();
    for (const char* kind : {"basic", "dgram"}) {
        Program probe("gauge-probe", {"client", kind, "--", "false"});
        EXPECT_EQ(probe.wait_exit(BATTERY_MS), 1) << probe.out();
        const std::string& out = probe.out();
        EXPECT_NE(out.find("[FAIL] cli-"), std::string::npos) << out;
        EXPECT_NE(out.find("actual: none: the client ended first, with status 1"), std::string::npos) << out;
        EXPECT_NE(out.find("\ngauge-probe: the battery ended early: the client ended before its session began (status 1), first seen by cli-"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("\n1 cases: 0 passed, 1 MUST failed, 0 SHOULD failed, 0 not applicable"), std::string::npos) << out;
    }
}

// A client that connects and then does nothing fails case after case at each step's
// deadline: its battery ends once a case has failed and 20 s have passed, saying so.
TEST(ProbeClients, ABrokenClientsBatteryEndsAfterItsTime)
{
    REQUIRE_PRIVATE_NETWORK();
    std::string junit = testing::TempDir() + "probe-mute-" + std::to_string(::getpid()) + ".xml";
    Program probe("gauge-probe", {"client", "stream", "--junit", junit, "--", STANDINS + "/standin-client", "stream", "mute"});
    EXPECT_EQ(probe.wait_exit(BATTERY_MS), 1) << probe.out();
    EXPECT_NE(file_text(junit).find("<system-err>the battery ended early: a case has failed and the battery has run past its 20 s ("),
              std::string::npos) << file_text(junit);
    ::unlink(junit.c_str());
    EXPECT_TRUE(block_of(probe.out(), "cli-ping").starts_with("[FAIL] ")) << probe.out();
    EXPECT_NE(probe.out().find("\ngauge-probe: the battery ended early: a case has failed and the battery has run past its 20 s ("),
              std::string::npos) << probe.out();
}

// The processes whose command line holds `mark`.
int processes_marked(const std::string& mark)
{
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        std::string cmdline = file_text(std::string("/proc/") + e->d_name + "/cmdline");
        count += cmdline.find(mark) != std::string::npos;
    }
    if (proc)
        ::closedir(proc);
    return count;
}

// A client that ignores TERM, HUP and INT and leaves children behind at every case: the
// prober kills its whole process group at each case's end and waits for it, so no process
// outlives the run, while the client still passes every case.
TEST(ProbeClients, NoProcessOutlivesARunWhateverTheClientIgnores)
{
    REQUIRE_PRIVATE_NETWORK();
    // A sleep whose length no other test uses names this test's processes.
    std::string mark = "3599." + std::to_string(::getpid());
    std::string script = "trap '' TERM HUP INT; sleep " + mark + " & (trap '' TERM HUP INT; sleep " + mark +
                         ") & exec " + GAUGE_BIN_DIR + "/gaugesh-stream";
    Program probe("gauge-probe", {"client", "stream", "--", "sh", "-c", script});
    EXPECT_EQ(probe.wait_exit(BATTERY_MS), 0) << probe.out();
    EXPECT_NE(probe.out().find(" 0 MUST failed, 0 SHOULD failed, "), std::string::npos) << probe.out();
    EXPECT_EQ(processes_marked(mark), 0);
}

}  // namespace
