// gaugesh-basic: the lock-step console client. One command, one request, one reply.
#include <cstdio>
#include <cstring>

#include "clients/console.h"
#include "clients/line_editor.h"
#include "wire/fd.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

// Sends the request a command asks for. Returns 1 when one was sent, 0 when the command
// is none this client knows, -1 when the send failed.
int send_command(int fd, const Command& cmd)
{
    int sent;
    if (cmd.kind == CommandKind::PING)
        sent = send_message(fd, MessageType::PING);
    else if (cmd.kind == CommandKind::GET)
        sent = send_message(fd, MessageType::METRIC_REQ, as_bytes(cmd.argument));
    else
        return 0;
    return sent < 0 ? -1 : 1;
}

// What Tab completes at the start of a line.
constexpr std::string_view COMMANDS[] = {"ping", "get ", "quit"};

// Where command lines come from: fgets, or the line editor on a terminal, whose line is
// handed out in the pieces fgets would cut from it.
struct CommandInput {
    bool editing;
    std::string_view rest;  // of the edited line, still to hand out
    bool holding;           // `rest` holds a piece (maybe an empty one)
};

// Prompts for the next command line and reads it. Returns false at the end of input.
bool next_command(CommandInput& in, char (&line)[LINE_CAPACITY])
{
    if (!in.editing || in.holding) {
        print_prompt();
    } else {
        if (!read_edited_line(in.rest))
            return false;
        in.holding = true;
    }
    if (in.editing) {
        cut_line(in.rest, line);
        in.holding = !in.rest.empty();
        return true;
    }
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    line[std::strcspn(line, "\n")] = '\0';
    return true;
}

void run_commands(int fd)
{
    char line[LINE_CAPACITY];
    std::uint8_t payload[PAYLOAD_CAPACITY];
    MessageHeader header;
    CommandInput input{start_line_editor(COMMANDS, true), {}, false};
    for (;;) {
        if (!next_command(input, line))
            return;
        Command cmd = parse_command(line);
        if (cmd.kind == CommandKind::QUIT)
            return;
        int sent = send_command(fd, cmd);
        if (sent < 0)
            return;
        if (sent == 0) {
            std::puts("  Unknown command.");
            continue;
        }
        ReadOutcome length = recv_message(fd, header, payload);
        if (length < 0)
            return;
        show_message(Dialect::BASIC, header, payload, static_cast<std::size_t>(length));
    }
}

}  // namespace

int main()
{
    if (prepare_console() < 0)
        return 1;
    Fd conn{connect_to_server()};
    if (!conn.valid())
        return 1;
    print_banner("127.0.0.1", "STRICT Zarn client", "ping | get <metric> | quit");

    run_commands(conn.get());
    stop_line_editor();

    conn.reset();
    std::puts("Disconnected.");
    return 0;
}
