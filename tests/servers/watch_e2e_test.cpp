// gauged-watch end to end: subscriptions, pushes timed by silence, and what one client's
// state does (and does not do) to the others. Pushes are counted over windows with
// tolerant bounds; only the absence of a push is shown by a short silence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <memory>

#include "tests/harness/harness.h"
#include "wire/clock.h"
#include "wire/fd.h"

namespace {

constexpr const char* BANNER = GAUGED_WATCH.banner;

std::string subscribed_line(std::string_view name, unsigned interval_ms, const char* from = "127.0.0.1")
{
    return "  -> SUBSCRIBE '" + std::string(name) + "' every " + std::to_string(interval_ms) + " ms from " + from +
           "\n";
}

long long now_ms()
{
    return monotonic_ms();
}

struct Push {
    std::string name;
    double value = 0;
};

// Reads one message, which must be a well-formed PUSH.
bool read_push(int fd, Push& push, int timeout_ms = DEADLINE_MS)
{
    std::uint8_t type = 0;
    Bytes payload;
    if (!read_frame(fd, type, payload, timeout_ms))
        return false;
    EXPECT_EQ(type, 0x06) << to_hex(payload);
    if (type != 0x06 || payload.empty() || payload.size() != payload[0] + 9u) {
        ADD_FAILURE() << "not a PUSH: " << to_hex(payload);
        return false;
    }
    push.name.assign(payload.begin() + 1, payload.begin() + 1 + payload[0]);
    push.value = value_of(Bytes(payload.end() - 8, payload.end()));
    return true;
}

// Pushes that arrive on fd within the next `window_ms`, each checked to be `name` within its band.
int count_pushes(int fd, int window_ms, const char* name)
{
    long long end = now_ms() + window_ms;
    int n = 0;
    for (long long left; (left = end - now_ms()) > 0;) {
        Push push;
        if (!read_push(fd, push, static_cast<int>(left)))
            break;
        EXPECT_EQ(push.name, name);
        EXPECT_TRUE(in_band(name, push.value));
        ++n;
    }
    return n;
}

// Sends a PING and reads up to its PONG, dropping pushes already on their way.
// Returns false when something other than a push or the PONG came.
bool sync_with(int fd)
{
    send_bytes(fd, hex("01 00 00"));
    for (;;) {
        std::uint8_t type = 0;
        Bytes payload;
        if (!read_frame(fd, type, payload))
            return false;
        if (type == 0x02)
            return payload.empty();
        if (type != 0x06)
            return false;
    }
}

// The bytes the kernel holds, unsent or unacknowledged, on the server's side of the
// connection from client port `port` (tx_queue in /proc/net/tcp); -1 when there is none.
long server_send_queue(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char remote_port[8];
    std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.ends_with(":270F") && remote.ends_with(remote_port) && state == "01")
            return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return -1;
}

// A connection to the server whose receive buffer is kept small, as a slow reader's fills.
Fd connect_with_small_buffer()
{
    Fd c{::socket(AF_INET, SOCK_STREAM, 0)};
    int room = 4096;
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in server{.sin_family = AF_INET, .sin_port = htons(9999), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0)
        c.reset();
    return c;
}

struct WatchServer : testing::Test {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        server = std::make_unique<Program>("gauged-watch");
        ASSERT_TRUE(server->await(BANNER));
    }
    // A connection whose connect line has been seen.
    Fd connect_from(const char* source = "127.0.0.1")
    {
        Fd c{tcp_connect_from(source)};
        EXPECT_TRUE(c.valid());
        EXPECT_TRUE(server->await(std::string("[+] Connected from ") + source + ":"));
        return c;
    }
};

TEST_F(WatchServer, PushesTheMetricAfterEveryIntervalOfSilence)
{
    Fd c = connect_from();
    send_bytes(c.get(), subscribe_message("cpu", 200));
    ASSERT_TRUE(server->await(subscribed_line("cpu", 200)));
    // At most one push per 200 ms can fit in 2 s; a loaded machine may make fewer.
    int pushes = count_pushes(c.get(), 2000, "cpu");
    EXPECT_GE(pushes, 5);
    EXPECT_LE(pushes, 11);
    EXPECT_TRUE(eventually([&] { return count_of(server->out(), "  -> PUSH 'cpu' to 127.0.0.1\n") >= pushes; }));
}

