// What the stream servers share: the listening socket, the forking accept loop, the
// peer's address text and the answer to a metric request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <span>

#include "wire/protocol.h"

// Opens a TCP socket listening on 0.0.0.0:9999 with `backlog`. No socket option is set,
// so a port still in use is refused. Returns the descriptor, or -1 after perror naming
// the call that failed ("socket", "bind" or "listen").
[[nodiscard]] int open_listener(int backlog);

using ClientHandler = void (*)(int fd, const sockaddr_in& peer);

// Accepts connections forever, forking one child per connection. The child closes the
// listener, runs `handler` (which closes fd) and exits 0; the parent closes its copy of
// fd at once and never waits: finished children are reaped by the system. Standard
// output is flushed before each fork. Failed accepts and forks are reported and the
// loop goes on; an interrupted accept is retried silently.
[[noreturn]] void run_forking_loop(int listen_fd, ClientHandler handler);

// The whole life of a forking server: line-buffered output, the metrics seeded (the
// listener never draws, so every child starts from the same state), a listener with
// backlog 10, `banner` printed once it listens (a printf format given the port), then
// run_forking_loop. Returns 1, after the failing call's perror, only when set-up failed.
[[nodiscard]] int run_forking_server(const char* banner, ClientHandler handler);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text` and prints "[+] Connected from ADDR:PORT", the
// port in host order.
void log_connected(const sockaddr_in& peer, PeerText text);

// Answers one message as the forking servers do, logging each request with the peer's
// address `from` before its answer: PING gets PONG; METRIC_REQ (its name terminated in
// place, so payload must hold length + 1 bytes) gets METRIC or "Unknown metric"; any other
// type gets "Unknown message type", unlogged. Returns the result of the send.
[[nodiscard]] int answer_logged_request(int fd, MessageHeader header, std::span<std::uint8_t> payload,
                                        std::size_t length, const char* from);

// Makes the first `length` bytes of `payload` a terminated name (payload must hold one
// more byte) and returns it.
[[nodiscard]] const char* terminate_name(std::span<std::uint8_t> payload, std::size_t length);

// Answers a metric request with METRIC carrying `value`, or with ERROR "Unknown metric"
// when value is below 0. Returns the result of the send.
[[nodiscard]] int send_metric_answer(int fd, double value);

// Answers a type the server does not handle. Returns the result of the send.
[[nodiscard]] int send_unknown_type(int fd);
