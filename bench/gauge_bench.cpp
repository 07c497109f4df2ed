// gauge-bench: counts how many messages per second the datagram server delivers to one
// client, for a fixed time: PUSHes of a fast subscription, or with --flood the replies
// to a stream of metric requests.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/protocol.h"

namespace {

constexpr std::int32_t TEST_DURATION_S = 30;
constexpr char TEST_METRIC[] = "cpu";
constexpr std::uint32_t SUB_INTERVAL_MS = 10;
// Flood mode keeps this many requests in flight and sends one more for every reply.
constexpr int FLOOD_WINDOW = 32;
// With no reply for this long, the requests in flight are taken as lost and sent anew.
constexpr int FLOOD_TOPUP_MS = 50;
// How often the progress line is rewritten.
constexpr std::int64_t PROGRESS_EVERY_MS = 1000;

struct Run {
    bool flood;
    bool progress;  // standard error is a terminal: show how the run is going
    std::time_t start;
    std::time_t latest;
    std::uint64_t received;
};

// Erases the terminal's current line, after a carriage return.
constexpr char ERASE_LINE[] = "\r\033[2K";

// One line on standard error, rewritten in place: seconds so far, messages, rate.
void show_progress(const Run& run, std::int64_t elapsed_ms)
{
    double rate = elapsed_ms > 0 ? static_cast<double>(run.received) * 1000.0 / static_cast<double>(elapsed_ms) : 0.0;
    std::fprintf(stderr, "%s%lld/%d s  %llu messages  %.1f messages/second", ERASE_LINE,
                 static_cast<long long>(elapsed_ms / 1000), TEST_DURATION_S,
                 static_cast<unsigned long long>(run.received), rate);
}

// Milliseconds on the calendar clock, the clock the run's length is counted on.
std::int64_t calendar_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void send_requests(int sock, const sockaddr_in& server, int count)
{
    for (int i = 0; i < count; ++i)
        send_to(sock, server, MessageType::METRIC_REQ, as_bytes(TEST_METRIC));
}

// Handles one complete message. Returns whether it answered a request of ours.
bool count_message(Run& run, MessageHeader header, std::span<const std::uint8_t> payload)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PUSH:
        ++run.received;
        return false;
    case MessageType::METRIC:
        if (run.flood)
            ++run.received;
        return true;
    case MessageType::ERROR:
        std::printf("  [ERROR] %.*s\n", static_cast<int>(payload.size()), reinterpret_cast<const char*>(payload.data()));
        return true;
    default:
        return false;
    }
}

// Every wait is bounded by the time left, so a silent server never keeps the run going.
void measure(int sock, Run& run)
{
    const sockaddr_in server = server_address();
    std::array<PendingMessage, 1> pending{};
    std::uint8_t buffer[PAYLOAD_CAPACITY];
    std::uint8_t payload[PAYLOAD_CAPACITY];
    const std::int64_t end_ms = (std::int64_t{run.start} + TEST_DURATION_S) * 1000;
    const std::int64_t started_ms = monotonic_ms();
    std::int64_t next_progress_ms = started_ms + PROGRESS_EVERY_MS;

    if (run.progress)
        show_progress(run, 0);
    if (run.flood)
        send_requests(sock, server, FLOOD_WINDOW);
    for (;;) {
        std::int64_t left = end_ms - calendar_ms();
        if (left < 0)
            left = 0;
        if (run.flood && left > FLOOD_TOPUP_MS)
            left = FLOOD_TOPUP_MS;
        if (run.progress)
            left = std::clamp<std::int64_t>(next_progress_ms - monotonic_ms(), 0, left);
        // select overwrites both, so they are rebuilt on every turn.
        timeval timeout{.tv_sec = left / 1000, .tv_usec = (left % 1000) * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        int ready = ::select(sock + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            if (run.progress)
                std::fputs(ERASE_LINE, stderr);
            std::perror("select");
            return;
        }
        if (ready == 0 && run.flood) {
            send_requests(sock, server, FLOOD_WINDOW);
        } else if (ready > 0) {
            Datagram datagram;
            if (recv_datagram(sock, buffer, datagram) < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
                    return;
            } else if (same_endpoint(datagram.from, server)) {
                if (datagram.size == 0)
                    return;
                MessageHeader header;
                // No terminator is ever written, so a 1024-byte text is kept whole.
                ReadOutcome kept =
                    assemble_message(pending, datagram, monotonic_ms(), header, payload, PayloadUse::BYTES);
                if (kept >= 0 && count_message(run, header, std::span(payload, static_cast<std::size_t>(kept))) &&
                    run.flood)
                    send_requests(sock, server, 1);
            }
        }
        if (run.progress) {
            std::int64_t now_ms = monotonic_ms();
            if (now_ms >= next_progress_ms) {
                show_progress(run, now_ms - started_ms);
                // A late wake-up skips the ticks it missed rather than catching up on them.
                next_progress_ms += PROGRESS_EVERY_MS * ((now_ms - next_progress_ms) / PROGRESS_EVERY_MS + 1);
            }
        }
        run.latest = std::time(nullptr);
        if (run.latest - run.start >= TEST_DURATION_S)
            return;
    }
}

void print_report(const Run& run)
{
    if (run.progress)
        std::fputs(ERASE_LINE, stderr);
    std::int64_t duration = run.latest - run.start;
    std::puts("\n=== Results ===");
    std::printf("Duration:      %lu seconds\n", static_cast<unsigned long>(duration));
    std::printf("Messages received: %lu\n", static_cast<unsigned long>(run.received));
    double rate = duration > 0 ? static_cast<double>(run.received) / static_cast<double>(duration) : 0.0;
    std::printf("Throughput:    %.1f messages/second\n", rate);
    std::puts(run.flood ? "(This is the rate of successful round-trips)" : "(UDP PUSH rate \u2014 best-effort)");
}

}  // namespace

int main(int argc, char** argv)
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Run run{argc > 1 && std::strcmp(argv[1], "--flood") == 0, ::isatty(2) == 1, 0, 0, 0};

    Fd sock{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (!sock.valid()) {
        std::perror("socket");
        return 1;
    }
    const sockaddr_in server = server_address();

    std::puts("=== UDP Metric Performance Test (Zarn) ===");
    std::printf("Server: 127.0.0.1:%d\n", METRIC_PORT);
    if (run.flood)
        std::printf("Mode: FLOOD (rapid get %s)\n", TEST_METRIC);
    else
        std::printf("Mode: SUBSCRIBE '%s' every %u ms\n", TEST_METRIC, SUB_INTERVAL_MS);
    std::printf("Test duration: %d seconds\n\n", TEST_DURATION_S);

    if (!run.flood) {
        std::uint8_t request[PAYLOAD_CAPACITY];
        std::size_t length = encode_subscribe(request, TEST_METRIC, SUB_INTERVAL_MS);
        send_to(sock.get(), server, MessageType::SUBSCRIBE, std::span(request, length));
        std::puts("Subscribed... counting PUSHes");
    }

    run.start = run.latest = std::time(nullptr);
    measure(sock.get(), run);

    if (!run.flood)
        send_to(sock.get(), server, MessageType::UNSUB);
    print_report(run);
    return 0;
}
