// libgauge: the protocol's client side for other programs, over wire/. Everything a
// handle knows lives in its struct; nothing is global, nothing is printed.
//
// A handle keeps at most one request in flight. What comes in goes through one door,
// take_message: a reply completes the request (or, over TCP, is skipped as the answer of
// one given up), a push joins the queue. The blocking calls are a start, then turns of
// take_available and a poll(2) until the request is done or its time is up.
#include "lib/gauge.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

constexpr std::size_t PUSH_QUEUE = 64;
constexpr int NO_TIMEOUT_SET = -2;
static_assert(GAUGE_TEXT_MAX == TEXT_MAX_LENGTH);
static_assert(GAUGE_SUBSCRIBE_NAME_MAX == MAX_SUB_NAME);

// What the request in flight waits for. A SUBSCRIBE or UNSUB is followed by a PING whose
// PONG says the server has read it.
enum class Awaiting { NOTHING, PONG, METRIC, SUBSCRIBED, UNSUBSCRIBED };

// Which socket a message came from: over TCP both are the connection.
enum class Via { REQUESTS, PUSHES };

struct Request {
    Awaiting awaiting;
    bool done;
    bool unknown_type;  // "Unknown message type" came before the barrier's PONG
    gauge_event result;
};

}  // namespace

struct gauge {
    gauge_transport transport;
    sockaddr_in server;
    Fd events;    // epoll: the descriptor gauge_fd gives
    Fd requests;  // TCP: the connection; UDP: the socket requests go out on
    Fd pushes;    // UDP only: the socket the subscription was made from
    StreamBuffer in;                           // TCP: what has come and no message has taken
    PendingMessage request_wait[1];            // UDP: a header awaiting its payload, per socket
    PendingMessage push_wait[1];
    char socket_metric[GAUGE_TEXT_MAX + 1];    // UDP: the one metric `requests` has asked for
    bool socket_asked;                         // ... once it has asked for one
    int owed;                                  // TCP: answers still to come for requests given up
    bool subscribed;
    bool spent;                                // TCP: the connection is over
    gauge_status spent_status;
    Request request;
    gauge_event queue[PUSH_QUEUE];
    std::size_t queue_head;
    std::size_t queue_count;
    char error_text[GAUGE_TEXT_MAX + 1];
    int sys_errno;
    int receive_timeout_ms;  // SO_RCVTIMEO of `requests` as last set, or NO_TIMEOUT_SET
    bool drained;            // TCP: the last read took all the connection held (it came short)
    bool poll_drained;       // TCP: ... and it was gauge_poll's, which gave an event: see there
};

namespace {

gauge_status system_failure(gauge* g)
{
    g->sys_errno = errno;
    return GAUGE_SYSTEM;
}

bool valid_timeout(int timeout_ms)
{
    return timeout_ms >= -1;
}

// The deadline of a call on the monotonic clock, or -1 for none.
std::int64_t deadline_of(int timeout_ms)
{
    return timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
}

// What is left of a deadline, in poll's terms.
int time_left(std::int64_t deadline_ms)
{
    if (deadline_ms < 0)
        return -1;
    std::int64_t left = deadline_ms - monotonic_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads "HOST" or "HOST:PORT" and resolves HOST to an IPv4 address.
gauge_status parse_target(const char* target, sockaddr_in& out)
{
    std::string_view text(target);
    char host[256];
    std::uint16_t port = GAUGE_DEFAULT_PORT;
    std::size_t colon = text.rfind(':');
    std::string_view host_part = colon == std::string_view::npos ? text : std::string_view(text.data(), colon);
    if (colon != std::string_view::npos) {
        std::string_view digits(text.data() + colon + 1, text.size() - colon - 1);
        if (digits.empty() || digits.size() > 5)
            return GAUGE_INVALID;
        unsigned number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return GAUGE_INVALID;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number == 0 || number > 65535)
            return GAUGE_INVALID;
        port = static_cast<std::uint16_t>(number);
    }
    if (host_part.empty() || host_part.size() >= sizeof host)
        return GAUGE_INVALID;
    std::memcpy(host, host_part.data(), host_part.size());
    host[host_part.size()] = '\0';

    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return GAUGE_NO_HOST;
    std::memcpy(&out, found->ai_addr, sizeof out);
    ::freeaddrinfo(found);
    out.sin_port = htons(port);
    return GAUGE_OK;
}

// Watches `fd` through the handle's epoll descriptor, or stops watching it.
int watch(gauge* g, int fd, bool on)
{
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    return ::epoll_ctl(g->events.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &interest);
}

// A datagram socket connected to the server: only its datagrams reach it, and a closed
// port comes back as ECONNREFUSED.
gauge_status open_datagram_socket(gauge* g, Fd& out, PendingMessage (&wait)[1])
{
    // Blocking: every read but the blocking calls' first says MSG_DONTWAIT.
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return system_failure(g);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&g->server), sizeof g->server) < 0)
        return system_failure(g);
    if (watch(g, sock.get(), true) < 0)
        return system_failure(g);
    if (out.valid())
        watch(g, out.get(), false);
    if (&out == &g->requests)
        g->receive_timeout_ms = NO_TIMEOUT_SET;
    out = std::move(sock);
    wait[0] = {};
    return GAUGE_OK;
}

