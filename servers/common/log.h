// The servers' log on standard output: plain lines, no levels, no timestamps.
//
// What the log owns, from start_log on, in the process and in every child it forks:
// - SIGPIPE and SIGXFSZ, ignored: a log whose reader has gone, or a file at its size limit
//   (`ulimit -f`, LimitFSIZE=), fails its writes instead of killing the server.
// - SIGINT, SIGTERM and SIGHUP, caught unless the process started with them ignored: they
//   write out what is held, then end the process as they would have (it dies of them).
// - With LogTimer::ARMED, SIGALRM and the process's ITIMER_REAL, for the held lines' timer.
//   The timer interrupts whatever the process waits in: the handlers are installed with
//   SA_RESTART, so accept, read, recv and send go on, but select, poll and a call bounded
//   by SO_RCVTIMEO or SO_SNDTIMEO return EINTR and must be called again. With
//   LogTimer::NONE nothing of that: the process calls flush_log itself.
//
// What callers may rely on:
// - A line is written whole and in order: with LogTimer::ARMED within LOG_DELAY_MS of
//   log_line whatever the process does meanwhile, with NONE at its next flush_log; on a
//   terminal at once.
// - Lines are written in batches of whole lines, one write of at most PIPE_BUF bytes each,
//   so that the lines of processes sharing the output never cut into each other: to a pipe,
//   to a regular file (written at its end, with O_APPEND set on it), to a local stream
//   socket (a journal's: its send buffer is raised so that a batch goes as one piece) and
//   to a datagram socket, which take such a write whole or not at all. A terminal whose
//   buffer fills and a TCP socket can take part of a write: the rest follows later, and a
//   line of another process may then land inside the cut line.
// - Nothing in the log holds the process up, but a file system whose writes block (a hard
//   NFS mount, a failing disk) holds up the write that reaches it: no flag makes a write
//   to a regular file return rather than wait, and the servers create no thread to wait
//   for it. Such a log goes through a pipe (`| cat >>file`), which waits in their place.
// - Output that cannot take a line at once (a full pipe, a terminal stopped with Ctrl-S)
//   leaves the lines in the process's buffer, and the newest lines past the buffer are
//   dropped. A log whose reader has gone, a full disk or a file at its size limit loses
//   its lines and the server goes on; after a line cut short in a regular file, the next
//   batch starts on a line of its own. At the size limit the server says so once on
//   standard error: the process that started the log when it finds the file full, else
//   the child whose write reached it.
// - errno is kept by every call and by the handlers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <span>

// The longest a line waits in the process before it is written out.
inline constexpr long LOG_DELAY_MS = 10;

// How a process gets its held lines out in time.
enum class LogTimer {
    ARMED,  // a one-shot timer, started when the first line is held, writes them out
    NONE,   // the process calls flush_log itself, after every pass of its loop
};

// Decides, once, from what standard output is, how the log is written, and takes the
// signals above. Call it first in main, once the standard descriptors are open.
void start_log(LogTimer timer);

// Logs one line (the format ends in "\n"; a banner may hold several), whole whatever its
// length. Dropped when the buffer is full and the output cannot take what it holds.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// Writes out every held line the output takes now, without waiting.
void flush_log();

// In a child just forked: forgets the lines held, which are the parent's to write out.
// Until it is called, a signal that ends the child writes none of them.
void forget_inherited_log();

// perror(call), after the log lines that came before it.
void report_failure(const char* call);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text`, for the caller's later lines, and logs
// "[+] Connected from ADDR:PORT", the port in host order.
void name_peer_and_log_connected(const sockaddr_in& peer, PeerText text);
