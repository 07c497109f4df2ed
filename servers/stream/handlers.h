// Each stream server's conversation with one client, callable on any connected stream
// socket: the programs run them on accepted connections, the tests and the fuzz target
// on socket pairs.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/protocol.h"

namespace single {

// gauged-single: answers PING and METRIC_REQ, anything else with "Unknown message type",
// until the conversation ends; logs nothing. Closes fd.
void handle_client(int fd);

}  // namespace single

namespace spawn {

// gauged-spawn: answers as gauged-single does and logs the connection and each PING and
// METRIC_REQ with the peer's address. Closes fd.
void handle_client(int fd, const sockaddr_in& peer);

}  // namespace spawn

namespace watch {

// One per connection, all zero at the start. A new SUBSCRIBE replaces the previous one.
struct SubscriptionState {
    bool subscribed;
    std::uint32_t interval_ms;
    char metric_name[MAX_SUB_NAME + 2];
};

// Acts on SUBSCRIBE and UNSUB (no answer), answers any other message as gauged-spawn
// does. Returns -1 when an answer could not be sent.
[[nodiscard]] int handle_message(int fd, MessageHeader header, std::span<std::uint8_t> payload, std::size_t length,
                                 SubscriptionState& state, const char* from);

// Sends the subscribed metric as one PUSH and logs it. A name the catalogue does not
// know sends nothing. Returns -1 when the push could not be sent.
[[nodiscard]] int push_metric(int fd, const SubscriptionState& state, const char* to);

// gauged-watch: gauged-spawn's conversation plus one subscription, pushed each time the
// client has been silent for its interval. Closes fd.
void handle_client(int fd, const sockaddr_in& peer);

}  // namespace watch
