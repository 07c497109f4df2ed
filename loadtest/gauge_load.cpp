// gauge-load: the load generator behind loadtest/compare.sh. A measuring tool rather than one of
// the system's programs: it drives a server with one thread per connection and prints one line
// of figures for the script to read.
//
//   gauge-load wait tcp|udp                returns once the server answers (5 s at most)
//   gauge-load rt tcp|udp CONNS SECONDS    lock-step METRIC_REQ "cpu" on CONNS connections:
//                                          "rt/s=N p50_us=X p99_us=Y served=K/CONNS"
//   gauge-load conn WORKERS SECONDS        each worker loops connect, METRIC_REQ, reply, close:
//                                          "conn/s=N"
//   gauge-load mem tcp|udp|redis CONNS PID opens CONNS connections, one round trip each, and
//                                          prints the growth of PID's processes (with their
//                                          children) per connection: "kib_per_conn=X served=K/CONNS"
//   gauge-load port                        prints a TCP port free on 127.0.0.1
//
// The servers are on 127.0.0.1:9999 unless GAUGE_LOAD_PORT names another port. Every wait is
// bounded by the run's end, so a server that answers nobody (or only one connection at a
// time) still lets the run finish; the connections it never served are counted as such.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/clock.h"
#include "wire/fd.h"
#include "wire/protocol.h"

namespace {

// METRIC_REQ "cpu", and the size of the METRIC that answers it.
constexpr std::uint8_t METRIC_REQ_CPU[] = {0x03, 0x00, 0x03, 'c', 'p', 'u'};
constexpr std::size_t METRIC_REPLY_SIZE = HEADER_SIZE + VALUE_SIZE;
// An inline PING and its answer, for holding connections to a redis-server.
constexpr char REDIS_PING[] = "PING\r\n";
constexpr std::size_t REDIS_PONG_SIZE = 7;

// How long a lost UDP request or reply is waited for before the request is sent again.
constexpr int UDP_RETRY_MS = 200;

std::uint16_t server_port()
{
    const char* port = std::getenv("GAUGE_LOAD_PORT");
    return port ? static_cast<std::uint16_t>(std::atoi(port)) : METRIC_PORT;
}

sockaddr_in server()
{
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(server_port()), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &addr.sin_addr);
    return addr;
}

// Whole milliseconds left until `end_us` (monotonic), 0 once it has passed.
int ms_until(std::int64_t end_us)
{
    std::int64_t left = (end_us - monotonic_us()) / 1000;
    return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_readable(int fd, std::int64_t end_us)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, ms_until(end_us));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// Connects to the server, giving up at `end_us`. Returns the descriptor, or -1.
int connect_by(std::int64_t end_us)
{
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!fd.valid())
        return -1;
    sockaddr_in to = server();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        if (errno != EINPROGRESS)
            return -1;
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, ms_until(end_us)) <= 0)
            return -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
            return -1;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd.release();
}

