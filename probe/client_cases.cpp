// The cases a console client is put through. The prober plays the server on 127.0.0.1:9999,
// starts the client for each case, types into it through a pseudo-terminal where the rule
// is about the screen and through a pipe where it is about scripts, and checks the bytes it
// sends and the bytes it shows. One case at a time: every client uses the same port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "probe/probe.h"

namespace {

// Builds the checks for one kind of console client, with the prober acting as its server.
// client_cases turns the kind's name into flags, and add_client_cases uses them to choose rules
// and to mark the cases that do not apply, which are then dropped. A case opens its own Session:
// the socket is bound first, the client is started next, and the body runs once the start-up
// output and, over UDP, a first ping are dealt with. Output gathers in Client::out while the seen
// mark moves forward as waits take text, so the checks in a body depend on their order.
const Bytes PING = {0x01, 0x00, 0x00};
const Bytes PONG = {0x02, 0x00, 0x00};
// Carriage return to the start of the line, then the escape sequence that clears the whole line.
const std::string ERASE = "\r\033[2K";
const std::string PROMPT = "> ";

// What sets one kind of client apart, as flags set in client_cases. The cases ask these flags and
// not the name, so a new kind has to be described by them.
struct Kind {
    std::string name;
    bool dgram;
    bool sub;    // knows `sub`
    bool unsub;  // knows `unsub`
    // True for a client that reads its connection only after sending a request. A case must give
    // it each answer before expecting the next request, and cannot show it a message it did not
    // ask for.
    bool lock_step;
};

// --- The client as a process ---------------------------------------------------------

struct Client {
    // Stays -1 until fork succeeds. The destructor tests for that, because kill with -1 would
    // signal every process the prober may signal.
    pid_t pid = -1;
    // On a terminal this is the same descriptor as screen, the master side, which carries both
    // directions. Through pipes the two differ.
    int keys = -1;    // what the client reads as its input
    int screen = -1;  // what it writes as its output
    bool terminal = false;
    bool ended = false;
    // The exit status once ended is true. It is -1 both before the end and after death by a
    // signal, so ended is needed to tell these apart.
    int status = -1;
    // Everything read from the client since it started; nothing is removed from it.
    std::string out;
    // Index into out up to which earlier waits have taken the text. It never passes the end of
    // out, and searches start from it.
    std::size_t seen = 0;
    ~Client()
    {
        // A client still running is killed and then reaped, so that it leaves no zombie. One that
        // has ended was reaped in client_wait_exit, and its pid may by now belong to another
        // process.
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (keys >= 0)
            ::close(keys);
        // On a terminal both fields name one descriptor, and closing it twice could close an
        // unrelated one opened in between.
        if (screen >= 0 && screen != keys)
            ::close(screen);
    }
};

// Starts command with its input and output joined to c.keys and c.screen, by pseudo-terminal or by
// two pipes. True means that fork succeeded; a command that cannot be executed shows up later as
// an exit status of 127.
bool client_start(Run& run, Client& c, const std::vector<std::string>& command, bool terminal)
{
    c.terminal = terminal;
    int child_in = -1, child_out = -1;
    if (terminal) {
        // O_NOCTTY keeps the prober from taking this as its own controlling terminal. O_CLOEXEC
        // keeps the master out of the client, which needs only the other side.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The other side can be opened only after grantpt and unlockpt have succeeded, hence the
        // order in this condition.
        const char* name = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
        int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0)
            return setup_failed(run, "posix_openpt");
        // Raw mode turns off echo and output translation, so the typed keys are not mixed into the
        // screen text by the terminal itself. The client can still set a mode of its own.
        termios mode;
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
        // 24 rows by 80 columns. The size is set here because a new pseudo-terminal does not take
        // it from the terminal the prober runs in.
        winsize size{24, 80, 0, 0};
        ::ioctl(master, TIOCSWINSZ, &size);
        c.keys = c.screen = master;
        child_in = child_out = slave;
    } else {
        int in[2], out[2];
        // O_CLOEXEC matters for the input pipe: a client that inherited the write end of its own
        // input would never see the end of it.
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0)
            return setup_failed(run, "pipe2");
        // The prober keeps the write end of the input pipe and the read end of the output pipe;
        // the client gets the other two.
        c.keys = in[1];
        c.screen = out[0];
        child_in = in[0];
        child_out = out[1];
    }
    // The client's error output goes here, so that only its standard output is compared.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Built before fork, so that the child has little left to do before exec. The pointers lead
    // into command, which outlives their use.
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    c.pid = ::fork();
    if (c.pid < 0)
        return setup_failed(run, "fork");
    // setsid makes the child a session leader without a controlling terminal, which TIOCSCTTY
    // below requires. dup2 leaves the new descriptors 0, 1 and 2 open across exec although their
    // sources are close-on-exec. SIGPIPE is put back to its default because an ignored signal
    // would stay ignored in the client.
    if (c.pid == 0) {
        ::setsid();
        if (terminal)
            ::ioctl(child_in, TIOCSCTTY, 0);
        ::dup2(child_in, 0);
        ::dup2(child_out, 1);
        ::dup2(devnull, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the destructors and output buffers the child
        // copied from the prober, which would otherwise run or be written twice.
        _exit(127);
    }
    ::close(child_in);
    // On a terminal both names are one descriptor. The prober must drop its copies of the client's
    // ends: while it held the write end of the output pipe, it could never read the end of the
    // client's output.
    if (child_out != child_in)
        ::close(child_out);
    ::close(devnull);
    ::fcntl(c.screen, F_SETFL, O_NONBLOCK);
    run.log("client", "--", "", std::string("started on a ") + (terminal ? "pseudo-terminal" : "pipe") + ": " + command[0]);
    return true;
}

