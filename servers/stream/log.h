// The servers' log on standard output: plain lines, no levels, no timestamps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <span>

// Sets up standard output for the log: fully buffered, written out by flush_log.
// Called once, first thing in main.
void start_log();

// Writes out every log line not yet written. Called before every call that may wait
// (accept, read, select, a send that finds no room), so a line is never held while the
// server sleeps.
void flush_log();

// perror(call), after the log lines that came before it.
void report_failure(const char* call);

// A peer's IPv4 address as dotted-decimal text, terminated.
using PeerText = std::span<char, INET_ADDRSTRLEN>;

// Renders `peer`'s address into `text` and prints "[+] Connected from ADDR:PORT", the
// port in host order.
void log_connected(const sockaddr_in& peer, PeerText text);