TEST_F(WatchServer, IntervalOverASecondCountsItsWholeSecondsToo)
{
    Fd c = connect_from();
    long long start = now_ms();
    send_bytes(c.get(), subscribe_message("cpu", 1300));
    Push push;
    ASSERT_TRUE(read_push(c.get(), push));
    long long first = now_ms();
    ASSERT_TRUE(read_push(c.get(), push));
    long long second = now_ms();
    // No push comes early: the first waits 1.3 s from the SUBSCRIBE; the gap between two,
    // seen from here, can shrink only by how late the first reached us.
    EXPECT_GE(first - start, 1250);
    EXPECT_LE(first - start, 2300);
    EXPECT_GE(second - first, 1150);
    EXPECT_LE(second - first, 2300);
}

TEST_F(WatchServer, MessagesMoreOftenThanTheIntervalPostponeEveryPush)
{
    Fd c = connect_from();
    send_bytes(c.get(), subscribe_message("cpu", 600));
    for (int i = 0; i < 12; ++i) {
        // The gap is the peer's own pace; silence during it means no push came.
        ASSERT_TRUE(silent_for(c.get(), 150)) << "push despite a message every 150 ms, round " << i;
        std::uint8_t type = 0;
        Bytes payload;
        send_bytes(c.get(), hex("01 00 00"));
        ASSERT_TRUE(read_frame(c.get(), type, payload));
        ASSERT_EQ(type, 0x02) << "round " << i;
    }
    EXPECT_EQ(count_of(server->out(), "  -> PUSH"), 0);
    // Once the client falls silent the subscription, still in force, pushes.
    Push push;
    ASSERT_TRUE(read_push(c.get(), push));
    EXPECT_EQ(push.name, "cpu");
}

TEST_F(WatchServer, SubscribeReplacesUnsubStopsAndALaterSubscribeRestarts)
{
    Fd c = connect_from();
    Push push;
    send_bytes(c.get(), subscribe_message("cpu", 100));
    ASSERT_TRUE(read_push(c.get(), push));
    EXPECT_EQ(push.name, "cpu");

    send_bytes(c.get(), subscribe_message("memory", 100));
    ASSERT_TRUE(sync_with(c.get()));
    ASSERT_TRUE(read_push(c.get(), push));
    EXPECT_EQ(push.name, "memory");
    EXPECT_TRUE(in_band("memory", push.value));

    send_bytes(c.get(), hex("07 00 00"));
    ASSERT_TRUE(sync_with(c.get()));
    EXPECT_TRUE(silent_for(c.get(), 500));

    send_bytes(c.get(), subscribe_message("uptime", 100));
    ASSERT_TRUE(read_push(c.get(), push));
    EXPECT_EQ(push.name, "uptime");
    EXPECT_TRUE(server->await(subscribed_line("cpu", 100) + "  -> PUSH 'cpu' to 127.0.0.1\n"));
    EXPECT_TRUE(server->await(subscribed_line("memory", 100)));
    EXPECT_TRUE(server->await("  <- UNSUB from 127.0.0.1\n  <- PING from 127.0.0.1\n"));
    EXPECT_TRUE(server->await(subscribed_line("uptime", 100) + "  -> PUSH 'uptime' to 127.0.0.1\n"));
}

TEST_F(WatchServer, IntervalZeroSubscribesButNeverPushes)
{
    Fd c = connect_from();
    send_bytes(c.get(), subscribe_message("cpu", 0));
    ASSERT_TRUE(server->await(subscribed_line("cpu", 0)));
    EXPECT_TRUE(silent_for(c.get(), 500));
    send_bytes(c.get(), frame(0x03, text_bytes("cpu")));
    std::uint8_t type = 0;
    Bytes value;
    ASSERT_TRUE(read_frame(c.get(), type, value));
    EXPECT_EQ(type, 0x04);
    EXPECT_TRUE(silent_for(c.get(), 300));
}

