// gauged-dgram: answers PING and METRIC_REQ over UDP and pushes to subscribers, all from one
// socket and one select loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "servers/dgram/subscriber_table.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/protocol.h"

namespace {

// The loop wakes at least this often so that pushes go out when no request comes.
inline constexpr long POLL_TIMEOUT_MS = 100;

// Senders whose message is still incomplete. Each is looked up by a linear scan per
// datagram; a handful of clients are ever mid-message at once, and one that lags is
// forgotten after PAYLOAD_WAIT_MS or when its place is needed.
inline constexpr std::size_t PENDING_MESSAGES = 16;

// Opens the server's socket on 0.0.0.0:9999, asking the kernel to report datagrams that met
// a closed port. Returns the descriptor, or -1 after perror naming the call that failed.
int open_socket()
{
    Fd sock{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (!sock.valid()) {
        std::perror("socket");
        return -1;
    }
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {INADDR_ANY}, .sin_zero = {}};
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        return -1;
    }
    // Without these reports a client that quits without UNSUB would keep its slot forever.
    int on = 1;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0) {
        std::perror("setsockopt");
        return -1;
    }
    return sock.release();
}

void answer_metric(int sock, const sockaddr_in& to, std::span<std::uint8_t> payload, std::size_t length)
{
    payload[length] = 0;
    double value = get_metric(reinterpret_cast<const char*>(payload.data()));
    if (value < 0) {
        send_to(sock, to, MessageType::ERROR, as_bytes(UNKNOWN_METRIC_TEXT));
        return;
    }
    std::uint8_t bytes[VALUE_SIZE];
    encode_value(value, bytes);
    send_to(sock, to, MessageType::METRIC, bytes);
}

// Handles one complete message from `from`. Types the server does not serve get no reply.
void dispatch(int sock, SubscriberTable& table, const sockaddr_in& from, MessageHeader header,
              std::span<std::uint8_t> payload, std::size_t length)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PING:
        send_to(sock, from, MessageType::PONG);
        break;
    case MessageType::METRIC_REQ:
        answer_metric(sock, from, payload, length);
        break;
    case MessageType::SUBSCRIBE: {
        int i = subscribe(table, from, payload.first(length), std::time(nullptr));
        if (i >= 0)
            std::printf("  -> SUBSCRIBE '%s' every %u ms from %s:%d\n", table[i].metric_name,
                        table[i].interval_ms, inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        break;
    }
    case MessageType::UNSUB:
        if (unsubscribe(table, from) >= 0)
            std::printf("  <- UNSUB from %s:%d\n", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        break;
    default:
        break;
    }
}

// Takes at most one datagram, without waiting, so the loop keeps its schedule; a message is
// handled once its last datagram is in. A receive that fails (nothing left, or the refusal a
// pending closed-port report turns the next receive into) just means no datagram this pass.
void handle_datagram(int sock, SubscriberTable& table, std::span<PendingMessage> pending)
{
    std::uint8_t buffer[PAYLOAD_CAPACITY];
    Datagram datagram;
    if (recv_datagram(sock, buffer, datagram) < 0)
        return;
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    ReadOutcome length = assemble_message(pending, datagram, monotonic_ms(), header, payload);
    if (length < 0)
        return;
    dispatch(sock, table, datagram.from, header, payload, static_cast<std::size_t>(length));
}

}  // namespace

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    // Line buffering keeps the log current when standard output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    seed_metrics();
    SubscriberTable table{};
    std::array<PendingMessage, PENDING_MESSAGES> pending{};
    Fd sock{open_socket()};
    if (!sock.valid())
        return 1;
    std::printf("UDP Metric server listening on port %d (fire-and-forget mode)\n", METRIC_PORT);
    std::puts("Available metrics: cpu, memory, disk, loadavg, uptime");
    std::puts("Commands: ping, get <metric>, sub <metric> <ms>, unsub\n");

    for (;;) {
        // select overwrites both the set and the timeout, so both are built afresh each pass.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock.get(), &readable);
        timeval timeout{.tv_sec = 0, .tv_usec = POLL_TIMEOUT_MS * 1000};
        int ready = ::select(sock.get() + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            break;
        }
        if (ready > 0 && FD_ISSET(sock.get(), &readable)) {
            // Reports first: a closed-port report also makes the socket readable.
            drop_unreachable(sock.get(), table);
            handle_datagram(sock.get(), table, pending);
        }
        push_due(sock.get(), table, std::time(nullptr));
    }
    return 0;
}
