// gauged-spawn: answers PING and METRIC_REQ over TCP, one process per client, and logs
// every connection and request with the peer's address.
#include <cstdio>

#include "servers/stream/serve.h"
#include "wire/fd.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

void handle_client(int fd, const sockaddr_in& peer)
{
    Fd conn{fd};
    char from[INET_ADDRSTRLEN];
    log_connected(peer, from);
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (;;) {
        ReadOutcome length = recv_message(fd, header, payload);
        if (length < 0 || answer_logged_request(fd, header, payload, static_cast<std::size_t>(length), from) < 0)
            break;
    }
    conn.reset();
    std::printf("[-] Disconnected from %s\n", from);
}

}  // namespace

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    return run_forking_server("Metric server (fork() model) listening on port %d\n"
                              "Available metrics: cpu, memory, disk, loadavg, uptime\n"
                              "(You can now run multiple clients at the same time!)\n\n",
                              handle_client);
}
