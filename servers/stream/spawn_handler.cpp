
/*
 * Runs the shared answer loop between a connect and a disconnect line.
 */
#include "servers/stream/answers.h"
#include "servers/stream/connection.h"
#include "servers/stream/handlers.h"
#include "servers/common/log.h"
#include "wire/fd.h"

namespace spawn {

void handle_client(int fd, const sockaddr_in& peer)
{
    Fd conn{fd};
    char from[INET_ADDRSTRLEN];
    name_peer_and_log_connected(peer, from);
    answer_until_closed(fd, from);
    // Closed before logging, so the client need not wait on the log.
    conn.reset();
    log_line("[-] Disconnected from %s\n", from);
}

}  // namespace spawn
