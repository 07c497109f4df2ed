// gauge(7), TCP CARRIAGE: the stream read in whatever pieces it comes, answers in order,
// gauged-watch's subscriptions and their timing, one connection or many at once, and peers
// that close inside a message or vanish.
#include <random>

#include "probe/cases/cases.h"

namespace {

using enum Level;
const char* const section = "TCP CARRIAGE";

// Sends `message` every 150 ms, five times, while the subscription's interval is 600 ms:
// each must restart the wait, so no PUSH comes. `last` is when the last one went.
bool keep_wait_restarting(Run& run, StreamPeer& c, const std::string& kind, const Bytes& message, std::uint8_t answer,
                          std::int64_t& last)
{
    std::string rule = "a " + kind + " restarts the wait: no PUSH comes while one comes every 150 ms of a 600 ms interval";
    for (int i = 0; i < 5; ++i) {
        std::int64_t sent = clock_ms();
        stream_send(run, c, message);
        last = sent;
        if (answer != 0) {
            std::uint8_t type;
            Bytes payload;
            if (!stream_frame(run, c, type, payload, "the " + kind + " is answered"))
                return false;
            if (type != answer)
                return run.fail(rule, type_name(answer) + " answering the " + kind,
                                hex_of(frame_of(type, payload)) + " (" + describe_message(type, payload) + ")");
        }
        std::int64_t rest = sent + 150 - clock_ms();
        if (stream_await(run, c, 1, static_cast<int>(std::max<std::int64_t>(rest, 0))))
            return run.fail(rule, "nothing until the next " + kind, hex_of(c.pending) + " (" + describe_stream(c.pending) + ")");
    }
    return true;
}

void subscription_cases(ServerCases& add)
{
    const Server& s = add.s;
    bool alone = add.tcp_alone();
    const char* no_subs = add.no_subscriptions();
    add.add("tcp-push-interval", Group::SUBSCRIPTIONS, MUST, "gauged-watch sends a PUSH each time the connection has been silent for the interval.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                // 300 ms told from a second: no gap shorter than the interval, and the middle
                // one of five well under a second, however late a loaded machine runs one.
                stream_send(run, c, subscribe_of("cpu", 300));
                std::int64_t last = clock_ms();
                std::vector<std::int64_t> gaps;
                for (int i = 0; i < 5; ++i) {
                    std::int64_t at = 0;
                    if (!stream_push(run, c, "cpu", 300 + STEP_MS, &at))
                        return;
                    gaps.push_back(at - last);
                    if (at - last < 270)
                        return (void)run.fail(i == 0 ? "the first push comes one interval after the SUBSCRIBE" : "pushes follow one another one interval apart",
                                              "300 ms (no less than 270)", std::to_string(at - last) + " ms");
                    last = at;
                }
                std::string shown;
                for (auto g : gaps)
                    shown += (shown.empty() ? "" : ", ") + std::to_string(g) + " ms";
                std::sort(gaps.begin(), gaps.end());
                if (gaps[2] > 600)
                    run.fail("pushes of a 300 ms subscription come every 300 ms", "gaps of 300 ms (the middle one of five at most 600)", shown);
            }),
            no_subs);
    add.add("tcp-push-long", Group::SUBSCRIPTIONS, MUST, "gauged-watch sends a PUSH each time the connection has been silent for the interval: an interval of a second or more too.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, subscribe_of("memory", 1000));
                std::int64_t last = clock_ms();
                for (int i = 0; i < 2; ++i) {
                    std::int64_t at = 0;
                    if (!stream_push(run, c, "memory", 1000 + STEP_MS, &at))
                        return;
                    if (at - last < 970 || at - last > 1900)
                        return (void)run.fail("pushes of a 1000 ms subscription come a second apart", "1000 ms (970 to 1900 allowed)",
                                              std::to_string(at - last) + " ms");
                    last = at;
                }
            }),
            no_subs);
    add.add("tcp-push-silence", Group::SUBSCRIPTIONS, MUST, "Any message from the client, a PING included, restarts the wait for the next PUSH.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, subscribe_of("cpu", 600));
                std::int64_t last = clock_ms();
                struct Kick {
                    const char* kind;
                    Bytes message;
                    std::uint8_t answer;
                } kicks[] = {{"PING", PING, 0x02},
                             {"METRIC_REQ", request("disk"), 0x04},
                             {"message of another type", Bytes{0x09, 0x00, 0x00}, 0xFF},
                             {"SUBSCRIBE", subscribe_of("cpu", 600), 0}};
                for (const auto& k : kicks)
                    if (!keep_wait_restarting(run, c, k.kind, k.message, k.answer, last))
                        return;
                std::int64_t at = 0;
                if (!stream_push(run, c, "cpu", 600 + STEP_MS, &at))
                    return;
                if (at - last < 570)
                    run.fail("the PUSH comes a whole interval after the last message", "600 ms after it",
                             std::to_string(at - last) + " ms after it");
            }),
            no_subs);
    add.add("tcp-sub-replace", Group::SUBSCRIPTIONS, MUST, "gauged-watch keeps one subscription per connection, replaced by a later SUBSCRIBE.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, subscribe_of("cpu", 200));
                if (!stream_push(run, c, "cpu", 200 + STEP_MS))
                    return;
                stream_send(run, c, subscribe_of("memory", 200));
                stream_push(run, c, "memory", 200 + STEP_MS) && stream_push(run, c, "memory", 200 + STEP_MS);
            }),
            no_subs);
    add.add("tcp-unsub", Group::SUBSCRIPTIONS, MUST, "UNSUB ends the subscription: no PUSH comes until a later SUBSCRIBE.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, subscribe_of("cpu", 200));
                if (!stream_push(run, c, "cpu", 200 + STEP_MS))
                    return;
                stream_send(run, c, UNSUB);
                if (!stream_quiet(run, c, 700, "no PUSH after UNSUB"))
                    return;
                stream_send(run, c, subscribe_of("cpu", 200));
                stream_push(run, c, "cpu", 200 + STEP_MS);
            }),
            no_subs);
    add.add("tcp-sub-zero-unknown", Group::SUBSCRIPTIONS, MUST, "An interval of 0 never pushes, and a name the catalogue does not know is accepted but never pushed.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, subscribe_of("cpu", 0));
                if (!stream_quiet(run, c, 500, "an interval of 0 never pushes"))
                    return;
                stream_send(run, c, PING);
                if (!stream_expect(run, c, PONG, "requests are answered meanwhile"))
                    return;
                stream_send(run, c, subscribe_of("nosuch", 100));
                if (!stream_quiet(run, c, 600, "an unknown name is never pushed"))
                    return;
                stream_send(run, c, request("disk"));
                stream_metric(run, c, "disk");
            }),
            no_subs);
    add.add("tcp-sub-long-name", Group::SUBSCRIPTIONS, MUST, "Of a name over 62 bytes nothing is stored: the previous name stays, empty on a new connection, and the new interval applies to it.", section, alone,
            [s](Run& run) {
                const std::string longest = "cpu" + std::string(59, 'x'), too_long = "cpu" + std::string(60, 'x');
                {
                    StreamPeer c;
                    if (!stream_connect(run, c, s.target, "tcp 1"))
                        return;
                    stream_send(run, c, subscribe_of(too_long, 100), "SUBSCRIBE of a 63-byte name that starts 'cpu', every 100 ms");
                    if (!stream_quiet(run, c, 500, "a 63-byte name is not stored: a new connection's empty name stays, and nothing is pushed"))
                        return;
                    stream_send(run, c, subscribe_of(longest, 100), "SUBSCRIBE of a 62-byte name that starts 'cpu', every 100 ms");
                    if (!stream_quiet(run, c, 500, "a 62-byte name is stored whole, and no metric has it"))
                        return;
                    stream_send(run, c, subscribe_of("cpu", 200));
                    if (!stream_push(run, c, "cpu", 200 + STEP_MS))
                        return;
                }
                StreamPeer c;
                if (!stream_connect(run, c, s.target, "tcp 2"))
                    return;
                stream_send(run, c, subscribe_of("disk", 0));
                stream_send(run, c, subscribe_of(too_long, 100), "SUBSCRIBE of a 63-byte name, every 100 ms");
                stream_push(run, c, "disk", 100 + STEP_MS) && stream_push(run, c, "disk", 100 + STEP_MS);
            },
            no_subs);
}

}  // namespace

