#include "exporter/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/fd.h"
#include "wire/protocol.h"

const std::array<MetricInfo, METRIC_COUNT> METRICS = {{
    {"cpu", "gauge_cpu_ratio",
     "Processor load served by the gauge server, as a ratio (its per cent over 100). "
     "The values are synthetic: the servers do not measure the host.",
     100.0, 5.0, 94.99},
    {"memory", "gauge_memory_ratio",
     "Memory in use served by the gauge server, as a ratio (its per cent over 100). "
     "The values are synthetic: the servers do not measure the host.",
     100.0, 30.0, 79.99},
    {"disk", "gauge_disk_ratio",
     "Disk space in use served by the gauge server, as a ratio (its per cent over 100). "
     "The values are synthetic: the servers do not measure the host.",
     100.0, 40.0, 89.99},
    {"loadavg", "gauge_loadavg",
     "Load average served by the gauge server. "
     "The values are synthetic: the servers do not measure the host.",
     1.0, 0.5, 3.99},
    {"uptime", "gauge_uptime_seconds",
     "Calendar seconds since the epoch modulo 100000 served by the gauge server: not the host's uptime. "
     "The values are synthetic: the servers do not measure the host.",
     1.0, 0.0, 99999.0},
}};

int find_metric(std::string_view name)
{
    for (std::size_t i = 0; i < METRICS.size(); ++i)
        if (METRICS[i].name == name)
            return static_cast<int>(i);
    return -1;
}

