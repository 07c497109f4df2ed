// The servers' log on standard output: plain lines, no levels, no timestamps.
//
// Lines are held in the process and written out in batches of whole lines, one write of at
// most PIPE_BUF bytes each, so that the lines of processes sharing the output never cut into
// each other. A held line is out within LOG_DELAY_MS, whatever the process does meanwhile;
// on a terminal it goes out at once. Output that cannot take a line at once (a full pipe, a
// terminal stopped with Ctrl-S) never holds the process up: the lines wait in its buffer and
// lines past the buffer are dropped. A log whose reader has gone loses its lines and the
// server goes on. SIGINT, SIGTERM and SIGHUP write out what is held, then end the process as
// they would have.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <span>

// The longest a line waits in the process before it is written out.
inline constexpr long LOG_DELAY_MS = 10;

// How a process gets its held lines out in time.
enum class LogTimer {
    ARMED,  // a one-shot timer, started when the first line is held, writes them out
    NONE,   // the process calls flush_log itself after every pass of its loop
};

// Decides, once, from what standard output is, how the log is written; ignores SIGPIPE, and
// catches SIGINT, SIGTERM and SIGHUP unless the process started with them ignored. Call it
// first in main, once the standard descriptors are open.
void start_log(LogTimer timer);

// Logs one line (the format ends in "\n"; a banner may hold several), whole whatever its
// length. Dropped when the buffer is full and the output cannot take what it holds.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// Writes out every held line the output takes now, without waiting. Keeps errno.
void flush_log();

// In a child just forked: forgets the lines held, which are the parent's to write out.
void forget_inherited_log();

// perror(call), after the log lines that came before it.
void report_failure(const char* call);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text` and prints "[+] Connected from ADDR:PORT", the
// port in host order.
void log_connected(const sockaddr_in& peer, PeerText text);
