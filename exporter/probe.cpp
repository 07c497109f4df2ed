#include "exporter/probe.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "wire/clock.h"
#include "wire/dgram.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace asio = boost::asio;


int metric_index(std::string_view name)
{
    const MetricInfo* info = find_metric(name);
    return info == nullptr ? -1 : static_cast<int>(info - METRIC_CATALOGUE);
}

std::string metric_names(std::string_view last)
{
    std::string out;
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (i > 0 && i + 1 == METRIC_COUNT)
            out += last == "," ? std::string(", ") : " " + std::string(last) + " ";
        else if (i > 0)
            out += ", ";
        out += METRIC_CATALOGUE[i].name;
    }
    return out;
}

double exported_value(std::size_t metric, double served)
{
    int decimals = METRIC_CATALOGUE[metric].decimals;
    double whole = std::round(served * std::pow(10.0, decimals));
    // Beyond 2^53 the whole number is no longer exact: the value is shown as it came.
    if (!(std::fabs(whole) < 9007199254740992.0))
        return served / std::pow(10.0, EXPORTED[metric].ratio_places);
    return whole / std::pow(10.0, decimals + EXPORTED[metric].ratio_places);
}

void append_number(std::string& out, double value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Fixed notation where it stays short (0.0005, not 5e-04), the shortest form otherwise.
    char text[64];
    double size = std::fabs(value);
    auto format = size == 0.0 || (size >= 1e-6 && size < 1e15) ? std::chars_format::fixed : std::chars_format::general;
    auto [end, error] = std::to_chars(text, text + sizeof text, value, format);
    out.append(text, error == std::errc() ? end : text);
}

