// The datagram programs on a network that loses and duplicates datagrams: nftables rules in
// the test's own network namespace drop or copy datagrams on the loopback, both ways, while
// the real gaugesh-dgram and gauge-bench talk to the real gauged-dgram. Whatever is lost,
// what is shown is only ever what the server sent, and once the loss stops the next
// request is answered as before.
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <regex>
#include <string>

#include "tests/harness/harness.h"

namespace {

const char SERVER_BANNER_END[] = "Commands: ping, get <metric>, sub <metric> <ms>, unsub\n\n";
const std::string ERASE = "\r\033[2K";

// Runs one nft command line; true when it succeeded.
bool nft(const std::string& nft, const std::string& script)
{
    Program run(nft.c_str(), {"-f", "-"});
    run.type(script);
    run.close_input();
    int status = run.wait_exit();
    EXPECT_EQ(status, 0) << script << run.err();
    return status == 0;
}

// The rules for each condition, on every UDP datagram to or from port 9999: `drop` of a
// random share on the input hook, or a copy of a random share on the output hook.
std::string rules_for(const char* condition)
{
    std::string c = condition;
    std::string share = std::to_string(std::stoi(c.substr(c.find_first_of("0123456789"))));
    if (c.starts_with("loss"))
        return "table inet lossy {\n"
               "  chain in {\n"
               "    type filter hook input priority 0;\n"
               "    udp dport 9999 numgen random mod 100 < " + share + " drop\n"
               "    udp sport 9999 numgen random mod 100 < " + share + " drop\n"
               "  }\n"
               "}\n";
    return "table ip lossy {\n"
           "  chain out {\n"
           "    type filter hook output priority 0;\n"
           "    udp dport 9999 numgen random mod 100 < " + share + " dup to 127.0.0.1 device lo\n"
           "    udp sport 9999 numgen random mod 100 < " + share + " dup to 127.0.0.1 device lo\n"
           "  }\n"
           "}\n";
}

// What the client showed: every line a server message put on screen, by kind.
struct Shown {
    int pongs = 0;
    std::vector<std::string> metrics, pushes, errors, others;
};

Shown shown_in(const std::string& out)
{
    Shown s;
    static const std::regex line("\r\033\\[2K  \\[(\\w+)\\] ([^\n]*)\n");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        std::string kind = (*it)[1], text = (*it)[2];
        if (kind == "PONG" && text == "server alive")
            ++s.pongs;
        else if (kind == "METRIC")
            s.metrics.push_back(text);
        else if (kind == "PUSH")
            s.pushes.push_back(text);
        else if (kind == "ERROR")
            s.errors.push_back(text);
        else
            s.others.push_back(it->str());
    }
    return s;
}

// "uptime" follows the clock: calendar seconds modulo 100000, shown with two decimals.
bool is_uptime_between(const std::string& text, std::time_t from, std::time_t to)
{
    static const std::regex whole("(\\d+)\\.00");
    std::smatch m;
    if (!std::regex_match(text, m, whole))
        return false;
    long v = std::stol(m[1]);
    for (std::time_t t = from; t <= to; ++t)
        if (v == t % 100000)
            return true;
    return false;
}

// A PUSH of "cpu", its value drawn from 5.00 to 94.99 in steps of 0.01.
bool is_cpu_push(const std::string& text)
{
    static const std::regex push("cpu: (\\d+\\.\\d\\d)");
    std::smatch m;
    if (!std::regex_match(text, m, push))
        return false;
    double v = std::stod(m[1]);
    return v >= 5.0 && v <= 94.99;
}

struct LossyNetwork : testing::TestWithParam<const char*> {
    std::string nft_program;
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        nft_program = nft_path();
        if (nft_program.empty())
            GAUGE_SKIP("nft is not installed (tools/install-deps installs nftables)");
        server = std::make_unique<Program>("gauged-dgram");
        ASSERT_TRUE(server->await(SERVER_BANNER_END));
    }
};