namespace {

bool host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Re-asks over UDP start soon after the first ask, since an answer on a live network takes
// well under a millisecond, and back off so that a dead target costs few datagrams.
inline constexpr std::int64_t FIRST_RETRY_MS = 50;
inline constexpr std::int64_t LAST_RETRY_MS = 800;

// One metric asked over UDP: its own socket, connected to the target, so that only the
// target's datagrams for this one question reach it, and where the pairing stands.
struct UdpAsk {
    Fd sock;
    std::size_t metric;
    bool done;
    bool awaiting_payload;  // a METRIC or ERROR header came; its payload must be the next datagram
    MessageHeader header;
    std::int64_t next_send_ms;
    std::int64_t retry_ms;
};

// Sends the ask's METRIC_REQ, header datagram then payload datagram. Returns false when the
// target's port refused it: the kernel reports an ICMP refusal on the next send or receive,
// so a send is where it shows as often as a receive.
bool ask_udp(const UdpAsk& ask)
{
    std::string_view name = METRICS[ask.metric].name;
    std::array<std::uint8_t, HEADER_SIZE> header;
    encode_header({static_cast<std::uint8_t>(MessageType::METRIC_REQ), static_cast<std::uint16_t>(name.size())},
                  header);
    if (::send(ask.sock.get(), header.data(), header.size(), 0) < 0 && errno == ECONNREFUSED)
        return false;
    return !(::send(ask.sock.get(), name.data(), name.size(), 0) < 0 && errno == ECONNREFUSED);
}

// A header this probe takes: METRIC with its 8 bytes, or ERROR with a text.
bool answer_header(MessageHeader header)
{
    if (header.type == static_cast<std::uint8_t>(MessageType::METRIC))
        return header.length == VALUE_SIZE;
    if (header.type == static_cast<std::uint8_t>(MessageType::ERROR))
        return header.length > 0 && header.length < PAYLOAD_CAPACITY;
    return false;
}

// Takes one datagram into the ask's pairing. The pairing is strict: a header announcing a
// payload is answered only by the very next datagram, of exactly the announced size; any
// other datagram is dropped and forgets the header, so no stray bytes become a value.
// Returns true when the ask has ended (a value, or an ERROR: the server does not serve it).
bool take_udp(UdpAsk& ask, const Datagram& datagram, ProbeResult& result)
{
    bool whole = datagram.bytes.size() == datagram.size;
    if (whole && datagram.size == HEADER_SIZE) {
        MessageHeader header = decode_header(ConstHeaderBytes(datagram.bytes.first<HEADER_SIZE>()));
        if (answer_header(header)) {
            ask.awaiting_payload = true;
            ask.header = header;
            return false;
        }
    }
    bool pairs = ask.awaiting_payload && whole && datagram.size == ask.header.length;
    ask.awaiting_payload = false;
    if (!pairs)
        return false;
    if (ask.header.type == static_cast<std::uint8_t>(MessageType::ERROR))
        return true;
    double value;
    if (!decode_metric(datagram.bytes, value))
        return false;
    result.got[ask.metric] = true;
    result.value[ask.metric] = value;
    return true;
}

void probe_udp(const ProbeRequest& request, ProbeResult& result)
{
    std::array<UdpAsk, METRIC_COUNT> asks{};
    std::size_t count = 0;
    std::int64_t now = monotonic_ms();
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (!request.asked[i])
            continue;
        UdpAsk& ask = asks[count];
        ask.sock = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!ask.sock.valid())
            return;
        if (::connect(ask.sock.get(), reinterpret_cast<const sockaddr*>(&request.target), sizeof request.target) < 0)
            return;
        ask.metric = i;
        ask.retry_ms = FIRST_RETRY_MS;
        ask.next_send_ms = now + ask.retry_ms;
        if (!ask_udp(ask))
            return;
        ++count;
    }
    std::size_t open = count;
    while (open > 0) {
        now = monotonic_ms();
        if (now >= request.deadline_ms)
            return;
        std::int64_t wake = request.deadline_ms;
        std::array<pollfd, METRIC_COUNT> fds{};
        std::array<std::size_t, METRIC_COUNT> which{};
        nfds_t n = 0;
        for (std::size_t a = 0; a < count; ++a) {
            if (asks[a].done)
                continue;
            if (asks[a].next_send_ms <= now) {
                if (!ask_udp(asks[a]))
                    return;
                asks[a].retry_ms = std::min(asks[a].retry_ms * 2, LAST_RETRY_MS);
                asks[a].next_send_ms = now + asks[a].retry_ms;
            }
            wake = std::min(wake, asks[a].next_send_ms);
            fds[n] = {asks[a].sock.get(), POLLIN, 0};
            which[n++] = a;
        }
        int ready = ::poll(fds.data(), n, static_cast<int>(std::max<std::int64_t>(wake - now, 0)));
        if (ready < 0 && errno != EINTR)
            return;
        for (nfds_t k = 0; k < n && ready > 0; ++k) {
            if (fds[k].revents == 0)
                continue;
            UdpAsk& ask = asks[which[k]];
            DatagramBuffer buffer;
            Datagram datagram;
            while (!ask.done && recv_datagram(ask.sock.get(), buffer, datagram) == 0) {
                if (take_udp(ask, datagram, result)) {
                    ask.done = true;
                    --open;
                }
            }
            // Nothing listens on the target's port: no answer will come, so the probe ends now.
            if (!ask.done && errno == ECONNREFUSED)
                return;
        }
    }
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns true when ready.
bool wait_until(int fd, short events, std::int64_t deadline_ms)
{
    for (;;) {
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p = {fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void probe_tcp(const ProbeRequest& request, ProbeResult& result)
{
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&request.target), sizeof request.target) < 0) {
        if (errno != EINPROGRESS || !wait_until(sock.get(), POLLOUT, request.deadline_ms))
            return;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0)
            return;
    }
    // Every request in one write: the server answers them in the order they came.
    std::array<std::uint8_t, METRIC_COUNT * (HEADER_SIZE + 16)> out;
    std::array<std::size_t, METRIC_COUNT> order{};
    std::size_t used = 0, asked = 0;
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (!request.asked[i])
            continue;
        std::string_view name = METRICS[i].name;
        encode_header({static_cast<std::uint8_t>(MessageType::METRIC_REQ), static_cast<std::uint16_t>(name.size())},
                      HeaderBytes(out.data() + used, HEADER_SIZE));
        std::memcpy(out.data() + used + HEADER_SIZE, name.data(), name.size());
        used += HEADER_SIZE + name.size();
        order[asked++] = i;
    }
    for (std::size_t sent = 0; sent < used;) {
        ssize_t n = ::send(sock.get(), out.data() + sent, used - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN && wait_until(sock.get(), POLLOUT, request.deadline_ms))
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
    // The answers: a METRIC or an ERROR for each request, in order. An ERROR text is at most
    // PAYLOAD_CAPACITY - 1 bytes; anything longer or of another type ends the probe.
    std::array<std::uint8_t, HEADER_SIZE + PAYLOAD_CAPACITY> in;
    std::size_t have = 0, answered = 0;
    while (answered < asked) {
        if (have >= HEADER_SIZE) {
            MessageHeader header = decode_header(ConstHeaderBytes(in.data(), HEADER_SIZE));
            if (!answer_header(header))
                return;
            std::size_t frame = HEADER_SIZE + header.length;
            if (have >= frame) {
                if (header.type == static_cast<std::uint8_t>(MessageType::METRIC)) {
                    std::size_t metric = order[answered];
                    result.got[metric] = true;
                    result.value[metric] =
                        decode_value(std::span<const std::uint8_t, VALUE_SIZE>(in.data() + HEADER_SIZE, VALUE_SIZE));
                }
                std::memmove(in.data(), in.data() + frame, have - frame);
                have -= frame;
                ++answered;
                continue;
            }
        }
        if (!wait_until(sock.get(), POLLIN, request.deadline_ms))
            return;
        ssize_t n = ::recv(sock.get(), in.data() + have, in.size() - have, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return;
        have += static_cast<std::size_t>(n);
    }
}

}  // namespace

const char* parse_target(std::string_view text, sockaddr_in& out)
{
    if (text.empty())
        return "missing target";
    std::string_view host = text;
    unsigned port = METRIC_PORT;
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        std::string_view digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5)
            return "port out of range (1 to 65535)";
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return "malformed port";
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535)
            return "port out of range (1 to 65535)";
    }
    if (host.empty() || host.size() > MAX_HOST || !std::all_of(host.begin(), host.end(), host_char))
        return "malformed target: expected HOST or HOST:PORT";
    char name[MAX_HOST + 1];
    std::memcpy(name, host.data(), host.size());
    name[host.size()] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return "unresolvable target: no IPv4 address for that host";
    std::memcpy(&out, found->ai_addr, sizeof out);
    ::freeaddrinfo(found);
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return nullptr;
}

void probe(const ProbeRequest& request, ProbeResult& result)
{
    result = {};
    if (request.transport == Transport::UDP)
        probe_udp(request, result);
    else
        probe_tcp(request, result);
    result.success = true;
    for (std::size_t i = 0; i < METRIC_COUNT; ++i)
        if (request.asked[i] && !result.got[i])
            result.success = false;
}
