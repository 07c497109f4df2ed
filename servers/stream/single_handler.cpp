#include "servers/stream/handlers.h"

#include "servers/stream/answers.h"
#include "servers/stream/connection.h"
#include "wire/fd.h"
#include "wire/stream.h"

namespace single {

void handle_client(int fd)
{
    Fd conn{fd};
    (void)bound_receive_for_log(fd);
    StreamBuffer in{};
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (;;) {
        ReadOutcome length = next_request(in, fd, header, payload);
        if (length < 0 || answer_message(fd, header, payload, static_cast<std::size_t>(length)) < 0)
            return;
    }
}

}  // namespace single
