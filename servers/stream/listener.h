// The stream servers' listening socket.
#pragma once

// Opens a TCP socket listening on 0.0.0.0:9999 with `backlog`. No socket option is set,
// so a port still in use is refused. Returns the descriptor, or -1 after perror naming
// the call that failed ("socket", "bind" or "listen").
[[nodiscard]] int open_listener(int backlog);
