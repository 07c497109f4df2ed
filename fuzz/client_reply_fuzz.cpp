// A console client's handling of what the server sends, over both transports: METRIC, PUSH,
// ERROR, PONG, unknown types, short and over-long payloads, cut-off frames.
//
// Stream: the input is the byte stream itself, read by recv_message from a socket pair and
// shown by show_message in each client's dialect. Each message's output is compared with
// what its sent bytes call for, worked out here from the frame as sent, so a line built from
// bytes the message did not carry (the stale rest of a buffer, filled beforehand with a
// pattern no peer chose) shows up.
// Datagrams: the input is a run of datagrams, the server's and strangers', into
// take_datagram on a moving clock. The run is made twice, the strangers' bytes and the
// buffers' stale contents changed the second time: what the client shows must not change,
// and each message shown must again be what its own kept bytes call for.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/console.h"
#include "clients/session.h"
#include "wire/fd.h"
#include "wire/stream.h"
#include "fuzz/check.h"

namespace {

// Standard output, caught in memory for one run.
struct Capture {
    char* text = nullptr;
    std::size_t size = 0;
    std::size_t taken = 0;
    FILE* saved = stdout;

    Capture() { stdout = ::open_memstream(&text, &size); }
    ~Capture()
    {
        std::fclose(stdout);
        stdout = saved;
        std::free(text);
    }
    // What was printed since the last call.
    std::string take()
    {
        std::fflush(stdout);
        std::string out(text + taken, size - taken);
        taken = size;
        return out;
    }
};

std::string format_value(const char* format, const std::uint8_t* bytes)
{
    double value;
    std::memcpy(&value, bytes, sizeof value);
    char line[512];  // %.2f of the largest binary64 takes over 300 digits
    std::snprintf(line, sizeof line, format, value);
    return line;
}

std::string text_of(const std::uint8_t* bytes, std::size_t n)
{
    std::size_t end = 0;
    while (end < n && bytes[end] != 0)
        ++end;
    return {reinterpret_cast<const char*>(bytes), end};
}

// The line a message of `type` with these kept bytes calls for in `dialect`.
std::string line_for(std::uint8_t type, const std::uint8_t* p, std::size_t kept, Dialect dialect)
{
    switch (type) {
    case 0x02: return "  [PONG] server alive\n";
    case 0x04: return kept >= 8 ? format_value("  [METRIC] %.2f\n", p) : "";
    case 0xFF: return "  [ERROR] " + text_of(p, kept) + "\n";
    }
    if (type == 0x06 && dialect != Dialect::BASIC) {
        if (kept == 0 || kept < std::size_t{p[0]} + 9)
            return "";
        return "  [PUSH] " + text_of(p + 1, p[0]) + ": " + format_value("%.2f", p + 1 + p[0]) + "\n";
    }
    if (dialect == Dialect::FINAL)
        return "";
    char line[64];
    std::snprintf(line, sizeof line,
                  dialect == Dialect::LIVE ? "  [???] Unknown type 0x%02X\n" : "  [???] Unknown message type 0x%02X\n", type);
    return line;
}

void run_stream(const std::uint8_t* data, std::size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0)
        std::abort();
    Fd ours{pair[0]}, theirs{pair[1]};
    // The whole input fits the pair's buffer (inputs are capped below), so one write and a
    // shutdown leave the reader a finite stream.
    FUZZ_CHECK(::write(theirs.get(), data, size) == static_cast<ssize_t>(size));
    ::shutdown(theirs.get(), SHUT_WR);

