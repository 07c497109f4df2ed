#include "exporter/probe.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <queue>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

// An ask's slot before its socket joins the UDP engine's set.
inline constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();

// One metric asked over UDP: its own socket, connected to the target, so that only the
// target's datagrams for this one question reach it, and where its pairing stands. The
// socket sits in the UDP engine's set under `slot` while it is in the set. `port` is the
// socket's local port for this ask (network order): a datagram sent to any other is none
// of this ask's.
struct UdpAsk {
    int fd = -1;
    std::uint16_t port = 0;
    std::uint32_t slot = NO_SLOT;
    std::uint8_t metric = 0;
    bool done = false;
    std::int32_t retry_ms = FIRST_RETRY_MS;
    std::int64_t next_send_ms = 0;
    PendingMessage pending[1] = {};
};

// The loop runs on one thread, so every probe reads into the same buffers. A metric's
// header and payload datagrams usually wait together: one receive takes both.
inline constexpr std::size_t UDP_BATCH = 4;
std::array<DatagramBuffer, UDP_BATCH> shared_datagrams;
std::array<std::uint8_t, PAYLOAD_CAPACITY> shared_payload;

struct Probe {
    Probe(asio::io_context& loop, const ProbeRequest& r, ProbeDone d)
        : loop(loop), request(r), done(std::move(d)), timer(loop), tcp(loop)
    {
    }
    ~Probe()
    {
        for (std::size_t a = 0; a < ask_count; ++a)
            if (asks[a].fd >= 0)
                ::close(asks[a].fd);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    asio::io_context& loop;
    ProbeRequest request;
    ProbeDone done;
    ProbeResult result{};
    bool finished = false;
    asio::steady_timer timer;  // the deadline over TCP (the UDP engine keeps UDP's)
    std::array<UdpAsk, METRIC_COUNT> asks{};
    std::size_t ask_count = 0;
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

void read_udp(const ProbePtr& p, std::size_t a);
void on_udp_timer(const ProbePtr& p);

// The local port `fd` is bound to (network order), or 0 when it has none or cannot be told.
std::uint16_t local_port(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0 || local.sin_family != AF_INET)
        return 0;
    return local.sin_port;
}

// Dissolves a UDP socket's connection. A socket never bound by hand lets its port go with
// it: from then on no datagram can reach the socket, and its next connect binds it anew.
bool disconnect(int fd)
{
    sockaddr_in none{};
    none.sin_family = AF_UNSPEC;
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&none), sizeof none) == 0;
}

