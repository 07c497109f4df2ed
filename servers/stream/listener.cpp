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

int reserve_descriptor()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int accept_connection(AcceptState& state, int listen_fd, sockaddr* peer, socklen_t* peer_len)
{
    // Taken back after every shed connection; when there was no descriptor for it, the
    // next call tries again.
    if (!state.spare.valid())
        state.spare.reset(reserve_descriptor());
    int fd = ::accept(listen_fd, peer, peer_len);
    if (fd >= 0) {
        state.short_of_room = false;
        return fd;
    }
    int error = errno;
    if (error == EINTR)
        return -1;
    if (!out_of_descriptors(error) && !out_of_memory(error)) {
        report_failure("accept");
        return -1;
    }
    if (!state.short_of_room) {
        report_failure("accept");
        state.short_of_room = true;
    }
    // accept takes a descriptor before it waits for a client, so short of one it fails
    // at once, client or not: wait for a client, then try again (descriptors may be free
    // by then).
    pollfd listener{.fd = listen_fd, .events = POLLIN, .revents = 0};
    if (::poll(&listener, 1, 0) != 1) {
        (void)::poll(&listener, 1, -1);
        return -1;
    }
    // A client waits and cannot be served: take it with the spare's number and close it,
    // rather than leave it waiting on a shortage that may never end.
    if (out_of_descriptors(error) && state.spare.valid()) {
        state.spare.reset();
        Fd shed{::accept(listen_fd, nullptr, nullptr)};
        if (shed.valid())
            return -1;
    }
    (void)::poll(nullptr, 0, SHORTAGE_PAUSE_MS);
    return -1;
}
