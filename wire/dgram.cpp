#include "wire/dgram.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

sockaddr_in server_address()
{
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &addr.sin_addr);
    return addr;
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

mmsghdr batch_entry(sockaddr_in& peer, iovec& piece)
{
    mmsghdr entry{};
    entry.msg_hdr.msg_name = &peer;
    entry.msg_hdr.msg_namelen = sizeof peer;
    entry.msg_hdr.msg_iov = &piece;
    entry.msg_hdr.msg_iovlen = 1;
    return entry;
}

void send_to(int sock, const sockaddr_in& dest, MessageType type, std::span<const std::uint8_t> payload)
{
    std::uint8_t header[HEADER_SIZE];
    encode_header({static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(payload.size())}, header);
    // The socket layer takes non-const pointers but writes through neither for a send.
    sockaddr_in to = dest;
    iovec pieces[2] = {{header, HEADER_SIZE}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    mmsghdr datagrams[2] = {batch_entry(to, pieces[0]), batch_entry(to, pieces[1])};
    unsigned int count = payload.empty() ? 1 : 2;
    int sent;
    do
        sent = ::sendmmsg(sock, datagrams, count, 0);
    while (sent < 0 && errno == EINTR);
}

namespace {

// The wait of `from`'s header, if one is active; a sender has at most one. Whether it has
// outlived PAYLOAD_WAIT_MS is for the caller to see.
PendingMessage* find_pending(std::span<PendingMessage> table, const sockaddr_in& from)
{
    for (auto& slot : table)
        if (slot.active && same_endpoint(slot.peer, from))
            return &slot;
    return nullptr;
}

// A free or stale slot if there is one, else the one that has waited longest.
PendingMessage& claim_pending(std::span<PendingMessage> table, std::int64_t now_ms)
{
    PendingMessage* oldest = &table.front();
    for (auto& slot : table) {
        if (!slot.active || now_ms > slot.deadline_ms)
            return slot;
        if (slot.deadline_ms < oldest->deadline_ms)
            oldest = &slot;
    }
    return *oldest;
}

}  // namespace

namespace {

// The local address a received datagram was sent to, from its IP_PKTINFO control message;
// 0.0.0.0 when it carries none. The address as the host takes it (ipi_spec_dst): a
// datagram sent to a broadcast address gives the address of the interface it came in on,
// which can be a source, where the broadcast address cannot.
// Where the datagram of `msg` came to, from its control message: the local address
// (IP_PKTINFO) or the local address and port (IP_ORIGDSTADDR), as the socket asked for.
void note_arrival(msghdr& msg, Datagram& out)
{
    out.to = {};
    out.to_port = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP)
            continue;
        if (c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.to = info.ipi_spec_dst;
        } else if (c->cmsg_type == IP_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
            sockaddr_in to;
            std::memcpy(&to, CMSG_DATA(c), sizeof to);
            out.to = to.sin_addr;
            out.to_port = to.sin_port;
        }
    }
}

}  // namespace

int recv_datagram(int sock, std::span<std::uint8_t> buffer, Datagram& out)
{
    socklen_t from_len = sizeof out.from;
    // MSG_TRUNC reports the datagram's true size even when only part of it fits.
    ssize_t n;
    do
        n = ::recvfrom(sock, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&out.from), &from_len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    out.size = static_cast<std::size_t>(n);
    out.bytes = buffer.first(std::min(out.size, buffer.size()));
    return 0;
}

int recv_batch(int sock, std::span<DatagramBuffer> buffers, std::span<Datagram> out, bool wait)
{
    std::size_t count = std::min({buffers.size(), out.size(), RECV_BATCH_MAX});
    iovec pieces[RECV_BATCH_MAX];
    mmsghdr datagrams[RECV_BATCH_MAX];
    alignas(cmsghdr) std::uint8_t controls[RECV_BATCH_MAX][ARRIVAL_SPACE];
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = {buffers[i].data(), buffers[i].size()};
        datagrams[i] = batch_entry(out[i].from, pieces[i]);
        datagrams[i].msg_hdr.msg_control = controls[i];
        datagrams[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    // MSG_TRUNC makes each length the datagram's true size, as in recv_datagram. MSG_WAITFORONE
    // waits for the first datagram only; recvmmsg's own timeout is not used because it is only
    // looked at between datagrams, never while waiting for one.
    int flags = MSG_TRUNC | (wait ? MSG_WAITFORONE : MSG_DONTWAIT);
    int n;
    do
        n = ::recvmmsg(sock, datagrams, static_cast<unsigned int>(count), flags, nullptr);
    while (n < 0 && errno == EINTR && !wait);
    for (int i = 0; i < n; ++i) {
        out[i].size = datagrams[i].msg_len;
        out[i].bytes = std::span<const std::uint8_t>(buffers[i]).first(std::min(out[i].size, buffers[i].size()));
        note_arrival(datagrams[i].msg_hdr, out[i]);
    }
    return n;
}

bool acceptable(std::span<const Acceptable> gets, MessageHeader header)
{
    for (const Acceptable& a : gets)
        if (header.type == static_cast<std::uint8_t>(a.type))
            return header.length >= a.min_length && header.length <= a.max_length;
    return false;
}

ReadOutcome assemble_message(std::span<PendingMessage> table, std::span<const Acceptable> gets,
                             const Datagram& datagram, std::int64_t now_ms, MessageHeader& header,
                             std::span<std::uint8_t> payload)
{
    PendingMessage* pending = find_pending(table, datagram.from);
    // A wait past its time is over: the datagram is taken as if none had been awaited.
    if (pending && now_ms > pending->deadline_ms) {
        pending->active = false;
        pending = nullptr;
    }
    // A datagram the receive buffer could not hold whole is no part of any message.
    bool whole = datagram.bytes.size() == datagram.size;
    if (whole && datagram.size == HEADER_SIZE) {
        MessageHeader announced = decode_header(ConstHeaderBytes(datagram.bytes.first<HEADER_SIZE>()));
        if (acceptable(gets, announced) && announced.length <= payload.size()) {
            // A header after a lost payload starts over: the wait counts from this header,
            // however long the one it replaces had waited.
            if (pending)
                pending->active = false;
            if (announced.length == 0) {
                header = announced;
                return 0;
            }
            PendingMessage& slot = claim_pending(table, now_ms);
            slot = {true, datagram.from, now_ms + PAYLOAD_WAIT_MS, announced};
            return -1;
        }
    }
    if (!pending)
        return -1;
    if (datagram.size == 0) {
        pending->active = false;
        return -1;
    }
    if (!whole || datagram.size != pending->header.length)
        return -1;
    pending->active = false;
    header = pending->header;
    std::memcpy(payload.data(), datagram.bytes.data(), datagram.size);
    return static_cast<ReadOutcome>(datagram.size);
}
