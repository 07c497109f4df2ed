#include "servers/stream/answers.h"

#include "servers/common/log.h"
#include "servers/common/reply.h"
#include "wire/stream.h"

int answer_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length, const char* from)
{
    Reply reply;
    if (!build_reply(header.type, payload, length, reply))
        return send_message(fd, MessageType::ERROR, as_bytes(UNKNOWN_TYPE_TEXT));
    if (from != nullptr && reply.metric_name == nullptr)
        log_line("  <- PING from %s\n", from);
    else if (from != nullptr)
        log_line("  <- METRIC_REQ '%s' from %s\n", reply.metric_name, from);
    return send_message(fd, reply.type, reply_bytes(reply));
}
