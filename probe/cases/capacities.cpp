// gauge(7), Capacities: a payload longer than its receiver keeps, and one shorter than its
// type's layout, from which nothing is decoded.
#include "probe/cases/cases.h"

namespace {

using enum Level;
const char* const section = "Capacities";

}  // namespace

// Both cases talk through a StreamPeer, so a datagram server gets none from here.
void capacities_server_cases(ServerCases& add)
{
    if (add.s.dgram)
        return;
    const Server& s = add.s;
    bool alone = add.tcp_alone();
    add.add("tcp-oversized", Group::FRAMING, MUST, "Over TCP the rest of a longer payload is read and dropped, so the stream stays in step, and a name that long is seen cut, and is unknown.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                // 1500 is 0x05DC, so the header reads 03 05 DC. The PING goes out in the same
                // write: if part of the name were left unread, the next 'c' would be taken for a
                // message type and no PONG would follow.
                Bytes name(1500, 'c');
                stream_send(run, c, cat(frame_of(0x03, name), PING), "METRIC_REQ of a 1500-byte name, then PING");
                stream_expect(run, c, UNKNOWN_METRIC, "a 1500-byte name is unknown") && stream_expect(run, c, PONG, "the PING after it is answered") &&
                    stream_quiet(run, c, QUIET_MS, "nothing else");
            }));
    add.add("tcp-sub-short", Group::SUBSCRIPTIONS, MUST, "A payload shorter than its type's layout (a SUBSCRIBE under n + 5) is ignored: nothing is decoded from bytes the peer did not send.", section, alone,
            connected(s, [](Run& run, StreamPeer& c) {
                stream_send(run, c, subscribe_of("cpu", 250));
                // A first push proves the subscription is running before the malformed messages go
                // out; later silence can then be blamed on them.
                if (!stream_push(run, c, "cpu", 250 + STEP_MS))
                    return;
                // The layout is a length byte, n name bytes and a 4-byte interval: 1 + 3 + 4 = 8
                // for "cpu". Here the payload stops after the name.
                stream_send(run, c, Bytes{0x05, 0x00, 0x04, 0x03, 'c', 'p', 'u'}, "SUBSCRIBE 'cpu' with no interval (4 bytes, n + 5 is 8)");
                stream_send(run, c, Bytes{0x05, 0x00, 0x00}, "SUBSCRIBE with no payload");
                // The first of these pushes may have left before the short messages were read, so
                // a second is awaited to show the old interval still holds.
                stream_push(run, c, "cpu", 250 + STEP_MS) && stream_push(run, c, "cpu", 250 + STEP_MS);
            }),
            add.no_subscriptions());
}

void capacities_client_cases(ClientCases& add)
{
    add.add("cli-oversized", Group::FRAMING, MUST,
            add.k.dgram ? "Over UDP a header announcing more than its receiver keeps is no header."
                        : "A receiver that uses a payload as text keeps at most 1023 bytes; over TCP the rest of a longer payload is read and dropped, so the stream stays in step.",
            section, true, [](Run& run, Session& s) {
                client_type(run, s.client, "ping\n");
                if (!expect_sent(run, s, PING, "ping sends PING"))
                    return;
                // The ERROR stands as the answer to the ping, so a lock-step client reads it too.
                // Of its 1500 bytes a TCP client shows 1023 and must drop the other 477, or the
                // next PONG is read from the wrong place.
                serve(run, s, frame_of(0xFF, Bytes(1500, 'e')));
                if (!s.kind.dgram) {
                    if (!client_await(run, s.client, on_screen(s, "  [ERROR] " + std::string(1023, 'e') + "\n"), "a 1500-byte ERROR is shown cut to 1023 bytes"))
                        return;
                }
                ask(run, s, "ping", PING, PONG);
                std::string taken;
                if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG after it is shown", STEP_MS, &taken))
                    return;
                if (s.kind.dgram && taken.find("[ERROR]") != std::string::npos)
                    run.fail("nothing of the over-long ERROR is shown", "no [ERROR] line", "\"" + escaped(taken) + "\"");
            });
    add.add("cli-short-payload", Group::MISBEHAVING, MUST, "A payload shorter than its type's layout (a METRIC under 8 bytes, a PUSH under n + 9) is ignored: nothing is decoded from bytes the peer did not send.", section, true,
            [](Run& run, Session& s) {
                // METRIC needs 8 value bytes and gets 2. It is sent as the ping's answer, because
                // a lock-step client reads only after a request.
                if (!ask(run, s, "ping", PING, Bytes{0x04, 0x00, 0x02, 0x01, 0x02}))
                    return;
                // A PUSH for "cpu" needs 1 + 3 + 8 = 12 bytes, and this one carries 5.
                if (s.kind.sub && !s.kind.lock_step)
                    serve(run, s, Bytes{0x06, 0x00, 0x05, 0x03, 'c', 'p', 'u', 0x00});
                if (!ask(run, s, "ping", PING, PONG))
                    return;
                std::string taken;
                // The PONG marks the end of the stretch to search: a line drawn for either short
                // message would come before it and so be in taken.
                if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG after them is shown", STEP_MS, &taken))
                    return;
                if (taken.find("[METRIC]") != std::string::npos || taken.find("[PUSH]") != std::string::npos)
                    run.fail("nothing is shown for a short METRIC or PUSH", "no [METRIC] or [PUSH] line", "\"" + escaped(taken) + "\"");
            });
}
