#include "clients/console.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/metric.h"

int prepare_console()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return -1;
    }
    // The buffering mode has to be set before anything is written to standard output, so this
    // belongs ahead of the first banner line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return 0;
}

int connect_to_server()
{
    Fd sock{::socket(AF_INET, SOCK_STREAM, 0)};
    if (!sock.valid()) {
        std::perror("socket");
        return -1;
    }
    sockaddr_in addr = server_address();
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("connect");
        return -1;
    }
    // Until here the Fd closes the socket on every early return; release hands that duty to the
    // caller.
    return sock.release();
}

void print_banner(const char* to, const char* client, const char* commands)
{
    std::printf("Connected to %s:%d (%s)\n", to, METRIC_PORT, client);
    std::puts("\n--- Wire overhead comparison ---");
    std::printf("Our protocol (METRIC_REQ 'cpu'):  %d bytes\n", 6);
    std::puts("Equivalent HTTP GET:              77 bytes");
    std::puts("HTTP is ~13x larger\n");
    std::printf("Commands: %s\n", commands);
    std::fputs("Metrics:  ", stdout);
    for (std::size_t i = 0; i < std::size(METRIC_CATALOGUE); ++i)
        std::printf("%s%.*s", i == 0 ? "" : ", ", static_cast<int>(METRIC_CATALOGUE[i].name.size()),
                    METRIC_CATALOGUE[i].name.data());
    std::puts("\n");
}

void print_final_banner(const char* to)
{
    print_banner(to, "FINAL clean Zarn demo client", "ping | get <metric> | sub <metric> <ms> | unsub | quit");
}

void show_message(Dialect dialect, MessageHeader header, std::span<std::uint8_t> payload, std::size_t kept)
{
    double value;
    PushMessage push;
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PONG:
        std::puts("  [PONG] server alive");
        return;
    case MessageType::METRIC:
        if (decode_metric(payload.first(kept), value))
            std::printf("  [METRIC] %.2f\n", value);
        return;
    case MessageType::ERROR:
        payload[kept] = 0;
        std::printf("  [ERROR] %s\n", reinterpret_cast<const char*>(payload.data()));
        return;
    case MessageType::PUSH:
        if (dialect == Dialect::BASIC)
            break;
        // The name shows as text does, up to its first zero byte.
        if (decode_push(payload.first(kept), push))
            std::printf("  [PUSH] %.*s: %.2f\n", static_cast<int>(::strnlen(push.name.data(), push.name.size())),
                        push.name.data(), push.value);
        return;
    default:
        break;
    }
    if (dialect == Dialect::BASIC)
        std::printf("  [???] Unknown message type 0x%02X\n", header.type);
    else if (dialect == Dialect::LIVE)
        std::printf("  [???] Unknown type 0x%02X\n", header.type);
}

void print_prompt()
{
    std::fputs("> ", stdout);
    std::fflush(stdout);
}

bool fill_lines(LineReader& reader, int fd)
{
    if (reader.at_end)
        return false;
    // next_line never leaves a full buffer behind, so there is always room.
    std::size_t room = LINE_CAPACITY - 1 - reader.length;
    ssize_t n;
    do
        n = ::read(fd, reader.pending + reader.length, room);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    // A read of 0 bytes is taken as the end of input. With no room left, read would also return 0
    // and end the input early, which is why the buffer must never be full here.
    if (n == 0)
        reader.at_end = true;
    reader.length += static_cast<std::size_t>(n);
    return true;
}

// With "ping\nget" pending, the first call gives "ping" (keep 4, take 5) and leaves "get". The
// second returns false until more bytes arrive, or gives "get" once input has ended.
bool next_line(LineReader& reader, char (&line)[LINE_CAPACITY])
{
    const char* feed = static_cast<const char*>(std::memchr(reader.pending, '\n', reader.length));
    std::size_t take;     // bytes leaving the reader
    std::size_t keep;     // of those, bytes of the line itself
    if (feed) {
        keep = static_cast<std::size_t>(feed - reader.pending);
        take = keep + 1;
    } else if (reader.length == LINE_CAPACITY - 1 || (reader.at_end && reader.length > 0)) {
        keep = take = reader.length;
    } else {
        return false;
    }
    std::memcpy(line, reader.pending, keep);
    line[keep] = '\0';
    reader.length -= take;
    // The two ranges can overlap, so this must be memmove, not memcpy.
    std::memmove(reader.pending, reader.pending + take, reader.length);
    return true;
}

