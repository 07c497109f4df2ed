// The cases a server is put through: framing, each request, names and values, the
// generator's order, subscriptions and their timing, the datagram rules and the subscriber
// table, concurrency, and peers that misbehave. Each case opens its own connections or
// sockets, so cases of a kind that serves clients side by side run at the same time.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <random>

#include "probe/probe.h"

namespace {

// A message is a type byte, a two-byte length with the high byte first, then the payload. The two
// ERROR constants are whole messages as TCP carries them; the UDP cases spell out header and
// payload apart, because there they are two datagrams.
const Bytes PING = {0x01, 0x00, 0x00};
const Bytes PONG = {0x02, 0x00, 0x00};
const Bytes UNSUB = {0x07, 0x00, 0x00};
const Bytes UNKNOWN_METRIC = frame_of(0xFF, text_of("Unknown metric"));
const Bytes UNKNOWN_TYPE = frame_of(0xFF, text_of("Unknown message type"));
// The order matters. The generator cases ask for the first four entries only, and uptime stands
// last because it follows the clock and would say nothing about the generator's state.
const char* const NAMES[] = {"cpu", "memory", "disk", "loadavg", "uptime"};

// The payload is the bare name without a count before it, unlike SUBSCRIBE and PUSH: 'cpu' gives
// 03 00 03 63 70 75. An empty name gives a message of length 0.
Bytes request(std::string_view name)
{
    return frame_of(0x03, text_of(name));
}

// --- What came, judged the same way over either carriage ---------------------------

// How a carriage writes a message in a failure's text.
struct Quote {
    std::string layout;  // the layout expected, as the carriage carries it
    std::string came;    // the message that came
    std::string bytes;   // the bytes shown beside a value out of its band
};

// Whether `payload` is laid out as a PUSH of `name`: n, the name, 8 value bytes.
bool push_layout_of(std::string_view name, const Bytes& payload)
{
    // The size is compared first, which is what allows payload[0] to be read and the name's bytes
    // to be compared. For 'cpu' the payload must be 3 + 9 = 12 bytes: a 3, the name, and 8 value
    // bytes.
    return payload.size() == name.size() + 9 && payload[0] == name.size() && std::equal(name.begin(), name.end(), payload.begin() + 1);
}

// A METRIC answering METRIC_REQ `name`: 8 value bytes, the value in the name's band.
bool judge_metric(Run& run, std::string_view name, std::uint8_t type, const Bytes& payload, const std::string& what, const Quote& q,
                  double* value)
{
    // Type and size are settled before the value is read, so value_in gets exactly 8 bytes.
    if (type != 0x04 || payload.size() != 8)
        return run.fail(what, q.layout, q.came);
    std::string why;
    double v = value_in(payload);
    if (!in_band(name, v, why))
        return run.fail("the value of '" + std::string(name) + "', read as a binary64 least significant byte first, is one the catalogue gives",
                        std::string(name) + "'s band, at most two decimals", q.bytes + ": " + why);
    // Written only when the value has passed its band, so after a failure the caller's variable
    // keeps what it held. Callers that need no value pass null.
    if (value)
        *value = v;
    return true;
}

// A PUSH of `name`: 06, length n + 9, n, the name, a value in its band.
bool judge_push(Run& run, std::string_view name, std::uint8_t type, const Bytes& payload, const std::string& what, const Quote& q)
{
    // The layout test has to come first: subspan below skips 1 + name.size() bytes, which would
    // run past the end of a shorter payload. For 'cpu' it skips 4 of 12 bytes and leaves the 8 of
    // the value. Here q.bytes is not used, which is why the push callers leave it empty.
    if (type != 0x06 || !push_layout_of(name, payload))
        return run.fail(what, q.layout, q.came);
    std::string why;
    if (!in_band(name, value_in(std::span(payload).subspan(1 + name.size())), why))
        return run.fail("a pushed value is one the catalogue gives", std::string(name) + "'s band", why);
    return true;
}

// `v`, the uptime a server gave when the prober's calendar clock read `now` (seconds since the
// epoch, modulo 100000), follows that clock; only a server on this host shares it.
void judge_uptime(Run& run, const sockaddr_in& target, std::int64_t now, double v)
{
    // The upper limit allows for the wrap at 100000. With now at 99999 and a server value of 2 the
    // gap is 99997, though the clocks are 3 s apart, and that passes. A gap of 50 or of 99950
    // fails.
    double gap = std::fabs(v - static_cast<double>(now));
    if (target.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && gap > 5 && gap < 99995)
        run.fail("uptime follows the calendar clock: seconds since the epoch, modulo 100000",
                 std::to_string(now) + " within 5 s", std::to_string(static_cast<long long>(v)));
}

// --- Over TCP ------------------------------------------------------------------------

struct Stream {
    sockaddr_in target;
    // Decides which of the subscription cases apply: those that expect pushes, or the one that
    // expects SUBSCRIBE to be refused.
    bool subscriptions;  // gauged-watch's kind
    // When false, the cases are marked to run alone, the generator rule turns round, and the
    // concurrency case expects the second connection to wait.
    bool side_by_side;   // serves connections at the same time
};

// A message from the stream as a failure shows it: its bytes and what they read as.
std::string stream_shown(const Bytes& got)
{
    return hex_of(got) + " (" + describe_stream(got) + ")";
}

// One METRIC for `name`, its value in the name's band.
bool stream_metric(Run& run, StreamPeer& peer, std::string_view name, double* value = nullptr)
{
    // Reads one message and hands it to judge_metric, which is shared with UDP. Only the wording
    // in the Quote differs between the carriages.
    std::uint8_t type;
    Bytes payload;
    std::string what = "METRIC_REQ '" + std::string(name) + "' is answered with METRIC and 8 value bytes";
    if (!stream_frame(run, peer, type, payload, what))
        return false;
    // Reading took the message apart into type and payload. It is put together again so that a
    // failure can show it as it came over the stream.
    Bytes got = frame_of(type, payload);
    return judge_metric(run, name, type, payload, what, {"04 00 08 and 8 value bytes", stream_shown(got), hex_of(got)}, value);
}

// One PUSH for `name`.
bool stream_push(Run& run, StreamPeer& peer, std::string_view name, int timeout_ms, std::int64_t* at = nullptr)
{
    std::uint8_t type;
    Bytes payload;
    std::string what = "a PUSH of '" + std::string(name) + "' comes";
    if (!stream_frame(run, peer, type, payload, what, timeout_ms))
        return false;
    // Taken as soon as the message is read, before it is judged, so the timing cases measure the
    // arrival. It is set even when the message then turns out not to be the right PUSH.
    if (at)
        *at = clock_ms();
    // Builds the start of the expected message for the failure's text. Framing n and the name
    // alone gives a length of 4 for 'cpu', so the low length byte is then set to 3 + 9 = 12,
    // giving 06 00 0C 03 63 70 75. With names this short the high byte stays 0.
    Bytes head = frame_of(0x06, cat(Bytes{static_cast<std::uint8_t>(name.size())}, text_of(name)));
    head[2] = static_cast<std::uint8_t>(name.size() + 9);
    return judge_push(run, name, type, payload, what, {hex_of(head) + " and 8 value bytes", stream_shown(frame_of(type, payload)), ""});
}

// Stream is taken by value and the bodies capture copies of it, because they are stored in cases
// and run after this function has returned.
void add_stream_cases(std::vector<Case>& cases, const Stream s)
{
    const char* tcp = "TCP CARRIAGE";
    // With a server that takes one connection at a time, a second case running beside the first
    // would only wait in line and run into its timeouts.
    bool alone = !s.side_by_side;
    // Captures by reference, which holds because add is called only inside this function; the
    // bodies it stores must not do the same. A not_for that is not null marks the case for removal
    // in server_cases.
    auto add = [&](const char* id, Group g, const char* rule, const char* section, std::function<void(Run&)> body,
                   const char* not_for = nullptr) {
        cases.push_back({id, g, rule, section, alone, std::move(body), not_for});
    };
    // A body that talks over one connection, "tcp 1", opened before it runs.
    auto connected = [s](std::function<void(Run&, StreamPeer&)> body) {
        // The body is moved into the returned function, so it lives as long as the case. Each run
        // makes its own connection, and the body is skipped if connecting fails.
        return [s, body = std::move(body)](Run& run) {
            StreamPeer c;
            if (stream_connect(run, c, s.target, "tcp 1"))
                body(run, c);
        };
    };

    // Framing.
    add("tcp-ping", Group::FRAMING, "A PING (01 00 00) is answered with PONG (02 00 00), and nothing else.", "Message types",
        connected([](Run& run, StreamPeer& c) {
            stream_send(run, c, PING);
            // Checks are chained with && throughout: each runs only if the one before held, so a
            // missing answer is not followed by failures that merely result from it. The outcome
            // is kept in run, so the value of the chain is dropped.
            stream_expect(run, c, PONG, "PING is answered with PONG") && stream_quiet(run, c, QUIET_MS, "one answer for one PING");
        }));
    add("tcp-split", Group::FRAMING, "A receiver reads the 3 header bytes, then exactly length payload bytes, however the stream splits them.", tcp,
        connected([](Run& run, StreamPeer& c) {
            // The six bytes of the request go out one at a time with pauses between them, so that
            // the server's reads are likely to return less than it asked for, both inside the
            // header and inside the payload.
            Bytes req = request("cpu");
            for (std::size_t i = 0; i < req.size(); ++i) {
                stream_send(run, c, Bytes{req[i]}, "byte " + std::to_string(i + 1) + " of METRIC_REQ 'cpu'");
                sleep_ms(40);
            }
            if (!stream_metric(run, c, "cpu"))
                return;
            // The second split falls inside the header of a message without payload. It also shows
            // that the server found the message boundary after the bytewise request.
            stream_send(run, c, Bytes{0x01}, "first byte of PING");
            sleep_ms(60);
            stream_send(run, c, Bytes{0x00, 0x00}, "rest of PING");
            stream_expect(run, c, PONG, "a PING split 1 + 2 is answered") && stream_quiet(run, c, QUIET_MS, "one answer each");
        }));
    add("tcp-in-order", Group::FRAMING, "Each TCP server answers in the order the requests arrive, one answer for every PING and METRIC_REQ.", tcp,
        connected([](Run& run, StreamPeer& c) {
            // All four requests leave in one send, so the server may find several messages in one
            // read. The unknown name in the middle checks that an ERROR takes its place in the
            // order like any other answer.
            stream_send(run, c, cat(cat(cat(PING, request("memory")), request("nosuch")), PING));
            stream_expect(run, c, PONG, "first answer: PONG") && stream_metric(run, c, "memory") &&
                stream_expect(run, c, UNKNOWN_METRIC, "third answer: ERROR 'Unknown metric'") &&
                stream_expect(run, c, PONG, "fourth answer: PONG") && stream_quiet(run, c, QUIET_MS, "four answers for four requests");
        }));
    add("tcp-oversized", Group::FRAMING, "Over TCP the rest of a longer payload is read and dropped, so the stream stays in step, and a name that long is seen cut, and is unknown.", "Capacities",
        connected([](Run& run, StreamPeer& c) {
            // The header announces 1500 bytes. If the server left any of the payload unread, it
            // would take bytes such as 63 63 63 for the next header and the PING would get no
            // PONG, so that PONG is the real proof that the rest was dropped.
            Bytes name(1500, 'c');
            stream_send(run, c, cat(frame_of(0x03, name), PING), "METRIC_REQ of a 1500-byte name, then PING");
            stream_expect(run, c, UNKNOWN_METRIC, "a 1500-byte name is unknown") && stream_expect(run, c, PONG, "the PING after it is answered") &&
                stream_quiet(run, c, QUIET_MS, "nothing else");
        }));

    // Message types.
    add("tcp-unknown-type", Group::TYPES, "A TCP server answers any type it does not handle with ERROR \"Unknown message type\" (20 bytes).", "Message types",
        connected([](Run& run, StreamPeer& c) {
            // The unknown type carries two payload bytes on purpose. A server that answers without
            // skipping them would read AB CD 01 as the next header and lose the PING.
            stream_send(run, c, cat(Bytes{0x09, 0x00, 0x02, 0xAB, 0xCD}, PING), "type 0x09 with 2 bytes, then PING");
            stream_expect(run, c, UNKNOWN_TYPE, "type 0x09 is answered with ERROR 'Unknown message type'") &&
                stream_expect(run, c, PONG, "the next message is read from the right place") && stream_quiet(run, c, QUIET_MS, "nothing else");
        }));
    // Paired with tcp-sub-silent below: their not_for arguments are opposites, so exactly one of
    // the two stays in the list for any stream server.
    add("tcp-sub-refused", Group::TYPES, "The other TCP servers answer SUBSCRIBE and UNSUB with ERROR \"Unknown message type\".", tcp,
        connected([](Run& run, StreamPeer& c) {
            stream_send(run, c, cat(cat(subscribe_of("cpu", 1000), UNSUB), PING));
            stream_expect(run, c, UNKNOWN_TYPE, "SUBSCRIBE is answered with ERROR 'Unknown message type'") &&
                stream_expect(run, c, UNKNOWN_TYPE, "UNSUB is answered with ERROR 'Unknown message type'") &&
                stream_expect(run, c, PONG, "the PING after them is answered") && stream_quiet(run, c, 600, "no push");
        }),
        s.subscriptions ? "gauged-watch's kind keeps subscriptions" : nullptr);
    add("tcp-sub-silent", Group::TYPES, "SUBSCRIBE and UNSUB have no answer.", "Message types",
        connected([](Run& run, StreamPeer& c) {
            // An interval of 0 asks for no pushes, so the PONG is the only message that may come
            // and silence after it is conclusive.
            stream_send(run, c, cat(cat(subscribe_of("cpu", 0), UNSUB), PING));
            stream_expect(run, c, PONG, "only the PING is answered") && stream_quiet(run, c, QUIET_MS, "nothing else");
        }),
        s.subscriptions ? nullptr : "only gauged-watch's kind keeps subscriptions");
    add("tcp-metric", Group::TYPES, "A METRIC_REQ for a known name is answered with METRIC, 8 value bytes (04 00 08).", "Message types",
        connected([](Run& run, StreamPeer& c) {
            // Each answer is read before the next request goes out, so a failure names the metric
            // it belongs to. The quiet check at the end catches a surplus answer to the last
            // request.
            for (const char* name : NAMES) {
                stream_send(run, c, request(name));
                if (!stream_metric(run, c, name))
                    return;
            }
            stream_quiet(run, c, QUIET_MS, "one answer each");
        }));
    add("tcp-unknown-metric", Group::TYPES, "A server answers a METRIC_REQ naming no metric it knows with ERROR \"Unknown metric\" (14 bytes).", "Message types",
        connected([](Run& run, StreamPeer& c) {
            // The name 'cpux' extends a known one, which would expose a comparison that stops at
            // the known name's end; 'nosuch' resembles none.
            for (const char* name : {"cpux", "nosuch"}) {
                stream_send(run, c, request(name));
                if (!stream_expect(run, c, UNKNOWN_METRIC, std::string("'") + name + "' is answered with FF 00 0E 'Unknown metric'"))
                    return;
            }
            stream_quiet(run, c, QUIET_MS, "one answer each");
        }));

    // Names and values.
    add("tcp-names-exact", Group::NAMES, "The catalogue has five names, compared byte for byte and case-sensitively; every other name, the empty one included, is unknown.", "METRICS",
        connected([](Run& run, StreamPeer& c) {
            // Each entry is aimed at a different loose comparison: ignoring case, trimming at
            // either end, accepting an empty name, or comparing only as many bytes as the client
            // sent, for which 'cp' would match 'cpu'.
            for (const char* name : {"CPU", "cpu ", " cpu", "", "cp"}) {
                stream_send(run, c, request(name));
                if (!stream_expect(run, c, UNKNOWN_METRIC, std::string("'") + name + "' is unknown"))
                    return;
            }
        }));
    add("tcp-value-bytes", Group::NAMES, "The value is an IEEE 754 binary64 copied byte for byte from the sender's memory: on x86-64, least significant byte first.", "Message types",
        connected([s](Run& run, StreamPeer& c) {
            double v = 0;
            // The clock is read before the request goes out and reduced like the server's value.
            // The time the answer takes counts towards the 5 s that judge_uptime allows.
            std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) % 100000;
            stream_send(run, c, request("uptime"));
            if (!stream_metric(run, c, "uptime", &v))
                return;
            judge_uptime(run, s.target, now, v);
        }));

