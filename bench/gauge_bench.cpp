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
// Flood mode keeps this many requests in flight and sends one more for every reply.
constexpr int FLOOD_WINDOW = 32;
// Replies carry nothing that names their request, but the server answers in order: so
// behind every MARK_EVERY requests a PING goes out as a marker, and when its PONG comes,
// every request sent before it has been answered or is lost. Those not answered by then are
// taken as lost and their places given to new requests, at once. Until then a reply gives
// its place to a new request, whichever request it answered. A PONG is taken for the oldest
// marker still out, after those out longer than the retransmission timeout (below), which
// are taken as lost: so when a marker or its PONG was lost, a later PONG counts at worst for
// an earlier marker, which takes fewer requests as lost, never more.
//
// Where markers go unanswered too, a lost request shows only once its window falls silent:
// when nothing has come for the retransmission timeout after the latest request left,
// every request in flight is taken as lost, and the window is filled afresh. The
// timeout follows the measured round trip as TCP's does: the smoothed round trip plus four
// times its mean deviation, doubled while timeouts follow one another, and kept within
// these bounds: above the timer's own slack, and long enough that a server that answers
// nothing is sent 32 requests only every 50 ms.
constexpr int MARK_EVERY = 16;
// Markers out at once; while this many are out no further one is sent.
constexpr int MARKS_OUT = 8;
constexpr std::int64_t RTO_FLOOR_US = 200;
constexpr std::int64_t RTO_CEILING_US = 50'000;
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

// Flood mode's requests in flight, oldest first, by when each left, the markers out, and
// the estimate of the round trip that tells when a silent window is lost. A reply retires
// the oldest request.
struct Window {
    std::array<std::int64_t, FLOOD_WINDOW> sent_us;
    int oldest;
    int count;
    std::int64_t srtt_us;  // 0 until the first reply
    std::int64_t rttvar_us;
    std::int64_t rto_us;
    std::uint64_t sent;  // requests sent in all; sent - count of them are settled
    struct Mark {
        std::uint64_t after;  // `sent` as it left
        std::int64_t sent_us;
    };
    std::array<Mark, MARKS_OUT> marks;  // oldest first
    int oldest_mark;
    int marks_out;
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

// Sends requests until the window is full, each MARK_EVERY-th followed by a marker.
void fill_window(int sock, const sockaddr_in& server, Window& w)
{
    for (; w.count < FLOOD_WINDOW; ++w.count) {
        send_to(sock, server, MessageType::METRIC_REQ, as_bytes(TEST_METRIC));
        w.sent_us[static_cast<std::size_t>((w.oldest + w.count) % FLOOD_WINDOW)] = monotonic_us();
        if (++w.sent % MARK_EVERY == 0 && w.marks_out < MARKS_OUT) {
            send_to(sock, server, MessageType::PING);
            w.marks[static_cast<std::size_t>((w.oldest_mark + w.marks_out++) % MARKS_OUT)] = {w.sent, monotonic_us()};
        }
    }
}

std::int64_t oldest_sent_us(const Window& w)
{
    return w.sent_us[static_cast<std::size_t>(w.oldest)];
}

void retire_oldest(Window& w)
{
    w.oldest = (w.oldest + 1) % FLOOD_WINDOW;
    --w.count;
}

// A reply came at `now_us`: it retires the oldest request and measures the round trip. A
// request out for longer than the timeout may have been lost, its place taken by the reply
// to a later one: that measure is no round trip, and is not taken (Karn's rule, in TCP).
void retire_answered(Window& w, std::int64_t now_us)
{
    if (w.count == 0)
        return;
    std::int64_t sample = now_us - oldest_sent_us(w);
    retire_oldest(w);
    if (w.srtt_us != 0 && sample > w.rto_us)
        return;
    if (w.srtt_us == 0) {
        w.srtt_us = std::max<std::int64_t>(sample, 1);
        w.rttvar_us = sample / 2;
    } else {
        // The gains of 1/4 and 1/8 are TCP's.
        w.rttvar_us += (std::abs(w.srtt_us - sample) - w.rttvar_us) / 4;
        w.srtt_us += (sample - w.srtt_us) / 8;
    }
    w.rto_us = std::clamp(w.srtt_us + 4 * w.rttvar_us, RTO_FLOOR_US, RTO_CEILING_US);
}

void retire_oldest_mark(Window& w)
{
    w.oldest_mark = (w.oldest_mark + 1) % MARKS_OUT;
    --w.marks_out;
}

// A PONG came at `now_us`: the oldest marker out that is not overdue has been answered, so
// the requests sent before it that are still taken as in flight are lost. Returns whether
// any were.
bool settle_marked(Window& w, std::int64_t now_us)
{
    while (w.marks_out > 1 && now_us - w.marks[static_cast<std::size_t>(w.oldest_mark)].sent_us > w.rto_us)
        retire_oldest_mark(w);
    if (w.marks_out == 0)
        return false;
    std::uint64_t before = w.marks[static_cast<std::size_t>(w.oldest_mark)].after;
    retire_oldest_mark(w);
    std::uint64_t settled = w.sent - static_cast<std::uint64_t>(w.count);
    bool lost = false;
    for (; settled < before && w.count > 0; ++settled, lost = true)
        retire_oldest(w);
    return lost;
}

// Nothing came for a timeout after the latest request left. Replies come in the order
// their requests left, so every request in flight is lost: the window starts afresh. The
// timeout backs off, as TCP's does, until a reply measures the round trip again.
void drop_lost(Window& w)
{
    w.count = 0;
    // The markers are taken as lost with them: a PONG that still comes would count for a
    // later one.
    w.marks_out = 0;
    w.rto_us = std::min(w.rto_us * 2, RTO_CEILING_US);
}

std::int64_t newest_sent_us(const Window& w)
{
    return w.sent_us[static_cast<std::size_t>((w.oldest + w.count - 1) % FLOOD_WINDOW)];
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
    Window window{{}, 0, 0, 0, 0, RTO_CEILING_US, 0, {}, 0, 0};

    if (run.progress)
        show_progress(run, 0);
    if (run.flood)
        fill_window(sock, server, window);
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
            fill_window(sock, server, window);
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
                        fill_window(sock, server, window);
                } else if (count_message(run, header, std::span(payload, static_cast<std::size_t>(length))) &&
                           run.flood) {
                    retire_answered(window, now_us);
                    fill_window(sock, server, window);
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