// Connects within the time limit.
gauge_status open_stream(gauge* g, int timeout_ms)
{
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return system_failure(g);
    // Requests are small and each waits for its answer: none may wait for an ACK first.
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&g->server), sizeof g->server) < 0) {
        if (errno == ECONNREFUSED)
            return GAUGE_REFUSED;
        if (errno != EINPROGRESS)
            return system_failure(g);
        std::int64_t deadline = deadline_of(timeout_ms);
        for (;;) {
            pollfd p{sock.get(), POLLOUT, 0};
            int ready = ::poll(&p, 1, time_left(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return system_failure(g);
            if (ready == 0)
                return GAUGE_TIMEOUT;
            break;
        }
        int failure = 0;
        socklen_t size = sizeof failure;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &failure, &size) < 0)
            return system_failure(g);
        if (failure == ECONNREFUSED)
            return GAUGE_REFUSED;
        if (failure != 0) {
            errno = failure;
            return system_failure(g);
        }
    }
    // Connected, the socket blocks, as the datagram sockets do.
    int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
        return system_failure(g);
    if (watch(g, sock.get(), true) < 0)
        return system_failure(g);
    g->requests = std::move(sock);
    g->receive_timeout_ms = NO_TIMEOUT_SET;
    return GAUGE_OK;
}

