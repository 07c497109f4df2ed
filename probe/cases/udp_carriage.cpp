// gauge(7), UDP CARRIAGE: a message as a header datagram and a payload datagram, the
// whole-datagram rule, pairing by sender, loss and duplication, and many clients at once.
// Most of the pairing rules are this project's mends of the carriage (a peer without them
// still interoperates while one client talks at a time): SHOULD.
#include <memory>
#include <random>

#include "probe/cases/cases.h"

namespace {

using enum Level;
// Registers checks of how a message travels over UDP as a 3-byte header datagram and a payload
// datagram, first against a server and then against a console client. Most cases send hand-made
// datagrams, often a header and a payload that must not be paired, and look for silence or for a
// later message that shows nothing went wrong. The server cases work with one peer or with several
// they open themselves; the client cases send on the socket of a session that already knows the
// client's address. Later checks are skipped once one fails, through && or an early return.
const char* const section = "UDP CARRIAGE";

}  // namespace

// with_peer hands a case one peer to talk through; cases that need two or more peers take open
// instead and create the peers in their own body.
void udp_carriage_server_cases(ServerCases& add)
{
    const Server& s = add.s;
    // Captures s by value, and the cases capture open by value in turn, so such a case holds its
    // own copy of the Server and can run after this function has returned.
    auto open = [s](Run& run, DatagramPeer& p, const std::string& label) { return open_peer(run, s, p, label); };
    add.add("udp-ping", Group::FRAMING, MUST, "A message of length 0 is a single 3-byte datagram.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_send(run, a, PING);
                // The quiet check runs only once the PONG has been taken, so what it would catch
                // is a second answer to the same PING.
                datagram_expect(run, a, {PONG}, "PING is answered with one PONG datagram") && datagram_quiet(run, a, QUIET_MS, "one answer");
            }));
    add.add("udp-two-datagrams", Group::FRAMING, MUST, "Over UDP the header travels as a datagram of exactly 3 bytes and the payload follows as a second datagram of exactly length bytes.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_message(run, a, request("cpu"));
                if (!datagram_metric(run, a, "cpu"))
                    return;
                datagram_message(run, a, request("nosuch"));
                // 0x000E is 14, the length of "Unknown metric". The header and the text are
                // expected as two separate datagrams.
                datagram_expect(run, a, {Bytes{0xFF, 0x00, 0x0E}, text_of("Unknown metric")}, "ERROR 'Unknown metric' as a header and a payload datagram") &&
                    datagram_quiet(run, a, QUIET_MS, "nothing else");
            }));
    add.add("udp-whole-datagram", Group::FRAMING, SHOULD, "A datagram longer than 3 bytes where a header could come is dropped and changes nothing (the whole-datagram rule).", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                // The request for cpu is 6 bytes, header and name together. As one datagram it
                // must not be cut into 3 + 3 and answered.
                datagram_send(run, a, request("cpu"));
                if (!datagram_quiet(run, a, 300, "a whole message in one datagram gets no answer"))
                    return;
                // Had the server kept the first 3 bytes of the long datagram as a header, this
                // 3-byte name would now complete the request and draw an answer.
                datagram_send(run, a, text_of("cpu"));
                quiet_then_serving(run, a, "nor does a payload after it");
            }));
    add.add("udp-pieces", Group::DATAGRAMS, MUST, "A payload in pieces is dropped and changes nothing.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                // The header announces 3 bytes and the pieces of 2 and 1 add up to 3, so a server
                // that collects bytes until it has enough would answer for cpu. Neither piece
                // alone has the announced length.
                datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
                datagram_send(run, a, text_of("cp"));
                datagram_send(run, a, text_of("u"));
                quiet_then_serving(run, a, "a payload of 2 and 1 bytes is not joined");
            }));
    add.add("udp-pairs-by-sender", Group::DATAGRAMS, SHOULD, "A payload is paired only with a header from the same address and port, and replies go to the address and port the request came from.", section, false,
            [open](Run& run) {
                DatagramPeer a, b;
                if (!open(run, a, "udp A") || !open(run, b, "udp B"))
                    return;
                // The two requests are interleaved: A announces 3 bytes, B announces 7, then the
                // payloads follow in the same order. A server with a single place for a waiting
                // header would lose A's when B's arrives, and would then meet 3 bytes where it
                // expects 7.
                datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
                datagram_send(run, b, Bytes{0x03, 0x00, 0x07});
                datagram_send(run, a, text_of("cpu"));
                datagram_send(run, b, text_of("nothing"));
                // A asks for a known name and B for an unknown one, so the answers differ in kind
                // and a reply sent to the wrong peer is noticed.
                datagram_metric(run, a, "cpu") &&
                    datagram_expect(run, b, {Bytes{0xFF, 0x00, 0x0E}, text_of("Unknown metric")}, "B is answered for its own name") &&
                    datagram_quiet(run, a, QUIET_MS, "A gets one answer") && datagram_quiet(run, b, QUIET_MS, "B gets one answer");
            });
    add.add("udp-header-replaces", Group::DATAGRAMS, SHOULD, "A header replaces whatever its sender's earlier header still awaited, even when its 3 bytes could have been that payload.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
                // PING is 3 bytes long, exactly what the first header awaits, so the length cannot
                // decide between the two readings. A server that took it as the payload would
                // treat 01 00 00 as a metric name and send no PONG.
                datagram_send(run, a, PING);
                if (!datagram_expect(run, a, {PONG}, "the PING header replaces the METRIC_REQ header that awaited 3 bytes"))
                    return;
                datagram_send(run, a, text_of("cpu"));
                datagram_quiet(run, a, 300, "the old header awaits nothing any more");
            }));
    add.add("udp-empty", Group::DATAGRAMS, MUST, "An empty datagram ends the wait, as a failed read.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
                // An empty datagram is a real datagram to UDP, unlike sending nothing. The cpu
                // after it fits the header in length and sender, so it stays unanswered only if
                // the wait has ended.
                datagram_send(run, a, Bytes{});
                datagram_send(run, a, text_of("cpu"));
                quiet_then_serving(run, a, "after an empty datagram the header awaits nothing");
            }));
    add.add("udp-late-payload", Group::DATAGRAMS, SHOULD, "A payload is a datagram of exactly the announced length from the sender of a header that awaits it, arriving within about a second of that header.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
                run.note("waiting 2.2 s: well past about a second");
                sleep_ms(2200);
                // Length and sender both fit the header; its age alone rules this payload out.
                datagram_send(run, a, text_of("cpu"));
                if (!datagram_quiet(run, a, 300, "a payload 2.2 s after its header is not paired with it"))
                    return;
                // A fresh request shows that the expired header does not stand in the way of a new
                // one from the same sender.
                datagram_message(run, a, request("cpu"));
                datagram_metric(run, a, "cpu", nullptr, 900);
            }));
    add.add("udp-duplicates", Group::DATAGRAMS, SHOULD, "A copy of a two-datagram message leaves one message, while a copy of a message that is one datagram is one more of it.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
                // The first cpu uses up the header, so its copy finds none waiting. The METRIC has
                // to be taken before the quiet check, which would otherwise trip over it.
                datagram_send(run, a, text_of("cpu"));
                datagram_send(run, a, text_of("cpu"));
                if (!datagram_metric(run, a, "cpu") || !datagram_quiet(run, a, 300, "the copied payload makes no second message"))
                    return;
                // A PING is complete in one datagram, so a copy cannot be told from a second
                // request: two go in and two PONGs come out.
                datagram_send(run, a, PING);
                datagram_send(run, a, PING);
                datagram_expect(run, a, {PONG, PONG}, "two PINGs get two PONGs") && datagram_quiet(run, a, QUIET_MS, "and no more");
            }));

    // Peers keep apart.
    add.add("udp-lone-header", Group::CONCURRENCY, SHOULD, "Peers keep apart: a header whose payload never comes holds up no other client.", section, true,
            [open](Run& run) {
                DatagramPeer a, b;
                if (!open(run, a, "udp A") || !open(run, b, "udp B"))
                    return;
                datagram_send(run, a, Bytes{0x03, 0x00, 0x03});
                // Datagrams of two sockets can reach the server in either order on a busy
                // host: B asks three times in turn, so that A's header waits there by the
                // later asks, whichever came first.
                for (int ask = 0; ask < 3; ++ask) {
                    datagram_send(run, b, PING);
                    // The limit of 700 ms lies under the second or so that a header may wait, so a
                    // server that blocks on A's payload for that long answers B too late.
                    if (!datagram_expect(run, b, {PONG}, "B is answered at once while A's payload is awaited", 700))
                        return;
                }
            });
    add.add("udp-burst", Group::CONCURRENCY, MUST, "Replies go to the address and port the request came from, one for each request, however many clients ask at once.", section, false,
            [open](Run& run) {
                // Held by pointer, so that a peer stays at one address while the vector grows.
                std::vector<std::unique_ptr<DatagramPeer>> peers;
                for (int i = 0; i < 40; ++i) {
                    peers.push_back(std::make_unique<DatagramPeer>());
                    if (!open(run, *peers.back(), "udp " + std::to_string(i + 1)))
                        return;
                }
                // The 40 PINGs go out before any answer is read, so that the requests pile up at
                // the server. The answers wait in their own sockets until the next loop takes them
                // one peer at a time.
                for (auto& p : peers)
                    datagram_send(run, *p, PING);
                for (auto& p : peers)
                    if (!datagram_expect(run, *p, {PONG}, "each of 40 clients gets its PONG"))
                        return;
                // 20 ms for each peer already makes 800 ms over the 40, which is why this wait is
                // so short.
                for (auto& p : peers)
                    if (!datagram_quiet(run, *p, 20, "and only one"))
                        return;
            });

    // Misbehaving peers.
    add.add("udp-garbage", Group::MISBEHAVING, MUST, "Anything else is dropped and changes nothing.", section, false,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                // The fixed seed makes the same junk on each run, so a failure can be repeated.
                std::mt19937 random(9999);
                for (int i = 0; i < 30; ++i) {
                    // Gives 4 to 43 bytes. The lower bound matters: 3 bytes could form a genuine
                    // header such as PING, and an empty datagram has a meaning of its own.
                    Bytes junk(random() % 40 + 4);
                    for (auto& b : junk)
                        b = static_cast<std::uint8_t>(random());
                    datagram_send(run, a, junk);
                }
                // A header announcing 65535 bytes, followed by a datagram of 2000 that does not
                // match it. Even a server that accepted the header must not take those 2000 bytes
                // as its payload.
                datagram_send(run, a, Bytes{0x03, 0xFF, 0xFF});
                datagram_send(run, a, Bytes(2000, 'x'));
                quiet_then_serving(run, a, "garbage gets no answer");
            }));
}

