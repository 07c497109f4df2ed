#include "probe/client_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

const std::string ERASE = "\r\033[2K";

// The group of the client running now, for a signal handler to kill.
std::atomic<pid_t> running_group{0};

// Whether the client has exited, waiting for nothing; reaps it when it has.
bool client_exited(Client& c)
{
    if (c.ended || c.pid <= 0)
        return c.ended;
    int status;
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
        c.ended = true;
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return c.ended;
}

}  // namespace

Client::~Client()
{
    if (pid > 0) {
        // The whole group, whatever it ignores: the client and all it started and left behind,
        // each waited for (the prober is their subreaper), so no case leaves a process.
        ::kill(-pid, SIGKILL);
        if (!ended)
            ::waitpid(pid, nullptr, 0);
        while (::waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
        }
        running_group = 0;
    }
    if (keys >= 0)
        ::close(keys);
    if (screen >= 0 && screen != keys)
        ::close(screen);
}

void kill_running_client()
{
    pid_t group = running_group;
    if (group > 0)
        ::kill(-group, SIGKILL);
}

namespace {

bool client_start(Run& run, Client& c, const std::vector<std::string>& command, bool terminal)
{
    c.terminal = terminal;
    int child_in = -1, child_out = -1;
    if (terminal) {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
        int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0)
            return setup_failed(run, "posix_openpt");
        termios mode;
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
        winsize size{24, 80, 0, 0};
        ::ioctl(master, TIOCSWINSZ, &size);
        c.keys = c.screen = master;
        child_in = child_out = slave;
    } else {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0)
            return setup_failed(run, "pipe2");
        c.keys = in[1];
        c.screen = out[0];
        child_in = in[0];
        child_out = out[1];
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    c.pid = ::fork();
    if (c.pid < 0)
        return setup_failed(run, "fork");
    if (c.pid == 0) {
        // A session and so a process group of its own, whose id is the client's pid.
        ::setsid();
        if (terminal)
            ::ioctl(child_in, TIOCSCTTY, 0);
        ::dup2(child_in, 0);
        ::dup2(child_out, 1);
        ::dup2(devnull, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    running_group = c.pid;
    ::close(child_in);
    if (child_out != child_in)
        ::close(child_out);
    ::close(devnull);
    ::fcntl(c.screen, F_SETFL, O_NONBLOCK);
    run.log("client", "--", "", std::string("started on a ") + (terminal ? "pseudo-terminal" : "pipe") + ": " + command[0]);
    return true;
}

// Reads what the client has shown, waiting at most `ms`. False when nothing came.
bool client_read(Run& run, Client& c, int ms)
{
    pollfd p{c.screen, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char buffer[8192];
    ssize_t n = ::read(c.screen, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    std::string got(buffer, static_cast<std::size_t>(n));
    run.log("screen", "<-", "", "client: \"" + escaped(got) + "\"");
    if (c.terminal) {
        // A terminal may turn each line feed into a carriage return and a line feed.
        std::string plain;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (!(got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n'))
                plain += got[i];
        got = plain;
    }
    c.out += got;
    return true;
}

// Reads until the screen has been still for `still_ms` (at most `timeout_ms`).
void client_settle(Run& run, Client& c, int still_ms, int timeout_ms)
{
    std::int64_t deadline = clock_ms() + timeout_ms;
    while (clock_ms() < deadline)
        if (!client_read(run, c, still_ms) && (!c.out.empty() || client_exited(c)))
            break;
    c.seen = c.out.size();
}

void note_exit(Run& run, Client& c)
{
    while (client_read(run, c, 20)) {
    }
    run.log("client", "--", "", c.status >= 0 ? "exited with status " + std::to_string(c.status) : "ended by a signal");
}

}  // namespace

void client_type(Run& run, Client& c, std::string_view text)
{
    run.log("keys", "->", "", "prober: \"" + escaped(text) + "\"");
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(c.keys, text.data() + at, text.size() - at);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
}

void client_close_input(Run& run, Client& c)
{
    if (c.terminal) {
        run.log("keys", "->", "", "prober: Ctrl-D (end of input)");
        if (::write(c.keys, "\x04", 1) != 1)
            run.note("the keys could not be written");
        return;
    }
    run.log("keys", "->", "", "prober: end of input");
    ::close(c.keys);
    c.keys = -1;
}

std::string client_state(const Client& c)
{
    if (!c.ended)
        return "still running";
    return c.status >= 0 ? "status " + std::to_string(c.status) : "ended by a signal";
}

bool client_await(Run& run, Client& c, const std::vector<std::string>& parts, std::string_view what, int timeout_ms,
                  std::string* taken)
{
    std::int64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        std::size_t at = c.seen;
        bool all = true;
        for (const auto& part : parts) {
            std::size_t found = c.out.find(part, at);
            if (found == std::string::npos) {
                all = false;
                break;
            }
            at = found + part.size();
        }
        if (all) {
            if (taken)
                *taken = c.out.substr(c.seen, at - c.seen);
            c.seen = at;
            return true;
        }
        std::int64_t left = deadline - clock_ms();
        bool gone = !c.ended && client_exited(c);
        if (gone)
            note_exit(run, c);
        if (left <= 0 || (c.ended && !gone)) {
            std::string want;
            for (const auto& part : parts)
                want += (want.empty() ? "\"" : " then \"") + escaped(part) + "\"";
            return run.fail(std::string(what), want + " on the screen",
                            "\"" + escaped(c.out.substr(c.seen)) + "\"" +
                                (c.ended ? ", and the client has ended (" + client_state(c) + ")" : ""));
        }
        if (!gone && !client_read(run, c, static_cast<int>(std::min<std::int64_t>(left, 50))))
            sleep_ms(2);
    }
}

int client_wait_exit(Run& run, Client& c, int timeout_ms)
{
    std::int64_t deadline = clock_ms() + timeout_ms;
    while (!c.ended) {
        if (client_exited(c)) {
            note_exit(run, c);
            break;
        }
        std::int64_t left = deadline - clock_ms();
        if (left <= 0)
            return -1;
        client_read(run, c, static_cast<int>(std::min<std::int64_t>(left, 20)));
    }
    return c.status;
}

// --- The prober as the server --------------------------------------------------------

Session::~Session()
{
    udp.subscribed = false;
    if (listener >= 0)
        ::close(listener);
}

namespace {

sockaddr_in port_9999()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Starts the client with the prober as its server, up to its first prompt. A datagram
// client's address is learned from a first ping, which is answered. A client that ends or
// never reaches the prober ends the battery: every case would fail the same way.
bool open_session(Run& run, Session& s, const std::vector<std::string>& command, bool terminal)
{
    sockaddr_in here = port_9999();
    int one = 1;
    s.conn.role = s.udp.role = "client";
    if (s.kind.dgram) {
        s.udp.label = "udp";
        s.udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.udp.fd < 0)
            return setup_failed(run, "socket");
        ::setsockopt(s.udp.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s.udp.fd, reinterpret_cast<const sockaddr*>(&here), sizeof here) < 0)
            return setup_failed(run, "bind 127.0.0.1:9999 (UDP)");
    } else {
        s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s.listener < 0)
            return setup_failed(run, "socket");
        ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s.listener, reinterpret_cast<const sockaddr*>(&here), sizeof here) < 0 || ::listen(s.listener, 4) < 0)
            return setup_failed(run, "bind 127.0.0.1:9999 (TCP)");
    }
    if (!client_start(run, s.client, command, terminal))
        return false;
    Client& client = s.client;
    s.udp.gone = [&client] { return client_exited(client); };
    auto ended_first = [&](const char* rule, const char* expected) {
        note_exit(run, client);
        return run.end_battery("the client ended before its session began (" + client_state(client) + ")", rule, expected,
                               "none: the client ended first, with " + client_state(client));
    };
    if (!s.kind.dgram) {
        pollfd p{s.listener, POLLIN, 0};
        std::int64_t deadline = clock_ms() + STEP_MS;
        while (::poll(&p, 1, 20) <= 0) {
            if (client_exited(client))
                return ended_first("the client connects to 127.0.0.1:9999", "a connection");
            if (clock_ms() >= deadline)
                return run.end_battery("the client does not connect to 127.0.0.1:9999", "the client connects to 127.0.0.1:9999",
                                       "a connection", "none within " + std::to_string(STEP_MS) + " ms");
        }
        s.conn.fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        s.conn.label = "tcp";
        run.log("tcp", "--", "", "the client connected");
    }
    client_settle(run, client, 150, STEP_MS);
    if (s.kind.dgram) {
        client_type(run, client, "ping\n");
        Bytes got;
        sockaddr_in from{};
        if (!datagram_recv(run, s.udp, got, STEP_MS, &from)) {
            if (client_exited(client))
                return ended_first("typing ping sends PING to 127.0.0.1:9999", "01 00 00");
            return run.end_battery("the client sends nothing for ping", "typing ping sends PING to 127.0.0.1:9999", "01 00 00",
                                   "nothing within " + std::to_string(STEP_MS) + " ms");
        }
        s.udp.target = from;
        s.udp.label = "udp " + address_text(from);
        if (got != PING)
            return run.fail("typing ping sends PING", "01 00 00", hex_of(got));
        datagram_send(run, s.udp, PONG);
        if (!client_await(run, client, {"  [PONG] server alive\n", PROMPT}, "the PONG is shown"))
            return false;
    }
    return true;
}

}  // namespace

