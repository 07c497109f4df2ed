#include "servers/stream/handlers.h"

#include "servers/stream/answers.h"
#include "servers/common/log.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/stream.h"

namespace single {

namespace {

// Answers one message. Returns -1 when the answer could not be sent.
int answer_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PING:
        return send_message(fd, MessageType::PONG, {});
    case MessageType::METRIC_REQ:
        return send_metric_answer(fd, get_metric(terminate_name(payload, length)));
    default:
        return send_unknown_type(fd);
    }
}

}  // namespace

void handle_client(int fd)
{
    Fd conn{fd};
    StreamBuffer in{};
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (;;) {
        ReadOutcome length = next_frame(in, fd, header, payload);
        if (length < 0 || answer_message(fd, header, payload, static_cast<std::size_t>(length)) < 0)
            return;
    }
}

}  // namespace single