void udp_carriage_client_cases(ClientCases& add)
{
    const char* only_dgram = add.only_dgram();
    add.add("cli-udp-pieces", Group::DATAGRAMS, MUST, "A payload in pieces is dropped and changes nothing.", section, true,
            [](Run& run, Session& s) {
                // A METRIC is 11 bytes, 3 of header and 8 of value. The slices below are 3, 4 and
                // 4 bytes, so neither piece of the value has the announced 8.
                Bytes m = metric_of(42.5);
                datagram_send(run, s.udp, Bytes(m.begin(), m.begin() + 3));
                datagram_send(run, s.udp, Bytes(m.begin() + 3, m.begin() + 7));
                datagram_send(run, s.udp, Bytes(m.begin() + 7, m.end()));
                pong_shown_alone(run, s, "a value sent as 4 + 4 bytes is not joined into a METRIC");
            },
            only_dgram);
    add.add("cli-udp-whole-datagram", Group::DATAGRAMS, SHOULD, "A datagram longer than 3 bytes where a header could come is dropped and changes nothing (the whole-datagram rule).", section, true,
            [](Run& run, Session& s) {
                // Sends the 11 bytes of header and value together, which a client that reads
                // datagrams like a stream would show as 42.50.
                datagram_send(run, s.udp, metric_of(42.5));
                pong_shown_alone(run, s, "a whole METRIC in one datagram is not shown");
            },
            only_dgram);
    add.add("cli-udp-lost-and-copied", Group::DATAGRAMS, SHOULD, "A lost or duplicated datagram costs at most its own message, and never shows as another.", section, true,
            [](Run& run, Session& s) {
                Bytes p = push_of("cpu", 42.5);
                Bytes head(p.begin(), p.begin() + 3), body(p.begin() + 3, p.end());
                // This body has no header before it, as if the header were lost. The METRIC header
                // after it loses its payload and is replaced by the PUSH header, whose copy
                // replaces it once more. The first body then pairs with that copy, and the second
                // body finds nothing waiting. One PUSH is left of the six datagrams.
                datagram_send(run, s.udp, body);
                datagram_send(run, s.udp, Bytes{0x04, 0x00, 0x08});
                datagram_send(run, s.udp, head);
                datagram_send(run, s.udp, head);
                datagram_send(run, s.udp, body);
                datagram_send(run, s.udp, body);
                // The ERROR works as an end mark: waiting for it collects in taken whatever the
                // client showed before it.
                serve(run, s, UNKNOWN_METRIC);
                std::string taken;
                if (!client_await(run, s.client, on_screen(s, "  [ERROR] Unknown metric\n"), "the ERROR after them is shown", STEP_MS, &taken))
                    return;
                std::string push_line = "  [PUSH] cpu: 42.50\n";
                std::size_t first = taken.find(push_line);
                // Searching again from first + 1 finds a second copy of the line, so a missing
                // PUSH and a doubled one both fail.
                if (first == std::string::npos || taken.find(push_line, first + 1) != std::string::npos || taken.find("[METRIC]") != std::string::npos)
                    run.fail("the PUSH is shown once and nothing else but the ERROR", "one [PUSH] line, no [METRIC]", "\"" + escaped(taken) + "\"");
            },
            only_dgram);
    add.add("cli-udp-by-sender", Group::DATAGRAMS, SHOULD, "A payload is paired only with a header from the same address and port.", section, true,
            [](Run& run, Session& s) {
                DatagramPeer stranger;
                // The stranger aims at the same client socket that the prober's server socket
                // talks to, but sends from a socket of its own.
                sockaddr_in client = s.udp.target;
                if (!datagram_open(run, stranger, client, "udp stranger"))
                    return;
                stranger.role = "client";
                // A METRIC header announcing 8 bytes, the same 3 bytes that begin the server's
                // message below. The client has to keep the two senders apart and still pair the
                // server's value with the server's header.
                datagram_send(run, stranger, Bytes{0x04, 0x00, 0x08});
                serve(run, s, metric_of(42.5));
                client_await(run, s.client, on_screen(s, "  [METRIC] 42.50\n"), "the server's METRIC is shown whole");
            },
            only_dgram);
    add.add("cli-udp-late-payload", Group::DATAGRAMS, SHOULD, "A payload is a datagram of exactly the announced length from the sender of a header that awaits it, arriving within about a second of that header.", section, true,
            [](Run& run, Session& s) {
                Bytes m = metric_of(42.5);
                datagram_send(run, s.udp, Bytes(m.begin(), m.begin() + 3));
                run.note("waiting 2.2 s: well past about a second");
                sleep_ms(2200);
                // The 8 bytes are exactly what the header announced, so only the delay can keep
                // 42.50 off the screen.
                datagram_send(run, s.udp, Bytes(m.begin() + 3, m.end()));
                pong_shown_alone(run, s, "a payload 2.2 s after its header is not paired with it");
            },
            only_dgram);
}
