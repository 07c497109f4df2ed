#include "clients/session.h"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "clients/console.h"
#include "clients/line_editor.h"
#include "wire/clock.h"
#include "wire/protocol.h"
#include "wire/stream.h"

// One session, from the first prompt to the last reply: the link, what the server has sent
// and no message has taken yet, and how many requests still wait for their answers.
//
// Each readiness of the server's socket goes down the same way: take_arrived reads what
// is there without waiting for more (over a stream through the session's buffer, over
// datagrams one datagram) and shows every whole message in it; each message shown is
// counted off `unanswered` when it answers a request. Commands go down through
// handle_line and send_request. converse runs until the input is done, await_replies
// after it until the answers are in, both with the one buffer, so a message half-read
// while the user typed is finished while the client waits. On a terminal the line editor
// reads the keys and draws the prompt with the line being typed; elsewhere lines are read
// as they come and the prompt is printed.
namespace {

struct Session {
    ServerLink link;
    Dialect dialect;
    StreamBuffer in;  // over a stream: what has arrived and no message has taken yet
    int unanswered;   // PINGs and METRIC_REQs sent and not yet answered
    bool editing;     // the line editor reads standard input
};

// What Tab completes at the start of a line; a command that takes an argument ends with
// its space.
constexpr std::string_view LIVE_COMMANDS[] = {"ping", "get ", "sub ", "quit"};
constexpr std::string_view FINAL_COMMANDS[] = {"ping", "get ", "sub ", "unsub", "quit"};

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

// The prompt after a line or a message: the editor's, with the line being typed, or "> ".
void prompt(const Session& session)
{
    if (session.editing)
        show_edit_prompt();
    else
        print_prompt();
}

// Shows a whole message from the server with a fresh prompt, counting it off the
// requests that await a reply when it is one.
void note_reply(Session& session, MessageHeader header, std::span<std::uint8_t> payload, std::size_t kept)
{
    if (answers_request(header, payload.first(kept)) && session.unanswered > 0)
        --session.unanswered;
    // On a terminal every client takes the line being typed away and draws it again below
    // the message; elsewhere the live client starts each message on a line of its own.
    if (session.editing)
        lift_edit_line();
    std::fputs(session.dialect == Dialect::LIVE && !session.editing ? "\n" : ERASE_LINE, stdout);
    show_message(session.dialect, header, payload, kept);
    prompt(session);
}

// Takes one datagram, if the server's socket holds one, and shows the message it completes.
// Returns false when the server is gone.
bool take_arrived_datagram(Session& session)
{
    std::uint8_t buffer[PAYLOAD_CAPACITY];
    Datagram datagram;
    if (recv_datagram(session.link.fd, buffer, datagram) < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED;
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    std::size_t kept = 0;
    Reply reply = take_datagram(session.link, datagram, monotonic_ms(), header, payload, kept);
    if (reply == Reply::MESSAGE)
        note_reply(session, header, payload, kept);
    return reply != Reply::END;
}

// Reads what the stream has brought, without waiting for more, and shows every whole
// message in it; the part of one still to come stays in the session's buffer. Returns
// false when the server is gone.
bool take_arrived_frames(Session& session)
{
    if (fill_buffer(session.in, session.link.fd) < 0)
        return false;
    MessageHeader header;
    std::uint8_t payload[PAYLOAD_CAPACITY];
    for (ReadOutcome kept; (kept = take_frame(session.in, header, payload)) >= 0;)
        note_reply(session, header, payload, static_cast<std::size_t>(kept));
    return true;
}

// What one readiness of the server's socket brought, taken and shown. Returns false when
// the server is gone.
bool take_arrived(Session& session)
{
    return session.link.datagram ? take_arrived_datagram(session) : take_arrived_frames(session);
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
bool handle_line(Session& session, std::string_view line)
{
    Command cmd = parse_command(line);
    if (cmd.kind == CommandKind::UNSUB && session.dialect == Dialect::LIVE)
        cmd.kind = CommandKind::UNKNOWN;
    if (cmd.kind == CommandKind::EMPTY && session.dialect == Dialect::LIVE)
        cmd.kind = CommandKind::UNKNOWN;

    const ServerLink& link = session.link;
    switch (cmd.kind) {
    case CommandKind::QUIT:
        return false;
    case CommandKind::PING:
        ++session.unanswered;
        return send_request(link, MessageType::PING) == 0;
    case CommandKind::GET:
        ++session.unanswered;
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
        print_unknown(session.dialect, line);
        return true;
    }
    return true;
}

// Handles every line that one read of standard input completes. Returns false at "quit"
// or the end of input.
bool take_typed_lines(Session& session, LineReader& input)
{
    if (!fill_lines(input, 0))
        return false;
    char line[LINE_CAPACITY];
    // Every line already read is handled before waiting again.
    while (next_line(input, line)) {
        if (!handle_line(session, line))
            return false;
        print_prompt();
    }
    return !lines_exhausted(input);
}

// Gives one key to the line editor and handles the line it finishes, cut as a pipe's
// lines are. Returns false at "quit" or the end of input.
bool take_edited_key(Session& session)
{
    std::string_view typed;
    Typed got = read_edited_key(typed);
    if (got != Typed::LINE)
        return got == Typed::NOTHING;
    char line[LINE_CAPACITY];
    while (!typed.empty()) {
        cut_line(typed, line);
        if (!handle_line(session, line))
            return false;
    }
    prompt(session);
    return true;
}

// Standard input and the server together until the user is done. Returns true when the
// session ended at "quit" or the end of input, false when the server went away or select failed.
bool converse(Session& session)
{
    LineReader input{};
    const int fd = session.link.fd;
    const int signals = editor_signal_fd();  // -1 unless editing
    for (;;) {
        // select overwrites the set, so it is rebuilt on every turn. Descriptor 0 is below
        // the others.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(0, &readable);
        FD_SET(fd, &readable);
        if (signals >= 0)
            FD_SET(signals, &readable);
        if (::select(std::max(fd, signals) + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            return false;
        }
        if (signals >= 0 && FD_ISSET(signals, &readable))
            take_editor_signals();
        if (FD_ISSET(fd, &readable) && !take_arrived(session))
            return false;
        if (FD_ISSET(0, &readable) && !(session.editing ? take_edited_key(session) : take_typed_lines(session, input)))
            return true;
    }
}

// A piped script has sent its last requests before their replies could come: wait for
// them, showing whatever arrives meanwhile, until all are answered, the server goes away
// or REPLY_WAIT_MS has passed (a datagram can be lost, a server can stall). Only select
// waits, never a read, so a message the server leaves half-sent cannot hold the client
// past the deadline either.
void await_replies(Session& session)
{
    const int fd = session.link.fd;
    const std::int64_t deadline_ms = monotonic_ms() + REPLY_WAIT_MS;
    while (session.unanswered > 0) {
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return;
        // select overwrites both, so they are rebuilt on every turn.
        timeval timeout{.tv_sec = left / 1000, .tv_usec = left % 1000 * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        int ready = ::select(fd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            return;
        }
        if (ready == 0 || !take_arrived(session))
            return;
    }
}

}  // namespace

void run_session(const ServerLink& link, Dialect dialect)
{
    Session session{link, dialect, {}, 0, false};
    // The live client shows no prompt before its first event, the finished ones at once.
    bool final = dialect == Dialect::FINAL;
    session.editing = start_line_editor(final ? std::span<const std::string_view>(FINAL_COMMANDS) : LIVE_COMMANDS, final);
    if (!session.editing && final)
        print_prompt();
    bool done = converse(session);
    // The wait for the last answers prints its prompts as a script's run does.
    stop_line_editor();
    session.editing = false;
    if (done)
        await_replies(session);
}
