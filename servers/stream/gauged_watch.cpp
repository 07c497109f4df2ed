// gauged-watch: the forking server with subscriptions. Besides answering PING and
// METRIC_REQ, a connection may SUBSCRIBE to one metric; the child then pushes it each
// time the client has been silent for the interval, until UNSUB or the end of the
// connection. The push timer is the timeout of the child's select: no timer, thread or
// signal is involved.
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "servers/stream/serve.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

// One per connection, all zero at the start. A new SUBSCRIBE replaces the previous one.
struct SubscriptionState {
    bool subscribed;
    std::uint32_t interval_ms;
    char metric_name[64];
};
static_assert(sizeof SubscriptionState::metric_name > MAX_SUB_NAME);

// Sends the subscribed metric as one PUSH. A name the catalogue does not know sends
// nothing. Returns -1 when the push could not be sent.
int push_metric(int fd, const SubscriptionState& state, const char* to)
{
    double value = get_metric(state.metric_name);
    if (value < 0)
        return 0;
    std::uint8_t push[1 + MAX_SUB_NAME + VALUE_SIZE];
    std::size_t length = encode_push(push, state.metric_name, value);
    if (send_message(fd, MessageType::PUSH, std::span(push, length)) < 0)
        return -1;
    std::printf("  -> PUSH '%s' to %s\n", state.metric_name, to);
    return 0;
}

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
    std::printf("  -> SUBSCRIBE '%s' every %u ms from %s\n", state.metric_name,
                static_cast<unsigned>(state.interval_ms), from);
}

// Acts on a subscription message, or answers any other as gauged-spawn does. Returns -1
// when an answer could not be sent.
int answer_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length,
                   SubscriptionState& state, const char* from)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::SUBSCRIBE:
        subscribe(state, payload.first(length), from);
        return 0;
    case MessageType::UNSUB:
        state.subscribed = false;
        std::printf("  <- UNSUB from %s\n", from);
        return 0;
    default:
        return answer_logged_request(fd, header, payload, length, from);
    }
}

void handle_client(int fd, const sockaddr_in& peer)
{
    Fd conn{fd};
    char from[INET_ADDRSTRLEN];
    log_connected(peer, from);
    SubscriptionState state{};
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (;;) {
        // Both are rebuilt every turn: select overwrites them, and any message from the
        // client restarts the full interval.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{};
        timeval* bound = nullptr;
        if (state.subscribed && state.interval_ms != 0) {
            timeout.tv_sec = static_cast<time_t>(state.interval_ms / 1000);
            timeout.tv_usec = static_cast<suseconds_t>(state.interval_ms % 1000 * 1000);
            bound = &timeout;
        }
        int ready = ::select(fd + 1, &readable, nullptr, nullptr, bound);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            break;
        }
        if (ready == 0) {
            if (state.subscribed && push_metric(fd, state, from) < 0)
                break;
            continue;
        }
        ReadOutcome length = recv_message(fd, header, payload);
        if (length < 0 || answer_message(fd, header, payload, static_cast<std::size_t>(length), state, from) < 0)
            break;
    }
    conn.reset();
    std::printf("[-] Disconnected from %s\n", from);
}

}  // namespace

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    return run_forking_server("Metric server (fork() + SUBSCRIBE/PUSH with select()) listening on port %d\n"
                              "Available metrics: cpu, memory, disk, loadavg, uptime\n"
                              "Commands: ping, get <metric>, sub <metric> <ms>\n\n",
                              handle_client);
}
