#include "servers/dgram/subscriber_table.h"

#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "wire/dgram.h"
#include "wire/metric.h"

namespace {

// Whether the report that came with an error-queue read says the datagram met a closed port.
bool names_closed_port(msghdr& msg)
{
    if (msg.msg_namelen != sizeof(sockaddr_in))
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR ||
            c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
            continue;
        sock_extended_err report;
        std::memcpy(&report, CMSG_DATA(c), sizeof report);
        return report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == ICMP_DEST_UNREACH &&
               report.ee_code == ICMP_PORT_UNREACH;
    }
    return false;
}

// A datagram is refused on a report for another peer at most once per report; the bound
// only stops one that keeps being refused for a reason of its own.
inline constexpr int SEND_ATTEMPTS = 4;
// A payload whose header has left is tried far harder: given up, it would leave its peer a
// header alone, waiting for a payload that never comes. The bound is there only so that a
// refusal that persists (a local filter that drops the payload and not its header) cannot
// hold the server; a run of reports as long as this would have to come between retries
// microseconds apart.
inline constexpr int PAYLOAD_ATTEMPTS = 64;

}  // namespace

bool same_peer(const sockaddr_in& a, const sockaddr_in& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

int subscribe(SubscriberTable& table, const sockaddr_in& sender, std::span<const std::uint8_t> payload,
              std::int64_t now)
{
    SubscribeRequest request;
    // A payload shorter than its layout would take the name or the interval from bytes this
    // message never set.
    if (!decode_subscribe(payload, request) || request.name.size() > MAX_SUB_NAME)
        return -1;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SubscriberSlot& slot = table[i];
        if (slot.active && !same_peer(slot.peer, sender))
            continue;
        slot.peer = sender;
        std::memcpy(slot.metric_name, request.name.data(), request.name.size());
        slot.metric_name[request.name.size()] = '\0';
        slot.interval_ms = request.interval_ms;
        slot.last_push = now;
        slot.active = 1;
        return static_cast<int>(i);
    }
    return -1;
}

int unsubscribe(SubscriberTable& table, const sockaddr_in& sender)
{
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].active && same_peer(table[i].peer, sender)) {
            table[i].active = 0;
            return static_cast<int>(i);
        }
    return -1;
}

int push_due(int sock, SubscriberTable& table, std::int64_t now)
{
    int pushed = 0;
    Outbox box;
    for (SubscriberSlot& slot : table) {
        if (!slot.active)
            continue;
        // Signed on purpose: with the clock set back below last_push nothing is due.
        std::int64_t elapsed = now - slot.last_push;
        if (elapsed < std::int64_t{slot.interval_ms / 1000})
            continue;
        double value = get_metric(slot.metric_name);
        if (value >= 0) {
            std::uint8_t payload[PAYLOAD_CAPACITY];
            std::string_view name(slot.metric_name, ::strnlen(slot.metric_name, sizeof slot.metric_name));
            std::size_t length = encode_push(payload, name, value);
            post_message(sock, table, box, slot.peer, MessageType::PUSH, std::span(payload, length));
            ++pushed;
        }
        slot.last_push = now;
    }
    flush_outbox(sock, table, box);
    return pushed;
}

int drop_unreachable(int sock, SubscriberTable& table)
{
    int freed = 0;
    for (;;) {
        // The report names the original destination; the returned copy of the datagram
        // itself is of no use, so no room is given for it.
        sockaddr_in destination{};
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
        msghdr msg{};
        msg.msg_name = &destination;
        msg.msg_namelen = sizeof destination;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return freed;
        if (!names_closed_port(msg))
            continue;
        // Every slot of that peer: after a slot reuse one client can hold two.
        for (SubscriberSlot& slot : table)
            if (slot.active && same_peer(slot.peer, destination)) {
                slot.active = 0;
                ++freed;
            }
    }
}

void post_message(int sock, SubscriberTable& table, Outbox& box, const sockaddr_in& dest, MessageType type,
                  std::span<const std::uint8_t> payload)
{
    if (queue_message(box, dest, type, payload))
        return;
    flush_outbox(sock, table, box);
    // Only a message larger than an empty outbox could fail again; the server sends none.
    (void)queue_message(box, dest, type, payload);
}

void flush_outbox(int sock, SubscriberTable& table, Outbox& box, SendQueued send)
{
    std::size_t next = 0, refused = 0;
    int attempts = 0;
    while (next < box.count) {
        int sent = send(sock, box, next);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            if (next == box.count)
                break;
        }
        // The datagram at `next` was refused, perhaps on a pending report about another peer:
        // reading the queue clears that, and frees the slots of whoever it was about.
        drop_unreachable(sock, table);
        // Each datagram has its own tries: reports that refused the ones before it cost it none.
        if (next != refused) {
            refused = next;
            attempts = 0;
        }
        bool header_left = next > 0 && box.datagrams[next - 1].payload_follows;
        if (++attempts == (header_left ? PAYLOAD_ATTEMPTS : SEND_ATTEMPTS)) {
            next = past_message(box, next);
            attempts = 0;
        }
    }
    box.count = box.used = 0;
}
