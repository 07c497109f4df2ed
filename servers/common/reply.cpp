/*
 * Fills the caller's Reply from one request and sends nothing itself; for a metric request, the
 * sign of the value read decides between METRIC and ERROR.
 */
#include "servers/common/reply.h"

#include <cstring>

#include "wire/metric.h"

bool build_reply(std::uint8_t type, std::span<std::uint8_t> payload, std::size_t length, Reply& out)
{
    switch (static_cast<MessageType>(type)) {
    case MessageType::PING:
        out.type = MessageType::PONG;
        out.length = 0;
        out.metric_name = nullptr;
        return true;
    case MessageType::METRIC_REQ: {
        payload[length] = 0;
        // Points into the request's buffer rather than a copy, so the name is readable only while
        // that buffer stays unchanged.
        out.metric_name = reinterpret_cast<const char*>(payload.data());
        double value = get_metric(out.metric_name);
        if (value < 0) {
            out.type = MessageType::ERROR;
            // The length alone marks where the text ends, since no terminator is copied.
            out.length = UNKNOWN_METRIC_TEXT.size();
            std::memcpy(out.payload, UNKNOWN_METRIC_TEXT.data(), out.length);
            return true;
        }
        out.type = MessageType::METRIC;
        out.length = VALUE_SIZE;
        encode_value(value, std::span<std::uint8_t, VALUE_SIZE>(out.payload, VALUE_SIZE));
        return true;
    }
    default:
        return false;
    }
}
