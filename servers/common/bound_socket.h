// The servers' own socket: one port, every local address.
#pragma once

// Opens a socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to 0.0.0.0:9999. No socket
// option is set, so a port still in use is refused. Returns the descriptor, or -1 after
// perror naming the call that failed ("socket" or "bind").
[[nodiscard]] int open_bound_socket(int type);
