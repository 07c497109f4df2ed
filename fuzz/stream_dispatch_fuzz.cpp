// Stream reading and the stream servers' dispatch: arbitrary bytes arriving in arbitrary
// chunks through the buffered frame reader and one server's whole conversation.
//
// A plain walk over the bytes says which frames they hold (header, announced length, the
// PAYLOAD_CAPACITY - 1 bytes a receiver keeps at most) and what each server answers. Then:
//   1. The chunks go one by one through fill_buffer and take_frame: every frame comes out
//      exactly as the walk has it, in order, nothing more; between reads the buffer holds no
//      more than one frame's kept front; the end of the stream leaves only a frame that was
//      never whole. For gauged-watch each frame also goes through its dispatch with a
//      subscription state that must match the walk's after every frame, and a push is tried
//      whenever the timer would be armed: one PUSH for a known name, nothing otherwise.
//   2. The same chunks reach the server's handle_client over a socket pair while the
//      answers are read: exactly one answer per frame that gets one, in order, with the
//      right type and payload (METRIC values within their metric's band). gauged-watch may
//      push in between when a short interval runs out; a PUSH must then carry a name that a
//      SUBSCRIBE stored.
// Sequenced-packet socket pairs keep each chunk a read of its own.
//
// Input: [server: 0 single, 1 spawn, 2 watch (mod 3)][chunking][the stream's bytes].
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servers/stream/handlers.h"
#include "wire/metric.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

enum class Server { single, spawn, watch };

struct Frame {
    std::uint8_t type;
    std::uint16_t length;
    std::vector<std::uint8_t> kept;
};

struct Message {
    std::uint8_t type;
    std::vector<std::uint8_t> payload;
};

// The walk: every whole frame the bytes hold; a trailing frame that never completes is left out.
std::vector<Frame> frames_in(const std::uint8_t* data, std::size_t size)
{
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (size - at >= HEADER_SIZE) {
        std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
        if (size - at - HEADER_SIZE < length)
            break;
        std::size_t kept = length < PAYLOAD_CAPACITY ? length : PAYLOAD_CAPACITY - 1;
        const std::uint8_t* payload = data + at + HEADER_SIZE;
        frames.push_back({data[at], static_cast<std::uint16_t>(length), {payload, payload + kept}});
        at += HEADER_SIZE + length;
    }
    return frames;
}

// A name as the servers use it: the kept bytes up to the first zero byte.
std::string as_name(const std::uint8_t* bytes, std::size_t n)
{
    if (n == 0)
        return {};
    const void* zero = std::memchr(bytes, 0, n);
    return {reinterpret_cast<const char*>(bytes), zero ? static_cast<const std::uint8_t*>(zero) - bytes : n};
}

bool known_metric(const std::string& name)
{
    return find_metric(name) != nullptr;
}

void check_value(const std::string& name, const std::vector<std::uint8_t>& eight)
{
    check(eight.size() == VALUE_SIZE);
    double v = decode_value(std::span<const std::uint8_t, VALUE_SIZE>(eight.data(), VALUE_SIZE));
    const MetricInfo* m = find_metric(name);
    if (m == nullptr)
        return;
    check(v >= m->low - 1e-9 && v <= m->high + 1e-9);
    if (m->decimals == 0)
        check(v == std::floor(v));
}

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// The subscription the walk expects gauged-watch to hold.
struct Subscription {
    bool subscribed = false;
    std::uint32_t interval_ms = 0;
    std::string name;
};

