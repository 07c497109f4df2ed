// The stream servers' listening socket, and accepting from it when the process runs short.
#pragma once

#include <sys/socket.h>

#include "wire/fd.h"

// Opens a TCP socket listening on 0.0.0.0:9999 with `backlog`. No socket option is set,
// so a port still in use is refused. Returns the descriptor, or -1 after perror naming
// the call that failed ("socket", "bind" or "listen").
[[nodiscard]] int open_listener(int backlog);

// What a listening loop keeps from one accept to the next. All empty at the start; a loop
// calls hold_spare before its banner goes out, so the spare is in place before a client
// can come, and a forked child closes the spare with the listener.
struct AcceptState {
    // A descriptor held in reserve (/dev/null): out of descriptors, the listener gives it
    // up for a moment to take the connection it cannot serve, and closes that at once.
    Fd spare;
    // Whether a shortage has been reported and no connection was accepted since.
    bool shortage_reported = false;
};

// Opens the spare when none is held. Shedding a client gives the spare up, so the loop
// calls this before every accept; when no descriptor is free for it, the next call tries
// again.
void hold_spare(AcceptState& state);

// What one try at accepting came to.
enum class Accepted {
    CONNECTION,   // the connection is in `fd`
    INTERRUPTED,  // the wait ended for the log's sake first; nothing is reported
    FAILED,       // reported with perror("accept"); the loop tries again
    SHORTAGE,     // out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM): ridden out
};

// accept(2) on `listen_fd`, peer and peer_len as accept takes them, once the listener's
// wait (poll_with_log) has found a client waiting. A shortage is
// reported with perror("accept") once, until a connection is accepted again, and ridden
// out so that the loop neither spins nor floods the log: the call waits for a client,
// sheds one it cannot serve (accepts it with the spare's number and closes it) or, with
// nothing to shed it with, waits a moment. Other failures are reported each time.
[[nodiscard]] Accepted accept_connection(AcceptState& state, int listen_fd, sockaddr* peer, socklen_t* peer_len,
                                         int& fd);
