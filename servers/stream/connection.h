// What a stream server sets up on a connection it has accepted, before serving it: the
// kernel ends a connection whose peer has vanished, and under memory pressure a forked
// connection's process is taken before its listener.
#pragma once

#include <cstdint>
#include <span>

#include "wire/protocol.h"
#include "wire/stream.h"

// Idle this long, a connection is probed; it is given up once its peer has answered
// nothing, probe or data, for PEER_SILENCE_LIMIT_S.
inline constexpr int KEEPALIVE_IDLE_S = 20;
inline constexpr int KEEPALIVE_INTERVAL_S = 10;
inline constexpr int PEER_SILENCE_LIMIT_S = 60;

// Has the kernel end `fd` (an accepted TCP connection) when its peer has vanished without
// a word, a cable pulled or a laptop closed: keepalive probes while the connection is
// idle, and a bound on how long data sent may wait for the peer's acknowledgement. The
// next read or send then fails and the conversation ends as with any peer that has gone.
// Returns 0, or -1 when an option was refused (the connection is served anyway).
int watch_for_vanished_peer(int fd);

// How much more a connection's process offers itself to the OOM killer than its listener.
inline constexpr int CHILD_OOM_SCORE_RAISE = 500;

// The oom_score_adj a connection's process of this listener takes: the listener's own plus
// CHILD_OOM_SCORE_RAISE, at most 1000, as text. Read once, in the listener, before it forks.
struct OomScoreText {
    char text[16];
};
[[nodiscard]] OomScoreText child_oom_score();

// In a connection's process just forked: raises its own oom_score_adj to `score`, so that
// under memory pressure the kernel ends a connection before the listener, which would
// take every future client with it. Raising needs no privilege. Returns 0, or -1 when
// /proc refused (the connection is served anyway).
int offer_to_oom_killer(const OomScoreText& score);

// Bounds every receive on `fd` (a connection just accepted) at LOG_DELAY_MS, for
// fill_while_logging. Returns 0, or -1 when the system refused (the receive then waits in
// poll_with_log alone).
int bound_receive_for_log(int fd);

// Appends to `in` what the client sends next, as fill_buffer does, waiting for it in the
// connection's one wait: while log lines are held, the receive bounded by
// bound_receive_for_log, which costs no call besides it, then tend_log; with none held,
// poll_with_log without a bound. Returns the number of bytes appended (0 when the wait
// ended without any), or -1 on end of stream or error.
[[nodiscard]] ReadOutcome fill_while_logging(StreamBuffer& in, int fd);

// Reads the next message from a client as next_frame does, waiting for its bytes with
// fill_while_logging: while the client is silent, held log lines go out in time and a
// signal that ends the process is acted on. Returns as next_frame.
[[nodiscard]] ReadOutcome next_request(StreamBuffer& in, int fd, MessageHeader& header,
                                       std::span<std::uint8_t, PAYLOAD_CAPACITY> payload);

// Waits in poll_with_log until fd has something to read (or has ended), at most
// `timeout_ms` (-1: no bound). Returns 1 when it has, 0 when the time ran out or the log cut
// the wait short, -1 after perror("poll").
[[nodiscard]] int await_readable(int fd, int timeout_ms);
