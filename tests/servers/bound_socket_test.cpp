// The servers' socket: bound to 0.0.0.0:9999 of its own, or taken from systemd when the
// LISTEN_ variables name this process, and then checked. Each case runs in a child
// process of its own, which sets up descriptor 3 and the environment as systemd would.
#include "servers/common/bound_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/harness/harness.h"
#include "wire/fd.h"

namespace {

// What descriptor 3 holds when the server looks: no socket (a file), or a socket.
enum class Passed { NOTHING, UDP_9999, TCP_9999, UDP_9998, UDP6_9999 };

// Returns a bound descriptor that the caller owns, or -1 when bind fails. A TCP socket is bound
// but not listening.
int make_socket(Passed passed)
{
    int family = passed == Passed::UDP6_9999 ? AF_INET6 : AF_INET;
    int type = passed == Passed::TCP_9999 ? SOCK_STREAM : SOCK_DGRAM;
    std::uint16_t port = passed == Passed::UDP_9998 ? 9998 : 9999;
    int sock = ::socket(family, type, 0);
    int bound;
    if (family == AF_INET6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
        bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    return bound == 0 ? sock : -1;
}

// Both texts are compared whole, so an extra word or a missing newline fails a case.
struct Outcome {
    std::string said;  // what the child reports: the descriptor and the socket it got
    std::string err;   // what open_bound_socket wrote on standard error
};

// In a child: descriptor 3 as `passed` says, LISTEN_PID naming the child itself (`pid`
// "self") or the given text, LISTEN_FDS as given (null: unset); then open_bound_socket(type).
Outcome open_in_child(Passed passed, const char* pid, const char* fds, int type)
{
    int out[2], err[2];
    if (::pipe(out) < 0 || ::pipe(err) < 0)
        return {"pipe failed", ""};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], 2);
        // For NOTHING the descriptor is open but no socket, which is a different case from a
        // closed one. It also keeps number 3 taken, so a socket the child opens for itself gets
        // another number.
        int held = passed == Passed::NOTHING ? ::open("/dev/null", O_RDONLY) : make_socket(passed);
        // dup2 replaces whatever the child had at 3. That may be the read end of a pipe, which the
        // child does not use. The first descriptor stays open beside the copy.
        if (held < 0 || (held != 3 && ::dup2(held, 3) != 3))
            ::_exit(2);
        // Set after the fork, since the child's own process number is not known before it. A null
        // pid sets nothing.
        if (pid)
            ::setenv("LISTEN_PID", std::string(pid) == "self" ? std::to_string(::getpid()).c_str() : pid, 1);
        if (fds)
            ::setenv("LISTEN_FDS", fds, 1);
        ::setenv("LISTEN_FDNAMES", "gauge", 1);
        int got = open_bound_socket(type);
        std::string said;
        if (got < 0) {
            said = "refused";
        } else {
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            int actual = 0;
            socklen_t size = sizeof actual;
            ::getsockname(got, reinterpret_cast<sockaddr*>(&addr), &len);
            ::getsockopt(got, SOL_SOCKET, SO_TYPE, &actual, &size);
            // The number tells where the socket came from, as 3 was already in use. Type and port
            // are asked of the socket itself, so the report shows what was really obtained.
            said = std::string(got == 3 ? "passed" : "own") + (actual == SOCK_STREAM ? " tcp " : " udp ") +
                   std::to_string(ntohs(addr.sin_port));
        }
        // Checked after a refusal too. LISTEN_FDNAMES is set in each case, so even the ones
        // without the other two variables show whether the environment was cleared.
        if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES"))
            said += ", variables left";
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    char buffer[512];
    // The parent has closed its write ends by now, or these reads would never reach the end. The
    // pipes are emptied one after the other, so the child's error text has to fit in the second
    // pipe's buffer.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        o.said.append(buffer, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        o.err.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A failed setup exits with 2 and a crash gives no exit status. Both replace the report with a
    // text that no case expects, so neither can pass for a refusal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        o.said = "child failed";
    return o;
}

// Written out in full, so a change of wording in the server fails these tests.
const char NOT_UDP[] = "LISTEN_FDS: the socket systemd passed is not an IPv4 UDP socket on port 9999\n";
const char NOT_TCP[] = "LISTEN_FDS: the socket systemd passed is not an IPv4 TCP socket on port 9999\n";

