// gauge(7), Worked encodings: the bytes that ping, get, sub and unsub send.
#include "probe/cases/cases.h"

namespace {

using enum Level;
// Checks the exact bytes a console client sends for four typed commands, and the line it then
// shows. Commands that have an answer go through ask, which types the line, compares the request
// and serves the reply; sub and unsub have none, so they are typed and compared directly and the
// client's own confirmation is awaited.
const char* const section = "Worked encodings";

}  // namespace

void worked_encodings_client_cases(ClientCases& add)
{
    add.add("cli-ping", Group::FRAMING, MUST, "Typing ping sends PING, 01 00 00.", section, true, [](Run& run, Session& s) {
        ask(run, s, "ping", PING, PONG) && client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG is shown");
    });
    add.add("cli-get", Group::FRAMING, MUST, "A METRIC_REQ carries the name as plain bytes without a terminator: get cpu sends 03 00 03 63 70 75, and get with nothing after the space sends the header alone.", section, true,
            [](Run& run, Session& s) {
                // The chain keeps the order strict: the METRIC is taken from the screen before the
                // second request is typed. An empty name still makes a request, with length 0.
                ask(run, s, "get cpu", frame_of(0x03, text_of("cpu")), metric_of(42.5)) &&
                    client_await(run, s.client, on_screen(s, "  [METRIC] 42.50\n"), "the METRIC is shown") &&
                    ask(run, s, "get ", Bytes{0x03, 0x00, 0x00}, UNKNOWN_METRIC) &&
                    client_await(run, s.client, on_screen(s, "  [ERROR] Unknown metric\n"), "the ERROR is shown");
            });
    add.add("cli-sub", Group::SUBSCRIPTIONS, MUST, "SUBSCRIBE carries n, the n name bytes and the interval (4 bytes, big-endian): sub cpu 1000 sends 05 00 08 03 63 70 75 00 00 03 E8 and is not answered.", section, true,
            [](Run& run, Session& s) {
                // The length is 1 + 3 + 4 = 8: the count n, the name and the interval. Nothing is
                // served, so the confirmation has to come from the client alone.
                client_type(run, s.client, "sub cpu 1000\n");
                expect_sent(run, s, subscribe_of("cpu", 1000), "sub cpu 1000 sends SUBSCRIBE") &&
                    client_await(run, s.client, {"  Subscribed to 'cpu' every 1000 ms\n", PROMPT}, "the subscription is confirmed at once");
            },
            add.no_sub());
    add.add("cli-unsub", Group::SUBSCRIPTIONS, MUST, "UNSUB is 07 00 00 and has no answer: the client says it unsubscribed as soon as it sends it.", section, true,
            [](Run& run, Session& s) {
                client_type(run, s.client, "unsub\n");
                expect_sent(run, s, Bytes{0x07, 0x00, 0x00}, "unsub sends UNSUB") &&
                    client_await(run, s.client, {"  Unsubscribed (push stopped)\n", PROMPT}, "the client says so at once");
            },
            add.no_unsub());
}