// Throws away what waits on a disconnected socket: datagrams that came before it let its
// port go, and an error reported for its last target (a receive returns it, and clears it).
void discard_waiting(int fd)
{
    std::uint8_t byte;
    for (int i = 0; i < 64; ++i)
        if (::recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
}

// Sockets of asks that have ended are kept, disconnected, for later asks, at most this many:
// a socket made and closed costs the kernel more than all the rest of its ask.
inline constexpr std::size_t SPARE_SOCKETS = 256;

// The UDP side of every probe on one loop. The asks' sockets live in one epoll set of its
// own, which the loop watches as a single descriptor: a socket costs one epoll_ctl to join
// it and one to leave, and the loop's reactor never sees it. Most asks are answered before
// they would join.
// An event names its socket by slot and generation, so that one for a socket given back
// meanwhile (its probe ended earlier in the same batch) finds its slot moved on and is
// dropped. One timer serves every probe's re-asks and deadline: each probe keeps one entry,
// when it next needs waking, in a queue by time; the timer is set again only when an entry
// comes earlier than the time it is set for, and the entries of probes that have ended
// are dropped as they come up.
//
// A socket whose ask has ended is disconnected, which lets its port go, and kept among the
// spares; a later ask takes the longest-kept spare, discards what waited on it, and connects
// it to its target, which binds it to a new port, never the one it had. Each datagram
// carries the port it was sent to (IP_RECVORIGDSTADDR), and an ask takes only those sent to
// its socket's present port: a late answer to the socket's earlier ask, even one queued in
// the instant before its port went, is dropped, so that a spare takes no more from the past
// than a new socket could.
class UdpEngine : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit UdpEngine(asio::io_context& loop) : asio::execution_context::service(loop), set_(loop), timer_(loop) {}

    // Opens the set the first time. Returns false with errno set when it cannot.
    bool open()
    {
        if (set_.is_open())
            return true;
        int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0)
            return false;
        boost::system::error_code error;
        set_.assign(fd, error);
        if (!error)
            set_.non_blocking(true, error);
        if (error) {
            boost::system::error_code ignored;
            set_.close(ignored);
            errno = ENOMEM;
            return false;
        }
        return true;
    }

    // Gives `ask` a socket connected to `target`: a spare, or a new one. Returns false with
    // errno set when it cannot.
    bool take_socket(const sockaddr_in& target, UdpAsk& ask)
    {
        while (!spares_.empty()) {
            Spare spare = spares_.front();
            spares_.pop_front();
            discard_waiting(spare.fd);
            // A connect binds a port at random: one that comes back the same is let go again.
            for (int tries = 0; tries < 4; ++tries) {
                if (::connect(spare.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
                    int error = errno;
                    ::close(spare.fd);
                    errno = error;
                    return false;
                }
                std::uint16_t port = local_port(spare.fd);
                if (port != 0 && port != spare.port) {
                    ask.fd = spare.fd;
                    ask.port = port;
                    return true;
                }
                if (!disconnect(spare.fd))
                    break;
            }
            ::close(spare.fd);
        }
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        int on = 1;
        if (::setsockopt(fd, IPPROTO_IP, IP_RECVORIGDSTADDR, &on, sizeof on) < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        ask.port = local_port(fd);
        if (ask.port == 0) {
            ::close(fd);
            errno = ENOBUFS;
            return false;
        }
        ask.fd = fd;
        return true;
    }

    // Takes back the socket of an ask that has ended: out of the set, disconnected and kept
    // among the spares while there is room, else closed.
    void give_back(UdpAsk& ask)
    {
        if (ask.slot != NO_SLOT) {
            epoll_event unused{};
            bool left = ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, ask.fd, &unused) == 0;
            release(ask.slot);
            ask.slot = NO_SLOT;
            if (!left) {
                ::close(ask.fd);
                ask.fd = -1;
                return;
            }
        }
        if (spares_.size() < SPARE_SOCKETS && ask.port != 0 && disconnect(ask.fd))
            spares_.push_back({ask.fd, ask.port});
        else
            ::close(ask.fd);
        ask.fd = -1;
    }

    // Puts ask `a` of `p` into the set. Returns false with errno set when it cannot.
    bool add(const ProbePtr& p, std::size_t a)
    {
        std::uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            index = static_cast<std::uint32_t>(slots_.size());
            slots_.push_back({});
        }
        Slot& slot = slots_[index];
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = std::uint64_t{slot.generation} << 32 | index;
        if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, p->asks[a].fd, &event) < 0) {
            int error = errno;
            free_.push_back(index);
            errno = error;
            return false;
        }
        slot.probe = p;
        slot.ask = static_cast<std::uint8_t>(a);
        p->asks[a].slot = index;
        ++in_use_;
        watch();
        return true;
    }

    // Lets go of a slot whose socket has been closed.
    void release(std::uint32_t index)
    {
        Slot& slot = slots_[index];
        slot.probe.reset();
        ++slot.generation;
        free_.push_back(index);
        --in_use_;
    }

    // Wakes `p` at `at_ms` (monotonic_ms), unless it has ended by then.
    void wake_at(const ProbePtr& p, std::int64_t at_ms)
    {
        wakes_.push({at_ms, p});
        if (at_ms < timer_at_)
            arm(at_ms);
    }

    void shutdown() override
    {
        boost::system::error_code ignored;
        timer_.cancel();
        set_.close(ignored);
        slots_.clear();
        free_.clear();
        wakes_ = {};
        for (const Spare& spare : spares_)
            ::close(spare.fd);
        spares_.clear();
    }

private:
    struct Slot {
        ProbePtr probe;
        std::uint32_t generation = 0;
        std::uint8_t ask = 0;
    };
    struct Spare {
        int fd;
        std::uint16_t port;  // the one it had: it is not given it again
    };
    struct Wake {
        std::int64_t at_ms;
        std::weak_ptr<Probe> probe;
        bool operator>(const Wake& other) const { return at_ms > other.at_ms; }
    };

    void watch()
    {
        if (watching_ || in_use_ == 0)
            return;
        watching_ = true;
        set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& error) {
            watching_ = false;
            if (error)
                return;
            try {
                take_events();
            } catch (...) {
                watch();
                throw;
            }
            watch();
        });
    }

    void take_events()
    {
        epoll_event events[64];
        int n;
        do {
            n = ::epoll_wait(set_.native_handle(), events, 64, 0);
            for (int i = 0; i < n; ++i) {
                auto index = static_cast<std::uint32_t>(events[i].data.u64);
                auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
                if (index >= slots_.size() || slots_[index].generation != generation || !slots_[index].probe)
                    continue;
                ProbePtr p = slots_[index].probe;  // the slot may be let go while it reads
                if (!p->finished)
                    read_udp(p, slots_[index].ask);
            }
        } while (n == 64);
    }

    void arm(std::int64_t at_ms)
    {
        timer_at_ = at_ms;
        timer_.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(at_ms - monotonic_ms(), 0)));
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (error)
                return;
            timer_at_ = NEVER;
            try {
                take_wakes();
            } catch (...) {
                rearm();
                throw;
            }
            rearm();
        });
    }

    void rearm()
    {
        if (!wakes_.empty() && wakes_.top().at_ms < timer_at_)
            arm(wakes_.top().at_ms);
    }

    void take_wakes()
    {
        std::int64_t now = monotonic_ms();
        while (!wakes_.empty() && wakes_.top().at_ms <= now) {
            ProbePtr p = wakes_.top().probe.lock();
            wakes_.pop();
            if (p && !p->finished)
                on_udp_timer(p);
        }
    }

    static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();
    asio::posix::stream_descriptor set_;
    asio::steady_timer timer_;
    std::int64_t timer_at_ = NEVER;
    bool watching_ = false;
    std::size_t in_use_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::priority_queue<Wake, std::vector<Wake>, std::greater<>> wakes_;
    std::deque<Spare> spares_;
};

