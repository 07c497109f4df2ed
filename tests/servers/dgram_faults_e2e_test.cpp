// gauged-dgram when the world around it misbehaves: stopped and continued with its socket
// overflowing, subscribers gone whose reports were lost or come late, more requests at once
// than a socket holds by default, and lock-step clients that must not wait out its wake.
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "servers/dgram/subscriber_table.h"
#include "tests/harness/harness.h"
#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

constexpr const char* BANNER = GAUGED_DGRAM.banner;

const Bytes PING = hex("01 00 00");

// An interval that never comes due while a test runs: such a slot is held and never pushed.
constexpr std::uint32_t NEVER_DUE_MS = 3600 * 1000;

struct Peer {
    Fd fd{udp_socket()};
    sockaddr_in addr = local_address(fd.get());

    void send(const Bytes& datagram) const { send_datagram(fd.get(), datagram, server_address()); }
    void subscribe(std::string_view name, std::uint32_t interval_ms) const
    {
        send_message_datagrams(fd.get(), subscribe_message(name, interval_ms), server_address());
    }
    // Whether a PUSH of `name` arrives within `timeout_ms`, whatever else comes first.
    bool pushed(std::string_view name, int timeout_ms) const
    {
        std::int64_t deadline = monotonic_ms() + timeout_ms;
        for (std::int64_t left; (left = deadline - monotonic_ms()) > 0;) {
            Bytes head, payload;
            PushMessage push;
            if (recv_datagram_within(fd.get(), head, static_cast<int>(left)) && to_hex(head).substr(0, 2) == "06" &&
                recv_datagram_within(fd.get(), payload, 500) && decode_push(payload, push) && push.name == name)
                return true;
        }
        return false;
    }
    // Whether a PONG arrives within `timeout_ms`, pinging every 100 ms meanwhile: a ping
    // that finds the server's socket full is lost, and one that gets in is answered.
    bool answered(int timeout_ms) const
    {
        std::int64_t deadline = monotonic_ms() + timeout_ms;
        for (std::int64_t left; (left = deadline - monotonic_ms()) > 0;) {
            send(PING);
            std::int64_t turn_end = std::min(deadline, monotonic_ms() + 100);
            Bytes reply;
            while (recv_datagram_within(fd.get(), reply, static_cast<int>(std::max<std::int64_t>(turn_end - monotonic_ms(), 0))))
                if (to_hex(reply) == "02 00 00")
                    return true;
        }
        return false;
    }
};

// The share of one CPU `pid` uses over `window_ms`.
double cpu_share(pid_t pid, int window_ms)
{
    long before = cpu_ticks(pid);
    std::int64_t start = monotonic_ms();
    // A window to count over, not a wait for an event.
    ::poll(nullptr, 0, window_ms);
    long after = cpu_ticks(pid);
    double seconds = static_cast<double>(monotonic_ms() - start) / 1000.0;
    return static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

// The datagrams the kernel has dropped at the server's socket for want of room, from
// /proc/net/udp (this network's own); -1 when the socket is not listed.
long server_socket_drops()
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (local != "00000000:270F")
            continue;
        while (fields >> field) {
        }
        return std::stol(field);
    }
    return -1;
}

struct DgramFaults : testing::Test {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>("gauged-dgram");
        ASSERT_TRUE(server->await(BANNER));
    }
    void stop()
    {
        ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
        ASSERT_TRUE(eventually([&] { return process_state(server->pid()) == 'T'; }));
    }
    void resume() { ASSERT_EQ(::kill(server->pid(), SIGCONT), 0); }
    // Subscribes a peer that is never pushed, then closes it: the port it leaves behind,
    // its slot still held. 0 when the server did not take the subscription.
    std::uint16_t gone_subscriber_port()
    {
        Peer gone;
        gone.subscribe("cpu", NEVER_DUE_MS);
        if (!server->await("every 3600000 ms from"))
            return 0;
        return ntohs(gone.addr.sin_port);
    }
    // Fills the table's other slots with live subscribers that are never pushed.
    void hold_slots(std::vector<Peer>& holders, std::size_t count)
    {
        holders.resize(count);
        for (Peer& h : holders)
            h.subscribe("cpu", NEVER_DUE_MS);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_TRUE(server->await("every 3600000 ms from")) << "holder " << i;
    }
};