    // Generator order.
    add("tcp-generator", Group::GENERATOR,
        s.side_by_side ? "In gauged-spawn and gauged-watch every connection starts from the same generator state, so two connections that ask for the same metrics in the same order receive the same values."
                       : "gauged-single and gauged-dgram draw the values of all their clients from one sequence: a new client does not restart it.",
        "METRICS",
        [s](Run& run) {
            // One row for each connection, one column for each of the first four names. Both
            // connections must ask in the same order, or their places in the sequence could not be
            // compared.
            double values[2][4] = {};
            for (int k = 0; k < 2; ++k) {
                // The peer lives for one pass of the loop, so the first connection is over before
                // the second opens. A server that takes one connection at a time would otherwise
                // leave the second waiting.
                StreamPeer c;
                if (!stream_connect(run, c, s.target, "tcp " + std::to_string(k + 1)))
                    return;
                for (int i = 0; i < 4; ++i) {
                    stream_send(run, c, request(NAMES[i]));
                    if (!stream_metric(run, c, NAMES[i], &values[k][i]))
                        return;
                }
            }
            bool same = true;
            std::string first, second;
            for (int i = 0; i < 4; ++i) {
                // Exact comparison is right here: equal generator states give the same binary64
                // bytes. The text below, with two decimals, is only for the failure message.
                same = same && values[0][i] == values[1][i];
                char text[64];
                std::snprintf(text, sizeof text, "%s%.2f", i ? " " : "", values[0][i]);
                first += text;
                std::snprintf(text, sizeof text, "%s%.2f", i ? " " : "", values[1][i]);
                second += text;
            }
            // The same observation is judged in opposite ways. With a generator for each
            // connection any difference is a failure; with one sequence for all clients only four
            // equal values are, since a single different one shows that the sequence went on.
            if (s.side_by_side && !same)
                run.fail("two connections asking cpu, memory, disk, loadavg in turn get the same values", first, second);
            if (!s.side_by_side && same)
                run.fail("the second client's values go on from the first's, not over again", "values other than " + first, second);
        });

