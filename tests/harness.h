// Test harness: a private network per test process, real programs on pipes, and raw
// peers that speak frames and datagrams byte by byte. Every wait has a deadline.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

inline constexpr int DEADLINE_MS = 5000;

// Whether this process got a network namespace of its own (entered before main runs
// the tests); when not, why.
bool have_private_network(std::string* why = nullptr);

// Brings up loopback in the current network namespace: after unshare(CLONE_NEWNET), which
// a test may do to start from a network no earlier test in its process has touched.
// False, saying why, when it cannot.
bool bring_loopback_up(std::string& why);

// Whether the suite runs under CI (CI=true in the environment), where nothing may be skipped.
bool running_under_ci();

// Leaves a test that this machine cannot run, saying why: a skip on a developer's machine,
// a failure under CI, where a skipped test would let a broken build pass.
#define GAUGE_SKIP(reason)                                                  \
    do {                                                                    \
        if (running_under_ci())                                             \
            GTEST_FAIL() << "cannot run under CI: " << (reason);            \
        GTEST_SKIP() << (reason);                                           \
    } while (0)

// Every test that opens a port starts with this: it skips (fails under CI), saying why,
// where the machine cannot give the test a network of its own.
#define REQUIRE_PRIVATE_NETWORK()                                           \
    do {                                                                    \
        std::string why_;                                                   \
        if (!have_private_network(&why_))                                   \
            GAUGE_SKIP("no private network namespace: " + why_);           \
    } while (0)

// How a program's standard descriptor is handed to it: a pipe the test reads or writes,
// closed (as a shell's `<&-` leaves it), for standard output or error a pseudo-terminal in
// raw mode whose output the test reads as it would a pipe's, or for standard output a
// fresh file (`>file`) that the test reads as it grows.
enum class Stdio { PIPE, CLOSED, TERMINAL, FILE };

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

// A scripted TCP server on 127.0.0.1:9999 that accepts one client at a time.
struct ScriptedServer {
    int listener = -1;
    int conn = -1;
    ScriptedServer();
    ~ScriptedServer();
    // Accepts the next client within the deadline; false when none came.
    bool accept_client(int timeout_ms = DEADLINE_MS);
    // Ends the connection with a reset rather than an orderly close.
    void reset_client();
};

// A scripted UDP server bound to 127.0.0.1:9999, or -1.
int udp_server_socket();

// Raw TCP peer connected to 127.0.0.1:9999, or -1.
int tcp_connect();
// The same from a chosen loopback source address (any of 127.0.0.0/8), or -1.
int tcp_connect_from(const char* source);
// A UDP socket bound to an ephemeral loopback port, or -1.
int udp_socket();
sockaddr_in local_address(int sock);

void send_bytes(int fd, const Bytes& bytes);
void send_datagram(int sock, const Bytes& bytes, const sockaddr_in& to);
// Reads exactly n bytes within the deadline; false when they did not all come.
bool read_bytes(int fd, std::size_t n, Bytes& out, int timeout_ms = DEADLINE_MS);
// Whether the stream peer closed (read returns 0 or a reset) within the deadline.
bool peer_closed(int fd, int timeout_ms = DEADLINE_MS);
// Whether nothing at all arrives on fd for `ms`.
bool silent_for(int fd, int ms);
// Receives one datagram within the deadline; false when none came.
bool recv_datagram_within(int sock, Bytes& out, int timeout_ms = DEADLINE_MS, sockaddr_in* from = nullptr);

// A whole message as bytes: header and payload.
Bytes frame(std::uint8_t type, const Bytes& payload = {});
Bytes text_bytes(std::string_view text);
Bytes operator+(Bytes a, const Bytes& b);
Bytes hex(std::string_view text);
std::string to_hex(const Bytes& bytes);
// Reads one whole stream message within the deadline.
bool read_frame(int fd, std::uint8_t& type, Bytes& payload, int timeout_ms = DEADLINE_MS);
double value_of(const Bytes& eight);
// Whether `value` is one the metric source can give for `name`: inside the name's band
// with at most two decimals, or a whole number of seconds for "uptime". The bands' upper
// ends allow for rounding: 30.0 + 4999 / 100.0 is 79.99000000000001, not 79.99.
testing::AssertionResult in_band(std::string_view name, double value);
// Counts non-overlapping occurrences.
int count_of(std::string_view haystack, std::string_view needle);

// Checks `condition` every 10 ms until it holds; false when the deadline passes first.
bool eventually(const std::function<bool()>& condition, int timeout_ms = DEADLINE_MS);
// How many descriptors `pid` holds open, from /proc/PID/fd; -1 when unreadable.
int open_descriptor_count(pid_t pid);
// What a test reads of a process in /proc/PID/stat.
struct ProcessStat {
    pid_t pid;
    char state;      // the scheduler's letter: 'S' asleep, 'T' stopped, 'Z' defunct
    pid_t parent;
    long cpu_ticks;  // user and system time used, in clock ticks; -1 when unreadable
};
// False once the process is gone (or its stat cannot be read).
bool read_process_stat(pid_t pid, ProcessStat& out);
// The state letter of `pid`, or 0 once it is gone.
char process_state(pid_t pid);
// The parent of `pid`, or 0 once it is gone.
pid_t parent_of(pid_t pid);
// The processor time `pid` has used, user and system, in clock ticks; -1 when unreadable.
long cpu_ticks(pid_t pid);
// The /proc state letter of each live child of `parent` ('Z' for a defunct one).
std::string child_states(pid_t parent);
// The pids of the children of `parent` that are not defunct.
std::vector<pid_t> child_pids(pid_t parent);
