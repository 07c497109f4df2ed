// gaugesh-basic: the lock-step console client. One command, one request, one reply.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "clients/console.h"
#include "wire/fd.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

void show_reply(MessageHeader header, std::span<std::uint8_t> payload, std::size_t length)
{
    double value;
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PONG:
        std::puts("  [PONG] server alive");
        break;
    case MessageType::METRIC:
        if (decode_metric(payload.first(length), value))
            std::printf("  [METRIC] %.2f\n", value);
        break;
    case MessageType::ERROR:
        payload[length] = 0;
        std::printf("  [ERROR] %s\n", reinterpret_cast<const char*>(payload.data()));
        break;
    default:
        std::printf("  [???] Unknown message type 0x%02X\n", header.type);
        break;
    }
}

// Sends the request a line asks for. Returns 1 when one was sent, 0 when the line is
// no command, -1 when the send failed.
int send_command(int fd, std::string_view line)
{
    if (line == "ping")
        return send_message(fd, MessageType::PING) < 0 ? -1 : 1;
    if (starts_with(line, "get "))
        return send_message(fd, MessageType::METRIC_REQ, as_bytes(line.substr(4))) < 0 ? -1 : 1;
    return 0;
}

void run_commands(int fd)
{
    char line[LINE_CAPACITY];
    std::uint8_t payload[PAYLOAD_CAPACITY];
    MessageHeader header;
    for (;;) {
        print_prompt();
        if (!std::fgets(line, sizeof line, stdin))
            return;
        line[std::strcspn(line, "\n")] = '\0';
        if (std::strcmp(line, "quit") == 0)
            return;
        int sent = send_command(fd, line);
        if (sent < 0)
            return;
        if (sent == 0) {
            std::puts("  Unknown command.");
            continue;
        }
        ReadOutcome length = recv_message(fd, header, payload);
        if (length < 0)
            return;
        show_reply(header, payload, static_cast<std::size_t>(length));
    }
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Fd conn{connect_to_server()};
    if (!conn.valid())
        return 1;
    std::printf("Connected to 127.0.0.1:%d (STRICT Zarn client)\n", METRIC_PORT);
    print_wire_comparison();
    std::puts("Commands: ping | get <metric> | quit");
    std::puts("Metrics:  cpu, memory, disk, loadavg, uptime\n");

    run_commands(conn.get());

    conn.reset();
    std::puts("Disconnected.");
    return 0;
}