void ClientCases::add(const char* id, Group g, Level level, const char* rule, const char* section, bool terminal,
                      std::function<void(Run&, Session&)> body, const char* not_for)
{
    cases.push_back({id, g, level, rule, section, true,
                     [kind = k, command = command, terminal, body = std::move(body)](Run& run) {
                         Session s;
                         s.kind = kind;
                         if (open_session(run, s, command, terminal))
                             body(run, s);
                     },
                     not_for});
}

bool expect_sent(Run& run, Session& s, const Bytes& want, std::string_view what)
{
    if (!s.kind.dgram)
        return stream_expect(run, s.conn, want, what);
    std::vector<Bytes> datagrams{Bytes(want.begin(), want.begin() + 3)};
    if (want.size() > 3)
        datagrams.emplace_back(want.begin() + 3, want.end());
    return datagram_expect(run, s.udp, datagrams, what);
}

bool expect_nothing_sent(Run& run, Session& s, std::string_view what)
{
    if (s.kind.dgram)
        return datagram_quiet(run, s.udp, 200, what);
    // Bytes that came before this step and no step took were sent too: the count starts at none.
    stream_await(run, s.conn, s.conn.pending.size() + 1, 200);
    if (s.conn.pending.empty())
        return true;
    return run.fail(std::string(what), "nothing more for 200 ms",
                    hex_of(s.conn.pending) + " (" + describe_stream(s.conn.pending) + ")");
}

