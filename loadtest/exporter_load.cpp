// exporter-load: drives gauge-exporter's /probe from many clients at once and reports what a
// probe costs. Also times the yardstick for a UDP probe: five METRIC_REQ round trips to the
// server made in parallel, one socket each.
//
//   exporter-load probe EXPORTER_PORT TARGET TRANSPORT CONCURRENCY SECONDS
//     prints: probes/s, p50 and p99 of the HTTP latency, p50 of gauge_probe_duration_seconds
//   exporter-load parallel SERVER_PORT COUNT
//     prints: p50 and p99 of five parallel METRIC_REQ round trips over UDP
//   exporter-load hold EXPORTER_PORT COUNT idle|stalled
//     holds COUNT connections open to the exporter, each silent (idle) or with a request whose
//     headers never end (stalled), and opens a new one for each the exporter closes; prints
//     "held COUNT" once all are open, and on SIGINT or SIGTERM "closed N" (by the exporter).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/metric.h"

namespace {

// Seconds since `start_us` on the monotonic clock.
double seconds_since(std::int64_t start_us)
{
    return static_cast<double>(monotonic_us() - start_us) / 1e6;
}

double percentile(std::vector<double>& v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One HTTP/1.0 GET; returns the body, or an empty string on any failure.
std::string http_get(const sockaddr_in& to, const std::string& path)
{
    Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    if (!sock.valid() || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return {};
    std::string request = "GET " + path + " HTTP/1.0\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";
    if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string response;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(sock.get(), buffer, sizeof buffer, 0)) > 0)
        response.append(buffer, static_cast<std::size_t>(n));
    std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

int run_probes(int port, const char* target, const char* transport, int concurrency, double seconds)
{
    sockaddr_in to = loopback(port);
    std::string path = std::string("/probe?target=") + target + "&transport=" + transport;
    std::mutex lock;
    std::vector<double> latency, duration;
    std::atomic<long> failed{0};
    std::int64_t end_us = monotonic_us() + static_cast<std::int64_t>(seconds * 1e6);
    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; ++w)
        workers.emplace_back([&] {
            std::vector<double> mine, probe;
            while (monotonic_us() < end_us) {
                std::int64_t start_us = monotonic_us();
                std::string body = http_get(to, path);
                double took = seconds_since(start_us);
                std::size_t at = body.find("\ngauge_probe_duration_seconds ");
                if (body.find("\ngauge_probe_success 1") == std::string::npos || at == std::string::npos) {
                    ++failed;
                    continue;
                }
                mine.push_back(took);
                probe.push_back(std::strtod(body.c_str() + at + 30, nullptr));
            }
            std::lock_guard<std::mutex> hold(lock);
            latency.insert(latency.end(), mine.begin(), mine.end());
            duration.insert(duration.end(), probe.begin(), probe.end());
        });
    for (auto& w : workers)
        w.join();
    std::size_t done = latency.size();
    std::printf("%s %d %.0f %.3f %.3f %.3f %ld\n", transport, concurrency, static_cast<double>(done) / seconds,
                percentile(latency, 0.5) * 1e3, percentile(latency, 0.99) * 1e3, percentile(duration, 0.5) * 1e3,
                failed.load());
    return 0;
}

// One round asks every metric of the catalogue at once, each from a socket of its own.
constexpr int METRICS = static_cast<int>(std::size(METRIC_CATALOGUE));

int run_parallel(int port, int count)
{
    sockaddr_in to = loopback(port);
    std::vector<double> took;
    for (int round = 0; round < count; ++round) {
        Fd socks[METRICS];
        pollfd fds[METRICS];
        for (int i = 0; i < METRICS; ++i) {
            socks[i] = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
            ::connect(socks[i].get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
            fds[i] = {socks[i].get(), POLLIN, 0};
        }
        std::int64_t start_us = monotonic_us();
        for (int i = 0; i < METRICS; ++i)
            send_to(socks[i].get(), to, MessageType::METRIC_REQ, as_bytes(METRIC_CATALOGUE[i].name));
        int answered = 0;
        bool got[METRICS] = {};
        while (answered < METRICS) {
            if (::poll(fds, METRICS, 1000) <= 0)
                break;
            for (int i = 0; i < METRICS; ++i) {
                std::uint8_t buffer[64];
                while (!got[i] && ::recv(socks[i].get(), buffer, sizeof buffer, 0) == static_cast<ssize_t>(VALUE_SIZE)) {
                    got[i] = true;
                    ++answered;
                    fds[i].events = 0;
                }
            }
        }
        if (answered == METRICS)
            took.push_back(seconds_since(start_us));
    }
    std::printf("parallel %zu %.3f %.3f\n", took.size(), percentile(took, 0.5) * 1e3, percentile(took, 0.99) * 1e3);
    return 0;
}

volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

Fd open_held(const sockaddr_in& to, bool stalled)
{
    Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    if (!sock.valid() || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return Fd();
    static constexpr char PARTIAL[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (stalled && ::send(sock.get(), PARTIAL, sizeof PARTIAL - 1, MSG_NOSIGNAL) < 0)
        return Fd();
    return sock;
}

int run_hold(int port, int count, bool stalled)
{
    sockaddr_in to = loopback(port);
    struct sigaction action{};
    action.sa_handler = on_stop;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::vector<Fd> held(static_cast<std::size_t>(count));
    std::vector<pollfd> fds(held.size());
    long closed = 0;
    bool announced = false;
    while (!stopping) {
        int open = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (!held[i].valid())
                held[i] = open_held(to, stalled);
            open += held[i].valid() ? 1 : 0;
            fds[i] = {held[i].valid() ? held[i].get() : -1, POLLIN, 0};
        }
        if (!announced && open == count) {
            std::printf("held %d\n", count);
            std::fflush(stdout);
            announced = true;
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        // Whatever the exporter sends (an answer, a timeout's 408) or a close ends that one.
        for (std::size_t i = 0; i < held.size(); ++i)
            if (fds[i].revents != 0) {
                held[i] = Fd();
                ++closed;
            }
    }
    std::printf("closed %ld\n", closed);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::strcmp(argv[1], "probe") == 0)
        return run_probes(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atof(argv[6]));
    if (argc == 4 && std::strcmp(argv[1], "parallel") == 0)
        return run_parallel(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0 &&
        (std::strcmp(argv[4], "idle") == 0 || std::strcmp(argv[4], "stalled") == 0))
        return run_hold(std::atoi(argv[2]), std::atoi(argv[3]), std::strcmp(argv[4], "stalled") == 0);
    std::fprintf(stderr,
                 "usage: exporter-load probe EXPORTER_PORT TARGET TRANSPORT CONCURRENCY SECONDS\n"
                 "       exporter-load parallel SERVER_PORT COUNT\n"
                 "       exporter-load hold EXPORTER_PORT COUNT idle|stalled\n");
    return 2;
}
