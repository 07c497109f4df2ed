// The fault battery: the real servers under many peers at once, long runs of connections,
// peers that vanish mid-message, a subscriber that never reads and floods of garbage
// datagrams. Every case is bounded in count and time and judged only by what a peer or a
// reader of the log sees: the bytes that come back and the lines printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "tests/harness/harness.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

const std::string UNKNOWN_METRIC = "FF 00 0E " + to_hex(text_bytes("Unknown metric"));
const std::string UNKNOWN_TYPE = "FF 00 14 " + to_hex(text_bytes("Unknown message type"));

// The forking servers listen with a backlog of 10 (or more): with no more connects in
// flight than that, none overflows the accept queue into a SYN retry of a second or more.
constexpr int CONNECTS_IN_FLIGHT = 8;

using harness_clock::now_ms;

// Raises the soft limit on open files to the hard one. Returns false, saying why, when even
// that is below `needed`.
bool allow_open_files(rlim_t needed, std::string& why)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) < 0) {
        why = "getrlimit failed";
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur < needed) {
        why = "the hard limit on open files (" + std::to_string(limit.rlim_max) + ") is below " +
              std::to_string(needed);
        return false;
    }
    return true;
}

// Resident memory of `pid` in KiB, from /proc/PID/status; -1 when unreadable.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void reset_on_close(int fd)
{
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::string kind_name(const testing::TestParamInfo<ServerKind>& info)
{
    std::string name = info.param.name;
    return name == "gauged-single" ? "Single"
           : name == "gauged-spawn" ? "Spawn"
           : name == "gauged-watch" ? "Watch"
                                    : "Dgram";
}

struct Stressed : testing::TestWithParam<ServerKind> {
    std::unique_ptr<Program> server;
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        // The garbage flood holds the most at once: 500 sources, a probe and a client.
        std::string why;
        if (!allow_open_files(600, why))
            GAUGE_SKIP(why);
        server = std::make_unique<Program>(GetParam().name);
        ASSERT_TRUE(server->await(GetParam().banner));
    }
};

// --- Many connections at once --------------------------------------------------------------

// One request and how its answer is judged: exactly these bytes, or a METRIC of `metric`
// with a value in its band.
struct Exchange {
    Bytes request;
    std::string reply;
    std::string_view metric = {};
};

const std::vector<Exchange>& exchanges()
{
    static const std::vector<Exchange> kinds = {
        {hex("01 00 00"), "02 00 00"},
        {frame(0x03, text_bytes("cpu")), "", "cpu"},
        {frame(0x03, text_bytes("memory")), "", "memory"},
        {frame(0x03, text_bytes("nope")), UNKNOWN_METRIC},
        {frame(0x03, text_bytes("disk")), "", "disk"},
        {frame(0x09, hex("AA BB CC")), UNKNOWN_TYPE},
        {frame(0x03, text_bytes("loadavg")), "", "loadavg"},
        // More than a receive buffer holds: read and dropped, the stream kept in step.
        {frame(0x01, Bytes(1500, 0x5A)), "02 00 00"},
        {frame(0x03, text_bytes("uptime")), "", "uptime"},
    };
    return kinds;
}

// What is wrong with `answer` to `x`, or nothing.
std::string judge(const Exchange& x, const Bytes& answer)
{
    if (!x.reply.empty())
        return to_hex(answer) == x.reply ? "" : "expected " + x.reply + ", got " + to_hex(answer);
    if (answer.size() != 11 || answer[0] != 0x04 || answer[1] != 0 || answer[2] != 8)
        return "expected a METRIC, got " + to_hex(answer);
    testing::AssertionResult fits = in_band(x.metric, value_of(Bytes(answer.begin() + 3, answer.end())));
    return fits ? "" : fits.message();
}

// How a connection writes its requests: one write each after the previous answer, all at
// once without waiting, or each cut inside its header and inside its payload.
enum class Pace { LOCK_STEP, PIPELINED, DRIBBLED };

