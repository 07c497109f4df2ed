// libgauge against the project's own servers and against scripted ones, in the test's own
// network: every call, its answers and its failures, an event loop driving a handle, loss
// and duplication on UDP, and handles in threads.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/gauge.h"
#include "wire/metric.h"
#include "tests/harness/harness.h"

using harness_clock::now_ms;
using harness_clock::remaining;

namespace {

// Owns one gauge for a scope, so a failed ASSERT that returns early still closes it. The
// destructor also runs when opening failed and g is null, which gauge_close has to accept. Pass it
// by reference: a copy would close the same gauge a second time.
struct Handle {
    gauge* g = nullptr;
    ~Handle() { gauge_close(g); }
};

// Writes straight into h.g without closing what was there, so give it a fresh Handle.
gauge_status open_handle(Handle& h, gauge_transport transport, int timeout_ms = 2000)
{
    return gauge_open(&h.g, "127.0.0.1", transport, timeout_ms);
}

gauge_transport transport_of(const ServerKind& kind)
{
    return kind.datagram ? GAUGE_UDP : GAUGE_TCP;
}

// Waits for the banner, so a test does not talk to a server that has yet to announce itself. The
// check is an EXPECT because ASSERT macros need a function returning void; a missing banner is
// therefore reported, but the caller still gets the program and runs on.
std::unique_ptr<Program> start_server(const ServerKind& kind)
{
    auto server = std::make_unique<Program>(kind.name);
    EXPECT_TRUE(server->await(kind.banner)) << server->out();
    return server;
}

// ---- Every server: ping, every metric, an unknown one -------------------------------

struct EveryServer : testing::TestWithParam<ServerKind> {};

TEST_P(EveryServer, PingsAndGetsEveryMetricAndNamesAnUnknownOne)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server(GetParam());
    Handle h;
    ASSERT_EQ(open_handle(h, transport_of(GetParam())), GAUGE_OK);
    EXPECT_EQ(gauge_ping(h.g, 2000), GAUGE_OK);
    // Twice round the catalogue: over UDP each change of name is a socket of its own.
    for (int round = 0; round < 2; ++round)
        for (const MetricInfo& m : metric_catalogue()) {
            double value = -1;
            std::string name(m.name);
            ASSERT_EQ(gauge_get(h.g, name.c_str(), &value, 2000), GAUGE_OK) << name;
            EXPECT_TRUE(in_band(m.name, value));
        }
    // A marker that both failing gets below must leave untouched.
    double value = 42;
    EXPECT_EQ(gauge_get(h.g, "nosuch", &value, 2000), GAUGE_UNKNOWN_METRIC);
    // An empty name is a valid argument for gauge_get and is answered like any unknown metric,
    // whereas gauge_subscribe refuses it as GAUGE_INVALID.
    EXPECT_EQ(gauge_get(h.g, "", &value, 2000), GAUGE_UNKNOWN_METRIC);
    EXPECT_EQ(value, 42) << "a failed get leaves the value alone";
    // An unknown metric is an answer, not a broken connection, so the same handle must go on
    // working.
    EXPECT_EQ(gauge_ping(h.g, 2000), GAUGE_OK);
}

INSTANTIATE_TEST_SUITE_P(Lib, EveryServer, testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH, GAUGED_DGRAM));

// ---- Subscriptions -----------------------------------------------------------------

struct Subscribing : testing::TestWithParam<ServerKind> {};

