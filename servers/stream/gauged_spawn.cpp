// gauged-spawn: answers PING and METRIC_REQ over TCP, one process per client, and logs
// every connection and request with the peer's address.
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
    return run_forking_server("Metric server (fork() model) listening on port %d\n"
                              "Available metrics: cpu, memory, disk, loadavg, uptime\n"
                              "(You can now run multiple clients at the same time!)\n\n",
                              spawn::handle_client);
}