bool lines_exhausted(const LineReader& reader)
{
    return reader.at_end && reader.length == 0;
}

void cut_line(std::string_view& text, char (&line)[LINE_CAPACITY])
{
    std::size_t feed = text.find('\n');
    // Without a line feed, find gives npos, the largest size, so one of the other two limits
    // decides. For "get cpu\n", keep is 7 and 8 characters leave the text.
    std::size_t keep = std::min({feed, text.size(), LINE_CAPACITY - 1});
    std::memcpy(line, text.data(), keep);
    line[keep] = '\0';
    // A full piece leaves its line feed behind, to end the next (empty) line, as fgets does.
    text.remove_prefix(keep == feed && keep < LINE_CAPACITY - 1 ? keep + 1 : keep);
}

namespace {

// Takes the next run of non-spaces off the front of `rest`. From "  cpu 500" it returns "cpu" and
// leaves " 500"; an empty token means nothing but spaces was left. Nothing is copied: tokens point
// into the caller's text.
std::string_view next_token(std::string_view& rest)
{
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    // Uses the token's size, not `end`, which is npos when the token runs to the end of the text.
    rest.remove_prefix(token.size());
    return token;
}

// atoi as glibc has it: strtol's reading, saturated at the limits of long, cut to int.
std::int32_t to_int_like_atoi(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    unsigned long long magnitude = 0;
    // The negative range reaches one further than the positive, so its magnitude limit is LONG_MAX
    // + 1, computed unsigned to avoid overflow.
    const unsigned long long limit = negative ? 0ULL + LONG_MAX + 1 : LONG_MAX;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so magnitude never passes the limit. With a limit of
        // 9223372036854775807, 922337203685477580 may still take a 7, but an 8 saturates.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    long value = negative ? static_cast<long>(0ULL - magnitude) : static_cast<long>(magnitude);
    // Keeps the low 32 bits: with a 64-bit long, "4294967297" becomes 1 and a saturated positive
    // value becomes -1. Text without digits gives 0.
    return static_cast<std::int32_t>(value);
}

}  // namespace

bool parse_sub_args(std::string_view rest, SubArgs& out)
{
    out.name = next_token(rest);
    std::string_view interval = next_token(rest);
    if (out.name.empty() || interval.empty())
        return false;
    // "-1" thus becomes 4294967295, and "abc" becomes 0 and still counts as an interval. Anything
    // after the second token is ignored.
    out.interval_ms = static_cast<std::uint32_t>(to_int_like_atoi(interval));
    return true;
}

// Whole-line commands must match exactly, so "ping " with a trailing space is UNKNOWN, as is "sub"
// without one. "get " alone is a GET with an empty argument.
Command parse_command(std::string_view line)
{
    Command cmd{CommandKind::UNKNOWN, {}, {}};
    if (line == "quit")
        cmd.kind = CommandKind::QUIT;
    else if (line == "ping")
        cmd.kind = CommandKind::PING;
    else if (starts_with(line, "get ")) {
        cmd.kind = CommandKind::GET;
        cmd.argument = line.substr(4);
    } else if (starts_with(line, "sub ")) {
        bool complete = parse_sub_args(line.substr(4), cmd.sub);
        // parse_sub_args fills in the name even when it fails, which tells the two errors apart:
        // "sub cpu" lacks its interval, "sub   " its name.
        cmd.kind = complete ? CommandKind::SUB : cmd.sub.name.empty() ? CommandKind::SUB_NO_NAME
                                                                      : CommandKind::SUB_NO_INTERVAL;
    } else if (line == "unsub")
        cmd.kind = CommandKind::UNSUB;
    else if (line.empty())
        cmd.kind = CommandKind::EMPTY;
    return cmd;
}