TEST_P(Subscribing, PushesComeAnswersStayTrueAndUnsubscribeEndsThem)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server(GetParam());
    Handle h;
    ASSERT_EQ(open_handle(h, transport_of(GetParam())), GAUGE_OK);
    gauge_event push;
    // With no subscription the call reports that state, rather than a timeout, even when it is
    // given no time to wait.
    EXPECT_EQ(gauge_next_push(h.g, &push, 0), GAUGE_NOT_SUBSCRIBED);
    ASSERT_EQ(gauge_subscribe(h.g, "cpu", 100, 2000), GAUGE_OK);
    for (int i = 0; i < 3; ++i) {
        // The 3000 ms allowed is thirty times the 100 ms period, so this checks that pushes arrive
        // and what they hold, not how punctual they are.
        ASSERT_EQ(gauge_next_push(h.g, &push, 3000), GAUGE_OK);
        EXPECT_EQ(push.kind, GAUGE_EVENT_PUSH);
        EXPECT_STREQ(push.name, "cpu");
        EXPECT_TRUE(in_band("cpu", push.value));
    }
    // Requests while pushes come: an answer is never a push, a push is never an answer.
    for (int i = 0; i < 5; ++i) {
        double value;
        ASSERT_EQ(gauge_get(h.g, "loadavg", &value, 2000), GAUGE_OK);
        EXPECT_TRUE(in_band("loadavg", value));
    }
    // The datagram server pushes a sub-second subscriber on every pass: let some queue up.
    if (GetParam().datagram) {
        ASSERT_EQ(gauge_next_push(h.g, &push, 3000), GAUGE_OK);
    }
    ASSERT_EQ(gauge_unsubscribe(h.g, 2000), GAUGE_OK);
    // A push left queued from before the unsubscribe would come out here as GAUGE_OK, so this also
    // proves that the queue was dropped.
    EXPECT_EQ(gauge_next_push(h.g, &push, 500), GAUGE_NOT_SUBSCRIBED);
    EXPECT_EQ(gauge_ping(h.g, 2000), GAUGE_OK);
    // A new subscription after the old one.
    ASSERT_EQ(gauge_subscribe(h.g, "memory", 100, 2000), GAUGE_OK);
    ASSERT_EQ(gauge_next_push(h.g, &push, 3000), GAUGE_OK);
    // The name matters here: a cpu push surviving from the first subscription would be the first
    // one taken and would fail this comparison.
    EXPECT_STREQ(push.name, "memory");
    EXPECT_TRUE(in_band("memory", push.value));
}

INSTANTIATE_TEST_SUITE_P(Lib, Subscribing, testing::Values(GAUGED_WATCH, GAUGED_DGRAM));

TEST(LibSubscribe, AServerWithoutSubscriptionsSaysSoAndStillAnswers)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server(GAUGED_SPAWN);
    Handle h;
    ASSERT_EQ(open_handle(h, GAUGE_TCP), GAUGE_OK);
    // The refusal must leave the handle unsubscribed and its connection in step, which the
    // next_push and get below confirm.
    EXPECT_EQ(gauge_subscribe(h.g, "cpu", 100, 2000), GAUGE_UNSUPPORTED);
    gauge_event push;
    EXPECT_EQ(gauge_next_push(h.g, &push, 0), GAUGE_NOT_SUBSCRIBED);
    double value;
    ASSERT_EQ(gauge_get(h.g, "disk", &value, 2000), GAUGE_OK);
    EXPECT_TRUE(in_band("disk", value));
}

// The datagram server keeps a subscriber's slot until it unsubscribes: closing does.
TEST(LibSubscribe, ClosingAHandleEndsItsDatagramSubscription)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server(GAUGED_DGRAM);
    {
        Handle h;
        ASSERT_EQ(open_handle(h, GAUGE_UDP), GAUGE_OK);
        ASSERT_EQ(gauge_subscribe(h.g, "cpu", 1000, 2000), GAUGE_OK);
        // Waiting for the server's log line makes sure the subscription is on its side before the
        // scope ends and the Handle closes.
        ASSERT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 1000 ms from 127.0.0.1:"));
    }
    // The handle is gone by now while the server still runs, so the only thing that can have sent
    // this unsubscribe is gauge_close.
    EXPECT_TRUE(server->await("  <- UNSUB from 127.0.0.1:")) << server->out();
}

// ---- Refusals and timeouts -----------------------------------------------------------

