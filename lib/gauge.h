/* gauge.h: asking a gauge server for its metrics from a program of your own.
 *
 * One handle is one connection to one server, over TCP or UDP. Every call takes its time
 * limit and returns a gauge_status; none prints, none aborts, none keeps state outside the
 * handle, so threads may each use handles of their own at once (a handle itself is used by
 * one thread at a time). The blocking calls wait in poll(2); an event loop drives a handle
 * without them through gauge_fd, gauge_start_ping/gauge_start_get and gauge_poll.
 *
 * The protocol's replies name no request. The library therefore keeps one request in
 * flight per handle, so a reply always answers the request it is taken for; over UDP a
 * METRIC_REQ goes out on a socket that has asked for no other metric, and a request whose
 * reply did not come in time leaves its socket behind, so that a late or duplicated reply
 * can never be taken for another metric's value. Over TCP a request given up is still
 * answered by the server in order, and that answer is skipped.
 *
 * Link with -lgauge (pkg-config --cflags --libs gauge). See gauge(3).
 */
#ifndef GAUGE_H
#define GAUGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The port a target without ":PORT" names. */
#define GAUGE_DEFAULT_PORT 9999
/* The longest metric name a PUSH carries, in bytes. */
#define GAUGE_NAME_MAX 255
/* The longest name gauge_get asks for, and the longest error text a server sends, in bytes. */
#define GAUGE_TEXT_MAX 1023
/* The longest name gauge_subscribe takes: the servers keep no more of it. */
#define GAUGE_SUBSCRIBE_NAME_MAX 62

/* A connection to one server. Opaque: made by gauge_open, freed by gauge_close. */
typedef struct gauge gauge;

typedef enum gauge_transport {
    GAUGE_UDP = 0,
    GAUGE_TCP = 1
} gauge_transport;

/* What a call came to. gauge_strerror gives each a one-line text. */
typedef enum gauge_status {
    GAUGE_OK = 0,
    GAUGE_TIMEOUT = 1,        /* no answer within the time limit (over UDP: lost on the way) */
    GAUGE_REFUSED = 2,        /* nothing listens there: the connection or the port was refused */
    GAUGE_CLOSED = 3,         /* the server closed the connection (TCP); the handle is spent */
    GAUGE_UNKNOWN_METRIC = 4, /* the server has no metric of that name */
    GAUGE_SERVER_ERROR = 5,   /* the server answered with another ERROR: see gauge_error_text */
    GAUGE_UNSUPPORTED = 6,    /* the server keeps no subscriptions ("Unknown message type") */
    GAUGE_PROTOCOL = 7,       /* the server's answer does not have its type's layout */
    GAUGE_INVALID = 8,        /* a bad argument: a null pointer, a name too long, a bad target */
    GAUGE_NO_HOST = 9,        /* the target's host has no IPv4 address */
    GAUGE_BUSY = 10,          /* a request started with gauge_start_* still awaits its answer */
    GAUGE_AGAIN = 11,         /* gauge_poll: nothing has come yet; wait for gauge_fd */
    GAUGE_NOT_SUBSCRIBED = 12,/* gauge_next_push without a subscription */
    GAUGE_SYSTEM = 13         /* a system call failed: see gauge_errno */
} gauge_status;

typedef enum gauge_event_kind {
    GAUGE_EVENT_REPLY = 1, /* the answer to the request started */
    GAUGE_EVENT_PUSH = 2   /* a value of the subscription */
} gauge_event_kind;

/* One event of a handle: an answer, or a push. */
typedef struct gauge_event {
    int kind;            /* a gauge_event_kind */
    gauge_status status; /* a reply's outcome: GAUGE_OK, GAUGE_UNKNOWN_METRIC, ...; OK for a push */
    double value;        /* the metric's value (a METRIC answer, a push) */
    char name[GAUGE_NAME_MAX + 1]; /* the metric's name, terminated: the one asked, or the push's */
} gauge_event;

/* The text of a status: a constant string, never NULL (an unknown number has one too). */
const char *gauge_strerror(gauge_status status);

/* Opens a connection to `target`, "HOST" or "HOST:PORT" (port 1 to 65535, 9999 when left
 * out; HOST a name or a dotted IPv4 address), over `transport`. Over TCP it connects within
 * timeout_ms (GAUGE_REFUSED when refused, GAUGE_TIMEOUT when no answer); over UDP nothing
 * is sent, and a closed port shows as GAUGE_REFUSED from the first request.
 * On GAUGE_OK *out is the new handle; otherwise *out is NULL. timeout_ms: see below.
 *
 * Every timeout_ms in this interface is a number of milliseconds, 0 to look once without
 * waiting, or -1 to wait without a limit; any other negative number is GAUGE_INVALID. */
