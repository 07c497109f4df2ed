// gauge(7), Subscriber table: gauged-dgram's 32 slots, its schedule in whole seconds, the
// cap on sub-second pushes, and slots freed by UNSUB or by a closed port. Every case here
// runs alone: they share the one table, and a fault must be reported by its own case.
#include <sys/socket.h>

#include <memory>

#include "probe/cases/cases.h"

namespace {

using enum Level;
const char* const section = "Subscriber table";

// Floods the server with PINGs from `flood` for `ms` while counting the PUSHes `a` receives.
int pushes_beside_flood(Run& run, DatagramPeer& a, DatagramPeer& flood, int ms)
{
    run.note("udp B sends 20 PINGs every 10 ms for " + std::to_string(ms) + " ms; A's pushes are counted");
    int count = 0;
    std::int64_t end = clock_ms() + ms;
    while (clock_ms() < end) {
        for (int i = 0; i < 20; ++i)
            ::sendto(flood.fd, PING.data(), PING.size(), 0, reinterpret_cast<const sockaddr*>(&flood.target), sizeof flood.target);
        std::uint8_t got[512];
        ssize_t n;
        while ((n = ::recv(a.fd, got, sizeof got, MSG_DONTWAIT)) >= 0)
            count += n == 3 && got[0] == 0x06;
        while (::recv(flood.fd, got, sizeof got, MSG_DONTWAIT) >= 0) {
        }
        sleep_ms(10);
    }
    run.note("udp A got " + std::to_string(count) + " pushes");
    return count;
}

}  // namespace

