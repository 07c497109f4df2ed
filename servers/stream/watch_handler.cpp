// The push timer is the timeout of the connection's one wait, the log's: no thread is
// involved. The log can end the wait sooner (its lines fall due); the push keeps its time.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "servers/stream/answers.h"
#include "servers/stream/connection.h"
#include "servers/stream/handlers.h"
#include "servers/common/log.h"
#include "wire/clock.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/stream.h"

namespace watch {

namespace {

void subscribe(SubscriptionState& state, std::span<const std::uint8_t> payload, const char* from)
{
    SubscribeRequest request;
    // Too short for its own layout: the name or interval would be bytes of an earlier message.
    if (!decode_subscribe(payload, request))
        return;
    // A name too long to store leaves the previous one in force, the interval still applies.
    if (request.name.size() <= MAX_SUB_NAME) {
        std::memcpy(state.metric_name, request.name.data(), request.name.size());
        state.metric_name[request.name.size()] = '\0';
    }
    state.interval_ms = request.interval_ms;
    state.subscribed = true;
    log_line("  -> SUBSCRIBE '%s' every %u ms from %s\n", state.metric_name,
             static_cast<unsigned>(state.interval_ms), from);
}

// Whether a push of `size` bytes would leave at once: nothing older waits unsent and the
// peer's window has room for it. A push is a sample. One that would wait behind older
// bytes, or for a reader that has stopped or gone to open its window, is skipped rather
// than queued: the reader finds a fresh value when it catches up, and the kernel holds
// next to nothing for it. A socket that is not TCP (a socket pair) always has room.
bool push_would_leave(int fd, std::size_t size)
{
    tcp_info info{};
    socklen_t info_len = sizeof info;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) < 0 || ::ioctl(fd, SIOCOUTQ, &queued) < 0)
        return true;
    // A kernel older than the window's field leaves it out: then only what is unsent counts.
    bool window_known = info_len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
    return info.tcpi_notsent_bytes == 0 &&
           (!window_known || static_cast<std::size_t>(queued) + size <= info.tcpi_snd_wnd);
}

// The longest a child waits between tries at a push. Each push skipped doubles the wait
// for the next try, from the interval up to this; each push that leaves halves it again. A
// reader that has stopped, or a peer that has gone, costs its child a few wake-ups a
// second rather than one per interval, a reader whose acknowledgements come late (a delayed
// link, or one that reads nothing and acknowledges at leisure) about one per push that
// leaves, and a reader that catches up gets a fresh push within this and the interval
// again within a few pushes.
constexpr std::int64_t PUSH_RETRY_CEILING_US = 200'000;

// The most doublings of the wait that can matter: 2^18 us is past the ceiling.
constexpr int MOST_BACKOFF = 18;

// How long to wait for the next push: the interval doubled `backoff` times, up to
// PUSH_RETRY_CEILING_US, never less than the interval.
std::int64_t push_wait_us(const SubscriptionState& state, int backoff)
{
    std::int64_t interval = std::int64_t{state.interval_ms} * 1000;
    std::int64_t wait = interval;
    for (int i = 0; i < backoff && wait < PUSH_RETRY_CEILING_US; ++i)
        wait *= 2;
    return std::max(interval, std::min(wait, PUSH_RETRY_CEILING_US));
}

// A subscription with an interval of 0 waits without a bound, like no subscription.
bool wants_push_timer(const SubscriptionState& state)
{
    return state.subscribed && state.interval_ms != 0;
}

}  // namespace

int push_metric(int fd, const SubscriptionState& state, const char* to)
{
    double value = get_metric(state.metric_name);
    if (value < 0)
        return 0;
    std::uint8_t push[1 + MAX_SUB_NAME + VALUE_SIZE];
    std::size_t length = encode_push(push, state.metric_name, value);
    if (send_message(fd, MessageType::PUSH, std::span(push, length)) < 0)
        return -1;
    log_line("  -> PUSH '%s' to %s\n", state.metric_name, to);
    return 0;
}

int handle_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length,
                   SubscriptionState& state, const char* from)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::SUBSCRIBE:
        subscribe(state, payload.first(length), from);
        return 0;
    case MessageType::UNSUB:
        state.subscribed = false;
        log_line("  <- UNSUB from %s\n", from);
        return 0;
    default:
        return answer_message(fd, header, payload, length, from);
    }
}

void handle_client(int fd, const sockaddr_in& peer)
{
    Fd conn{fd};
    char from[INET_ADDRSTRLEN];
    name_peer_and_log_connected(peer, from);
    (void)bound_receive_for_log(fd);
    SubscriptionState state{};
    StreamBuffer in{};
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    // When the subscription is due (monotonic µs), set afresh at the first wait after each
    // message and each push (-1 until then): a wait the log ends sooner keeps it.
    std::int64_t push_at_us = -1;
    int backoff = 0;  // doublings of the wait: up for each push skipped, down for each that leaves
    for (;;) {
        ReadOutcome length = take_frame(in, header, payload);
        if (length >= 0) {
            if (handle_message(fd, header, payload, static_cast<std::size_t>(length), state, from) < 0)
                break;
            push_at_us = -1;
            continue;
        }
        // Only a subscription needs the timed wait. A frame that has begun is read to its
        // end first, as a plain read would: no push goes out in the middle of one.
        bool timed = wants_push_timer(state) && !holds_bytes(in);
        if (!timed) {
            if (fill_while_logging(in, fd) < 0)
                break;
            continue;
        }
        std::int64_t now_us = monotonic_us();
        if (push_at_us < 0)
            push_at_us = now_us + push_wait_us(state, backoff);
        // Rounded up, so that the wait never ends before the push is due.
        std::int64_t left_ms = (push_at_us - now_us + 999) / 1000;
        int ready = await_readable(fd, static_cast<int>(left_ms < 0 ? 0 : left_ms < INT_MAX ? left_ms : INT_MAX));
        if (ready < 0)
            break;
        if (ready > 0) {
            if (fill_buffer(in, fd) < 0)
                break;
            continue;
        }
        if (monotonic_us() < push_at_us)
            continue;
        if (!push_would_leave(fd, HEADER_SIZE + 1 + std::strlen(state.metric_name) + VALUE_SIZE)) {
            backoff = std::min(backoff + 1, MOST_BACKOFF);
        } else {
            backoff = std::max(backoff - 1, 0);
            if (push_metric(fd, state, from) < 0)
                break;
        }
        push_at_us = -1;
    }
    conn.reset();
    log_line("[-] Disconnected from %s\n", from);
}

}  // namespace watch
