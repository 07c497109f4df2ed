// gauged-dgram: answers PING and METRIC_REQ over UDP and pushes to subscribers, all from one
// socket and one loop that waits in the receive itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "servers/common/bound_socket.h"
#include "servers/dgram/subscriber_table.h"
#include "servers/common/log.h"
#include "wire/clock.h"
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

// What the server asks of the kernel for datagrams waiting to be read; the kernel doubles
// it for its bookkeeping, and caps it at net.core.rmem_max.
inline constexpr int RECEIVE_ROOM_BYTES = 1024 * 1024;

// Opens the server's socket on 0.0.0.0:9999, asking the kernel to report datagrams that met
// a closed port. Returns the descriptor, or -1 after perror naming the call that failed.
int open_socket()
{
    Fd sock{open_bound_socket(SOCK_DGRAM)};
    if (!sock.valid())
        return -1;
    // Without these reports a client that quits without UNSUB would keep its slot forever.
    int on = 1;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0) {
        std::perror("setsockopt");
        return -1;
    }
    // Room for the requests of many clients at once while the loop works through a batch:
    // the default holds only about 250 datagrams, and one that finds no room is lost,
    // leaving its client to time out. The system may grant less; then it has to do.
    int room = RECEIVE_ROOM_BYTES;
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // Bounds each wait for a datagram, so that pushes go out when no request comes.
    timeval timeout{.tv_sec = 0, .tv_usec = POLL_TIMEOUT_MS * 1000};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
        std::perror("setsockopt");
        return -1;
    }
    return sock.release();
}

// Both answers queue in `replies`, which the caller flushes once per batch of requests.
void answer_metric(int sock, SubscriberTable& table, Outbox& replies, const sockaddr_in& to,
                   std::span<std::uint8_t> payload, std::size_t length)
{
    payload[length] = 0;
    double value = get_metric(reinterpret_cast<const char*>(payload.data()));
    if (value < 0) {
        post_message(sock, table, replies, to, MessageType::ERROR, as_bytes(UNKNOWN_METRIC_TEXT));
        return;
    }
    std::uint8_t bytes[VALUE_SIZE];
    encode_value(value, bytes);
    post_message(sock, table, replies, to, MessageType::METRIC, bytes);
}

// Handles one complete message from `from`. Types the server does not serve never get this
// far: their headers are dropped with the datagram.
void dispatch(int sock, SubscriberTable& table, Outbox& replies, const sockaddr_in& from, MessageHeader header,
              std::span<std::uint8_t> payload, std::size_t length)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PING:
        post_message(sock, table, replies, from, MessageType::PONG);
        break;
    case MessageType::METRIC_REQ:
        answer_metric(sock, table, replies, from, payload, length);
        break;
    case MessageType::SUBSCRIBE: {
        int i = subscribe(table, from, payload.first(length), std::time(nullptr));
        if (i >= 0)
            log_line("  -> SUBSCRIBE '%s' every %u ms from %s:%d\n", table[i].metric_name,
                     table[i].interval_ms, inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        break;
    }
    case MessageType::UNSUB:
        if (unsubscribe(table, from) >= 0)
            log_line("  <- UNSUB from %s:%d\n", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        break;
    default:
        break;
    }
}

// The most datagrams one pass takes. Enough that a busy socket is emptied in a few calls;
// few enough that a pass stays short and the push scan keeps its schedule.
inline constexpr std::size_t RECEIVE_BATCH = 32;

// Handles a batch of datagrams in the order they came; a message is handled once its last
// datagram is in, and the answers to the whole batch leave together.
void handle_datagrams(int sock, SubscriberTable& table, std::span<PendingMessage> pending,
                      std::span<const Datagram> datagrams)
{
    Outbox replies;
    std::int64_t now_ms = monotonic_ms();
    for (const Datagram& datagram : datagrams) {
        MessageHeader header;
        std::uint8_t payload[PAYLOAD_CAPACITY];
        ReadOutcome length = assemble_message(pending, SERVER_GETS, datagram, now_ms, header, payload);
        if (length >= 0)
            dispatch(sock, table, replies, datagram.from, header, payload, static_cast<std::size_t>(length));
    }
    flush_outbox(sock, table, replies);
}

