/*
 * Passes each request to answer_request and sends the Answer it fills in; when that returns false,
 * the type is not one it handles and the error text goes out instead. The two entry points differ
 * only in logging.
 */
#include "servers/stream/answers.h"

#include "servers/common/answer.h"
#include "servers/common/log.h"
#include "wire/stream.h"

namespace {

int send_unknown_type(int fd)
{
    return send_message(fd, MessageType::ERROR, as_bytes(UNKNOWN_TYPE_TEXT));
}

}  // namespace

int send_answer(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length)
{
    Answer answer;
    if (!answer_request(header.type, payload, length, answer))
        return send_unknown_type(fd);
    return send_message(fd, answer.type, answer_bytes(answer));
}

int answer_logged_request(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length,
                          const char* from)
{
    Answer answer;
    if (!answer_request(header.type, payload, length, answer))
        return send_unknown_type(fd);
    // A null metric_name marks a PING, the one handled request that carries no name.
    if (answer.metric_name == nullptr)
        log_line("  <- PING from %s\n", from);
    else
        log_line("  <- METRIC_REQ '%s' from %s\n", answer.metric_name, from);
    return send_message(fd, answer.type, answer_bytes(answer));
}
