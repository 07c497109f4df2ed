// The event loop of the live and final console clients: standard input and the server,
// watched together, so messages the server sends on its own are shown as they arrive.
#pragma once

#include <netinet/in.h>

#include <array>

#include "wire/dgram.h"

// The server a client talks to, over a connected stream or over datagrams.
struct ServerLink {
    int fd;
    bool datagram;
    sockaddr_in server;
    // A datagram message whose header came but whose payload has not yet.
    std::array<PendingMessage, 1> pending;
};

// How a client speaks to its user.
enum class Dialect {
    LIVE,   // a line feed before each server message; no unsub; unknown commands unquoted
    FINAL,  // each server message erases the prompt line; unsub; unknown commands quoted
};

// Runs the session until "quit", end of input, a failed read or send, or a failed select.
// After "quit" or the end of input it first waits, about a second at most, for the replies
// to the PINGs and METRIC_REQs already sent, so that a piped script gets its answers.
void run_session(ServerLink& link, Dialect dialect);