TEST_F(WatchServer, NamesUpTo62BytesAreStoredWholeLongerOnesKeepThePreviousName)
{
    const std::string longest(62, 'n'), too_long(63, 'x');
    {
        Fd c = connect_from();
        send_bytes(c.get(), subscribe_message(longest, 100));
        ASSERT_TRUE(server->await(subscribed_line(longest, 100)));
        // Too long to store: the stored name stays, the interval is taken.
        send_bytes(c.get(), subscribe_message(too_long, 150));
        ASSERT_TRUE(server->await(subscribed_line(longest, 150)));
        // A shorter name after a long one is terminated where it ends.
        send_bytes(c.get(), subscribe_message("cpu", 100));
        Push push;
        ASSERT_TRUE(read_push(c.get(), push));
        EXPECT_EQ(push.name, "cpu");
    }
    {
        // A fresh connection has an empty name, which no metric has.
        Fd c = connect_from();
        send_bytes(c.get(), subscribe_message(too_long, 100));
        ASSERT_TRUE(server->await(subscribed_line("", 100)));
        EXPECT_TRUE(silent_for(c.get(), 500));
    }
    {
        // A subscription at interval 0 takes a too-long name's interval and pushes its own name.
        Fd c = connect_from();
        send_bytes(c.get(), subscribe_message("disk", 0));
        send_bytes(c.get(), subscribe_message(too_long, 100));
        ASSERT_TRUE(server->await(subscribed_line("disk", 100)));
        Push push;
        ASSERT_TRUE(read_push(c.get(), push));
        EXPECT_EQ(push.name, "disk");
    }
    EXPECT_EQ(count_of(server->out(), "  -> PUSH ''"), 0);
    EXPECT_EQ(count_of(server->out(), "  -> PUSH '" + longest), 0);
}

TEST_F(WatchServer, SubscribeShorterThanItsLayoutChangesNothing)
{
    // What an earlier message leaves in the buffer: read as a SUBSCRIBE it would be "cpu" every 100 ms.
    const Bytes leftover = hex("03 63 70 75 00 00 00 64");
    const char* short_payloads[] = {"", "03", "03 63 70 75", "03 63 70 75 00 00 00", "FF 63 70 75 00 00 00 64"};
    for (const char* payload : short_payloads) {
        Fd c = connect_from();
        send_bytes(c.get(), frame(0x03, leftover));
        std::uint8_t type = 0;
        Bytes reply;
        ASSERT_TRUE(read_frame(c.get(), type, reply));
        ASSERT_TRUE(server->await("  <- METRIC_REQ '\x03" "cpu' from 127.0.0.1\n"));

        send_bytes(c.get(), frame(0x05, hex(payload)));
        // No answer: the next message to arrive is the PONG.
        send_bytes(c.get(), hex("01 00 00"));
        ASSERT_TRUE(read_frame(c.get(), type, reply));
        EXPECT_EQ(type, 0x02) << payload;
        // The log is written out within moments of the PONG, not with it.
        const std::string ping_line = "  <- PING from 127.0.0.1\n";
        eventually([&] { return server->rest().size() >= ping_line.size(); });
        EXPECT_EQ(server->rest(), ping_line) << payload;
        EXPECT_TRUE(silent_for(c.get(), 400)) << payload;
        // Its child logs the end before the next connection starts, or that line could
        // land among the next one's.
        c.reset();
        ASSERT_TRUE(server->await("[-] Disconnected from 127.0.0.1\n")) << payload;
    }
    EXPECT_EQ(count_of(server->out(), "  -> SUBSCRIBE"), 0);
}

TEST_F(WatchServer, HalfAFrameHoldsUpOnlyItsOwnConnection)
{
    Fd steady = connect_from("127.0.0.2");
    send_bytes(steady.get(), subscribe_message("cpu", 100));
    ASSERT_TRUE(server->await(subscribed_line("cpu", 100, "127.0.0.2")));
    // Subscribed, then the start of a PING header, then nothing.
    Fd stalled = connect_from("127.0.0.3");
    Bytes half = subscribe_message("cpu", 100);
    half.insert(half.end(), {0x01, 0x00});
    send_bytes(stalled.get(), half);
    ASSERT_TRUE(server->await(subscribed_line("cpu", 100, "127.0.0.3")));

    int pushes = count_pushes(steady.get(), 1000, "cpu");
    EXPECT_GE(pushes, 3);
    EXPECT_LE(pushes, 11);
    Fd other = connect_from();
    std::uint8_t type = 0;
    Bytes payload;
    send_bytes(other.get(), hex("01 00 00"));
    ASSERT_TRUE(read_frame(other.get(), type, payload));
    EXPECT_EQ(type, 0x02);
    // All that time the stalled connection's child waited for the rest of its message.
    EXPECT_TRUE(silent_for(stalled.get(), 100));

    send_bytes(stalled.get(), hex("00"));
    ASSERT_TRUE(read_frame(stalled.get(), type, payload));
    EXPECT_EQ(type, 0x02);
    Push push;
    ASSERT_TRUE(read_push(stalled.get(), push));
    EXPECT_EQ(push.name, "cpu");
}