void client_type(Run& run, Client& c, std::string_view text)
{
    run.log("keys", "->", "", "\"" + escaped(text) + "\"");
    std::size_t at = 0;
    // write may take only part of the text, so the loop goes on from where it stopped.
    while (at < text.size()) {
        ssize_t n = ::write(c.keys, text.data() + at, text.size() - at);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
}

// Through a pipe, closing the write end is the end of input. On a terminal the same descriptor
// also carries the screen and closing it would hang up, so the byte of Ctrl-D is written instead.
void client_close_input(Run& run, Client& c)
{
    if (c.terminal) {
        run.log("keys", "->", "", "Ctrl-D (end of input)");
        if (::write(c.keys, "\x04", 1) != 1)
            run.note("the keys could not be written");
        return;
    }
    run.log("keys", "->", "", "end of input");
    ::close(c.keys);
    // Keeps the destructor from closing the descriptor a second time.
    c.keys = -1;
}

// Reads what the client has shown, waiting at most `ms`. False when nothing came.
bool client_read(Run& run, Client& c, int ms)
{
    pollfd p{c.screen, POLLIN, 0};
    // Covers both a timeout and a failed poll.
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char buffer[8192];
    ssize_t n = ::read(c.screen, buffer, sizeof buffer);
    // The end of a pipe reads as 0 and a terminal whose client has left as an error. Both give
    // false, the same as silence, so callers need client_wait_exit to learn that the client has
    // ended.
    if (n <= 0)
        return false;
    std::string got(buffer, static_cast<std::size_t>(n));
    // The log gets the bytes as they were read, before line ends are simplified below.
    run.log("screen", "<-", "", "\"" + escaped(got) + "\"");
    if (c.terminal) {
        // A terminal may turn each line feed into a carriage return and a line feed.
        std::string plain;
        // Drops a carriage return only when a line feed follows it: "ok\r\n" becomes "ok\n", while
        // the one that begins ERASE is followed by an escape and stays.
        for (std::size_t i = 0; i < got.size(); ++i)
            if (!(got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n'))
                plain += got[i];
        got = plain;
    }
    c.out += got;
    return true;
}

// Waits until `parts` have all appeared, in this order, after what earlier waits took;
// takes the screen through the last of them and hands what it took to `taken`.
bool client_await(Run& run, Client& c, const std::vector<std::string>& parts, std::string_view what,
                  int timeout_ms = STEP_MS, std::string* taken = nullptr)
{
    // One deadline for the whole wait, however many reads it takes.
    std::int64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        // Each round searches again from the mark, because a part can be split between two reads
        // and be complete only after the second.
        std::size_t at = c.seen;
        bool all = true;
        for (const auto& part : parts) {
            // Other text may stand between the parts without failing the wait. For ERASE, the PONG
            // line and PROMPT in a row, at moves from 0 to 5, 27 and 29.
            std::size_t found = c.out.find(part, at);
            if (found == std::string::npos) {
                all = false;
                break;
            }
            at = found + part.size();
        }
        if (all) {
            // Taken starts at the old mark, so it also holds text the search passed over. Cases
            // look there for lines that should not have been shown.
            if (taken)
                *taken = c.out.substr(c.seen, at - c.seen);
            // The mark moves only on success; a failed wait leaves the text in place to be quoted
            // in the message.
            c.seen = at;
            return true;
        }
        std::int64_t left = deadline - clock_ms();
        // The deadline is tested after the search, so text that has already been read is found
        // even when no time is left.
        if (left <= 0) {
            std::string want;
            for (const auto& part : parts)
                want += (want.empty() ? "\"" : " then \"") + escaped(part) + "\"";
            return run.fail(std::string(what), want + " on the screen",
                            "\"" + escaped(c.out.substr(c.seen)) + "\"");
        }
        client_read(run, c, static_cast<int>(left));
    }
}

// Reads until the screen has been still for `still_ms` (at most `timeout_ms`).
void client_settle(Run& run, Client& c, int still_ms, int timeout_ms)
{
    std::int64_t deadline = clock_ms() + timeout_ms;
    // Silence ends the loop only once something has been shown. Until then a client that is slow
    // to start gets the full timeout.
    while (clock_ms() < deadline)
        if (!client_read(run, c, still_ms) && !c.out.empty())
            break;
    // Takes everything shown so far, so that later waits cannot match the start-up text or its
    // prompt.
    c.seen = c.out.size();
}

// Waits for the client to end; its exit status, or -1 at the deadline or when a signal ended it.
int client_wait_exit(Run& run, Client& c, int timeout_ms)
{
    std::int64_t deadline = clock_ms() + timeout_ms;
    while (!c.ended) {
        int status;
        // WNOHANG returns at once while the client runs. With a timeout of 0 the function is thus
        // a single check, as open_session uses it.
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            // Records that the client has been reaped: neither this function nor the destructor
            // may wait for or kill that pid again.
            c.ended = true;
            c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // The last output can still sit in the pipe or terminal after the exit, so it is read
            // until 20 ms bring nothing more. Cases can then compare the end of out.
            while (client_read(run, c, 20)) {
            }
            run.log("client", "--", "", WIFEXITED(status) ? "exited with status " + std::to_string(c.status)
                                                          : "ended by signal " + std::to_string(WTERMSIG(status)));
            break;
        }
        std::int64_t left = deadline - clock_ms();
        if (left <= 0)
            return -1;
        // Reading while waiting keeps the client from blocking on a full pipe and never exiting.
        // Slices of at most 20 ms let its exit be noticed soon after it happens.
        client_read(run, c, static_cast<int>(std::min<std::int64_t>(left, 20)));
    }
    return c.status;
}

// --- The prober as the server --------------------------------------------------------

struct Session {
    // Must be set before open_session, which chooses between TCP and UDP by it.
    Kind kind;
    Client client;
    // Used over TCP only. It stays open until the session ends, while conn holds the one accepted
    // connection.
    int listener = -1;
    StreamPeer conn;  // over TCP
    DatagramPeer udp; // over UDP: its target is the client, once known
    ~Session()
    {
        udp.subscribed = false;
        if (listener >= 0)
            ::close(listener);
    }
};

// The loopback address and port in network byte order, as bind expects them.
sockaddr_in port_9999()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Starts the client with the prober as its server, up to its first prompt. A datagram
// client's address is learned from a first ping, which is answered.
bool open_session(Run& run, Session& s, const std::vector<std::string>& command, bool terminal)
{
    // The order here matters: the socket is bound before the client starts, so that its first
    // connection or datagram finds someone there.
    sockaddr_in here = port_9999();
    int one = 1;
    if (s.kind.dgram) {
        s.udp.label = "udp";
        s.udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.udp.fd < 0)
            return setup_failed(run, "socket");
        ::setsockopt(s.udp.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Fails when another UDP server already holds the port; the client is then not started at
        // all.
        if (::bind(s.udp.fd, reinterpret_cast<const sockaddr*>(&here), sizeof here) < 0)
            return setup_failed(run, "bind 127.0.0.1:9999 (UDP)");
    } else {
        s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s.listener < 0)
            return setup_failed(run, "socket");
        ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Once listen has succeeded the system completes a connection by itself, so the client can
        // connect before accept4 is called.
        if (::bind(s.listener, reinterpret_cast<const sockaddr*>(&here), sizeof here) < 0 || ::listen(s.listener, 4) < 0)
            return setup_failed(run, "bind 127.0.0.1:9999 (TCP)");
    }
    if (!client_start(run, s.client, command, terminal))
        return false;
    if (!s.kind.dgram) {
        pollfd p{s.listener, POLLIN, 0};
        std::int64_t deadline = clock_ms() + STEP_MS;
        // Waits in steps of 20 ms so that a client that ends before connecting is reported as
        // such, without waiting out the deadline.
        while (::poll(&p, 1, 20) <= 0) {
            // The status alone would miss a client ended by a signal, for which it is -1; ended
            // covers that.
            if (client_wait_exit(run, s.client, 0) >= 0 || s.client.ended)
                return run.fail("the client connects to 127.0.0.1:9999", "a connection",
                                "none: the client ended first, with status " + std::to_string(s.client.status));
            if (clock_ms() >= deadline)
                return run.fail("the client connects to 127.0.0.1:9999", "a connection", "none within " + std::to_string(STEP_MS) + " ms");
        }
        // Non-blocking from the start, like the UDP socket above.
        s.conn.fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        s.conn.label = "tcp";
        run.log("tcp", "--", "", "the client connected");
    }
    // Takes the greeting and the first prompt: whatever comes until the screen has been still for
    // 150 ms.
    client_settle(run, s.client, 150, STEP_MS);
    if (s.kind.dgram) {
        // UDP has no connection to accept, so the client's address is unknown until it sends
        // something. The datagram this ping causes brings it.
        client_type(run, s.client, "ping\n");
        Bytes got;
        sockaddr_in from{};
        if (!datagram_recv(run, s.udp, got, STEP_MS, &from))
            return run.fail("typing ping sends PING to 127.0.0.1:9999", "01 00 00", "nothing");
        s.udp.target = from;
        s.udp.label = "udp " + address_text(from);
        if (got != PING)
            return run.fail("typing ping sends PING", "01 00 00", hex_of(got));
        // The answer leaves the client with no open request, which would otherwise lengthen its
        // wait at the end of input and upset the cases that measure it.
        datagram_send(run, s.udp, PONG);
        // Takes the PONG from the screen, so that a case does not mistake it for one of its own.
        if (!client_await(run, s.client, {"  [PONG] server alive\n", PROMPT}, "the PONG is shown"))
            return false;
    }
    return true;
}

