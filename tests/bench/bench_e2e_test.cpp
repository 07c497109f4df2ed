// gauge-bench end to end against scripted datagram servers. Each full run lasts its
// fixed 30 seconds; ctest runs them side by side.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

constexpr int RUN_DEADLINE_MS = 45000;

std::string banner(const char* mode)
{
    return std::string("=== UDP Metric Performance Test (Zarn) ===\n"
                       "Server: 127.0.0.1:9999\n") +
           mode + "Test duration: 30 seconds\n\n";
}

const char SUBSCRIBE_MODE[] = "Mode: SUBSCRIBE 'cpu' every 10 ms\n";
const char FLOOD_MODE[] = "Mode: FLOOD (rapid get cpu)\n";

std::uint64_t received_in(const std::string& report)
{
    static const std::regex line("Messages received: (\\d+)\n");
    std::smatch m;
    return std::regex_search(report, m, line) ? std::stoull(m[1]) : ~0ULL;
}

TEST(Bench, SubscribeModeCountsOnlyTheServersPushes)
{
    REQUIRE_PRIVATE_NETWORK();
    Fd server{udp_server_socket()};
    Fd stranger{udp_socket()};
    Program bench("gauge-bench");
    ASSERT_TRUE(bench.await(banner(SUBSCRIBE_MODE) + "Subscribed... counting PUSHes\n"));

    sockaddr_in client{};
    Bytes got;
    ASSERT_TRUE(recv_datagram_within(server.get(), got, DEADLINE_MS, &client));
    EXPECT_EQ(to_hex(got), "05 00 08");
    ASSERT_TRUE(recv_datagram_within(server.get(), got));
    EXPECT_EQ(to_hex(got), "03 63 70 75 00 00 00 0A");

    const Bytes push = hex("06 00 0C 03 63 70 75 00 00 00 00 00 40 45 40");
    const Bytes metric = hex("04 00 08 00 00 00 00 00 40 45 40");
    const Bytes head(push.begin(), push.begin() + 3), payload(push.begin() + 3, push.end());
    // A PUSH whose header was lost, one whose payload was, then one sent twice over: the lone
    // payload is nothing, the next header replaces the wait, a second payload is no second
    // PUSH. Two are counted.
    send_datagram(server.get(), payload, client);
    send_datagram(server.get(), head, client);
    send_message_datagrams(server.get(), push, client);
    for (const Bytes* d : {&head, &head, &payload, &payload})
        send_datagram(server.get(), *d, client);
    // Subscribe mode does not count METRICs.
    for (int i = 0; i < 12; ++i)
        send_message_datagrams(server.get(), metric, client);

    for (int i = 0; i < 3; ++i)
        send_message_datagrams(stranger.get(), push, client);
    for (int i = 0; i < 5; ++i)
        send_message_datagrams(server.get(), push, client);
    send_message_datagrams(server.get(), metric, client);
    send_message_datagrams(server.get(), frame(0xFF, text_bytes("boom")), client);
    EXPECT_TRUE(bench.await("  [ERROR] boom\n"));
    // No terminator is written, so a 1024-byte text is shown whole.
    const std::string longest(1024, 'e');
    send_message_datagrams(server.get(), frame(0xFF, text_bytes(longest)), client);
    EXPECT_TRUE(bench.await("  [ERROR] " + longest + "\n"));

    EXPECT_EQ(bench.wait_exit(RUN_DEADLINE_MS), 0);
    EXPECT_EQ(bench.rest(), "\n=== Results ===\n"
                            "Duration:      30 seconds\n"
                            "Messages received: 7\n"
                            "Throughput:    0.2 messages/second\n"
                            "(UDP PUSH rate \u2014 best-effort)\n");
    // Standard error is no terminal here, so it carries no progress line.
    EXPECT_EQ(bench.err(), "");
    // However the run ended, it unsubscribes.
    ASSERT_TRUE(recv_datagram_within(server.get(), got));
    EXPECT_EQ(to_hex(got), "07 00 00");
}

