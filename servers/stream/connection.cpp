#include "servers/stream/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
