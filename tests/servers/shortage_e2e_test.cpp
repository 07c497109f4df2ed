// The three stream servers out of descriptors: the listener sheds the connection it cannot
// take, or lets it wait when it has nothing to shed it with, reports the shortage once,
// never spins, and serves again as soon as descriptors are free. Each server starts under
// a low limit on open descriptors (0 to 2 are the standard ones, 3 the listener, 4 the
// spare the listener keeps); raising the limit frees descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

const ServerKind SERVERS[] = {GAUGED_SINGLE, GAUGED_SPAWN, GAUGED_WATCH};

// Room for the listener and its spare, not for a connection.
inline constexpr int ROOM_FOR_THE_SPARE = 5;
// Room for the listener only, as `ulimit -n 4` leaves it.
inline constexpr int ROOM_FOR_THE_LISTENER = 4;

const char SHORTAGE_LINE[] = "accept: Too many open files\n";

// Sets the soft limit on `pid`'s descriptors; the hard limit is left as it was.
bool set_descriptor_limit(pid_t pid, rlim_t descriptors)
{
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) < 0)
        return false;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, descriptors);
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// Raises the soft limit on `pid`'s descriptors well clear of any shortage.
bool raise_descriptor_limit(pid_t pid)
{
    return set_descriptor_limit(pid, 1024);
}

// Whether the peer closes `fd` (an orderly close or a reset) within the deadline without
// a byte of answer.
bool closed_unanswered(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, DEADLINE_MS) != 1)
        return false;
    std::uint8_t byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct OutOfDescriptors : testing::TestWithParam<ServerKind> {
    std::unique_ptr<Program> server;
    // Starts the server with room for `descriptors` descriptors, numbers 0 to descriptors - 1.
    void start(int descriptors)
    {
        std::string path = std::string(GAUGE_BIN_DIR) + "/" + GetParam().name;
        server = std::make_unique<Program>(
            "/bin/sh", std::vector<std::string>{"-c", "ulimit -S -n " + std::to_string(descriptors) + " && exec \"$0\"", path});
        ASSERT_TRUE(server->await(GetParam().banner)) << server->err();
    }
    // Reads the server's log for `ms`, as a terminal would, so a flood cannot stall it on
    // a full pipe, and returns the processor ticks it used meanwhile.
    long ticks_over(int ms)
    {
        long before = cpu_ticks(server->pid());
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            (void)server->err();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cpu_ticks(server->pid()) - before;
    }
    void expect_pong(int fd)
    {
        Bytes reply;
        EXPECT_TRUE(read_bytes(fd, 3, reply)) << "no answer; the log says:\n" << server->err();
        EXPECT_EQ(to_hex(reply), "02 00 00");
    }
};

// With room for the spare only, each client is taken with the spare's number and closed at
// once, and the shortage is one line however many come; raised, the limit lets clients in.
TEST_P(OutOfDescriptors, ShedsEachClientItCannotTakeAndReportsOnce)
{
    REQUIRE_PRIVATE_NETWORK();
    start(ROOM_FOR_THE_SPARE);
    for (int i = 0; i < 5; ++i) {
        Fd client{tcp_connect()};
        ASSERT_TRUE(client.valid());
        send_bytes(client.get(), hex("01 00 00"));
        EXPECT_TRUE(closed_unanswered(client.get())) << "client " << i << " was neither served nor shed";
    }
    EXPECT_LT(ticks_over(1000), 20) << "the listener spins";
    EXPECT_EQ(server->err(), SHORTAGE_LINE);

    ASSERT_TRUE(raise_descriptor_limit(server->pid())) << std::strerror(errno);
    Fd client{tcp_connect()};
    send_bytes(client.get(), hex("01 00 00"));
    expect_pong(client.get());
    client.reset();
    // A connect and a disconnect line for the client served; none for those shed.
    EXPECT_TRUE(eventually([&] { return count_of(server->out(), "onnected") == 2; })) << server->out();
    EXPECT_EQ(server->err(), SHORTAGE_LINE);
}

// With no room even for the spare, as under `ulimit -n 4`: the client waits in the queue,
// the listener neither spins nor floods, and the client is answered once descriptors are
// free.
TEST_P(OutOfDescriptors, WithNothingToShedWaitsWithoutSpinningThenServes)
{
    REQUIRE_PRIVATE_NETWORK();
    start(ROOM_FOR_THE_LISTENER);
    Fd client{tcp_connect()};
    ASSERT_TRUE(client.valid());
    send_bytes(client.get(), hex("01 00 00"));
    ASSERT_TRUE(server->await_err(SHORTAGE_LINE));
    EXPECT_LT(ticks_over(2000), 20) << "the listener spins";
    EXPECT_EQ(server->err(), SHORTAGE_LINE);
    EXPECT_TRUE(silent_for(client.get(), 0)) << "answered or closed while out of descriptors";

    ASSERT_TRUE(raise_descriptor_limit(server->pid())) << std::strerror(errno);
    expect_pong(client.get());
    client.reset();
    Fd next{tcp_connect()};
    send_bytes(next.get(), hex("01 00 00"));
    expect_pong(next.get());
    EXPECT_EQ(server->err(), SHORTAGE_LINE);
}