namespace {

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool digits_and_dots(std::string_view host)
{
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

const char* parse_target(std::string_view text, Target& out)
{
    out = {};
    if (text.empty())
        return "missing target: /probe?target=HOST[:PORT]";
    if (text.front() == '[' || std::count(text.begin(), text.end(), ':') > 1)
        return "IPv6 targets are not supported: the gauge servers listen on IPv4";
    std::string_view host = text;
    unsigned port = METRIC_PORT;
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        std::string_view digits = text.substr(colon + 1);
        if (digits.empty())
            return "empty port: write HOST or HOST:PORT";
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "malformed port: expected a number from 1 to 65535";
        if (digits.size() > 5)
            return "port out of range (1 to 65535)";
        port = 0;
        for (char c : digits)
            port = port * 10 + static_cast<unsigned>(c - '0');
        if (port == 0 || port > 65535)
            return "port out of range (1 to 65535)";
    }
    if (host.empty())
        return "empty host: write HOST or HOST:PORT";
    if (host.size() > MAX_HOST)
        return "host too long (at most 253 bytes)";
    for (char c : host) {
        if (c >= 'A' && c <= 'Z')
            return "upper case in the host: write host names in lower case";
        if (!name_char(c))
            return "malformed target: a host is letters, digits, '.', '-' and '_'";
    }
    if (host.back() == '.')
        return "trailing dot in the host: write the name without it";
    if (host.front() == '.' || host.find("..") != std::string_view::npos)
        return "empty label in the host";
    std::memcpy(out.host, host.data(), host.size());
    out.host[host.size()] = '\0';
    out.address.sin_family = AF_INET;
    out.address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Every numeric form the resolver reads as an address (2130706433, 0177.0.0.1, 0x7f.1)
    // must be the one dotted-quad form of that address.
    in_addr address{};
    if (::inet_aton(out.host, &address) != 0 || digits_and_dots(host)) {
        char canonical[INET_ADDRSTRLEN];
        if (::inet_pton(AF_INET, out.host, &address) != 1 ||
            ::inet_ntop(AF_INET, &address, canonical, sizeof canonical) == nullptr ||
            std::strcmp(canonical, out.host) != 0)
            return "non-canonical IPv4 address: write four decimal numbers without leading zeros, like 127.0.0.1";
        out.numeric = true;
        out.address.sin_addr = address;
    }
    return nullptr;
}

bool parse_cidrs(std::string_view text, std::vector<Cidr>& out)
{
    out.clear();
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        std::size_t slash = entry.find('/');
        std::string address(entry.substr(0, slash));
        unsigned bits = 32;
        if (slash != std::string_view::npos) {
            std::string_view digits = entry.substr(slash + 1);
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || bits > 32)
                return false;
        }
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            return false;
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        out.push_back({ntohl(parsed.s_addr) & mask, mask});
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

bool address_allowed(const std::vector<Cidr>& allowed, in_addr address)
{
    if (allowed.empty())
        return true;
    std::uint32_t host = ntohl(address.s_addr);
    return std::any_of(allowed.begin(), allowed.end(), [host](const Cidr& c) { return (host & c.mask) == c.network; });
}

namespace {

// Re-asks over UDP start soon after the first ask, since an answer on a live network takes
// well under a millisecond, and back off so that a dead target costs few datagrams.
inline constexpr std::int32_t FIRST_RETRY_MS = 50;
inline constexpr std::int32_t LAST_RETRY_MS = 800;

// One metric asked over UDP: its own socket, connected to the target, so that only the
// target's datagrams for this one question reach it, and where its pairing stands.
struct UdpAsk {
    explicit UdpAsk(asio::io_context& loop) : sock(loop) {}
    asio::ip::udp::socket sock;
    std::uint8_t metric = 0;
    bool done = false;
    std::int32_t retry_ms = FIRST_RETRY_MS;
    std::int64_t next_send_ms = 0;
    PendingMessage pending[1] = {};
};

// The loop runs on one thread, so every probe reads into the same buffers.
DatagramBuffer shared_datagram;
std::array<std::uint8_t, PAYLOAD_CAPACITY> shared_payload;

struct Probe {
    Probe(asio::io_context& loop, const ProbeRequest& r, ProbeDone d)
        : request(r), done(std::move(d)), timer(loop), tcp(loop)
    {
    }
    ProbeRequest request;
    ProbeDone done;
    ProbeResult result{};
    bool finished = false;
    asio::steady_timer timer;  // the deadline, and over UDP the next re-ask
    std::vector<std::unique_ptr<UdpAsk>> asks;
    std::size_t open = 0;  // asks not yet answered
    asio::ip::tcp::socket tcp;
    std::array<std::uint8_t, METRIC_COUNT * (HEADER_SIZE + 16)> out{};
    std::size_t out_used = 0;
    std::array<std::uint8_t, METRIC_COUNT> order{};  // the metric each TCP answer is for
    std::size_t tcp_asked = 0;
    std::size_t tcp_answered = 0;
    // Held only while part of a frame waits for the rest, so that a probe waiting on a
    // silent peer holds no buffer.
    std::unique_ptr<StreamBuffer> in;
};

using ProbePtr = std::shared_ptr<Probe>;

void finish(const ProbePtr& p, ProbeEnd end)
{
    if (p->finished)
        return;
    p->finished = true;
    p->result.end = end;
    p->result.success = true;
    for (std::size_t i = 0; i < METRIC_COUNT; ++i)
        if (p->request.asked[i] && !p->result.got[i])
            p->result.success = false;
    boost::system::error_code ignored;
    p->timer.cancel();
    for (auto& ask : p->asks)
        ask->sock.close(ignored);
    p->tcp.close(ignored);
    p->in.reset();
    ProbeDone done = std::move(p->done);
    done(true, p->result);
}

// How an error from the network ends a probe, or false when it is none of the kinds that do.
bool ends_probe(int error, ProbeEnd& end)
{
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
        end = ProbeEnd::REFUSED;
        return true;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:   // a local filter (the unit's IPAddressDeny, a firewall) lets nothing out
    case EACCES:
    case EHOSTDOWN:
    case ENETDOWN:
        end = ProbeEnd::UNREACHABLE;
        return true;
    default:
        return false;
    }
}

std::int64_t now_ms()
{
    return monotonic_ms();
}

void arm_timer(const ProbePtr& p);

// Sends the ask's METRIC_REQ, header datagram then payload datagram. A refusal or an
// unreachable host shows on a send as often as on a receive (the kernel reports the ICMP
// error on the socket's next call): it ends the probe.
bool ask_udp(const ProbePtr& p, UdpAsk& ask)
{
    std::string_view name = METRIC_CATALOGUE[ask.metric].name;
    std::array<std::uint8_t, HEADER_SIZE> header;
    encode_header({static_cast<std::uint8_t>(MessageType::METRIC_REQ), static_cast<std::uint16_t>(name.size())},
                  header);
    int fd = ask.sock.native_handle();
    ProbeEnd end;
    if ((::send(fd, header.data(), header.size(), 0) < 0 && ends_probe(errno, end)) ||
        (::send(fd, name.data(), name.size(), 0) < 0 && ends_probe(errno, end))) {
        finish(p, end);
        return false;
    }
    return true;
}

void wait_udp(const ProbePtr& p, std::size_t a);

// Takes every datagram waiting on ask `a` into its pairing: a METRIC with its value or an
// ERROR (the server does not serve that name) ends the ask; anything else is dropped.
void read_udp(const ProbePtr& p, std::size_t a)
{
    UdpAsk& ask = *p->asks[a];
    int fd = ask.sock.native_handle();
    while (!ask.done) {
        Datagram datagram;
        if (recv_datagram(fd, shared_datagram, datagram) < 0) {
            ProbeEnd end;
            if (ends_probe(errno, end)) {
                finish(p, end);
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            finish(p, ProbeEnd::UNREACHABLE);
            return;
        }
        MessageHeader header;
        ReadOutcome kept = assemble_message(ask.pending, CLIENT_GETS, datagram, now_ms(), header, shared_payload);
        if (kept < 0)
            continue;
        if (header.type == static_cast<std::uint8_t>(MessageType::METRIC)) {
            double value;
            if (!decode_metric(std::span<const std::uint8_t>(shared_payload.data(), static_cast<std::size_t>(kept)),
                               value))
                continue;
            p->result.got[ask.metric] = true;
            p->result.value[ask.metric] = value;
        } else if (header.type != static_cast<std::uint8_t>(MessageType::ERROR)) {
            continue;
        }
        ask.done = true;
        if (--p->open == 0) {
            finish(p, ProbeEnd::ANSWERED);
            return;
        }
    }
    if (!ask.done)
        wait_udp(p, a);
}

void wait_udp(const ProbePtr& p, std::size_t a)
{
    p->asks[a]->sock.async_wait(asio::socket_base::wait_read, [p, a](const boost::system::error_code& error) {
        if (!error && !p->finished)
            read_udp(p, a);
    });
}

// The timer's work: the deadline ends the probe; before it, every UDP ask whose time has
// come is asked again.
void on_timer(const ProbePtr& p)
{
    std::int64_t now = now_ms();
    if (now >= p->request.deadline_ms) {
        finish(p, ProbeEnd::TIMEOUT);
        return;
    }
    for (auto& ask : p->asks) {
        if (ask->done || ask->next_send_ms > now)
            continue;
        if (!ask_udp(p, *ask))
            return;
        ask->retry_ms = std::min(ask->retry_ms * 2, LAST_RETRY_MS);
        ask->next_send_ms = now + ask->retry_ms;
    }
    arm_timer(p);
}

void arm_timer(const ProbePtr& p)
{
    std::int64_t wake = p->request.deadline_ms;
    for (auto& ask : p->asks)
        if (!ask->done)
            wake = std::min(wake, ask->next_send_ms);
    p->timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(wake - now_ms(), 0)));
    p->timer.async_wait([p](const boost::system::error_code& error) {
        if (!error && !p->finished)
            on_timer(p);
    });
}

