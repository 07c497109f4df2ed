// The servers' log on standard output: plain lines, no levels, no timestamps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <span>

// Logs one line (the format ends in "\n"; a banner may hold several). Lines gather in
// the process and go on in batches of whole lines: a line that would not fit beside those
// waiting first sends them on their way, so no write ever ends inside a line and the
// lines of different processes never cut into each other.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// Sends on every log line this process holds: to standard output, or to the log writer
// once there is one. Called before every call that may wait (accept, read, select, a
// send that finds no room), so a line is never held while the server sleeps. Keeps errno.
void flush_log();

// perror(call), after the log lines that came before it; among them, in the same words,
// when a log writer carries them and standard error is standard output's file.
void report_failure(const char* call);

// For the forking servers: from here on the lines this process and its children log go
// to one process of its own, the log writer, which alone writes to standard output. They
// hand their lines on through memory they share with it, without a system call, and it
// writes out what has gathered about once a millisecond while lines keep coming (at once
// after a quiet spell), so many children logging at once neither queue on the output
// file's locks nor pay a write each. When standard error is the same file, failures go
// the same way and keep their place among the lines. The writer closes `listen_fd`, ends
// once the last process that logs has, and is named "gauged-log". When the memory, its
// wake-up pipe or the writer cannot be had, the failure is reported and each process goes
// on writing for itself.
void start_log_writer(int listen_fd);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text` and prints "[+] Connected from ADDR:PORT", the
// port in host order.
void log_connected(const sockaddr_in& peer, PeerText text);
