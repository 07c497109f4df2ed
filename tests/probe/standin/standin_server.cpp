// A stand-in server for the prober's own tests: a small right implementation of each of the
// four server kinds, with one wrong behaviour chosen on its command line, as a real
// implementer might get it wrong. Test-only; the project's servers keep no such switch.
//   standin-server KIND FAULT     KIND: single spawn watch dgram; FAULT: none or one below.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Set once in main before any connection is served, so forked children inherit it. A name that no
// test mentions acts as "none".
std::string fault = "none";
bool is(const char* f) { return fault == f; }

std::int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Taken before main runs. The uptime-frozen fault reports this moment for as long as the server
// lives.
std::time_t started = std::time(nullptr);

// The name compared as a careless hand-written loop might: the first byte exactly, the rest
// in either case.
bool names_match(const std::string& asked, const char* name)
{
    if (!is("names-case-after-first"))
        return asked == name;
    std::size_t n = std::strlen(name);
    // The length check also guards asked[0], since an empty name never has the length of a known
    // one.
    if (asked.size() != n || asked[0] != name[0])
        return false;
    // Only the asked name is lowered, so the known names must be lower case. "cPU" matches "cpu",
    // but "Cpu" fails on its first byte above.
    for (std::size_t i = 1; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(asked[i])) != name[i])
            return false;
    return true;
}

// A negative result means an unknown name, and callers test for just that, so each known metric
// has to stay at zero or above.
double metric(const std::string& asked)
{
    std::string name = asked;
    // Replaces a loosely matched name by its proper spelling, so that the exact comparisons below
    // still find it.
    for (const char* known : {"cpu", "memory", "disk", "loadavg", "uptime"})
        if (names_match(asked, known))
            name = known;
    if (name == "cpu" && is("cpu-out-of-band")) return 95.50;
    if (name == "uptime" && is("uptime-frozen")) return static_cast<double>(started % 100000);
    // Two decimals from 5.00 to 94.99; the cpu-out-of-band value of 95.50 above lies just outside.
    // Each draw moves the shared rand sequence on, which is what the seeding faults play with.
    if (name == "cpu") return 5.0 + (std::rand() % 9000) / 100.0;
    if (name == "memory") return 30.0 + (std::rand() % 5000) / 100.0;
    if (name == "disk") return 40.0 + (std::rand() % 5000) / 100.0;
    if (name == "loadavg") return 0.5 + (std::rand() % 350) / 100.0;
    // Seconds of wall-clock time, kept to 0 through 99999, so it falls back to 0 after 99999.
    if (name == "uptime") return static_cast<double>(std::time(nullptr) % 100000);
    return -1.0;
}

using Bytes = std::vector<std::uint8_t>;

// Builds header and payload in one buffer: type, length high byte, length low byte, then the
// payload. A METRIC is 04 00 08 and eight bytes of value, 11 in all. send_dgram relies on the
// first three bytes being the header.
Bytes message(std::uint8_t type, const Bytes& payload)
{
    std::size_t n = payload.size();
    // Sized once, then filled: g++ 12 sees a false -Warray-bounds in a vector grown from
    // an initializer list by insert.
    Bytes out(3 + n);
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(n >> 8);
    out[2] = static_cast<std::uint8_t>(n & 0xFF);
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    return out;
}

// The double's eight bytes in the host's own order, or reversed with value-be.
Bytes value_bytes(double v)
{
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    if (is("value-be"))
        std::reverse(b.begin(), b.end());
    return b;
}

Bytes error_of(const char* text)
{
    // Both faults touch this one text only. error-text shortens it to "Unknown metri", and the
    // length sent follows; error-text-end sends "Unknown metriq", so the length stays right and
    // only the last byte differs.
    std::string t = text;
    if (is("error-text") && t == "Unknown metric")
        t.pop_back();
    if (is("error-text-end") && t == "Unknown metric")
        t.back() = 'q';
    return message(0xFF, Bytes(t.begin(), t.end()));
}

Bytes answer_metric(const std::string& name)
{
    double v = metric(name);
    if (v < 0)
        return error_of("Unknown metric");
    Bytes m = message(0x04, value_bytes(v));
    // Over TCP a reader then wants 12 bytes where 11 were sent, and takes the first byte of the
    // next message for the twelfth. Over UDP the header says 9 and the payload datagram holds 8.
    if (is("metric-length-9"))
        m[2] = 9;  // announces a byte it never sends
    return m;
}