// The next bytes the client sends must be `want`: over UDP as its header and payload datagrams.
bool expect_sent(Run& run, Session& s, const Bytes& want, std::string_view what)
{
    if (!s.kind.dgram)
        return stream_expect(run, s.conn, want, what);
    // Needs want to hold at least the 3 header bytes. The request for cpu becomes 03 00 03 and 63
    // 70 75.
    std::vector<Bytes> datagrams{Bytes(want.begin(), want.begin() + 3)};
    // A message of length 0 is its header alone; no empty second datagram is expected.
    if (want.size() > 3)
        datagrams.emplace_back(want.begin() + 3, want.end());
    return datagram_expect(run, s.udp, datagrams, what);
}

// Nothing more comes from the client for a while; over TCP its leaving is no message.
bool expect_nothing_sent(Run& run, Session& s, std::string_view what)
{
    if (s.kind.dgram)
        return datagram_quiet(run, s.udp, 200, what);
    // Bytes may already be waiting here, so only growth beyond them counts. Asking for one byte
    // more lets the wait end as soon as anything arrives.
    std::size_t before = s.conn.pending.size();
    stream_await(run, s.conn, before + 1, 200);
    if (s.conn.pending.size() == before)
        return true;
    return run.fail(std::string(what), "nothing more for 200 ms", hex_of(s.conn.pending) + " (" + describe_stream(s.conn.pending) + ")");
}

// Sends one message as the server would: over UDP a header datagram and a payload datagram.
void serve(Run& run, Session& s, const Bytes& message)
{
    if (s.kind.dgram)
        datagram_message(run, s.udp, message);
    else
        stream_send(run, s.conn, message);
}

// How the client shows a server message whose line is `text`: gaugesh-live starts it with
// a line feed, gaugesh-stream and gaugesh-dgram first erase the prompt line; the prompt follows.
std::vector<std::string> shown(const Kind& k, const std::string& text)
{
    // The lock-step kind shows an answer while no prompt is pending, so nothing comes before the
    // text.
    if (k.lock_step)
        return {text, PROMPT};
    // The lock-step kind has returned above, so this picks the kind that knows sub but not unsub.
    if (!k.sub || !k.unsub)
        return {"\n" + text, PROMPT};
    return {ERASE, text, PROMPT};
}

