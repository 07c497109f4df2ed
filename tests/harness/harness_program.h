// The programs of this project as a test runs them: on pipes, a terminal, or a file, with
// every wait on their output bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <iosfwd>

#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/harness_wait.h"

// How a program's standard descriptor is handed to it: a pipe the test reads or writes,
// closed (as a shell's `<&-` leaves it), for standard output or error a pseudo-terminal in
// raw mode whose output the test reads as it would a pipe's, for standard output a fresh
// file (`>file`) that the test reads as it grows, or a local stream socket (as a journal's
// is) whose send buffer is small, 4096 bytes asked, read as a pipe.
enum class Stdio { PIPE, CLOSED, TERMINAL, FILE, SOCKET };

struct StdioSetup {
    Stdio in = Stdio::PIPE;
    Stdio out = Stdio::PIPE;
    Stdio err = Stdio::PIPE;
};

// A program of this project, started with pipes on its three standard streams (or as
// `stdio` says) and no other descriptor open; a name holding a '/' is taken as the path
// of some other program.
class Program {
public:
    explicit Program(const char* name, std::vector<std::string> args = {}, StdioSetup stdio = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits until `text` appears in standard output after what earlier waits consumed,
    // and consumes through it. Returns false at the deadline or when the program ended first.
    bool await(std::string_view text, int timeout_ms = DEADLINE_MS);
    // The same on standard error.
    bool await_err(std::string_view text, int timeout_ms = DEADLINE_MS);
    // Everything standard output has carried so far (reads what is waiting first).
    const std::string& out();
    // Everything standard error has carried so far (reads what is waiting first).
    const std::string& err();
    // Output after the last await's match.
    std::string rest();

    void type(std::string_view text);
    void close_input();
    // Closes the test's end of standard output's pipe: the program's reader has gone.
    void close_output();
    // Bytes the program has written to its standard output's pipe that nobody has read yet.
    int unread_output();
    // Sets the capacity of standard output's pipe; false when the system refused.
    bool set_output_pipe_size(int bytes);
    // Stops (as Ctrl-S does) or restarts output on standard output's terminal.
    void stop_output(bool stopped);
    // Waits for the program to end and returns its exit status, or -1 at the deadline
    // (or when it was killed by a signal). Drains its output meanwhile.
    int wait_exit(int timeout_ms = DEADLINE_MS);
    // Waits for the program to end and returns the signal that ended it: 0 when it exited,
    // -1 at the deadline. Drains its output meanwhile.
    int wait_killed_by(int timeout_ms = DEADLINE_MS);
    void kill_now();
    // Waits until standard output is closed by every process that holds it (the program
    // and whatever it started). False at the deadline.
    bool await_output_end(int timeout_ms = DEADLINE_MS);
    pid_t pid() const { return pid_; }

private:
    bool pump(int timeout_ms);
    bool read_output_file();
    bool reap(int timeout_ms);
    bool await_in(std::string& buffer, std::size_t& consumed, std::string_view text, int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int status_ = -1;
    int raw_status_ = 0;
    bool reaped_ = false;
    int out_terminal_ = -1;  // the terminal's far side, kept to stop and start its output
    std::string out_path_;   // standard output's file, when it is one
    std::string out_text_, err_text_;
    std::size_t out_seen_ = 0, err_seen_ = 0;
};

// A server of this project, as a test parameter: its program, the banner it prints on
// start, whether it forks a child for each client, and whether it speaks datagrams.
struct ServerKind {
    const char* name;
    const char* banner;
    bool forking;
    bool datagram;
};

// Shows the server by its program's name in a test's parameters.
void PrintTo(const ServerKind& kind, std::ostream* os);

inline constexpr ServerKind GAUGED_SINGLE{"gauged-single",
                                          "Metric server listening on port 9999 (Zarn version)\n"
                                          "Metrics: cpu, memory, disk, loadavg, uptime\n\n",
                                          false, false};
inline constexpr ServerKind GAUGED_SPAWN{"gauged-spawn",
                                         "Metric server (fork() model) listening on port 9999\n"
                                         "Available metrics: cpu, memory, disk, loadavg, uptime\n"
                                         "(You can now run multiple clients at the same time!)\n\n",
                                         true, false};
inline constexpr ServerKind GAUGED_WATCH{"gauged-watch",
                                         "Metric server (fork() + SUBSCRIBE/PUSH with select()) listening on port 9999\n"
                                         "Available metrics: cpu, memory, disk, loadavg, uptime\n"
                                         "Commands: ping, get <metric>, sub <metric> <ms>\n\n",
                                         true, false};
inline constexpr ServerKind GAUGED_DGRAM{"gauged-dgram",
                                         "UDP Metric server listening on port 9999 (fire-and-forget mode)\n"
                                         "Available metrics: cpu, memory, disk, loadavg, uptime\n"
                                         "Commands: ping, get <metric>, sub <metric> <ms>, unsub\n\n",
                                         false, true};

// The nft program (Debian's nftables), or empty when it is not installed.
std::string nft_path();
// The ip program (Debian's iproute2), or empty when it is not installed.
std::string ip_path();
// Runs ip with `args` in the test's network; false, saying why, when it is missing or failed.
bool run_ip(const std::vector<std::string>& args, std::string& why);

// The count a server's log line "log: 3,417 lines dropped while the log was full" gives (the
// line without its line feed), or -1 for any other line.
long long dropped_count(const std::string& line);
