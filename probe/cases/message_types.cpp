// gauge(7), Message types: PING and PONG, METRIC_REQ and METRIC, SUBSCRIBE and UNSUB that
// have no answer, the two ERROR texts, and the value's bytes.
#include "probe/cases/cases.h"

namespace {

using enum Level;
const char* const section = "Message types";
// Shared by the server cases and the client case below, which check the same rule from both ends.
const char* const value_bytes_rule = "The value is an IEEE 754 binary64 copied byte for byte from the sender's memory: on x86-64, least significant byte first.";

void stream_cases(ServerCases& add)
{
    const Server& s = add.s;
    bool alone = add.tcp_alone();
    add.add("tcp-ping", Group::FRAMING, MUST, "A PING (01 00 00) is answered with PONG (02 00 00), and nothing else.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, PING);
                // The quiet check catches a second answer, which the expected PONG alone would let
                // through.
                stream_expect(run, c, PONG, "PING is answered with PONG") && stream_quiet(run, c, QUIET_MS, "one answer for one PING");
            }));
    add.add("tcp-unknown-type", Group::TYPES, MUST, "A TCP server answers any type it does not handle with ERROR \"Unknown message type\" (20 bytes).", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                // The two payload bytes must be consumed although the type is unknown. If they
                // were not, 0xAB would be read as the next type and the PONG would not come.
                stream_send(run, c, cat(Bytes{0x09, 0x00, 0x02, 0xAB, 0xCD}, PING), "type 0x09 with 2 bytes, then PING");
                stream_expect(run, c, UNKNOWN_TYPE, "type 0x09 is answered with ERROR 'Unknown message type'") &&
                    stream_expect(run, c, PONG, "the next message is read from the right place") && stream_quiet(run, c, QUIET_MS, "nothing else");
            }));
    add.add("tcp-sub-silent", Group::TYPES, MUST, "SUBSCRIBE and UNSUB have no answer.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                // The three messages go out in one write. A reply to either of the first two would
                // stand before the PONG and fail the match. UNSUB ends the subscription at once,
                // so that no push disturbs the quiet check.
                stream_send(run, c, cat(cat(subscribe_of("cpu", 0), UNSUB), PING));
                stream_expect(run, c, PONG, "only the PING is answered") && stream_quiet(run, c, QUIET_MS, "nothing else");
            }),
            add.no_subscriptions());
    add.add("tcp-metric", Group::TYPES, MUST, "A METRIC_REQ for a known name is answered with METRIC, 8 value bytes (04 00 08).", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                for (const char* name : CATALOGUE_NAMES) {
                    // One request at a time: the answer is read before the next name goes out, so
                    // a wrong answer is pinned to its name, and the first failure ends the case.
                    stream_send(run, c, request(name));
                    if (!stream_metric(run, c, name))
                        return;
                }
                stream_quiet(run, c, QUIET_MS, "one answer each");
            }));
    add.add("tcp-unknown-metric", Group::TYPES, MUST, "A server answers a METRIC_REQ naming no metric it knows with ERROR \"Unknown metric\" (14 bytes).", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                // "cpux" begins with a known name, so a server that compares only the first bytes
                // would wrongly answer it with a value.
                for (const char* name : {"cpux", "nosuch"}) {
                    stream_send(run, c, request(name));
                    if (!stream_expect(run, c, UNKNOWN_METRIC, std::string("'") + name + "' is answered with FF 00 0E 'Unknown metric'"))
                        return;
                }
                stream_quiet(run, c, QUIET_MS, "one answer each");
            }));
}

