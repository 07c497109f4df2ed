// The servers' log on standard output: plain lines, no levels, no timestamps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <span>

// Sets up standard output for the log: fully buffered, written out by flush_log.
// Called once, first thing in main.
void start_log();

// Prints one log line (the format ends in "\n"). The log is written out in whole lines:
// a line that would not fit beside those waiting first sends them on their way, so no
// write ever ends inside a line and the lines of different processes never cut into
// each other.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// Writes out every log line not yet written. Called before every call that may wait
// (accept, read, select, a send that finds no room), so a line is never held while the
// server sleeps.
void flush_log();

// perror(call), after the log lines that came before it.
void report_failure(const char* call);

// For the forking servers: from here on every log line this process and its children
// write goes through a pipe to one process of its own, the log writer, which alone
// writes to standard output (and takes standard error along when both are one file, so
// a failure keeps its place among the lines). Many children logging at once then no
// longer queue on the output file's locks. The writer closes `listen_fd`, ends once the
// last process that logs has, and is named "gauged-log". When the pipe or the writer
// cannot be had, the failure is reported and each process goes on writing for itself.
void start_log_writer(int listen_fd);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text` and prints "[+] Connected from ADDR:PORT", the
// port in host order.
void log_connected(const sockaddr_in& peer, PeerText text);
