/*
 * Turns framed requests into replies, one whole message per pass; a reply that cannot be sent ends
 * the loop just as a failed read does.
 */
#include "servers/stream/answers.h"

#include "servers/common/log.h"
#include "servers/stream/connection.h"
#include "servers/common/reply.h"
#include "wire/stream.h"

int answer_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length, const char* from)
{
    Reply reply;
    if (!build_reply(header.type, payload, length, reply))
        return send_message(fd, MessageType::ERROR, as_bytes(UNKNOWN_TYPE_TEXT));
    // Unknown types have already returned above, so a reply without a metric_name is logged as a
    // PING.
    if (from != nullptr && reply.metric_name == nullptr)
        log_line("  <- PING from %s\n", from);
    else if (from != nullptr)
        log_line("  <- METRIC_REQ '%s' from %s\n", reply.metric_name, from);
    return send_message(fd, reply.type, reply_bytes(reply));
}

void answer_until_closed(int fd, const char* from)
{
    (void)bound_receive_for_log(fd);
    // Outlives each pass, since one receive may bring several messages or only part of one.
    StreamBuffer in{};
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (;;) {
        ReadOutcome length = next_request(in, fd, header, payload);
        // A length of 0 is a message without payload, so only a negative one ends the
        // conversation.
        if (length < 0 || answer_message(fd, header, payload, static_cast<std::size_t>(length), from) < 0)
            return;
    }
}