void serve(Run& run, Session& s, const Bytes& message)
{
    if (s.kind.dgram)
        datagram_message(run, s.udp, message);
    else
        stream_send(run, s.conn, message);
}

// gaugesh-live starts a server message's line with a line feed, gaugesh-stream and
// gaugesh-dgram first erase the prompt line; the prompt follows.
std::vector<std::string> shown(const Kind& k, const std::string& text)
{
    if (k.lock_step)
        return {text, PROMPT};
    if (!k.sub || !k.unsub)
        return {"\n" + text, PROMPT};
    return {ERASE, text, PROMPT};
}

// What a session's client shows for a message. On a terminal where it edits the line being
// typed, gaugesh-live's kind erases that line as the finished clients do rather than leave it
// with a line feed: either way the text starts a line of its own.
std::vector<std::string> on_screen(const Session& s, const std::string& text)
{
    if (s.client.terminal && !s.kind.lock_step && (!s.kind.sub || !s.kind.unsub))
        return {text, PROMPT};
    return shown(s.kind, text);
}

std::string transcript_of(const Kind& k, const std::string& text)
{
    std::string out;
    for (const auto& part : shown(k, text))
        out += part;
    return out;
}

bool ask(Run& run, Session& s, const std::string& line, const Bytes& request, const Bytes& reply)
{
    client_type(run, s.client, line + "\n");
    if (!expect_sent(run, s, request, "typing " + line + " sends " + describe_stream(request)))
        return false;
    serve(run, s, reply);
    return true;
}

void pong_shown_alone(Run& run, Session& s, const char* rule)
{
    serve(run, s, PONG);
    std::string taken;
    if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG is shown", STEP_MS, &taken))
        return;
    if (taken.find("[METRIC]") != std::string::npos)
        run.fail(rule, "no [METRIC] line", "\"" + escaped(taken) + "\"");
}