void datagram_cases(ServerCases& add)
{
    const Server& s = add.s;
    add.add("udp-metric", Group::TYPES, MUST, "A METRIC_REQ for a known name is answered with METRIC, 8 value bytes (04 00 08).", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                for (const char* name : CATALOGUE_NAMES) {
                    datagram_message(run, a, request(name));
                    if (!datagram_metric(run, a, name))
                        return;
                }
            }));
    add.add("udp-unknown-metric", Group::TYPES, MUST, "A server answers a METRIC_REQ naming no metric it knows with ERROR \"Unknown metric\" (14 bytes).", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                // "cpux" differs from a known name by one more byte and "CPU" only in case, so the
                // comparison has to be exact in both respects.
                for (const char* name : {"cpux", "CPU", ""}) {
                    datagram_message(run, a, request(name));
                    // Over UDP the answer is two datagrams, the header and then the text. 0x0E is
                    // 14, the length of "Unknown metric".
                    if (!datagram_expect(run, a, {Bytes{0xFF, 0x00, 0x0E}, text_of("Unknown metric")}, std::string("'") + name + "' is unknown"))
                        return;
                }
            }));
    add.add("udp-unknown-type", Group::TYPES, MUST, "The UDP server drops messages of a type it does not handle without a reply.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_send(run, a, Bytes{0x09, 0x00, 0x00});
                // PONG and METRIC are real types, but ones a server sends and does not receive, so
                // they must be dropped just like the unassigned 0x09.
                datagram_send(run, a, Bytes{0x02, 0x00, 0x00});
                datagram_message(run, a, metric_of(42.5));
                // Silence alone could also mean a server that has died, so the case goes on to see
                // that it still serves.
                quiet_then_serving(run, a, "types the server does not handle get no reply");
            }));
}

}  // namespace

void message_types_server_cases(ServerCases& add)
{
    if (add.s.dgram)
        datagram_cases(add);
    else
        stream_cases(add);
    // One body makes two cases, one for each carriage. The Carriage hides whether a stream or
    // datagrams are underneath, and target is captured by value because the case runs after this
    // function returns.
    add.twin("tcp-value-bytes", "udp-value-bytes", Group::NAMES, MUST, value_bytes_rule, section,
             [target = add.s.target](Carriage& c) {
                 double v = 0;
                 // The clock is read before the request, so the uptime in the answer belongs to
                 // this moment or a little later, never to an earlier one.
                 std::int64_t now = calendar_now();
                 c.send(request("uptime"));
                 if (!c.metric("uptime", &v))
                     return;
                 judge_uptime(c.run, target, now, v);
             });
}

void message_types_client_cases(ClientCases& add)
{
    add.add("cli-value-bytes", Group::NAMES, MUST, value_bytes_rule, section, true,
            [](Run& run, Session& s) {
                // METRIC is served in reply to a ping because the client goes by the message's
                // type. 12345 is 0x40C81C8000000000, sent as 00 00 00 00 80 1C C8 40; read in the
                // opposite order it would be a tiny number, shown as 0.00.
                ask(run, s, "ping", PING, metric_of(3.99)) && client_await(run, s.client, on_screen(s, "  [METRIC] 3.99\n"), "METRIC 3.99 is shown as 3.99") &&
                    ask(run, s, "ping", PING, metric_of(12345.0)) && client_await(run, s.client, on_screen(s, "  [METRIC] 12345.00\n"), "METRIC 12345 is shown as 12345.00");
            });
    add.add("cli-name-verbatim", Group::NAMES, MUST, "Names are plain bytes, sent as the user typed them: get with two spaces sends the name with its leading space.", section, true,
            [](Run& run, Session& s) {
                // After "get " the rest of the line is " cpu", so 03 00 04 20 63 70 75 is
                // expected. The ERROR is served by the case itself; what is checked is that the
                // space was neither skipped nor trimmed.
                ask(run, s, "get  cpu", frame_of(0x03, text_of(" cpu")), UNKNOWN_METRIC) &&
                    client_await(run, s.client, on_screen(s, "  [ERROR] Unknown metric\n"), "the answer is shown");
            });
    add.add("cli-interval", Group::NAMES, MUST, "The interval is an unsigned 32-bit number of milliseconds, big-endian: sub cpu -1 sends FF FF FF FF and shows 4294967295.", section, true,
            [](Run& run, Session& s) {
                // -1 wraps to 2^32 - 1 = 4294967295. The bytes sent and the text shown are both
                // checked, since a signed format would print -1 although the message was right.
                client_type(run, s.client, "sub cpu -1\n");
                if (!expect_sent(run, s, subscribe_of("cpu", 0xFFFFFFFFu), "sub cpu -1 sends the interval 2^32 - 1") ||
                    !client_await(run, s.client, {"  Subscribed to 'cpu' every 4294967295 ms\n"}, "shown as an unsigned number"))
                    return;
                // 70000 is 65536 + 4464, or 0x00011170. It does not fit in 16 bits, where it would
                // shrink to 4464, and its unequal bytes also show a wrong byte order, which FF FF
                // FF FF cannot.
                client_type(run, s.client, "sub disk 70000\n");
                expect_sent(run, s, subscribe_of("disk", 70000), "sub disk 70000 sends 00 01 11 70");
            },
            add.no_sub());
}