TEST(LibRefused, NothingListeningIsRefusedAtOnce)
{
    REQUIRE_PRIVATE_NETWORK();
    Handle tcp;
    long long start = now_ms();
    EXPECT_EQ(open_handle(tcp, GAUGE_TCP, 5000), GAUGE_REFUSED);
    EXPECT_EQ(tcp.g, nullptr);
    Handle udp;
    // Opening over UDP succeeds with nobody there, because there is no connection to refuse; the
    // refusal only shows once a request is sent.
    ASSERT_EQ(open_handle(udp, GAUGE_UDP), GAUGE_OK);
    double value;
    EXPECT_EQ(gauge_get(udp.g, "cpu", &value, 5000), GAUGE_REFUSED);
    EXPECT_EQ(gauge_ping(udp.g, 5000), GAUGE_REFUSED);
    EXPECT_EQ(gauge_subscribe(udp.g, "cpu", 100, 5000), GAUGE_REFUSED);
    // The shortest limit given to a call above is 2000 ms, so a single call that waited its limit
    // out would already break this bound.
    EXPECT_LT(now_ms() - start, 2000) << "a refusal waits for no time limit";
}

// A lost answer is a timeout; the answer coming late is skipped over TCP and never reaches
// the next request over UDP, whose value is its own.
TEST(LibTimeout, ALateAnswerIsNeverTakenForTheNextRequest)
{
    REQUIRE_PRIVATE_NETWORK();
    ScriptedServer server;
    Handle h;
    ASSERT_EQ(open_handle(h, GAUGE_TCP), GAUGE_OK);
    ASSERT_TRUE(server.accept_client());
    double value = 0;
    long long start = now_ms();
    // The scripted server has accepted the client but sends nothing, so the full 300 ms must pass.
    EXPECT_EQ(gauge_get(h.g, "cpu", &value, 300), GAUGE_TIMEOUT);
    long long waited = now_ms() - start;
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 2000);
    Bytes request;
    // Six bytes are the whole request: a three-byte header (type, then a two-byte length) and the
    // three letters of the name.
    ASSERT_TRUE(read_bytes(server.conn, 6, request));
    EXPECT_EQ(request, frame(0x03, text_bytes("cpu")));
    // Both answers at once, the late one first, as a server would send them.
    Bytes eleven(8), twenty_two(8);
    double v1 = 11.0, v2 = 22.0;
    std::memcpy(eleven.data(), &v1, 8);
    std::memcpy(twenty_two.data(), &v2, 8);
    // Frames carry no request number, so order alone tells answers apart. The library has to
    // remember that one answer is still owed to the timed-out request, drop 11.0 for it, and give
    // 22.0 to the next.
    send_bytes(server.conn, frame(0x04, eleven) + frame(0x04, twenty_two));
    EXPECT_EQ(gauge_get(h.g, "memory", &value, 2000), GAUGE_OK);
    EXPECT_EQ(value, 22.0);

    int udp = udp_server_socket();
    ASSERT_GE(udp, 0);
    Handle d;
    ASSERT_EQ(open_handle(d, GAUGE_UDP), GAUGE_OK);
    EXPECT_EQ(gauge_get(d.g, "cpu", &value, 300), GAUGE_TIMEOUT);
    sockaddr_in first{}, second{};
    Bytes datagram;
    // Over UDP a message travels as two datagrams, header then payload, so it takes two reads to
    // clear one request. Clearing the first one here means the thread below reads only the second,
    // and `first` keeps the port it came from.
    ASSERT_TRUE(recv_datagram_within(udp, datagram, DEADLINE_MS, &first));
    ASSERT_TRUE(recv_datagram_within(udp, datagram, DEADLINE_MS, &first));
    // The answers come from a thread because gauge_get blocks the test until one arrives.
    std::thread late([&] {
        ASSERT_TRUE(recv_datagram_within(udp, datagram, DEADLINE_MS, &second));
        ASSERT_TRUE(recv_datagram_within(udp, datagram, DEADLINE_MS, &second));
        // After two reads the buffer holds the payload datagram, hence the bare name without a
        // header.
        EXPECT_EQ(datagram, text_bytes("cpu"));
        // The first request's answer, late, to where it was asked from; then this one's.
        send_message_datagrams(udp, frame(0x04, eleven), first);
        send_message_datagrams(udp, frame(0x04, twenty_two), second);
    });
    EXPECT_EQ(gauge_get(d.g, "cpu", &value, 3000), GAUGE_OK);
    // The thread writes `second`, so it must be joined before the ports are compared.
    late.join();
    EXPECT_EQ(value, 22.0);
    EXPECT_NE(first.sin_port, second.sin_port) << "a request timed out leaves its socket behind";
    ::close(udp);
}

