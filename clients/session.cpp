#include "clients/session.h"

#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "clients/console.h"
#include "wire/clock.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

// The terminal's erase-in-line, after a carriage return: the pending prompt disappears.
constexpr char ERASE_LINE[] = "\r\033[2K";
// How long "quit" and the end of input wait, in all, for replies to requests already sent.
constexpr std::int64_t REPLY_WAIT_MS = 1000;

int send_request(const ServerLink& link, MessageType type, std::span<const std::uint8_t> payload = {})
{
    if (link.datagram) {
        send_to(link.fd, link.server, type, payload);
        return 0;
    }
    return send_message(link.fd, type, payload);
}

}  // namespace

Reply take_datagram(ServerLink& link, const Datagram& datagram, std::int64_t now_ms, MessageHeader& header,
                    std::span<std::uint8_t> payload, std::size_t& kept)
{
    if (!same_endpoint(datagram.from, link.server))
        return Reply::NOTHING;
    if (datagram.size == 0)
        return Reply::END;
    ReadOutcome n = assemble_message(link.pending, CLIENT_GETS, datagram, now_ms, header, payload);
    if (n < 0)
        return Reply::NOTHING;
    kept = static_cast<std::size_t>(n);
    return Reply::MESSAGE;
}

namespace {

// Takes what the server sent. A stream delivers a whole message at once; datagrams from
// anyone but the server are ignored, and a message is complete once its payload follows.
Reply receive_reply(ServerLink& link, MessageHeader& header, std::span<std::uint8_t> payload, std::size_t& kept)
{
    if (!link.datagram) {
        ReadOutcome n = recv_message(link.fd, header, payload);
        if (n < 0)
            return Reply::END;
        kept = static_cast<std::size_t>(n);
        return Reply::MESSAGE;
    }
    std::uint8_t buffer[PAYLOAD_CAPACITY];
    Datagram datagram;
    if (recv_datagram(link.fd, buffer, datagram) < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ? Reply::NOTHING : Reply::END;
    return take_datagram(link, datagram, monotonic_ms(), header, payload, kept);
}

}  // namespace

void show_reply(Dialect dialect, MessageHeader header, std::span<std::uint8_t> payload, std::size_t kept)
{
    std::fputs(dialect == Dialect::LIVE ? "\n" : ERASE_LINE, stdout);
    PushMessage push;
    if (header.type == static_cast<std::uint8_t>(MessageType::PUSH)) {
        // The name shows as text does, up to its first zero byte.
        if (decode_push(payload.first(kept), push))
            std::printf("  [PUSH] %.*s: %.2f\n", static_cast<int>(::strnlen(push.name.data(), push.name.size())),
                        push.name.data(), push.value);
    } else if (!show_reply_line(header, payload, kept) && dialect == Dialect::LIVE) {
        std::printf("  [???] Unknown type 0x%02X\n", header.type);
    }
}

namespace {

// Whether a message is the server's answer to a PING or a METRIC_REQ. "Unknown message
// type" never is: it answers the sub and unsub of a server without subscriptions.
bool answers_request(MessageHeader header, std::span<const std::uint8_t> payload)
{
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::PONG:
    case MessageType::METRIC:
        return true;
    case MessageType::ERROR:
        return as_text(payload) != UNKNOWN_TYPE_TEXT;
    default:
        return false;
    }
}

// Shows a whole message from the server with a fresh prompt, counting it off the
// requests that await a reply when it is one.
void note_reply(Dialect dialect, MessageHeader header, std::span<std::uint8_t> payload, std::size_t kept,
                int& unanswered)
{
    if (answers_request(header, payload.first(kept)) && unanswered > 0)
        --unanswered;
    show_reply(dialect, header, payload, kept);
    print_prompt();
}

// Takes and shows what the server sent, with a fresh prompt after a whole message.
// Returns false when the server is gone.
bool take_reply(ServerLink& link, Dialect dialect, int& unanswered)
{
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    std::size_t kept = 0;
    Reply reply = receive_reply(link, header, payload, kept);
    if (reply == Reply::END)
        return false;
    if (reply == Reply::MESSAGE)
        note_reply(dialect, header, payload, kept, unanswered);
    return true;
}

// Reads what the stream has brought, without waiting for more, and shows every whole
// message in it; the part of one still to come stays in `in`. Returns false when the
// server is gone.
bool take_arrived_replies(int fd, StreamBuffer& in, Dialect dialect, int& unanswered)
{
    if (fill_buffer(in, fd) < 0)
        return false;
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (ReadOutcome kept; (kept = take_frame(in, header, payload)) >= 0;)
        note_reply(dialect, header, payload, static_cast<std::size_t>(kept), unanswered);
    return true;
}

void print_unknown(Dialect dialect, std::string_view line)
{
    if (dialect == Dialect::LIVE)
        std::puts("  Unknown command.");
    else
        std::printf("  Unknown command: '%.*s'\n", static_cast<int>(line.size()), line.data());
}

// Acts on one command line, counting the requests that await a reply. Returns false
// when the session is over.
bool handle_line(ServerLink& link, Dialect dialect, std::string_view line, int& unanswered)
{
    Command cmd = parse_command(line);
    if (cmd.kind == CommandKind::UNSUB && dialect == Dialect::LIVE)
        cmd.kind = CommandKind::UNKNOWN;
    if (cmd.kind == CommandKind::EMPTY && dialect == Dialect::LIVE)
        cmd.kind = CommandKind::UNKNOWN;

    switch (cmd.kind) {
    case CommandKind::QUIT:
        return false;
    case CommandKind::PING:
        ++unanswered;
        return send_request(link, MessageType::PING) == 0;
    case CommandKind::GET:
        ++unanswered;
        return send_request(link, MessageType::METRIC_REQ, as_bytes(cmd.argument)) == 0;
    case CommandKind::SUB: {
        std::uint8_t request[PAYLOAD_CAPACITY];
        std::size_t length = encode_subscribe(request, cmd.sub.name, cmd.sub.interval_ms);
        if (send_request(link, MessageType::SUBSCRIBE, std::span(request, length)) < 0)
            return false;
        std::printf("  Subscribed to '%.*s' every %u ms\n", static_cast<int>(cmd.sub.name.size()),
                    cmd.sub.name.data(), cmd.sub.interval_ms);
        return true;
    }
    case CommandKind::UNSUB:
        if (send_request(link, MessageType::UNSUB) < 0)
            return false;
        std::puts("  Unsubscribed (push stopped)");
        return true;
    case CommandKind::SUB_NO_NAME:
    case CommandKind::EMPTY:
        return true;
    case CommandKind::SUB_NO_INTERVAL:
    case CommandKind::UNKNOWN:
        print_unknown(dialect, line);
        return true;
    }
    return true;
}

// Standard input and the server together until the user is done. Returns true when the
// session ended at "quit" or the end of input, false when the server went away or select failed.
bool converse(ServerLink& link, Dialect dialect, int& unanswered)
{
    LineReader input{};
    char line[LINE_CAPACITY];
    int nfds = link.fd + 1;  // descriptor 0 is always below the socket's
    for (;;) {
        // select overwrites the set, so it is rebuilt on every turn.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(0, &readable);
        FD_SET(link.fd, &readable);
        if (::select(nfds, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            return false;
        }
        if (FD_ISSET(link.fd, &readable) && !take_reply(link, dialect, unanswered))
            return false;
        if (FD_ISSET(0, &readable)) {
            if (!fill_lines(input, 0))
                return true;
            // Every line already read is handled before waiting again.
            while (next_line(input, line)) {
                if (!handle_line(link, dialect, line, unanswered))
                    return true;
                print_prompt();
            }
            if (lines_exhausted(input))
                return true;
        }
    }
}

// A piped script has sent its last requests before their replies could come: wait for
// them, showing whatever arrives meanwhile, until all are answered, the server goes away
// or REPLY_WAIT_MS has passed (a datagram can be lost, a server can stall). Only select
// waits, never a read: a stream is read as far as it has arrived, so a message the
// server leaves half-sent cannot hold the client past the deadline either.
void await_replies(ServerLink& link, Dialect dialect, int& unanswered)
{
    StreamBuffer in{};
    const std::int64_t deadline_ms = monotonic_ms() + REPLY_WAIT_MS;
    while (unanswered > 0) {
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return;
        // select overwrites both, so they are rebuilt on every turn.
        timeval timeout{.tv_sec = left / 1000, .tv_usec = left % 1000 * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(link.fd, &readable);
        int ready = ::select(link.fd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            return;
        }
        if (ready == 0)
            return;
        bool server_there = link.datagram ? take_reply(link, dialect, unanswered)
                                          : take_arrived_replies(link.fd, in, dialect, unanswered);
        if (!server_there)
            return;
    }
}

}  // namespace

void run_session(ServerLink& link, Dialect dialect)
{
    int unanswered = 0;
    if (converse(link, dialect, unanswered))
        await_replies(link, dialect, unanswered);
}