struct Client {
    Fd fd;
    Pace pace;
    std::size_t sent = 0;
    Bytes in;
    std::vector<Bytes> answers;
};

void send_request(Client& c, const Bytes& request)
{
    if (c.pace != Pace::DRIBBLED) {
        send_bytes(c.fd.get(), request);
        return;
    }
    std::size_t cuts[] = {1, 3, 3 + (request.size() - 3) / 2, request.size()};
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        if (to > from)
            send_bytes(c.fd.get(), Bytes(request.begin() + from, request.begin() + to));
        from = to;
    }
}

// Writes what `c` may write now that it has `c.answers.size()` answers.
void send_next(Client& c, const std::vector<Bytes>& requests)
{
    if (c.pace == Pace::PIPELINED && c.sent == 1 && c.answers.size() == 1) {
        Bytes rest;
        for (std::size_t i = 1; i < requests.size(); ++i)
            rest = rest + requests[i];
        send_bytes(c.fd.get(), rest);
        c.sent = requests.size();
    } else if (c.sent < requests.size() && c.sent == c.answers.size()) {
        send_request(c, requests[c.sent]);
        ++c.sent;
    }
}

// Reads what `c` has waiting and files each whole answer. False when the server closed.
bool take_answers(Client& c)
{
    std::uint8_t buf[4096];
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n > 0)
        c.in.insert(c.in.end(), buf, buf + n);
    while (c.in.size() >= 3) {
        std::size_t size = 3 + (std::size_t{c.in[1]} << 8 | c.in[2]);
        if (c.in.size() < size)
            break;
        c.answers.emplace_back(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(size));
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return true;
}

using ForkingStress = Stressed;

