// gauge-bench: counts how many messages per second the datagram server delivers to one
// client, for a fixed time: PUSHes of a fast subscription, or with --flood the replies
// to a stream of metric requests.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "bench/flood_window.h"
#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/protocol.h"
#include "wire/terminal.h"

namespace {

constexpr std::int32_t TEST_DURATION_S = 30;
constexpr std::int64_t TEST_DURATION_US = std::int64_t{TEST_DURATION_S} * 1'000'000;
constexpr char TEST_METRIC[] = "cpu";
constexpr std::uint32_t SUB_INTERVAL_MS = 10;
// How often the progress line is rewritten.
constexpr std::int64_t PROGRESS_EVERY_US = 1'000'000;

// Every time here is microseconds on the monotonic clock, so that a step of the wall clock
// neither stretches nor cuts the run, nor falsifies its report.
struct Run {
    bool flood;
    bool progress;  // standard error is a terminal: show how the run is going
    std::int64_t start_us;
    std::int64_t latest_us;
    std::uint64_t received;
    bool progress_cleared;  // other output took the progress line's place
};

// A deadline that never comes.
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();

// When the next wait must end: at the earliest of the deadlines.
std::int64_t next_wake(std::initializer_list<std::int64_t> deadlines_us)
{
    return std::min(deadlines_us);
}

// The messages gauge-bench can get. It prints an ERROR text by its length and writes no
// terminator, so a text of the whole buffer fits.
constexpr Acceptable BENCH_GETS[] = {
    {MessageType::PONG, 0, 0},
    {MessageType::METRIC, VALUE_SIZE, VALUE_SIZE},
    {MessageType::PUSH, PUSH_MIN_LENGTH, PUSH_MAX_LENGTH},
    {MessageType::ERROR, 0, PAYLOAD_CAPACITY},
};

// Messages a second over `elapsed_us`.
double rate_of(std::uint64_t messages, std::int64_t elapsed_us)
{
    return elapsed_us > 0 ? static_cast<double>(messages) * 1e6 / static_cast<double>(elapsed_us) : 0.0;
}

// One line on standard error, rewritten in place: seconds so far, messages, rate.
void show_progress(const Run& run, std::int64_t elapsed_us)
{
    std::fprintf(stderr, "%s%lld/%d s  %llu messages  %.1f messages/second", ERASE_LINE,
                 static_cast<long long>(elapsed_us / 1'000'000), TEST_DURATION_S,
                 static_cast<unsigned long long>(run.received), rate_of(run.received, elapsed_us));
}

// Where flood mode's requests go.
struct Link {
    int sock;
    sockaddr_in server;
};

// Sends one request for the test metric, or a PING marker.
void send_request(void* link, bool marker)
{
    const Link& to = *static_cast<const Link*>(link);
    if (marker)
        send_to(to.sock, to.server, MessageType::PING);
    else
        send_to(to.sock, to.server, MessageType::METRIC_REQ, as_bytes(TEST_METRIC));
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
        // The progress line, if shown, makes room first; it is drawn again below.
        if (run.progress && !run.progress_cleared) {
            std::fputs(ERASE_LINE, stderr);
            run.progress_cleared = true;
        }
        std::printf("  [ERROR] %.*s\n", static_cast<int>(payload.size()), reinterpret_cast<const char*>(payload.data()));
        return true;
    default:
        return false;
    }
}

// When flood mode takes its requests in flight as lost, if no reply comes before then.
std::int64_t lost_deadline(const Run& run, const Window& w)
{
    return run.flood && w.count > 0 ? newest_sent_us(w) + w.rto_us : NEVER;
}

// Every wait is bounded by the time left, so a silent server never keeps the run going.
void measure(int sock, Run& run)
{
    const sockaddr_in server = server_address();
    std::array<PendingMessage, 1> pending{};
    std::uint8_t buffer[PAYLOAD_CAPACITY];
    std::uint8_t payload[PAYLOAD_CAPACITY];
    const std::int64_t end_us = run.start_us + TEST_DURATION_US;
    std::int64_t next_progress_us = run.progress ? run.start_us + PROGRESS_EVERY_US : NEVER;
    // Until a reply measures the round trip, a request waits as long as the timeout allows.
    Window window = fresh_window();
    Link link{sock, server};
    const FloodSender sender{send_request, &link};

    if (run.progress)
        show_progress(run, 0);
    if (run.flood)
        fill_window(window, sender, monotonic_us());
    for (;;) {
        std::int64_t now_us = monotonic_us();
        std::int64_t left_us = std::max<std::int64_t>(next_wake({end_us, lost_deadline(run, window), next_progress_us}) - now_us, 0);
        // select overwrites both, so they are rebuilt on every turn.
        timeval timeout{.tv_sec = left_us / 1'000'000, .tv_usec = left_us % 1'000'000};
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
        now_us = monotonic_us();
        // Only a wait that found nothing times requests out: replies already waiting are read first.
        if (ready == 0 && now_us >= lost_deadline(run, window)) {
            drop_lost(window);
            fill_window(window, sender, monotonic_us());
        } else if (ready > 0) {
            Datagram datagram;
            if (recv_datagram(sock, buffer, datagram) < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
                    return;
            } else if (same_endpoint(datagram.from, server)) {
                if (datagram.size == 0)
                    return;
                MessageHeader header;
                ReadOutcome length = assemble_message(pending, BENCH_GETS, datagram, now_us / 1000, header, payload);
                if (length < 0) {
                } else if (static_cast<MessageType>(header.type) == MessageType::PONG) {
                    if (run.flood && settle_marked(window, now_us))
                        fill_window(window, sender, monotonic_us());
                } else if (count_message(run, header, std::span(payload, static_cast<std::size_t>(length))) &&
                           run.flood) {
                    retire_answered(window, now_us);
                    fill_window(window, sender, monotonic_us());
                }
            }
        }
        run.latest_us = monotonic_us();
        if (run.progress) {
            if (run.progress_cleared || run.latest_us >= next_progress_us) {
                show_progress(run, run.latest_us - run.start_us);
                run.progress_cleared = false;
            }
            if (run.latest_us >= next_progress_us) {
                // A late wake-up skips the ticks it missed rather than catching up on them.
                next_progress_us += PROGRESS_EVERY_US * ((run.latest_us - next_progress_us) / PROGRESS_EVERY_US + 1);
            }
        }
        if (run.latest_us >= end_us)
            return;
    }
}

// The report's rate: the count over the whole seconds the duration line shows, so that the
// two lines agree however far past its end the run's last wake-up came. A run of no whole
// second has no rate.
double reported_rate(std::uint64_t messages, std::int64_t seconds)
{
    return seconds > 0 ? static_cast<double>(messages) / static_cast<double>(seconds) : 0.0;
}

void print_report(const Run& run)
{
    if (run.progress)
        std::fputs(ERASE_LINE, stderr);
    std::int64_t seconds = (run.latest_us - run.start_us) / 1'000'000;
    std::puts("\n=== Results ===");
    std::printf("Duration:      %lu seconds\n", static_cast<unsigned long>(seconds));
    std::printf("Messages received: %lu\n", static_cast<unsigned long>(run.received));
    std::printf("Throughput:    %.1f messages/second\n", reported_rate(run.received, seconds));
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
    Run run{argc > 1 && std::strcmp(argv[1], "--flood") == 0, ::isatty(2) == 1, 0, 0, 0, false};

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

    run.start_us = run.latest_us = monotonic_us();
    measure(sock.get(), run);

    if (!run.flood)
        send_to(sock.get(), server, MessageType::UNSUB);
    print_report(run);
    return 0;
}