// What the server answers to `f`, if anything; SUBSCRIBE and UNSUB move `sub` for gauged-watch.
// For METRIC the payload is left empty: the value is checked against its band instead.
std::optional<Message> answer_to(Server server, const Frame& f, Subscription& sub, std::vector<std::string>& stored)
{
    switch (f.type) {
    case 0x01:
        return Message{0x02, {}};
    case 0x03:
        if (known_metric(as_name(f.kept.data(), f.kept.size())))
            return Message{0x04, {}};
        return Message{0xFF, bytes_of(UNKNOWN_METRIC_TEXT)};
    case 0x05:
        if (server != Server::watch)
            break;
        if (!f.kept.empty() && f.kept.size() >= std::size_t{f.kept[0]} + 5) {
            std::size_t n = f.kept[0];
            if (n <= MAX_SUB_NAME)
                sub.name = as_name(f.kept.data() + 1, n);
            const std::uint8_t* v = f.kept.data() + 1 + n;
            sub.interval_ms = std::uint32_t{v[0]} << 24 | std::uint32_t{v[1]} << 16 | std::uint32_t{v[2]} << 8 | v[3];
            sub.subscribed = true;
            stored.push_back(sub.name);
        }
        return std::nullopt;
    case 0x07:
        if (server != Server::watch)
            break;
        sub.subscribed = false;
        return std::nullopt;
    }
    return Message{0xFF, bytes_of(UNKNOWN_TYPE_TEXT)};
}

void check_answer(const Message& got, const Message& want, const Frame& f)
{
    check(got.type == want.type);
    if (want.type == 0x04)
        check_value(as_name(f.kept.data(), f.kept.size()), got.payload);
    else
        check(got.payload == want.payload);
}

// Splits one received record into a message: each send_message is one record.
Message as_message(const std::uint8_t* record, std::size_t n)
{
    check(n >= HEADER_SIZE);
    MessageHeader h = decode_header(std::span<const std::uint8_t, HEADER_SIZE>(record, HEADER_SIZE));
    check(h.length == n - HEADER_SIZE);
    return {h.type, {record + HEADER_SIZE, record + n}};
}

void check_push(const Message& m, const std::vector<std::string>& stored)
{
    check(m.type == 0x06);
    PushMessage push;
    check(decode_push(m.payload, push));
    check(m.payload.size() == push.name.size() + 9);
    std::string name(push.name);
    check(known_metric(name));
    bool was_stored = false;
    for (const auto& s : stored)
        was_stored = was_stored || s == name;
    check(was_stored);
    check_value(name, {m.payload.begin() + 1 + static_cast<std::ptrdiff_t>(name.size()), m.payload.end()});
}