// Stopped while a flood fills its socket and a sub-second subscriber vanishes: every report
// about the vanished peer finds the socket full and is lost, yet each push to it fails the
// next call on the socket. Continued, the server must read its socket again at once, go back
// to idle once the flood ends, and still free the vanished peer's slot.
TEST_F(DgramFaults, AfterAStopAVanishedSubscribersLostReportsNeitherSpinItNorKeepItsSlot)
{
    Program subscriber("gaugesh-dgram");
    subscriber.type("sub cpu 200\n");
    ASSERT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 200 ms from 127.0.0.1:"));
    std::vector<Peer> holders;
    hold_slots(holders, MAX_SUBSCRIBERS - 1);

    Program flood("gauge-bench", {"--flood"});
    long at_start = cpu_ticks(server->pid());
    ASSERT_TRUE(eventually([&] { return cpu_ticks(server->pid()) > at_start + 5; })) << "the flood never came";
    stop();
    subscriber.kill_now();
    // The stopped server's socket fills up, as the flood alone fills it in a second or two,
    // until the kernel drops what finds no room.
    Peer filler;
    for (int sent = 0; server_socket_drops() == 0 && sent < 100000; ++sent)
        filler.send(PING);
    ASSERT_GT(server_socket_drops(), 0);
    resume();

    Peer fresh;
    EXPECT_TRUE(fresh.answered(1000)) << "no answer within 1 s of the continue, under the flood";
    // The table was full: a newcomer gets in only through the vanished subscriber's slot.
    Peer newcomer;
    bool got = false;
    for (std::int64_t deadline = monotonic_ms() + DEADLINE_MS; !got && monotonic_ms() < deadline;) {
        newcomer.subscribe("loadavg", 100);
        got = newcomer.pushed("loadavg", 500);
    }
    EXPECT_TRUE(got) << "the vanished subscriber's slot was never freed";

    flood.kill_now();
    EXPECT_TRUE(fresh.answered(1000));
    // Idle, the server wakes ten times a second for the newcomer's pushes: next to nothing.
    double share = cpu_share(server->pid(), 2000);
    EXPECT_LT(share, 0.25) << "of a CPU, with no request coming";
    EXPECT_EQ(server->wait_exit(0), -1) << "the server ended";
}

// A client in lock step sends its next request only once the last is answered: each one
// must be answered as it comes, not at the loop's next 100 ms wake.
TEST_F(DgramFaults, LockStepRequestsAreAnsweredWithoutWaitingForTheWake)
{
    constexpr int REQUESTS = 100;
    constexpr int WAKE_MS = 100;
    Peer client;
    std::int64_t start = monotonic_ms();
    for (int i = 0; i < REQUESTS; ++i) {
        client.send(PING);
        Bytes reply;
        ASSERT_TRUE(recv_datagram_within(client.fd.get(), reply)) << "request " << i;
        ASSERT_EQ(to_hex(reply), "02 00 00");
    }
    std::int64_t took = monotonic_ms() - start;
    EXPECT_LT(took, REQUESTS * WAKE_MS / 4) << "ms for " << REQUESTS << " requests in lock step";
}

// How many PINGs a socket with the system's default room holds before the kernel drops.
std::size_t default_socket_holds()
{
    Fd scratch{udp_socket()};
    Peer sender;
    for (int i = 0; i < 10000; ++i)
        send_datagram(sender.fd.get(), PING, local_address(scratch.get()));
    std::size_t held = 0;
    for (Bytes d; recv_datagram_within(scratch.get(), d, 0);)
        ++held;
    return held;
}

// More requests arrive at once than a socket holds by default: while the server is stopped,
// they all wait in its socket, and each is answered once it runs.
TEST_F(DgramFaults, MoreRequestsAtOnceThanADefaultSocketHoldsAreEachAnswered)
{
    constexpr std::size_t CLIENTS = 8;
    std::size_t holds = default_socket_holds();
    ASSERT_GT(holds, 0u);
    // Half as many again: what the server asks for holds at least twice the default.
    std::size_t each = (holds * 3 / 2 + CLIENTS - 1) / CLIENTS;
    std::vector<Peer> clients(CLIENTS);
    stop();
    for (std::size_t i = 0; i < each; ++i)
        for (const Peer& c : clients)
            c.send(PING);
    EXPECT_EQ(server_socket_drops(), 0) << "datagrams dropped while the server was stopped, of "
                                        << each * CLIENTS << " (a default socket holds " << holds << ")";
    resume();
    for (std::size_t k = 0; k < CLIENTS; ++k) {
        std::size_t pongs = 0;
        Bytes reply;
        while (pongs < each && recv_datagram_within(clients[k].fd.get(), reply, 2000))
            pongs += to_hex(reply) == "02 00 00";
        EXPECT_EQ(pongs, each) << "client " << k;
    }
}