// A shortage that ended with a connection accepted is over: the next one is news and is
// reported again, once however many clients it sheds.
TEST_P(OutOfDescriptors, ASecondShortageAfterAConnectionIsReportedAgainOnce)
{
    REQUIRE_PRIVATE_NETWORK();
    start(ROOM_FOR_THE_SPARE);
    auto shed_one = [&](int round) {
        Fd client{tcp_connect()};
        ASSERT_TRUE(client.valid());
        send_bytes(client.get(), hex("01 00 00"));
        EXPECT_TRUE(closed_unanswered(client.get())) << "round " << round << ": neither served nor shed";
    };
    auto serve_one = [&] {
        Fd client{tcp_connect()};
        send_bytes(client.get(), hex("01 00 00"));
        expect_pong(client.get());
    };
    shed_one(1);
    ASSERT_TRUE(raise_descriptor_limit(server->pid())) << std::strerror(errno);
    serve_one();
    EXPECT_EQ(server->err(), SHORTAGE_LINE);
    // Once the client served is gone, the listener waits in accept again.
    ASSERT_TRUE(eventually([&] { return count_of(server->out(), "isconnected") == 1; })) << server->out();

    ASSERT_TRUE(set_descriptor_limit(server->pid(), ROOM_FOR_THE_SPARE)) << std::strerror(errno);
    // The listener accepts only once a client waits: the lowered limit holds from the next.
    for (int round = 2; round < 5; ++round)
        shed_one(round);
    EXPECT_TRUE(eventually([&] { return count_of(server->out(), "onnected") == 2; })) << server->out();
    EXPECT_EQ(server->err(), std::string(SHORTAGE_LINE) + SHORTAGE_LINE);
}

// A pids cgroup of the test's own whose limit the test sets: version 1's pids hierarchy, or
// version 2's root with the pids controller. Empty, with the reason, where there is none.
struct PidsCage {
    std::string dir;
    std::string why;

    PidsCage()
    {
        std::string name = "gauge-test-" + std::to_string(::getpid());
        for (std::string top : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            if (top == "/sys/fs/cgroup" && !write_file(top + "/cgroup.subtree_control", "+pids"))
                continue;
            std::string at = top + "/" + name;
            if (::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) {
                if (::access((at + "/pids.max").c_str(), W_OK) == 0) {
                    dir = at;
                    return;
                }
                ::rmdir(at.c_str());
            }
            why = "cannot make a pids cgroup under " + top + ": " + std::strerror(errno);
        }
        if (why.empty())
            why = "no pids cgroup controller";
    }
    ~PidsCage()
    {
        if (!dir.empty())
            ::rmdir(dir.c_str());
    }
    static bool write_file(const std::string& path, const std::string& text)
    {
        Fd f{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        return f.valid() && ::write(f.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    bool take(pid_t pid) { return write_file(dir + "/cgroup.procs", std::to_string(pid)); }
    bool limit(const std::string& max) { return write_file(dir + "/pids.max", max); }
};

struct OutOfProcesses : testing::TestWithParam<ServerKind> {};

// With no process to spare (pids.max reached), each client's fork fails and the client is
// closed unanswered; the shortage is one line however many clients it turns away. A fork
// that succeeds ends it: the next shortage is one line more.
TEST_P(OutOfProcesses, IsReportedOncePerShortage)
{
    REQUIRE_PRIVATE_NETWORK();
    PidsCage cage;
    if (cage.dir.empty())
        GAUGE_SKIP(cage.why);
    auto server = std::make_unique<Program>(GetParam().name);
    ASSERT_TRUE(server->await(GetParam().banner)) << server->err();
    ASSERT_TRUE(cage.take(server->pid())) << std::strerror(errno);
    const std::string line = "fork: Resource temporarily unavailable\n";
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(cage.limit("1")) << std::strerror(errno);
        for (int i = 0; i < 30; ++i) {
            Fd client{tcp_connect()};
            ASSERT_TRUE(client.valid());
            send_bytes(client.get(), hex("01 00 00"));
            EXPECT_TRUE(closed_unanswered(client.get())) << "client " << i << " was answered without a process";
        }
        EXPECT_EQ(server->err(), round == 0 ? line : line + line);
        ASSERT_TRUE(cage.limit("max")) << std::strerror(errno);
        Fd client{tcp_connect()};
        send_bytes(client.get(), hex("01 00 00"));
        Bytes reply;
        EXPECT_TRUE(read_bytes(client.get(), 3, reply)) << server->err();
        EXPECT_EQ(to_hex(reply), "02 00 00");
        client.reset();
        EXPECT_TRUE(eventually([&] { return child_pids(server->pid()).empty(); }));
    }
    EXPECT_EQ(server->err(), line + line);
    server.reset();
}

INSTANTIATE_TEST_SUITE_P(StreamServers, OutOfProcesses, testing::Values(GAUGED_SPAWN, GAUGED_WATCH),
                         [](const auto& info) { return std::string(info.param.name).substr(7); });

INSTANTIATE_TEST_SUITE_P(StreamServers, OutOfDescriptors, testing::ValuesIn(SERVERS),
                         [](const auto& info) { return std::string(info.param.name).substr(7); });

}  // namespace
