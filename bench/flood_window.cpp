#include "bench/flood_window.h"

#include <algorithm>
#include <cstdlib>

namespace {

std::int64_t oldest_sent_us(const Window& w)
{
    return w.sent_us[static_cast<std::size_t>(w.oldest)];
}

void retire_oldest(Window& w)
{
    w.oldest = (w.oldest + 1) % FLOOD_WINDOW;
    --w.count;
}

void retire_oldest_mark(Window& w)
{
    w.oldest_mark = (w.oldest_mark + 1) % MARKS_OUT;
    --w.marks_out;
}

}  // namespace

Window fresh_window()
{
    return {{}, 0, 0, 0, 0, RTO_CEILING_US, 0, {}, 0, 0};
}

void fill_window(Window& w, FloodSender sender, std::int64_t now_us)
{
    for (; w.count < FLOOD_WINDOW; ++w.count) {
        sender.send(sender.context, false);
        w.sent_us[static_cast<std::size_t>((w.oldest + w.count) % FLOOD_WINDOW)] = now_us;
        if (++w.sent % MARK_EVERY == 0 && w.marks_out < MARKS_OUT) {
            sender.send(sender.context, true);
            w.marks[static_cast<std::size_t>((w.oldest_mark + w.marks_out++) % MARKS_OUT)] = {w.sent, now_us};
        }
    }
}

void retire_answered(Window& w, std::int64_t now_us)
{
    if (w.count == 0)
        return;
    std::int64_t sample = now_us - oldest_sent_us(w);
    retire_oldest(w);
    if (w.srtt_us != 0 && sample > w.rto_us)
        return;
    if (w.srtt_us == 0) {
        w.srtt_us = std::max<std::int64_t>(sample, 1);
        w.rttvar_us = sample / 2;
    } else {
        // The gains of 1/4 and 1/8 are TCP's.
        w.rttvar_us += (std::abs(w.srtt_us - sample) - w.rttvar_us) / 4;
        w.srtt_us += (sample - w.srtt_us) / 8;
    }
    w.rto_us = std::clamp(w.srtt_us + 4 * w.rttvar_us, RTO_FLOOR_US, RTO_CEILING_US);
}

bool settle_marked(Window& w, std::int64_t now_us)
{
    while (w.marks_out > 1 && now_us - w.marks[static_cast<std::size_t>(w.oldest_mark)].sent_us > w.rto_us)
        retire_oldest_mark(w);
    if (w.marks_out == 0)
        return false;
    std::uint64_t before = w.marks[static_cast<std::size_t>(w.oldest_mark)].after;
    retire_oldest_mark(w);
    std::uint64_t settled = w.sent - static_cast<std::uint64_t>(w.count);
    bool lost = false;
    for (; settled < before && w.count > 0; ++settled, lost = true)
        retire_oldest(w);
    return lost;
}

void drop_lost(Window& w)
{
    w.count = 0;
    // The markers are taken as lost with them: a PONG that still comes would count for a
    // later one.
    w.marks_out = 0;
    w.rto_us = std::min(w.rto_us * 2, RTO_CEILING_US);
}

std::int64_t newest_sent_us(const Window& w)
{
    return w.sent_us[static_cast<std::size_t>((w.oldest + w.count - 1) % FLOOD_WINDOW)];
}