// Writes all of `bytes` (the socket is non-blocking); false at `end_us` or on an error.
bool write_all(int fd, const void* bytes, std::size_t size, std::int64_t end_us)
{
    auto* p = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd w{fd, POLLOUT, 0};
            if (::poll(&w, 1, ms_until(end_us)) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; false at `end_us`, on an error or when the server closed.
bool read_all(int fd, std::uint8_t* out, std::size_t size, std::int64_t end_us)
{
    while (size > 0) {
        ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_readable(fd, end_us))
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One lock-step METRIC_REQ over a stream; false unless a whole METRIC came back by `end_us`.
bool tcp_round_trip(int fd, std::int64_t end_us)
{
    std::uint8_t reply[METRIC_REPLY_SIZE];
    return write_all(fd, METRIC_REQ_CPU, sizeof METRIC_REQ_CPU, end_us) && read_all(fd, reply, sizeof reply, end_us) &&
           reply[0] == static_cast<std::uint8_t>(MessageType::METRIC);
}

// One METRIC_REQ over datagrams, header and payload as two, and its two-datagram METRIC.
// A request or reply lost on the way is sent again after UDP_RETRY_MS.
bool udp_round_trip(int fd, std::int64_t end_us)
{
    sockaddr_in to = server();
    auto* dest = reinterpret_cast<const sockaddr*>(&to);
    while (monotonic_us() < end_us) {
        ::sendto(fd, METRIC_REQ_CPU, HEADER_SIZE, 0, dest, sizeof to);
        ::sendto(fd, METRIC_REQ_CPU + HEADER_SIZE, 3, 0, dest, sizeof to);
        std::int64_t retry_us = std::min(end_us, monotonic_us() + UDP_RETRY_MS * 1000);
        std::uint8_t head[HEADER_SIZE + 1], value[VALUE_SIZE + 1];
        if (!wait_readable(fd, retry_us) || ::recv(fd, head, sizeof head, 0) != HEADER_SIZE)
            continue;
        if (!wait_readable(fd, retry_us) || ::recv(fd, value, sizeof value, 0) != VALUE_SIZE)
            continue;
        if (head[0] == static_cast<std::uint8_t>(MessageType::METRIC))
            return true;
    }
    return false;
}

int udp_client()
{
    Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &local.sin_addr);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        return -1;
    return fd.release();
}

// Lock-step round trips on `conns` connections for `seconds`, all connections opened first.
// "served" counts the connections that had at least one round trip in the run.
int run_round_trips(bool udp, int conns, double seconds)
{
    std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(conns));
    std::vector<Fd> fds(static_cast<std::size_t>(conns));
    // One at a time, each answered once before the next: a burst of connects would measure
    // the listen backlog rather than the serving. A connection not answered within a second
    // means the server takes no more at once (gauged-single): the rest are not opened.
    for (auto& fd : fds) {
        std::int64_t warm_end_us = monotonic_us() + 1'000'000;
        Fd next{udp ? udp_client() : connect_by(warm_end_us)};
        if (!next.valid() || !(udp ? udp_round_trip(next.get(), warm_end_us) : tcp_round_trip(next.get(), warm_end_us)))
            break;
        fd = std::move(next);
    }

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::int64_t start_us = 0, end_us = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(1 << 20);
            int fd = fds[static_cast<std::size_t>(c)].get();
            ++ready;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            if (fd < 0)
                return;
            for (;;) {
                std::int64_t t0_ns = monotonic_ns();
                if (t0_ns / 1000 >= end_us || !(udp ? udp_round_trip(fd, end_us) : tcp_round_trip(fd, end_us)))
                    return;
                std::int64_t ns = monotonic_ns() - t0_ns;
                mine.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(ns, UINT32_MAX)));
            }
        });
    }
    while (ready.load() < conns)
        std::this_thread::yield();
    start_us = monotonic_us();
    end_us = start_us + static_cast<std::int64_t>(seconds * 1e6);
    go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();
    double elapsed = static_cast<double>(std::max(monotonic_us(), end_us) - start_us) / 1e6;

    std::vector<std::uint32_t> all;
    int served = 0;
    for (const auto& mine : latencies) {
        served += !mine.empty();
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    auto percentile_us = [&](double p) {
        if (all.empty())
            return 0.0;
        std::size_t at = std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())));
        return all[at] / 1000.0;
    };
    std::printf("rt/s=%.0f p50_us=%.1f p99_us=%.1f served=%d/%d\n", static_cast<double>(all.size()) / elapsed,
                percentile_us(0.50), percentile_us(0.99), served, conns);
    return 0;
}

// Workers each looping connect, one request, its reply, close, for `seconds`.
int run_connections(int workers, double seconds)
{
    std::atomic<long> done{0};
    std::int64_t end_us = monotonic_us() + static_cast<std::int64_t>(seconds * 1e6);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            while (monotonic_us() < end_us) {
                Fd fd{connect_by(end_us)};
                if (fd.valid() && tcp_round_trip(fd.get(), end_us))
                    ++done;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::printf("conn/s=%.0f\n", static_cast<double>(done.load()) / seconds);
    return 0;
}

// Proportional set size of `pid` in KiB: its private pages plus its share of the shared ones.
long pss_kib(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0)
            return std::stol(line.substr(4));
    return 0;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> pids;
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (pid_t pid; list >> pid;)
        pids.push_back(pid);
    return pids;
}

