// The event loop of the live and final console clients: standard input and the server,
// watched together, so messages the server sends on its own are shown as they arrive.
#pragma once

#include <netinet/in.h>

#include <array>

#include "clients/console.h"
#include "wire/dgram.h"

// The server a client talks to, over a connected stream or over datagrams.
struct ServerLink {
    int fd;
    bool datagram;
    sockaddr_in server;
    // A datagram message whose header came but whose payload has not yet.
    std::array<PendingMessage, 1> pending;
};

// What one readiness of the server's socket brought.
enum class Reply { MESSAGE, NOTHING, END };

// Takes one datagram that reached a datagram client at `now_ms`. Datagrams from anyone but
// the server are ignored (NOTHING); an empty one from the server ends the session (END); a
// message is complete (MESSAGE: header, payload and `kept` filled) once its payload follows.
// Each datagram must be a whole header of a message the client can get (CLIENT_GETS) or the
// whole payload its header announced; any other changes nothing (NOTHING).
[[nodiscard]] Reply take_datagram(ServerLink& link, const Datagram& datagram, std::int64_t now_ms,
                                  MessageHeader& header, std::span<std::uint8_t> payload, std::size_t& kept);

// Runs the session from the finished clients' first prompt until "quit", end of input, a
// failed read or send, or a failed select. When standard input and output are terminals
// the line editor reads the keys (see line_editor.h) and gives the terminal back before
// run_session returns.
// After "quit" or the end of input it first waits, about a second at most, for the replies
// to the PINGs and METRIC_REQs already sent, so that a piped script gets its answers.
void run_session(const ServerLink& link, Dialect dialect);