// Opens a nonblocking socket of `type` connected (UDP) or connecting (TCP) to the target.
// Returns the descriptor, or -1 with errno set.
int open_socket(int type, const sockaddr_in& target, bool& connecting)
{
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    connecting = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        if (errno == EINPROGRESS) {
            connecting = true;
            return fd;
        }
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Reports a probe that could not begin: on the loop, never from inside start_probe.
void cannot_start(asio::io_context& loop, const ProbePtr& p, int error)
{
    p->finished = true;
    asio::post(loop, [p, error] {
        ProbeEnd end = ProbeEnd::UNREACHABLE;
        if (out_of_descriptors(error)) {
            p->done(false, p->result);
            return;
        }
        ends_probe(error, end);
        p->result.end = end;
        p->done(true, p->result);
    });
}

void start_udp(asio::io_context& loop, const ProbePtr& p)
{
    std::int64_t now = now_ms();
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (!p->request.asked[i])
            continue;
        bool connecting;
        int fd = open_socket(SOCK_DGRAM, p->request.target, connecting);
        if (fd < 0) {
            int error = errno;
            boost::system::error_code ignored;
            for (auto& ask : p->asks)
                ask->sock.close(ignored);
            cannot_start(loop, p, error);
            return;
        }
        auto ask = std::make_unique<UdpAsk>(loop);
        boost::system::error_code assigned;
        ask->sock.assign(asio::ip::udp::v4(), fd, assigned);
        if (assigned) {
            ::close(fd);
            boost::system::error_code ignored;
            for (auto& other : p->asks)
                other->sock.close(ignored);
            cannot_start(loop, p, ENOMEM);
            return;
        }
        ask->metric = static_cast<std::uint8_t>(i);
        ask->next_send_ms = now + ask->retry_ms;
        p->asks.push_back(std::move(ask));
    }
    p->open = p->asks.size();
    // The first asks go out on the loop's next turn, where a refusal may end the probe.
    asio::post(loop, [p] {
        for (std::size_t a = 0; a < p->asks.size() && !p->finished; ++a)
            if (ask_udp(p, *p->asks[a]))
                wait_udp(p, a);
        if (!p->finished)
            arm_timer(p);
    });
}

void wait_tcp(const ProbePtr& p);