TEST_P(LossyNetwork, TheClientShowsOnlyWhatTheServerSentAndRecovers)
{
    Program client("gaugesh-dgram");
    ASSERT_TRUE(client.await("Metrics:  cpu, memory, disk, loadavg, uptime\n\n> "));
    ASSERT_TRUE(nft(nft_program, rules_for(GetParam())));

    // A user asking every 20 ms (deliberate gaps, the user's pace), a subscription beside.
    std::time_t from = std::time(nullptr);
    client.type("sub cpu 100\n");
    constexpr int ROUNDS = 150;
    for (int i = 0; i < ROUNDS; ++i) {
        client.type(i % 2 == 0 ? "get uptime\n" : "ping\n");
        ::usleep(20 * 1000);
    }
    // The network mends, and one more request marks the end: the server answers in the
    // order it reads, and loopback keeps that order, so once the marker's answer is shown
    // every earlier answer that was not lost is shown before it.
    ASSERT_TRUE(nft(nft_program, "flush ruleset\n"));
    const std::string marker = ERASE + "  [ERROR] Unknown metric\n";
    client.type("get nosuch\n");
    ASSERT_TRUE(client.await(marker + "> "));
    std::time_t to = std::time(nullptr);
    Shown lossy = shown_in(client.out().substr(0, client.out().rfind(marker)));

    EXPECT_TRUE(lossy.errors.empty()) << lossy.errors.front();
    EXPECT_TRUE(lossy.others.empty()) << lossy.others.front();
    for (const std::string& m : lossy.metrics)
        EXPECT_TRUE(is_uptime_between(m, from, to)) << "[METRIC] " << m;
    for (const std::string& p : lossy.pushes)
        EXPECT_TRUE(is_cpu_push(p)) << "[PUSH] " << p;
    // A copy of a message of two datagrams is no second message: each request for uptime is
    // answered once. A PING and a PONG are one datagram each, so a copy is one more of them.
    // With loss, many answers still come: a round trip is four datagrams, so 20 % loss
    // leaves about two in five.
    int metrics = static_cast<int>(lossy.metrics.size());
    if (std::string_view(GetParam()).starts_with("dup")) {
        EXPECT_EQ(metrics, ROUNDS / 2);
        EXPECT_GE(lossy.pongs, ROUNDS / 2);
    } else {
        EXPECT_LE(metrics, ROUNDS / 2);
        EXPECT_LE(lossy.pongs, ROUNDS / 2);
        EXPECT_GE(metrics + lossy.pongs, ROUNDS / 5) << GetParam();
    }

    // With the network mended the next requests are answered, and answered right.
    std::size_t before = client.out().size();
    client.type("get uptime\n");
    ASSERT_TRUE(client.await(".00\n> "));
    client.type("ping\n");
    ASSERT_TRUE(client.await(ERASE + "  [PONG] server alive\n> "));
    client.type("get nosuch\n");
    ASSERT_TRUE(client.await(ERASE + "  [ERROR] Unknown metric\n> "));
    Shown mended = shown_in(client.out().substr(before));
    ASSERT_FALSE(mended.metrics.empty());
    EXPECT_TRUE(is_uptime_between(mended.metrics.back(), from, std::time(nullptr))) << mended.metrics.back();
    client.type("quit\n");
    EXPECT_EQ(client.wait_exit(), 0);
}

TEST_P(LossyNetwork, TheBenchCountsOnlyWholeRepliesAndKeepsGoing)
{
    ASSERT_TRUE(nft(nft_program, rules_for(GetParam())));
    Program bench("gauge-bench", {"--flood"});
    EXPECT_EQ(bench.wait_exit(45000), 0);
    std::string out = bench.out();
    static const std::regex report("=== Results ===\nDuration:      30 seconds\nMessages received: (\\d+)\n"
                                   "Throughput:    \\d+\\.\\d messages/second\n"
                                   "\\(This is the rate of successful round-trips\\)\n$");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, report)) << out;
    // Only METRICs are sent to it: an ERROR line would be bytes taken for what they were not.
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
    // A lost request must not stall the window: many thousands a second get through (a
    // functional bound, far below any real rate; a stalled window gives a handful).
    EXPECT_GT(std::stoull(m[1]), 30'000u) << out;
}

INSTANTIATE_TEST_SUITE_P(Conditions, LossyNetwork, testing::Values("loss5", "loss20", "dup20"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