    // Subscriptions and timing (gauged-watch).
    const char* no_subs = s.subscriptions ? nullptr : "only gauged-watch's kind keeps subscriptions";
    add("tcp-push-interval", Group::SUBSCRIPTIONS, "gauged-watch sends a PUSH each time the connection has been silent for the interval.", tcp,
        connected([](Run& run, StreamPeer& c) {
            stream_send(run, c, subscribe_of("cpu", 300));
            // The first gap is measured from the SUBSCRIBE and each later one from the push before
            // it, so a delay in one push does not add to the following gaps.
            std::int64_t last = clock_ms();
            for (int i = 0; i < 4; ++i) {
                std::int64_t at = 0;
                if (!stream_push(run, c, "cpu", 300 + STEP_MS, &at))
                    return;
                std::int64_t gap = at - last;
                // The band is loose upwards to allow for a busy host and tight downwards: a gap of
                // 640 ms passes, one of 250 ms does not, since a push must not come before its
                // interval is over.
                if (gap < 270 || gap > 1300)
                    return (void)run.fail(i == 0 ? "the first push comes one interval after the SUBSCRIBE" : "pushes follow one another one interval apart",
                                          "300 ms (270 to 1300 allowed)", std::to_string(gap) + " ms");
                last = at;
            }
        }),
        no_subs);
    add("tcp-push-silence", Group::SUBSCRIPTIONS, "Any message from the client, a PING included, restarts the wait for the next PUSH.", tcp,
        connected([](Run& run, StreamPeer& c) {
            // Ten PINGs 130 ms apart keep the connection busy for about 1.3 s, more than twice the
            // interval. A timer that ran on regardless would push within the loop, and
            // stream_expect would meet a PUSH where it wants a PONG.
            stream_send(run, c, subscribe_of("cpu", 500));
            std::int64_t last_ping = 0;
            for (int i = 0; i < 10; ++i) {
                sleep_ms(130);
                stream_send(run, c, PING);
                last_ping = clock_ms();
                if (!stream_expect(run, c, PONG, "while PINGs come more often than the interval, each is answered and no PUSH comes"))
                    return;
            }
            std::int64_t at = 0;
            if (!stream_push(run, c, "cpu", 500 + STEP_MS, &at))
                return;
            // Measured from the moment after the last PING was sent, with 30 ms of tolerance. A
            // push 505 ms after it passes; one at 120 ms would mean that the PING had not
            // restarted the wait.
            if (at - last_ping < 470)
                run.fail("the PUSH comes a whole interval after the last PING", "500 ms after it",
                         std::to_string(at - last_ping) + " ms after it");
        }),
        no_subs);
    add("tcp-sub-replace", Group::SUBSCRIPTIONS, "gauged-watch keeps one subscription per connection, replaced by a later SUBSCRIBE.", tcp,
        connected([](Run& run, StreamPeer& c) {
            // The first push is awaited so that the 'cpu' subscription is known to be active
            // before it is replaced. Two 'memory' pushes in a row then show that 'cpu' is not
            // still being pushed in between.
            stream_send(run, c, subscribe_of("cpu", 200));
            if (!stream_push(run, c, "cpu", 200 + STEP_MS))
                return;
            stream_send(run, c, subscribe_of("memory", 200));
            stream_push(run, c, "memory", 200 + STEP_MS) && stream_push(run, c, "memory", 200 + STEP_MS);
        }),
        no_subs);
    add("tcp-unsub", Group::SUBSCRIPTIONS, "UNSUB ends the subscription: no PUSH comes until a later SUBSCRIBE.", tcp,
        connected([](Run& run, StreamPeer& c) {
            stream_send(run, c, subscribe_of("cpu", 200));
            if (!stream_push(run, c, "cpu", 200 + STEP_MS))
                return;
            stream_send(run, c, UNSUB);
            // The quiet time covers three and a half of the 200 ms intervals, so a subscription
            // that was still alive would show. The second SUBSCRIBE checks that UNSUB ends the
            // subscription and not the ability to subscribe.
            if (!stream_quiet(run, c, 700, "no PUSH after UNSUB"))
                return;
            stream_send(run, c, subscribe_of("cpu", 200));
            stream_push(run, c, "cpu", 200 + STEP_MS);
        }),
        no_subs);
    add("tcp-sub-zero-unknown", Group::SUBSCRIPTIONS, "An interval of 0 never pushes, and a name the catalogue does not know is accepted but never pushed.", tcp,
        connected([](Run& run, StreamPeer& c) {
            // Three things are told apart: silence at interval 0, requests still answered during
            // it, and silence for an unknown name over six of its intervals. The final METRIC
            // shows that the connection outlived the unknown name.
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
    add("tcp-sub-short", Group::SUBSCRIPTIONS, "A payload shorter than its type's layout (a SUBSCRIBE under n + 5) is ignored: nothing is decoded from bytes the peer did not send.", "Capacities",
        connected([](Run& run, StreamPeer& c) {
            // A working subscription is set up first, so that the two short messages have
            // something to damage.
            stream_send(run, c, subscribe_of("cpu", 250));
            if (!stream_push(run, c, "cpu", 250 + STEP_MS))
                return;
            // The header is honest about its 4 bytes; it is the SUBSCRIBE layout that is
            // incomplete. For 'cpu' that layout is one count byte, 3 name bytes and 4 interval
            // bytes, 8 in all. The empty one after it lacks even the count.
            stream_send(run, c, Bytes{0x05, 0x00, 0x04, 0x03, 'c', 'p', 'u'}, "SUBSCRIBE 'cpu' with no interval (4 bytes, n + 5 is 8)");
            stream_send(run, c, Bytes{0x05, 0x00, 0x00}, "SUBSCRIBE with no payload");
            // Pushes of 'cpu' that continue show that neither message replaced the name or ended
            // the subscription.
            stream_push(run, c, "cpu", 250 + STEP_MS) && stream_push(run, c, "cpu", 250 + STEP_MS);
        }),
        no_subs);
    add("tcp-sub-long-name", Group::SUBSCRIPTIONS, "Of a name over 62 bytes nothing is stored: the previous name stays, empty on a new connection, and the new interval applies to it.", tcp,
        [s](Run& run) {
            // Lengths of 3 + 59 = 62 and 3 + 60 = 63 bytes stand on either side of the limit. Both
            // names begin with 'cpu', so a server that compared only the beginning would push
            // 'cpu' and be noticed.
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
                // After two silent checks a normal SUBSCRIBE must produce a push. Otherwise the
                // silence could simply come from a connection that no longer pushes at all.
                stream_send(run, c, subscribe_of("cpu", 200));
                if (!stream_push(run, c, "cpu", 200 + STEP_MS))
                    return;
            }
            StreamPeer c;
            if (!stream_connect(run, c, s.target, "tcp 2"))
                return;
            // Interval 0 stores the name 'disk' without pushing it. The overlong SUBSCRIBE then
            // changes only the interval to 100 ms, so pushes of 'disk' that start now prove both
            // halves of the rule: the old name stayed and the new interval took effect.
            stream_send(run, c, subscribe_of("disk", 0));
            stream_send(run, c, subscribe_of(too_long, 100), "SUBSCRIBE of a 63-byte name, every 100 ms");
            stream_push(run, c, "disk", 100 + STEP_MS) && stream_push(run, c, "disk", 100 + STEP_MS);
        },
        no_subs);

    // Concurrency.
    if (s.side_by_side) {
        add("tcp-side-by-side", Group::CONCURRENCY, "gauged-spawn and gauged-watch serve every connection at once: half a message on one holds up no other.", tcp,
            [s](Run& run) {
                StreamPeer a, b;
                if (!stream_connect(run, a, s.target, "tcp A") || !stream_connect(run, b, s.target, "tcp B"))
                    return;
                // A has sent two of the three header bytes, so the server cannot yet know the
                // payload's length. A server that read A to the end before turning to B would
                // leave B without its PONG.
                stream_send(run, a, Bytes{0x03, 0x00}, "two bytes of a header");
                stream_send(run, b, PING);
                if (!stream_expect(run, b, PONG, "B is answered while A's message is unfinished", 1000))
                    return;
                // The third header byte and the name complete A's request, which must still be
                // answered: B's traffic must not have disturbed the part already read.
                stream_send(run, a, Bytes{0x03, 'c', 'p', 'u'}, "the rest of METRIC_REQ 'cpu'");
                stream_metric(run, a, "cpu");
            });
    } else {
        add("tcp-one-at-a-time", Group::CONCURRENCY, "gauged-single serves one connection at a time: the next waits, then is served in turn.", tcp,
            [s](Run& run) {
                StreamPeer a, b;
                if (!stream_connect(run, a, s.target, "tcp A"))
                    return;
                stream_send(run, a, PING);
                if (!stream_expect(run, a, PONG, "A is served"))
                    return;
                // Connecting succeeds although the server is busy with A, because the kernel
                // completes the handshake and queues the connection until it is accepted. That is
                // why B's wait shows only in the missing PONG.
                if (!stream_connect(run, b, s.target, "tcp B"))
                    return;
                stream_send(run, b, PING);
                if (!stream_quiet(run, b, 300, "B waits while A is connected"))
                    return;
                // Ending A's sending side gives the server an end of stream to read. B's PING was
                // sent earlier and has been waiting, so it must now be answered without being sent
                // again.
                stream_shutdown_write(run, a);
                stream_expect(run, b, PONG, "B is served once A has gone");
            });
    }

    // Misbehaving peers.
    add("tcp-close-mid-message", Group::MISBEHAVING, "A connection that closes inside a message ends the conversation; nothing is resynchronised and no error is sent for a malformed message.", tcp,
        [s](Run& run) {
            // The first cut stops inside the header. The second has a whole header that announces
            // 6 bytes and delivers only 2, so the server's header read and its payload read each
            // meet the end of the stream.
            const Bytes cuts[] = {{0x03, 0x00}, {0x03, 0x00, 0x06, 'c', 'p'}};
            for (const auto& cut : cuts) {
                StreamPeer c;
                if (!stream_connect(run, c, s.target, "tcp 1"))
                    return;
                stream_send(run, c, cut, cut.size() < 3 ? "part of a header" : "a header and part of its payload");
                // Only the sending direction is shut, so the case can still read and tell a plain
                // close from an answer that should not be there.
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
    add("tcp-garbage", Group::MISBEHAVING, "A peer that sends garbage and vanishes ends only its own conversation.", tcp,
        [s](Run& run) {
            {
                StreamPeer c;
                if (!stream_connect(run, c, s.target, "tcp 1"))
                    return;
                // The seed is fixed and the output of mt19937 is laid down by the standard, so
                // each run sends the same bytes and a failure can be repeated. The first byte is
                // set by hand to a type that no other case sends.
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
            // Asking for a metric as well as a PONG on the new connection checks that the server
            // still produces values and does not merely accept.
            stream_send(run, next, cat(PING, request("cpu")));
            stream_expect(run, next, PONG, "the next connection is served") && stream_metric(run, next, "cpu");
        });
    add("tcp-vanishing-subscriber", Group::MISBEHAVING, "A subscriber that vanishes without reading its pushes ends only its own conversation.", tcp,
        [s](Run& run) {
            {
                StreamPeer c;
                if (!stream_connect(run, c, s.target, "tcp 1"))
                    return;
                // At one push every 10 ms, about twenty pile up unread in 200 ms. The connection
                // is then dropped while the server is still pushing, so its next writes go to a
                // peer that is gone.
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
        no_subs);
}

// --- Over UDP ------------------------------------------------------------------------

const char* udp = "UDP CARRIAGE";
// Section titles shared by the UDP cases: udp for rules about the carriage, table for those about
// slots and schedule.
const char* table = "Subscriber table";

// A METRIC for `name` as two datagrams, its value in band.
bool datagram_metric(Run& run, DatagramPeer& peer, std::string_view name, double* value = nullptr, int timeout_ms = STEP_MS)
{
    std::uint8_t type;
    Bytes payload;
    std::string what = "METRIC_REQ '" + std::string(name) + "' is answered with METRIC: 04 00 08, then an 8-byte datagram";
    if (!datagram_message_in(run, peer, type, payload, what, timeout_ms))
        return false;
    // The bar in the expected text marks the border between two datagrams. It is wording for
    // failures, not part of the protocol.
    return judge_metric(run, name, type, payload, what, {"04 00 08 | 8 value bytes", hex_of(frame_of(type, payload)), hex_of(payload)}, value);
}

// The header a PUSH of `name` comes with, then how its payload is laid out.
std::string datagram_push_layout(std::string_view name, const char* payload)
{
    // The third header byte is the payload's length, name.size() + 9, so for 'cpu' it is 12, or
    // 0C. The caller supplies the wording for the payload, which differs between a single push and
    // a count of pushes.
    return "06 00 " + hex_of(Bytes{static_cast<std::uint8_t>(name.size() + 9)}) + " | " + payload;
}

bool datagram_push(Run& run, DatagramPeer& peer, std::string_view name, int timeout_ms, std::int64_t* at = nullptr)
{
    std::uint8_t type;
    Bytes payload;
    std::string what = "a PUSH of '" + std::string(name) + "' comes as a header datagram and a payload datagram";
    if (!datagram_message_in(run, peer, type, payload, what, timeout_ms))
        return false;
    // Taken when both datagrams are in and before they are judged, so the schedule cases measure
    // the arrival of the whole PUSH.
    if (at)
        *at = clock_ms();
    std::string layout = datagram_push_layout(name, "n, '") + std::string(name) + "', 8 value bytes";
    return judge_push(run, name, type, payload, what,
                      {layout, hex_of(frame_of(type, payload)) + " (" + describe_message(type, payload) + ")", ""});
}

// Nothing comes for a while (`what` says why), then a PING is still answered.
bool quiet_then_serving(Run& run, DatagramPeer& peer, std::string_view what)
{
    // Silence alone would also be what a server that had died gives. The PING afterwards tells the
    // two apart, so cases that expect no reply end here.
    if (!datagram_quiet(run, peer, 300, what))
        return false;
    datagram_send(run, peer, PING);
    return datagram_expect(run, peer, {PONG}, "the server goes on serving");
}

// Counts the PUSHes of `name` that come within `ms`, every datagram checked.
bool count_pushes(Run& run, DatagramPeer& peer, std::string_view name, int ms, int& count)
{
    // A fixed deadline, with the time left worked out again on each round. Giving every receive
    // the full ms would let steady pushes stretch the count without end.
    std::int64_t end = clock_ms() + ms;
    count = 0;
    for (;;) {
        std::int64_t left = end - clock_ms();
        if (left <= 0)
            return true;
        Bytes head;
        // Nothing more within the time left is the normal end and counts as success, even with a
        // count of 0. Callers that need at least one push must look at count themselves.
        if (!datagram_recv(run, peer, head, static_cast<int>(left)))
            return true;
        Bytes payload;
        // The order of the tests matters: the size guards head[0], and the payload is fetched only
        // after a proper PUSH header. It gets the full STEP_MS, so a push whose header came just
        // before the deadline is still counted. Only the layout is checked here, not the value's
        // band.
        if (head.size() != 3 || head[0] != 0x06 || !datagram_recv(run, peer, payload, STEP_MS) || !push_layout_of(name, payload))
            return run.fail("every datagram is part of a PUSH of '" + std::string(name) + "'", datagram_push_layout(name, "its payload"),
                            hex_of(head) + " | " + hex_of(payload));
        ++count;
    }
}

// Unlike the stream cases, each one states for itself whether it runs alone. Those that do include
// the two that fill the whole subscriber table, which would take slots from any subscriber beside
// them.
void add_datagram_cases(std::vector<Case>& cases, const sockaddr_in target)
{
    auto add = [&](const char* id, Group g, const char* rule, const char* section, bool alone, std::function<void(Run&)> body,
                   const char* not_for = nullptr) {
        cases.push_back({id, g, rule, section, alone, std::move(body), not_for});
    };
    // Holds its own copy of target and is itself copied into the bodies, which run after this
    // function has returned.
    auto open = [target](Run& run, DatagramPeer& p, const char* label) { return datagram_open(run, p, target, label); };
    // A body that talks from one socket, "udp A", opened before it runs.
    auto with_peer = [open](std::function<void(Run&, DatagramPeer&)> body) {
        // The counterpart of connected for one socket: it opens a new peer for each run, and the
        // body is skipped when that fails.
        return [open, body = std::move(body)](Run& run) {
            DatagramPeer a;
            if (open(run, a, "udp A"))
                body(run, a);
        };
    };

    // Framing over datagrams.
    add("udp-ping", Group::FRAMING, "A message of length 0 is a single 3-byte datagram.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            datagram_send(run, a, PING);
            datagram_expect(run, a, {PONG}, "PING is answered with one PONG datagram") && datagram_quiet(run, a, QUIET_MS, "one answer");
        }));
    add("udp-two-datagrams", Group::FRAMING, "Over UDP the header travels as a datagram of exactly 3 bytes and the payload follows as a second datagram of exactly length bytes.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            // Here datagram_message is used, which sends header and payload as two datagrams. The
            // datagram_send calls in other cases put exactly the given bytes into one, which is
            // how the rules are broken on purpose.
            datagram_message(run, a, request("cpu"));
            if (!datagram_metric(run, a, "cpu"))
                return;
            datagram_message(run, a, request("nosuch"));
            datagram_expect(run, a, {Bytes{0xFF, 0x00, 0x0E}, text_of("Unknown metric")}, "ERROR 'Unknown metric' as a header and a payload datagram") &&
                datagram_quiet(run, a, QUIET_MS, "nothing else");
        }));
    add("udp-whole-datagram", Group::FRAMING, "A datagram longer than 3 bytes where a header could come is dropped and changes nothing (the whole-datagram rule).", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            // Header and name go out as one 6-byte datagram. Had the server taken its first 3
            // bytes as a header, the 'cpu' sent next would complete the request and a METRIC would
            // come, so the second silence shows that nothing was remembered.
            datagram_send(run, a, request("cpu"));
            if (!datagram_quiet(run, a, 300, "a whole message in one datagram gets no answer"))
                return;
            datagram_send(run, a, text_of("cpu"));
            quiet_then_serving(run, a, "nor does a payload after it");
        }));

    // Message types.
    add("udp-metric", Group::TYPES, "A METRIC_REQ for a known name is answered with METRIC, 8 value bytes (04 00 08).", "Message types", false,
        with_peer([](Run& run, DatagramPeer& a) {
            for (const char* name : NAMES) {
                datagram_message(run, a, request(name));
                if (!datagram_metric(run, a, name))
                    return;
            }
        }));
    add("udp-unknown-metric", Group::TYPES, "A server answers a METRIC_REQ naming no metric it knows with ERROR \"Unknown metric\" (14 bytes).", "Message types", false,
        with_peer([](Run& run, DatagramPeer& a) {
            // The empty name makes a message of length 0, so that request is a single datagram,
            // while its ERROR still comes as two.
            for (const char* name : {"cpux", "CPU", ""}) {
                datagram_message(run, a, request(name));
                if (!datagram_expect(run, a, {Bytes{0xFF, 0x00, 0x0E}, text_of("Unknown metric")}, std::string("'") + name + "' is unknown"))
                    return;
            }
        }));
    add("udp-unknown-type", Group::TYPES, "The UDP server drops messages of a type it does not handle without a reply.", "Message types", false,
        with_peer([](Run& run, DatagramPeer& a) {
            datagram_send(run, a, Bytes{0x09, 0x00, 0x00});
            // A PONG and, below it, a METRIC are types that a server sends and does not expect.
            // The METRIC brings a payload datagram along, which must be dropped without a reply
            // too.
            datagram_send(run, a, Bytes{0x02, 0x00, 0x00});
            datagram_message(run, a, metric_of(42.5));
            quiet_then_serving(run, a, "types the server does not handle get no reply");
        }));

    // Names and values.
    add("udp-value-bytes", Group::NAMES, "The value is an IEEE 754 binary64 copied byte for byte from the sender's memory: on x86-64, least significant byte first.", "Message types", false,
        with_peer([target](Run& run, DatagramPeer& a) {
            std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) % 100000;
            double v = 0;
            datagram_message(run, a, request("uptime"));
            if (!datagram_metric(run, a, "uptime", &v))
                return;
            judge_uptime(run, target, now, v);
        }));

    // Generator order.
    add("udp-generator", Group::GENERATOR, "gauged-single and gauged-dgram draw the values of all their clients from one sequence: a new client does not restart it.", "METRICS", true,
        [open](Run& run) {
            double values[2][4] = {};
            for (int k = 0; k < 2; ++k) {
                DatagramPeer p;
                if (!open(run, p, k ? "udp B" : "udp A"))
                    return;
                // Both sockets ask for the same names in the same order. The case fails only if
                // all four values repeat, since one different value is enough to show that the
                // sequence was not restarted.
                for (int i = 0; i < 4; ++i) {
                    datagram_message(run, p, request(NAMES[i]));
                    if (!datagram_metric(run, p, NAMES[i], &values[k][i]))
                        return;
                }
            }
            bool same = true;
            for (int i = 0; i < 4; ++i)
                same = same && values[0][i] == values[1][i];
            if (same)
                run.fail("the second client's values go on from the first's, not over again", "other values", "the same four values");
        });

    // Datagram rules.
    add("udp-pieces", Group::DATAGRAMS, "A payload in pieces is dropped and changes nothing.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            // The header announces 3 bytes and the name arrives as 2 + 1. Neither piece has the
            // announced length, and a server that added them up would answer with a value for
            // 'cpu'.
            datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
            datagram_send(run, a, text_of("cp"));
            datagram_send(run, a, text_of("u"));
            quiet_then_serving(run, a, "a payload of 2 and 1 bytes is not joined");
        }));
    add("udp-pairs-by-sender", Group::DATAGRAMS, "A payload is paired only with a header from the same address and port, and replies go to the address and port the request came from.", udp, false,
        [open](Run& run) {
            DatagramPeer a, b;
            if (!open(run, a, "udp A") || !open(run, b, "udp B"))
                return;
            // The two clients' datagrams are interleaved, so a server that kept a single pending
            // header would match A's payload against B's. The names have different lengths, 3 and
            // 7, and call for different kinds of answer, so a mix-up shows in the reply.
            datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
            datagram_send(run, b, Bytes{0x03, 0x00, 0x07});
            datagram_send(run, a, text_of("cpu"));
            datagram_send(run, b, text_of("nothing"));
            datagram_metric(run, a, "cpu") &&
                datagram_expect(run, b, {Bytes{0xFF, 0x00, 0x0E}, text_of("Unknown metric")}, "B is answered for its own name") &&
                datagram_quiet(run, a, QUIET_MS, "A gets one answer") && datagram_quiet(run, b, QUIET_MS, "B gets one answer");
        });
    add("udp-header-replaces", Group::DATAGRAMS, "A header replaces whatever its sender's earlier header still awaited, even when its 3 bytes could have been that payload.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
            // A PING is 3 bytes long, just what the first header awaits, so it could be taken for
            // a name. A PONG shows that it was read as a header; an ERROR for an unknown name
            // would show the opposite.
            datagram_send(run, a, PING);
            if (!datagram_expect(run, a, {PONG}, "the PING header replaces the METRIC_REQ header that awaited 3 bytes"))
                return;
            datagram_send(run, a, text_of("cpu"));
            datagram_quiet(run, a, 300, "the old header awaits nothing any more");
        }));
    add("udp-empty", Group::DATAGRAMS, "An empty datagram ends the wait, as a failed read.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
            // A datagram of length 0 is legal in UDP and arrives as a read of 0 bytes. The 'cpu'
            // that follows has the right length and sender, so only the ended wait can explain
            // that no answer comes.
            datagram_send(run, a, Bytes{});
            datagram_send(run, a, text_of("cpu"));
            quiet_then_serving(run, a, "after an empty datagram the header awaits nothing");
        }));
    add("udp-late-payload", Group::DATAGRAMS, "A payload is a datagram of exactly the announced length from the sender of a header that awaits it, arriving within about a second of that header.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
            run.note("waiting 2.2 s: well past about a second");
            // More than twice the limit of about a second, so the result does not hang on how
            // exactly the server measures it.
            sleep_ms(2200);
            datagram_send(run, a, text_of("cpu"));
            if (!datagram_quiet(run, a, 300, "a payload 2.2 s after its header is not paired with it"))
                return;
            // A complete message sent straight after must be answered within 900 ms, which shows
            // that the expired header left nothing behind that delays or spoils the next request.
            datagram_message(run, a, request("cpu"));
            datagram_metric(run, a, "cpu", nullptr, 900);
        }));
    add("udp-duplicates", Group::DATAGRAMS, "A copy of a two-datagram message leaves one message, while a copy of a message that is one datagram is one more of it.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            // The first payload uses up the header, so its copy finds nothing waiting and must not
            // cause a second METRIC. A PING is complete in itself, so two of them are two
            // requests.
            datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
            datagram_send(run, a, text_of("cpu"));
            datagram_send(run, a, text_of("cpu"));
            if (!datagram_metric(run, a, "cpu") || !datagram_quiet(run, a, 300, "the copied payload makes no second message"))
                return;
            datagram_send(run, a, PING);
            datagram_send(run, a, PING);
            datagram_expect(run, a, {PONG, PONG}, "two PINGs get two PONGs") && datagram_quiet(run, a, QUIET_MS, "and no more");
        }));

    // The subscriber table and its schedule.
    add("udp-sub-fast", Group::DATAGRAMS, "An interval below 1000 ms is due on every pass of the server's loop, about ten times a second on an idle server.", table, true,
        with_peer([](Run& run, DatagramPeer& a) {
            // Cut to whole seconds, 200 ms becomes 0, so the subscription is due on every pass of
            // the loop. The first push is taken before counting starts, which keeps the start-up
            // delay out of the 2 s.
            datagram_message(run, a, subscribe_of("cpu", 200));
            if (!datagram_push(run, a, "cpu", STEP_MS))
                return;
            int count = 0;
            if (!count_pushes(run, a, "cpu", 2000, count))
                return;
            // Ten passes a second would give about 20 pushes in 2 s. The range of 8 to 40 leaves
            // room for a slow or busy host but still excludes one push a second, which would give
            // about 2.
            if (count < 8 || count > 40)
                run.fail("about ten pushes a second", "8 to 40 pushes in 2 s", std::to_string(count));
        }));
    add("udp-sub-seconds", Group::DATAGRAMS, "The schedule counts whole seconds: an interval is cut to whole seconds, and the first push after a SUBSCRIBE of k seconds comes after more than k-1 and at most k seconds.", table, false,
        with_peer([](Run& run, DatagramPeer& a) {
            std::int64_t sent = clock_ms();
            datagram_message(run, a, subscribe_of("cpu", 2999));
            std::int64_t first = 0, second = 0;
            if (!datagram_push(run, a, "cpu", 2000 + STEP_MS, &first))
                return;
            // The server counts in whole seconds, so the first wait depends on where in a second
            // the SUBSCRIBE falls. Arriving at 10.9 it counts from 10 and is due at 12, only 1.1 s
            // later; arriving at 10.0 it waits the full 2 s. The limits add some tolerance at both
            // ends.
            if (first - sent < 900 || first - sent > 2700)
                return (void)run.fail("2999 ms acts as 2 s: the first push comes after more than 1 and at most 2 s",
                                      "1000 to 2000 ms (900 to 2700 allowed)", std::to_string(first - sent) + " ms");
            if (!datagram_push(run, a, "cpu", 2000 + STEP_MS, &second))
                return;
            // Between two pushes the fraction of a second no longer varies, so the gap should be
            // close to 2 s and the lower limit can be higher than for the first push.
            if (second - first < 1500 || second - first > 2700)
                run.fail("pushes follow 2 s apart", "2000 ms (1500 to 2700 allowed)", std::to_string(second - first) + " ms");
        }));
    add("udp-unsub", Group::DATAGRAMS, "A SUBSCRIBE fills the first slot that is free or already that client's, so a client holds one subscription; an UNSUB frees it, and only that client's pushes stop.", table, false,
        [open](Run& run) {
            DatagramPeer a, b;
            if (!open(run, a, "udp A") || !open(run, b, "udp B"))
                return;
            // A subscribes twice and B once. If A's second SUBSCRIBE took a slot of its own, 'cpu'
            // pushes would go on beside those of 'disk' and fail the count below.
            datagram_message(run, a, subscribe_of("cpu", 100));
            datagram_message(run, a, subscribe_of("disk", 100));
            datagram_message(run, b, subscribe_of("memory", 100));
            if (!datagram_push(run, b, "memory", STEP_MS))
                return;
            // A's pushes: after a short settling any 'cpu' push is before the replacement.
            int count = 0;
            sleep_ms(150);
            Bytes drop;
            // With a timeout of 0 the loop takes what has already arrived and stops when nothing
            // is left. It clears out 'cpu' pushes sent before the replacement, which count_pushes
            // would otherwise report as wrong.
            while (datagram_recv(run, a, drop, 0)) {
            }
            if (!count_pushes(run, a, "disk", 500, count))
                return;
            // Needed because count_pushes also succeeds on silence, which here would mean that A
            // had lost its subscription altogether.
            if (count == 0)
                return (void)run.fail("A's second SUBSCRIBE replaced its first", "pushes of 'disk'", "none in 500 ms");
            datagram_send(run, a, UNSUB);
            a.subscribed = false;
            // Pushes sent before the server read the UNSUB may still be on their way. Waiting and
            // draining first means that anything in the 600 ms after it was sent to a client that
            // had already left.
            sleep_ms(200);
            while (datagram_recv(run, a, drop, 0)) {
            }
            if (!datagram_quiet(run, a, 600, "one UNSUB stops all of A's pushes"))
                return;
            // B's subscription must still be running, which shows that A's UNSUB freed A's slot
            // and not every slot.
            datagram_push(run, b, "memory", STEP_MS);
        });
    add("udp-sub-long-name", Group::DATAGRAMS, "A SUBSCRIBE with a name over 62 bytes is dropped without a word to the client.", table, false,
        with_peer([](Run& run, DatagramPeer& a) {
            datagram_message(run, a, subscribe_of("cpu", 100));
            if (!datagram_push(run, a, "cpu", STEP_MS))
                return;
            // Over UDP the whole SUBSCRIBE is dropped, while over TCP its interval would still be
            // applied. The earlier 'cpu' subscription must therefore go on unchanged.
            datagram_message(run, a, subscribe_of(std::string(63, 'x'), 100));
            sleep_ms(150);
            Bytes drop;
            // Empties the queue of pushes sent before the long SUBSCRIBE was handled, so the two
            // that follow are evidence of what happened after it.
            while (datagram_recv(run, a, drop, 0)) {
            }
            datagram_push(run, a, "cpu", 1000) && datagram_push(run, a, "cpu", 1000);
        }));
    add("udp-table-full", Group::DATAGRAMS, "gauged-dgram keeps every subscription in one table of 32 slots; a SUBSCRIBE that finds all 32 slots held by other clients is dropped.", table, true,
        [open](Run& run) {
            // The peers are held by pointer, so each stays at its place in memory while the vector
            // grows.
            std::vector<std::unique_ptr<DatagramPeer>> peers;
            for (int i = 0; i < 33; ++i) {
                peers.push_back(std::make_unique<DatagramPeer>());
                if (!open(run, *peers.back(), ("udp " + std::to_string(i + 1)).c_str()))
                    return;
            }
            for (int i = 0; i < 32; ++i)
                datagram_message(run, *peers[i], subscribe_of("cpu", 500));
            // A push to each of the 32 proves that every slot is taken before the 33rd client
            // tries. If one gets none, some client outside this case may be holding a slot, as the
            // failure's text suggests.
            for (int i = 0; i < 32; ++i)
                if (!datagram_push(run, *peers[i], "cpu", STEP_MS))
                    return (void)run.fail("32 clients hold a slot each", "a push to each of 32", "client " + std::to_string(i + 1) + " got none (is another client subscribed?)");
            datagram_message(run, *peers[32], subscribe_of("cpu", 100));
            if (!datagram_quiet(run, *peers[32], 600, "a 33rd client gets no slot"))
                return;
            // Freeing one slot and subscribing the same 33rd client again shows that it was turned
            // away for want of room, not for anything about the client or its message.
            datagram_send(run, *peers[0], UNSUB);
            peers[0]->subscribed = false;
            datagram_message(run, *peers[32], subscribe_of("cpu", 100));
            datagram_push(run, *peers[32], "cpu", STEP_MS);
        });
    add("udp-slot-freed", Group::DATAGRAMS, "A client that vanishes without UNSUB keeps its slot until a push to it meets a closed port: the server then frees that client's slots.", table, true,
        [open, target](Run& run) {
            if (target.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
                return run.not_applicable("the prober can tell that port-unreachable reports reach the server only over loopback (127.0.0.1)");
            {
                std::vector<std::unique_ptr<DatagramPeer>> gone;
                for (int i = 0; i < 32; ++i) {
                    gone.push_back(std::make_unique<DatagramPeer>());
                    if (!open(run, *gone.back(), ("udp gone " + std::to_string(i + 1)).c_str()))
                        return;
                    datagram_message(run, *gone.back(), subscribe_of("cpu", 100));
                }
                // Every client must have received a push first. Otherwise the table might not have
                // been full, and free slots later would prove nothing.
                for (auto& g : gone)
                    if (!datagram_push(run, *g, "cpu", STEP_MS))
                        return;
                // Cleared before the peers are destroyed at the end of the block, since the case
                // needs them to go without an UNSUB.
                for (auto& g : gone)
                    g->subscribed = false;
                run.note("all 32 subscribers close their sockets without UNSUB");
            }
            // At about ten passes a second this leaves time for several pushes to each closed port
            // and for the reports to come back, so the slots should be free by the time the new
            // clients subscribe.
            sleep_ms(600);
            std::vector<std::unique_ptr<DatagramPeer>> fresh;
            for (int i = 0; i < 32; ++i) {
                fresh.push_back(std::make_unique<DatagramPeer>());
                if (!open(run, *fresh.back(), ("udp new " + std::to_string(i + 1)).c_str()))
                    return;
                datagram_message(run, *fresh.back(), subscribe_of("cpu", 100));
            }
            // As many new clients as there are slots: if even one old subscription survived, one
            // of the 32 would find the table full and get no push.
            for (int i = 0; i < 32; ++i)
                if (!datagram_push(run, *fresh[i], "cpu", STEP_MS))
                    return (void)run.fail("the slots of the vanished clients are freed", "a push to each of 32 new clients",
                                          "new client " + std::to_string(i + 1) + " got none");
        });

    // Concurrency.
    add("udp-lone-header", Group::CONCURRENCY, "Peers keep apart: a header whose payload never comes holds up no other client.", udp, true,
        [open](Run& run) {
            DatagramPeer a, b;
            if (!open(run, a, "udp A") || !open(run, b, "udp B"))
                return;
            datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
            datagram_send(run, b, PING);
            // The limit of 700 ms is below the second or so for which a header awaits its payload.
            // A server that stopped to wait for A would answer B too late.
            datagram_expect(run, b, {PONG}, "B is answered at once while A's payload is awaited", 700);
        });
    add("udp-burst", Group::CONCURRENCY, "Replies go to the address and port the request came from, one for each request, however many clients ask at once.", udp, false,
        [open](Run& run) {
            std::vector<std::unique_ptr<DatagramPeer>> peers;
            for (int i = 0; i < 40; ++i) {
                peers.push_back(std::make_unique<DatagramPeer>());
                if (!open(run, *peers.back(), ("udp " + std::to_string(i + 1)).c_str()))
                    return;
            }
            // All 40 PINGs are sent before any answer is read, so requests from many addresses are
            // waiting at the server together. A reply sent to the wrong one leaves its owner
            // without a PONG.
            for (auto& p : peers)
                datagram_send(run, *p, PING);
            for (auto& p : peers)
                if (!datagram_expect(run, *p, {PONG}, "each of 40 clients gets its PONG"))
                    return;
            // The check is only 20 ms for each client, because 40 of them in turn already add up
            // to 800 ms.
            for (auto& p : peers)
                if (!datagram_quiet(run, *p, 20, "and only one"))
                    return;
        });

    // Misbehaving peers.
    add("udp-garbage", Group::MISBEHAVING, "Anything else is dropped and changes nothing.", udp, false,
        with_peer([](Run& run, DatagramPeer& a) {
            std::mt19937 random(9999);
            for (int i = 0; i < 30; ++i) {
                // Sizes run from 4 to 43 bytes, so no piece is the 3 bytes of a header and each
                // must be dropped by its length alone. The fixed seed makes every run send the
                // same pieces.
                Bytes junk(random() % 40 + 4);
                for (auto& b : junk)
                    b = static_cast<std::uint8_t>(random());
                datagram_send(run, a, junk);
            }
            // This one is a well-formed header that announces 65535 bytes, more than a UDP
            // datagram can carry, so its payload can never arrive. The 2000 bytes after it do not
            // match the length, and the PING at the end must still be answered.
            datagram_send(run, a, Bytes{0x03, 0xFF, 0xFF});
            datagram_send(run, a, Bytes(2000, 'x'));
            quiet_then_serving(run, a, "garbage gets no answer");
        }));
}

}  // namespace

// The kind selects the carriage and its traits: "dgram" is UDP, "watch" has subscriptions and
// serves side by side, "single" has neither. Any other kind is treated as a TCP server that serves
// side by side without subscriptions; the text is not checked here.
std::vector<Case> server_cases(const std::string& kind, const sockaddr_in& target)
{
    std::vector<Case> cases;
    if (kind == "dgram")
        add_datagram_cases(cases, target);
    else
        add_stream_cases(cases, Stream{target, kind == "watch", kind != "single"});
    // A rule that does not apply to this kind is not one of its cases.
    std::erase_if(cases, [](const Case& c) { return c.not_for_kind != nullptr; });
    // The cases left keep the order in which they were added, grouped by subject.
    return cases;
}
