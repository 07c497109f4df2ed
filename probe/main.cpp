// gauge-probe: runs every rule of the gauge protocol that applies to a server or a client
// of one kind and reports each case, with the wire trace of every failure.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "probe/client_session.h"
#include "probe/private_network.h"
#include "probe/probe.h"
#include "wire/fd.h"

#ifndef GAUGE_VERSION
// Fallback for builds that define no version themselves; `--version` prints whichever value ends
// up here.
#define GAUGE_VERSION "0.0.0"
#endif

namespace {

// No battery takes this long; past it the prober stops and says so rather than hang.
constexpr unsigned OVERALL_DEADLINE_S = 180;
// A client battery with a failure ends once it has run this long: a broken client fails
// case after case at each step's deadline, and a right one takes well under it.
constexpr std::int64_t CLIENT_BUDGET_MS = 20000;

// Kept apart from HELP because usage_error prints it alone, while `--help` prints it with HELP
// straight after.
const char USAGE[] =
    "usage: gauge-probe [OPTION]... server KIND [HOST[:PORT]]\n"
    "       gauge-probe [OPTION]... client KIND -- COMMAND [ARG]...\n";

const char HELP[] =
    "Checks a server or a client of the gauge protocol against every rule of gauge(7)\n"
    "that applies to it, case by case.\n"
    "\n"
    "  server KIND [HOST[:PORT]]  probe a running server (default 127.0.0.1:9999);\n"
    "                             KIND is single, spawn, watch (TCP) or dgram (UDP)\n"
    "  client KIND -- COMMAND     play the server on 127.0.0.1:9999 for a client that\n"
    "                             COMMAND starts; KIND is basic, live, stream or dgram\n"
    "\n"
    "Options:\n"
    "  --junit FILE    also write a JUnit XML report\n"
    "  --json FILE     also write a JSON report\n"
    "  --html FILE     also write an HTML report with the trace of every failure\n"
    "  --strict        fail the run on a SHOULD failure too, not only warn\n"
    "  --verbose       print the trace of every case, not only of failures\n"
    "  --help          print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Options may come anywhere before --. Each rule is a MUST or a SHOULD (gauge(7)).\n"
    "Exit status: 0 when no MUST case fails (a SHOULD failure is a warning), 1 when one\n"
    "does, or a SHOULD case fails under --strict, 2 when the probe could not run.\n";

// Returns 2, the status HELP gives for a probe that could not run, so main can report and leave
// with a single `return usage_error(...)`.
int usage_error(const std::string& message)
{
    std::fprintf(stderr, "gauge-probe: %s\n%sTry 'gauge-probe --help' for more information.\n", message.c_str(), USAGE);
    return 2;
}

// Past the overall deadline, or stopped by a signal: the client running now goes with the
// prober, its whole group.
void on_overall_deadline(int)
{
    // Has to come before _exit, which ends the prober at once and leaves nobody to stop the
    // client.
    kill_running_client();
    const char text[] = "gauge-probe: the battery ran past its overall deadline; stopped\n";
    // A signal may land in the middle of a stdio or heap call, so the handler keeps to write,
    // which may be called from a handler, and not fprintf. The size less one leaves out the
    // closing NUL.
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(2);
}

// Ends with the same status as the deadline, 2, because an interrupted battery gives no verdict;
// no report is written.
void on_stop(int)
{
    kill_running_client();
    _exit(2);
}

// Splits the text at its last colon and resolves the host to IPv4. "box:80" gives host "box" and
// port 80, "box" alone keeps port 9999, and ":7000" leaves the host empty, which stands for
// 127.0.0.1. On failure it returns false with the reason in `why`.
bool parse_target(const std::string& text, sockaddr_in& out, std::string& why)
{
    std::string host = text, port = "9999";
    std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char* end = nullptr;
    long number = std::strtol(port.c_str(), &end, 10);
    // The whole text must be a number: "80x" stops strtol at the "x", and "box:" leaves the port
    // empty. A number too large for long comes back as LONG_MAX, so the range test refuses it as
    // well.
    if (port.empty() || *end != '\0' || number < 1 || number > 65535) {
        why = "not a port number: '" + port + "'";
        return false;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in valid below.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    int r = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), nullptr, &hints, &found);
    if (r != 0 || !found) {
        why = "cannot resolve '" + host + "' to an IPv4 address: " + ::gai_strerror(r);
        return false;
    }
    // Copied out before freeaddrinfo releases the list. The lookup was given no service, so the
    // port is filled in separately, in network byte order.
    out = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    out.sin_port = htons(static_cast<std::uint16_t>(number));
    ::freeaddrinfo(found);
    return true;
}

