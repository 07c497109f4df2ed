
#include "servers/stream/answers.h"
#include "servers/stream/connection.h"
#include "servers/stream/handlers.h"
#include "servers/common/log.h"
#include "wire/fd.h"
#include "wire/stream.h"

namespace spawn {

void handle_client(int fd, const sockaddr_in& peer)
{
    Fd conn{fd};
    char from[INET_ADDRSTRLEN];
    name_peer_and_log_connected(peer, from);
    (void)bound_receive_for_log(fd);
    StreamBuffer in{};
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (;;) {
        ReadOutcome length = next_request(in, fd, header, payload);
        if (length < 0 || answer_message(fd, header, payload, static_cast<std::size_t>(length), from) < 0)
            break;
    }
    conn.reset();
    log_line("[-] Disconnected from %s\n", from);
}

}  // namespace spawn