// What a session's client shows for a message. On a terminal where it edits the line being
// typed, gaugesh-live's kind erases that line as the finished clients do rather than leave it
// with a line feed: either way the text starts a line of its own.
std::vector<std::string> on_screen(const Session& s, const std::string& text)
{
    // Leaving out the line feed accepts both forms, since client_await finds the text wherever it
    // starts after the mark.
    if (s.client.terminal && !s.kind.lock_step && (!s.kind.sub || !s.kind.unsub))
        return {text, PROMPT};
    return shown(s.kind, text);
}

// The same parts as one string, for comparing whole output byte for byte. It builds on shown and
// not on on_screen because scripts run through a pipe.
std::string transcript_of(const Kind& k, const std::string& text)
{
    std::string out;
    for (const auto& part : shown(k, text))
        out += part;
    return out;
}

// Types `line` and answers the request it sends with `reply`, the way a lock-step client
// needs it; the request itself must be `request`.
bool ask(Run& run, Session& s, const std::string& line, const Bytes& request, const Bytes& reply)
{
    client_type(run, s.client, line + "\n");
    if (!expect_sent(run, s, request, "typing " + line + " sends " + describe_stream(request)))
        return false;
    // True means only that the reply was sent; callers wait for it on the screen themselves.
    serve(run, s, reply);
    return true;
}

// Serves a PONG and sees it shown with no [METRIC] line before it: what was sent before
// the PONG made no METRIC, as `rule` says.
void pong_shown_alone(Run& run, Session& s, const char* rule)
{
    // The PONG marks the end: once it is on the screen, whatever the client made of the earlier
    // messages stands before it in taken. This avoids guessing how long to wait for something that
    // should not appear.
    serve(run, s, PONG);
    std::string taken;
    if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG is shown", STEP_MS, &taken))
        return;
    if (taken.find("[METRIC]") != std::string::npos)
        run.fail(rule, "no [METRIC] line", "\"" + escaped(taken) + "\"");
}

// --- The cases -----------------------------------------------------------------------

struct Env {
    Kind kind;
    std::vector<std::string> command;
};

