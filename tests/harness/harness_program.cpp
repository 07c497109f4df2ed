/*
 * Runs a program as a child process with its standard streams in the test's hands, and tells how
 * it ended. pump is the centre: the waiting methods call it to move output into out_text_ and
 * err_text_, so that the child does not stall on a full pipe meanwhile. await and await_err search
 * those buffers from a mark that moves past each match, and reap collects the exit status once and
 * keeps it for later calls. The functions at the end find system tools, run ip through Program and
 * read a count from a log line.
 */
#include "tests/harness/harness_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <gtest/gtest.h>

using harness_clock::now_ms;
using harness_clock::remaining;

namespace {

// A pseudo-terminal in raw mode, so the program's bytes reach the test unchanged. Returns
// false when the machine has none to give.
bool open_terminal(int& master, int& slave)
{
    // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // The slave side can be opened only after grantpt and unlockpt have succeeded on the master.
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

Program::Program(const char* name, std::vector<std::string> args, StdioSetup stdio)
{
    // Index 0 is the read end and 1 the write end. The child uses in[0], out[1] and err[1], the
    // test keeps the others, and each replacement below fills the same slots, so the code after it
    // need not know which kind it has.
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
        // stop_output needs the slave side after out[1] is closed below. While this copy is open,
        // the master sees no end of output, even after the program exits.
        out_terminal_ = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
    }
    if (stdio.out == Stdio::SOCKET) {
        ::close(out[0]);
        ::close(out[1]);
        // A small send buffer makes the program's writes back up soon when the test does not read.
        int small = 4096;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) < 0 ||
            ::setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small) < 0) {
            ADD_FAILURE() << "no socket for standard output: " << std::strerror(errno);
            return;
        }
    }
    if (stdio.out == Stdio::FILE) {
        ::close(out[0]);
        ::close(out[1]);
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/gauge-out-XXXXXX";
        out[1] = ::mkostemp(pattern.data(), O_CLOEXEC);
        // mkostemp has put the real name into `pattern`. Opening the file a second time gives the
        // test a read position of its own, apart from the program's write position.
        out[0] = out[1] < 0 ? -1 : ::open(pattern.c_str(), O_RDONLY | O_CLOEXEC);
        if (out[0] < 0) {
            ADD_FAILURE() << "no file for standard output: " << std::strerror(errno);
            return;
        }
        // A path that is not empty marks file output for pump and tells the destructor to remove
        // the file.
        out_path_ = pattern;
    }
    // A bare name means a program in GAUGE_BIN_DIR; a name with a slash, such as "/sbin/ip", is
    // run as given.
    std::string path = std::strchr(name, '/') ? std::string(name) : std::string(GAUGE_BIN_DIR) + "/" + name;
    // The pointers borrow from `path` and `args`, which must stay unchanged until execv. The list
    // has to end in a null pointer.
    std::vector<char*> argv{path.data()};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // If fork fails, pid_ is -1, which reap and kill_now take to mean that there is no child.
    pid_ = ::fork();
    if (pid_ == 0) {
        // The test process ignores SIGPIPE; the program must meet it as a user's shell leaves it.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Closing comes after the dup2 calls, so the program starts without this descriptor
        // instead of inheriting the test's own.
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
    // The child's ends were closed here first: a write end left open in the test would keep out_
    // and err_ from ever reaching their end.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

Program::~Program()
{
    // The child is killed and reaped before its descriptors and output file go away.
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
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) {
        out_text_.append(buf, static_cast<std::size_t>(n));
        got = true;
    }
    return got;
}