// An ICMP destination-unreachable report of `code` about a datagram from the server's port
// to `port` on 127.0.0.1: ICMP_PORT_UNREACH as the peer's host sends it when that port has
// closed, ICMP_HOST_UNREACH as a router does that cannot reach the host; over a network it
// may come at any time after the datagram, while the server waits. Returns false, saying
// why, when it cannot be sent.
bool send_unreachable(std::uint16_t port, std::uint8_t code, std::string& why)
{
    Fd raw{::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)};
    if (!raw.valid()) {
        why = std::string("raw socket: ") + std::strerror(errno);
        return false;
    }
    // The ICMP header, then the start of the datagram it is about: its IP header and UDP
    // header, then the PUSH header the datagram carried.
    std::uint8_t packet[8 + 20 + 8 + 3] = {};
    std::uint8_t* icmp = packet;
    std::uint8_t* ip = packet + 8;
    std::uint8_t* udp = ip + 20;
    icmp[0] = ICMP_DEST_UNREACH;
    icmp[1] = code;
    ip[0] = 0x45;
    ip[3] = 20 + 8 + 3;
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    ip[12] = ip[16] = 127;
    ip[15] = ip[19] = 1;
    udp[0] = METRIC_PORT >> 8;
    udp[1] = METRIC_PORT & 0xFF;
    udp[2] = static_cast<std::uint8_t>(port >> 8);
    udp[3] = static_cast<std::uint8_t>(port & 0xFF);
    udp[5] = 8 + 3;
    udp[8] = 0x06;
    udp[10] = 0x0C;
    // The Internet checksum over the whole ICMP message.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof packet; i += 2)
        sum += std::uint32_t{packet[i]} << 8 | (i + 1 < sizeof packet ? packet[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    icmp[2] = static_cast<std::uint8_t>(~sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(~sum & 0xFF);
    sockaddr_in to = server_address();
    to.sin_port = 0;
    if (::sendto(raw.get(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        why = std::string("sendto: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool send_port_unreachable(std::uint16_t port, std::string& why)
{
    return send_unreachable(port, ICMP_PORT_UNREACH, why);
}

// A report that comes while the server waits, long after the datagram it is about, frees
// the gone subscriber's slot then, without waiting for some later send to be refused.
TEST_F(DgramFaults, AReportThatComesWhileTheServerWaitsFreesTheGoneSubscribersSlot)
{
    std::uint16_t gone_port = gone_subscriber_port();
    ASSERT_NE(gone_port, 0) << "the gone subscriber was never taken";
    std::vector<Peer> holders;
    hold_slots(holders, MAX_SUBSCRIBERS - 1);
    Peer newcomer;
    newcomer.subscribe("loadavg", 100);
    ASSERT_FALSE(newcomer.pushed("loadavg", 300)) << "the table was not full";

    std::string why;
    if (!send_port_unreachable(gone_port, why))
        GAUGE_SKIP("cannot send an ICMP report: " + why);
    bool got = false;
    for (std::int64_t deadline = monotonic_ms() + DEADLINE_MS; !got && monotonic_ms() < deadline;) {
        newcomer.subscribe("loadavg", 100);
        got = newcomer.pushed("loadavg", 500);
    }
    EXPECT_TRUE(got) << "the gone subscriber's slot was not freed by its report";
}

// A new client whose socket gets the port of one that has gone: the report about the gone
// one, come before the new client's SUBSCRIBE, frees the old slot and never the new one,
// however long the server takes to read either.
TEST_F(DgramFaults, AReportAboutAGoneClientNeverFreesTheNewClientOnItsPort)
{
    std::uint16_t port = gone_subscriber_port();
    ASSERT_NE(port, 0) << "the gone subscriber was never taken";
    stop();
    std::string why;
    if (!send_port_unreachable(port, why)) {
        resume();
        GAUGE_SKIP("cannot send an ICMP report: " + why);
    }
    Peer heir;
    heir.fd = Fd{udp_socket_at(port)};
    ASSERT_TRUE(heir.fd.valid());
    heir.addr = local_address(heir.fd.get());
    heir.subscribe("loadavg", 100);
    resume();
    ASSERT_TRUE(server->await("  -> SUBSCRIBE 'loadavg' every 100 ms from 127.0.0.1:" + std::to_string(port) + "\n"));
    ASSERT_TRUE(heir.pushed("loadavg", DEADLINE_MS));
    // Still pushed a while on: the report did not free its slot after the fact.
    Bytes ignored;
    while (recv_datagram_within(heir.fd.get(), ignored, 0)) {
    }
    ::poll(nullptr, 0, 300);
    while (recv_datagram_within(heir.fd.get(), ignored, 0)) {
    }
    EXPECT_TRUE(heir.pushed("loadavg", 1000));
    // And the gone client's slot was freed with it: one UNSUB clears all the address holds,
    // and a second finds nothing (its log line would come before the marker's).
    std::string unsub_line = "  <- UNSUB from 127.0.0.1:" + std::to_string(port) + "\n";
    heir.send(hex("07 00 00"));
    ASSERT_TRUE(server->await(unsub_line));
    heir.send(hex("07 00 00"));
    Peer marker;
    marker.subscribe("disk", NEVER_DUE_MS);
    ASSERT_TRUE(server->await("  -> SUBSCRIBE 'disk'"));
    EXPECT_EQ(count_of(server->out(), unsub_line), 1);
}

// Two subscribers pushed in the same scans, the first in the table having gone: its push is
// refused in the middle of a flush, which reads the report on its way to the second one's
// push. The slot is freed after that flush, though no later receive fails on the report:
// a socket that takes the gone one's port seconds later is pushed nothing, while the one
// that stayed goes on being pushed.
TEST_F(DgramFaults, ASubscriberWhosePushIsRefusedInAFlushIsFreedAfterIt)
{
    Fd gone_fd{udp_socket()};
    ASSERT_TRUE(gone_fd.valid());
    const sockaddr_in gone = local_address(gone_fd.get());
    Peer stays;
    // Whole-second intervals taken in one second are due in the same scans: slot 0's push,
    // then slot 1's, in one flush.
    send_message_datagrams(gone_fd.get(), subscribe_message("memory", 1000), server_address());
    stays.subscribe("cpu", 1000);
    ASSERT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 1000 ms"));
    ASSERT_TRUE(stays.pushed("cpu", 3000));
    gone_fd.reset();
    // Three scans' pushes: the first to the gone one is refused; none after it is sent.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(stays.pushed("cpu", 3000)) << "scan " << i;
    Peer heir;
    heir.fd = Fd{udp_socket_at(ntohs(gone.sin_port))};
    ASSERT_TRUE(heir.fd.valid());
    EXPECT_FALSE(heir.pushed("memory", 2500)) << "the refused subscriber's slot was kept";
    EXPECT_TRUE(stays.pushed("cpu", 3000));
}

// A report that the peer's host cannot be reached says nothing of its port: it frees no
// slot, the named peer's included, and costs the others no push. A closed port's report
// about the same peer frees that peer's slot and no other.
TEST_F(DgramFaults, AReportAboutOnePeerFreesThatPeerOnlyAndOnlyForAClosedPort)
{
    struct Case {
        const char* what;
        std::uint8_t code;
        bool freed;
    } cases[] = {{"host unreachable", ICMP_HOST_UNREACH, false}, {"port unreachable", ICMP_PORT_UNREACH, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer before, named, after;
        before.subscribe("cpu", 100);
        ASSERT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 100 ms"));
        named.subscribe("disk", 100);
        ASSERT_TRUE(server->await("  -> SUBSCRIBE 'disk' every 100 ms"));
        after.subscribe("memory", 100);
        ASSERT_TRUE(server->await("  -> SUBSCRIBE 'memory' every 100 ms"));
        ASSERT_TRUE(named.pushed("disk", DEADLINE_MS));
        std::string why;
        if (!send_unreachable(ntohs(named.addr.sin_port), c.code, why))
            GAUGE_SKIP("cannot send an ICMP report: " + why);
        // Time for the report to be read, then what each is pushed from then on.
        ASSERT_TRUE(before.pushed("cpu", DEADLINE_MS));
        ASSERT_TRUE(before.pushed("cpu", DEADLINE_MS));
        Bytes ignored;
        while (recv_datagram_within(named.fd.get(), ignored, 0)) {
        }
        EXPECT_TRUE(before.pushed("cpu", 1000));
        EXPECT_TRUE(after.pushed("memory", 1000));
        EXPECT_EQ(named.pushed("disk", 1000), !c.freed);
        for (const Peer* p : {&before, &named, &after})
            p->send(hex("07 00 00"));
        for (int i = 0; i < (c.freed ? 2 : 3); ++i)
            ASSERT_TRUE(server->await("  <- UNSUB from 127.0.0.1:"));
    }
}

}  // namespace