long tree_pss_kib(pid_t pid)
{
    long total = pss_kib(pid);
    for (pid_t child : children_of(pid))
        total += pss_kib(child);
    return total;
}

// Holds `conns` connections open, one round trip done on each, and reports what the server's
// processes grew by, per connection. For the datagram server a connection is a client socket.
int run_memory(std::string_view protocol, int conns, pid_t pid)
{
    const bool redis = protocol == "redis", udp = protocol == "udp";
    long before = tree_pss_kib(pid);
    std::vector<Fd> fds;
    int served = 0;
    std::int64_t end_us = monotonic_us() + 5'000'000;
    for (int c = 0; c < conns; ++c) {
        std::int64_t one_end_us = std::min(end_us, monotonic_us() + 500'000);
        Fd fd{udp ? udp_client() : connect_by(one_end_us)};
        bool ok = false;
        if (fd.valid() && udp) {
            ok = udp_round_trip(fd.get(), one_end_us);
        } else if (fd.valid() && redis) {
            std::uint8_t pong[REDIS_PONG_SIZE];
            ok = write_all(fd.get(), REDIS_PING, sizeof REDIS_PING - 1, one_end_us) &&
                 read_all(fd.get(), pong, sizeof pong, one_end_us);
        } else if (fd.valid()) {
            ok = tcp_round_trip(fd.get(), one_end_us);
        }
        served += ok;
        fds.push_back(std::move(fd));
    }
    // Shared pages leave and join the figure as other processes map them: a fall is no growth.
    long grown = std::max(0L, tree_pss_kib(pid) - before);
    std::printf("kib_per_conn=%.1f served=%d/%d\n", served ? static_cast<double>(grown) / served : 0.0, served,
                conns);
    return 0;
}

int wait_for_server(bool udp)
{
    std::int64_t end_us = monotonic_us() + 5'000'000;
    while (monotonic_us() < end_us) {
        std::int64_t try_end_us = std::min(end_us, monotonic_us() + 200'000);
        Fd fd{udp ? udp_client() : connect_by(try_end_us)};
        if (fd.valid() && (udp ? udp_round_trip(fd.get(), try_end_us) : tcp_round_trip(fd.get(), try_end_us)))
            return 0;
        ::poll(nullptr, 0, 20);
    }
    std::fprintf(stderr, "gauge-load: no server answered on port %d\n", server_port());
    return 1;
}

int print_free_port()
{
    Fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    return 0;
}

int usage()
{
    std::fputs("usage: gauge-load wait tcp|udp\n"
               "       gauge-load rt tcp|udp CONNS SECONDS\n"
               "       gauge-load conn WORKERS SECONDS\n"
               "       gauge-load mem tcp|udp|redis CONNS PID\n"
               "       gauge-load port\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto transport_ok = [&](std::size_t i) { return args.size() > i && (args[i] == "tcp" || args[i] == "udp"); };
    if (args.size() == 1 && args[0] == "port")
        return print_free_port();
    if (args.size() == 2 && args[0] == "wait" && transport_ok(1))
        return wait_for_server(args[1] == "udp");
    if (args.size() == 4 && args[0] == "rt" && transport_ok(1) && std::atoi(argv[3]) > 0)
        return run_round_trips(args[1] == "udp", std::atoi(argv[3]), std::atof(argv[4]));
    if (args.size() == 3 && args[0] == "conn" && std::atoi(argv[2]) > 0)
        return run_connections(std::atoi(argv[2]), std::atof(argv[3]));
    if (args.size() == 4 && args[0] == "mem" && (transport_ok(1) || args[1] == "redis") && std::atoi(argv[3]) > 0)
        return run_memory(args[1], std::atoi(argv[3]), static_cast<pid_t>(std::atoi(argv[4])));
    return usage();
}
