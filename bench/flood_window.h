// gauge-bench's flood window: the requests in flight, the PING markers that settle them,
// and the round-trip estimate that tells when a silent window is lost. Kept apart from the
// socket, so that its bookkeeping can be driven step by step: the bench hands it a way to
// send and tells it what came when.
#pragma once

#include <array>
#include <cstdint>

// Flood mode keeps this many requests in flight and sends one more for every reply.
inline constexpr int FLOOD_WINDOW = 32;
// Replies carry nothing that names their request, but the server answers in order: so
// behind every MARK_EVERY requests a PING goes out as a marker, and when its PONG comes,
// every request sent before it has been answered or is lost. Those not answered by then are
// taken as lost and their places given to new requests, at once. Until then a reply gives
// its place to a new request, whichever request it answered. A PONG is taken for the oldest
// marker still out, after those out longer than the retransmission timeout (below), which
// are taken as lost: so when a marker or its PONG was lost, a later PONG counts at worst for
// an earlier marker, which takes fewer requests as lost, never more.
//
// Where markers go unanswered too, a lost request shows only once its window falls silent:
// when nothing has come for the retransmission timeout after the latest request left,
// every request in flight is taken as lost, and the window is filled afresh. The
// timeout follows the measured round trip as TCP's does: the smoothed round trip plus four
// times its mean deviation, doubled while timeouts follow one another, and kept within
// these bounds: above the timer's own slack, and long enough that a server that answers
// nothing is sent 32 requests only every 50 ms.
inline constexpr int MARK_EVERY = 16;
// Markers out at once; while this many are out no further one is sent.
inline constexpr int MARKS_OUT = 8;
inline constexpr std::int64_t RTO_FLOOR_US = 200;
inline constexpr std::int64_t RTO_CEILING_US = 50'000;

// Flood mode's requests in flight, oldest first, by when each left, the markers out, and
// the estimate of the round trip that tells when a silent window is lost. A reply retires
// the oldest request.
struct Window {
    std::array<std::int64_t, FLOOD_WINDOW> sent_us;
    int oldest;
    int count;
    std::int64_t srtt_us;  // 0 until the first reply
    std::int64_t rttvar_us;
    std::int64_t rto_us;
    std::uint64_t sent;  // requests sent in all; sent - count of them are settled
    struct Mark {
        std::uint64_t after;  // `sent` as it left
        std::int64_t sent_us;
    };
    std::array<Mark, MARKS_OUT> marks;  // oldest first
    int oldest_mark;
    int marks_out;
};

// A window with nothing in flight, waiting as long as the timeout allows until a reply
// measures the round trip.
[[nodiscard]] Window fresh_window();

// How fill_window sends one request, or with `marker` one PING marker, given `context` back.
struct FloodSender {
    void (*send)(void* context, bool marker);
    void* context;
};

// Sends requests until the window is full, each MARK_EVERY-th followed by a marker while
// fewer than MARKS_OUT are out; each is taken as sent at `now_us`.
void fill_window(Window& w, FloodSender sender, std::int64_t now_us);

// A reply came at `now_us`: it retires the oldest request and measures the round trip. A
// request out for longer than the timeout may have been lost, its place taken by the reply
// to a later one: that measure is no round trip, and is not taken (Karn's rule, in TCP).
void retire_answered(Window& w, std::int64_t now_us);

// A PONG came at `now_us`: the oldest marker out that is not overdue has been answered, so
// the requests sent before it that are still taken as in flight are lost. Returns whether
// any were.
[[nodiscard]] bool settle_marked(Window& w, std::int64_t now_us);

// Nothing came for a timeout after the latest request left. Replies come in the order
// their requests left, so every request in flight is lost: the window starts afresh. The
// timeout backs off, as TCP's does, until a reply measures the round trip again.
void drop_lost(Window& w);

// When the newest request in flight left; the window must not be empty.
[[nodiscard]] std::int64_t newest_sent_us(const Window& w);
