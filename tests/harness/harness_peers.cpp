/*
 * Opens sockets with which a test plays either end of a connection by hand, and moves bytes over
 * them under a time limit. The free functions hand out plain descriptors that the caller must
 * close, while ScriptedServer closes the two it holds. take and read_frame are built on
 * read_bytes, which spends one deadline over all the pieces of a read. The socket makers return -1
 * on failure, but ScriptedServer records a test failure instead.
 */
#include "tests/harness/harness_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "wire/dgram.h"
#include "wire/protocol.h"

using harness_clock::now_ms;
using harness_clock::remaining;

ScriptedServer::ScriptedServer()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    // Lets a new server bind the port while connections of an earlier one are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener, 4) < 0)
        ADD_FAILURE() << "scripted server cannot listen: " << std::strerror(errno);
}

ScriptedServer::~ScriptedServer()
{
    for (int fd : {conn, listener})
        if (fd >= 0)
            ::close(fd);
}

bool ScriptedServer::accept_client(int timeout_ms)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    // The earlier client is dropped only when a new one is waiting, so a timeout leaves the old
    // connection usable.
    if (conn >= 0)
        ::close(conn);
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return conn >= 0;
}

void ScriptedServer::reset_client()
{
    // Lingering switched on with a time of zero makes close send a reset and discard unsent data.
    linger hard{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(conn);
    // Keeps the destructor from closing this number again after another descriptor has taken it.
    conn = -1;
}

std::string ScriptedServer::take(std::size_t n, int timeout_ms)
{
    Bytes got;
    // The result can be ignored because a short read leaves what did come in `got`. With no
    // client, conn is -1, which poll skips, so the call waits out its time and returns an empty
    // string.
    read_bytes(conn, n, got, timeout_ms);
    return to_hex(got);
}

int udp_server_socket()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &addr.sin_addr);
    // With nothing listening on loopback the connect is refused at once, so a caller may try again
    // until the server is up.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect_from(const char* source)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &addr.sin_addr);
    // Binding before connecting fixes the source address the server sees; port 0 lets the kernel
    // pick the port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// A UDP socket bound to `addr`, or -1.
int udp_socket_bound(const sockaddr_in& addr)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A failed socket call skips the bind and falls through, returning its own -1.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int udp_socket()
{
    return udp_socket_at(0);
}

int udp_socket_at(std::uint16_t port)
{
    return udp_socket_bound(loopback_at(port));
}

int udp_socket_on(const char* address)
{
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, address, &addr.sin_addr);
    return udp_socket_bound(addr);
}

sockaddr_in loopback_at(std::uint16_t port)
{
    sockaddr_in addr = server_address();
    addr.sin_port = htons(port);
    return addr;
}

sockaddr_in local_address(int sock)
{
    // Stays all zero if getsockname fails. For a socket bound to port 0, this call is how a test
    // learns which port the kernel chose.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

void send_bytes(int fd, const Bytes& bytes)
{
    std::size_t off = 0;
    while (off < bytes.size()) {
        // A stream may accept only part of the bytes, so the loop goes on from `off`. MSG_NOSIGNAL
        // turns a closed peer into an error, on which the rest is dropped without telling the
        // caller.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

void send_datagram(int sock, const Bytes& bytes, const sockaddr_in& to)
{
    ::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void send_message_datagrams(int sock, const Bytes& message, const sockaddr_in& to)
{
    // A message shorter than a header goes out as one short datagram, and an empty message as one
    // empty datagram.
    std::size_t head = std::min<std::size_t>(message.size(), HEADER_SIZE);
    send_datagram(sock, Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(head)), to);
    if (message.size() > head)
        send_datagram(sock, Bytes(message.begin() + static_cast<std::ptrdiff_t>(head), message.end()), to);
}

bool read_bytes(int fd, std::size_t n, Bytes& out, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    out.clear();
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining(deadline)) <= 0)
            return false;
        std::uint8_t buf[4096];
        // Asks for no more than is missing, so the bytes of a following message stay in the socket
        // for the next read.
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        // End of stream and errors both count as failure; `out` keeps the part that came before.
        if (got <= 0)
            return false;
        out.insert(out.end(), buf, buf + got);
    }
    return true;
}

bool peer_closed(int fd, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining(deadline)) <= 0)
            return false;
        std::uint8_t buf[4096];
        // Data still on its way is read and thrown away, so a peer that sends a last reply and
        // then closes counts as closed.
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            return true;
    }
}

bool silent_for(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // A close also makes the descriptor readable, so true means an open connection with nothing to
    // read for the whole time.
    return ::poll(&p, 1, ms) == 0;
}

bool recv_datagram_within(int sock, Bytes& out, int timeout_ms, sockaddr_in* from)
{
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    // Larger than any UDP payload over IPv4, so a datagram is never cut short.
    out.resize(65536);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(sock, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    // Only an error is a failure: an empty datagram has n == 0 and returns true with `out` empty.
    if (n < 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    if (from)
        *from = src;
    return true;
}


bool read_frame(int fd, std::uint8_t& type, Bytes& payload, int timeout_ms)
{
    Bytes head;
    if (!read_bytes(fd, 3, head, timeout_ms))
        return false;
    type = head[0];
    // The length comes high byte first, so 01 2C asks for 300 bytes. A length of 0 succeeds at
    // once with an empty payload.
    return read_bytes(fd, static_cast<std::size_t>(head[1] << 8 | head[2]), payload, timeout_ms);
}