void tcp_carriage_server_cases(ServerCases& add)
{
    const Server& s = add.s;
    bool alone = add.tcp_alone();
    add.add("tcp-split", Group::FRAMING, MUST, "A receiver reads the 3 header bytes, then exactly length payload bytes, however the stream splits them.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                Bytes req = request("cpu");
                for (std::size_t i = 0; i < req.size(); ++i) {
                    stream_send(run, c, Bytes{req[i]}, "byte " + std::to_string(i + 1) + " of METRIC_REQ 'cpu'");
                    sleep_ms(40);
                }
                if (!stream_metric(run, c, "cpu"))
                    return;
                stream_send(run, c, Bytes{0x01}, "first byte of PING");
                sleep_ms(60);
                stream_send(run, c, Bytes{0x00, 0x00}, "rest of PING");
                stream_expect(run, c, PONG, "a PING split 1 + 2 is answered") && stream_quiet(run, c, QUIET_MS, "one answer each");
            }));
    add.add("tcp-in-order", Group::FRAMING, MUST, "Each TCP server answers in the order the requests arrive, one answer for every PING and METRIC_REQ.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, cat(cat(cat(PING, request("memory")), request("nosuch")), PING));
                stream_expect(run, c, PONG, "first answer: PONG") && stream_metric(run, c, "memory") &&
                    stream_expect(run, c, UNKNOWN_METRIC, "third answer: ERROR 'Unknown metric'") &&
                    stream_expect(run, c, PONG, "fourth answer: PONG") && stream_quiet(run, c, QUIET_MS, "four answers for four requests");
            }));
    add.add("tcp-sub-refused", Group::TYPES, MUST, "The other TCP servers answer SUBSCRIBE and UNSUB with ERROR \"Unknown message type\".", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, cat(cat(subscribe_of("cpu", 1000), UNSUB), PING));
                stream_expect(run, c, UNKNOWN_TYPE, "SUBSCRIBE is answered with ERROR 'Unknown message type'") &&
                    stream_expect(run, c, UNKNOWN_TYPE, "UNSUB is answered with ERROR 'Unknown message type'") &&
                    stream_expect(run, c, PONG, "the PING after them is answered") && stream_quiet(run, c, 600, "no push");
            }),
            s.subscriptions ? "gauged-watch's kind keeps subscriptions" : nullptr);

    subscription_cases(add);

    // One connection at a time, or many at once.
    add.add("tcp-side-by-side", Group::CONCURRENCY, MUST, "gauged-spawn and gauged-watch serve every connection at once: half a message on one holds up no other.", section, alone,
            [s](Run& run) {
                StreamPeer a, b;
                if (!stream_connect(run, a, s.target, "tcp A") || !stream_connect(run, b, s.target, "tcp B"))
                    return;
                stream_send(run, a, Bytes{0x03, 0x00}, "two bytes of a header");
                stream_send(run, b, PING);
                if (!stream_expect(run, b, PONG, "B is answered while A's message is unfinished", 1000))
                    return;
                stream_send(run, a, Bytes{0x03, 'c', 'p', 'u'}, "the rest of METRIC_REQ 'cpu'");
                stream_metric(run, a, "cpu");
            },
            s.side_by_side ? nullptr : "gauged-single's kind serves one connection at a time");
    add.add("tcp-one-at-a-time", Group::CONCURRENCY, MUST, "gauged-single serves one connection at a time: the next waits, then is served in turn.", section, alone,
            [s](Run& run) {
                StreamPeer a, b;
                if (!stream_connect(run, a, s.target, "tcp A"))
                    return;
                stream_send(run, a, PING);
                if (!stream_expect(run, a, PONG, "A is served"))
                    return;
                if (!stream_connect(run, b, s.target, "tcp B"))
                    return;
                stream_send(run, b, PING);
                if (!stream_quiet(run, b, 300, "B waits while A is connected"))
                    return;
                stream_shutdown_write(run, a);
                stream_expect(run, b, PONG, "B is served once A has gone");
            },
            s.side_by_side ? "this kind serves every connection at once" : nullptr);

    // Misbehaving peers.
    add.add("tcp-close-mid-message", Group::MISBEHAVING, MUST, "A connection that closes inside a message ends the conversation; nothing is resynchronised and no error is sent for a malformed message.", section, alone,
            [s](Run& run) {
                const Bytes cuts[] = {{0x03, 0x00}, {0x03, 0x00, 0x06, 'c', 'p'}};
                for (const auto& cut : cuts) {
                    StreamPeer c;
                    if (!stream_connect(run, c, s.target, "tcp 1"))
                        return;
                    stream_send(run, c, cut, cut.size() < 3 ? "part of a header" : "a header and part of its payload");
                    stream_shutdown_write(run, c);
                    if (!stream_expect_close(run, c, "the server ends the conversation without an answer"))
                        return;
                }
                StreamPeer next;
                if (!stream_connect(run, next, s.target, "tcp 2"))
                    return;
                stream_send(run, next, PING);
                stream_expect(run, next, PONG, "the next connection is served");
            });
    add.add("tcp-garbage", Group::MISBEHAVING, MUST, "A peer that sends garbage and vanishes ends only its own conversation.", section, alone,
            [s](Run& run) {
                {
                    StreamPeer c;
                    if (!stream_connect(run, c, s.target, "tcp 1"))
                        return;
                    std::mt19937 random(23);
                    Bytes junk(700);
                    for (auto& b : junk)
                        b = static_cast<std::uint8_t>(random());
                    junk[0] = 0x42;
                    stream_send(run, c, junk, "700 bytes of garbage");
                    stream_reset(run, c);
                }
                StreamPeer next;
                if (!stream_connect(run, next, s.target, "tcp 2"))
                    return;
                stream_send(run, next, cat(PING, request("cpu")));
                stream_expect(run, next, PONG, "the next connection is served") && stream_metric(run, next, "cpu");
            });
    add.add("tcp-vanishing-subscriber", Group::MISBEHAVING, MUST, "A subscriber that vanishes without reading its pushes ends only its own conversation.", section, alone,
            [s](Run& run) {
                {
                    StreamPeer c;
                    if (!stream_connect(run, c, s.target, "tcp 1"))
                        return;
                    stream_send(run, c, subscribe_of("cpu", 10));
                    sleep_ms(200);
                    stream_reset(run, c);
                }
                StreamPeer next;
                if (!stream_connect(run, next, s.target, "tcp 2"))
                    return;
                stream_send(run, next, PING);
                stream_expect(run, next, PONG, "another connection is served");
            },
            add.no_subscriptions());
}

void tcp_carriage_client_cases(ClientCases& add)
{
    add.add("cli-split", Group::FRAMING, MUST, "A receiver reads the 3 header bytes, then exactly length payload bytes, however the stream splits them.", section, true,
            [](Run& run, Session& s) {
                client_type(run, s.client, "get cpu\n");
                if (!expect_sent(run, s, frame_of(0x03, text_of("cpu")), "get cpu sends METRIC_REQ"))
                    return;
                Bytes m = metric_of(42.5);
                stream_send(run, s.conn, Bytes(m.begin(), m.begin() + 1), "first byte of METRIC 42.5");
                sleep_ms(60);
                stream_send(run, s.conn, Bytes(m.begin() + 1, m.begin() + 6), "four bytes more");
                sleep_ms(60);
                stream_send(run, s.conn, Bytes(m.begin() + 6, m.end()), "the rest");
                client_await(run, s.client, on_screen(s, "  [METRIC] 42.50\n"), "the METRIC is shown once whole");
            },
            add.only_stream());
}