TEST_F(WatchServer, ASubscriberThatVanishesEndsOnlyItsOwnChild)
{
    Fd steady = connect_from("127.0.0.2");
    send_bytes(steady.get(), subscribe_message("cpu", 100));
    struct Exit {
        const char* source;
        bool reset;
    } exits[] = {{"127.0.0.3", false}, {"127.0.0.4", true}};
    for (const Exit& e : exits) {
        Fd gone = connect_from(e.source);
        send_bytes(gone.get(), subscribe_message("loadavg", 20));
        Push push;
        ASSERT_TRUE(read_push(gone.get(), push));
        if (e.reset) {
            linger hard{1, 0};
            ::setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        gone.reset();
        EXPECT_TRUE(server->await(std::string("[-] Disconnected from ") + e.source + "\n")) << e.source;
    }
    EXPECT_TRUE(eventually([&] { return child_states(server->pid()).size() == 1; }))
        << child_states(server->pid());
    ASSERT_TRUE(sync_with(steady.get()));
    Push push;
    ASSERT_TRUE(read_push(steady.get(), push));
    EXPECT_EQ(push.name, "cpu");
    EXPECT_EQ(count_of(server->out(), "[-] Disconnected from 127.0.0.2"), 0);
}

// A reader that stops keeping up (a paused terminal) reads one byte a second while
// subscribed every millisecond to "uptime", whose value is the clock. Pushes that cannot
// leave are skipped rather than queued behind older ones: the kernel holds next to
// nothing for it, once it catches up the next push carries the time of now, and its UNSUB
// is read and logged at once.
TEST_F(WatchServer, ASlowReaderIsSentFreshValuesNotAQueueAndItsRequestsAreRead)
{
    Fd c = connect_with_small_buffer();
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(server->await("[+] Connected from 127.0.0.1:"));
    int port = ntohs(local_address(c.get()).sin_port);
    send_bytes(c.get(), subscribe_message("uptime", 1));
    long most_queued = 0;
    std::size_t taken = 0;
    for (int second = 0; second < 6; ++second) {
        // The reader's own pace, one byte a second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Bytes byte;
        ASSERT_TRUE(read_bytes(c.get(), 1, byte));
        ++taken;
        most_queued = std::max(most_queued, server_send_queue(port));
    }
    // A few pushes of 18 bytes at most, sent when its window last had room; a queue behind
    // a stopped reader would grow by 16 kB a second.
    EXPECT_LE(most_queued, 1024) << "bytes queued for a reader that has stopped";

    // Catching up: what its own buffer holds is old, then the stream is taken push by push.
    std::uint8_t drained[4096];
    for (ssize_t n; (n = ::recv(c.get(), drained, sizeof drained, MSG_DONTWAIT)) > 0;)
        taken += static_cast<std::size_t>(n);
    const std::size_t push_size = 3 + 1 + 6 + 8;
    Bytes rest;
    ASSERT_TRUE(read_bytes(c.get(), (push_size - taken % push_size) % push_size, rest));
    long now = static_cast<long>(std::time(nullptr) % 100000);
    Push push;
    ASSERT_TRUE(read_push(c.get(), push));
    EXPECT_EQ(push.name, "uptime");
    EXPECT_LE(now - static_cast<long>(push.value), 1) << "a stale push was waiting in the queue";

    send_bytes(c.get(), hex("07 00 00"));
    EXPECT_TRUE(server->await("  <- UNSUB from 127.0.0.1\n"));
    ASSERT_TRUE(sync_with(c.get()));
}

// A subscriber every millisecond on `c` (from port `port`) that reads nothing at all: its
// receiver acknowledges late (at leisure, and over a slow link later still), so each push
// waits on the one before it, and then its window shuts. The server never queues a push
// behind one not yet sent, nor beyond what the window has room for counting what is still
// unacknowledged: its side of the connection never holds more than two pushes, and once
// the window is shut, nothing at all. Caught up at last, the reader's next push carries
// the time of now, not a stale one that waited in the queue.
void expect_nothing_queued_for_a_non_reader(int c, int port)
{
    send_bytes(c, subscribe_message("uptime", 1));
    const std::size_t push_size = 3 + 1 + 6 + 8;
    long most_queued = 0, queued = -1;
    // Sampled until the window has been shut a while: the queue drains to nothing and stays so.
    int empty_in_a_row = 0;
    const long long start = now_ms();
    while (now_ms() - start < 30000 && empty_in_a_row < 20) {
        queued = server_send_queue(port);
        ASSERT_GE(queued, 0) << "the connection is gone";
        most_queued = std::max(most_queued, queued);
        int unread = 0;
        ::ioctl(c, FIONREAD, &unread);
        empty_in_a_row = queued == 0 && unread > 2048 ? empty_in_a_row + 1 : 0;
        ::poll(nullptr, 0, 50);
    }
    EXPECT_LE(most_queued, static_cast<long>(2 * push_size)) << "bytes queued for a reader that reads nothing";
    EXPECT_EQ(queued, 0) << "bytes left queued behind a shut window";

    // Catching up: all its buffer holds, then whatever comes next is a push of now.
    std::uint8_t drained[65536];
    std::size_t taken = 0;
    for (ssize_t n; (n = ::recv(c, drained, sizeof drained, MSG_DONTWAIT)) > 0;)
        taken += static_cast<std::size_t>(n);
    ASSERT_EQ(taken % push_size, 0u);
    long now = static_cast<long>(std::time(nullptr) % 100000);
    Push push;
    ASSERT_TRUE(read_push(c, push));
    EXPECT_LE(now - static_cast<long>(push.value), 1) << "a stale push was waiting in the queue";
}

TEST_F(WatchServer, ANonReaderIsNeverQueuedMoreThanCanLeaveAndNothingOnceItsWindowShuts)
{
    Fd c = connect_with_small_buffer();
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(server->await("[+] Connected from 127.0.0.1:"));
    expect_nothing_queued_for_a_non_reader(c.get(), ntohs(local_address(c.get()).sin_port));
}

// The network namespace this process is in, to come back to; -1 when it cannot be opened.
int current_network()
{
    return ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
}

// A second network joined to the test's own by a veth pair, 10.77.0.1 on the test's side
// and 10.77.0.2 on the far one, whose way back is slowed: netem's delay where the kernel
// has it, else a token bucket slow enough that acknowledgements queue. A connection made
// from the far side crosses the link. False, saying why, when this machine cannot build it.
struct SlowLink {
    Fd home{current_network()};
    Fd far;
    std::string why;

    bool build(pid_t in_home)
    {
        if (!home.valid() || ::unshare(CLONE_NEWNET) < 0) {
            why = std::string("a second network namespace: ") + std::strerror(errno);
            return false;
        }
        far = Fd{current_network()};
        bool ok = run_ip({"link", "add", "vfar", "type", "veth", "peer", "name", "vhome", "netns",
                          std::to_string(in_home)},
                         why) &&
                  run_ip({"addr", "add", "10.77.0.2/24", "dev", "vfar"}, why) &&
                  run_ip({"link", "set", "vfar", "up"}, why) && slow_down("vfar");
        if (::setns(home.get(), CLONE_NEWNET) < 0) {
            why = std::string("setns: ") + std::strerror(errno);
            return false;
        }
        return ok && run_ip({"addr", "add", "10.77.0.1/24", "dev", "vhome"}, why) &&
               run_ip({"link", "set", "vhome", "up"}, why);
    }
    bool slow_down(const char* dev)
    {
        std::string tc = ip_path();
        tc.replace(tc.size() - 2, 2, "tc");
        auto run = [&](std::vector<std::string> args) {
            Program p(tc.c_str(), std::move(args));
            p.close_input();
            bool done = p.wait_exit() == 0;
            if (!done)
                why = "tc: " + p.err();
            return done;
        };
        if (run({"qdisc", "add", "dev", dev, "root", "netem", "delay", "20ms"}))
            return true;
        return run({"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "1"}) &&
               run({"class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", "64kbit"});
    }
    // A TCP connection from the far side to the server on the test's side, its receive
    // buffer small; invalid when it cannot be made.
    Fd connect_from_far()
    {
        Fd c;
        if (::setns(far.get(), CLONE_NEWNET) == 0) {
            c = Fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            int room = 4096;
            ::setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
            sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9999), .sin_addr = {}, .sin_zero = {}};
            inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
            if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
                c.reset();
        }
        if (::setns(home.get(), CLONE_NEWNET) < 0)
            c.reset();
        return c;
    }
};

// The same over a slow link, where what is in flight is unacknowledged for longer.
TEST_F(WatchServer, OverASlowLinkANonReaderIsNeverQueuedMoreThanCanLeave)
{
    SlowLink link;
    if (!link.build(server->pid()))
        GAUGE_SKIP("no slow link between two networks: " + link.why);
    Fd c = link.connect_from_far();
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(server->await("[+] Connected from 10.77.0.2:"));
    expect_nothing_queued_for_a_non_reader(c.get(), ntohs(local_address(c.get()).sin_port));
}

}  // namespace