TEST(BoundSocket, TakesOnlyTheOneRightSocketPassedToThisProcess)
{
    // The cases bind the fixed ports 9999 and 9998, so any other holder of one on the same network
    // would change the results.
    REQUIRE_PRIVATE_NETWORK();
    // Where the server should fall back to a socket of its own, the case passes port 9998 or no
    // socket, so that 9999 is free to bind. `type` is what the server asks for, and `passed` is
    // what it finds.
    struct Case {
        const char* what;
        Passed passed;
        const char* pid;
        const char* fds;
        int type;
        const char* said;
        std::string err;
    } cases[] = {
        {"no variables", Passed::NOTHING, nullptr, nullptr, SOCK_DGRAM, "own udp 9999", ""},
        {"no variables, TCP", Passed::NOTHING, nullptr, nullptr, SOCK_STREAM, "own tcp 9999", ""},
        {"the UDP socket", Passed::UDP_9999, "self", "1", SOCK_DGRAM, "passed udp 9999", ""},
        {"the TCP socket", Passed::TCP_9999, "self", "1", SOCK_STREAM, "passed tcp 9999", ""},
        {"meant for another process", Passed::UDP_9998, "1", "1", SOCK_DGRAM, "own udp 9999", ""},
        {"LISTEN_PID empty", Passed::UDP_9998, "", "1", SOCK_DGRAM, "own udp 9999", ""},
        {"LISTEN_PID not a number", Passed::UDP_9998, "self-ish", "1", SOCK_DGRAM, "own udp 9999", ""},
        {"no LISTEN_FDS", Passed::UDP_9998, "self", nullptr, SOCK_DGRAM, "own udp 9999", ""},
        {"LISTEN_FDS 0", Passed::NOTHING, "self", "0", SOCK_DGRAM, "own udp 9999", ""},
        {"a TCP socket for the UDP server", Passed::TCP_9999, "self", "1", SOCK_DGRAM, "refused", NOT_UDP},
        {"a UDP socket for a TCP server", Passed::UDP_9999, "self", "1", SOCK_STREAM, "refused", NOT_TCP},
        {"another port", Passed::UDP_9998, "self", "1", SOCK_DGRAM, "refused", NOT_UDP},
        {"IPv6", Passed::UDP6_9999, "self", "1", SOCK_DGRAM, "refused", NOT_UDP},
        {"no socket at descriptor 3", Passed::NOTHING, "self", "1", SOCK_DGRAM, "refused", NOT_UDP},
        {"two sockets", Passed::UDP_9999, "self", "2", SOCK_DGRAM, "refused",
         "LISTEN_FDS: systemd passed 2 sockets; one UDP socket on port 9999 is wanted\n"},
        {"LISTEN_FDS not a number", Passed::UDP_9999, "self", "1x", SOCK_DGRAM, "refused",
         "LISTEN_FDS: systemd passed -1 sockets; one UDP socket on port 9999 is wanted\n"},
        {"LISTEN_FDS empty", Passed::UDP_9999, "self", "", SOCK_DGRAM, "refused",
         "LISTEN_FDS: systemd passed -1 sockets; one UDP socket on port 9999 is wanted\n"},
        {"LISTEN_FDS negative", Passed::UDP_9999, "self", "-1", SOCK_DGRAM, "refused",
         "LISTEN_FDS: systemd passed -1 sockets; one UDP socket on port 9999 is wanted\n"},
        // 2^32 + 1, which a count cut to 32 bits would take for 1.
        {"LISTEN_FDS past any count", Passed::UDP_9999, "self", "4294967297", SOCK_DGRAM, "refused",
         "LISTEN_FDS: systemd passed -1 sockets; one UDP socket on port 9999 is wanted\n"},
    };
    // One at a time: open_in_child waits for its child to end, which frees the ports before the
    // next case binds them.
    for (const Case& c : cases) {
        Outcome o = open_in_child(c.passed, c.pid, c.fds, c.type);
        EXPECT_EQ(o.said, c.said) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
    }
}

// With no socket passed, a port already in use is refused, as bind says.
TEST(BoundSocket, APortInUseIsRefusedNotShared)
{
    REQUIRE_PRIVATE_NETWORK();
    // Held by this process for the whole test. Even if the child's dup2 replaces its inherited
    // copy at descriptor 3, the parent's copy keeps the port taken.
    Fd holder{make_socket(Passed::UDP_9999)};
    // Without a held port the child could bind and the test would say nothing about a port in use.
    ASSERT_TRUE(holder.valid());
    // No variables are set, so the child has to bind for itself and meets the held port.
    Outcome o = open_in_child(Passed::NOTHING, nullptr, nullptr, SOCK_DGRAM);
    EXPECT_EQ(o.said, "refused");
    EXPECT_EQ(o.err, "bind: Address already in use\n");
}

}  // namespace
