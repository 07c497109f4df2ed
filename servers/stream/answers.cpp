#include "servers/stream/answers.h"


#include "servers/common/log.h"
#include "wire/metric.h"
#include "wire/stream.h"

int answer_logged_request(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length,
                          const char* from)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PING:
        log_line("  <- PING from %s\n", from);
        return send_message(fd, MessageType::PONG, {});
    case MessageType::METRIC_REQ: {
        const char* name = terminate_name(payload, length);
        double value = get_metric(name);
        log_line("  <- METRIC_REQ '%s' from %s\n", name, from);
        return send_metric_answer(fd, value);
    }
    default:
        return send_unknown_type(fd);
    }
}

const char* terminate_name(std::span<std::uint8_t> payload, std::size_t length)
{
    payload[length] = 0;
    return reinterpret_cast<const char*>(payload.data());
}

int send_metric_answer(int fd, double value)
{
    if (value < 0)
        return send_message(fd, MessageType::ERROR, as_bytes(UNKNOWN_METRIC_TEXT));
    std::uint8_t bytes[VALUE_SIZE];
    encode_value(value, bytes);
    return send_message(fd, MessageType::METRIC, bytes);
}

int send_unknown_type(int fd)
{
    return send_message(fd, MessageType::ERROR, as_bytes(UNKNOWN_TYPE_TEXT));
}