// Chunk sizes from the chunking byte: a bound and a small generator, so the mutator moves
// between byte-by-byte arrival and large reads with one byte.
std::vector<std::size_t> chunk_sizes(std::uint8_t chunking, std::size_t total)
{
    static constexpr std::size_t bounds[] = {1, 2, 3, 5, 16, 64, 512};
    std::size_t bound = bounds[chunking % std::size(bounds)];
    std::uint32_t state = 0x9E3779B9u ^ chunking;
    std::vector<std::size_t> sizes;
    for (std::size_t left = total; left > 0;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::size_t n = std::min(left, 1 + state % bound);
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int fds[2];
        check(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair()
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
};

void send_record(int fd, const std::uint8_t* bytes, std::size_t n)
{
    check(::send(fd, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
}

// Part 1: the reader alone, chunk by chunk, and gauged-watch's dispatch frame by frame.
void read_in_chunks(Server server, const std::uint8_t* data, const std::vector<std::size_t>& sizes,
                    const std::vector<Frame>& frames)
{
    Pair stream, answers;
    StreamBuffer in{};
    MessageHeader header{};
    std::uint8_t payload[PAYLOAD_CAPACITY];
    watch::SubscriptionState state{};
    Subscription sub;
    std::vector<std::string> stored;
    std::size_t next = 0, at = 0;

    auto take_every_frame = [&] {
        for (ReadOutcome kept; (kept = take_frame(in, header, payload)) >= 0;) {
            check(next < frames.size());
            const Frame& f = frames[next++];
            check(header.type == f.type && header.length == f.length);
            check(static_cast<std::size_t>(kept) == f.kept.size());
            check(std::equal(f.kept.begin(), f.kept.end(), payload));
            if (server != Server::watch)
                continue;

            std::optional<Message> want = answer_to(server, f, sub, stored);
            check(watch::handle_message(answers.a, header, payload, static_cast<std::size_t>(kept), state,
                                        "127.0.0.1") == 0);
            check(state.subscribed == sub.subscribed && std::memchr(state.metric_name, 0, sizeof state.metric_name));
            check(state.metric_name == sub.name && (stored.empty() || state.interval_ms == sub.interval_ms));
            std::uint8_t record[HEADER_SIZE + PAYLOAD_CAPACITY];
            ssize_t n = ::recv(answers.b, record, sizeof record, MSG_DONTWAIT);
            check(want.has_value() == (n > 0));
            if (want)
                check_answer(as_message(record, static_cast<std::size_t>(n)), *want, f);

            if (sub.subscribed && sub.interval_ms != 0) {
                check(watch::push_metric(answers.a, state, "127.0.0.1") == 0);
                n = ::recv(answers.b, record, sizeof record, MSG_DONTWAIT);
                check(known_metric(sub.name) == (n > 0));
                if (n > 0)
                    check_push(as_message(record, static_cast<std::size_t>(n)), stored);
            }
        }
        // Between reads: at most the kept front of the one frame not yet whole.
        check(in.start <= in.end && in.end <= sizeof in.bytes);
        check(in.end - in.start < HEADER_SIZE + PAYLOAD_CAPACITY);
    };

    for (std::size_t n : sizes) {
        send_record(stream.a, data + at, n);
        at += n;
        check(fill_buffer(in, stream.b) == static_cast<ReadOutcome>(n));
        take_every_frame();
    }
    ::close(stream.a);
    stream.a = -1;
    check(fill_buffer(in, stream.b) == -1);
    check(next == frames.size());
}

// Part 2: the server's whole conversation on a socket pair.
void converse(Server server, const std::uint8_t* data, const std::vector<std::size_t>& sizes,
              const std::vector<Frame>& frames)
{
    Pair pair;
    std::thread writer([&] {
        std::size_t at = 0;
        for (std::size_t n : sizes) {
            // The handler may already have left (a failed answer); nothing more to deliver then.
            if (::send(pair.a, data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                break;
            at += n;
        }
        ::shutdown(pair.a, SHUT_WR);
    });
    std::vector<Message> got;
    std::thread reader([&] {
        std::uint8_t record[HEADER_SIZE + PAYLOAD_CAPACITY];
        for (ssize_t n; (n = ::recv(pair.a, record, sizeof record, 0)) > 0;)
            got.push_back(as_message(record, static_cast<std::size_t>(n)));
    });

    sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(40000), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    int fd = pair.b;
    pair.b = -1;  // the handler closes it
    switch (server) {
    case Server::single: single::handle_client(fd); break;
    case Server::spawn: spawn::handle_client(fd, peer); break;
    case Server::watch: watch::handle_client(fd, peer); break;
    }
    writer.join();
    reader.join();

    Subscription sub;
    std::vector<std::string> stored;
    std::size_t g = 0;
    for (const Frame& f : frames) {
        std::optional<Message> want = answer_to(server, f, sub, stored);
        if (!want)
            continue;
        while (server == Server::watch && g < got.size() && got[g].type == 0x06 && want->type != 0x06)
            check_push(got[g++], stored);
        check(g < got.size());
        check_answer(got[g++], *want, f);
    }
    for (; g < got.size(); ++g) {
        check(server == Server::watch);
        check_push(got[g], stored);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The servers log every request; the fuzzer's own report goes to standard error.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    Server server = static_cast<Server>(data[0] % 3);
    std::vector<std::size_t> sizes = chunk_sizes(data[1], size - 2);
    const std::uint8_t* stream = data + 2;
    std::vector<Frame> frames = frames_in(stream, size - 2);
    read_in_chunks(server, stream, sizes, frames);
    converse(server, stream, sizes, frames);
    return 0;
}