// ---- A server that misbehaves ---------------------------------------------------------

struct Misbehaving {
    // Names the case in failure messages and, through the generator passed at instantiation, in
    // the test's own name.
    const char* what;
    Bytes sent;       // what the scripted server answers a METRIC_REQ with
    bool then_close;  // and whether it then closes
    gauge_status expected;
};

// GoogleTest finds this by argument lookup and prints the case's description instead of the
// struct's raw bytes.
void PrintTo(const Misbehaving& m, std::ostream* os)
{
    *os << m.what;
}

struct StreamServerMisbehaves : testing::TestWithParam<Misbehaving> {};

TEST_P(StreamServerMisbehaves, TheCallSaysHowAndDecodesNothingUnsent)
{
    REQUIRE_PRIVATE_NETWORK();
    ScriptedServer server;
    Handle h;
    ASSERT_EQ(open_handle(h, GAUGE_TCP), GAUGE_OK);
    ASSERT_TRUE(server.accept_client());
    // The reply is sent from a thread, since the main thread is blocked in gauge_get; reading the
    // whole request first ensures the misbehaviour comes as an answer to it.
    std::thread answer([&] {
        Bytes request;
        ASSERT_TRUE(read_bytes(server.conn, 6, request));
        send_bytes(server.conn, GetParam().sent);
        if (GetParam().then_close)
            server.reset_client();
    });
    // Starts at 7 so that a value written from a partial or malformed answer would show after the
    // call.
    double value = 7;
    EXPECT_EQ(gauge_get(h.g, "cpu", &value, 1000), GetParam().expected);
    answer.join();
    EXPECT_EQ(value, 7);
    // Only the cases that end the connection are followed by a ping; in the others the connection
    // is still up.
    if (GetParam().then_close) {
        EXPECT_EQ(gauge_ping(h.g, 1000), GAUGE_CLOSED) << "a closed connection stays closed";
    }
}

