// gauged-dgram: answers PING and METRIC_REQ over UDP and pushes to subscribers, all from one
// socket and one loop. Each pass of the loop waits for datagrams (at most POLL_TIMEOUT_MS)
// and takes those waiting, in one receive, queues the answers and the pushes that are due in
// the outbox, and sends them in one flush.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "servers/common/reply.h"
#include "servers/common/bound_socket.h"
#include "servers/common/log.h"
#include "servers/dgram/outbox.h"
#include "servers/dgram/subscriber_table.h"
#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/protocol.h"

namespace {

// The loop wakes at least this often so that pushes go out when no request comes.
inline constexpr std::int64_t POLL_TIMEOUT_MS = 100;

// Senders whose message is still incomplete. Each is looked up by a linear scan per
// datagram; a handful of clients are ever mid-message at once, and one that lags is
// forgotten after PAYLOAD_WAIT_MS or when its place is needed.
inline constexpr std::size_t PENDING_MESSAGES = 16;

// What the server asks of the kernel for datagrams waiting to be read; the kernel doubles
// it for its bookkeeping, and caps it at net.core.rmem_max.
inline constexpr int RECEIVE_ROOM_BYTES = 1024 * 1024;

// The most datagrams one receive takes. Enough that a busy socket is emptied in a few calls;
// few enough that a pass stays short and the push scan keeps its schedule.
inline constexpr std::size_t RECEIVE_BATCH = 32;

// Everything the server keeps, for the life of the process.
struct Server {
    Fd sock;
    SubscriberTable table{};
    std::array<PendingMessage, PENDING_MESSAGES> pending{};
    Outbox outbox;  // what the pass will send, and the peers reported gone
};

// Opens the server's socket on 0.0.0.0:9999, asking the kernel to report datagrams that met
// a closed port and the local address each datagram came to. Returns the descriptor, or -1 after perror naming the call that failed.
int open_socket()
{
    Fd sock{open_bound_socket(SOCK_DGRAM)};
    if (!sock.valid())
        return -1;
    // Without these reports a client that quits without UNSUB would keep its slot forever.
    // Without each datagram's local address, answers would leave from whichever address the
    // route picks, and a client whose socket is connected to another would never hear them.
    int on = 1;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0 ||
        ::setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0) {
        std::perror("setsockopt");
        return -1;
    }
    // Room for the requests of many clients at once while the loop works through a batch:
    // the default holds only about 250 datagrams, and one that finds no room is lost,
    // leaving its client to time out. The system may grant less; then it has to do.
    int room = RECEIVE_ROOM_BYTES;
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return sock.release();
}

// Handles one complete message from `from`, sent to local address `to`. Types the server
// does not serve never get this far: their headers are dropped with the datagram.
void dispatch(Server& server, const sockaddr_in& from, in_addr to, MessageHeader header, std::span<std::uint8_t> payload,
              std::size_t length)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PING:
    case MessageType::METRIC_REQ: {
        Reply reply;
        if (build_reply(header.type, payload, length, reply))
            post_message(server.outbox, {from, to}, reply.type, reply_bytes(reply));
        break;
    }
    case MessageType::SUBSCRIBE: {
        int i = subscribe(server.table, from, payload.first(length), std::time(nullptr), to);
        if (i >= 0)
            log_line("  -> SUBSCRIBE '%s' every %u ms from %s:%d\n", server.table[i].metric_name,
                     server.table[i].interval_ms, inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        break;
    }
    case MessageType::UNSUB:
        if (unsubscribe(server.table, from) >= 0)
            log_line("  <- UNSUB from %s:%d\n", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        break;
    default:
        break;
    }
}

// Handles a batch of datagrams in the order they came; a message is handled once its last
// datagram is in, and answered from the address that datagram came to.
void handle_datagrams(Server& server, std::span<const Datagram> datagrams)
{
    std::int64_t now_ms = monotonic_ms();
    for (const Datagram& datagram : datagrams) {
        MessageHeader header;
        std::uint8_t payload[PAYLOAD_CAPACITY];
        ReadOutcome length = assemble_message(server.pending, SERVER_GETS, datagram, now_ms, header, payload);
        if (length >= 0)
            dispatch(server, datagram.from, datagram.to, header, payload, static_cast<std::size_t>(length));
    }
}

