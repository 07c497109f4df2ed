// What the stream servers share: the listening socket, the forking accept loop and the
// answer to a metric request.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>

// Opens a TCP socket listening on 0.0.0.0:9999 with `backlog`. No socket option is set,
// so a port still in use is refused. Returns the descriptor, or -1 after perror naming
// the call that failed ("socket", "bind" or "listen").
[[nodiscard]] int open_listener(int backlog);

using ClientHandler = void (*)(int fd, const sockaddr_in& peer);

// Accepts connections forever, forking one child per connection. The child closes the
// listener, runs `handler` (which closes fd) and exits 0; the parent closes its copy of
// fd at once. Failed accepts and forks are reported and the loop goes on.
[[noreturn]] void run_forking_loop(int listen_fd, ClientHandler handler);

// Makes the first `length` bytes of `payload` a terminated name (payload must hold one
// more byte) and returns it.
[[nodiscard]] const char* terminate_name(std::span<std::uint8_t> payload, std::size_t length);

// Answers a metric request with METRIC carrying `value`, or with ERROR "Unknown metric"
// when value is below 0. Returns the result of the send.
[[nodiscard]] int send_metric_answer(int fd, double value);

// Answers a type the server does not handle. Returns the result of the send.
[[nodiscard]] int send_unknown_type(int fd);
