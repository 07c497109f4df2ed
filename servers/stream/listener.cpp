#include "servers/stream/listener.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "servers/common/bound_socket.h"
#include "servers/common/log.h"

namespace {

// How long the listener waits before it tries again when a client waits and there is
// nothing to shed it with: descriptors or memory come back when some other process gives
// them up or the limit is raised, and nothing signals that.
inline constexpr int SHORTAGE_PAUSE_MS = 100;

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

bool out_of_memory(int error)
{
    return error == ENOBUFS || error == ENOMEM;
}

// Waits out a shortage that made accept fail with `error`. accept takes a descriptor
// before it waits for a client, so short of one it fails at once, client or not: this
// waits for a client first. One that waits and cannot be served is taken with the spare's
// number and closed, rather than left waiting on a shortage that may never end; with no
// spare to shed it with (or short of memory), the listener pauses before it tries again.
void ride_out_shortage(AcceptState& state, int listen_fd, int error)
{
    pollfd listener{.fd = listen_fd, .events = POLLIN, .revents = 0};
    if (::poll(&listener, 1, 0) != 1) {
        (void)poll_with_log(std::span(&listener, 1), -1);
        return;
    }
    if (out_of_descriptors(error) && state.spare.valid()) {
        state.spare.reset();
        Fd shed{::accept(listen_fd, nullptr, nullptr)};
        if (shed.valid())
            return;
    }
    (void)poll_with_log({}, SHORTAGE_PAUSE_MS);
}

}  // namespace

int open_listener(int backlog)
{
    Fd sock{open_bound_socket(SOCK_STREAM)};
    if (!sock.valid())
        return -1;
    if (::listen(sock.get(), backlog) < 0) {
        std::perror("listen");
        return -1;
    }
    return sock.release();
}

void hold_spare(AcceptState& state)
{
    if (!state.spare.valid())
        state.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

Accepted accept_connection(AcceptState& state, int listen_fd, sockaddr* peer, socklen_t* peer_len, int& fd)
{
    // The listener's one wait: for a client, the log's lines and a signal.
    pollfd listener{.fd = listen_fd, .events = POLLIN, .revents = 0};
    int ready = poll_with_log(std::span(&listener, 1), -1);
    if (ready == 0)
        return Accepted::INTERRUPTED;
    fd = ready < 0 ? -1 : ::accept(listen_fd, peer, peer_len);
    if (fd >= 0) {
        state.shortage_reported = false;
        return Accepted::CONNECTION;
    }
    int error = errno;
    if (error == EINTR)
        return Accepted::INTERRUPTED;
    if (!out_of_descriptors(error) && !out_of_memory(error)) {
        report_failure("accept");
        return Accepted::FAILED;
    }
    if (!state.shortage_reported) {
        report_failure("accept");
        state.shortage_reported = true;
    }
    ride_out_shortage(state, listen_fd, error);
    return Accepted::SHORTAGE;
}
