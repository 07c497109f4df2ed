#include "servers/stream/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "servers/common/log.h"
#include "wire/fd.h"

namespace {

inline constexpr char OOM_SCORE_FILE[] = "/proc/self/oom_score_adj";
inline constexpr int OOM_SCORE_MAX = 1000;

int set_option(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

int watch_for_vanished_peer(int fd)
{
    // Keepalive covers a connection with nothing outstanding: probes after KEEPALIVE_IDLE_S
    // of silence, one every KEEPALIVE_INTERVAL_S. TCP_USER_TIMEOUT bounds the rest: the
    // kernel gives up once the peer has been silent that long, whether probes or
    // unacknowledged data (a subscriber's pushes) were waiting for it; without it,
    // retransmissions would go on for a quarter of an hour. Set, it also takes the place of
    // the keepalive probe count (see tcp(7)), so TCP_KEEPCNT is left alone.
    int failed = 0;
    failed |= set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    failed |= set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
    failed |= set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
    failed |= set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, PEER_SILENCE_LIMIT_S * 1000);
    return failed < 0 ? -1 : 0;
}

OomScoreText child_oom_score()
{
    OomScoreText score{};
    int own = 0;
    Fd file{::open(OOM_SCORE_FILE, O_RDONLY | O_CLOEXEC)};
    char text[sizeof score.text] = {};
    if (file.valid() && ::read(file.get(), text, sizeof text - 1) > 0)
        own = std::atoi(text);
    int raised = own + CHILD_OOM_SCORE_RAISE;
    if (raised > OOM_SCORE_MAX)
        raised = OOM_SCORE_MAX;
    std::snprintf(score.text, sizeof score.text, "%d", raised);
    return score;
}

int offer_to_oom_killer(const OomScoreText& score)
{
    Fd file{::open(OOM_SCORE_FILE, O_WRONLY | O_CLOEXEC)};
    if (!file.valid())
        return -1;
    std::size_t length = std::strlen(score.text);
    return ::write(file.get(), score.text, length) == static_cast<ssize_t>(length) ? 0 : -1;
}

int await_readable(int fd, int timeout_ms)
{
    pollfd conn{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll_with_log(std::span(&conn, 1), timeout_ms);
    if (ready < 0)
        report_failure("poll");
    return ready;
}

int bound_receive_for_log(int fd)
{
    timeval bound{.tv_sec = 0, .tv_usec = LOG_DELAY_MS * 1000};
    bool bounded = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
    return bounded ? 0 : -1;
}

ReadOutcome fill_while_logging(StreamBuffer& in, int fd)
{
    if (log_bounds_the_wait()) {
        // A receive whose bound ran out fails with EAGAIN; the end of the stream leaves
        // errno as it was.
        errno = 0;
        ReadOutcome n = fill_buffer(in, fd);
        bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        tend_log();
        return timed_out ? 0 : n;
    }
    int ready = await_readable(fd, -1);
    if (ready <= 0)
        return ready;
    return fill_buffer(in, fd);
}

ReadOutcome next_request(StreamBuffer& in, int fd, MessageHeader& header,
                         std::span<std::uint8_t, PAYLOAD_CAPACITY> payload)
{
    for (;;) {
        ReadOutcome kept = take_frame(in, header, payload);
        if (kept >= 0)
            return kept;
        if (fill_while_logging(in, fd) < 0)
            return -1;
    }
}