// Does one round of reading. False means that nothing came in time or that both streams have
// ended, so `while (pump(0))` takes what is there and stops.
bool Program::pump(int timeout_ms)
{
    if (out_ < 0 && err_ < 0)
        return false;
    bool from_file = !out_path_.empty() && out_ >= 0;
    bool got = from_file && read_output_file();
    // A file is looked at again every few milliseconds.
    if (from_file)
        timeout_ms = got ? 0 : std::min(timeout_ms, 5);
    // poll ignores a negative descriptor, which leaves out a closed stream and a file that was
    // already read above.
    pollfd fds[2] = {{from_file ? -1 : out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0)
        return got;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP may come alone when the writer has gone, and only the read below then finds the
        // end.
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        int& fd = i == 0 ? out_ : err_;
        // A terminal whose slave side is closed gives a read error instead of 0; both count as the
        // end of the stream.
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

bool Program::await_in(std::string& buffer, std::size_t& consumed, std::string_view text, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Searching before checking the time finds buffered text even with a timeout of 0. In
        // "ready\nready\n", two waits for "ready" move the mark to 5 and then to 11, and a third
        // finds nothing.
        std::size_t at = buffer.find(text, consumed);
        if (at != std::string::npos) {
            consumed = at + text.size();
            return true;
        }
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

const std::string& Program::out()
{
    // Takes only what is ready now, without waiting. The caller gets a reference to the live
    // buffer, which later calls may extend.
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

std::string Program::rest()
{
    // What follows the last match of await; the mark itself does not move.
    return out().substr(out_seen_);
}

void Program::type(std::string_view text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        // The harness's main ignores SIGPIPE, so writing to a program that has gone fails here
        // instead of ending the test process.
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Program::close_input()
{
    if (in_ >= 0)
        ::close(in_);
    in_ = -1;
}

void Program::close_output()
{
    // With the read end gone, the program's next write to a pipe meets SIGPIPE or EPIPE. Text
    // already in out_text_ stays.
    if (out_ >= 0)
        ::close(out_);
    out_ = -1;
}

int Program::unread_output()
{
    int n = -1;
    // Counts bytes the program has written that pump has not yet taken.
    if (out_ < 0 || ::ioctl(out_, FIONREAD, &n) < 0)
        return -1;
    return n;
}

bool Program::set_output_pipe_size(int bytes)
{
    // The kernel may round the size up and returns the real one, hence the comparison with >=.
    return out_ >= 0 && ::fcntl(out_, F_SETPIPE_SZ, bytes) >= bytes;
}

void Program::stop_output(bool stopped)
{
    // Works like Ctrl-S and Ctrl-Q on the terminal. It needs a program started with
    // Stdio::TERMINAL output, the one case that sets out_terminal_.
    if (::tcflow(out_terminal_, stopped ? TCOOFF : TCOON) < 0)
        ADD_FAILURE() << "tcflow: " << std::strerror(errno);
}

bool Program::reap(int timeout_ms)
{
    // Later calls answer from the stored result. After kill_now without an earlier reap, this is
    // false.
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
            // Output written just before the exit may still be unread. The 50 ms limit ends the
            // wait if a descendant of the program holds the streams open.
            while (pump(50)) {
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (remaining(deadline) == 0)
            return false;
        // Reading while waiting lets a child blocked on a full pipe go on and exit. When pump has
        // nothing to wait on, because both streams have ended, the bare poll keeps the loop from
        // spinning.
        if (!pump(std::min(remaining(deadline), 20)))
            ::poll(nullptr, 0, std::min(remaining(deadline), 20));
    }
}

int Program::wait_exit(int timeout_ms)
{
    return reap(timeout_ms) ? status_ : -1;
}

int Program::wait_killed_by(int timeout_ms)
{
    if (!reap(timeout_ms))
        return -1;
    // A program ended by SIGKILL gives 9, one that exited by itself 0, and one still running at
    // the deadline -1.
    return WIFSIGNALED(raw_status_) ? WTERMSIG(raw_status_) : 0;
}

bool Program::await_output_end(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // The stream ends when its last writer closes it, which may be a descendant that outlives the
    // program.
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
    // Once reaped, the pid may go to another process, so it must not be signalled again.
    pid_ = -1;
}

void PrintTo(const ServerKind& kind, std::ostream* os)
{
    *os << kind.name;
}

namespace {

std::string system_program(const char* name)
{
    // The first executable match wins. The sbin directories are named outright because an ordinary
    // user's PATH may lack them.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (std::string path = std::string(dir) + name; ::access(path.c_str(), X_OK) == 0)
            return path;
    return {};
}

}  // namespace

std::string nft_path()
{
    return system_program("nft");
}

std::string ip_path()
{
    return system_program("ip");
}

bool run_ip(const std::vector<std::string>& args, std::string& why)
{
    std::string ip = ip_path();
    if (ip.empty()) {
        why = "ip is not installed (tools/install-deps installs iproute2)";
        return false;
    }
    Program run(ip.c_str(), args);
    run.close_input();
    if (run.wait_exit() == 0)
        return true;
    why = "ip";
    for (const std::string& a : args)
        why += " " + a;
    // err() picks up any error text still unread, and the loop below trims its final newlines so
    // that the reason fits in a sentence.
    why += ": " + run.err();
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    return false;
}

// Reads "log: 1,234 lines dropped while the log was full" as 1234. A line of another form gives
// -1, which no real count can be.
long long dropped_count(const std::string& line)
{
    const std::string_view head = "log: ";
    std::string_view rest(line);
    if (!rest.starts_with(head))
        return -1;
    rest.remove_prefix(head.size());
    long long count = 0;
    std::size_t digits = 0, group = 0;
    for (; !rest.empty() && (std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == ','); rest.remove_prefix(1)) {
        if (rest[0] == ',') {
            // `digits` equals `group` only before the first comma, where one to three digits may
            // stand. At a later comma the group must have exactly three, so "12,34,567" is
            // refused.
            if (digits == 0 || (group != 3 && digits != group) || group > 3)
                return -1;
            group = 0;
            continue;
        }
        count = count * 10 + (rest[0] - '0');
        ++digits;
        ++group;
    }
    if (digits == 0 || (digits > 3 && group != 3))
        return -1;
    // The wording must agree with the number, and nothing may follow it: "1 lines" gives -1.
    return rest == (count == 1 ? " line dropped while the log was full" : " lines dropped while the log was full") ? count : -1;
}
