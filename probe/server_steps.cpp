#include "probe/server_steps.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <ctime>

namespace {

// How a carriage writes a message in a failure's text.
struct Quote {
    std::string layout;  // the layout expected, as the carriage carries it
    std::string came;    // the message that came
    std::string bytes;   // the bytes shown beside a value out of its band
};

// Whether `payload` is laid out as a PUSH of `name`: n, the name, 8 value bytes.
bool push_layout_of(std::string_view name, const Bytes& payload)
{
    return payload.size() == name.size() + 9 && payload[0] == name.size() &&
           std::equal(name.begin(), name.end(), payload.begin() + 1);
}

// A METRIC answering METRIC_REQ `name`: 8 value bytes, the value in the name's band.
bool judge_metric(Run& run, std::string_view name, std::uint8_t type, const Bytes& payload, const std::string& what,
                  const Quote& q, double* value)
{
    if (type != 0x04 || payload.size() != 8)
        return run.fail(what, q.layout, q.came);
    std::string why;
    double v = value_in(payload);
    if (!in_band(name, v, why))
        return run.fail("the value of '" + std::string(name) +
                            "', read as a binary64 least significant byte first, is one the catalogue gives",
                        std::string(name) + "'s band, at most two decimals", q.bytes + ": " + why);
    if (value)
        *value = v;
    return true;
}

// A PUSH of `name`: 06, length n + 9, n, the name, a value in its band.
bool judge_push(Run& run, std::string_view name, std::uint8_t type, const Bytes& payload, const std::string& what,
                const Quote& q)
{
    if (type != 0x06 || !push_layout_of(name, payload))
        return run.fail(what, q.layout, q.came);
    std::string why;
    if (!in_band(name, value_in(std::span(payload).subspan(1 + name.size())), why))
        return run.fail("a pushed value is one the catalogue gives", std::string(name) + "'s band", why);
    return true;
}

// A message from the stream as a failure shows it: its bytes and what they read as.
std::string stream_shown(const Bytes& got)
{
    return hex_of(got) + " (" + describe_stream(got) + ")";
}

// The header a PUSH of `name` comes with, then how its payload is laid out.
std::string datagram_push_layout(std::string_view name, const char* payload)
{
    return "06 00 " + hex_of(Bytes{static_cast<std::uint8_t>(name.size() + 9)}) + " | " + payload;
}

}  // namespace

std::function<void(Run&)> connected(const Server& s, std::function<void(Run&, StreamPeer&)> body)
{
    return [target = s.target, body = std::move(body)](Run& run) {
        StreamPeer c;
        if (stream_connect(run, c, target, "tcp 1"))
            body(run, c);
    };
}

bool open_peer(Run& run, const Server& s, DatagramPeer& peer, std::string label)
{
    return datagram_open(run, peer, s.target, std::move(label));
}

std::function<void(Run&)> with_peer(const Server& s, std::function<void(Run&, DatagramPeer&)> body)
{
    return [s, body = std::move(body)](Run& run) {
        DatagramPeer a;
        if (open_peer(run, s, a, "udp A"))
            body(run, a);
    };
}

void Carriage::send(const Bytes& message)
{
    if (stream != nullptr)
        stream_send(run, *stream, message);
    else
        datagram_message(run, *datagram, message);
}

bool Carriage::metric(std::string_view name, double* value)
{
    return stream != nullptr ? stream_metric(run, *stream, name, value) : datagram_metric(run, *datagram, name, value);
}

bool Carriage::unknown_metric(std::string_view what)
{
    if (stream != nullptr)
        return stream_expect(run, *stream, UNKNOWN_METRIC, what);
    return datagram_expect(run, *datagram, {Bytes{0xFF, 0x00, 0x0E}, text_of("Unknown metric")}, what);
}

std::function<void(Run&)> over_carriage(const Server& s, std::function<void(Carriage&)> body)
{
    if (s.dgram)
        return with_peer(s, [body](Run& run, DatagramPeer& a) {
            Carriage c{run, nullptr, &a};
            body(c);
        });
    return connected(s, [body](Run& run, StreamPeer& p) {
        Carriage c{run, &p, nullptr};
        body(c);
    });
}

void ServerCases::twin(const char* tcp_id, const char* udp_id, Group g, Level level, const char* rule,
                       const char* section, std::function<void(Carriage&)> body)
{
    add(s.dgram ? udp_id : tcp_id, g, level, rule, section, !s.dgram && tcp_alone(), over_carriage(s, std::move(body)));
}

std::int64_t calendar_now()
{
    return static_cast<std::int64_t>(std::time(nullptr)) % 100000;
}

void judge_uptime(Run& run, const sockaddr_in& target, std::int64_t now, double v)
{
    double gap = std::fabs(v - static_cast<double>(now));
    if (target.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && gap > 5 && gap < 99995)
        run.fail("uptime follows the calendar clock: seconds since the epoch, modulo 100000",
                 std::to_string(now) + " within 5 s", std::to_string(static_cast<long long>(v)));
}