// The payload is a length byte, the name and the value: 12 bytes for "cpu", 15 with the header.
// Both callers store names of at most 62 bytes, so the length fits its byte.
Bytes push_of(const std::string& name, double v)
{
    Bytes p{static_cast<std::uint8_t>(name.size())};
    p.insert(p.end(), name.begin(), name.end());
    Bytes vb = value_bytes(v);
    p.insert(p.end(), vb.begin(), vb.end());
    return message(0x06, p);
}

// Reads the two bytes after the type. With length-le the bytes 00 03 give 768 in place of 3.
std::uint16_t length_of(const std::uint8_t* h)
{
    return is("length-le") ? static_cast<std::uint16_t>(h[1] | h[2] << 8) : static_cast<std::uint16_t>(h[1] << 8 | h[2]);
}

// --- TCP ---------------------------------------------------------------------------

void send_all(int fd, const Bytes& b)
{
    // send may take only part of the buffer, so the rest is offered again. MSG_NOSIGNAL turns a
    // vanished client into an error in place of a signal that would end the process. The error is
    // dropped here; the caller's next recv finds out.
    std::size_t at = 0;
    while (at < b.size()) {
        ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<std::size_t>(n);
    }
}

// Serves one client until it closes, then closes fd, which this function owns. The subscription
// lives in locals, so a connection has at most one and it ends with the connection. The poll
// timeout doubles as the push timer.
void serve_connection(int fd, bool watch)
{
    Bytes in;
    bool subscribed = false;
    std::uint32_t interval = 0;
    std::string name;
    std::int64_t due = 0;
    // Kept across messages and never cleared, so after "loadavg" a request for "cpu" reads as
    // "cpudavg" under missing-terminator.
    char stale[1024] = {};  // the name buffer a careless server reuses
    for (;;) {
        int timeout = -1;
        // Without a running subscription the timeout stays -1 and poll waits for input alone. An
        // interval of 0 is accepted but never pushes.
        if (watch && subscribed && interval > 0 && !(is("long-interval-never") && interval >= 1000))
            timeout = static_cast<int>(std::max<std::int64_t>(0, due - now_ms()));
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        // Happens only with a push timer set. An unknown name pushes nothing, yet the timer goes
        // on.
        if (r == 0) {
            double v = metric(name);
            if (v >= 0)
                send_all(fd, push_of(name, v));
            // Counted from now, not from the old due time, so a delayed push is not followed by a
            // burst to catch up.
            due = now_ms() + interval;
            continue;
        }
        std::uint8_t buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // A partial message was left when the client stopped sending. The fault holds the
            // connection open for 30 seconds where the right server closes at once.
            if (!in.empty() && is("ignore-eof"))
                ::sleep(30);
            break;
        }
        in.insert(in.end(), buffer, buffer + n);
        while (in.size() >= 3) {
            std::size_t length = length_of(in.data());
            if (in.size() < 3 + length)
                break;
            std::uint8_t type = in[0];
            Bytes payload(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            in.erase(in.begin(), in.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            // A whole message of any type restarts the push timer: with an interval of 1000 ms, a
            // PING after 900 ms moves the next push to 1900 ms. Two faults differ: one never
            // restarts it here, the other skips it for metric requests.
            if (watch && !is("push-from-last-push") && !(is("metric-req-no-restart") && type == 0x03))
                due = now_ms() + interval;
            // A metric name is cut to 1023 bytes, so the last byte of `stale` always stays zero.
            std::size_t kept = payload.size() < 1024 ? payload.size() : 1023;
            if (type == 0x01) {
                if (!is("ping-unanswered"))
                    send_all(fd, message(0x02, {}));
            } else if (type == 0x03) {
                std::string asked(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kept));
                if (is("missing-terminator")) {
                    if (kept > 0)  // an empty name's payload has no bytes to copy from
                        std::memcpy(stale, payload.data(), kept);
                    // Reads up to the first zero byte, so whatever a longer earlier name left
                    // behind becomes part of this one.
                    asked = std::string(stale, strnlen(stale, sizeof stale));
                }
                send_all(fd, answer_metric(asked));
            } else if (type == 0x05 && watch) {
                // Needs the length byte, the name and four bytes of interval. A shorter payload is
                // dropped without an error message, though the timer above has already restarted.
                if (payload.empty() || payload.size() < payload[0] + 5u)
                    continue;
                std::size_t len = payload[0];
                // A name over 62 bytes leaves the earlier name in place while the interval below
                // still changes. With long-name-kept its first 62 bytes are stored instead.
                if (len <= 62 || is("long-name-kept"))
                    name.assign(payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(std::min<std::size_t>(len, 62)));
                // Skips the full announced length, not the shortened one, or the interval would be
                // read out of the name.
                const std::uint8_t* iv = payload.data() + 1 + len;
                // High byte first: 00 00 07 D0 is 2000. The first byte is widened before its
                // shift, because a plain int would overflow at 24 bits.
                interval = static_cast<std::uint32_t>(iv[0]) << 24 | iv[1] << 16 | iv[2] << 8 | iv[3];
                if (is("sub-second-as-second") && interval > 0 && interval < 1000)
                    interval = 1000;
                // A first subscription always sets the timer. Under push-from-last-push a renewed
                // one lets the running timer go on.
                if (!subscribed || !is("push-from-last-push"))
                    due = now_ms() + interval;
                subscribed = true;
            } else if (type == 0x07 && watch) {
                subscribed = false;
            } else {
                // Without `watch`, the subscribe and unsubscribe types 0x05 and 0x07 end up here
                // too.
                send_all(fd, error_of("Unknown message type"));
            }
        }
    }
    ::close(fd);
}

