// A stand-in console client for the prober's own tests: a small right implementation of
// each of the four client kinds, with one wrong behaviour chosen on its command line, as a
// real implementer might get it wrong. Test-only; the project's clients keep no such switch.
//   standin-client KIND FAULT     KIND: basic live stream dgram; FAULT: none or one below.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Both are set once in main from the arguments and steer everything after. is() compares the fault
// by exact text, so a name that no test mentions behaves like "none".
std::string fault = "none", kind;
bool is(const char* f) { return fault == f; }
using Bytes = std::vector<std::uint8_t>;

// Monotonic time, so a change of the wall clock can't stretch or cut a deadline. Only differences
// between two readings mean anything.
std::int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

int sock = -1;
bool dgram = false;
sockaddr_in server{};
// Used over TCP only. A recv may end in the middle of a message, and the tail stays here until
// later bytes complete it.
Bytes in;          // stream bytes not yet taken
// Raised by run_line for a ping or a get, lowered by show for a PONG, METRIC or ERROR. Pushes
// leave it alone, as they answer no request. main's closing wait runs while it is above zero.
int outstanding = 0;  // requests sent and not yet answered
// Raised by show for each message, pushes included. The lock-step wait in run_line watches for it
// to change.
int messages = 0;     // messages taken from the server so far