void judge_uptime_advanced(Run& run, double first, double second, std::int64_t waited_ms)
{
    // Modulo 100000 the clock may wrap between the two readings.
    double advanced = std::fmod(second - first + 100000.0, 100000.0);
    double waited = static_cast<double>(waited_ms) / 1000.0;
    if (advanced < std::floor(waited) - 1 || advanced > std::ceil(waited) + 1)
        run.fail("uptime advances with the calendar clock",
                 "a second reading " + std::to_string(static_cast<long long>(std::floor(waited))) + " to " +
                     std::to_string(static_cast<long long>(std::ceil(waited))) + " s on from the first",
                 std::to_string(static_cast<long long>(first)) + ", then " + std::to_string(static_cast<long long>(second)) +
                     " " + std::to_string(waited_ms) + " ms later");
}

std::vector<std::string> case_variants()
{
    std::vector<std::string> names;
    for (std::string_view name : CATALOGUE_NAMES) {
        std::string upper(name);
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names.push_back(upper);
        for (std::size_t i = 0; i < name.size(); ++i) {
            std::string one(name);
            one[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(one[i])));
            names.push_back(one);
        }
    }
    return names;
}

bool stream_metric(Run& run, StreamPeer& peer, std::string_view name, double* value)
{
    std::uint8_t type;
    Bytes payload;
    std::string what = "METRIC_REQ '" + std::string(name) + "' is answered with METRIC and 8 value bytes";
    if (!stream_frame(run, peer, type, payload, what))
        return false;
    Bytes got = frame_of(type, payload);
    return judge_metric(run, name, type, payload, what, {"04 00 08 and 8 value bytes", stream_shown(got), hex_of(got)}, value);
}

bool stream_push(Run& run, StreamPeer& peer, std::string_view name, int timeout_ms, std::int64_t* at)
{
    std::uint8_t type;
    Bytes payload;
    std::string what = "a PUSH of '" + std::string(name) + "' comes";
    if (!stream_frame(run, peer, type, payload, what, timeout_ms))
        return false;
    if (at)
        *at = clock_ms();
    Bytes head = frame_of(0x06, cat(Bytes{static_cast<std::uint8_t>(name.size())}, text_of(name)));
    head[2] = static_cast<std::uint8_t>(name.size() + 9);
    return judge_push(run, name, type, payload, what,
                      {hex_of(head) + " and 8 value bytes", stream_shown(frame_of(type, payload)), ""});
}

bool datagram_metric(Run& run, DatagramPeer& peer, std::string_view name, double* value, int timeout_ms)
{
    std::uint8_t type;
    Bytes payload;
    std::string what = "METRIC_REQ '" + std::string(name) + "' is answered with METRIC: 04 00 08, then an 8-byte datagram";
    if (!datagram_message_in(run, peer, type, payload, what, timeout_ms))
        return false;
    return judge_metric(run, name, type, payload, what,
                        {"04 00 08 | 8 value bytes", hex_of(frame_of(type, payload)), hex_of(payload)}, value);
}

bool datagram_push(Run& run, DatagramPeer& peer, std::string_view name, int timeout_ms, std::int64_t* at)
{
    std::uint8_t type;
    Bytes payload;
    std::string what = "a PUSH of '" + std::string(name) + "' comes as a header datagram and a payload datagram";
    if (!datagram_message_in(run, peer, type, payload, what, timeout_ms))
        return false;
    if (at)
        *at = clock_ms();
    std::string layout = datagram_push_layout(name, "n, '") + std::string(name) + "', 8 value bytes";
    return judge_push(run, name, type, payload, what,
                      {layout, hex_of(frame_of(type, payload)) + " (" + describe_message(type, payload) + ")", ""});
}

bool quiet_then_serving(Run& run, DatagramPeer& peer, std::string_view what)
{
    if (!datagram_quiet(run, peer, 300, what))
        return false;
    datagram_send(run, peer, PING);
    return datagram_expect(run, peer, {PONG}, "the server goes on serving");
}

bool count_pushes(Run& run, DatagramPeer& peer, std::string_view name, int ms, int& count)
{
    std::int64_t end = clock_ms() + ms;
    count = 0;
    for (;;) {
        std::int64_t left = end - clock_ms();
        if (left <= 0)
            return true;
        Bytes head;
        if (!datagram_recv(run, peer, head, static_cast<int>(left)))
            return true;
        Bytes payload;
        if (head.size() != 3 || head[0] != 0x06 || !datagram_recv(run, peer, payload, STEP_MS) || !push_layout_of(name, payload))
            return run.fail("every datagram is part of a PUSH of '" + std::string(name) + "'",
                            datagram_push_layout(name, "its payload"), hex_of(head) + " | " + hex_of(payload));
        ++count;
    }
}

void drain(Run& run, DatagramPeer& peer)
{
    Bytes drop;
    while (datagram_recv(run, peer, drop, 0)) {
    }
}