// The closing cases break off inside the header or after 4 of the 8 value bytes promised. The
// short value is a complete frame, length 4 with 4 bytes, yet too small for a double, so it is a
// protocol error. The unexpected type is skipped, and the call then runs out its time waiting for
// a real answer.
INSTANTIATE_TEST_SUITE_P(
    Lib, StreamServerMisbehaves,
    testing::Values(Misbehaving{"closes mid-header", hex("04 00"), true, GAUGE_CLOSED},
                    Misbehaving{"closes mid-value", hex("04 00 08 00 00 00 00"), true, GAUGE_CLOSED},
                    Misbehaving{"a short value", hex("04 00 04 00 00 00 00"), false, GAUGE_PROTOCOL},
                    Misbehaving{"an error text", frame(0xFF, text_bytes("Busy")), false, GAUGE_SERVER_ERROR},
                    Misbehaving{"a type no client gets", frame(0x09, hex("01")), false, GAUGE_TIMEOUT}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "closes mid-header" becomes
        // "closes_mid_header". Descriptions must still differ after this replacement, as
        // GoogleTest rejects duplicate names.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(LibDatagram, APayloadShorterThanItsHeaderSaysIsNoAnswer)
{
    REQUIRE_PRIVATE_NETWORK();
    int udp = udp_server_socket();
    ASSERT_GE(udp, 0);
    Handle h;
    ASSERT_EQ(open_handle(h, GAUGE_UDP), GAUGE_OK);
    std::thread answer([&] {
        sockaddr_in from{};
        Bytes datagram;
        // Two reads take the request's header and payload, and leave in `from` the address to
        // answer.
        ASSERT_TRUE(recv_datagram_within(udp, datagram, DEADLINE_MS, &from));
        ASSERT_TRUE(recv_datagram_within(udp, datagram, DEADLINE_MS, &from));
        // The header announces 8 bytes but the datagram after it brings 4. Unlike a stream, where
        // the rest could still follow, a short datagram is final, so the pair is discarded and the
        // call times out.
        send_datagram(udp, hex("04 00 08"), from);
        send_datagram(udp, hex("00 00 00 00"), from);
    });
    double value = 7;
    EXPECT_EQ(gauge_get(h.g, "cpu", &value, 500), GAUGE_TIMEOUT);
    answer.join();
    EXPECT_EQ(value, 7);
    ::close(udp);
}

// ---- Loss and duplication --------------------------------------------------------------

bool nft(const std::string& program, const std::string& script)
{
    // With "-f -" nft reads its rules from standard input, so closing the input below is what
    // marks the end of the script and lets nft finish.
    Program run(program.c_str(), {"-f", "-"});
    run.type(script);
    run.close_input();
    int status = run.wait_exit();
    // Reports the script together with nft's own message, while the returned bool lets the caller
    // stop with an ASSERT.
    EXPECT_EQ(status, 0) << script << run.err();
    return status == 0;
}

// The parameter is "loss" or "duplication" and picks the action that the firewall rules apply.
struct LossyNetwork : testing::TestWithParam<const char*> {};

// "memory" and "loadavg" have bands that do not meet, so a value under the other's name
// would show. Lost datagrams are timeouts; duplicated ones change nothing.
TEST_P(LossyNetwork, EveryValueIsItsOwnMetrics)
{
    REQUIRE_PRIVATE_NETWORK();
    std::string program = nft_path();
    if (program.empty())
        GAUGE_SKIP("nft is not installed (tools/install-deps installs nftables)");
    auto server = start_server(GAUGED_DGRAM);
    std::string action = std::string(GetParam()) == "loss" ? "drop" : "dup to 127.0.0.1 device lo";
    // One rule matches the server's answers (source port 9999) and the other the requests
    // (destination port 9999), each acting on about 15 datagrams in 100. The counter in each rule
    // is read back at the end.
    ASSERT_TRUE(nft(program, "table ip lossy {\n"
                             "  chain in {\n"
                             "    type filter hook input priority 0;\n"
                             "    udp sport 9999 numgen random mod 100 < 15 counter " + action + "\n"
                             "    udp dport 9999 numgen random mod 100 < 15 counter " + action + "\n"
                             "  }\n"
                             "}\n"));
    Handle h;
    ASSERT_EQ(open_handle(h, GAUGE_UDP), GAUGE_OK);
    int ok = 0, timeouts = 0;
    for (int i = 0; i < 100; ++i) {
        // The sequence runs memory, loadavg, loadavg, memory, so the handle meets both a repeated
        // name and a change of name.
        const char* name = i % 3 == 0 ? "memory" : "loadavg";
        double value;
        gauge_status s = gauge_get(h.g, name, &value, 100);
        if (s == GAUGE_OK) {
            ++ok;
            EXPECT_TRUE(in_band(name, value)) << "request " << i;
        } else {
            // Losing datagrams may only ever look like a timeout; another status ends the test at
            // once.
            ASSERT_EQ(s, GAUGE_TIMEOUT) << gauge_strerror(s);
            ++timeouts;
        }
    }
    if (std::string(GetParam()) == "loss") {
        EXPECT_GT(timeouts, 0);
        // A get succeeds when all four of its datagrams pass, two each way. At 15 percent loss
        // that is 0.85 to the fourth power, about 0.52, so some 52 of 100 are expected and 20
        // leaves a wide margin.
        EXPECT_GT(ok, 20);
    } else {
        // Duplication removes nothing, so every request must be answered within its 100 ms.
        EXPECT_EQ(timeouts, 0);
    }
    // The rules did act: their counters saw datagrams.
    Program list(program.c_str(), {"list", "ruleset"});
    ASSERT_EQ(list.wait_exit(), 0);
    // A rule that matched nothing would be listed with a count of 0, and the results above would
    // then prove nothing.
    EXPECT_EQ(count_of(list.out(), "counter packets 0 "), 0) << list.out();
    // The rules go first, so that the ping tests the handle after the disturbance and cannot
    // itself be dropped.
    ASSERT_TRUE(nft(program, "flush ruleset\n"));
    EXPECT_EQ(gauge_ping(h.g, 2000), GAUGE_OK);
}

INSTANTIATE_TEST_SUITE_P(Lib, LossyNetwork, testing::Values("loss", "duplication"));

// ---- Bad arguments ----------------------------------------------------------------------

TEST(LibArguments, BadOnesAreRefusedWithoutTouchingTheNetwork)
{
    // Starts as a non-null pointer that is never dereferenced, so the first failed open in the
    // loop proves that g is reset to null.
    gauge* g = reinterpret_cast<gauge*>(1);
    EXPECT_EQ(gauge_open(nullptr, "127.0.0.1", GAUGE_UDP, 100), GAUGE_INVALID);
    // Covers a missing host, a missing port, and ports that are zero, one above the 65535 limit,
    // not a number, or too long.
    for (const char* target : {"", ":9999", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:99a",
                               "127.0.0.1:123456"}) {
        EXPECT_EQ(gauge_open(&g, target, GAUGE_UDP, 100), GAUGE_INVALID) << target;
        EXPECT_EQ(g, nullptr);
    }
    EXPECT_EQ(gauge_open(&g, nullptr, GAUGE_UDP, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_open(&g, "127.0.0.1", static_cast<gauge_transport>(7), 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_open(&g, "127.0.0.1", GAUGE_UDP, -2), GAUGE_INVALID);
    // The .invalid domain is reserved and never resolves, so this gives the same status on a
    // machine with or without a name server.
    EXPECT_EQ(gauge_open(&g, "no-such-host.invalid", GAUGE_UDP, 100), GAUGE_NO_HOST);

    Handle h;
    // A UDP handle opens without a server, so the argument checks below need none running.
    ASSERT_EQ(gauge_open(&h.g, "127.0.0.1:9999", GAUGE_UDP, 100), GAUGE_OK);
    double value;
    // Each name is exactly one character over its limit, which catches a check that is off by one.
    std::string long_name(GAUGE_TEXT_MAX + 1, 'x');
    std::string long_sub(GAUGE_SUBSCRIBE_NAME_MAX + 1, 'x');
    gauge_event event;
    EXPECT_EQ(gauge_get(h.g, nullptr, &value, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_get(h.g, "cpu", nullptr, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_get(h.g, long_name.c_str(), &value, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_get(h.g, "cpu", &value, -5), GAUGE_INVALID);
    EXPECT_EQ(gauge_subscribe(h.g, "", 100, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_subscribe(h.g, long_sub.c_str(), 100, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_subscribe(h.g, "cpu", 0, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_next_push(h.g, nullptr, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_poll(h.g, nullptr), GAUGE_INVALID);
    EXPECT_EQ(gauge_start_get(h.g, nullptr), GAUGE_INVALID);
    // No handle at all.
    EXPECT_EQ(gauge_ping(nullptr, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_get(nullptr, "cpu", &value, 100), GAUGE_INVALID);
    EXPECT_EQ(gauge_poll(nullptr, &event), GAUGE_INVALID);
    EXPECT_EQ(gauge_fd(nullptr), -1);
    EXPECT_STREQ(gauge_error_text(nullptr), "");
    gauge_cancel(nullptr);
    gauge_close(nullptr);
    // Walks the statuses as consecutive integers, so it relies on GAUGE_OK being the first and
    // GAUGE_SYSTEM the last.
    for (int s = GAUGE_OK; s <= GAUGE_SYSTEM; ++s)
        EXPECT_GT(std::strlen(gauge_strerror(static_cast<gauge_status>(s))), 0u);
    EXPECT_STREQ(gauge_strerror(static_cast<gauge_status>(99)), "unknown status");
}

// ---- An event loop ------------------------------------------------------------------------

// Waits on the handle's descriptor in an epoll of the test's own, as a loop would, and takes
// the next event.
gauge_status next_event(gauge* g, gauge_event& event, int timeout_ms = 3000)
{
    // A fresh epoll for each call works because the interest is level-triggered: data that arrived
    // before the descriptor was added still wakes it.
    int loop = ::epoll_create1(0);
    epoll_event interest{};
    interest.events = EPOLLIN;
    ::epoll_ctl(loop, EPOLL_CTL_ADD, gauge_fd(g), &interest);
    long long deadline = now_ms() + timeout_ms;
    gauge_status s;
    // Polls before waiting, since an event the library has already read in would not make the
    // descriptor readable again. When time runs out, the caller gets GAUGE_AGAIN.
    while ((s = gauge_poll(g, &event)) == GAUGE_AGAIN && remaining(deadline) > 0) {
        epoll_event ready;
        ::epoll_wait(loop, &ready, 1, remaining(deadline));
    }
    ::close(loop);
    return s;
}

struct EventLoop : testing::TestWithParam<ServerKind> {};

TEST_P(EventLoop, DrivesRequestsAndPushesThroughTheDescriptor)
{
    REQUIRE_PRIVATE_NETWORK();
    auto server = start_server(GetParam());
    Handle h;
    ASSERT_EQ(open_handle(h, transport_of(GetParam())), GAUGE_OK);
    // Kept to compare after the subscription, as a loop registers the descriptor once and must not
    // have it change underneath.
    int fd = gauge_fd(h.g);
    ASSERT_GE(fd, 0);
    gauge_event event;
    EXPECT_EQ(gauge_poll(h.g, &event), GAUGE_AGAIN);
    ASSERT_EQ(gauge_start_get(h.g, "disk"), GAUGE_OK);
    // A handle carries one request at a time; until its reply is taken, both another start and the
    // blocking gauge_get are turned away.
    EXPECT_EQ(gauge_start_ping(h.g), GAUGE_BUSY);
    double value;
    EXPECT_EQ(gauge_get(h.g, "disk", &value, 100), GAUGE_BUSY);
    ASSERT_EQ(next_event(h.g, event), GAUGE_OK);
    EXPECT_EQ(event.kind, GAUGE_EVENT_REPLY);
    // Two statuses are in play: the one gauge_poll returns says an event was taken, and
    // event.status says how the request ended. The unknown metric below gives GAUGE_OK for the
    // first and an error for the second.
    EXPECT_EQ(event.status, GAUGE_OK);
    EXPECT_STREQ(event.name, "disk");
    EXPECT_TRUE(in_band("disk", event.value));

    ASSERT_EQ(gauge_start_get(h.g, "nosuch"), GAUGE_OK);
    ASSERT_EQ(next_event(h.g, event), GAUGE_OK);
    EXPECT_EQ(event.status, GAUGE_UNKNOWN_METRIC);

    // Given up, a request frees the handle; its answer is never given.
    ASSERT_EQ(gauge_start_get(h.g, "memory"), GAUGE_OK);
    // Without the cancel, the ping started next would be refused as GAUGE_BUSY.
    gauge_cancel(h.g);
    ASSERT_EQ(gauge_start_ping(h.g), GAUGE_OK);
    ASSERT_EQ(next_event(h.g, event), GAUGE_OK);
    EXPECT_EQ(event.kind, GAUGE_EVENT_REPLY);
    // A ping's reply has no metric name, so an empty one shows that this is not the cancelled
    // get's answer.
    EXPECT_STREQ(event.name, "");
    EXPECT_EQ(next_event(h.g, event, 300), GAUGE_AGAIN) << "the cancelled request's answer came through";

    ASSERT_EQ(gauge_start_subscribe(h.g, "uptime", 100), GAUGE_OK);
    ASSERT_EQ(next_event(h.g, event), GAUGE_OK);
    EXPECT_EQ(event.kind, GAUGE_EVENT_REPLY);
    EXPECT_EQ(event.status, GAUGE_OK);
    EXPECT_EQ(gauge_fd(h.g), fd) << "the descriptor is the handle's for life";
    ASSERT_EQ(next_event(h.g, event), GAUGE_OK);
    EXPECT_EQ(event.kind, GAUGE_EVENT_PUSH);
    EXPECT_STREQ(event.name, "uptime");
    ASSERT_EQ(gauge_start_unsubscribe(h.g), GAUGE_OK);
    ASSERT_EQ(next_event(h.g, event), GAUGE_OK);
    EXPECT_EQ(event.kind, GAUGE_EVENT_REPLY);
    EXPECT_EQ(gauge_next_push(h.g, &event, 0), GAUGE_NOT_SUBSCRIBED);
}

INSTANTIATE_TEST_SUITE_P(Lib, EventLoop, testing::Values(GAUGED_WATCH, GAUGED_DGRAM));

// Waits until an edge-triggered epoll says the handle's descriptor is ready, then takes
// events until GAUGE_AGAIN, as the library asks; the values of the replies taken, or
// nullopt when no readiness came within the deadline.
std::optional<std::vector<double>> replies_at_next_edge(gauge* g, int loop)
{
    epoll_event ready;
    // Nullopt means the descriptor never woke the loop, while an empty vector means it woke but
    // held no complete event. The split-answer test depends on that difference.
    if (::epoll_wait(loop, &ready, 1, DEADLINE_MS) != 1)
        return std::nullopt;
    std::vector<double> values;
    gauge_event event;
    gauge_status s;
    // An edge-triggered epoll reports new arrivals only, so stopping before GAUGE_AGAIN could
    // leave an answer behind with no later wake-up to fetch it.
    while ((s = gauge_poll(g, &event)) == GAUGE_OK)
        values.push_back(event.value);
    EXPECT_EQ(s, GAUGE_AGAIN);
    return values;
}

TEST(LibEventLoop, AnEdgeTriggeredLoopMissesNoAnswerSplitOrWhole)
{
    REQUIRE_PRIVATE_NETWORK();
    ScriptedServer server;
    Handle h;
    ASSERT_EQ(open_handle(h, GAUGE_TCP), GAUGE_OK);
    ASSERT_TRUE(server.accept_client());
    int loop = ::epoll_create1(0);
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    // Registered once, before any request, so every answer below has to produce an edge of its
    // own.
    ASSERT_EQ(::epoll_ctl(loop, EPOLL_CTL_ADD, gauge_fd(h.g), &interest), 0);
    Bytes request, eleven(8), twenty_two(8);
    double v1 = 11.0, v2 = 22.0;
    std::memcpy(eleven.data(), &v1, 8);
    std::memcpy(twenty_two.data(), &v2, 8);

    // An answer in two pieces: the header alone is no event, the value then is.
    ASSERT_EQ(gauge_start_get(h.g, "cpu"), GAUGE_OK);
    ASSERT_TRUE(read_bytes(server.conn, 6, request));
    Bytes whole = frame(0x04, eleven);
    // The first three bytes are the header, so the loop wakes but has no event to take yet.
    send_bytes(server.conn, Bytes(whole.begin(), whole.begin() + 3));
    EXPECT_EQ(replies_at_next_edge(h.g, loop), std::vector<double>{});
    send_bytes(server.conn, Bytes(whole.begin() + 3, whole.end()));
    // The eight value bytes cause a second edge, and the library must join them to the header it
    // kept.
    EXPECT_EQ(replies_at_next_edge(h.g, loop), std::vector<double>{11.0});
    // Whole answers, each the next request's, each after the loop took the one before.
    for (double expected : {22.0, 11.0}) {
        ASSERT_EQ(gauge_start_get(h.g, "cpu"), GAUGE_OK);
        ASSERT_TRUE(read_bytes(server.conn, 6, request));
        send_bytes(server.conn, frame(0x04, expected == 22.0 ? twenty_two : eleven));
        EXPECT_EQ(replies_at_next_edge(h.g, loop), std::vector<double>{expected});
    }
    ::close(loop);
}

// ---- Threads ---------------------------------------------------------------------------------

TEST(LibThreads, EachThreadWithAHandleOfItsOwn)
{
    REQUIRE_PRIVATE_NETWORK();
    auto watch = start_server(GAUGED_WATCH);
    auto dgram = start_server(GAUGED_DGRAM);
    // Failures are counted atomically across the threads and checked once, after all have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Even numbers use TCP and odd ones UDP, four threads each. The lambda copies t, because the
    // loop changes it while the threads run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Handle h;
            if (open_handle(h, t % 2 ? GAUGE_UDP : GAUGE_TCP) != GAUGE_OK) {
                ++wrong;
                return;
            }
            for (int i = 0; i < 200; ++i) {
                // Each thread alternates between two metrics whose bands do not meet, and threads
                // next to each other are out of step, so an answer that strayed to another
                // thread's handle could fall outside the band.
                const char* name = (i + t) % 2 ? "memory" : "loadavg";
                double value;
                if (gauge_get(h.g, name, &value, 2000) != GAUGE_OK || !in_band(name, value))
                    ++wrong;
            }
        });
    // Joining here also guarantees that every handle is closed before the servers are destroyed at
    // the end of the test.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
