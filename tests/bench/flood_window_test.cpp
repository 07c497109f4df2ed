// gauge-bench's flood window driven step by step: what it sends, and what it takes as lost,
// as replies, PONGs and silences come. The clock is passed in.
#include "bench/flood_window.h"

#include <gtest/gtest.h>

namespace {

// Counts what the window sends.
struct Sent {
    int requests = 0;
    int markers = 0;
};

void count_send(void* sent, bool marker)
{
    Sent& s = *static_cast<Sent*>(sent);
    ++(marker ? s.markers : s.requests);
}

struct Flood {
    Window w = fresh_window();
    Sent sent;
    std::int64_t now_us = 1'000'000;
    FloodSender sender{count_send, &sent};

    void start() { fill_window(w, sender, now_us); }
    // The oldest request is answered, and its place goes to a new one, as the bench does.
    void answer(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            retire_answered(w, now_us);
            fill_window(w, sender, now_us);
        }
    }
    // A PONG comes; returns how many requests it settled as lost, after the refill.
    int pong()
    {
        int before = w.count;
        bool lost = settle_marked(w, now_us);
        int settled = before - w.count;
        EXPECT_EQ(lost, settled > 0);
        if (lost)
            fill_window(w, sender, now_us);
        return settled;
    }
    // Nothing comes for the timeout: all in flight are lost and the window is filled afresh.
    void time_out()
    {
        now_us = newest_sent_us(w) + w.rto_us;
        drop_lost(w);
        fill_window(w, sender, now_us);
    }
};

// The first marker goes behind request 16: its PONG settles the requests before it that
// have had no reply, and only those.
TEST(FloodWindow, AMarkersPongTakesAsLostOnlyTheRequestsBeforeItStillUnanswered)
{
    struct Case {
        int answered;
        int lost;
    } cases[] = {{16, 0}, {15, 1}, {1, 15}, {0, 16}, {20, 0}};
    for (const Case& c : cases) {
        Flood f;
        f.start();
        ASSERT_EQ(f.sent.requests, FLOOD_WINDOW);
        ASSERT_EQ(f.sent.markers, FLOOD_WINDOW / MARK_EVERY);
        f.answer(c.answered);
        EXPECT_EQ(f.pong(), c.lost) << c.answered << " answered";
        EXPECT_EQ(f.w.count, FLOOD_WINDOW) << c.answered << " answered";
    }
}

// A server that answers every request but no PING: markers stop at the cap, and a PONG
// that comes at last is taken for the oldest of them, not for a later one written over it.
TEST(FloodWindow, NoMoreMarkersAreOutThanTheCapAndTheOldestKeepsItsPlace)
{
    Flood f;
    f.start();
    f.answer(400);
    EXPECT_EQ(f.sent.markers, MARKS_OUT);
    EXPECT_EQ(f.w.marks_out, MARKS_OUT);
    // Every request has been answered: the oldest marker's PONG finds none lost.
    EXPECT_EQ(f.pong(), 0);
    EXPECT_EQ(f.w.count, FLOOD_WINDOW);
    // With one marker answered, one more may go.
    f.answer(MARK_EVERY);
    EXPECT_EQ(f.sent.markers, MARKS_OUT + 1);
}

// A second of silence, then a server that answers again, PINGs too: the markers sent before
// and during the silence were lost with it, and the bench marks its requests again.
TEST(FloodWindow, AfterASilenceMarkersAreSentAgain)
{
    Flood f;
    f.start();
    const std::int64_t silence_ends = f.now_us + 1'000'000;
    int timeouts = 0;
    while (f.now_us < silence_ends) {
        f.time_out();
        ++timeouts;
    }
    EXPECT_GE(timeouts, 20);
    // The timeout backed off to its ceiling meanwhile.
    EXPECT_EQ(f.w.rto_us, RTO_CEILING_US);
    // From here on every request and every PING sent is answered, in order; those sent
    // before stay lost.
    const int markers_before = f.sent.markers;
    const int requests_before = f.sent.requests;
    int ponged = markers_before;
    for (int i = 0; i < 20; ++i) {
        f.answer(MARK_EVERY);
        for (; ponged < f.sent.markers; ++ponged)
            f.pong();
    }
    int requests = f.sent.requests - requests_before;
    EXPECT_GE(f.sent.markers - markers_before, requests / MARK_EVERY - 1)
        << requests << " requests after the silence";
}

// A timeout takes the whole window as lost and sends it anew, once per silent timeout, and
// backs the timeout off; a reply that measures the round trip brings it down again.
TEST(FloodWindow, ATimeoutRefillsTheWindowOnceAndBacksOff)
{
    Flood f;
    f.start();
    f.now_us += 300;
    f.answer(1);
    const std::int64_t measured = f.w.rto_us;
    EXPECT_LT(measured, RTO_CEILING_US);
    int requests = f.sent.requests;
    f.time_out();
    EXPECT_EQ(f.sent.requests - requests, FLOOD_WINDOW);
    EXPECT_EQ(f.w.count, FLOOD_WINDOW);
    EXPECT_EQ(f.w.rto_us, std::min(measured * 2, RTO_CEILING_US));
}

}  // namespace