TEST(Bench, FloodModeSurvivesLostRequests)
{
    REQUIRE_PRIVATE_NETWORK();
    Fd server{udp_server_socket()};
    std::atomic<bool> stop{false};
    std::uint64_t answered = 0;
    std::thread peer([&] {
        // Answers every METRIC_REQ but every tenth, as a lossy network would, and two
        // with an ERROR.
        std::uint64_t requests = 0;
        Bytes got;
        sockaddr_in from{};
        const Bytes reply = hex("04 00 08 00 00 00 00 00 40 45 40");
        while (!stop) {
            if (!recv_datagram_within(server.get(), got, 100, &from) || got.size() != 3 || got[0] != 0x03)
                continue;
            if (!recv_datagram_within(server.get(), got, 1000, &from))
                continue;
            if (++requests % 10 == 0)
                continue;
            if (requests == 101 || requests == 20001) {
                send_message_datagrams(server.get(), frame(0xFF, text_bytes("boom")), from);
                continue;
            }
            send_message_datagrams(server.get(), reply, from);
            ++answered;
        }
    });
    // This run also shows the progress line: standard error is a terminal.
    Program bench("gauge-bench", {"--flood"}, {.err = Stdio::TERMINAL});
    EXPECT_TRUE(bench.await(banner(FLOOD_MODE)));
    EXPECT_TRUE(bench.await("  [ERROR] boom\n  [ERROR] boom\n", RUN_DEADLINE_MS));
    int status = bench.wait_exit(RUN_DEADLINE_MS);
    stop = true;
    peer.join();
    EXPECT_EQ(status, 0);
    std::string report = bench.rest();
    static const std::regex shape("\n=== Results ===\n"
                                  "Duration:      30 seconds\n"
                                  "Messages received: \\d+\n"
                                  "Throughput:    \\d+\\.\\d messages/second\n"
                                  "\\(This is the rate of successful round-trips\\)\n");
    EXPECT_TRUE(std::regex_match(report, shape)) << report;
    // Without giving lost requests' places back, 32 lost requests would stall it for good.
    EXPECT_GT(received_in(report), 1000u) << report;
    EXPECT_LE(received_in(report), answered);

    // One line rewritten in place about once a second, erased before the report, and
    // before each ERROR line, to be drawn again after it.
    const std::string ERASE = "\r\033[2K";
    const std::string err = bench.err();
    ASSERT_TRUE(err.ends_with(ERASE)) << to_hex(Bytes(err.end() - std::min<std::size_t>(err.size(), 40), err.end()));
    EXPECT_EQ(count_of(err, ERASE + ERASE), 2) << err;
    const std::string one_line = "\r\033\\[2K(\\d+)/30 s  (\\d+) messages  (\\d+\\.\\d) messages/second";
    const std::regex line(one_line);
    std::string lines = err.substr(0, err.size() - ERASE.size());
    EXPECT_TRUE(std::regex_match(lines, std::regex("((\r\033\\[2K)?" + one_line + ")+"))) << lines;
    int shown = 0, seconds = -1;
    std::uint64_t messages = 0;
    std::set<int> distinct;
    for (std::sregex_iterator it(lines.begin(), lines.end(), line), end; it != end; ++it, ++shown) {
        int s = std::stoi((*it)[1]);
        std::uint64_t m = std::stoull((*it)[2]);
        EXPECT_GE(s, seconds) << it->str();
        EXPECT_GE(m, messages) << it->str();
        EXPECT_LT(s, 31) << it->str();
        seconds = s;
        messages = m;
        distinct.insert(s);
    }
    EXPECT_GE(distinct.size(), 20u) << lines;
    EXPECT_LE(shown, 47) << lines;
    EXPECT_GT(messages, 0u);
    EXPECT_LE(messages, received_in(report));
}

// A PING follows every 16 requests as a marker; its PONG settles the requests before it. A
// peer that drops every tenth request and every seventh marker: every reply is counted once,
// a PONG never, and the markers keep coming as the requests do.
TEST(Bench, FloodModeMarksItsRequestsWithPings)
{
    REQUIRE_PRIVATE_NETWORK();
    Fd server{udp_server_socket()};
    std::atomic<bool> stop{false};
    std::uint64_t answered = 0, requests = 0, pings = 0;
    std::thread peer([&] {
        Bytes got;
        sockaddr_in from{};
        const Bytes reply = hex("04 00 08 00 00 00 00 00 40 45 40");
        while (!stop) {
            if (!recv_datagram_within(server.get(), got, 100, &from) || got.size() != 3)
                continue;
            if (to_hex(got) == "01 00 00") {
                if (++pings % 7 != 0)
                    send_datagram(server.get(), hex("02 00 00"), from);
                continue;
            }
            if (got[0] != 0x03 || !recv_datagram_within(server.get(), got, 1000, &from))
                continue;
            if (++requests % 10 == 0)
                continue;
            send_message_datagrams(server.get(), reply, from);
            ++answered;
        }
    });
    Program bench("gauge-bench", {"--flood"});
    EXPECT_TRUE(bench.await(banner(FLOOD_MODE)));
    int status = bench.wait_exit(RUN_DEADLINE_MS);
    stop = true;
    peer.join();
    EXPECT_EQ(status, 0);
    std::string report = bench.rest();
    EXPECT_GT(received_in(report), 1000u) << report;
    EXPECT_LE(received_in(report), answered) << report;
    // One marker per 16 requests, but for those held back while 8 were out (and the peer's
    // socket may drop a few of either when the peer falls behind).
    EXPECT_LE(pings, requests / 16 * 105 / 100 + 1);
    EXPECT_GE(pings, requests / 32);
}

TEST(Bench, WithNoServerEitherModeEndsOnTime)
{
    REQUIRE_PRIVATE_NETWORK();
    Program subscribe("gauge-bench");
    Program flood("gauge-bench", {"--flood"});
    for (Program* bench : {&subscribe, &flood}) {
        EXPECT_EQ(bench->wait_exit(RUN_DEADLINE_MS), 0);
        EXPECT_TRUE(bench->await("\n=== Results ===\n"
                                 "Duration:      30 seconds\n"
                                 "Messages received: 0\n"
                                 "Throughput:    0.0 messages/second\n"));
        EXPECT_EQ(bench->err(), "");
    }
}

