// The servers' own socket: one port, every local address.
#pragma once

// Opens a socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to 0.0.0.0:9999. No socket
// option is set, so a port still in use is refused. Returns the descriptor, or -1 after
// perror naming the call that failed ("socket" or "bind").
//
// Started by systemd for a socket unit (LISTEN_PID names this process and LISTEN_FDS is 1),
// the server takes the socket systemd holds, descriptor 3, instead of binding one: then a
// restart never meets the port in use, and clients that come while the server starts wait
// in the socket's queue. That socket must be of `type`, IPv4 and on port 9999; when it is
// not, or systemd passed more than one, a line on standard error says so and -1 is
// returned. The LISTEN_ variables are taken out of the environment either way.
[[nodiscard]] int open_bound_socket(int type);
