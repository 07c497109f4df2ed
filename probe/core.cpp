#include "probe/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "wire/clock.h"

std::int64_t clock_ms()
{
    return monotonic_ms();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Time counts from construction. run_one builds the Run just before the case starts, so time spent
// queueing for a worker is not included.
Run::Run() : start_ms(clock_ms()) {}

std::int64_t Run::elapsed() const
{
    return clock_ms() - start_ms;
}

void Run::log(std::string where, std::string arrow, std::string bytes, std::string words)
{
    // The first 400 entries are kept, entry 401 is the note about the cut, and the size then stays
    // at 401, so later calls add nothing and the note appears once.
    if (result.trace.size() < 400)
        result.trace.push_back({elapsed(), std::move(where), std::move(arrow), std::move(bytes), std::move(words)});
    else if (result.trace.size() == 400)
        result.trace.push_back({elapsed(), "note", "--", "", "(trace cut here: 400 entries)"});
}

// Always returns false, so a step can report and leave with a single return statement.
bool Run::fail(std::string reason, std::string expected, std::string actual)
{
    // The first failure wins: later ones, often just consequences of it, leave the reason,
    // expected and actual texts alone. A failure does replace NOT_APPLICABLE.
    if (result.verdict != Verdict::FAIL) {
        result.verdict = Verdict::FAIL;
        result.reason = std::move(reason);
        result.expected = std::move(expected);
        result.actual = std::move(actual);
        note("FAILED: " + result.reason);
    }
    return false;
}

bool Run::end_battery(std::string why, std::string reason, std::string expected, std::string actual)
{
    if (result.battery_ends.empty())
        result.battery_ends = std::move(why);
    return fail(std::move(reason), std::move(expected), std::move(actual));
}

void Run::not_applicable(std::string reason)
{
    // Takes effect only while the verdict is still PASS, so it cannot hide an earlier failure or
    // replace an earlier reason.
    if (result.verdict == Verdict::PASS) {
        result.verdict = Verdict::NOT_APPLICABLE;
        result.reason = std::move(reason);
    }
}

// Reports trouble on the prober's own side as not applicable rather than as a failure of the peer.
// It reads errno, so call it straight after the failing system call.
bool setup_failed(Run& run, const char* call)
{
    run.not_applicable(std::string("the prober could not set up: ") + call + ": " + std::strerror(errno));
    return false;
}

namespace {

void run_one(const Case& c, CaseResult& out)
{
    Run run;
    // A case with a not_for_kind text is never run; that text becomes the reason in its result.
    if (c.not_for_kind) {
        run.not_applicable(c.not_for_kind);
    } else {
        c.body(run);
    }
    // The cast comes before the division so that fractions survive: 1500 ms gives 1.5, not 1. It
    // has to be set before the result is moved out.
    run.result.seconds = static_cast<double>(run.elapsed()) / 1000.0;
    out = std::move(run.result);
}

}  // namespace

Battery run_cases(const std::vector<Case>& cases, int parallel, const PeerThere& peer_there, std::int64_t budget_ms)
{
    std::vector<Outcome> outcomes(cases.size());
    std::vector<char> ran(cases.size(), 0);
    for (std::size_t i = 0; i < cases.size(); ++i)
        outcomes[i].c = &cases[i];
    std::vector<std::size_t> together, alone;
    for (std::size_t i = 0; i < cases.size(); ++i)
        (cases[i].alone || parallel <= 1 ? alone : together).push_back(i);

    // The first case to find the peer gone ends the battery: no case starts after it, and
    // the cases running beside it, which fail on the same cause, are not reported as faults.
    std::mutex lock;
    std::string ended;
    bool stop = false, failed = false;
    std::int64_t begun = clock_ms();
    auto run_and_judge = [&](std::size_t i) {
        {
            std::lock_guard<std::mutex> held(lock);
            if (stop)
                return;
        }
        CaseResult result;
        run_one(cases[i], result);
        std::string why = result.battery_ends;
        if (why.empty() && result.verdict == Verdict::FAIL && peer_there && !peer_there(why) && why.empty())
            why = "the peer stopped answering";
        std::lock_guard<std::mutex> held(lock);
        if (stop && result.verdict == Verdict::FAIL)
            return;  // failed beside the case that found the peer gone, on the same cause
        outcomes[i].result = std::move(result);
        ran[i] = 1;
        failed = failed || outcomes[i].result.verdict == Verdict::FAIL;
        if (!why.empty() && !stop) {
            stop = true;
            ended = why + ", first seen by " + cases[i].id;
        } else if (!stop && failed && budget_ms > 0 && clock_ms() - begun > budget_ms) {
            stop = true;
            ended = "a case has failed and the battery has run past its " + std::to_string(budget_ms / 1000) + " s";
        }
    };
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    int count = parallel < static_cast<int>(together.size()) ? parallel : static_cast<int>(together.size());
    for (int w = 0; w < count; ++w)
        workers.emplace_back([&] {
            for (std::size_t k; (k = next++) < together.size();)
                run_and_judge(together[k]);
        });
    for (auto& t : workers)
        t.join();
    for (std::size_t i : alone)
        run_and_judge(i);

    Battery battery;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (ran[i])
            battery.outcomes.push_back(std::move(outcomes[i]));
    std::size_t left = cases.size() - battery.outcomes.size();
    if (!ended.empty() && left > 0)
        ended += " (" + std::to_string(left) + (left == 1 ? " case" : " cases") + " not run)";
    battery.ended = ended;
    return battery;
}

// --- Stream steps --------------------------------------------------------------------

StreamPeer::~StreamPeer()
{
    // A negative descriptor means there is nothing to close, as after a failed socket call or
    // stream_reset.
    if (fd >= 0)
        ::close(fd);
}

bool stream_connect(Run& run, StreamPeer& peer, const sockaddr_in& target, std::string label)
{
    peer.label = std::move(label);
    peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (peer.fd < 0)
        return setup_failed(run, "socket");
    // On a non-blocking socket connect normally returns at once with EINPROGRESS, which means the
    // attempt is under way. Other errors are final.
    int r = ::connect(peer.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (r < 0 && errno != EINPROGRESS)
        return run.fail("cannot connect to " + address_text(target) + ": " + std::strerror(errno));
    pollfd p{peer.fd, POLLOUT, 0};
    if (::poll(&p, 1, STEP_MS) <= 0)
        return run.fail("no connection to " + address_text(target) + " within " + std::to_string(STEP_MS) + " ms");
    // The socket also becomes writable when the attempt has failed, so poll alone proves nothing.
    // SO_ERROR holds the real outcome, with 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
        return run.fail("cannot connect to " + address_text(target) + ": " + std::strerror(err));
    run.log(peer.label, "--", "", "connected to " + address_text(target));
    return true;
}

void stream_send(Run& run, StreamPeer& peer, const Bytes& bytes, std::string_view words)
{
    run.log(peer.label, "->", hex_of(bytes), "prober: " + (words.empty() ? describe_stream(bytes) : std::string(words)));
    std::size_t at = 0;
    std::int64_t deadline = clock_ms() + STEP_MS;
    while (at < bytes.size() && clock_ms() < deadline) {
        ssize_t n = ::send(peer.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{peer.fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        } else {
            run.log(peer.label, "--", "", std::string("send failed: ") + std::strerror(errno));
            return;
        }
    }
    if (at < bytes.size())
        run.log(peer.label, "--", "", "only " + std::to_string(at) + " bytes could be sent: the peer reads nothing");
}

namespace {

// Reads what has arrived, waiting at most `timeout_ms`; false when nothing came.
bool stream_read_some(Run& run, StreamPeer& peer, int timeout_ms)
{
    if (peer.closed)
        return false;
    pollfd p{peer.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready <= 0)
        return false;
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        Bytes got(buffer, buffer + n);
        run.log(peer.label, "<-", hex_of(got), peer.role + ": " + describe_stream(got));
        peer.pending.insert(peer.pending.end(), got.begin(), got.end());
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    peer.closed = true;
    run.log(peer.label, "<-", "", n == 0 ? "the " + peer.role + " closed the connection" : std::string("connection ") + std::strerror(errno));
    return false;
}

// Builds the "actual" half of a failure, for example "nothing within 500 ms" or "nothing, then the
// connection closed". The waiting time is left out after a close, since the wait ended early.
std::string pending_text(const StreamPeer& peer, std::int64_t waited)
{
    std::string text = peer.pending.empty() ? "nothing" : hex_of(peer.pending) + " (" + describe_stream(peer.pending) + ")";
    text += peer.closed ? ", then the connection closed" : " within " + std::to_string(waited) + " ms";
    return text;
}

}  // namespace

// Waits until at least n bytes are pending but neither consumes them nor sets a verdict; that is
// left to the caller. Bytes that are already there count, even with a timeout of 0.
bool stream_await(Run& run, StreamPeer& peer, std::size_t n, int timeout_ms)
{
    std::int64_t deadline = clock_ms() + timeout_ms;
    while (peer.pending.size() < n) {
        std::int64_t left = deadline - clock_ms();
        if (left <= 0 || peer.closed)
            return false;
        stream_read_some(run, peer, static_cast<int>(left));
    }
    return true;
}

bool stream_expect(Run& run, StreamPeer& peer, const Bytes& want, std::string_view what, int timeout_ms)
{
    std::int64_t begun = clock_ms();
    std::int64_t deadline = begun + timeout_ms;
    // Waits for as many bytes as `want` has, but no longer once those that came differ.
    auto differs = [&] {
        // Only the stretch both sides have is compared. If 11 bytes are wanted and 2 have come,
        // those 2 are checked, and a wrong one ends the wait at once instead of using up the
        // timeout.
        std::size_t n = std::min(want.size(), peer.pending.size());
        return !std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n), peer.pending.begin());
    };
    while (peer.pending.size() < want.size() && !differs() && !peer.closed) {
        std::int64_t left = deadline - clock_ms();
        if (left <= 0)
            break;
        stream_read_some(run, peer, static_cast<int>(left));
    }
    bool whole = peer.pending.size() >= want.size();
    if (whole && std::equal(want.begin(), want.end(), peer.pending.begin())) {
        // Removes just the expected bytes. If 14 came and 11 were wanted, the last 3 stay pending
        // for the next step. After a mismatch nothing is removed.
        peer.pending.erase(peer.pending.begin(), peer.pending.begin() + static_cast<std::ptrdiff_t>(want.size()));
        return true;
    }
    return run.fail(std::string(what), hex_of(want) + " (" + describe_stream(want) + ")",
                    pending_text(peer, clock_ms() - begun));
}

// Takes one whole message off the front of pending. On failure `type` and `payload` keep their old
// values and the bytes stay pending.
bool stream_frame(Run& run, StreamPeer& peer, std::uint8_t& type, Bytes& payload, std::string_view what,
                  int timeout_ms)
{
    std::int64_t begun = clock_ms();
    std::int64_t deadline = begun + timeout_ms;
    if (stream_await(run, peer, 3, timeout_ms)) {
        // The length is high byte first and counts the payload alone: a header ending in 01 02
        // means 258, so 261 bytes are needed in all.
        std::size_t length = static_cast<std::size_t>(peer.pending[1] << 8 | peer.pending[2]);
        // Header and payload share one timeout. With no time left this is 0, and the message still
        // succeeds if its payload has already arrived.
        int left = static_cast<int>(std::max<std::int64_t>(0, deadline - clock_ms()));
        if (stream_await(run, peer, 3 + length, left)) {
            type = peer.pending[0];
            payload.assign(peer.pending.begin() + 3, peer.pending.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            peer.pending.erase(peer.pending.begin(), peer.pending.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            return true;
        }
    }
    return run.fail(std::string(what), "a whole message", pending_text(peer, clock_ms() - begun));
}

// Passes only if nothing arrives and the connection stays open for the whole time. Bytes left over
// from an earlier step fail it immediately, so replies have to be consumed first.
bool stream_quiet(Run& run, StreamPeer& peer, int ms, std::string_view what)
{
    std::int64_t deadline = clock_ms() + ms;
    while (peer.pending.empty() && !peer.closed) {
        std::int64_t left = deadline - clock_ms();
        if (left <= 0)
            break;
        stream_read_some(run, peer, static_cast<int>(left));
    }
    if (peer.pending.empty() && !peer.closed)
        return true;
    return run.fail(std::string(what), "nothing more for " + std::to_string(ms) + " ms",
                    peer.pending.empty() ? "the connection closed" : hex_of(peer.pending) + " (" + describe_stream(peer.pending) + ")");
}

// Any pending byte, even one that came before the close, makes this fail, so expected replies must
// be consumed first. A reset passes just as an orderly close does.
bool stream_expect_close(Run& run, StreamPeer& peer, std::string_view what, int timeout_ms)
{
    std::int64_t begun = clock_ms();
    std::int64_t deadline = begun + timeout_ms;
    while (!peer.closed && peer.pending.empty()) {
        std::int64_t left = deadline - clock_ms();
        if (left <= 0)
            break;
        stream_read_some(run, peer, static_cast<int>(left));
    }
    if (peer.closed && peer.pending.empty())
        return true;
    return run.fail(std::string(what), "the connection closed, nothing sent", pending_text(peer, clock_ms() - begun));
}

void stream_shutdown_write(Run& run, StreamPeer& peer)
{
    // Only the sending half ends. The descriptor stays open, so the peer's remaining replies can
    // still be read.
    run.log(peer.label, "->", "", "end of stream (the prober stops sending)");
    ::shutdown(peer.fd, SHUT_WR);
}

void stream_reset(Run& run, StreamPeer& peer)
{
    run.log(peer.label, "->", "", "connection reset");
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of the usual orderly end.
    linger hard{1, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer.fd);
    // Keeps the destructor from closing this number again, which by then could belong to a socket
    // opened by another case's thread.
    peer.fd = -1;
    peer.closed = true;
}

// --- Datagram steps ------------------------------------------------------------------

namespace {

// Set once a server has left a departing subscriber's PING unanswered: it is gone, or does
// not answer, and later ones do not wait for it.
std::atomic<bool> unsub_unanswered{false};

}  // namespace

DatagramPeer::~DatagramPeer()
{
    if (fd < 0)
        return;
    // A subscriber leaves no slot behind: its UNSUB, then a PING, until the PONG comes. The
    // server reads in order, so the PONG means the UNSUB was read (a flood may have filled
    // its queue and dropped one), and no push for this port meets the next socket to get it.
    std::int64_t deadline = clock_ms() + (unsub_unanswered ? 0 : 500);
    for (std::int64_t resend = 0; subscribed;) {
        if (clock_ms() >= resend) {
            for (const Bytes* m : {&UNSUB, &PING})
                ::sendto(fd, m->data(), m->size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            resend = clock_ms() + 100;
        }
        if (clock_ms() >= deadline) {
            unsub_unanswered = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
        std::uint8_t got[512];
        for (ssize_t n; (n = ::recv(fd, got, sizeof got, MSG_DONTWAIT)) >= 0;)
            if (n == 3 && got[0] == 0x02 && got[1] == 0 && got[2] == 0)
                subscribed = false;
    }
    ::close(fd);
}

namespace {

// What a datagram is in its turn: the payload that a header from the same side awaits, or
// what it reads as on its own.
std::string datagram_in_turn(Awaited& awaited, std::span<const std::uint8_t> bytes)
{
    if (awaited.length != 0 && bytes.size() == awaited.length) {
        Awaited header = awaited;
        awaited = {};
        return "payload of " + describe_message(header.type, bytes);
    }
    awaited = {};
    if (bytes.size() == 3)
        awaited = {bytes[0], static_cast<std::size_t>(bytes[1] << 8 | bytes[2])};
    return describe_datagram(bytes);
}

}  // namespace

bool datagram_open(Run& run, DatagramPeer& peer, const sockaddr_in& target, std::string label)
{
    peer.label = std::move(label);
    peer.target = target;
    peer.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (peer.fd < 0)
        return setup_failed(run, "socket");
    // A zeroed address with port 0 lets the system choose a free port. Binding now rather than at
    // the first send means the port is known for the label below.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(peer.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0)
        return setup_failed(run, "bind");
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&self), &len);
    peer.label += " (port " + std::to_string(ntohs(self.sin_port)) + ")";
    return true;
}

void datagram_send(Run& run, DatagramPeer& peer, const Bytes& bytes, const sockaddr_in* to)
{
    const sockaddr_in& dest = to ? *to : peer.target;
    run.log(peer.label, "->", bytes.empty() ? "(empty)" : hex_of(bytes), "prober: " + datagram_in_turn(peer.sent, bytes));
    ::sendto(peer.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    if (bytes.size() >= 3 && bytes[0] == 0x05)
        peer.subscribed = true;
}

// Splits a built frame into a header datagram of 3 bytes and, if there is a payload, a second one
// with the rest. The frame must hold at least 3 bytes.
void datagram_message(Run& run, DatagramPeer& peer, const Bytes& frame, const sockaddr_in* to)
{
    datagram_send(run, peer, Bytes(frame.begin(), frame.begin() + 3), to);
    if (frame.size() > 3)
        datagram_send(run, peer, Bytes(frame.begin() + 3, frame.end()), to);
    if (frame[0] == 0x05)
        peer.subscribed = true;
}

bool datagram_recv(Run& run, DatagramPeer& peer, Bytes& out, int timeout_ms, sockaddr_in* from)
{
    std::int64_t deadline = clock_ms() + timeout_ms;
    for (;;) {
        std::uint8_t buffer[65536];
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        ssize_t n = ::recvfrom(peer.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n >= 0) {
            out.assign(buffer, buffer + n);
            std::string words;
            if (sender.sin_addr.s_addr != peer.target.sin_addr.s_addr || sender.sin_port != peer.target.sin_port)
                words = "someone else: " + describe_datagram(out) + ", from " + address_text(sender);
            else
                words = peer.role + ": " + datagram_in_turn(peer.got, out);
            run.log(peer.label, "<-", out.empty() ? "(empty)" : hex_of(out), words);
            if (from)
                *from = sender;
            return true;
        }
        if (errno == ECONNREFUSED) {
            run.log(peer.label, "<-", "", "port unreachable report");
            continue;
        }
        std::int64_t left = deadline - clock_ms();
        if (left <= 0)
            return false;
        if (peer.gone && peer.gone())
            return false;
        pollfd p{peer.fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(peer.gone ? std::min<std::int64_t>(left, 50) : left));
    }
}

// The datagrams must come in the order of `want`, match byte for byte and come from the peer's
// target. The first one that does not ends the check, and the failure text shows everything
// received up to then.
bool datagram_expect(Run& run, DatagramPeer& peer, const std::vector<Bytes>& want, std::string_view what,
                     int timeout_ms)
{
    std::int64_t begun = clock_ms();
    std::string got_text;
    for (const auto& one : want) {
        Bytes got;
        sockaddr_in from{};
        // One timeout covers the whole list: if the first datagram of a 1000 ms wait takes 700 ms,
        // about 300 ms remain for the others.
        std::int64_t left = std::max<std::int64_t>(0, begun + timeout_ms - clock_ms());
        if (!datagram_recv(run, peer, got, static_cast<int>(left), &from)) {
            got_text += (got_text.empty() ? "" : " | ") + std::string("nothing within ") +
                        std::to_string(clock_ms() - begun) + " ms";
        } else {
            got_text += (got_text.empty() ? "" : " | ") + hex_of(got);
            if (from.sin_port != peer.target.sin_port || from.sin_addr.s_addr != peer.target.sin_addr.s_addr)
                got_text += " from " + address_text(from);
            else if (got == one)
                continue;
        }
        std::string want_text;
        for (const auto& w : want)
            want_text += (want_text.empty() ? "" : " | ") + hex_of(w);
        return run.fail(std::string(what), want_text + " (one datagram each, from " + address_text(peer.target) + ")",
                        got_text);
    }
    return true;
}

bool datagram_message_in(Run& run, DatagramPeer& peer, std::uint8_t& type, Bytes& payload, std::string_view what,
                         int timeout_ms)
{
    std::int64_t begun = clock_ms();
    Bytes head;
    sockaddr_in from{};
    if (!datagram_recv(run, peer, head, timeout_ms, &from))
        return run.fail(std::string(what), "a header datagram of 3 bytes",
                        "nothing within " + std::to_string(clock_ms() - begun) + " ms");
    if (head.size() != 3)
        return run.fail(std::string(what), "a header datagram of exactly 3 bytes",
                        hex_of(head) + " (" + std::to_string(head.size()) + " bytes in one datagram)");
    type = head[0];
    std::size_t length = static_cast<std::size_t>(head[1] << 8 | head[2]);
    payload.clear();
    // A zero length means no payload datagram follows, so waiting for one would use up the timeout
    // or swallow the next message's header.
    if (length == 0)
        return true;
    int left = static_cast<int>(std::max<std::int64_t>(0, begun + timeout_ms - clock_ms()));
    if (!datagram_recv(run, peer, payload, left))
        return run.fail(std::string(what), "a payload datagram of " + std::to_string(length) + " bytes",
                        "nothing within " + std::to_string(clock_ms() - begun) + " ms");
    // The datagram must match the announced length exactly; unlike on a stream, a payload is not
    // pieced together from several reads.
    if (payload.size() != length)
        return run.fail(std::string(what), "a payload datagram of exactly " + std::to_string(length) + " bytes",
                        hex_of(payload) + " (" + std::to_string(payload.size()) + " bytes)");
    return true;
}

bool datagram_quiet(Run& run, DatagramPeer& peer, int ms, std::string_view what)
{
    Bytes got;
    sockaddr_in from{};
    if (!datagram_recv(run, peer, got, ms, &from))
        return true;
    return run.fail(std::string(what), "no datagram for " + std::to_string(ms) + " ms",
                    (got.empty() ? std::string("(empty)") : hex_of(got)) + " (" + describe_datagram(got) + ")");
}

// --- Building messages ---------------------------------------------------------------

Bytes frame_of(std::uint8_t type, const Bytes& payload)
{
    // The length goes high byte first: 258 bytes of payload give 01 02. Two bytes can state
    // lengths up to 65535.
    Bytes out{type, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size() & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes text_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The payload is a length byte, the name and a four-byte interval. For "cpu" and 1000 it is 03,
// the three letters, then 00 00 03 E8: 8 bytes, or 11 with the header. One byte can state name
// lengths up to 255.
Bytes subscribe_of(std::string_view name, std::uint32_t interval_ms)
{
    Bytes payload{static_cast<std::uint8_t>(name.size() & 0xFF)};
    payload.insert(payload.end(), name.begin(), name.end());
    // Shifts of 24, 16, 8 and 0 put the highest byte first whatever the host's byte order.
    for (int shift = 24; shift >= 0; shift -= 8)
        payload.push_back(static_cast<std::uint8_t>(interval_ms >> shift));
    return frame_of(0x05, payload);
}

Bytes metric_of(double value)
{
    Bytes eight(8);
    // The double is copied in the host's own byte order, unlike the length fields, which are
    // always high byte first. value_in reads it back the same way.
    std::memcpy(eight.data(), &value, 8);
    return frame_of(0x04, eight);
}

// Name and value share one payload: for "cpu" that is 1 + 3 + 8 = 12 bytes, so the length field is
// 00 0C.
Bytes push_of(std::string_view name, double value)
{
    Bytes payload{static_cast<std::uint8_t>(name.size() & 0xFF)};
    payload.insert(payload.end(), name.begin(), name.end());
    std::uint8_t eight[8];
    std::memcpy(eight, &value, 8);
    payload.insert(payload.end(), eight, eight + 8);
    return frame_of(0x06, payload);
}

// `a` is taken by value, so the caller's own buffer does not change.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fewer than 8 bytes give 0, which looks the same as a real zero, so check the size first where
// that matters. Bytes after the eighth are ignored.
double value_in(std::span<const std::uint8_t> eight)
{
    double value = 0;
    if (eight.size() >= 8)
        std::memcpy(&value, eight.data(), 8);
    return value;
}

Bytes request(std::string_view name)
{
    return frame_of(0x03, text_of(name));
}

// Checks both the range and the number of decimals. `why` is written only when the answer is
// false, and a name without a band is also false.
bool in_band(std::string_view name, double value, std::string& why)
{
    // The catalogue's bands, the prober's own copy (see CATALOGUE_NAMES).
    struct Band {
        const char* name;
        double low, high;
    } bands[] = {{"cpu", 5.0, 94.99}, {"memory", 30.0, 79.99}, {"disk", 40.0, 89.99}, {"loadavg", 0.5, 3.99},
                 {"uptime", 0, 99999}};
    char text[96];
    // Seventeen significant digits are enough to tell any two doubles apart, so a tiny excess over
    // a limit stays visible in the message.
    std::snprintf(text, sizeof text, "%.17g", value);
    for (const auto& b : bands) {
        if (name != b.name)
            continue;
        // The finite check is needed because NaN compares false with both limits and would pass.
        // The 1e-9 of slack forgives rounding at the edges.
        if (!std::isfinite(value) || value < b.low - 1e-9 || value > b.high + 1e-9) {
            why = std::string(text) + " is outside " + name.data() + "'s band";
            return false;
        }
        double scale = name == "uptime" ? 1.0 : 100.0;
        double scaled = value * scale;
        // A value with two decimals is whole after scaling, apart from rounding error: 12.34
        // becomes about 1234 and passes, while 12.345 becomes about 1234.5 and is half a unit off.
        // uptime is not scaled, so it must be whole itself.
        if (std::fabs(scaled - std::round(scaled)) > 1e-6) {
            why = std::string(text) + (name == "uptime" ? " is not a whole number" : " has more than two decimals");
            return false;
        }
        return true;
    }
    why = "no band for this name";
    return false;
}

std::string address_text(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    // The port is stored in network byte order and has to be converted before printing.
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}