TEST(Bench, FloodOnlyAsTheFirstArgument)
{
    REQUIRE_PRIVATE_NETWORK();
    const std::vector<std::string> subscribing[] = {{"x", "--flood"}, {"--FLOOD"}, {"--flood=1"}};
    for (const auto& args : subscribing) {
        Program bench("gauge-bench", args);
        EXPECT_TRUE(bench.await(banner(SUBSCRIBE_MODE) + "Subscribed... counting PUSHes\n")) << args[0];
    }
    Program bench("gauge-bench", {"--flood", "extra"});
    EXPECT_TRUE(bench.await(banner(FLOOD_MODE)));
}

// A run whose last wake-up comes well past its 30 seconds, as on a loaded machine: the
// bench is stopped at 29 s and let go at 31.5 s, and the wait it was in then runs out its
// last second. The rate is the count over the whole seconds the duration line shows: 310
// pushes over 32 seconds read 9.7, where over the elapsed 32.5 seconds they would read 9.5.
TEST(Bench, TheRateIsTheCountOverTheWholeSecondsOfTheDuration)
{
    REQUIRE_PRIVATE_NETWORK();
    Fd server{udp_server_socket()};
    Program bench("gauge-bench");
    ASSERT_TRUE(bench.await(banner(SUBSCRIBE_MODE) + "Subscribed... counting PUSHes\n"));
    const auto started = std::chrono::steady_clock::now();
    sockaddr_in client{};
    Bytes got;
    ASSERT_TRUE(recv_datagram_within(server.get(), got, DEADLINE_MS, &client));
    const Bytes push = hex("06 00 0C 03 63 70 75 00 00 00 00 00 40 45 40");
    for (int i = 0; i < 310; ++i) {
        send_message_datagrams(server.get(), push, client);
        // Paced, so that no burst outgrows the bench's receive buffer.
        if (i % 16 == 15)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_until(started + std::chrono::seconds(29));
    ASSERT_EQ(::kill(bench.pid(), SIGSTOP), 0);
    std::this_thread::sleep_until(started + std::chrono::milliseconds(31500));
    ASSERT_EQ(::kill(bench.pid(), SIGCONT), 0);
    EXPECT_EQ(bench.wait_exit(RUN_DEADLINE_MS), 0);
    std::string report = bench.rest();
    static const std::regex duration("Duration:      (\\d+) seconds\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, duration)) << report;
    int seconds = std::stoi(m[1]);
    // However late the last wake-up, the run overshot by more than a second.
    EXPECT_GE(seconds, 31) << report;
    char rate[64];
    std::snprintf(rate, sizeof rate, "Throughput:    %.1f messages/second\n", 310.0 / seconds);
    EXPECT_EQ(report, "\n=== Results ===\n"
                      "Duration:      " + std::to_string(seconds) + " seconds\n"
                      "Messages received: 310\n" + rate +
                      "(UDP PUSH rate \u2014 best-effort)\n");
}

// Held up (stopped) past its timeout while the replies to its whole window wait to be
// read: continued, the bench reads them first, each giving its place to one new request,
// rather than taking the window as lost and sending it again on top of them. The first
// burst after the stall is one window, not two.
TEST(Bench, AfterAStallWithRepliesWaitingOneWindowIsSent)
{
    REQUIRE_PRIVATE_NETWORK();
    Fd server{udp_server_socket()};
    Program bench("gauge-bench", {"--flood"});
    ASSERT_TRUE(bench.await(banner(FLOOD_MODE)));
    const std::string request = "03 00 03";
    sockaddr_in client{};
    Bytes got;
    int requests = 0;
    while (requests < 32 && recv_datagram_within(server.get(), got, DEADLINE_MS, &client))
        requests += to_hex(got) == request;
    ASSERT_EQ(requests, 32);
    ASSERT_EQ(::kill(bench.pid(), SIGSTOP), 0);
    const Bytes reply = hex("04 00 08 00 00 00 00 00 40 45 40");
    for (int i = 0; i < 32; ++i)
        send_message_datagrams(server.get(), reply, client);
    // Drop what else it had sent (the markers, the payloads) before the stall.
    while (recv_datagram_within(server.get(), got, 50)) {
    }
    // Far past the 50 ms at most that it waits for a silent window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(bench.pid(), SIGCONT), 0);
    // The first burst: whatever comes before the bench falls silent for most of its
    // longest timeout (50 ms, which the stall's round trip sets it to).
    int burst = 0;
    ASSERT_TRUE(recv_datagram_within(server.get(), got, DEADLINE_MS));
    do
        burst += to_hex(got) == request;
    while (recv_datagram_within(server.get(), got, 35));
    EXPECT_EQ(burst, 32) << "requests sent at once after the stall";
    bench.kill_now();
}

}  // namespace
