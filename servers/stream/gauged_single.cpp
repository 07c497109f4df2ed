// gauged-single: answers PING and METRIC_REQ over TCP, one client at a time.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "servers/stream/connection.h"
#include "servers/stream/handlers.h"
#include "servers/stream/listener.h"
#include "servers/common/log.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/protocol.h"

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    start_log();
    seed_metrics();
    // Clients that connect while another is being served wait in this backlog, as nothing is
    // accepted until handle_client returns.
    Fd listener{open_listener(5)};
    if (!listener.valid())
        return 1;
    AcceptState accepting;
    hold_spare(accepting);
    log_line("Metric server listening on port %d (Zarn version)\n", METRIC_PORT);
    log_line("Metrics: cpu, memory, disk, loadavg, uptime\n\n");
    flush_log();

    for (;;) {
        hold_spare(accepting);
        int fd = -1;
        // No peer address is asked for, since the lines logged here carry none. Any other outcome
        // leaves no connection to close, so the loop simply tries again.
        if (accept_connection(accepting, listener.get(), nullptr, nullptr, fd) != Accepted::CONNECTION)
            continue;
        (void)watch_for_vanished_peer(fd);
        log_line("[+] Client connected\n");
        // Takes ownership of fd and closes it, so the loop must not.
        single::handle_client(fd);
        log_line("[-] Client disconnected\n");
    }
}
