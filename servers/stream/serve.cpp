/*
 * Sets up a listening TCP socket, gives each accepted connection its own process, and supplies the
 * replies that handlers send. run_forking_server prepares output and metric state before it
 * listens, then stays in run_forking_loop, where each child runs the given handler.
 * answer_logged_request turns one message into one reply through terminate_name, get_metric and
 * the send helpers, and passes the send's result back to its caller.
 */
#include "servers/stream/serve.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/protocol.h"
#include "wire/stream.h"

int open_listener(int backlog)
{
    Fd sock{::socket(AF_INET, SOCK_STREAM, 0)};
    if (!sock.valid()) {
        std::perror("socket");
        return -1;
    }
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {INADDR_ANY}, .sin_zero = {}};
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        return -1;
    }
    if (::listen(sock.get(), backlog) < 0) {
        std::perror("listen");
        return -1;
    }
    // Ownership passes to the caller here; on the error paths above the descriptor stays with
    // `sock`.
    return sock.release();
}

void run_forking_loop(int listen_fd, ClientHandler handler)
{
    // Ignored, SIGCHLD makes the system reap finished children, so none is left defunct
    // although the listener never waits for one.
    std::signal(SIGCHLD, SIG_IGN);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    for (;;) {
        int fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (fd < 0) {
            if (errno != EINTR)
                std::perror("accept");
            continue;
        }
        // Anything still buffered would otherwise be written again by the child.
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            ::close(fd);
            continue;
        }
        if (pid == 0) {
            ::close(listen_fd);
            handler(fd, peer);
            // exit flushes the child's output but does not unwind run_forking_server, so
            // `listener` is not destroyed in the child, which has already closed that descriptor
            // by hand.
            std::exit(0);
        }
        ::close(fd);
    }
}

int run_forking_server(const char* banner, ClientHandler handler)
{
    // Line buffering keeps the log current when standard output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    seed_metrics();
    Fd listener{open_listener(10)};
    if (!listener.valid())
        return 1;
    std::printf(banner, METRIC_PORT);
    run_forking_loop(listener.get(), handler);
}

void log_connected(const sockaddr_in& peer, PeerText text)
{
    // printf reads `text` up to its terminator, so a failed conversion must still leave a string:
    // an empty one.
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr)
        text[0] = '\0';
    std::printf("[+] Connected from %s:%d\n", text.data(), ntohs(peer.sin_port));
}

int answer_logged_request(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length,
                          const char* from)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PING:
        std::printf("  <- PING from %s\n", from);
        return send_message(fd, MessageType::PONG);
    case MessageType::METRIC_REQ: {
        // Terminated before the lookup and the log line, since both take the name as a C string.
        const char* name = terminate_name(payload, length);
        double value = get_metric(name);
        std::printf("  <- METRIC_REQ '%s' from %s\n", name, from);
        return send_metric_answer(fd, value);
    }
    default:
        return send_unknown_type(fd);
    }
}

const char* terminate_name(std::span<std::uint8_t> payload, std::size_t length)
{
    // For "cpu" with length 3 this writes payload[3], the byte after the name; length 0 gives an
    // empty name.
    payload[length] = 0;
    return reinterpret_cast<const char*>(payload.data());
}

int send_metric_answer(int fd, double value)
{
    // The sign carries the outcome: 0 is still a reading and goes out as METRIC, while -1 gets the
    // ERROR text.
    if (value < 0)
        return send_message(fd, MessageType::ERROR, as_bytes(UNKNOWN_METRIC_TEXT));
    std::uint8_t bytes[VALUE_SIZE];
    encode_value(value, bytes);
    return send_message(fd, MessageType::METRIC, bytes);
}

int send_unknown_type(int fd)
{
    return send_message(fd, MessageType::ERROR, as_bytes(UNKNOWN_TYPE_TEXT));
}
