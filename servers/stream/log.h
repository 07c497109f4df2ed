// The servers' log on standard output: plain lines, no levels, no timestamps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <span>

// Logs one line (the format ends in "\n"; a banner may hold several). Lines gather in
// the process and are written out in batches of whole lines: a line that would not fit
// beside those waiting first writes them out, so no write ever ends inside a line and the
// lines of different processes never cut into each other.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// Writes every log line this process holds to standard output, in one write. Called
// before every call that may wait (accept, read, select, a send that finds no room), so a
// line is never held while the server sleeps. Keeps errno.
void flush_log();

// perror(call), after the log lines that came before it.
void report_failure(const char* call);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text` and prints "[+] Connected from ADDR:PORT", the
// port in host order.
void log_connected(const sockaddr_in& peer, PeerText text);
