// The stream servers' listening socket, and accepting from it when the process runs short.
#pragma once

#include <sys/socket.h>

#include "wire/fd.h"

// Opens a TCP socket listening on 0.0.0.0:9999 with `backlog`. No socket option is set,
// so a port still in use is refused. Returns the descriptor, or -1 after perror naming
// the call that failed ("socket", "bind" or "listen").
[[nodiscard]] int open_listener(int backlog);

// Opens a descriptor to hold in reserve (/dev/null, closed on exec). Returns it, or -1.
[[nodiscard]] int reserve_descriptor();

// What accept_connection keeps from one call to the next. A listening loop makes one
// before its banner goes out, so the spare is in place before a client can come, and a
// forked child closes the spare with the listener.
struct AcceptState {
    // A descriptor held in reserve: out of descriptors, the listener gives it up for a
    // moment to take the connection it cannot serve, and closes that at once.
    Fd spare{reserve_descriptor()};
    // Whether a shortage has been reported and no connection was accepted since.
    bool short_of_room = false;
};

// accept(2) on `listen_fd` that holds out when the process runs out of descriptors
// (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM): it waits for a client, sheds one it
// cannot serve (accepts it with the spare descriptor and closes it), or, with nothing to
// shed it with, waits a moment, so the loop neither spins nor floods the log. A shortage
// is reported with perror("accept") once, until a connection is accepted again; other
// failures each time, an interruption never. Returns the connection, or -1 for none.
[[nodiscard]] int accept_connection(AcceptState& state, int listen_fd, sockaddr* peer, socklen_t* peer_len);