// Whether this network lets the prober have 127.0.0.1:9999 over `type`.
bool port_free(int type)
{
    // Tries the real thing, a bind, and closes the socket again at once. The answer therefore
    // holds for that moment only; nothing keeps the port reserved afterwards.
    int sock = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_port = htons(9999);
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&here), sizeof here) == 0;
    if (sock >= 0)
        ::close(sock);
    return ok;
}

// Type 0x01 and a two-byte length of zero: a whole message with no payload to follow.
constexpr std::uint8_t PING_MESSAGE[3] = {0x01, 0x00, 0x00};

// Over TCP: a connection that a PING does not find reset or closed unanswered. A server that
// is exiting may still take a connection into its listener's queue, and resets it as the
// listener goes; one that is alive answers, or at least keeps the connection while it is busy.
bool stream_server_there(int sock, const sockaddr_in& target, std::string& why)
{
    // The socket is non-blocking, so EINPROGRESS is the usual result and poll does the waiting,
    // for at most STEP_MS. A socket also turns writable when the connection fails, so SO_ERROR has
    // to be read to tell the two apart.
    int r = ::connect(sock, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    pollfd connected{sock, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if ((r != 0 && errno != EINPROGRESS) || ::poll(&connected, 1, STEP_MS) <= 0 ||
        ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        why = err ? std::strerror(err) : "no connection within " + std::to_string(STEP_MS) + " ms";
        return false;
    }
    // MSG_NOSIGNAL matters because main probes the server before it sets SIGPIPE to be ignored;
    // without it a connection already reset could kill the prober here.
    if (::send(sock, PING_MESSAGE, sizeof PING_MESSAGE, MSG_NOSIGNAL) != sizeof PING_MESSAGE) {
        why = std::strerror(errno);
        return false;
    }
    pollfd answer{sock, POLLIN, 0};
    if (::poll(&answer, 1, STEP_MS) <= 0)
        return true;
    std::uint8_t got[16];
    ssize_t n = ::recv(sock, got, sizeof got, 0);
    // Any bytes at all will do. Whether they are the right answer to a PING is left for the cases
    // to judge.
    if (n > 0)
        return true;
    why = n == 0 ? "the connection was closed unanswered" : std::strerror(errno);
    return false;
}

// Over UDP: a PONG in answer to one of three PINGs, a second apart.
bool datagram_server_there(int sock, const sockaddr_in& target, std::string& why)
{
    // Sends again on each attempt, since UDP may lose either the PING or its answer. With no
    // server the three waits add up to about three seconds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ::sendto(sock, PING_MESSAGE, sizeof PING_MESSAGE, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        pollfd p{sock, POLLIN, 0};
        // A fixed end for this attempt: other datagrams that arrive are read and dropped without
        // extending the second.
        std::int64_t until = clock_ms() + 1000;
        while (clock_ms() < until && ::poll(&p, 1, static_cast<int>(until - clock_ms())) > 0) {
            std::uint8_t got[16];
            ssize_t n = ::recv(sock, got, sizeof got, 0);
            // A PONG is exactly three bytes starting with 0x02. A longer datagram is cut to the 16
            // bytes of `got`, so it still cannot pass for one.
            if (n == 3 && got[0] == 0x02)
                return true;
        }
    }
    why = "no PONG in answer to three PINGs";
    return false;
}

// Whether a server answers at all, over its kind's transport.
bool reachable(const std::string& kind, const sockaddr_in& target, std::string& why)
{
    bool datagram = kind == "dgram";
    // SOCK_NONBLOCK lets the TCP check bound its connect with poll; a blocking connect could wait
    // far longer than STEP_MS.
    Fd sock{::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!sock.valid()) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    return datagram ? datagram_server_there(sock.get(), target, why) : stream_server_there(sock.get(), target, why);
}

// Whether `command` names a program that can be run, as execvp would look for it.
bool runnable(const std::string& command)
{
    // A name with a slash is a path and is never looked up in PATH.
    if (command.find('/') != std::string::npos)
        return ::access(command.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The `<=` lets an empty last entry be seen. For "/bin:" the first pass takes "/bin" and moves
    // `at` to 5, the size; the second takes an empty entry, which means the current directory, and
    // moves `at` to 6, ending the loop.
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (::access(((dir.empty() ? "." : dir) + "/" + command).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string junit, json, html;
    bool verbose = false, strict = false;
    static const option options[] = {
        {"junit", required_argument, nullptr, 'j'}, {"json", required_argument, nullptr, 'J'},
        {"html", required_argument, nullptr, 'H'},  {"verbose", no_argument, nullptr, 'v'},
        {"strict", no_argument, nullptr, 's'},      {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},     {nullptr, 0, nullptr, 0},
    };
    // Options anywhere before --, as GNU tools take them: getopt permutes the words up to
    // the --, and what follows it is the client's command, left as it is.
    int before = 1;
    // Without a "--" this stops at argc, and all the words are the prober's own.
    while (before < argc && std::string_view(argv[before]) != "--")
        ++before;
    // Silences getopt's own messages, so that usage_error words them all.
    opterr = 0;
    // Passing `before` as the argument count hides the client's command from getopt: a `--verbose`
    // after the "--" stays the client's. The leading colon in the short options makes a missing
    // argument come back as ':' and not as '?'.
    for (int c; (c = ::getopt_long(before, argv, ":", options, nullptr)) != -1;) {
        switch (c) {
        case 'j': junit = optarg; break;
        case 'J': json = optarg; break;
        case 'H': html = optarg; break;
        case 'v': verbose = true; break;
        case 's': strict = true; break;
        case 'h': std::fputs(USAGE, stdout); std::fputs(HELP, stdout); return 0;
        case 'V': std::printf("gauge-probe %s\n", GAUGE_VERSION); return 0;
        case ':': return usage_error(std::string("option '") + argv[optind - 1] + "' needs an argument");
        default: return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    std::vector<std::string> words(argv + optind, argv + before);
    // The "--" itself is kept as a word. `--strict client basic -- ./c -x` becomes client, basic,
    // --, ./c, -x, so the client branch finds "--" at index 2 and the command from index 3.
    for (int i = before; i < argc; ++i)
        words.emplace_back(argv[i]);
    if (words.empty())
        return usage_error("say what to probe: server or client");
    std::string mode = words[0];
    if (mode != "server" && mode != "client")
        return usage_error("unknown mode '" + mode + "': server or client");
    if (words.size() < 2)
        return usage_error("say which kind of " + mode + " to probe");
    std::string kind = words[1];

    std::vector<Case> cases;
    std::string title;
    if (mode == "server") {
        if (kind != "single" && kind != "spawn" && kind != "watch" && kind != "dgram")
            return usage_error("unknown server kind '" + kind + "': single, spawn, watch or dgram");
        if (words.size() > 3)
            return usage_error("too many arguments after the address");
        sockaddr_in target{};
        std::string why;
        if (!parse_target(words.size() == 3 ? words[2] : "127.0.0.1:9999", target, why))
            return usage_error(why);
        title = "server " + kind + " at " + address_text(target);
        // Checked before any case runs, so an absent server ends in one message and status 2 and
        // not in a failure for each case.
        if (!reachable(kind, target, why)) {
            std::fprintf(stderr, "gauge-probe: cannot reach a %s server at %s: %s\n", kind == "dgram" ? "UDP" : "TCP",
                         address_text(target).c_str(), why.c_str());
            return 2;
        }
        cases = server_cases(kind, target);
    } else {
        if (kind != "basic" && kind != "live" && kind != "stream" && kind != "dgram")
            return usage_error("unknown client kind '" + kind + "': basic, live, stream or dgram");
        // Four words are the least that work: client, KIND, "--" and the command, so command[0]
        // exists below.
        if (words.size() < 4 || words[2] != "--")
            return usage_error("give the client's command after --");
        std::vector<std::string> command(words.begin() + 3, words.end());
        if (!runnable(command[0])) {
            std::fprintf(stderr, "gauge-probe: cannot run %s: no such program\n", command[0].c_str());
            return 2;
        }
        std::string why;
        // The default settings keep the caller's own ids. The port is tested only when this fails,
        // as a new network namespace has nothing bound in it.
        if (!enter_private_network({}, why)) {
            if (!port_free(kind == "dgram" ? SOCK_DGRAM : SOCK_STREAM)) {
                std::fprintf(stderr,
                             "gauge-probe: no private network namespace (%s), and 127.0.0.1:9999 is taken on this "
                             "host: stop what holds it, or run where user namespaces are allowed\n",
                             why.c_str());
                return 2;
            }
            std::fprintf(stderr,
                         "gauge-probe: no private network namespace (%s): playing the server on this host's "
                         "127.0.0.1:9999\n",
                         why.c_str());
        }
        title = "client " + kind + ": " + command[0];
        cases = client_cases(kind, command);
    }

    // Stays empty for a client, which has no address to ask.
    PeerThere peer_there;
    if (mode == "server") {
        sockaddr_in target{};
        std::string ignored;
        // Parses the same text again because the first `target` ended with its branch. It
        // succeeded there, so the result is not looked at.
        parse_target(words.size() == 3 ? words[2] : "127.0.0.1:9999", target, ignored);
        // Captures by value, since the battery calls this after the block's `target` is gone.
        peer_there = [kind, target](std::string& why) {
            std::string how;
            if (reachable(kind, target, how))
                return true;
            why = "the server stopped answering (" + how + ")";
            return false;
        };
    } else {
        // The client's children that outlive it come to the prober, to be waited for.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGALRM, on_overall_deadline);
    // Set before run_cases starts any client, so that stopping the prober takes the client with
    // it.
    for (int stop : {SIGINT, SIGTERM, SIGHUP})
        ::signal(stop, on_stop);
    ::alarm(OVERALL_DEADLINE_S);
    std::int64_t begun = clock_ms();
    // The battery runs inside this initialiser, so `seconds` starts at 0 and is filled in
    // afterwards. Server cases may run 32 at a time, except for kind single, which gets 1 as
    // clients do; only clients get a time budget.
    Report report{title, mode + "-" + kind, 0,
                  run_cases(cases, mode == "server" && kind != "single" ? 32 : 1, peer_there,
                            mode == "client" ? CLIENT_BUDGET_MS : 0),
                  strict};
    report.seconds = static_cast<double>(clock_ms() - begun) / 1000.0;
    ::alarm(0);

    print_summary(report, verbose);
    // A report not asked for has an empty path and counts as written. The first write that fails
    // skips the rest, and status 2 then replaces the verdict.
    bool written = (junit.empty() || write_junit(report, junit)) && (json.empty() || write_json(report, json)) &&
                   (html.empty() || write_html(report, html));
    if (!written)
        return 2;
    Tally t = tally(report);
    // With no MUST failure and two SHOULD failures this gives 0, or 1 under --strict.
    return t.must_failed > 0 || (strict && t.should_failed > 0) ? 1 : 0;
}
