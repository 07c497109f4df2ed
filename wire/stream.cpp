#include "wire/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ReadOutcome recv_exact(int fd, std::span<std::uint8_t> out)
{
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ReadOutcome>(got);
}

int send_message(int fd, MessageType type, std::span<const std::uint8_t> payload)
{
    if (payload.size() > MAX_LENGTH)
        return -1;
    std::uint8_t header[HEADER_SIZE];
    encode_header({static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(payload.size())}, header);

    // One call for the whole message: a header sent on its own would wait for the
    // peer's delayed acknowledgement before Nagle lets the payload follow.
    iovec parts[2] = {
        {header, HEADER_SIZE},
        {const_cast<std::uint8_t*>(payload.data()), payload.size()},
    };
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    std::size_t left = HEADER_SIZE + payload.size();
    // Every answer a server gives is this small: copied together, it goes out with a
    // plain send, which the kernel takes with less work than a gathered one.
    std::uint8_t whole[128];
    if (left <= sizeof whole) {
        std::memcpy(whole, header, HEADER_SIZE);
        if (!payload.empty())
            std::memcpy(whole + HEADER_SIZE, payload.data(), payload.size());
        parts[0] = {whole, left};
        msg.msg_iovlen = 1;
    }
    while (left > 0) {
        ssize_t n = msg.msg_iovlen == 1 ? ::send(fd, msg.msg_iov->iov_base, msg.msg_iov->iov_len, MSG_NOSIGNAL)
                                        : ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        left -= static_cast<std::size_t>(n);
        // Step past what went out, which may end inside either part.
        std::size_t sent = static_cast<std::size_t>(n);
        while (sent > 0 && sent >= msg.msg_iov->iov_len) {
            sent -= msg.msg_iov->iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (sent > 0) {
            msg.msg_iov->iov_base = static_cast<std::uint8_t*>(msg.msg_iov->iov_base) + sent;
            msg.msg_iov->iov_len -= sent;
        }
    }
    return 0;
}

ReadOutcome recv_message(int fd, MessageHeader& header, std::span<std::uint8_t> payload)
{
    std::uint8_t head[HEADER_SIZE];
    if (recv_exact(fd, head) != static_cast<ReadOutcome>(HEADER_SIZE))
        return -1;
    header = decode_header(head);

    std::size_t kept = kept_length(header.length, payload.size());
    if (recv_exact(fd, payload.first(kept)) != static_cast<ReadOutcome>(kept))
        return -1;
    std::uint8_t scratch[512];
    for (std::size_t left = header.length - kept; left > 0;) {
        std::size_t chunk = left < sizeof scratch ? left : sizeof scratch;
        if (recv_exact(fd, std::span(scratch, chunk)) != static_cast<ReadOutcome>(chunk))
            return -1;
        left -= chunk;
    }
    return static_cast<ReadOutcome>(kept);
}

ReadOutcome take_frame(StreamBuffer& in, MessageHeader& header, std::span<std::uint8_t, PAYLOAD_CAPACITY> payload)
{
    std::size_t held = in.end - in.start;
    if (held < HEADER_SIZE)
        return -1;
    std::uint8_t* frame = in.bytes + in.start;
    MessageHeader head = decode_header(std::span<const std::uint8_t, HEADER_SIZE>(frame, HEADER_SIZE));
    std::size_t kept = kept_length(head.length, PAYLOAD_CAPACITY);
    std::size_t front = HEADER_SIZE + kept;
    if (held < front)
        return -1;

    // Whatever follows the kept bytes belongs to the excess first; it is cut out and the
    // bytes after it move down, so the header and kept bytes wait in place until the
    // announced length has all arrived.
    std::size_t excess = head.length - kept - in.dropped;
    std::size_t drop = held - front < excess ? held - front : excess;
    if (drop > 0) {
        std::memmove(frame + front, frame + front + drop, held - front - drop);
        in.end -= drop;
        in.dropped += drop;
    }
    if (drop < excess)
        return -1;

    header = head;
    std::memcpy(payload.data(), frame + HEADER_SIZE, kept);
    in.start += front;
    in.dropped = 0;
    if (in.start == in.end)
        in.start = in.end = 0;
    return static_cast<ReadOutcome>(kept);
}

ReadOutcome fill_buffer(StreamBuffer& in, int fd)
{
    if (in.start > 0) {
        std::memmove(in.bytes, in.bytes + in.start, in.end - in.start);
        in.end -= in.start;
        in.start = 0;
    }
    // Only a caller that skipped take_frame can find it full; a read of 0 bytes would
    // look like the end of the stream.
    if (in.end == sizeof in.bytes)
        return 0;
    for (;;) {
        ssize_t n = ::recv(fd, in.bytes + in.end, sizeof in.bytes - in.end, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        in.end += static_cast<std::size_t>(n);
        return static_cast<ReadOutcome>(n);
    }
}

ReadOutcome next_frame(StreamBuffer& in, int fd, MessageHeader& header, std::span<std::uint8_t, PAYLOAD_CAPACITY> payload)
{
    for (;;) {
        ReadOutcome kept = take_frame(in, header, payload);
        if (kept >= 0)
            return kept;
        if (fill_buffer(in, fd) < 0)
            return -1;
    }
}
