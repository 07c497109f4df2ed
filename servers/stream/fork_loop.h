// The listening loop shared by the forking servers: one child process per connection.
#pragma once

#include <netinet/in.h>

using ClientHandler = void (*)(int fd, const sockaddr_in& peer);

// Accepts connections forever, forking one child per connection. The child closes the
// listener, runs `handler` (which closes fd) and exits 0; the parent closes its copy of
// fd at once and never waits: finished children are reaped by the system. A child
// starts with an empty log. Failed accepts and forks are reported and the loop goes on,
// the client of a failed fork closed at once; a run of failed forks is reported once, until
// a fork succeeds again, as a shortage of descriptors is. An interrupted accept is retried
// silently.
[[noreturn]] void run_forking_loop(int listen_fd, ClientHandler handler);

// The whole life of a forking server: the log started, the metrics seeded (the listener never draws, so
// every child starts from the same state), a listener with the system's largest backlog
// (SOMAXCONN), `banner` logged once it listens (a printf format given the port), then
// run_forking_loop. Returns 1, after the failing call's perror, only when set-up failed.
[[nodiscard]] int run_forking_server(const char* banner, ClientHandler handler);