// Takes every whole answer buffered: a METRIC or an ERROR for each request, in order. An
// answer of another type, or of a length that fits neither, ends the probe.
void read_tcp(const ProbePtr& p)
{
    int fd = p->tcp.native_handle();
    StreamBuffer scratch;
    StreamBuffer& in = p->in ? *p->in : scratch;
    if (!p->in)
        in.start = in.end = in.dropped = 0;
    errno = 0;
    if (fill_buffer(in, fd) < 0) {
        ProbeEnd end;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            wait_tcp(p);
        } else if (errno == 0) {
            finish(p, ProbeEnd::REFUSED);  // closed before every answer came
        } else {
            finish(p, ends_probe(errno, end) ? end : ProbeEnd::UNREACHABLE);
        }
        return;
    }
    MessageHeader header;
    ReadOutcome kept;
    while (p->tcp_answered < p->tcp_asked && (kept = take_frame(in, header, shared_payload)) >= 0) {
        bool value = header.type == static_cast<std::uint8_t>(MessageType::METRIC) && header.length == VALUE_SIZE;
        bool error = header.type == static_cast<std::uint8_t>(MessageType::ERROR) && header.length > 0 &&
                     header.length < PAYLOAD_CAPACITY;
        if (!value && !error) {
            finish(p, ProbeEnd::ANSWERED);
            return;
        }
        std::size_t metric = p->order[p->tcp_answered++];
        if (value) {
            p->result.got[metric] = true;
            p->result.value[metric] =
                decode_value(std::span<const std::uint8_t, VALUE_SIZE>(shared_payload.data(), VALUE_SIZE));
        }
    }
    if (p->tcp_answered == p->tcp_asked) {
        finish(p, ProbeEnd::ANSWERED);
        return;
    }
    // Part of a frame waits for the rest: it is kept until then.
    if (holds_bytes(in) && !p->in) {
        p->in = std::make_unique<StreamBuffer>(in);
    } else if (!holds_bytes(in)) {
        p->in.reset();
    }
    wait_tcp(p);
}

void wait_tcp(const ProbePtr& p)
{
    p->tcp.async_wait(asio::socket_base::wait_read, [p](const boost::system::error_code& error) {
        if (!error && !p->finished)
            read_tcp(p);
    });
}

void send_tcp(const ProbePtr& p)
{
    asio::async_write(p->tcp, asio::buffer(p->out.data(), p->out_used),
                      [p](const boost::system::error_code& error, std::size_t) {
                          if (p->finished)
                              return;
                          ProbeEnd end;
                          if (error)
                              finish(p, ends_probe(error.value(), end) ? end : ProbeEnd::UNREACHABLE);
                          else
                              wait_tcp(p);
                      });
}

void start_tcp(asio::io_context& loop, const ProbePtr& p)
{
    // Every request in one write: the server answers them in the order they came.
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (!p->request.asked[i])
            continue;
        std::string_view name = METRIC_CATALOGUE[i].name;
        encode_header({static_cast<std::uint8_t>(MessageType::METRIC_REQ), static_cast<std::uint16_t>(name.size())},
                      HeaderBytes(p->out.data() + p->out_used, HEADER_SIZE));
        std::memcpy(p->out.data() + p->out_used + HEADER_SIZE, name.data(), name.size());
        p->out_used += HEADER_SIZE + name.size();
        p->order[p->tcp_asked++] = static_cast<std::uint8_t>(i);
    }
    bool connecting;
    int fd = open_socket(SOCK_STREAM, p->request.target, connecting);
    if (fd < 0) {
        cannot_start(loop, p, errno);
        return;
    }
    boost::system::error_code assigned;
    p->tcp.assign(asio::ip::tcp::v4(), fd, assigned);
    if (assigned) {
        ::close(fd);
        cannot_start(loop, p, ENOMEM);
        return;
    }
    arm_timer(p);
    if (!connecting) {
        asio::post(loop, [p] {
            if (!p->finished)
                send_tcp(p);
        });
        return;
    }
    p->tcp.async_wait(asio::socket_base::wait_write, [p](const boost::system::error_code& error) {
        if (error || p->finished)
            return;
        int failure = 0;
        socklen_t len = sizeof failure;
        if (::getsockopt(p->tcp.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &len) < 0)
            failure = errno;
        ProbeEnd end;
        if (failure != 0)
            finish(p, ends_probe(failure, end) ? end : ProbeEnd::UNREACHABLE);
        else
            send_tcp(p);
    });
}

}  // namespace

void start_probe(asio::io_context& loop, const ProbeRequest& request, ProbeDone done)
{
    auto p = std::make_shared<Probe>(loop, request, std::move(done));
    if (request.transport == Transport::UDP)
        start_udp(loop, p);
    else
        start_tcp(loop, p);
}
