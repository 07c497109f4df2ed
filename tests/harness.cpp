/*
 * Starts the programs under test as child processes, exchanges raw frames with them over sockets,
 * and reads what the kernel tells of them in /proc. Before any test runs, main moves the whole
 * process into a network namespace of its own, so that the fixed metric port is used there and not
 * on the machine's own loopback. A Program's constructor forks and executes; from then on its
 * output reaches the test through pump, which appends it to two text buffers that the awaiting,
 * draining and reaping methods share. Waits are measured against a deadline on the steady clock.
 * Failed helpers mostly report through their result, and leave the judgement to the test.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "wire/protocol.h"

namespace {

// The reason matters only while g_private_network is false; success leaves this text as it was.
std::string g_network_problem = "not attempted";
bool g_private_network = false;

// The stream buffers the text, so a refusal by the kernel shows only at the flush; the result is
// taken after it for that reason.
bool write_file(const char* path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

// A user namespace makes the network namespace possible without privilege; inside it
// loopback starts down and has to be brought up. Where the kernel refuses user namespaces
// (in a chroot, for one), root makes the network namespace alone. `refuse_user` plays
// such a kernel.
bool enter_private_network(bool refuse_user, std::string& why)
{
    // Read before unshare: inside a new user namespace without a map, both calls would return the
    // overflow id instead.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::string user_refused = "GAUGE_TEST_NO_USER_NAMESPACE is set";
    if (!refuse_user) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            // Has to come before gid_map: the kernel refuses an unprivileged write of that map
            // while setgroups is still allowed.
            write_file("/proc/self/setgroups", "deny");
            // For uid 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, in a range
            // of one id.
            if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
                !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
                why = "cannot write the user namespace's id maps";
                return false;
            }
            return bring_loopback_up(why);
        }
        // Put into words now, because the second unshare may overwrite errno.
        user_refused = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
    }
    if (::unshare(CLONE_NEWNET) < 0) {
        why = user_refused + ", and without a user namespace unshare(CLONE_NEWNET): " + std::strerror(errno) +
              " (only root may)";
        return false;
    }
    return bring_loopback_up(why);
}

}  // namespace

bool bring_loopback_up(std::string& why)
{
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first and IFF_UP is added to them, so that setting them back
    // changes no other flag. Each step runs only if the one before it succeeded, which leaves
    // errno telling of the step that failed.
    bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0);
    if (!up)
        why = std::string("bringing loopback up: ") + std::strerror(errno);
    if (sock >= 0)
        ::close(sock);
    return up;
}

namespace {

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Never negative, since poll takes a negative timeout as "wait for ever": a deadline 50 ms in the
// past gives 0.
int remaining(long long deadline)
{
    long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool running_under_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

bool have_private_network(std::string* why)
{
    if (why)
        *why = g_network_problem;
    return g_private_network;
}

namespace {

// A pseudo-terminal in raw mode, so the program's bytes reach the test unchanged. Returns
// false when the machine has none to give.
bool open_terminal(int& master, int& slave)
{
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // The slave can be opened only after grantpt and unlockpt; if either fails, the null name
    // turns into slave -1 below.
    const char* name = ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
    slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios mode;
    if (slave < 0 || ::tcgetattr(slave, &mode) < 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    return true;
}

}  // namespace

// Each stream starts as a pipe and is replaced where `stdio` asks for a terminal or a file. A
// setup step that fails returns before the fork, so there is no child then.
Program::Program(const char* name, std::vector<std::string> args, StdioSetup stdio)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0)
        return;
    if (stdio.err == Stdio::TERMINAL) {
        ::close(err[0]);
        ::close(err[1]);
        if (!open_terminal(err[0], err[1]))
            return;
    }
    if (stdio.out == Stdio::TERMINAL) {
        ::close(out[0]);
        ::close(out[1]);
        if (!open_terminal(out[0], out[1]))
            return;
        // A second descriptor for the slave side, since out[1] is closed after the fork and
        // stop_output still needs the terminal. While it is open the master sees no hang-up, so a
        // terminal's output does not end with the program.
        out_terminal_ = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
    }
    if (stdio.out == Stdio::FILE) {
        ::close(out[0]);
        ::close(out[1]);
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/gauge-out-XXXXXX";
        // mkostemp writes the real name over the X's in `pattern`. The file is then opened a
        // second time by that name, because a duplicated descriptor would share its offset with
        // the program, and reading would start where the program last wrote.
        out[1] = ::mkostemp(pattern.data(), O_CLOEXEC);
        out[0] = out[1] < 0 ? -1 : ::open(pattern.c_str(), O_RDONLY | O_CLOEXEC);
        if (out[0] < 0) {
            ADD_FAILURE() << "no file for standard output: " << std::strerror(errno);
            return;
        }
        // From here on a non-empty out_path_ is what tells pump to read a file and the destructor
        // to remove it.
        out_path_ = pattern;
    }
    // A name with a slash is used as a path, such as "/bin/sh"; a bare one such as "gauged-spawn"
    // is taken from GAUGE_BIN_DIR.
    std::string path = std::strchr(name, '/') ? std::string(name) : std::string(GAUGE_BIN_DIR) + "/" + name;
    std::vector<char*> argv{path.data()};
    for (auto& a : args)
        argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // The test process ignores SIGPIPE; the program must meet it as a user's shell leaves it.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Closing waits until all three dup2 calls are done, since a dup2 after it would fill the
        // number again.
        if (stdio.in == Stdio::CLOSED)
            ::close(0);
        if (stdio.out == Stdio::CLOSED)
            ::close(1);
        if (stdio.err == Stdio::CLOSED)
            ::close(2);
        // Nothing else: descriptors the test's own runner left open would take numbers
        // the program counts on having (and keep pipes open after the program ends).
        ::close_range(3, ~0U, 0);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above: a write end left open here would keep a pipe from
    // ever reporting its end.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

// Ends and reaps the program itself, so that it holds no port into the next test; processes it
// forked are not signalled.
Program::~Program()
{
    kill_now();
    for (int fd : {in_, out_, err_, out_terminal_})
        if (fd >= 0)
            ::close(fd);
    if (!out_path_.empty())
        ::unlink(out_path_.c_str());
}

// A file never ends and never wakes a poll: what is there is read at once.
bool Program::read_output_file()
{
    bool got = false;
    char buf[4096];
    // out_ keeps its own offset, so each call appends only what was added since the last one.
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) {
        out_text_.append(buf, static_cast<std::size_t>(n));
        got = true;
    }
    return got;
}

// One turn of collecting output. False means that nothing came within the timeout or that both
// streams have ended; true means another turn may be worthwhile, even if this one only saw one
// stream end. Loops that drain with pump(0) rely on this to go on with the other stream.
bool Program::pump(int timeout_ms)
{
    if (out_ < 0 && err_ < 0)
        return false;
    bool from_file = !out_path_.empty() && out_ >= 0;
    bool got = from_file && read_output_file();
    // A file is looked at again every few milliseconds.
    if (from_file)
        timeout_ms = got ? 0 : std::min(timeout_ms, 5);
    // poll skips an entry whose descriptor is -1, so an ended stream, or output that goes to a
    // file, keeps its slot and index 0 still means standard output.
    pollfd fds[2] = {{from_file ? -1 : out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0)
        return got;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // A pipe whose writers are gone can report POLLHUP without POLLIN; it must still be read
        // to find its end.
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        int& fd = i == 0 ? out_ : err_;
        // Zero is the end of a pipe; a terminal whose slave side is closed gives an error instead.
        // Both end the stream.
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            continue;
        }
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
        got = true;
    }
    return got || out_ >= 0 || err_ >= 0;
}

// Searches from `consumed` and moves it past the match, so awaiting the same text twice needs two
// occurrences: in "ab\nab\n", awaiting "ab\n" moves the mark from 0 to 3, then to 6. A failed wait
// leaves the mark alone.
bool Program::await_in(std::string& buffer, std::size_t& consumed, std::string_view text, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        std::size_t at = buffer.find(text, consumed);
        if (at != std::string::npos) {
            consumed = at + text.size();
            return true;
        }
        // Tested after the search, so text already buffered is found even with a timeout of 0, and
        // so are the last bytes before both streams end.
        if (remaining(deadline) == 0 || (out_ < 0 && err_ < 0))
            return false;
        pump(remaining(deadline));
    }
}

bool Program::await(std::string_view text, int timeout_ms)
{
    return await_in(out_text_, out_seen_, text, timeout_ms);
}

bool Program::await_err(std::string_view text, int timeout_ms)
{
    return await_in(err_text_, err_seen_, text, timeout_ms);
}

// Takes in what has arrived by now, without waiting for more. The reference is to the live buffer,
// which later calls extend.
const std::string& Program::out()
{
    while (pump(0)) {
    }
    return out_text_;
}

const std::string& Program::err()
{
    while (pump(0)) {
    }
    return err_text_;
}

// Does not move the mark: a second call returns the same text again, with anything newer after it.
std::string Program::rest()
{
    return out().substr(out_seen_);
}

// A write may take only part of the text, hence the loop. If the program no longer reads, the
// write fails instead of ending the test run, because main ignores SIGPIPE.
void Program::type(std::string_view text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Setting -1 keeps the destructor from closing a number that may by then belong to another
// descriptor; close_output does the same.
void Program::close_input()
{
    if (in_ >= 0)
        ::close(in_);
    in_ = -1;
}

void Program::close_output()
{
    if (out_ >= 0)
        ::close(out_);
    out_ = -1;
}

// Counts bytes still waiting in the kernel, not those pump has already moved to the buffer.
int Program::unread_output()
{
    int n = -1;
    if (out_ < 0 || ::ioctl(out_, FIONREAD, &n) < 0)
        return -1;
    return n;
}

bool Program::set_output_pipe_size(int bytes)
{
    // The call returns the size actually set, which the kernel rounds up: with 4096-byte pages,
    // asking for 5000 gives 8192.
    return out_ >= 0 && ::fcntl(out_, F_SETPIPE_SZ, bytes) >= bytes;
}

// Needs a Program started with Stdio::TERMINAL for its output, the one case in which the
// constructor opens out_terminal_.
void Program::stop_output(bool stopped)
{
    if (::tcflow(out_terminal_, stopped ? TCOOFF : TCOON) < 0)
        ADD_FAILURE() << "tcflow: " << std::strerror(errno);
}

// Waits for the exit and keeps its status, so wait_exit and wait_killed_by can both be asked, in
// either order. After kill_now there is no status, and the answer is false unless the exit had
// been collected before.
bool Program::reap(int timeout_ms)
{
    if (pid_ < 0)
        return reaped_;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            reaped_ = true;
            raw_status_ = status;
            // Gathers what the program wrote just before it ended. A quiet spell of 50 ms ends
            // this too, because a child it forked may hold the pipe open much longer.
            while (pump(50)) {
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (remaining(deadline) == 0)
            return false;
        // Pumping while waiting lets a program blocked on a full pipe go on and exit. With both
        // streams ended pump returns at once, and the empty poll sleeps instead of spinning.
        if (!pump(std::min(remaining(deadline), 20)))
            ::poll(nullptr, 0, std::min(remaining(deadline), 20));
    }
}

// Both a timeout and a death by signal give -1; wait_killed_by tells them apart, with -1 for a
// timeout, 0 for an ordinary exit and otherwise the signal's number.
int Program::wait_exit(int timeout_ms)
{
    return reap(timeout_ms) ? status_ : -1;
}

int Program::wait_killed_by(int timeout_ms)
{
    if (!reap(timeout_ms))
        return -1;
    return WIFSIGNALED(raw_status_) ? WTERMSIG(raw_status_) : 0;
}

// A pipe ends when its last writer closes it, not when the program dies, so forked children that
// still hold it keep this waiting.
bool Program::await_output_end(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (out_ >= 0) {
        if (remaining(deadline) == 0)
            return false;
        pump(std::min(remaining(deadline), 20));
    }
    return true;
}

void Program::kill_now()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marks the process as gone, so that a second call, as from the destructor, cannot signal a
    // process that has since been given the same id.
    pid_ = -1;
}

ScriptedServer::ScriptedServer()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    // Lets the port be bound again while connections of an earlier test are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener, 4) < 0)
        ADD_FAILURE() << "scripted server cannot listen: " << std::strerror(errno);
}

ScriptedServer::~ScriptedServer()
{
    for (int fd : {conn, listener})
        if (fd >= 0)
            ::close(fd);
}

bool ScriptedServer::accept_client(int timeout_ms)
{
    // The old connection is dropped only once a new one is waiting; a timeout leaves it open.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    if (conn >= 0)
        ::close(conn);
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return conn >= 0;
}

void ScriptedServer::reset_client()
{
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(conn);
    conn = -1;
}

int udp_server_socket()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect_from(const char* source)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int udp_socket()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound at once rather than at the first send, so local_address can give its port beforehand.
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, SERVER_ADDR, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in local_address(int sock)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

// Gives up silently when the peer is gone; the test notices by the reply that fails to come.
void send_bytes(int fd, const Bytes& bytes)
{
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

void send_datagram(int sock, const Bytes& bytes, const sockaddr_in& to)
{
    ::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Never takes more than `n` bytes, so those of a following frame stay in the socket. For n = 0 it
// succeeds at once without touching the socket, and on failure `out` holds what did arrive.
bool read_bytes(int fd, std::size_t n, Bytes& out, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    out.clear();
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining(deadline)) <= 0)
            return false;
        std::uint8_t buf[4096];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            return false;
        out.insert(out.end(), buf, buf + got);
    }
    return true;
}

// Data that comes before the end is thrown away, and a reset counts as closed too.
bool peer_closed(int fd, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining(deadline)) <= 0)
            return false;
        std::uint8_t buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            return true;
    }
}

bool silent_for(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // A peer that closes also wakes poll, so this is true only for a connection that stays both
    // open and quiet.
    return ::poll(&p, 1, ms) == 0;
}

bool recv_datagram_within(int sock, Bytes& out, int timeout_ms, sockaddr_in* from)
{
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    // More than the largest UDP payload over IPv4, 65507 bytes, so nothing is cut off. An empty
    // datagram counts as received and leaves `out` empty.
    out.resize(65536);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(sock, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    if (from)
        *from = src;
    return true;
}

// The length goes high byte first: 2000 bytes of payload give 07 D0. Two bytes hold at most 65535.
Bytes frame(std::uint8_t type, const Bytes& payload)
{
    Bytes out(3 + payload.size());
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(payload.size() >> 8);
    out[2] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    return out;
}

Bytes text_bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Characters that are not hex digits are skipped, so spacing is free: "01 00 00" gives three
// bytes. A last digit without a partner is dropped.
Bytes hex(std::string_view text)
{
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

std::string to_hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The timeout applies to the header and to the payload separately. A length of 00 00 succeeds with
// an empty payload.
bool read_frame(int fd, std::uint8_t& type, Bytes& payload, int timeout_ms)
{
    Bytes head;
    if (!read_bytes(fd, 3, head, timeout_ms))
        return false;
    type = head[0];
    return read_bytes(fd, static_cast<std::size_t>(head[1] << 8 | head[2]), payload, timeout_ms);
}

// Copies the bytes in the host's own order; fewer than eight give 0.
double value_of(const Bytes& eight)
{
    double v = 0;
    if (eight.size() >= 8)
        std::memcpy(&v, eight.data(), 8);
    return v;
}

testing::AssertionResult in_band(std::string_view name, double value)
{
    struct Band {
        std::string_view name;
        double low, high;
    };
    static constexpr Band bands[] = {
        {"cpu", 5.0, 94.99}, {"memory", 30.0, 79.99}, {"disk", 40.0, 89.99}, {"loadavg", 0.5, 3.99}};
    // Decimals such as 94.99 have no exact binary form, so a value at the edge of its band may lie
    // a hair outside.
    constexpr double rounding = 1e-9;
    std::ostringstream shown;
    shown << name << " value " << std::setprecision(17) << value;
    if (name == "uptime") {
        if (value >= 0 && value < 100000 && value == std::floor(value))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << shown.str() << " is not a whole number in [0, 100000)";
    }
    for (const Band& b : bands) {
        if (b.name != name)
            continue;
        if (value < b.low - rounding || value > b.high + rounding)
            return testing::AssertionFailure() << shown.str() << " is outside [" << b.low << ", " << b.high << "]";
        // 12.34 times 100 lies within a hair of 1234 and passes; 12.345 gives about 1234.5, half
        // away from a whole number, and fails.
        if (std::fabs(value * 100 - std::round(value * 100)) > 1e-6)
            return testing::AssertionFailure() << shown.str() << " has more than two decimals";
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no band for metric '" << name << "'";
}

// Counts matches that do not overlap: "aa" is found once in "aaa". The needle must not be empty,
// since the search advances by its length.
int count_of(std::string_view haystack, std::string_view needle)
{
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The condition is tried at least once, even with a timeout of 0, and once more after the last
// sleep. It runs many times, so it must bear repeating.
bool eventually(const std::function<bool()>& condition, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (!condition()) {
        if (remaining(deadline) == 0)
            return false;
        ::poll(nullptr, 0, std::min(remaining(deadline), 10));
    }
    return true;
}

int open_descriptor_count(pid_t pid)
{
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec)
        return -1;
    int n = 0;
    for (const auto& entry : it) {
        (void)entry;
        ++n;
    }
    return n;
}

bool read_process_stat(const std::string& path, ProcessStat& out)
{
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the
    // last ')'. Fields 14 and 15 are the user and system time.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    long ppid = 0, user = 0, system = 0;
    // Starred fields are skipped and not counted, so a full match gives 4. State and parent are
    // required; without both times cpu_ticks becomes -1.
    int got = std::sscanf(line.c_str() + close + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                          &out.state, &ppid, &user, &system);
    if (got < 2)
        return false;
    out.pid = static_cast<pid_t>(std::atol(line.c_str()));
    out.parent = static_cast<pid_t>(ppid);
    out.cpu_ticks = got == 4 ? user + system : -1;
    return true;
}

bool read_process_stat(pid_t pid, ProcessStat& out)
{
    return read_process_stat("/proc/" + std::to_string(pid) + "/stat", out);
}

char process_state(pid_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, stat) ? stat.state : 0;
}

pid_t parent_of(pid_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, stat) ? stat.parent : 0;
}

long cpu_ticks(pid_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, stat) ? stat.cpu_ticks : -1;
}

namespace {

// Calls `each`(pid, state letter) for every process whose parent is `parent`.
void scan_children(pid_t parent, const std::function<void(pid_t, char)>& each)
{
    // A process that ended after being listed has no readable stat and is passed over.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        ProcessStat stat;
        if (read_process_stat((entry.path() / "stat").string(), stat) && stat.parent == parent)
            each(stat.pid, stat.state);
    }
}

}  // namespace

// One letter per child, zombies included, so an empty string means that each child has been reaped
// too.
std::string child_states(pid_t parent)
{
    std::string states;
    scan_children(parent, [&](pid_t, char state) { states += state; });
    return states;
}

std::vector<pid_t> child_pids(pid_t parent)
{
    std::vector<pid_t> pids;
    scan_children(parent, [&](pid_t pid, char state) {
        // A zombie has ended and only waits to be reaped, so it is not listed.
        if (state != 'Z')
            pids.push_back(pid);
    });
    return pids;
}

// A failed namespace does not stop the run: the reason stays in g_network_problem for
// have_private_network to hand out.
int main(int argc, char** argv)
{
    // Before gtest or anything else can start a thread: unshare refuses a threaded caller.
    // GAUGE_TEST_NO_NAMESPACE plays a machine that cannot make one, to test what a skip does;
    // GAUGE_TEST_NO_USER_NAMESPACE one that refuses user namespaces only.
    if (std::getenv("GAUGE_TEST_NO_NAMESPACE") != nullptr)
        g_network_problem = "GAUGE_TEST_NO_NAMESPACE is set";
    else
        g_private_network = enter_private_network(std::getenv("GAUGE_TEST_NO_USER_NAMESPACE") != nullptr,
                                                  g_network_problem);
    ::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