TEST_P(ForkingStress, TwoHundredConnectionsOfAHundredRequestsEachAreAllAnsweredRightly)
{
    constexpr std::size_t CLIENTS = 200, REQUESTS = 100;
    std::vector<Bytes> requests;
    std::size_t pings = 0, metric_requests = 0, unknown = 0;
    for (std::size_t i = 0; i < REQUESTS; ++i) {
        const Bytes& r = exchanges()[i % exchanges().size()].request;
        requests.push_back(r);
        pings += r[0] == 0x01;
        metric_requests += r[0] == 0x03;
        unknown += r == frame(0x03, text_bytes("nope"));
    }
    std::vector<Client> clients(CLIENTS);
    for (std::size_t i = 0; i < CLIENTS; ++i)
        clients[i].pace = static_cast<Pace>(i % 3);

    // First every connection is opened and answered once, paced, so that all 200 are then
    // served at once by 200 children; then all run their remaining requests together.
    std::size_t opened = 0;
    bool all_open = false;
    long long deadline = now_ms() + 60000;
    for (;;) {
        std::size_t waiting_first = 0, done = 0;
        for (std::size_t i = 0; i < opened; ++i) {
            waiting_first += clients[i].answers.empty();
            done += clients[i].answers.size() == REQUESTS;
        }
        if (done == CLIENTS)
            break;
        ASSERT_LT(now_ms(), deadline) << done << " of " << CLIENTS << " connections finished in time";
        while (opened < CLIENTS && waiting_first < CONNECTS_IN_FLIGHT) {
            Client& c = clients[opened++];
            c.fd = Fd{tcp_connect()};
            ASSERT_TRUE(c.fd.valid()) << "connection " << opened;
            int one = 1;
            ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            send_request(c, requests[0]);
            c.sent = 1;
            ++waiting_first;
        }
        if (!all_open && opened == CLIENTS && waiting_first == 0) {
            all_open = true;
            // Waited on rather than read once: one scan of /proc, with 200 processes at work
            // and the sanitizer build's load, has been seen to miscount.
            std::size_t serving = 0;
            EXPECT_TRUE(eventually([&] { return (serving = child_pids(server->pid()).size()) == CLIENTS; }))
                << serving << " children serving at once";
            for (Client& c : clients)
                send_next(c, requests);
        }
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < opened; ++i)
            fds.push_back({clients[i].fd.get(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < opened; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ASSERT_TRUE(take_answers(clients[i])) << "connection " << i << " closed after "
                                                  << clients[i].answers.size() << " answers";
            ASSERT_LE(clients[i].answers.size(), REQUESTS) << "connection " << i;
            if (all_open)
                send_next(clients[i], requests);
        }
        // The log goes to a pipe: read it, or the children would wait on it.
        server->out();
    }

    for (std::size_t i = 0; i < CLIENTS; ++i) {
        for (std::size_t k = 0; k < REQUESTS; ++k) {
            const Exchange& x = exchanges()[k % exchanges().size()];
            std::string wrong = judge(x, clients[i].answers[k]);
            ASSERT_EQ(wrong, "") << "connection " << i << ", request " << k << ": " << to_hex(x.request).substr(0, 30);
            // Every child starts from the same generator state: the same draws, in order.
            if (x.reply.empty() && x.metric != "uptime") {
                ASSERT_EQ(to_hex(clients[i].answers[k]), to_hex(clients[0].answers[k]))
                    << "connection " << i << ", request " << k;
            }
        }
        EXPECT_TRUE(clients[i].in.empty()) << "connection " << i << " got more than its answers";
    }
    for (Client& c : clients)
        c.fd.reset();
    EXPECT_TRUE(eventually([&] { return count_of(server->out(), "[-] Disconnected from 127.0.0.1\n") == CLIENTS; },
                           20000));
    const std::string& log = server->out();
    EXPECT_EQ(count_of(log, "[+] Connected from 127.0.0.1:"), static_cast<int>(CLIENTS));
    EXPECT_EQ(count_of(log, "  <- PING from 127.0.0.1\n"), static_cast<int>(CLIENTS * pings));
    EXPECT_EQ(count_of(log, "  <- METRIC_REQ '"), static_cast<int>(CLIENTS * metric_requests));
    EXPECT_EQ(count_of(log, "  <- METRIC_REQ 'nope' from 127.0.0.1\n"), static_cast<int>(CLIENTS * unknown));
    EXPECT_TRUE(eventually([&] { return child_states(server->pid()).empty(); }, 20000))
        << "children left, by state: " << child_states(server->pid());
}

TEST_P(ForkingStress, TwoThousandConnectsAndClosesInARowLeaveNoChildAndNoDescriptor)
{
    constexpr int CONNECTIONS = 2000;
    const int before = open_descriptor_count(server->pid());
    ASSERT_GT(before, 0);
    int accepted = 0;
    for (int i = 0; i < CONNECTIONS; ++i) {
        for (; i - accepted >= CONNECTS_IN_FLIGHT; ++accepted)
            ASSERT_TRUE(server->await("[+] Connected from 127.0.0.1:")) << accepted << " accepted";
        Fd c{tcp_connect()};
        ASSERT_TRUE(c.valid()) << "connection " << i;
        // Ways to leave: a plain close, a reset, a request never read, half a header.
        switch (i % 4) {
        case 1:
            reset_on_close(c.get());
            break;
        case 2:
            send_bytes(c.get(), hex("01 00 00"));
            break;
        case 3:
            send_bytes(c.get(), hex("03 00"));
            break;
        }
    }
    EXPECT_TRUE(eventually(
        [&] { return count_of(server->out(), "[-] Disconnected from 127.0.0.1\n") == CONNECTIONS; }, 30000))
        << count_of(server->out(), "[-] Disconnected from 127.0.0.1\n") << " disconnected";
    std::string states;
    EXPECT_TRUE(eventually([&] { return (states = child_states(server->pid())).empty(); }, 20000))
        << "children left, by state: " << states;
    EXPECT_EQ(open_descriptor_count(server->pid()), before);
    EXPECT_EQ(count_of(server->out(), "[+] Connected from 127.0.0.1:"), CONNECTIONS);

    Fd c{tcp_connect()};
    send_bytes(c.get(), hex("01 00 00"));
    Bytes reply;
    ASSERT_TRUE(read_bytes(c.get(), 3, reply));
    EXPECT_EQ(to_hex(reply), "02 00 00");
}

TEST_P(ForkingStress, ABurstOfConnectsAtOnceIsAnsweredWithoutWaitingOutSynRetries)
{
    // Clients started all together connect faster than the listener can accept and fork. A
    // short accept queue overflows at once, and every connect it drops waits for its SYN to
    // be sent again after 1 s, 3 s, 7 s...: a burst this size then takes well over the
    // bound, with some clients still unanswered at twice it. A queue that holds the burst
    // costs it only its forks, far below the bound on any machine.
    constexpr std::size_t CLIENTS = 150;
    constexpr long long BOUND_MS = 8000;
    struct Burst {
        Fd fd;
        bool asked = false, answered = false;
    };
    std::vector<Burst> burst(CLIENTS);
    sockaddr_in server_addr{.sin_family = AF_INET, .sin_port = htons(9999), .sin_addr = {htonl(INADDR_LOOPBACK)},
                            .sin_zero = {}};
    const long long start = now_ms();
    for (Burst& b : burst) {
        b.fd = Fd{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)};
        ASSERT_TRUE(b.fd.valid());
        int rc = ::connect(b.fd.get(), reinterpret_cast<const sockaddr*>(&server_addr), sizeof server_addr);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // Each asks for a PONG as soon as its connect is through.
    std::size_t answered = 0;
    while (answered < CLIENTS && now_ms() - start < BOUND_MS) {
        std::vector<pollfd> fds;
        for (Burst& b : burst)
            fds.push_back({b.fd.get(), static_cast<short>(b.answered ? 0 : b.asked ? POLLIN : POLLOUT), 0});
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            Burst& b = burst[i];
            if (fds[i].revents == 0)
                continue;
            if (!b.asked) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(b.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
                ASSERT_EQ(error, 0) << "connect " << i << ": " << std::strerror(error);
                send_bytes(b.fd.get(), hex("01 00 00"));
                b.asked = true;
            } else {
                Bytes pong;
                ASSERT_TRUE(read_bytes(b.fd.get(), 3, pong)) << "connection " << i;
                ASSERT_EQ(to_hex(pong), "02 00 00") << "connection " << i;
                b.answered = true;
                ++answered;
            }
        }
        // The log goes to a pipe: read it, or the children would wait on it.
        server->out();
    }
    EXPECT_EQ(answered, CLIENTS) << "answered within " << BOUND_MS << " ms of the burst";
}