// Returns only when binding or listening fails. SIGCHLD is ignored so that the kernel clears away
// finished children and no wait call is needed.
int serve_stream(const std::string& kind)
{
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(l, 64) < 0) {
        std::perror("bind");
        return 1;
    }
    // Printed only once clients can connect, and flushed, so that whoever started the server
    // through a pipe can wait for this line.
    std::printf("listening\n");
    std::fflush(stdout);
    ::signal(SIGCHLD, SIG_IGN);
    // Without forking, the next client waits in the listen queue until the present one leaves.
    bool fork_each = kind != "single" && !is("serial");
    // Fixed for the whole run, so with reseed-per-client each connection starts the same sequence
    // and sees the same values in the same order.
    unsigned seed = static_cast<unsigned>(std::time(nullptr));
    for (;;) {
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0)
            continue;
        // Counted only under the two mid-run faults, as each test checks the fault before it
        // increments.
        static int served = 0;
        if (is("dies-mid-run") && ++served > 6)
            _exit(0);  // the seventh visitor finds the server gone
        // Going: from the seventh visitor on the listener stays, but every connection it
        // takes is closed unanswered, as a server shutting down or wedged in its accept path.
        if (is("going-mid-run") && ++served > 6) {
            ::close(c);
            continue;
        }
        if (is("reseed-per-client"))
            std::srand(seed);
        // A forked child starts from the parent's rand state. This draw moves the parent on, so
        // that successive children start at different points.
        if (is("listener-draws"))
            (void)std::rand();
        if (!fork_each) {
            serve_connection(c, kind == "watch");
            continue;
        }
        if (::fork() == 0) {
            ::close(l);
            serve_connection(c, kind == "watch");
            // _exit leaves out the exit handlers and stdio buffers copied from the parent. The
            // parent closes its own copy of the connection after the fork; otherwise the client
            // would see no end of stream when the child finishes.
            _exit(0);
        }
        ::close(c);
    }
}

// --- UDP ---------------------------------------------------------------------------

