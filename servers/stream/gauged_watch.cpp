// gauged-watch: the forking server with subscriptions. Besides answering PING and
// METRIC_REQ, a connection may SUBSCRIBE to one metric; the child then pushes it each
// time the client has been silent for the interval, until UNSUB or the end of the
// connection.
#include <cstdio>

#include "servers/stream/fork_loop.h"
#include "servers/stream/handlers.h"
#include "wire/fd.h"

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    return run_forking_server("Metric server (fork() + SUBSCRIBE/PUSH with select()) listening on port %d\n"
                              "Available metrics: cpu, memory, disk, loadavg, uptime\n"
                              "Commands: ping, get <metric>, sub <metric> <ms>\n\n",
                              watch::handle_client);
}