// Whether a failed receive means the socket itself is unusable, as opposed to a report
// about some peer, which fails whichever call comes next on the socket.
bool socket_unusable(int error)
{
    return error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL;
}

// Waits until `deadline_ms` at the latest for the socket to be readable. Returns 1 when it
// is, 0 when the time ran out, -1 when select failed (errno tells why).
int wait_readable(int sock, std::int64_t deadline_ms)
{
    std::int64_t left_ms = std::max<std::int64_t>(deadline_ms - monotonic_ms(), 0);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval timeout{.tv_sec = 0, .tv_usec = static_cast<suseconds_t>(left_ms * 1000)};
    return ::select(sock + 1, &readable, nullptr, nullptr, &timeout);
}

// What a pass's receive brings when it brings no datagram.
inline constexpr int NOTHING_CAME = -1;  // the wait ran out
inline constexpr int INTERRUPTED = -2;   // by a signal
inline constexpr int FAILED = -3;        // the socket is unusable, after perror naming the call

// One pass's receive: waits up to POLL_TIMEOUT_MS for datagrams and takes those waiting.
// A refusal is a report about an earlier send that failed this call instead: the call has
// spent it, and the datagrams it would have read are still waiting. So the reports are read
// (freeing the slots of peers that have gone) and the receive goes on, waiting out the rest
// of the pass. A call is refused again only by a report that came in meanwhile, and the
// server sends nothing while it waits, so refusals cannot keep it from reading, nor cut its
// waits short and make it spin. Returns how many datagrams came, or one of the above.
int receive_pass(int sock, SubscriberTable& table, std::span<DatagramBuffer> buffers, std::span<Datagram> out)
{
    std::int64_t pass_end_ms = monotonic_ms() + POLL_TIMEOUT_MS;
    for (bool wait = true;; wait = false) {
        int received = recv_batch(sock, buffers, out, wait);
        if (received >= 0)
            return received;
        if (errno == EINTR)
            return INTERRUPTED;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return NOTHING_CAME;
        if (socket_unusable(errno)) {
            report_failure("recvmmsg");
            return FAILED;
        }
        drop_unreachable(sock, table);
        int ready = wait_readable(sock, pass_end_ms);
        if (ready == 0)
            return NOTHING_CAME;
        if (ready < 0) {
            if (errno == EINTR)
                return INTERRUPTED;
            report_failure("select");
            return FAILED;
        }
    }
}

}  // namespace

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    // The loop writes out the log after every pass, and a pass never waits longer than
    // POLL_TIMEOUT_MS: no timer is needed, and none cuts a wait short.
    start_log(LogTimer::NONE);
    seed_metrics();
    SubscriberTable table{};
    std::array<PendingMessage, PENDING_MESSAGES> pending{};
    Fd sock{open_socket()};
    if (!sock.valid())
        return 1;
    log_line("UDP Metric server listening on port %d (fire-and-forget mode)\n"
             "Available metrics: cpu, memory, disk, loadavg, uptime\n"
             "Commands: ping, get <metric>, sub <metric> <ms>, unsub\n\n",
             METRIC_PORT);
    flush_log();

    // One pass: wait up to POLL_TIMEOUT_MS for datagrams and take those waiting, up to
    // RECEIVE_BATCH, then run the push scan, whether datagrams came or the wait ran out.
    for (;;) {
        std::array<DatagramBuffer, RECEIVE_BATCH> buffers;
        std::array<Datagram, RECEIVE_BATCH> datagrams;
        int received = receive_pass(sock.get(), table, buffers, datagrams);
        // Interrupted: the pass ends at once and the next one starts with a fresh wait.
        if (received == INTERRUPTED)
            continue;
        if (received == FAILED)
            break;
        if (received > 0)
            handle_datagrams(sock.get(), table, pending, std::span(datagrams).first(static_cast<std::size_t>(received)));
        push_due(sock.get(), table, std::time(nullptr));
        // What the pass logged goes out now, in one write; a line the output refused waits
        // for the next pass.
        flush_log();
    }
    return 0;
}
