// gauged-single: answers PING and METRIC_REQ over TCP, one client at a time.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "servers/stream/serve.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

// Answers one message. Returns -1 when the answer could not be sent.
int answer_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PING:
        return send_message(fd, MessageType::PONG);
    case MessageType::METRIC_REQ:
        return send_metric_answer(fd, get_metric(terminate_name(payload, length)));
    default:
        return send_unknown_type(fd);
    }
}

void handle_client(int fd)
{
    Fd conn{fd};
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (;;) {
        ReadOutcome length = recv_message(fd, header, payload);
        if (length < 0 || answer_message(fd, header, payload, static_cast<std::size_t>(length)) < 0)
            return;
    }
}

}  // namespace

int main()
{
    if (open_standard_descriptors() < 0) {
        std::perror("open");
        return 1;
    }
    // Line buffering keeps the log current when standard output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    seed_metrics();
    Fd listener{open_listener(5)};
    if (!listener.valid())
        return 1;
    std::printf("Metric server listening on port %d (Zarn version)\n", METRIC_PORT);
    std::printf("Metrics: cpu, memory, disk, loadavg, uptime\n\n");

    for (;;) {
        int fd = ::accept(listener.get(), nullptr, nullptr);
        if (fd < 0) {
            if (errno != EINTR)
                std::perror("accept");
            continue;
        }
        std::puts("[+] Client connected");
        handle_client(fd);
        std::puts("[-] Client disconnected");
    }
}