    Capture out;
    std::size_t at = 0;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (int turn = 0;; ++turn) {
        std::memset(payload, 0xA0 + turn % 16, sizeof payload);
        MessageHeader header;
        ReadOutcome kept = recv_message(ours.get(), header, payload);
        // The frame as sent: the reader must take it exactly, or end where the input does.
        bool whole = size - at >= HEADER_SIZE &&
                     size - at - HEADER_SIZE >= (std::size_t{data[at + 1]} << 8 | data[at + 2]);
        FUZZ_CHECK((kept >= 0) == whole);
        if (kept < 0)
            break;
        std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
        const std::uint8_t* sent = data + at + HEADER_SIZE;
        FUZZ_CHECK(header.type == data[at] && header.length == length);
        FUZZ_CHECK(static_cast<std::size_t>(kept) == (length < PAYLOAD_CAPACITY ? length : PAYLOAD_CAPACITY - 1));
        FUZZ_CHECK(std::memcmp(payload, sent, static_cast<std::size_t>(kept)) == 0);
        at += HEADER_SIZE + length;

        // Each shows from its own copy: ERROR handling writes a terminator into the buffer.
        std::size_t n = static_cast<std::size_t>(kept);
        for (Dialect dialect : {Dialect::BASIC, Dialect::LIVE, Dialect::FINAL}) {
            std::uint8_t copy[PAYLOAD_CAPACITY];
            std::memcpy(copy, payload, sizeof copy);
            show_message(dialect, header, copy, n);
            FUZZ_CHECK(out.take() == line_for(header.type, sent, n, dialect));
        }
    }
    FUZZ_CHECK(out.take().empty());
}

// The datagram run; `variant` changes what must not matter. Returns what was shown.
std::string run_datagrams(const std::uint8_t* data, std::size_t size, int variant)
{
    ServerLink link{-1, true, server_address(), {}};
    std::memset(link.pending.data(), 0x30 + variant, sizeof link.pending);
    link.pending[0].active = false;
    std::int64_t now_ms = 5'000'000;
    std::string shown;
    Capture out;
    std::size_t at = 0;
    while (at < size) {
        std::uint8_t who = data[at++];
        switch (who >> 5) {
        case 7: now_ms += std::int64_t{who & 31} * 200; break;
        case 6: now_ms += who & 31; break;
        default: break;
        }
        std::size_t true_size = at < size ? data[at++] : 0;
        if (true_size >= 250 && size - at >= 2) {
            true_size = std::size_t{data[at]} << 8 | data[at + 1];
            at += 2;
        }
        std::uint8_t buffer[PAYLOAD_CAPACITY];
        std::size_t stored = std::min({true_size, sizeof buffer, size - at});
        true_size = std::max(true_size, stored);
        std::memcpy(buffer, data + at, stored);
        at += stored;

        Datagram datagram{server_address(), true_size, std::span<const std::uint8_t>(buffer, stored)};
        // A stranger: another port, or another host; its bytes differ from run to run.
        if (who & 1) {
            datagram.from.sin_port = htons(who & 2 ? 9998 : 40000);
            for (std::size_t i = 0; i < stored; ++i)
                buffer[i] ^= static_cast<std::uint8_t>(variant * 0x5A);
        } else if (who & 2) {
            datagram.from.sin_zero[0] = 7;  // the filler is no part of the server's address
        }

        MessageHeader header{};
        std::uint8_t payload[PAYLOAD_CAPACITY];
        std::memset(payload, 0x61 + variant, sizeof payload);
        std::size_t kept = 0;
        Reply reply = take_datagram(link, datagram, now_ms, header, payload, kept);
        if (who & 1)
            FUZZ_CHECK(reply == Reply::NOTHING);
        if (reply == Reply::END) {
            FUZZ_CHECK(true_size == 0);
            break;
        }
        if (reply != Reply::MESSAGE)
            continue;
        FUZZ_CHECK(kept < PAYLOAD_CAPACITY && kept <= header.length);
        std::uint8_t sent[PAYLOAD_CAPACITY];
        std::memcpy(sent, payload, kept);
        Dialect dialect = who & 4 ? Dialect::LIVE : Dialect::FINAL;
        show_message(dialect, header, payload, kept);
        std::string line = out.take();
        FUZZ_CHECK(line == line_for(header.type, sent, kept, dialect));
        shown += line;
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 100'000)
        return 0;
    if (data[0] & 1) {
        run_stream(data + 1, size - 1);
    } else {
        FUZZ_CHECK(run_datagrams(data + 1, size - 1, 0) == run_datagrams(data + 1, size - 1, 1));
    }
    return 0;
}
