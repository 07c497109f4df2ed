/* lib_load: lock-step METRIC round trips through libgauge, for loadtest/lib.sh.
 * Usage: lib_load udp|tcp CONNS SECONDS [threads|poll]
 * Each connection is a handle of its own in a thread of its own, asking "cpu" and waiting for
 * its answer, over and over; or (poll) every handle is driven by one thread, through an epoll
 * of the handles' descriptors, gauge_start_get and gauge_poll: what one thread does at all,
 * beside which an interpreter's one thread is measured. Prints the round trips per second of
 * them all. Written in C against gauge.h alone, as a program of someone else's would be. */
#include <gauge.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct worker {
    pthread_t thread;
    gauge_transport transport;
    double until;
    long done;
    long failed;
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void *run(void *arg)
{
    struct worker *w = arg;
    gauge *g;
    if (gauge_open(&g, "127.0.0.1", w->transport, 1000) != GAUGE_OK) {
        w->failed = 1;
        return NULL;
    }
    double value;
    while (now() < w->until) {
        if (gauge_get(g, "cpu", &value, 1000) == GAUGE_OK)
            ++w->done;
        else
            ++w->failed;
    }
    gauge_close(g);
    return NULL;
}

/* Every handle in one thread: each answer taken starts the handle's next request. A request
 * unanswered for a second (UDP: lost) is given up and asked again. */
static int run_poll(gauge_transport transport, int conns, double seconds)
{
    gauge **handles = calloc((size_t)conns, sizeof *handles);
    double *asked = calloc((size_t)conns, sizeof *asked);
    int loop = epoll_create1(0);
    long done = 0, failed = 0;
    for (int i = 0; i < conns; ++i) {
        if (gauge_open(&handles[i], "127.0.0.1", transport, 1000) != GAUGE_OK) {
            fprintf(stderr, "lib_load: gauge_open failed\n");
            return 1;
        }
        struct epoll_event interest = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
        epoll_ctl(loop, EPOLL_CTL_ADD, gauge_fd(handles[i]), &interest);
    }
    double start = now(), until = start + seconds;
    for (int i = 0; i < conns; ++i) {
        gauge_start_get(handles[i], "cpu");
        asked[i] = start;
    }
    struct epoll_event ready[64];
    for (double t = start; t < until; t = now()) {
        int n = epoll_wait(loop, ready, 64, 100);
        for (int k = 0; k < n; ++k) {
            int i = (int)ready[k].data.u32;
            gauge_event event;
            gauge_status s;
            while ((s = gauge_poll(handles[i], &event)) == GAUGE_OK) {
                if (event.kind != GAUGE_EVENT_REPLY)
                    continue;
                if (event.status == GAUGE_OK)
                    ++done;
                else
                    ++failed;
                gauge_start_get(handles[i], "cpu");
                asked[i] = t;
            }
        }
        for (int i = 0; i < conns; ++i)
            if (t - asked[i] > 1.0) {
                ++failed;
                gauge_cancel(handles[i]);
                gauge_start_get(handles[i], "cpu");
                asked[i] = t;
            }
    }
    for (int i = 0; i < conns; ++i)
        gauge_close(handles[i]);
    printf("lib_load %s poll conns=%d rt/s=%.0f fails=%ld n=%ld\n", transport == GAUGE_TCP ? "tcp" : "udp", conns,
           done / seconds, failed, done);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: lib_load udp|tcp CONNS SECONDS [threads|poll]\n");
        return 2;
    }
    int conns = atoi(argv[2]);
    double seconds = atof(argv[3]);
    if (argc == 5 && strcmp(argv[4], "poll") == 0)
        return run_poll(strcmp(argv[1], "tcp") == 0 ? GAUGE_TCP : GAUGE_UDP, conns, seconds);
    struct worker *workers = calloc((size_t)conns, sizeof *workers);
    double until = now() + seconds;
    for (int i = 0; i < conns; ++i) {
        workers[i].transport = strcmp(argv[1], "tcp") == 0 ? GAUGE_TCP : GAUGE_UDP;
        workers[i].until = until;
        pthread_create(&workers[i].thread, NULL, run, &workers[i]);
    }
    long done = 0, failed = 0;
    for (int i = 0; i < conns; ++i) {
        pthread_join(workers[i].thread, NULL);
        done += workers[i].done;
        failed += workers[i].failed;
    }
    printf("lib_load %s conns=%d rt/s=%.0f fails=%ld n=%ld\n", argv[1], conns, done / seconds, failed, done);
    return 0;
}