INSTANTIATE_TEST_SUITE_P(Servers, ForkingStress, testing::Values(GAUGED_SPAWN, GAUGED_WATCH), kind_name);

// --- Connections reset part-way ------------------------------------------------------------

using ResetStress = Stressed;

TEST_P(ResetStress, AConnectionResetPartWayLeavesTheNextClientServed)
{
    struct Cut {
        const char* where;
        Bytes sent;
    } cuts[] = {
        {"right after a request", frame(0x03, text_bytes("cpu"))},
        {"mid-header", hex("03 00")},
        {"mid-payload", hex("03 00 06 6D 65")},
        {"mid-payload of a frame longer than a receive buffer", hex("01 05 DC") + Bytes(700, 1)},
    };
    constexpr int ROUNDS = 25;
    const bool single = std::string(GetParam().name) == "gauged-single";
    for (int round = 0; round < ROUNDS; ++round) {
        for (const Cut& cut : cuts) {
            Fd gone{tcp_connect()};
            ASSERT_TRUE(gone.valid());
            send_bytes(gone.get(), cut.sent);
            reset_on_close(gone.get());
            gone.reset();

            Fd next{tcp_connect()};
            ASSERT_TRUE(next.valid());
            send_bytes(next.get(), hex("01 00 00"));
            Bytes reply;
            ASSERT_TRUE(read_bytes(next.get(), 3, reply)) << "after a reset " << cut.where << ", round " << round;
            ASSERT_EQ(to_hex(reply), "02 00 00") << cut.where;
        }
        server->out();
    }
    const int connections = ROUNDS * static_cast<int>(std::size(cuts)) * 2;
    const char* gone_line = single ? "[-] Client disconnected\n" : "[-] Disconnected from 127.0.0.1\n";
    // The last next client may still be connected to the one-at-a-time server.
    const int expected = single ? connections - 1 : connections;
    EXPECT_TRUE(eventually([&] { return count_of(server->out(), gone_line) >= expected; }, 20000))
        << count_of(server->out(), gone_line) << " of " << expected << " disconnect lines";
    if (!single) {
        EXPECT_TRUE(eventually([&] { return child_states(server->pid()).empty(); }, 20000))
            << "children left, by state: " << child_states(server->pid());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ResetStress, testing::Values(GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH), kind_name);

// --- A subscriber that never reads ---------------------------------------------------------

using WatchStress = Stressed;

TEST_P(WatchStress, ASubscriberThatNeverReadsHoldsUpNobodyAndItsChildStaysSmall)
{
    // A small receive window: the unread pushes pile up on the server's side of the connection.
    Fd slow{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int small = 4096;
    ::setsockopt(slow.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = server_address();
    ASSERT_EQ(::connect(slow.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    send_bytes(slow.get(), hex("05 00 08 03 63 70 75 00 00 00 01"));
    ASSERT_TRUE(server->await("  -> SUBSCRIBE 'cpu' every 1 ms from 127.0.0.1\n"));
    ASSERT_TRUE(server->await("  -> PUSH 'cpu' to 127.0.0.1\n"));
    std::vector<pid_t> children = child_pids(server->pid());
    ASSERT_EQ(children.size(), 1u);
    const pid_t child = children[0];

    // For three seconds other clients come and go with requests, each answered within a
    // deadline, while the subscriber's child is sampled between them.
    long baseline = -1, highest = 0;
    int served = 0;
    const long long start = now_ms();
    for (long long elapsed = 0; elapsed < 3000; elapsed = now_ms() - start) {
        Fd other{tcp_connect()};
        ASSERT_TRUE(other.valid());
        for (const char* name : {"cpu", "disk", "uptime"}) {
            send_bytes(other.get(), frame(0x03, text_bytes(name)));
            Bytes reply;
            ASSERT_TRUE(read_bytes(other.get(), 11, reply, 2000)) << name << " after " << elapsed << " ms";
            ASSERT_EQ(to_hex(reply).substr(0, 8), "04 00 08");
            ++served;
        }
        server->out();
        long rss = resident_kib(child);
        ASSERT_GT(rss, 0) << "the subscriber's child ended";
        if (baseline < 0 && elapsed >= 500)
            baseline = rss;
        if (baseline >= 0)
            highest = std::max(highest, rss);
    }
    EXPECT_GT(served, 30);
    EXPECT_LE(highest - baseline, 512) << "KiB gained by the child of a subscriber that never reads, from "
                                       << baseline << " KiB";

    // Gone at last, with its pushes unread: the child notices and ends.
    reset_on_close(slow.get());
    slow.reset();
    EXPECT_TRUE(eventually([&] { return resident_kib(child) < 0 && child_pids(server->pid()).empty(); }, 10000))
        << "the child of the vanished subscriber is still there";
}

INSTANTIATE_TEST_SUITE_P(Server, WatchStress, testing::Values(GAUGED_WATCH), kind_name);

// --- The datagram server -------------------------------------------------------------------

using DgramStress = Stressed;

// Sends `message` as the datagram programs do, header then payload.
void send_message_to_server(int sock, const Bytes& message)
{
    send_datagram(sock, Bytes(message.begin(), message.begin() + 3), server_address());
    if (message.size() > 3)
        send_datagram(sock, Bytes(message.begin() + 3, message.end()), server_address());
}

// The next message from the server on `sock` that is not a PUSH, header and payload joined.
bool next_reply(int sock, Bytes& out, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        Bytes head, payload;
        long long left = deadline - now_ms();
        if (left <= 0 || !recv_datagram_within(sock, head, static_cast<int>(left)))
            return false;
        if (head.size() != 3)
            continue;
        std::size_t length = std::size_t{head[1]} << 8 | head[2];
        if (length > 0 && (!recv_datagram_within(sock, payload, static_cast<int>(std::max(1LL, left))) ||
                           payload.size() != length))
            continue;
        if (head[0] == 0x06)
            continue;
        out = head + payload;
        return true;
    }
}

// Pings until a PONG comes back: the server has worked through what was sent before it.
// A ping may itself be dropped while the server's socket is full, so it is repeated.
bool caught_up(int sock, int timeout_ms = 10000)
{
    long long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        send_datagram(sock, hex("01 00 00"), server_address());
        Bytes reply;
        if (next_reply(sock, reply, 300) && to_hex(reply) == "02 00 00")
            return true;
    }
    return false;
}

// Whether a PUSH of `name` arrives on `sock` within the deadline.
bool pushed(int sock, std::string_view name, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (long long left; (left = deadline - now_ms()) > 0;) {
        Bytes head, payload;
        if (!recv_datagram_within(sock, head, static_cast<int>(left)) || head.size() != 3 || head[0] != 0x06)
            continue;
        PushMessage push;
        if (recv_datagram_within(sock, payload, 500) && decode_push(payload, push) && push.name == name)
            return true;
    }
    return false;
}

TEST_P(DgramStress, AHundredThousandGarbageDatagramsLeaveRealClientsAnsweredAndMemoryFlat)
{
    constexpr int SOURCES = 500, DATAGRAMS = 100000, BATCH = 100;
    std::vector<Fd> sources;
    for (int i = 0; i < SOURCES; ++i) {
        sources.emplace_back(udp_socket());
        ASSERT_TRUE(sources.back().valid()) << "source " << i;
    }
    Fd probe{udp_socket()};
    std::mt19937 random(9999);
    auto garbage = [&] {
        std::uint32_t kind = random() % 4;
        Bytes d;
        if (kind == 0) {
            d.resize(random() % 1500);  // anything, up to past the receive buffer
        } else if (kind == 1) {
            d.resize(3);  // a header announcing up to 64 KiB
        } else if (kind == 2) {
            const std::uint8_t types[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};
            d = {types[random() % 8], 0, static_cast<std::uint8_t>(random() % 70)};
            return d;
        } else {
            d.resize(1 + random() % 70);
        }
        for (auto& b : d)
            b = static_cast<std::uint8_t>(random());
        return d;
    };

    long baseline = -1;
    for (int sent = 0; sent < DATAGRAMS; sent += BATCH) {
        for (int i = 0; i < BATCH; ++i)
            send_datagram(sources[static_cast<std::size_t>(random() % SOURCES)].get(), garbage(), server_address());
        // Waits for the server to catch up, so that it reads the flood rather than the
        // kernel dropping most of it.
        ASSERT_TRUE(caught_up(probe.get())) << "no answer after " << sent + BATCH << " datagrams";
        if (sent == 10 * BATCH)
            baseline = resident_kib(server->pid());
        server->out();
    }
    ASSERT_GT(baseline, 0);
    long after = resident_kib(server->pid());
    EXPECT_LE(after - baseline, 512) << "KiB gained over the flood, from " << baseline << " KiB";

    // A real client: each message paired with its own header, whoever sent garbage before.
    Fd client{udp_socket()};
    for (const char* name : {"cpu", "memory", "nope"}) {
        send_message_to_server(client.get(), frame(0x03, text_bytes(name)));
        Bytes reply;
        ASSERT_TRUE(next_reply(client.get(), reply, DEADLINE_MS)) << name;
        if (std::string_view(name) == "nope")
            EXPECT_EQ(to_hex(reply), UNKNOWN_METRIC);
        else
            EXPECT_EQ(to_hex(reply).substr(0, 8), "04 00 08") << name;
    }
    EXPECT_EQ(server->wait_exit(0), -1) << "the server ended";
}

// Clients that all ask at the same moment, as lock-step clients of a busy server come to
// do: every request must wait in the server's socket until it is read, none dropped for
// want of room, and each client gets its own answer.
TEST_P(DgramStress, ThreeHundredClientsAskingAtOnceAreEachAnswered)
{
    constexpr int CLIENTS = 300, ROUNDS = 5;
    std::vector<Fd> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back(udp_socket());
        ASSERT_TRUE(clients.back().valid()) << "client " << i;
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (Fd& c : clients)
            send_message_to_server(c.get(), frame(0x03, text_bytes("cpu")));
        for (int i = 0; i < CLIENTS; ++i) {
            Bytes reply;
            ASSERT_TRUE(next_reply(clients[static_cast<std::size_t>(i)].get(), reply, DEADLINE_MS))
                << "round " << round << ": client " << i << " got no answer";
            EXPECT_EQ(to_hex(reply).substr(0, 8), "04 00 08");
        }
    }
}

TEST_P(DgramStress, AThousandSubscribersThatVanishWithoutUnsubLeaveTheTableToNewOnes)
{
    constexpr int WAVES = 10, PER_WAVE = 100;
    const std::uint32_t intervals[] = {1, 100, 999, 1000, 2000};
    Fd probe{udp_socket()};
    for (int wave = 0; wave < WAVES; ++wave) {
        std::vector<Fd> wave_peers;
        for (int i = 0; i < PER_WAVE; ++i) {
            wave_peers.emplace_back(udp_socket());
            ASSERT_TRUE(wave_peers.back().valid());
            send_message_to_server(wave_peers.back().get(),
                                   subscribe_message(i % 7 == 0 ? "disk" : "cpu", intervals[i % std::size(intervals)]));
        }
        ASSERT_TRUE(caught_up(probe.get())) << "wave " << wave;
        server->out();
        // Every one of them closes without UNSUB.
    }

    // The vanished hold at most every slot; they are pushed to within two seconds and let go.
    // Thirty-two new subscribers must each get a slot and their pushes: the whole table.
    // They come from another address: a new socket given the port of one that vanished before
    // its slot was let go is, to the server, that same client, which may hold a second slot
    // (as a client does that subscribes again after an earlier slot came free) and is pushed
    // from both; the table would then be one slot short of thirty-two new ones.
    std::vector<Fd> fresh;
    for (int i = 0; i < 32; ++i) {
        fresh.emplace_back(udp_socket_on("127.0.0.2"));
        ASSERT_TRUE(fresh.back().valid());
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        // Asked again only while the table has no room, as the log shows, so that no new
        // subscriber takes a second slot itself.
        std::string taken = "  -> SUBSCRIBE 'loadavg' every 100 ms from 127.0.0.2:" +
                            std::to_string(ntohs(local_address(fresh[i].get()).sin_port)) + "\n";
        bool got = false;
        for (long long deadline = now_ms() + 10000; !got && now_ms() < deadline;) {
            send_message_to_server(fresh[i].get(), subscribe_message("loadavg", 100));
            got = server->await(taken, 500);
        }
        ASSERT_TRUE(got) << "new subscriber " << i << " never got a slot";
        ASSERT_TRUE(pushed(fresh[i].get(), "loadavg", DEADLINE_MS)) << "new subscriber " << i << " never pushed";
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        Bytes stale;
        while (recv_datagram_within(fresh[i].get(), stale, 0)) {
        }
        EXPECT_TRUE(pushed(fresh[i].get(), "loadavg", DEADLINE_MS)) << "subscriber " << i << " lost its slot";
    }
    EXPECT_TRUE(caught_up(probe.get()));
}

INSTANTIATE_TEST_SUITE_P(Server, DgramStress, testing::Values(GAUGED_DGRAM), kind_name);

}  // namespace