// Flushed each time, because stdout into a pipe is otherwise held back in a full buffer and the
// reader would not see the prompt or the answer in time.
void out(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void send_message(std::uint8_t type, const Bytes& payload)
{
    std::size_t n = payload.size();
    // The length goes high byte first: 300 is 0x012C, so the header ends in 01 2C.
    std::uint8_t head[3] = {type, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    if (dgram) {
        ::sendto(sock, head, 3, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        // Over UDP the payload is a datagram of its own. With no payload none is sent, since an
        // empty datagram has a meaning of its own: take_from_server reads one as the peer leaving.
        if (n)
            ::sendto(sock, payload.data(), n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        return;
    }
    Bytes all(head, head + 3);
    all.insert(all.end(), payload.begin(), payload.end());
    ::send(sock, all.data(), all.size(), MSG_NOSIGNAL);
}

// Needs eight readable bytes at b. They are copied out because a pushed value follows a name of
// any length and so may be unaligned. The bytes are taken in the host's own order. With value-be
// they are reversed first, and on a little-endian host 50.0 then shows as 0.00.
double value_of(const std::uint8_t* b)
{
    std::uint8_t copy[8];
    std::memcpy(copy, b, 8);
    if (is("value-be"))
        std::reverse(copy, copy + 8);
    double v;
    std::memcpy(&v, copy, 8);
    return v;
}

std::string fmt(const char* f, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

// Shows one message in this kind's manner.
void show(std::uint8_t type, const Bytes& p)
{
    std::string line;
    // These two kinds show no text for an unknown type, only a fresh prompt. run_line makes the
    // same split for the wording of an unknown command.
    bool final = kind == "stream" || kind == "dgram";
    ++messages;
    if (type == 0x02) {
        line = is("pong-one-space") ? " [PONG] server alive\n" : "  [PONG] server alive\n";
    } else if (type == 0x04) {
        // A METRIC with fewer than eight bytes leaves the line empty. With decode-short the
        // missing bytes count as zero and a number is shown all the same.
        if (p.size() >= 8 || is("decode-short")) {
            std::uint8_t v[8] = {};
            std::memcpy(v, p.data(), std::min<std::size_t>(8, p.size()));
            line = fmt("  [METRIC] %.2f\n", value_of(v));
        }
    } else if (type == 0x06 && kind != "basic") {
        // The first byte is the name's length, then come the name and eight bytes of value. For
        // "cpu" that makes 3 + 9 = 12 bytes, with the value starting at offset 4. Bytes past the
        // value are ignored.
        if (!p.empty() && p.size() >= p[0] + 9u)
            line = "  [PUSH] " + std::string(p.begin() + 1, p.begin() + 1 + p[0]) + fmt(": %.2f\n", value_of(p.data() + 1 + p[0]));
    } else if (type == 0xFF) {
        // At most 1023 bytes of the text are shown. The fault drops the last one, so "Unknown
        // metric" shows as "Unknown metri".
        std::size_t n = std::min<std::size_t>(p.size(), 1023);
        if (is("error-off-by-one") && n > 0)
            --n;
        line = "  [ERROR] " + std::string(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)) + "\n";
    } else if (!final) {
        char text[64];
        std::snprintf(text, sizeof text, kind == "basic" ? "  [???] Unknown message type 0x%02X\n" : "  [???] Unknown type 0x%02X\n", type);
        line = text;
    }
    if (type == 0x02 || type == 0x04 || type == 0xFF)
        outstanding = std::max(0, outstanding - 1);
    // basic needs no prompt here, as run_line prints it after the answer. live starts a new line
    // below the prompt already on screen. The others return to column one and erase that prompt,
    // then draw it again; no-erase leaves this out for pushes only.
    if (kind == "basic")
        out(line);
    else if (kind == "live")
        out("\n" + line + "> ");
    else
        out((is("no-erase") && type == 0x06 ? std::string() : std::string("\r\033[2K")) + line + "> ");
}

// Reads the two length bytes after the type, so h must hold three. With length-le the bytes 00 08
// give 2048 in place of 8.
std::uint16_t length_of(const std::uint8_t* h)
{
    return is("length-le") ? static_cast<std::uint16_t>(h[1] | h[2] << 8) : static_cast<std::uint16_t>(h[1] << 8 | h[2]);
}

// Over UDP: a header awaiting its payload, from the server only.
bool waiting = false;
// These fields describe the awaited payload and mean something only while `waiting` is true.
std::uint8_t wait_type = 0;
std::size_t wait_length = 0;
Bytes joined;
std::int64_t wait_deadline = 0;

// Tells a header from a three-byte payload: the text "abc" starts with 0x61, which is no type
// here, so it is not taken for a header. A push runs from 9 bytes (empty name) to 264, which is 1
// + 255 + 8.
bool client_gets(std::uint8_t type, std::size_t length)
{
    switch (type) {
    case 0x02: return length == 0;
    case 0x04: return length == 8;
    case 0x06: return length >= 9 && length <= 264;
    case 0xFF: return length <= 1023;
    default: return false;
    }
}

// Reads what the server sent and shows every whole message. False when the server is gone.
bool take_from_server()
{
    std::uint8_t buffer[4096];
    // The UDP side handles at most one datagram per call. True means carry on, even when nothing
    // was shown.
    if (dgram) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return true;
        // The socket is never connected over UDP, so the kernel hands over datagrams from any
        // sender. Both port and address must match.
        if (from.sin_port != server.sin_port || from.sin_addr.s_addr != server.sin_addr.s_addr)
            return true;
        if (n == 0)
            return false;
        // Expiry comes before the datagram is judged, so a late payload can't complete a header
        // older than a second.
        if (waiting && now_ms() > wait_deadline)
            waiting = false;
        // Headers are tried first, so a new valid header replaces one still waiting for its
        // payload.
        if (n == 3 && client_gets(buffer[0], length_of(buffer))) {
            std::size_t length = length_of(buffer);
            if (length == 0) {
                waiting = false;
                show(buffer[0], {});
            } else {
                waiting = true;
                wait_type = buffer[0];
                wait_length = length;
                joined.clear();
                wait_deadline = now_ms() + 1000;
            }
        } else if (is("whole-datagram") && n > 3 && static_cast<std::size_t>(n) == 3u + length_of(buffer)) {
            // Under this fault header and payload may share a datagram, such as 3 + 8 = 11 bytes
            // for a METRIC.
            waiting = false;
            show(buffer[0], Bytes(buffer + 3, buffer + n));
        } else if (waiting && (static_cast<std::size_t>(n) == wait_length ||
                               (is("join-pieces") && joined.size() + static_cast<std::size_t>(n) <= wait_length))) {
            // Without join-pieces the datagram already has the exact length, so `joined` is full
            // at once. With it, pieces of 5 and 3 bytes add up to a value of 8.
            joined.insert(joined.end(), buffer, buffer + n);
            if (joined.size() == wait_length) {
                waiting = false;
                show(wait_type, joined);
            }
        }
        return true;
    }
    // This call may block, so callers poll first. Zero means the server closed and a negative
    // result is an error; both count as gone.
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    in.insert(in.end(), buffer, buffer + n);
    // One read can bring several messages, or less than one. The loop stops at the first
    // incomplete one and leaves its bytes in `in`.
    while (in.size() >= 3) {
        std::size_t length = length_of(in.data());
        if (in.size() < 3 + length)
            break;
        // Payload and type are copied out before the erase, which moves the remaining bytes to the
        // front.
        Bytes p(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        std::uint8_t type = in[0];
        in.erase(in.begin(), in.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        show(type, p);
    }
    return true;
}

// Waits for the server for at most `ms`; false when it went away.
bool wait_server(int ms)
{
    pollfd p{sock, POLLIN, 0};
    // A timeout or a failed poll counts as the server still being there; only take_from_server can
    // say otherwise.
    if (::poll(&p, 1, ms) <= 0)
        return true;
    return take_from_server();
}

// One line of input; false when it ends the session.
bool run_line(std::string line)
{
    bool final = kind == "stream" || kind == "dgram";
    bool asks = false;
    if (is("mute"))
        return true;  // reads every line and does nothing with it
    // Makes "quit " end the session, where the exact comparison below would call it an unknown
    // command.
    if (is("trim-trailing"))
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
    if (line == "quit") {
        if (is("extra-at-quit"))
            send_message(0x01, {});  // one more PING on the way out
        return false;
    }
    if (line == "ping") {
        send_message(0x01, {});
        asks = true;
    } else if (line.rfind("get ", 0) == 0) {
        // The rest of the line is the name just as typed, spaces included. "get " sends an empty
        // name, while "get" alone is an unknown command.
        std::string name = line.substr(4);
        send_message(0x03, Bytes(name.begin(), name.end()));
        asks = true;
    } else if (kind != "basic" && line.rfind("sub ", 0) == 0) {
        std::vector<std::string> words;
        std::size_t at = 4;
        // Splits on runs of spaces, so "sub  cpu   500" gives "cpu" and "500". Trailing spaces add
        // no empty word.
        while (at < line.size()) {
            while (at < line.size() && line[at] == ' ')
                ++at;
            std::size_t end = line.find(' ', at);
            if (end == std::string::npos)
                end = line.size();
            if (end > at)
                words.push_back(line.substr(at, end - at));
            at = end;
        }
        // One word is an unknown command and no word at all prints nothing. Words after the second
        // are ignored.
        if (words.size() == 1) {
            out(final ? "  Unknown command: '" + line + "'\n" : "  Unknown command.\n");
        } else if (words.size() >= 2) {
            std::uint32_t v = static_cast<std::uint32_t>(std::atoi(words[1].c_str()));
            Bytes p{static_cast<std::uint8_t>(words[0].size())};
            p.insert(p.end(), words[0].begin(), words[0].end());
            // High byte first: 500 goes out as 00 00 01 F4, or as F4 01 00 00 with interval-le.
            for (int i = 0; i < 4; ++i)
                p.push_back(static_cast<std::uint8_t>(is("interval-le") ? v >> (8 * i) : v >> (24 - 8 * i)));
            // `asks` stays false here, so neither the lock-step wait nor the closing wait expects
            // an answer to a subscription.
            send_message(0x05, p);
            char text[320];
            std::snprintf(text, sizeof text, "  Subscribed to '%s' every %u ms\n", words[0].c_str(), v);
            out(text);
        }
    } else if (final && line == "unsub") {
        send_message(0x07, {});
        out("  Unsubscribed (push stopped)\n");
    } else if (final && line.empty()) {
    } else {
        out(final ? "  Unknown command: '" + line + "'\n" : "  Unknown command.\n");
    }
    if (asks)
        ++outstanding;
    if (kind == "basic" || is("lock-step")) {
        if (asks) {
            // Lock-step: one message answers the request.
            pollfd p{sock, POLLIN, 0};
            // Waits without limit until show has counted a message. A partial TCP read counts none
            // and loops again. Under the lock-step fault a push also ends the wait.
            for (int before = messages; messages == before;) {
                if (::poll(&p, 1, -1) <= 0 || !take_from_server())
                    return false;
            }
        }
        if (kind == "basic")
            out("> ");
    }
    // Printed at once, without waiting for an answer; show draws the prompt again when one
    // arrives.
    if (kind != "basic")
        out("> ");
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: standin-client basic|live|stream|dgram FAULT\n");
        return 2;
    }
    kind = argv[1];
    fault = argv[2];
    dgram = kind == "dgram";
    server.sin_family = AF_INET;
    server.sin_port = htons(9999);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sock = ::socket(AF_INET, dgram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (!dgram && ::connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) {
        std::perror("connect");
        return 1;
    }
    out("Connected (stand-in " + kind + " client)\n\n");
    if (kind != "live")
        out("> ");
    // Input not yet ended by a newline. Whatever is left here when input closes is dropped, not
    // run.
    std::string pending;
    bool going = true, gone = false;
    while (going) {
        pollfd p[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
        // With one descriptor watched, the server is read only inside run_line, so a close goes
        // unnoticed until the next request.
        int watched = kind == "basic" || is("lock-step") ? 1 : 2;
        if (::poll(p, static_cast<nfds_t>(watched), -1) < 0)
            break;
        // Errors and hang-ups also lead to a read, as it is the read that tells whether the server
        // is gone.
        if (watched == 2 && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) && !take_from_server()) {
            gone = true;
            break;
        }
        // A closed pipe with no data left may report only POLLHUP; the read then returns 0 and
        // ends the loop.
        if (!(p[0].revents & (POLLIN | POLLHUP)))
            continue;
        char buffer[1024];
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // `going` is tested first, so lines that arrived in the same read after "quit" are not
        // run.
        for (std::size_t nl; going && (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            going = run_line(line);
        }
    }
    // The reply wait: answers to requests sent, for about a second in all.
    if (!gone && kind != "basic" && !is("no-reply-wait")) {
        // The end is fixed once, so pushes arriving meanwhile can't prolong the wait.
        std::int64_t end = now_ms() + 1000;
        while (outstanding > 0 && now_ms() < end) {
            if (!wait_server(static_cast<int>(end - now_ms())))
                break;
        }
    }
    out(kind == "basic" ? "Disconnected.\n" : "\nDisconnected.\n");
    ::close(sock);
    return 0;
}
