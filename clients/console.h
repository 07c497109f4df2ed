// What the console clients share: the connection to the server, the wire overhead banner,
// reading command lines, and the sub command's arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wire/protocol.h"
#include "wire/terminal.h"

// What every console client does before it opens a socket: descriptors 0-2 made sure to
// be open (on /dev/null when closed, so no socket takes their place) and standard output
// line-buffered. Returns 0, or -1 after perror("open").
[[nodiscard]] int prepare_console();

// Connects a TCP socket to 127.0.0.1:9999. Returns the descriptor, or -1 after perror
// naming the call that failed ("socket" or "connect").
[[nodiscard]] int connect_to_server();

// The banner a console client opens with: "Connected to `to`:9999 (`client`)", how small a
// request is on this protocol next to the same request over HTTP, the client's `commands`
// and the catalogue's names.
void print_banner(const char* to, const char* client, const char* commands);

// The finished clients' banner, connected to `to` ("127.0.0.1", or "UDP 127.0.0.1").
void print_final_banner(const char* to);

// Who shows a message, and so what it makes of one it does not know.
enum class Dialect {
    BASIC,  // the lock-step client: PONG, METRIC and ERROR; any other type is unknown
    LIVE,   // a line feed before each server message (on a terminal where the line is edited,
            // the erase of the finished clients); no unsub; unknown commands unquoted
    FINAL,  // each server message erases the prompt line; unsub; unknown commands quoted
};

// Prints the line for any message a client receives: PONG, METRIC, ERROR, and PUSH but at
// the lock-step client; a METRIC or PUSH too short for its value prints nothing, a type the
// client does not know its "[???]" line (nothing at the finished clients). `payload` must
// have room for a terminator after its `kept` bytes.
void show_message(Dialect dialect, MessageHeader header, std::span<std::uint8_t> payload, std::size_t kept);

// Prints the prompt "> " and flushes, so a prompt shows even when output is a pipe or a file.
void print_prompt();

// Command lines read from a descriptor, cut as fgets would cut them into a
// LINE_CAPACITY-byte buffer: at a line feed, or after LINE_CAPACITY - 1 characters.
// Everything already read is handed out before the reader asks the descriptor again.
struct LineReader {
    char pending[LINE_CAPACITY];
    std::size_t length;
    bool at_end;
};

// Reads once from `fd` into the reader. Returns false when the read failed or input
// had already ended; reaching the end of input counts as a successful read.
[[nodiscard]] bool fill_lines(LineReader& reader, int fd);

// Takes the next whole line (or piece of one) into `line`, terminated and without its
// line feed. At the end of input an unfinished last line counts as whole. Returns false
// when no line is ready.
[[nodiscard]] bool next_line(LineReader& reader, char (&line)[LINE_CAPACITY]);

// Whether input has ended and every line has been handed out.
[[nodiscard]] bool lines_exhausted(const LineReader& reader);

// Takes the next line (or piece of one) out of `text`, a line the editor read with its
// line feed, into `line` as fgets would cut the same bytes: at the line feed, or after
// LINE_CAPACITY - 1 characters.
void cut_line(std::string_view& text, char (&line)[LINE_CAPACITY]);

// The arguments of "sub <metric> <ms>": tokens separated by runs of spaces (a tab is part
// of a token); the interval is read the way atoi reads it and taken as unsigned.
struct SubArgs {
    std::string_view name;
    std::uint32_t interval_ms;
};

// Returns false when a token is missing; out.name is empty when even the name is.
[[nodiscard]] bool parse_sub_args(std::string_view rest, SubArgs& out);

// Whether `line` starts with `prefix`.
[[nodiscard]] inline bool starts_with(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// One command line, classified. Tests are case-sensitive: "quit", "ping" and "unsub" are
// whole lines, "get " and "sub " prefixes (the space included).
enum class CommandKind {
    QUIT,
    PING,
    GET,          // argument: everything after "get ", verbatim
    SUB,          // sub: name and interval
    SUB_NO_NAME,  // "sub " followed by nothing but spaces
    SUB_NO_INTERVAL,
    UNSUB,
    EMPTY,
    UNKNOWN,
};

struct Command {
    CommandKind kind;
    std::string_view argument;
    SubArgs sub;
};

[[nodiscard]] Command parse_command(std::string_view line);
