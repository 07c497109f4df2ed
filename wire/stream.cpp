#include "wire/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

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
    while (left > 0) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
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
