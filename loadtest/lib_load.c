/* lib_load: lock-step METRIC round trips through libgauge, for loadtest/lib.sh.
 * Usage: lib_load udp|tcp CONNS SECONDS
 * Each connection is a handle of its own in a thread of its own, asking "cpu" and waiting for
 * its answer, over and over; prints the round trips per second of them all. Written in C
 * against gauge.h alone, as a program of someone else's would be. */
#include <gauge.h>
#include <pthread.h>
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

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: lib_load udp|tcp CONNS SECONDS\n");
        return 2;
    }
    int conns = atoi(argv[2]);
    double seconds = atof(argv[3]);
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