gauge_status gauge_open(gauge **out, const char *target, gauge_transport transport, int timeout_ms);

/* Closes the connection and frees the handle. NULL is allowed. A subscription ends with it:
 * a stream server ends it with the connection, and over UDP an UNSUB goes first, unanswered,
 * since a datagram server keeps a subscriber's slot until it unsubscribes. */
void gauge_close(gauge *g);

/* The descriptor an event loop watches for reading: ready whenever gauge_poll has
 * something to take. It stays the same for the handle's life (the library's sockets
 * behind it may change); do not read it or close it. -1 for NULL. */
int gauge_fd(const gauge *g);

/* Sends PING and waits for PONG. GAUGE_BUSY while a started request awaits its answer. */
gauge_status gauge_ping(gauge *g, int timeout_ms);

/* Asks for the metric `name` (at most GAUGE_TEXT_MAX bytes, terminated) and waits for
 * its value, stored in *value on GAUGE_OK. GAUGE_UNKNOWN_METRIC when the server has no
 * such metric; GAUGE_BUSY as gauge_ping. */
gauge_status gauge_get(gauge *g, const char *name, double *value, int timeout_ms);

/* Subscribes to `name` (1 to GAUGE_SUBSCRIBE_NAME_MAX bytes) every interval_ms (at
 * least 1), replacing the handle's subscription if any, and waits until the server has
 * taken it: a PING goes after the SUBSCRIBE, and its PONG comes once the server has read
 * both. GAUGE_UNSUPPORTED from a server without subscriptions. A server does not check
 * the name: an unknown one is taken and never pushed. On GAUGE_TIMEOUT the subscription
 * may or may not be in force. The schedule is the server's: gauged-watch pushes after each
 * interval of silence on the connection (every request postpones it), gauged-dgram in
 * whole seconds, and ten times a second below one. */
gauge_status gauge_subscribe(gauge *g, const char *name, uint32_t interval_ms, int timeout_ms);

/* Ends the subscription and waits until the server has (as gauge_subscribe does); pushes
 * not yet taken are dropped, and none of the old subscription follows GAUGE_OK. */
gauge_status gauge_unsubscribe(gauge *g, int timeout_ms);

/* Waits for the subscription's next push and stores it in *push (kind GAUGE_EVENT_PUSH,
 * its name and value). Pushes that came while another call waited are kept, the most
 * recent 64, and given first. GAUGE_NOT_SUBSCRIBED without a subscription. */
gauge_status gauge_next_push(gauge *g, gauge_event *push, int timeout_ms);

/* Starts a PING or a METRIC_REQ without waiting; its answer comes from gauge_poll. One
 * request at a time: GAUGE_BUSY while one awaits its answer. */
gauge_status gauge_start_ping(gauge *g);
gauge_status gauge_start_get(gauge *g, const char *name);

/* Takes what has come on the handle's sockets without waiting, and gives one event:
 * GAUGE_OK with *event filled (the started request's answer first, then pushes in the
 * order they came), GAUGE_AGAIN when there is none yet, or the connection's failure
 * (GAUGE_CLOSED, GAUGE_REFUSED, GAUGE_SYSTEM). Call it until GAUGE_AGAIN each time
 * gauge_fd is readable: an event already taken in does not make the descriptor ready.
 * Over TCP the call after an event reads nothing when the read before took all the
 * connection held; what comes after makes the descriptor readable again. */
gauge_status gauge_poll(gauge *g, gauge_event *event);

/* Starts a subscription or its end as gauge_subscribe and gauge_unsubscribe do, without
 * waiting: the PONG behind it comes from gauge_poll as a reply (GAUGE_OK, or
 * GAUGE_UNSUPPORTED), and pushes follow as events. */
gauge_status gauge_start_subscribe(gauge *g, const char *name, uint32_t interval_ms);
gauge_status gauge_start_unsubscribe(gauge *g);

/* Gives up the started request (an event loop's own time limit has passed): its answer,
 * should it still come, is never given. Nothing happens when no request was started. */
void gauge_cancel(gauge *g);

/* The text of the last ERROR the server sent other than "Unknown metric" (terminated,
 * empty before any): what GAUGE_SERVER_ERROR refers to. "" for NULL. */
const char *gauge_error_text(const gauge *g);

/* The errno of the last GAUGE_SYSTEM, 0 before any. 0 for NULL. */
int gauge_errno(const gauge *g);

#ifdef __cplusplus
}
#endif

#endif
