// What a stream server sets up on a connection it has accepted, before serving it: the
// kernel ends a connection whose peer has vanished, and under memory pressure a forked
// connection's process is taken before its listener.
#pragma once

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