// Appends the cases for one kind, including those that do not apply, which carry a reason and are
// removed in client_cases.
void add_client_cases(std::vector<Case>& cases, const Env env)
{
    // Valid only during this call. Case bodies run later and must read the kind from their
    // session, not capture this reference.
    const Kind& k = env.kind;
    const char* clients = "CONSOLE CLIENTS";
    auto add = [&](const char* id, Group g, const char* rule, const char* section, bool terminal,
                   std::function<void(Run&, Session&)> body, const char* not_for = nullptr) {
        // The closure copies env, terminal and body, because the case runs after this function has
        // returned.
        cases.push_back({id, g, rule, section, true,
                         [env, terminal, body](Run& run) {
                             // A new session for each run, so no client or socket is carried over.
                             // Its end kills a client still running and frees the port for the
                             // next case.
                             Session s;
                             s.kind = env.kind;
                             if (open_session(run, s, env.command, terminal))
                                 body(run, s);
                         },
                         not_for});
    };
    // A null pointer means that the case applies; otherwise the text says why it does not.
    const char* no_sub = k.sub ? nullptr : "this kind of client has no sub command";
    const char* no_unsub = k.unsub ? nullptr : "this kind of client has no unsub command";
    const char* lock_step = k.lock_step ? "gaugesh-basic's kind reads the connection only after it has sent a request" : nullptr;
    const char* only_dgram = k.dgram ? nullptr : "a rule of the UDP carriage";
    const Bytes unknown_metric = frame_of(0xFF, text_of("Unknown metric"));

    // Framing.
    add("cli-ping", Group::FRAMING, "Typing ping sends PING, 01 00 00.", "Worked encodings", true, [](Run& run, Session& s) {
        ask(run, s, "ping", PING, PONG) && client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG is shown");
    });
    add("cli-get", Group::FRAMING, "A METRIC_REQ carries the name as plain bytes without a terminator: get cpu sends 03 00 03 63 70 75, and get with nothing after the space sends the header alone.", "Worked encodings", true,
        [unknown_metric](Run& run, Session& s) {
            ask(run, s, "get cpu", frame_of(0x03, text_of("cpu")), metric_of(42.5)) &&
                client_await(run, s.client, on_screen(s, "  [METRIC] 42.50\n"), "the METRIC is shown") &&
                ask(run, s, "get ", Bytes{0x03, 0x00, 0x00}, unknown_metric) &&
                client_await(run, s.client, on_screen(s, "  [ERROR] Unknown metric\n"), "the ERROR is shown");
        });
    add("cli-split", Group::FRAMING, "A receiver reads the 3 header bytes, then exactly length payload bytes, however the stream splits them.", "TCP CARRIAGE", true,
        [](Run& run, Session& s) {
            client_type(run, s.client, "get cpu\n");
            if (!expect_sent(run, s, frame_of(0x03, text_of("cpu")), "get cpu sends METRIC_REQ"))
                return;
            Bytes m = metric_of(42.5);
            // The cuts fall after byte 1, inside the header, and after byte 6, inside the value,
            // so the client must resume reading in both parts.
            stream_send(run, s.conn, Bytes(m.begin(), m.begin() + 1), "first byte of METRIC 42.5");
            // The pause makes it likely that the pieces arrive in separate reads; sent back to
            // back, TCP could join them.
            sleep_ms(60);
            stream_send(run, s.conn, Bytes(m.begin() + 1, m.begin() + 6), "four bytes more");
            sleep_ms(60);
            stream_send(run, s.conn, Bytes(m.begin() + 6, m.end()), "the rest");
            client_await(run, s.client, on_screen(s, "  [METRIC] 42.50\n"), "the METRIC is shown once whole");
        },
        k.dgram ? "a rule of the TCP carriage" : nullptr);
    add("cli-oversized", Group::FRAMING, k.dgram ? "Over UDP a header announcing more than its receiver keeps is no header."
                                                 : "A receiver that uses a payload as text keeps at most 1023 bytes; over TCP the rest of a longer payload is read and dropped, so the stream stays in step.",
        "Capacities", true, [](Run& run, Session& s) {
            client_type(run, s.client, "ping\n");
            if (!expect_sent(run, s, PING, "ping sends PING"))
                return;
            // The oversized ERROR is sent as the answer to the ping, so that a lock-step client
            // reads it too. Of the 1500 bytes a TCP client shows 1023 and drops the other 477.
            serve(run, s, frame_of(0xFF, Bytes(1500, 'e')));
            if (!s.kind.dgram) {
                if (!client_await(run, s.client, on_screen(s, "  [ERROR] " + std::string(1023, 'e') + "\n"), "a 1500-byte ERROR is shown cut to 1023 bytes"))
                    return;
            }
            // If those 477 bytes were left in the stream, the client would read them as headers
            // and the PONG would not be shown. Over UDP the PONG also marks the end of what can
            // have been shown for the ERROR.
            ask(run, s, "ping", PING, PONG);
            std::string taken;
            if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG after it is shown", STEP_MS, &taken))
                return;
            if (s.kind.dgram && taken.find("[ERROR]") != std::string::npos)
                run.fail("nothing of the over-long ERROR is shown", "no [ERROR] line", "\"" + escaped(taken) + "\"");
        });

    // Message types.
    struct Shown {
        const char* id;
        const char* rule;
        Bytes message;
        const char* text;
    };
    const Shown shows[] = {
        {"cli-pong", "A console client shows a PONG as the line \"  [PONG] server alive\".", PONG, "  [PONG] server alive\n"},
        {"cli-metric", "A console client shows a METRIC as \"  [METRIC] \" and the value with two decimals.", metric_of(42.5), "  [METRIC] 42.50\n"},
        {"cli-error", "A console client shows an ERROR as \"  [ERROR] \" and its text.", unknown_metric, "  [ERROR] Unknown metric\n"},
    };
    for (const auto& sh : shows) {
        // Copied into the closure, since the table is local to this function and the case runs
        // later.
        Bytes message = sh.message;
        std::string text = sh.text;
        add(sh.id, Group::TYPES, sh.rule, clients, true, [message, text](Run& run, Session& s) {
            // Each message is served as the answer to a ping, whatever its type, because the
            // lock-step kind reads only after a request.
            ask(run, s, "ping", PING, message) && client_await(run, s.client, on_screen(s, text), "the message is shown");
        });
    }
    add("cli-push", Group::TYPES, "A console client shows a PUSH as \"  [PUSH] \", the name, \": \" and the value with two decimals.", clients, true,
        [](Run& run, Session& s) {
            serve(run, s, push_of("cpu", 42.5));
            if (!client_await(run, s.client, on_screen(s, "  [PUSH] cpu: 42.50\n"), "the PUSH is shown"))
                return;
            // A second name and a value with other decimals show that the line is built from the
            // message.
            serve(run, s, push_of("loadavg", 3.99));
            client_await(run, s.client, on_screen(s, "  [PUSH] loadavg: 3.99\n"), "the PUSH is shown");
        },
        no_sub ? no_sub : lock_step);
    add("cli-unknown-type", Group::TYPES,
        k.dgram ? "A header of a type the receiver does not get is dropped and changes nothing."
                : k.lock_step ? "gaugesh-basic shows a message of another type as \"  [???] Unknown message type 0x\" and its code."
                : k.unsub ? "gaugesh-stream shows nothing for a message of another type but a fresh prompt."
                          : "gaugesh-live shows a message of another type as \"  [???] Unknown type 0x\" and its code.",
        k.dgram ? "UDP CARRIAGE" : clients, true, [](Run& run, Session& s) {
            ask(run, s, "ping", PING, Bytes{0x42, 0x00, 0x00});
            const Kind& k = s.kind;
            // The lock-step kind and the one without unsub show the type on the screen, each in
            // its own words. The stream and datagram kinds show no line for it and need the PONG
            // below as an end mark.
            if (k.lock_step || (!k.unsub && !k.dgram)) {
                std::string text = k.lock_step ? "  [???] Unknown message type 0x42\n" : "  [???] Unknown type 0x42\n";
                client_await(run, s.client, on_screen(s, text), "the unknown type is shown with its code");
                return;
            }
            serve(run, s, PONG);
            std::string taken;
            if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG after it is shown", STEP_MS, &taken))
                return;
            // Shown lines begin with "  [", so the first and the last match are the same place
            // only when there is exactly one of them.
            if (taken.find("  [") != taken.rfind("  ["))
                run.fail("nothing is shown for type 0x42", "only the PONG line", "\"" + escaped(taken) + "\"");
        });
    add("cli-sub", Group::SUBSCRIPTIONS, "SUBSCRIBE carries n, the n name bytes and the interval (4 bytes, big-endian): sub cpu 1000 sends 05 00 08 03 63 70 75 00 00 03 E8 and is not answered.", "Worked encodings", true,
        [](Run& run, Session& s) {
            client_type(run, s.client, "sub cpu 1000\n");
            expect_sent(run, s, subscribe_of("cpu", 1000), "sub cpu 1000 sends SUBSCRIBE") &&
                client_await(run, s.client, {"  Subscribed to 'cpu' every 1000 ms\n", PROMPT}, "the subscription is confirmed at once");
        },
        no_sub);
    add("cli-unsub", Group::SUBSCRIPTIONS, "UNSUB is 07 00 00 and has no answer: the client says it unsubscribed as soon as it sends it.", "Worked encodings", true,
        [](Run& run, Session& s) {
            client_type(run, s.client, "unsub\n");
            expect_sent(run, s, Bytes{0x07, 0x00, 0x00}, "unsub sends UNSUB") &&
                client_await(run, s.client, {"  Unsubscribed (push stopped)\n", PROMPT}, "the client says so at once");
        },
        no_unsub);
    add("cli-not-a-command", Group::TYPES, "A line that is no command sends nothing.", clients, true, [](Run& run, Session& s) {
        client_type(run, s.client, "hello world\n");
        if (!expect_nothing_sent(run, s, "a line that is no command sends nothing"))
            return;
        // The kinds that know unsub repeat the typed line in their message; the others do not.
        std::string text = s.kind.unsub ? "  Unknown command: 'hello world'\n" : "  Unknown command.\n";
        client_await(run, s.client, {text, PROMPT}, "the client says the command is unknown");
    });

    // Names and values.
    add("cli-value-bytes", Group::NAMES, "The value is an IEEE 754 binary64 copied byte for byte from the sender's memory: on x86-64, least significant byte first.", "Message types", true,
        [](Run& run, Session& s) {
            // The two values differ in most of their bytes, so a client that swaps the byte order
            // does not get them right by chance.
            ask(run, s, "ping", PING, metric_of(3.99)) && client_await(run, s.client, on_screen(s, "  [METRIC] 3.99\n"), "METRIC 3.99 is shown as 3.99") &&
                ask(run, s, "ping", PING, metric_of(12345.0)) && client_await(run, s.client, on_screen(s, "  [METRIC] 12345.00\n"), "METRIC 12345 is shown as 12345.00");
        });
    add("cli-name-verbatim", Group::NAMES, "Names are plain bytes, sent as the user typed them: get with two spaces sends the name with its leading space.", "Message types", true,
        [unknown_metric](Run& run, Session& s) {
            // Only the first space separates the command from the name. The second belongs to the
            // name, which makes it 4 bytes long.
            ask(run, s, "get  cpu", frame_of(0x03, text_of(" cpu")), unknown_metric) &&
                client_await(run, s.client, on_screen(s, "  [ERROR] Unknown metric\n"), "the answer is shown");
        });
    add("cli-interval", Group::NAMES, "The interval is an unsigned 32-bit number of milliseconds, big-endian: sub cpu -1 sends FF FF FF FF and shows 4294967295.", "Message types", true,
        [](Run& run, Session& s) {
            // -1 wraps around to 2^32 - 1, which is FF FF FF FF on the wire and 4294967295 on the
            // screen.
            client_type(run, s.client, "sub cpu -1\n");
            if (!expect_sent(run, s, subscribe_of("cpu", 0xFFFFFFFFu), "sub cpu -1 sends the interval 2^32 - 1") ||
                !client_await(run, s.client, {"  Subscribed to 'cpu' every 4294967295 ms\n"}, "shown as an unsigned number"))
                return;
            // 70000 does not fit in 16 bits: a client that kept only two bytes would send 4464.
            client_type(run, s.client, "sub disk 70000\n");
            expect_sent(run, s, subscribe_of("disk", 70000), "sub disk 70000 sends 00 01 11 70");
        },
        no_sub);

    // Subscriptions: pushes come while nobody types.
    add("cli-pushes-unasked", Group::CONCURRENCY, "After SUBSCRIBE the server sends PUSH messages on its own schedule: the client shows each as it comes, without typing.", clients, true,
        [](Run& run, Session& s) {
            // The values 30.50, 31.50 and 32.50 differ, so each wait can match only its own push.
            for (int i = 0; i < 3; ++i) {
                serve(run, s, push_of("memory", 30.5 + i));
                char text[64];
                std::snprintf(text, sizeof text, "  [PUSH] memory: %.2f\n", 30.5 + i);
                if (!client_await(run, s.client, on_screen(s, text), "each push is shown as it comes"))
                    return;
                sleep_ms(100);
            }
        },
        no_sub ? no_sub : lock_step);

    // The screen.
    add("cli-push-prompt", Group::SCREEN,
        k.unsub ? "gaugesh-stream and gaugesh-dgram show a server message by first erasing the prompt line with \"\\r\\033[2K\", then the message's line, then the prompt \"> \" again."
                : "gaugesh-live starts the line of a server message with a line feed, below the pending prompt, and draws the prompt \"> \" again after it.",
        clients, true, [](Run& run, Session& s) {
            // A line that is no command gives a fresh prompt without sending anything, so a prompt
            // is pending when the push comes.
            client_type(run, s.client, "hello\n");
            if (!client_await(run, s.client, {PROMPT}, "a prompt is on the screen"))
                return;
            serve(run, s, push_of("cpu", 42.5));
            client_await(run, s.client, on_screen(s, "  [PUSH] cpu: 42.50\n"), "the push replaces the prompt line and draws a fresh prompt");
        },
        no_sub ? no_sub : lock_step);

    // Scripts, through a pipe, byte for byte.
    add("cli-script-order", Group::SCRIPTS, "A client runs the lines of a script in order, up to quit, and sends nothing after it.", clients, false,
        [](Run& run, Session& s) {
            // The ping after quit is the trap: it is already in the pipe when the client reaches
            // quit, and it must not be sent.
            client_type(run, s.client, "ping\nget disk\nquit\nping\n");
            client_close_input(run, s.client);
            if (!expect_sent(run, s, PING, "the first line sends PING"))
                return;
            // The lock-step kind sends its second request only after this answer. The others send
            // both first and get their answers below.
            if (s.kind.lock_step)
                serve(run, s, PONG);
            if (!expect_sent(run, s, frame_of(0x03, text_of("disk")), "the second sends METRIC_REQ 'disk'"))
                return;
            if (!s.kind.lock_step) {
                sleep_ms(150);
                serve(run, s, PONG);
            }
            serve(run, s, metric_of(42.5));
            // The extra 1000 ms leave room for the client's own wait for answers at quit.
            if (client_wait_exit(run, s.client, STEP_MS + 1000) != 0)
                return (void)run.fail("the client leaves at quit with status 0", "exit status 0",
                                      s.client.ended ? "status " + std::to_string(s.client.status) : "still running");
            if (!expect_nothing_sent(run, s, "nothing is sent after quit"))
                return;
            // Only the end of the output is compared, as a greeting or earlier answers may stand
            // before it. The lock-step kind has no prompt pending when it leaves, so its last line
            // comes without a line feed in front.
            std::string tail = transcript_of(s.kind, "  [PONG] server alive\n") + transcript_of(s.kind, "  [METRIC] 42.50\n") +
                               (s.kind.lock_step ? "Disconnected.\n" : "\nDisconnected.\n");
            if (!s.client.out.ends_with(tail))
                run.fail("the script's answers are shown in order, then the client leaves", "\"..." + escaped(tail) + "\"",
                         "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
        });
    add("cli-reply-wait", Group::SCRIPTS, "At quit or end of input a client first waits for the answers to the requests it has sent and not yet seen answered, for at most about a second in all (the reply wait at end of input).", clients, false,
        [](Run& run, Session& s) {
            client_type(run, s.client, "ping\nget cpu\n");
            client_close_input(run, s.client);
            if (!expect_sent(run, s, PING, "ping sends PING") ||
                !expect_sent(run, s, frame_of(0x03, text_of("cpu")), "get cpu sends METRIC_REQ"))
                return;
            // By now the client has had time to see the end of its input with two requests still
            // open.
            sleep_ms(300);
            // A PUSH answers no request. A client that counted it as an answer would leave before
            // the METRIC below, which comes another 100 ms later.
            serve(run, s, push_of("cpu", 42.5));
            serve(run, s, PONG);
            sleep_ms(100);
            serve(run, s, metric_of(42.5));
            if (client_wait_exit(run, s.client, STEP_MS) != 0)
                return (void)run.fail("the client leaves once its requests are answered, with status 0", "exit status 0",
                                      s.client.ended ? "status " + std::to_string(s.client.status) : "still running");
            std::string tail = transcript_of(s.kind, "  [PUSH] cpu: 42.50\n") + transcript_of(s.kind, "  [PONG] server alive\n") +
                               transcript_of(s.kind, "  [METRIC] 42.50\n") + "\nDisconnected.\n";
            if (!s.client.out.ends_with(tail))
                run.fail("answers that come after the end of input are shown before the client leaves", "\"..." + escaped(tail) + "\"",
                         "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
        },
        lock_step);
    add("cli-reply-wait-bounded", Group::SCRIPTS, "A client waits for unanswered requests at end of input for at most about a second in all, whether the server is silent or stalls inside its answer (the reply wait at end of input).", clients, false,
        [](Run& run, Session& s) {
            client_type(run, s.client, "get cpu\nquit\n");
            client_close_input(run, s.client);
            if (!expect_sent(run, s, frame_of(0x03, text_of("cpu")), "get cpu sends METRIC_REQ"))
                return;
            // The header promises 8 bytes that never come, so the client is stalled inside an
            // answer and not merely waiting for one. That wait must be bounded too.
            if (s.kind.dgram)
                datagram_send(run, s.udp, Bytes{0x04, 0x00, 0x08});
            else
                stream_send(run, s.conn, Bytes{0x04, 0x00, 0x08}, "a METRIC header whose value never follows");
            std::int64_t begun = clock_ms();
            // 2500 ms leaves a wide margin over the second or so the rule allows, so a busy host
            // does not fail the case.
            int status = client_wait_exit(run, s.client, 2500);
            if (status != 0)
                return (void)run.fail("the client leaves within about a second with status 0", "exit status 0 within 2500 ms",
                                      s.client.ended ? "status " + std::to_string(status) : "still running after " + std::to_string(clock_ms() - begun) + " ms");
            if (!s.client.out.ends_with("\nDisconnected.\n"))
                run.fail("the client says it disconnected", "\"...\\nDisconnected.\\n\"", "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
        },
        lock_step);
    add("cli-end-of-input", Group::SCRIPTS, "A client stops at quit or end of input, prints Disconnected. and exits with status 0.", clients, false,
        [](Run& run, Session& s) {
            client_close_input(run, s.client);
            if (client_wait_exit(run, s.client, STEP_MS) != 0)
                return (void)run.fail("end of input ends the client with status 0", "exit status 0",
                                      s.client.ended ? "status " + std::to_string(s.client.status) : "still running");
            // Compared without a leading line feed, because not each kind prints one there.
            if (!s.client.out.ends_with("Disconnected.\n"))
                run.fail("the client says it disconnected", "\"...Disconnected.\\n\"", "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
        });

    // Concurrency.
    add("cli-both-at-once", Group::CONCURRENCY, "A client that shows pushes waits on its input and the server at once: a message and a typed line that come together are both handled.", clients, true,
        [](Run& run, Session& s) {
            // Message and typed line are sent without waiting in between, so both can be pending
            // when the client looks. The request is checked first, then the screen.
            serve(run, s, PONG);
            client_type(run, s.client, "get cpu\n");
            expect_sent(run, s, frame_of(0x03, text_of("cpu")), "the typed line is sent") &&
                client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the server's message is shown");
        },
        no_sub ? no_sub : lock_step);

    // Datagram rules, at the client.
    add("cli-udp-pieces", Group::DATAGRAMS, "A payload in pieces is dropped and changes nothing.", "UDP CARRIAGE", true,
        [](Run& run, Session& s) {
            Bytes m = metric_of(42.5);
            datagram_send(run, s.udp, Bytes(m.begin(), m.begin() + 3));
            datagram_send(run, s.udp, Bytes(m.begin() + 3, m.begin() + 7));
            datagram_send(run, s.udp, Bytes(m.begin() + 7, m.end()));
            pong_shown_alone(run, s, "a value sent as 4 + 4 bytes is not joined into a METRIC");
        },
        only_dgram);
    add("cli-udp-lost-and-copied", Group::DATAGRAMS, "A lost or duplicated datagram costs at most its own message, and never shows as another.", "UDP CARRIAGE", true,
        [](Run& run, Session& s) {
            Bytes p = push_of("cpu", 42.5);
            Bytes head(p.begin(), p.begin() + 3), body(p.begin() + 3, p.end());
            // Body without header, header without body, then header and body twice each. Only the
            // last header and the first body after it make a pair, so one PUSH may appear.
            datagram_send(run, s.udp, body);
            datagram_send(run, s.udp, Bytes{0x04, 0x00, 0x08});
            datagram_send(run, s.udp, head);
            datagram_send(run, s.udp, head);
            datagram_send(run, s.udp, body);
            datagram_send(run, s.udp, body);
            serve(run, s, frame_of(0xFF, text_of("Unknown metric")));
            std::string taken;
            if (!client_await(run, s.client, on_screen(s, "  [ERROR] Unknown metric\n"), "the ERROR after them is shown", STEP_MS, &taken))
                return;
            std::string push_line = "  [PUSH] cpu: 42.50\n";
            std::size_t first = taken.find(push_line);
            if (first == std::string::npos || taken.find(push_line, first + 1) != std::string::npos || taken.find("[METRIC]") != std::string::npos)
                run.fail("the PUSH is shown once and nothing else but the ERROR", "one [PUSH] line, no [METRIC]", "\"" + escaped(taken) + "\"");
        },
        only_dgram);
    add("cli-udp-by-sender", Group::DATAGRAMS, "A payload is paired only with a header from the same address and port.", "UDP CARRIAGE", true,
        [](Run& run, Session& s) {
            DatagramPeer stranger;
            sockaddr_in client = s.udp.target;
            if (!datagram_open(run, stranger, client, "udp stranger"))
                return;
            // If the client kept this header as though it were the server's, or let it disturb the
            // server's own, the METRIC below would not come out whole.
            datagram_send(run, stranger, Bytes{0x04, 0x00, 0x08});
            serve(run, s, metric_of(42.5));
            client_await(run, s.client, on_screen(s, "  [METRIC] 42.50\n"), "the server's METRIC is shown whole");
        },
        only_dgram);
    add("cli-udp-late-payload", Group::DATAGRAMS, "A payload is a datagram of exactly the announced length from the sender of a header that awaits it, arriving within about a second of that header.", "UDP CARRIAGE", true,
        [](Run& run, Session& s) {
            Bytes m = metric_of(42.5);
            datagram_send(run, s.udp, Bytes(m.begin(), m.begin() + 3));
            run.note("waiting 2.2 s: well past about a second");
            sleep_ms(2200);
            datagram_send(run, s.udp, Bytes(m.begin() + 3, m.end()));
            pong_shown_alone(run, s, "a payload 2.2 s after its header is not paired with it");
        },
        only_dgram);

    // Misbehaving servers.
    add("cli-server-gone", Group::MISBEHAVING, k.dgram ? "An empty datagram from the server is a failed read: the client leaves, prints Disconnected. and exits with status 0."
                                                       : "The server closing the connection ends the client, which prints Disconnected. and exits with status 0.",
        clients, true, [](Run& run, Session& s) {
            if (s.kind.dgram)
                datagram_send(run, s.udp, Bytes{});
            else
                stream_reset(run, s.conn);
            // The lock-step kind does not look at the connection while it waits for a line, so it
            // has to be given a command before it can notice that the server is gone.
            if (s.kind.lock_step)
                client_type(run, s.client, "ping\n");
            if (client_wait_exit(run, s.client, STEP_MS) != 0)
                return (void)run.fail("the client leaves with status 0", "exit status 0",
                                      s.client.ended ? "status " + std::to_string(s.client.status) : "still running");
            // client_wait_exit has already read the last output into out, so this finds the line
            // there.
            client_await(run, s.client, {"Disconnected.\n"}, "the client says it disconnected");
        });
    add("cli-short-payload", Group::MISBEHAVING, "A payload shorter than its type's layout (a METRIC under 8 bytes, a PUSH under n + 9) is ignored: nothing is decoded from bytes the peer did not send.", "Capacities", true,
        [](Run& run, Session& s) {
            // A METRIC with 2 of its 8 value bytes. The length in the header is honest, so the
            // stream stays in step and only the decoding is tested.
            if (!ask(run, s, "ping", PING, Bytes{0x04, 0x00, 0x02, 0x01, 0x02}))
                return;
            // Length 5 holds n = 3, the name cpu and a single byte of the value, where n + 9 = 12
            // are needed. It goes only to kinds that show pushes.
            if (s.kind.sub && !s.kind.lock_step)
                serve(run, s, Bytes{0x06, 0x00, 0x05, 0x03, 'c', 'p', 'u', 0x00});
            if (!ask(run, s, "ping", PING, PONG))
                return;
            std::string taken;
            if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG after them is shown", STEP_MS, &taken))
                return;
            if (taken.find("[METRIC]") != std::string::npos || taken.find("[PUSH]") != std::string::npos)
                run.fail("nothing is shown for a short METRIC or PUSH", "no [METRIC] or [PUSH] line", "\"" + escaped(taken) + "\"");
        });
}

}  // namespace

std::vector<Case> client_cases(const std::string& kind, const std::vector<std::string>& command)
{
    // The flags follow the order of the fields in Kind. A name other than basic, stream or dgram
    // gets sub alone, that is TCP with sub but without unsub.
    Kind k{kind, kind == "dgram", kind != "basic", kind == "stream" || kind == "dgram", kind == "basic"};
    std::vector<Case> cases;
    add_client_cases(cases, Env{k, command});
    // A rule that does not apply to this kind is not one of its cases.
    std::erase_if(cases, [](const Case& c) { return c.not_for_kind != nullptr; });
    return cases;
}
