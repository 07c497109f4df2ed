#include "servers/common/bound_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/fd.h"
#include "wire/protocol.h"

namespace {

// The first descriptor systemd passes.
constexpr int LISTEN_FDS_START = 3;

// How many sockets systemd passed to this process: 0 when none (no LISTEN_PID, or one that
// names another process, which inherited the variables), -1 when LISTEN_FDS is no count
// (reported as such).
int count_passed_sockets()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds)
        return 0;
    char* end = nullptr;
    long named = std::strtol(pid, &end, 10);
    if (*pid == '\0' || *end != '\0' || named != static_cast<long>(::getpid()))
        return 0;
    long count = std::strtol(fds, &end, 10);
    if (*fds == '\0' || *end != '\0' || count < 0 || count > 1024)
        return -1;
    return static_cast<int>(count);
}

// Whether `fd` is a socket of `type` on an IPv4 address at the metric port.
bool is_metric_socket(int fd, int type)
{
    int actual = 0;
    socklen_t size = sizeof actual;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &actual, &size) < 0 || actual != type)
        return false;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0)
        return false;
    return addr_len == sizeof addr && addr.sin_family == AF_INET && ntohs(addr.sin_port) == METRIC_PORT;
}

// The socket systemd passed, checked; -1 after a line on standard error.
int take_passed_socket(int count, int type)
{
    const char* kind = type == SOCK_STREAM ? "TCP" : "UDP";
    if (count != 1) {
        std::fprintf(stderr, "LISTEN_FDS: systemd passed %d sockets; one %s socket on port %d is wanted\n", count,
                     kind, METRIC_PORT);
        return -1;
    }
    if (!is_metric_socket(LISTEN_FDS_START, type)) {
        std::fprintf(stderr, "LISTEN_FDS: the socket systemd passed is not an IPv4 %s socket on port %d\n", kind,
                     METRIC_PORT);
        return -1;
    }
    return LISTEN_FDS_START;
}

}  // namespace

int open_bound_socket(int type)
{
    int passed = count_passed_sockets();
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (passed != 0)
        return take_passed_socket(passed, type);

    Fd sock{::socket(AF_INET, type, 0)};
    if (!sock.valid()) {
        std::perror("socket");
        return -1;
    }
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {INADDR_ANY}, .sin_zero = {}};
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        return -1;
    }
    return sock.release();
}