void subscriber_table_server_cases(ServerCases& add)
{
    const Server& s = add.s;
    auto open = [s](Run& run, DatagramPeer& p, const std::string& label) { return open_peer(run, s, p, label); };
    add.add("udp-sub-fast", Group::DATAGRAMS, MUST, "An interval below 1000 ms is due on every pass of the server's loop, about ten times a second on an idle server.", section, true,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_message(run, a, subscribe_of("cpu", 200));
                if (!datagram_push(run, a, "cpu", STEP_MS))
                    return;
                int count = 0;
                if (!count_pushes(run, a, "cpu", 2000, count))
                    return;
                if (count < 8 || count > 40)
                    run.fail("about ten pushes a second", "8 to 40 pushes in 2 s", std::to_string(count));
            }));
    add.add("udp-push-cap", Group::DATAGRAMS, SHOULD, "A subscriber is pushed at most once per 100 ms, whatever other clients send.", section, true,
            [open](Run& run) {
                DatagramPeer a, b;
                if (!open(run, a, "udp A") || !open(run, b, "udp B"))
                    return;
                datagram_message(run, a, subscribe_of("cpu", 10));
                if (!datagram_push(run, a, "cpu", STEP_MS))
                    return;
                int count = pushes_beside_flood(run, a, b, 2000);
                // At most 20 in 2 s; one more for where the window falls, and a little for a late pass.
                if (count > 24)
                    run.fail("a 10 ms subscriber beside 2000 PINGs a second is pushed at most once per 100 ms",
                             "at most 20 pushes in 2 s (24 allowed)", std::to_string(count) + " pushes");
            });
    add.add("udp-sub-seconds", Group::DATAGRAMS, MUST, "The schedule counts whole seconds: an interval is cut to whole seconds, and the first push after a SUBSCRIBE of k seconds comes after more than k-1 and at most k seconds.", section, true,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                std::int64_t sent = clock_ms();
                datagram_message(run, a, subscribe_of("cpu", 2999));
                std::int64_t first = 0, second = 0;
                if (!datagram_push(run, a, "cpu", 2000 + STEP_MS, &first))
                    return;
                if (first - sent < 900 || first - sent > 2700)
                    return (void)run.fail("2999 ms acts as 2 s: the first push comes after more than 1 and at most 2 s",
                                          "1000 to 2000 ms (900 to 2700 allowed)", std::to_string(first - sent) + " ms");
                if (!datagram_push(run, a, "cpu", 2000 + STEP_MS, &second))
                    return;
                if (second - first < 1500 || second - first > 2700)
                    run.fail("pushes follow 2 s apart", "2000 ms (1500 to 2700 allowed)", std::to_string(second - first) + " ms");
            }));
    add.add("udp-unsub", Group::DATAGRAMS, MUST, "A SUBSCRIBE fills the first slot that is free or already that client's, so a client holds one subscription; an UNSUB frees it, and only that client's pushes stop.", section, true,
            [open](Run& run) {
                DatagramPeer a, b;
                if (!open(run, a, "udp A") || !open(run, b, "udp B"))
                    return;
                // B first, so B holds the table's first slot: an UNSUB that frees any client's
                // first slot, not its sender's, stops B and leaves A pushed.
                datagram_message(run, b, subscribe_of("memory", 100));
                if (!datagram_push(run, b, "memory", STEP_MS))
                    return;
                datagram_message(run, a, subscribe_of("cpu", 100));
                datagram_message(run, a, subscribe_of("disk", 100));
                // A's pushes: after a short settling any 'cpu' push is before the replacement.
                int count = 0;
                sleep_ms(150);
                drain(run, a);
                if (!count_pushes(run, a, "disk", 500, count))
                    return;
                if (count == 0)
                    return (void)run.fail("A's second SUBSCRIBE replaced its first", "pushes of 'disk'", "none in 500 ms");
                datagram_send(run, a, UNSUB);
                a.subscribed = false;
                sleep_ms(200);
                drain(run, a);
                drain(run, b);
                if (!datagram_quiet(run, a, 600, "one UNSUB stops all of A's pushes"))
                    return;
                datagram_push(run, b, "memory", STEP_MS);
            });
    add.add("udp-sub-long-name", Group::DATAGRAMS, MUST, "A SUBSCRIBE with a name over 62 bytes is dropped without a word to the client.", section, true,
            with_peer(s, [](Run& run, DatagramPeer& a) {
                datagram_message(run, a, subscribe_of("cpu", 100));
                if (!datagram_push(run, a, "cpu", STEP_MS))
                    return;
                datagram_message(run, a, subscribe_of(std::string(63, 'x'), 100));
                sleep_ms(150);
                drain(run, a);
                datagram_push(run, a, "cpu", 1000) && datagram_push(run, a, "cpu", 1000);
            }));
    add.add("udp-table-full", Group::DATAGRAMS, MUST, "gauged-dgram keeps every subscription in one table of 32 slots; a SUBSCRIBE that finds all 32 slots held by other clients is dropped.", section, true,
            [open](Run& run) {
                std::vector<std::unique_ptr<DatagramPeer>> peers;
                for (int i = 0; i < 33; ++i) {
                    peers.push_back(std::make_unique<DatagramPeer>());
                    if (!open(run, *peers.back(), "udp " + std::to_string(i + 1)))
                        return;
                }
                for (int i = 0; i < 32; ++i)
                    datagram_message(run, *peers[i], subscribe_of("cpu", 500));
                for (int i = 0; i < 32; ++i)
                    if (!datagram_push(run, *peers[i], "cpu", STEP_MS))
                        return (void)run.fail("32 clients hold a slot each", "a push to each of 32", "client " + std::to_string(i + 1) + " got none (is another client subscribed?)");
                datagram_message(run, *peers[32], subscribe_of("cpu", 100));
                if (!datagram_quiet(run, *peers[32], 600, "a 33rd client gets no slot"))
                    return;
                datagram_send(run, *peers[0], UNSUB);
                peers[0]->subscribed = false;
                datagram_message(run, *peers[32], subscribe_of("cpu", 100));
                datagram_push(run, *peers[32], "cpu", STEP_MS);
            });
    add.add("udp-slot-freed", Group::DATAGRAMS, SHOULD, "A client that vanishes without UNSUB keeps its slot until a push to it meets a closed port: the server then frees that client's slots.", section, true,
            [open, target = s.target](Run& run) {
                if (target.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
                    return run.not_applicable("the prober can tell that port-unreachable reports reach the server only over loopback (127.0.0.1)");
                {
                    std::vector<std::unique_ptr<DatagramPeer>> gone;
                    for (int i = 0; i < 32; ++i) {
                        gone.push_back(std::make_unique<DatagramPeer>());
                        if (!open(run, *gone.back(), "udp gone " + std::to_string(i + 1)))
                            return;
                        datagram_message(run, *gone.back(), subscribe_of("cpu", 100));
                    }
                    for (auto& g : gone)
                        if (!datagram_push(run, *g, "cpu", STEP_MS))
                            return;
                    for (auto& g : gone)
                        g->subscribed = false;
                    run.note("all 32 subscribers close their sockets without UNSUB");
                }
                sleep_ms(600);
                std::vector<std::unique_ptr<DatagramPeer>> fresh;
                for (int i = 0; i < 32; ++i) {
                    fresh.push_back(std::make_unique<DatagramPeer>());
                    if (!open(run, *fresh.back(), "udp new " + std::to_string(i + 1)))
                        return;
                    datagram_message(run, *fresh.back(), subscribe_of("cpu", 100));
                }
                for (int i = 0; i < 32; ++i)
                    if (!datagram_push(run, *fresh[i], "cpu", STEP_MS))
                        return (void)run.fail("the slots of the vanished clients are freed", "a push to each of 32 new clients",
                                              "new client " + std::to_string(i + 1) + " got none");
            });
}