bool same(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A header whose payload has not come yet. A peer has at most one, since a new header removes the
// older, and it lasts 1000 ms.
struct Pending {
    sockaddr_in peer;
    std::uint8_t type;
    std::size_t length;
    Bytes got;  // joined pieces, for the fault that joins them
    std::int64_t deadline;
};

// One UDP subscription. `last` has to be set, compared and renewed in the same unit, which the
// seconds-ms fault switches in all three places.
struct Slot {
    bool active;
    sockaddr_in peer;
    std::string name;
    std::uint32_t interval;
    std::int64_t last;      // seconds, or ms for the fault that counts ms
    std::int64_t last_ms;   // when it was last pushed: a sub-second one waits 100 ms
};

// Header and payload go as two datagrams, so m must hold at least the three header bytes. With an
// empty payload only the header is sent.
void send_dgram(int s, const sockaddr_in& to, const Bytes& m)
{
    ::sendto(s, m.data(), 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (m.size() > 3)
        ::sendto(s, m.data() + 3, m.size() - 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Tells a header from a three-byte payload: "cpu" starts with 0x63, which is no type here. A
// subscription runs from 5 bytes (empty name) to 260, which is 1 + 255 + 4.
bool acceptable(std::uint8_t type, std::size_t length)
{
    switch (type) {
    case 0x01: case 0x07: return length == 0;
    case 0x03: return length <= 1023;
    case 0x05: return length >= 5 && length <= 260;
    default: return false;
    }
}

int serve_dgram()
{
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Port-unreachable reports come to the error queue, and name the gone peer.
    if (!is("slot-never-freed"))
        ::setsockopt(s, SOL_IP, IP_RECVERR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    std::vector<Pending> pending;
    Slot slots[32] = {};
    std::vector<sockaddr_in> seen;
    unsigned seed = static_cast<unsigned>(std::time(nullptr));
    // Acts on one complete request; `from` is the peer that gets the answer and whose subscription
    // is changed.
    auto handle = [&](const sockaddr_in& from, std::uint8_t type, const Bytes& payload) {
        if (is("reseed-per-client")) {
            bool known = false;
            for (auto& x : seen)
                known = known || same(x, from);
            if (!known) {
                seen.push_back(from);
                std::srand(seed);
            }
        }
        if (type == 0x01) {
            send_dgram(s, from, message(0x02, {}));
        } else if (type == 0x03) {
            send_dgram(s, from, answer_metric(std::string(payload.begin(), payload.end())));
        } else if (type == 0x05) {
            std::size_t n = payload[0];
            // A name over 62 bytes, or a payload without room for the interval, is dropped with no
            // answer.
            if (payload.size() < n + 5 || n > 62)
                return;
            const std::uint8_t* iv = payload.data() + 1 + n;
            std::uint32_t interval = static_cast<std::uint32_t>(iv[0]) << 24 | iv[1] << 16 | iv[2] << 8 | iv[3];
            // Takes the first slot that is free or already this peer's. When all 32 belong to
            // others, the subscription is dropped without a reply.
            for (auto& slot : slots)
                if (!slot.active || same(slot.peer, from)) {
                    // `last` starts at the present time, so the first push waits out the interval.
                    // The final 0 says nothing was pushed yet, which keeps the 100 ms limit from
                    // holding back a first push.
                    slot = {true, from, std::string(payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(n)), interval,
                            is("seconds-ms") ? now_ms() : static_cast<std::int64_t>(std::time(nullptr)), 0};
                    break;
                }
        } else if (type == 0x07) {
            // With unsub-frees-first the first active slot goes, whoever owns it, so one client
            // can end another's pushes.
            for (auto& slot : slots)
                if (slot.active && (same(slot.peer, from) || is("unsub-frees-first"))) {
                    slot.active = false;
                    break;
                }
        }
    };
    for (;;) {
        pollfd p{s, POLLIN, 0};
        // Wakes at least every 100 ms even without traffic, because the slots below have no timer
        // of their own.
        int r = ::poll(&p, 1, 100);
        if (r > 0 && (p.revents & POLLERR) && !is("slot-never-freed")) {
            std::uint8_t data[64];
            sockaddr_in gone{};
            char control[512];
            iovec io{data, sizeof data};
            msghdr m{};
            // For an error report this receives the address the failed datagram was sent to, which
            // is the peer whose slots are to be freed.
            m.msg_name = &gone;
            m.msg_namelen = sizeof gone;
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            // Read until empty; a report left in the queue would keep POLLERR set and make each
            // poll return at once.
            while (::recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
                for (auto& slot : slots)
                    if (slot.active && same(slot.peer, gone))
                        slot.active = false;
                // recvmsg overwrites both lengths with what it used, so they are restored before
                // the next call.
                m.msg_namelen = sizeof gone;
                m.msg_controllen = sizeof control;
            }
        }
        if (r > 0 && (p.revents & POLLIN)) {
            std::uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(s, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                std::int64_t now = now_ms();
                // Expired headers go before the search below, so a late payload finds nothing to
                // complete.
                std::erase_if(pending, [&](const Pending& x) { return x.deadline < now; });
                // Points into `pending`, so it is no longer valid once that vector is changed.
                Pending* mine = nullptr;
                for (auto& x : pending)
                    if (same(x.peer, from))
                        mine = &x;
                // An empty datagram cancels the header this peer had waiting and gets no answer.
                if (n == 0) {
                    std::erase_if(pending, [&](const Pending& x) { return same(x.peer, from); });
                } else if (n == 3 && acceptable(buffer[0], length_of(buffer))) {
                    // Headers are tried before payloads, so a repeated or new header replaces the
                    // one still waiting.
                    std::erase_if(pending, [&](const Pending& x) { return same(x.peer, from); });
                    std::size_t length = length_of(buffer);
                    if (length == 0) {
                        handle(from, buffer[0], {});
                    } else {
                        pending.push_back({from, buffer[0], length, {}, now + 1000});
                        if (is("positional-payload")) {
                            // Takes the next datagram, whoever sent it, as the payload, and
                            // serves nobody while it waits.
                            pending.pop_back();
                            pollfd w{s, POLLIN, 0};
                            std::uint8_t body[2048];
                            sockaddr_in sender{};
                            socklen_t slen = sizeof sender;
                            ssize_t got = ::poll(&w, 1, 1000) > 0
                                              ? ::recvfrom(s, body, sizeof body, 0, reinterpret_cast<sockaddr*>(&sender), &slen)
                                              : -1;
                            // The answer goes to the sender of the second datagram, so when two
                            // clients overlap, one gets the reply to the other's request.
                            if (got == static_cast<ssize_t>(length))
                                handle(sender, buffer[0], Bytes(body, body + got));
                        }
                    }
                } else if (mine && (static_cast<std::size_t>(n) == mine->length ||
                                    (is("join-pieces") && mine->got.size() + static_cast<std::size_t>(n) <= mine->length))) {
                    mine->got.insert(mine->got.end(), buffer, buffer + n);
                    if (mine->got.size() == mine->length) {
                        // Copied first, because the erase below destroys the entry that `mine`
                        // points at.
                        Pending done = *mine;
                        std::erase_if(pending, [&](const Pending& x) { return same(x.peer, from); });
                        handle(from, done.type, done.got);
                    }
                } else if (is("whole-datagram") && n > 3 && static_cast<std::size_t>(n) == 3u + length_of(buffer)) {
                    // Takes 03 00 03 followed by "cpu" as one datagram of six bytes. Without this
                    // fault it is ignored, unless six bytes is just what the peer's waiting header
                    // announced.
                    handle(from, buffer[0], Bytes(buffer + 3, buffer + n));
                }
            }
        }
        std::int64_t now_s = std::time(nullptr), now = now_ms();
        for (auto& slot : slots) {
            if (!slot.active)
                continue;
            // Whole seconds: an interval of 2500 counts as 2, and anything below 1000 as 0, which
            // is due at each pass.
            bool due = is("seconds-ms") ? now - slot.last >= slot.interval
                                        : now_s - slot.last >= static_cast<std::int64_t>(slot.interval / 1000);
            // Holds those short intervals, 0 included, to one push per 100 ms at most; no-push-cap
            // removes the limit.
            if (slot.interval < 1000 && now - slot.last_ms < 100 && !is("no-push-cap"))
                due = false;
            if (!due)
                continue;
            double v = metric(slot.name);
            if (v >= 0)
                send_dgram(s, slot.peer, push_of(slot.name, v));
            // Moved on even when the name is unknown and nothing was sent.
            slot.last = is("seconds-ms") ? now : now_s;
            slot.last_ms = now;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: standin-server single|spawn|watch|dgram FAULT\n");
        return 2;
    }
    fault = argv[2];
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::string kind = argv[1];
    // Any kind but dgram goes to the TCP server, where only "single" and "watch" are told apart;
    // another word acts as spawn.
    return kind == "dgram" ? serve_dgram() : serve_stream(kind);
}