asio::execution_context::id UdpEngine::id;

UdpEngine& udp_engine(asio::io_context& loop)
{
    return asio::use_service<UdpEngine>(loop);
}

// Gives the probe's UDP sockets back to the engine.
void close_asks(const ProbePtr& p)
{
    if (p->ask_count == 0)
        return;
    UdpEngine& engine = udp_engine(p->loop);
    for (std::size_t a = 0; a < p->ask_count; ++a)
        if (p->asks[a].fd >= 0)
            engine.give_back(p->asks[a]);
}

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
    close_asks(p);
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

// Sends the ask's METRIC_REQ, header datagram and payload datagram in one call. A refusal
// or an unreachable host shows on a send as often as on a receive (the kernel reports the
// ICMP error on the socket's next call): it ends the probe. Should the error come between
// the two datagrams, the batch stops after the header and drops the error; the payload
// then goes alone, so that its send, or the error its own datagram brings, reports it.
bool ask_udp(const ProbePtr& p, UdpAsk& ask)
{
    std::string_view name = METRIC_CATALOGUE[ask.metric].name;
    std::uint8_t header[HEADER_SIZE];
    encode_header({static_cast<std::uint8_t>(MessageType::METRIC_REQ), static_cast<std::uint16_t>(name.size())},
                  header);
    // The socket layer takes non-const pointers but writes through neither for a send.
    iovec pieces[2] = {{header, HEADER_SIZE}, {const_cast<char*>(name.data()), name.size()}};
    mmsghdr datagrams[2] = {};
    for (std::size_t i = 0; i < 2; ++i) {
        datagrams[i].msg_hdr.msg_iov = &pieces[i];
        datagrams[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    do
        sent = ::sendmmsg(ask.fd, datagrams, 2, 0);
    while (sent < 0 && errno == EINTR);
    ProbeEnd end;
    if ((sent < 0 && ends_probe(errno, end)) ||
        (sent == 1 && ::send(ask.fd, name.data(), name.size(), 0) < 0 && ends_probe(errno, end))) {
        finish(p, end);
        return false;
    }
    return true;
}

// Receives in one call up to UDP_BATCH datagrams waiting on the ask's socket, into the
// shared buffers, and keeps those sent to the port the socket holds for this ask: each
// datagram tells where it was sent, and one that does not is dropped. Returns how many were
// kept (0 when none of those received was), or -1 when none came or the receive failed.
int receive_answers(const UdpAsk& ask, Datagram (&got)[UDP_BATCH])
{
    int n = recv_batch(ask.fd, shared_datagrams, got);
    int kept = 0;
    for (int i = 0; i < n; ++i)
        if (got[i].to_port == ask.port)
            got[kept++] = got[i];
    return n < 0 ? -1 : kept;
}

// Takes every datagram waiting on ask `a` into its pairing: a METRIC with its value or an
// ERROR (the server does not serve that name) ends the ask; anything else is dropped. The
// engine calls it again when more datagrams come.
void read_udp(const ProbePtr& p, std::size_t a)
{
    UdpAsk& ask = p->asks[a];
    while (!ask.done) {
        Datagram got[UDP_BATCH];
        int n = receive_answers(ask, got);
        if (n < 0) {
            ProbeEnd end;
            if (ends_probe(errno, end)) {
                finish(p, end);
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            finish(p, ProbeEnd::UNREACHABLE);
            return;
        }
        for (int i = 0; i < n && !ask.done; ++i) {
            MessageHeader header;
            ReadOutcome kept = assemble_message(ask.pending, CLIENT_GETS, got[i], now_ms(), header, shared_payload);
            if (kept < 0)
                continue;
            if (header.type == static_cast<std::uint8_t>(MessageType::METRIC)) {
                double value;
                if (!decode_metric(
                        std::span<const std::uint8_t>(shared_payload.data(), static_cast<std::size_t>(kept)), value))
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
    }
}

// When the probe next needs waking: its deadline, or an open ask's next re-ask if sooner.
std::int64_t next_wake(const ProbePtr& p)
{
    std::int64_t wake = p->request.deadline_ms;
    for (std::size_t a = 0; a < p->ask_count; ++a)
        if (!p->asks[a].done)
            wake = std::min(wake, p->asks[a].next_send_ms);
    return wake;
}

// A number from -`limit` to `limit`, spread evenly enough to part probes that began
// together (xorshift; the loop has one thread).
std::int32_t spread_percent(std::int32_t limit)
{
    static std::uint32_t state = static_cast<std::uint32_t>(monotonic_us()) | 1u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<std::int32_t>(state % static_cast<std::uint32_t>(2 * limit + 1)) - limit;
}

// The engine's timer for a UDP probe: the deadline ends it; before it, every ask whose time
// has come is asked again.
void on_udp_timer(const ProbePtr& p)
{
    std::int64_t now = now_ms();
    if (now >= p->request.deadline_ms) {
        finish(p, ProbeEnd::TIMEOUT);
        return;
    }
    // The asks of many silent targets begun together would otherwise go out together for
    // ever, in bursts that hold up the live ones: each wait after the first is a quarter
    // more or less, at random (the same for every ask of the probe, which keeps them to
    // one wake).
    std::int32_t spread = spread_percent(25);
    for (std::size_t a = 0; a < p->ask_count; ++a) {
        UdpAsk& ask = p->asks[a];
        if (ask.done || ask.next_send_ms > now)
            continue;
        if (!ask_udp(p, ask))
            return;
        ask.retry_ms = std::min(ask.retry_ms * 2, LAST_RETRY_MS);
        ask.next_send_ms = now + ask.retry_ms + ask.retry_ms * spread / 100;
    }
    udp_engine(p->loop).wake_at(p, next_wake(p));
}

// The deadline of a TCP probe.
void arm_timer(const ProbePtr& p)
{
    p->timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(p->request.deadline_ms - now_ms(), 0)));
    p->timer.async_wait([p](const boost::system::error_code& error) {
        if (!error && !p->finished)
            finish(p, ProbeEnd::TIMEOUT);
    });
}

// Opens a nonblocking socket of `type` connected (UDP) or connecting (TCP) to the target
// (the UDP engine opens the asks' own).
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

// Takes the answers that have come, then puts every ask still open into the engine's set,
// which reports at once the datagrams that came meanwhile.
void watch_asks(const ProbePtr& p)
{
    for (std::size_t a = 0; a < p->ask_count && !p->finished; ++a)
        read_udp(p, a);
    UdpEngine& engine = udp_engine(p->loop);
    for (std::size_t a = 0; a < p->ask_count && !p->finished; ++a) {
        if (p->asks[a].done)
            continue;
        if (!engine.add(p, a)) {
            // Without a place in the set the ask would wait unheard: like a probe that
            // finds no descriptors, it is answered as one that could not run.
            p->finished = true;
            close_asks(p);
            ProbeDone done = std::move(p->done);
            done(false, p->result);
            return;
        }
    }
}

void start_udp(asio::io_context& loop, const ProbePtr& p)
{
    UdpEngine& engine = udp_engine(loop);
    if (!engine.open()) {
        cannot_start(loop, p, errno);
        return;
    }
    std::int64_t now = now_ms();
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (!p->request.asked[i])
            continue;
        UdpAsk& ask = p->asks[p->ask_count];
        if (!engine.take_socket(p->request.target, ask)) {
            int error = errno;
            close_asks(p);
            cannot_start(loop, p, error);
            return;
        }
        ++p->ask_count;
        ask.metric = static_cast<std::uint8_t>(i);
        ask.next_send_ms = now + ask.retry_ms;
    }
    p->open = p->ask_count;
    // The first asks go out on the loop's next turn, where a refusal may end the probe.
    asio::post(loop, [p] {
        for (std::size_t a = 0; a < p->ask_count && !p->finished; ++a)
            ask_udp(p, p->asks[a]);
        if (p->finished)
            return;
        udp_engine(p->loop).wake_at(p, next_wake(p));
        // The answers are looked for once the loop has done what else waits: on a busy loop
        // most have come by then, and an ask answered costs its socket no place in the set.
        asio::post(p->loop, [p] { watch_asks(p); });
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