void copy_name(char (&out)[GAUGE_NAME_MAX + 1], std::string_view name)
{
    std::size_t n = name.size() < GAUGE_NAME_MAX ? name.size() : GAUGE_NAME_MAX;
    if (n > 0)
        std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

void finish(gauge* g, gauge_status status)
{
    g->request.done = true;
    g->request.result.kind = GAUGE_EVENT_REPLY;
    g->request.result.status = status;
}

void queue_push(gauge* g, const PushMessage& push)
{
    if (g->queue_count == PUSH_QUEUE) {  // the oldest gives way
        g->queue_head = (g->queue_head + 1) % PUSH_QUEUE;
        --g->queue_count;
    }
    gauge_event& slot = g->queue[(g->queue_head + g->queue_count) % PUSH_QUEUE];
    slot.kind = GAUGE_EVENT_PUSH;
    slot.status = GAUGE_OK;
    slot.value = push.value;
    // The name is text up to its first zero byte, as the consoles show it.
    copy_name(slot.name, std::string_view(push.name.data(), ::strnlen(push.name.data(), push.name.size())));
    ++g->queue_count;
}

bool pop_push(gauge* g, gauge_event* out)
{
    if (g->queue_count == 0)
        return false;
    *out = g->queue[g->queue_head];
    g->queue_head = (g->queue_head + 1) % PUSH_QUEUE;
    --g->queue_count;
    return true;
}

// One whole message from the server, on the socket `via`.
void take_message(gauge* g, Via via, MessageHeader header, std::span<const std::uint8_t> payload)
{
    auto type = static_cast<MessageType>(header.type);
    if (type == MessageType::PUSH) {
        PushMessage push;
        if (g->subscribed && (g->transport == GAUGE_TCP || via == Via::PUSHES) && decode_push(payload, push))
            queue_push(g, push);
        return;
    }
    Request& r = g->request;
    if (type == MessageType::ERROR && as_text(payload) == UNKNOWN_TYPE_TEXT) {
        if (r.awaiting == Awaiting::SUBSCRIBED || r.awaiting == Awaiting::UNSUBSCRIBED)
            r.unknown_type = true;
        return;
    }
    if (!answers_request(header, payload))
        return;
    // Over a stream the answers come in the order of the requests: the first ones owed
    // belong to requests given up.
    if (g->transport == GAUGE_TCP && g->owed > 0) {
        --g->owed;
        return;
    }
    if (r.awaiting == Awaiting::NOTHING || r.done)
        return;
    // Over UDP an answer counts only on the socket its request went out on.
    bool barrier = r.awaiting == Awaiting::SUBSCRIBED || r.awaiting == Awaiting::UNSUBSCRIBED;
    if (g->transport == GAUGE_UDP && (via == Via::PUSHES) != barrier)
        return;
    if (type == MessageType::ERROR) {
        std::string_view text = as_text(payload);
        if (text == UNKNOWN_METRIC_TEXT && r.awaiting == Awaiting::METRIC) {
            finish(g, GAUGE_UNKNOWN_METRIC);
            return;
        }
        if (!text.empty())
            std::memcpy(g->error_text, text.data(), text.size());
        g->error_text[text.size()] = '\0';
        finish(g, GAUGE_SERVER_ERROR);
        return;
    }
    if (type == MessageType::METRIC) {
        if (r.awaiting != Awaiting::METRIC)
            return;
        double value;
        if (!decode_metric(payload, value) || payload.size() != VALUE_SIZE) {
            finish(g, GAUGE_PROTOCOL);
            return;
        }
        r.result.value = value;
        finish(g, GAUGE_OK);
        return;
    }
    // PONG
    if (r.awaiting == Awaiting::METRIC)
        return;
    if (payload.size() != 0) {
        finish(g, GAUGE_PROTOCOL);
        return;
    }
    if (r.awaiting == Awaiting::SUBSCRIBED) {
        g->subscribed = !r.unknown_type;
    } else if (r.awaiting == Awaiting::UNSUBSCRIBED) {
        g->subscribed = false;
        g->queue_count = 0;
        g->queue_head = 0;
    }
    finish(g, r.unknown_type ? GAUGE_UNSUPPORTED : GAUGE_OK);
}

// The connection has ended: every call from now on says so.
gauge_status spend(gauge* g, gauge_status status)
{
    g->spent = true;
    g->spent_status = status;
    return status;
}

// One read of the connection into the handle's buffer, the bytes not yet taken moved to its
// front first, as wire's fill_buffer does; `flags` says whether it may wait. Returns
// GAUGE_OK when bytes came, GAUGE_AGAIN when none (not yet, or not within SO_RCVTIMEO), or
// the connection's end.
gauge_status read_stream(gauge* g, int flags)
{
    StreamBuffer& in = g->in;
    if (in.start > 0) {
        std::memmove(in.bytes, in.bytes + in.start, in.end - in.start);
        in.end -= in.start;
        in.start = 0;
    }
    // Only a caller that skipped take_frame can find it full.
    if (in.end == sizeof in.bytes)
        return GAUGE_OK;
    std::size_t room = sizeof in.bytes - in.end;
    ssize_t n = ::recv(g->requests.get(), in.bytes + in.end, room, flags);
    g->poll_drained = false;
    // A stream read gives all that has come, up to its room: a short one leaves nothing.
    g->drained = n >= 0 && static_cast<std::size_t>(n) < room;
    if (n > 0) {
        in.end += static_cast<std::size_t>(n);
        return GAUGE_OK;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return GAUGE_AGAIN;
    if (n == 0 || errno == ECONNRESET)
        return spend(g, GAUGE_CLOSED);
    return spend(g, system_failure(g));
}

// Takes every whole frame the connection has brought, without waiting. Stops early once
// `until_done` and the request is done, and once a read has come short: the connection
// held no more then, and what comes after makes it readable again, so a read to see
// EAGAIN would only cost a system call. Returns GAUGE_OK, or the connection's end.
gauge_status take_stream(gauge* g, bool until_done)
{
    for (bool read = false;; read = true) {
        MessageHeader header;
        std::uint8_t payload[PAYLOAD_CAPACITY];
        for (ReadOutcome kept; (kept = take_frame(g->in, header, payload)) >= 0;) {
            take_message(g, Via::REQUESTS, header, std::span(payload, static_cast<std::size_t>(kept)));
            if (until_done && g->request.done)
                return GAUGE_OK;
        }
        if (read && g->drained)
            return GAUGE_OK;
        gauge_status s = read_stream(g, MSG_DONTWAIT);
        if (s != GAUGE_OK)
            return s == GAUGE_AGAIN ? GAUGE_OK : s;
    }
}

// Takes every datagram waiting on one socket, without waiting.
gauge_status take_datagrams(gauge* g, Via via, bool until_done)
{
    Fd& sock = via == Via::PUSHES ? g->pushes : g->requests;
    PendingMessage(&wait)[1] = via == Via::PUSHES ? g->push_wait : g->request_wait;
    if (!sock.valid())
        return GAUGE_OK;
    for (;;) {
        std::uint8_t buffer[PAYLOAD_CAPACITY];
        Datagram datagram;
        if (recv_datagram(sock.get(), buffer, datagram) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return GAUGE_OK;
            if (errno == ECONNREFUSED)
                return GAUGE_REFUSED;
            return system_failure(g);
        }
        // The socket is connected: whatever reaches it comes from the server.
        datagram.from = g->server;
        MessageHeader header;
        std::uint8_t payload[PAYLOAD_CAPACITY];
        ReadOutcome n = assemble_message(wait, CLIENT_GETS, datagram, monotonic_ms(), header, payload);
        if (n >= 0) {
            take_message(g, via, header, std::span(payload, static_cast<std::size_t>(n)));
            if (until_done && g->request.done)
                return GAUGE_OK;
        }
    }
}

// Takes what every socket of the handle holds. A refusal ends at once the request in
// flight on that socket; on the subscription's socket, with none, it is the call's.
gauge_status take_available(gauge* g, bool until_done)
{
    if (g->transport == GAUGE_TCP)
        return g->spent ? g->spent_status : take_stream(g, until_done);
    Request& r = g->request;
    bool barrier = r.awaiting == Awaiting::SUBSCRIBED || r.awaiting == Awaiting::UNSUBSCRIBED;
    for (Via via : {Via::REQUESTS, Via::PUSHES}) {
        gauge_status s = take_datagrams(g, via, until_done);
        if (s == GAUGE_REFUSED) {
            bool in_flight = r.awaiting != Awaiting::NOTHING && !r.done && (via == Via::PUSHES) == barrier;
            if (in_flight)
                finish(g, GAUGE_REFUSED);
            else if (via == Via::PUSHES)
                return s;
            s = GAUGE_OK;
        }
        if (s != GAUGE_OK)
            return s;
        if (until_done && r.done)
            return GAUGE_OK;
    }
    return GAUGE_OK;
}

// Gives up the request in flight. Over TCP its answer is owed and skipped when it comes;
// over UDP its socket is left behind, so that no late answer can reach the next request.
void give_up(gauge* g)
{
    Request& r = g->request;
    if (r.awaiting == Awaiting::NOTHING)
        return;
    if (!r.done) {
        if (g->transport == GAUGE_TCP) {
            ++g->owed;
        } else if (r.awaiting == Awaiting::PONG || r.awaiting == Awaiting::METRIC) {
            g->socket_asked = false;
            if (open_datagram_socket(g, g->requests, g->request_wait) != GAUGE_OK)
                g->requests.reset();
        }
        // A barrier given up leaves the subscription as it may be: in force.
        if (r.awaiting == Awaiting::SUBSCRIBED)
            g->subscribed = true;
    }
    r = {};
}

gauge_status send_on(gauge* g, Fd& sock, MessageType type, std::span<const std::uint8_t> payload = {})
{
    if (g->transport == GAUGE_TCP)
        return send_message(sock.get(), type, payload) == 0 ? GAUGE_OK
               : errno == EPIPE || errno == ECONNRESET ? spend(g, GAUGE_CLOSED)
                                                       : system_failure(g);
    // Over a connected datagram socket a refusal (the ICMP of an earlier datagram) is
    // reported by the next send, which it stops: it is the call's at once.
    std::uint8_t header[HEADER_SIZE];
    encode_header({static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(payload.size())}, header);
    iovec pieces[2] = {{header, HEADER_SIZE}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    mmsghdr datagrams[2]{};
    for (int i = 0; i < 2; ++i) {
        datagrams[i].msg_hdr.msg_iov = &pieces[i];
        datagrams[i].msg_hdr.msg_iovlen = 1;
    }
    unsigned int count = payload.empty() ? 1 : 2;
    for (unsigned int sent = 0; sent < count;) {
        int n = ::sendmmsg(sock.get(), datagrams + sent, count - sent, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ECONNREFUSED)
            return GAUGE_REFUSED;
        // Datagrams are best-effort: a full buffer loses this one as the network would.
        if (n < 0)
            return GAUGE_OK;
        sent += static_cast<unsigned int>(n);
    }
    return GAUGE_OK;
}

// Ready to send a request: no other in flight, the connection alive.
gauge_status ready_to_send(gauge* g)
{
    if (g->request.awaiting != Awaiting::NOTHING && !g->request.done)
        return GAUGE_BUSY;
    g->request = {};
    if (g->transport == GAUGE_TCP && g->spent)
        return g->spent_status;
    return GAUGE_OK;
}

// Drops what a request socket holds before a request: a duplicate of an earlier answer
// must not be taken for this one's.
gauge_status drop_stale(gauge* g)
{
    if (g->transport == GAUGE_TCP)
        return GAUGE_OK;
    for (;;) {
        std::uint8_t buffer[PAYLOAD_CAPACITY];
        Datagram datagram;
        if (recv_datagram(g->requests.get(), buffer, datagram) < 0)
            break;
    }
    g->request_wait[0] = {};
    return GAUGE_OK;
}

gauge_status start_request(gauge* g, Awaiting awaiting, std::string_view name)
{
    gauge_status s = ready_to_send(g);
    if (s != GAUGE_OK)
        return s;
    if (g->transport == GAUGE_UDP) {
        // A request socket asks for one metric only, so that no answer of another can come.
        if (awaiting == Awaiting::METRIC && g->socket_asked &&
            std::string_view(g->socket_metric) != name) {
            s = open_datagram_socket(g, g->requests, g->request_wait);
            if (s != GAUGE_OK)
                return s;
            g->socket_asked = false;
        }
        if (!g->requests.valid()) {
            s = open_datagram_socket(g, g->requests, g->request_wait);
            if (s != GAUGE_OK)
                return s;
        }
        drop_stale(g);
        if (awaiting == Awaiting::METRIC) {
            if (!name.empty())
                std::memcpy(g->socket_metric, name.data(), name.size());
            g->socket_metric[name.size()] = '\0';
            g->socket_asked = true;
        }
    }
    s = awaiting == Awaiting::METRIC ? send_on(g, g->requests, MessageType::METRIC_REQ, as_bytes(name))
                                     : send_on(g, g->requests, MessageType::PING);
    if (s != GAUGE_OK)
        return s;
    g->request.awaiting = awaiting;
    copy_name(g->request.result.name, name);
    return GAUGE_OK;
}

// Sends a SUBSCRIBE or an UNSUB and the PING behind it, from the socket the subscription
// lives on (over UDP one of its own, so that the requests' socket may change).
gauge_status start_barrier(gauge* g, Awaiting awaiting, MessageType type, std::span<const std::uint8_t> payload,
                           std::string_view name)
{
    gauge_status s = ready_to_send(g);
    if (s != GAUGE_OK)
        return s;
    if (g->transport == GAUGE_UDP && !g->pushes.valid()) {
        s = open_datagram_socket(g, g->pushes, g->push_wait);
        if (s != GAUGE_OK)
            return s;
    }
    Fd& sock = g->transport == GAUGE_TCP ? g->requests : g->pushes;
    // Only the new subscription's pushes, or none: what came before is dropped.
    g->queue_count = 0;
    g->queue_head = 0;
    if ((s = send_on(g, sock, type, payload)) != GAUGE_OK || (s = send_on(g, sock, MessageType::PING)) != GAUGE_OK)
        return s;
    g->request.awaiting = awaiting;
    copy_name(g->request.result.name, name);
    return GAUGE_OK;
}

// Waits until one of the handle's sockets is readable or the deadline has passed. Returns
// -1 when poll failed.
int wait_readable(gauge* g, std::int64_t deadline_ms)
{
    pollfd p[2] = {{g->requests.get(), POLLIN, 0}, {g->pushes.get(), POLLIN, 0}};
    int ready = ::poll(p, g->pushes.valid() ? 2 : 1, time_left(deadline_ms));
    return ready < 0 && errno != EINTR ? -1 : 0;
}

// The first wait of a PING or METRIC_REQ for its answer: a read that blocks for as long as
// the call's time limit (SO_RCVTIMEO, set when it changes), as a plain client's would, so
// that a round trip costs no poll. Whatever it brings is taken as take_available would.
void read_first_answer(gauge* g, int timeout_ms)
{
    if (g->receive_timeout_ms != timeout_ms) {
        timeval limit{.tv_sec = timeout_ms < 0 ? 0 : timeout_ms / 1000,
                      .tv_usec = timeout_ms < 0 ? 0 : timeout_ms % 1000 * 1000};
        if (::setsockopt(g->requests.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0)
            return;
        g->receive_timeout_ms = timeout_ms;
    }
    if (g->transport == GAUGE_TCP) {
        MessageHeader header;
        std::uint8_t payload[PAYLOAD_CAPACITY];
        if (read_stream(g, 0) == GAUGE_OK)
            for (ReadOutcome kept; !g->request.done && (kept = take_frame(g->in, header, payload)) >= 0;)
                take_message(g, Via::REQUESTS, header, std::span(payload, static_cast<std::size_t>(kept)));
        return;
    }
    std::uint8_t buffer[PAYLOAD_CAPACITY];
    Datagram datagram{};
    socklen_t from_len = sizeof datagram.from;
    ssize_t n = ::recvfrom(g->requests.get(), buffer, sizeof buffer, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&datagram.from), &from_len);
    if (n < 0) {
        if (errno == ECONNREFUSED)
            finish(g, GAUGE_REFUSED);
        return;
    }
    datagram.from = g->server;
    datagram.size = static_cast<std::size_t>(n);
    datagram.bytes = std::span<const std::uint8_t>(buffer, std::min(datagram.size, sizeof buffer));
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    ReadOutcome kept = assemble_message(g->request_wait, CLIENT_GETS, datagram, monotonic_ms(), header, payload);
    if (kept >= 0)
        take_message(g, Via::REQUESTS, header, std::span(payload, static_cast<std::size_t>(kept)));
}

// Waits until the request in flight is done or the deadline has passed. Its answer cannot
// have come before it was sent, so the first turn waits before it reads: a PING or a
// METRIC_REQ in a read of its own (`timeout_ms` its limit), the rest in poll.
gauge_status await_request(gauge* g, std::int64_t deadline_ms, int timeout_ms, gauge_event* out)
{
    for (bool first = true;; first = false) {
        bool plain = g->request.awaiting == Awaiting::PONG || g->request.awaiting == Awaiting::METRIC;
        if (first && plain && timeout_ms != 0) {
            read_first_answer(g, timeout_ms);
        } else if (first && !g->request.done) {
            if (wait_readable(g, deadline_ms) < 0) {
                give_up(g);
                return system_failure(g);
            }
        }
        gauge_status s = g->request.done ? GAUGE_OK : take_available(g, true);
        if (s != GAUGE_OK) {
            g->request = {};
            return s;
        }
        if (g->request.done) {
            if (out)
                *out = g->request.result;
            gauge_status status = g->request.result.status;
            g->request = {};
            return status;
        }
        if (time_left(deadline_ms) == 0) {
            give_up(g);
            return GAUGE_TIMEOUT;
        }
        if (wait_readable(g, deadline_ms) < 0) {
            give_up(g);
            return system_failure(g);
        }
    }
}

bool valid_name(const char* name, std::size_t max)
{
    return name != nullptr && ::strnlen(name, max + 1) <= max;
}

}  // namespace

extern "C" {

const char* gauge_strerror(gauge_status status)
{
    switch (status) {
    case GAUGE_OK: return "success";
    case GAUGE_TIMEOUT: return "no answer in time";
    case GAUGE_REFUSED: return "connection refused";
    case GAUGE_CLOSED: return "the server closed the connection";
    case GAUGE_UNKNOWN_METRIC: return "unknown metric";
    case GAUGE_SERVER_ERROR: return "the server answered with an error";
    case GAUGE_UNSUPPORTED: return "the server keeps no subscriptions";
    case GAUGE_PROTOCOL: return "the server's answer is malformed";
    case GAUGE_INVALID: return "invalid argument";
    case GAUGE_NO_HOST: return "no IPv4 address for that host";
    case GAUGE_BUSY: return "a request is already in flight";
    case GAUGE_AGAIN: return "nothing has come yet";
    case GAUGE_NOT_SUBSCRIBED: return "no subscription";
    case GAUGE_SYSTEM: return "a system call failed";
    }
    return "unknown status";
}

gauge_status gauge_open(gauge** out, const char* target, gauge_transport transport, int timeout_ms)
{
    if (out == nullptr)
        return GAUGE_INVALID;
    *out = nullptr;
    if (target == nullptr || (transport != GAUGE_UDP && transport != GAUGE_TCP) || !valid_timeout(timeout_ms))
        return GAUGE_INVALID;
    void* room = std::calloc(1, sizeof(gauge));
    if (room == nullptr)
        return GAUGE_SYSTEM;
    gauge* g = new (room) gauge{};
    g->transport = transport;
    gauge_status s = parse_target(target, g->server);
    if (s == GAUGE_OK) {
        g->events = Fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!g->events.valid())
            s = system_failure(g);
    }
    if (s == GAUGE_OK)
        s = transport == GAUGE_TCP ? open_stream(g, timeout_ms) : open_datagram_socket(g, g->requests, g->request_wait);
    if (s != GAUGE_OK) {
        gauge_close(g);
        return s;
    }
    *out = g;
    return GAUGE_OK;
}

void gauge_close(gauge* g)
{
    if (g == nullptr)
        return;
    // A datagram server keeps a subscriber's slot until it unsubscribes, and it has few:
    // the subscription goes with the handle, unanswered.
    if (g->transport == GAUGE_UDP && g->pushes.valid())
        send_on(g, g->pushes, MessageType::UNSUB);
    g->~gauge();
    std::free(g);
}

int gauge_fd(const gauge* g)
{
    return g ? g->events.get() : -1;
}

gauge_status gauge_ping(gauge* g, int timeout_ms)
{
    if (g == nullptr || !valid_timeout(timeout_ms))
        return GAUGE_INVALID;
    std::int64_t deadline = deadline_of(timeout_ms);
    gauge_status s = start_request(g, Awaiting::PONG, {});
    return s != GAUGE_OK ? s : await_request(g, deadline, timeout_ms, nullptr);
}

gauge_status gauge_get(gauge* g, const char* name, double* value, int timeout_ms)
{
    if (g == nullptr || value == nullptr || !valid_name(name, GAUGE_TEXT_MAX) || !valid_timeout(timeout_ms))
        return GAUGE_INVALID;
    std::int64_t deadline = deadline_of(timeout_ms);
    gauge_status s = start_request(g, Awaiting::METRIC, name);
    if (s != GAUGE_OK)
        return s;
    gauge_event reply;
    s = await_request(g, deadline, timeout_ms, &reply);
    if (s == GAUGE_OK)
        *value = reply.value;
    return s;
}

gauge_status gauge_subscribe(gauge* g, const char* name, uint32_t interval_ms, int timeout_ms)
{
    if (!valid_timeout(timeout_ms))
        return GAUGE_INVALID;
    std::int64_t deadline = deadline_of(timeout_ms);
    gauge_status s = gauge_start_subscribe(g, name, interval_ms);
    return s != GAUGE_OK ? s : await_request(g, deadline, timeout_ms, nullptr);
}

gauge_status gauge_unsubscribe(gauge* g, int timeout_ms)
{
    if (!valid_timeout(timeout_ms))
        return GAUGE_INVALID;
    std::int64_t deadline = deadline_of(timeout_ms);
    gauge_status s = gauge_start_unsubscribe(g);
    return s != GAUGE_OK ? s : await_request(g, deadline, timeout_ms, nullptr);
}

gauge_status gauge_start_subscribe(gauge* g, const char* name, uint32_t interval_ms)
{
    if (g == nullptr || !valid_name(name, GAUGE_SUBSCRIBE_NAME_MAX) || name[0] == '\0' || interval_ms == 0)
        return GAUGE_INVALID;
    std::uint8_t request[PAYLOAD_CAPACITY];
    std::size_t length = encode_subscribe(request, name, interval_ms);
    return start_barrier(g, Awaiting::SUBSCRIBED, MessageType::SUBSCRIBE, std::span(request, length), name);
}

gauge_status gauge_start_unsubscribe(gauge* g)
{
    if (g == nullptr)
        return GAUGE_INVALID;
    return start_barrier(g, Awaiting::UNSUBSCRIBED, MessageType::UNSUB, {}, "");
}

gauge_status gauge_next_push(gauge* g, gauge_event* push, int timeout_ms)
{
    if (g == nullptr || push == nullptr || !valid_timeout(timeout_ms))
        return GAUGE_INVALID;
    std::int64_t deadline = deadline_of(timeout_ms);
    for (;;) {
        if (pop_push(g, push))
            return GAUGE_OK;
        if (!g->subscribed)
            return GAUGE_NOT_SUBSCRIBED;
        gauge_status s = take_available(g, false);
        if (s != GAUGE_OK)
            return s;
        if (pop_push(g, push))
            return GAUGE_OK;
        int left = time_left(deadline);
        if (left == 0)
            return GAUGE_TIMEOUT;
        pollfd p{g->transport == GAUGE_TCP ? g->requests.get() : g->pushes.get(), POLLIN, 0};
        if (::poll(&p, 1, left) < 0 && errno != EINTR)
            return system_failure(g);
    }
}

gauge_status gauge_start_ping(gauge* g)
{
    if (g == nullptr)
        return GAUGE_INVALID;
    return start_request(g, Awaiting::PONG, {});
}

gauge_status gauge_start_get(gauge* g, const char* name)
{
    if (g == nullptr || !valid_name(name, GAUGE_TEXT_MAX))
        return GAUGE_INVALID;
    return start_request(g, Awaiting::METRIC, name);
}

gauge_status gauge_poll(gauge* g, gauge_event* event)
{
    if (g == nullptr || event == nullptr)
        return GAUGE_INVALID;
    // The call that follows one which gave an event and left the connection drained reads
    // nothing: an event loop calls until GAUGE_AGAIN, and whatever has come since that
    // read makes the descriptor readable again, so it is taken at the loop's next turn
    // instead of by a read that would mostly see EAGAIN. A round trip then costs one read.
    gauge_status s = GAUGE_OK;
    if (g->poll_drained)
        g->poll_drained = false;
    else
        s = take_available(g, false);
    bool drained = g->transport == GAUGE_TCP && !g->spent && g->drained;
    if (g->request.awaiting != Awaiting::NOTHING && g->request.done) {
        *event = g->request.result;
        g->request = {};
        g->poll_drained = drained;
        return GAUGE_OK;
    }
    if (pop_push(g, event)) {
        g->poll_drained = drained;
        return GAUGE_OK;
    }
    return s != GAUGE_OK ? s : GAUGE_AGAIN;
}

void gauge_cancel(gauge* g)
{
    if (g != nullptr)
        give_up(g);
}

const char* gauge_error_text(const gauge* g)
{
    return g ? g->error_text : "";
}

int gauge_errno(const gauge* g)
{
    return g ? g->sys_errno : 0;
}

}  // extern "C"
