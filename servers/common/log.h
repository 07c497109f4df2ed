// The servers' log on standard output: plain lines, no levels, no timestamps.
//
// What the log owns, from start_log on, in the process and in every child it forks:
// - SIGPIPE and SIGXFSZ, ignored: a log whose reader has gone, or a file at its size limit
//   (`ulimit -f`, LimitFSIZE=), fails its writes instead of killing the server.
// - SIGINT, SIGTERM and SIGHUP, caught unless the process started with them ignored. The
//   handler only records the signal. From a process's first poll_with_log on they are
//   blocked but inside that wait (as pselect lets a loop take them), so a signal comes
//   only there, or is taken by flush_log: the process then writes out what is held (waiting
//   for the output as finish_log does) and ends as the signal would have ended it (it dies
//   of it). A process held up in a send to a peer that reads nothing acts on it once that
//   send returns. A loop that never calls poll_with_log (gauged-dgram's, whose receive is
//   bounded) has them cut its wait short, and acts on them at its next flush_log.
// No timer cuts a call short: the process's loop waits in poll_with_log, whose deadline is
// that of the oldest line held.
//
// What callers may rely on:
// - A line is written whole and in order, within about LOG_DELAY_MS of log_line while the
//   process waits in poll_with_log (or at its next flush_log); on a terminal at once.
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
//   leaves the lines in the process's buffer (4096 bytes; 256 KiB for the journal's stream,
//   which JOURNAL_STREAM names), and the newest lines past the buffer are dropped and
//   counted: once the output takes lines again, one line says how many
//   ("log: 3,417 lines dropped while the log was full"), also when a signal ends the
//   process. A log whose reader has gone, a full disk or a file at its size limit loses its
//   lines and the server goes on; after a line cut short in a regular file, the next batch,
//   whichever process writes it, starts on a line of its own (each batch looks at the
//   file's last byte first). At the size limit the server says so once on standard
//   error: the process that started the log when it finds the file full, else the child
//   whose write reached it.
// - errno is kept by every call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <span>

// The longest a line waits in the process before it is written out.
inline constexpr long LOG_DELAY_MS = 10;

// Decides, once, from what standard output is, how the log is written, and takes the
// signals above. Call it first in main, once the standard descriptors are open.
void start_log();

// Logs one line (the format ends in "\n"; a banner may hold several), whole whatever its
// length. Dropped, and counted, when the buffer is full and the output cannot take what it
// holds.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// The one wait of a loop: poll(2) on `fds` for at most `timeout_ms` (-1: no bound), returning sooner when the oldest held line falls due or a signal came. Then it
// writes out the lines that are due, and acts on a signal that came: writes out what is
// held and ends the process by it. Returns how many of `fds` are ready (their revents set),
// 0 when none is (the time ran out, or the log's deadline or a signal came first), or -1
// with errno when poll failed for another reason than a signal.
[[nodiscard]] int poll_with_log(std::span<pollfd> fds, int timeout_ms);

// For a loop whose wait is a receive bounded by SO_RCVTIMEO at LOG_DELAY_MS, the cheaper
// wait of a busy connection: whether it may wait there now. It may while held lines fall
// due within LOG_DELAY_MS (the bound gets them out in time, within twice LOG_DELAY_MS at the
// most); else it waits in poll_with_log, until they are due or without a bound, which is
// where a signal is taken.
[[nodiscard]] bool log_bounds_the_wait();

// After such a receive has returned: once the oldest held line is due, writes out the
// lines and acts on an ending signal that waits meanwhile, as poll_with_log does.
void tend_log();

// Writes out every held line the output takes now, without waiting, and acts on a signal
// that came, as poll_with_log does. For a loop whose wait is bounded otherwise, after every
// pass, and before a process exits.
void flush_log();

// For a process about to exit: flush_log, then, while the output refuses what is held (a
// journal that has fallen behind), waits for it to take the rest: 10 s at the most, and
// 1 s at the most for any of it (a pipe nobody reads). What it does not take is lost.
void finish_log();

// In a child just forked: forgets the lines held, which are the parent's to write out, and
// a signal the parent received. Until it is called, a signal that ends the child writes
// none of them.
void forget_inherited_log();

// perror(call), after the log lines that came before it.
void report_failure(const char* call);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text`, for the caller's later lines, and logs
// "[+] Connected from ADDR:PORT", the port in host order.
void name_peer_and_log_connected(const sockaddr_in& peer, PeerText text);
