#include "servers/stream/fork_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "servers/stream/connection.h"
#include "servers/stream/listener.h"
#include "servers/common/log.h"
#include "wire/fd.h"
#include "wire/metric.h"
#include "wire/protocol.h"

void run_forking_loop(int listen_fd, ClientHandler handler)
{
    // Ignored, SIGCHLD makes the system reap finished children, so none is left defunct
    // although the listener never waits for one.
    std::signal(SIGCHLD, SIG_IGN);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    AcceptState accepting;
    hold_spare(accepting);
    const OomScoreText child_score = child_oom_score();
    // Whether a failed fork has been reported and none has succeeded since: a shortage of
    // processes (pids.max, RLIMIT_NPROC) fails every client's fork until it ends, and is
    // one line however many clients it turns away.
    bool fork_failure_reported = false;
    // The banner goes out before the first wait. In the loop the listener logs only
    // failures, which report_failure writes out at once.
    flush_log();
    for (;;) {
        hold_spare(accepting);
        int fd = -1;
        if (accept_connection(accepting, listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, fd) !=
            Accepted::CONNECTION)
            continue;
        pid_t pid = ::fork();
        if (pid < 0) {
            if (!fork_failure_reported)
                report_failure("fork");
            fork_failure_reported = true;
            ::close(fd);
            continue;
        }
        fork_failure_reported = false;
        if (pid == 0) {
            // Whatever the listener still holds (its output refused it) is the
            // listener's to write, not this child's to repeat.
            forget_inherited_log();
            ::close(listen_fd);
            accepting.spare.reset();
            // Both cost the child, not the listener, which accepts the next client meanwhile.
            (void)offer_to_oom_killer(child_score);
            (void)watch_for_vanished_peer(fd);
            handler(fd, peer);
            // The log is all the child has to write out, its client gone: it may wait for
            // the output a moment. _exit skips the exit handlers, whose only work here
            // would be touching pages the child never needed.
            finish_log();
            ::_exit(0);
        }
        ::close(fd);
    }
}

int run_forking_server(const char* banner, ClientHandler handler)
{
    start_log();
    seed_metrics();
    // The system's largest backlog: with a short one, a burst of connects overflows the
    // accept queue and each overflowed client waits out SYN retries of 1 s, then 3 s.
    Fd listener{open_listener(SOMAXCONN)};
    if (!listener.valid())
        return 1;
    log_line(banner, METRIC_PORT);
    run_forking_loop(listener.get(), handler);
}