// Whether a failed receive means the socket itself is unusable, as opposed to a report
// about some peer, which fails whichever call comes next on the socket.
bool socket_unusable(int error)
{
    return error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL;
}

// Bounds the wait of a blocking receive on `sock` to `timeout_ms`, so that the receive itself
// is the pass's wait and one call both waits for datagrams and takes those waiting. Returns
// -1 after perror when the system refused.
int bound_receive_wait(int sock, std::int64_t timeout_ms)
{
    timeval timeout{.tv_sec = 0, .tv_usec = static_cast<suseconds_t>(timeout_ms * 1000)};
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
        std::perror("setsockopt");
        return -1;
    }
    return 0;
}

// Reads the reports waiting and frees the slots of the peers they name gone. Done as soon as
// they can be read, before the datagrams that came after them: a new client that got a gone
// one's port keeps the slot it subscribes with.
void drop_refused_peers(Server& server)
{
    read_refusals(server.outbox);
    drop_gone_peers(server.table, take_gone(server.outbox));
}

// The push scan's way to post: into the pass's outbox.
void post_push(void* outbox, const Destination& to, std::span<const std::uint8_t> payload)
{
    post_message(*static_cast<Outbox*>(outbox), to, MessageType::PUSH, payload);
}

// The pass's wait: waits until datagrams come, for as long as bound_receive_wait allows, and
// takes those waiting. A report about an earlier send ends the wait too, failing the receive
// in the datagrams' place: it is read (freeing the slots of the peer it names) and the
// datagrams already waiting are taken without waiting. A report comes only after a send, and
// the server sends nothing while it waits, so reports can neither keep it from reading nor
// make it spin. Returns how many datagrams came (0 when the time ran out, a signal came, or
// a report alone), or -1 after perror when the socket is unusable.
int receive_datagrams(Server& server, std::span<DatagramBuffer> buffers, std::span<Datagram> out)
{
    int received = recv_batch(server.sock.get(), buffers, out, true);
    if (received >= 0)
        return received;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    if (socket_unusable(errno)) {
        report_failure("recvmmsg");
        return -1;
    }
    drop_refused_peers(server);
    received = recv_batch(server.sock.get(), buffers, out);
    return std::max(received, 0);
}

}  // namespace

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    // The loop writes out the log after every pass, and a pass never waits longer than
    // POLL_TIMEOUT_MS: a signal that ends the server is acted on there too.
    start_log();
    seed_metrics();
    Server server;
    server.sock = Fd{open_socket()};
    if (!server.sock.valid())
        return 1;
    server.outbox.sock = server.sock.get();
    log_line("UDP Metric server listening on port %d (fire-and-forget mode)\n"
             "Available metrics: cpu, memory, disk, loadavg, uptime\n"
             "Commands: ping, get <metric>, sub <metric> <ms>, unsub\n\n",
             METRIC_PORT);
    flush_log();

    if (bound_receive_wait(server.sock.get(), POLL_TIMEOUT_MS) < 0)
        return 1;
    std::array<DatagramBuffer, RECEIVE_BATCH> buffers;
    std::array<Datagram, RECEIVE_BATCH> datagrams;
    // One pass: wait for datagrams, at most POLL_TIMEOUT_MS, take those waiting, answer them
    // and run the push scan, whether datagrams came or the wait ran out; then send what the
    // pass queued, in one flush.
    for (;;) {
        int received = receive_datagrams(server, buffers, datagrams);
        if (received < 0)
            break;
        handle_datagrams(server, std::span(datagrams).first(static_cast<std::size_t>(received)));
        push_due(server.table, {post_push, &server.outbox}, std::time(nullptr), monotonic_ms());
        flush_outbox(server.outbox);
        // The flush read the reports that refused it.
        drop_gone_peers(server.table, take_gone(server.outbox));
        // What the pass logged goes out now, in one write; a line the output refused waits
        // for the next pass.
        flush_log();
    }
    return 0;
}
