#include "servers/dgram/outbox.h"

#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "wire/dgram.h"

namespace {

// A datagram is refused on a report for another peer at most once per report; the bound
// only stops one that keeps being refused for a reason of its own.
inline constexpr int SEND_ATTEMPTS = 4;
// A payload whose header has left is tried far harder: given up, it would leave its peer a
// header alone, waiting for a payload that never comes. The bound is there only so that a
// refusal that persists (a local filter that drops the payload and not its header) cannot
// hold the server; a run of reports as long as this would have to come between retries
// microseconds apart.
inline constexpr int PAYLOAD_ATTEMPTS = 64;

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

// Has the datagram of `msg` leave from local address `source`, in `control`'s room.
void set_source(msghdr& msg, std::uint8_t (&control)[PKTINFO_SPACE], in_addr source)
{
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // No interface named: the route to the peer picks it, as it would without a source.
    in_pktinfo info{};
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

void note_gone(Outbox& box, const sockaddr_in& peer)
{
    for (std::size_t i = 0; i < box.gone_count; ++i)
        if (std::memcmp(&box.gone[i], &peer, sizeof peer) == 0)
            return;
    if (box.gone_count < box.gone.size())
        box.gone[box.gone_count++] = peer;
}

}  // namespace

bool queue_message(Outbox& box, const Destination& to, MessageType type, std::span<const std::uint8_t> payload)
{
    std::size_t datagrams = payload.empty() ? 1 : 2;
    if (payload.size() > MAX_LENGTH || box.count + datagrams > box.datagrams.size() ||
        box.used + HEADER_SIZE + payload.size() > box.bytes.size())
        return false;
    std::uint8_t* at = box.bytes.data() + box.used;
    encode_header({static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(payload.size())},
                  HeaderBytes(at, HEADER_SIZE));
    box.datagrams[box.count++] = {to.peer, to.source, static_cast<std::uint16_t>(box.used), HEADER_SIZE,
                                  datagrams == 2};
    box.used += HEADER_SIZE;
    if (datagrams == 2) {
        std::memcpy(box.bytes.data() + box.used, payload.data(), payload.size());
        box.datagrams[box.count++] = {to.peer, to.source, static_cast<std::uint16_t>(box.used),
                                      static_cast<std::uint16_t>(payload.size()), false};
        box.used += payload.size();
    }
    return true;
}

void post_message(Outbox& box, const Destination& to, MessageType type, std::span<const std::uint8_t> payload)
{
    if (queue_message(box, to, type, payload))
        return;
    flush_outbox(box);
    // Only a message larger than an empty outbox could fail again; the server sends none.
    (void)queue_message(box, to, type, payload);
}

int send_queued(const Outbox& box, std::size_t from)
{
    if (from >= box.count)
        return 0;
    // The socket layer takes non-const pointers but writes through none of them for a send.
    sockaddr_in dests[OUTBOX_DATAGRAMS];
    iovec pieces[OUTBOX_DATAGRAMS];
    mmsghdr datagrams[OUTBOX_DATAGRAMS];
    alignas(cmsghdr) std::uint8_t controls[OUTBOX_DATAGRAMS][PKTINFO_SPACE];
    std::size_t count = box.count - from;
    for (std::size_t k = 0; k < count; ++k) {
        const OutgoingDatagram& d = box.datagrams[from + k];
        dests[k] = d.dest;
        pieces[k] = {const_cast<std::uint8_t*>(box.bytes.data()) + d.offset, d.length};
        datagrams[k] = batch_entry(dests[k], pieces[k]);
        if (d.source.s_addr != INADDR_ANY)
            set_source(datagrams[k].msg_hdr, controls[k], d.source);
    }
    int sent;
    do
        sent = ::sendmmsg(box.sock, datagrams, static_cast<unsigned int>(count), 0);
    while (sent < 0 && errno == EINTR);
    return sent;
}

std::size_t past_message(const Outbox& box, std::size_t index)
{
    return index + (box.datagrams[index].payload_follows ? 2 : 1);
}

void flush_outbox(Outbox& box, SendQueued send)
{
    std::size_t next = 0, refused = 0;
    int attempts = 0;
    while (next < box.count) {
        int sent = send(box, next);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            if (next == box.count)
                break;
        }
        // The datagram at `next` was refused, perhaps on a pending report about another peer:
        // reading the reports clears that, and notes whoever they were about.
        read_refusals(box);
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

std::span<const sockaddr_in> take_gone(Outbox& box)
{
    std::span<const sockaddr_in> gone = std::span(box.gone).first(box.gone_count);
    box.gone_count = 0;
    return gone;
}

int read_refusals(Outbox& box)
{
    int closed = 0;
    for (;;) {
        // The report names the original destination; the returned copy of the datagram
        // itself is of no use, so no room is given for it. The socket asks for each
        // datagram's local address, and a report about an ICMP message carries one too,
        // ahead of the report itself: without room for both, the report would be cut off.
        sockaddr_in destination{};
        alignas(cmsghdr) std::uint8_t control[PKTINFO_SPACE + CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
        msghdr msg{};
        msg.msg_name = &destination;
        msg.msg_namelen = sizeof destination;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(box.sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return closed;
        if (!names_closed_port(msg))
            continue;
        note_gone(box, destination);
        ++closed;
    }
}
