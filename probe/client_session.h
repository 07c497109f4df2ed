// What the client cases are built of: the client as a process in a group of its own, the
// prober playing its server, and the steps that type, serve and read the screen.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/probe.h"

struct Kind {
    std::string name;
    bool dgram;
    bool sub;    // knows `sub`
    bool unsub;  // knows `unsub`
    bool lock_step;
};

// The client under test, started by the prober for each case in a process group of its
// own, which the case's end kills whole and waits for.
struct Client {
    pid_t pid = -1;
    int keys = -1;    // what the client reads as its input
    int screen = -1;  // what it writes as its output
    bool terminal = false;
    bool ended = false;  // it has exited and been waited for
    int status = -1;
    std::string out;
    std::size_t seen = 0;
    ~Client();
};

// Kills the group of the client running now, if any: for a signal handler (kill only).
void kill_running_client();

void client_type(Run& run, Client& c, std::string_view text);
void client_close_input(Run& run, Client& c);
// Waits until `parts` have all appeared, in this order, after what earlier waits took;
// takes the screen through the last of them and hands what it took to `taken`. A client
// that has ended fails the wait at once.
bool client_await(Run& run, Client& c, const std::vector<std::string>& parts, std::string_view what,
                  int timeout_ms = STEP_MS, std::string* taken = nullptr);
// Waits for the client to end; its exit status, or -1 at the deadline or when a signal ended it.
int client_wait_exit(Run& run, Client& c, int timeout_ms);
// What the client's status reads as in a failure: "status 1", "still running".
std::string client_state(const Client& c);

// The prober as the server, and the client it serves.
struct Session {
    Kind kind;
    Client client;
    int listener = -1;
    StreamPeer conn;   // over TCP
    DatagramPeer udp;  // over UDP: its target is the client, once known
    ~Session();
};

// Sessions of one kind of client started by one command.
struct ClientCases {
    std::vector<Case>& cases;
    Kind k;
    std::vector<std::string> command;
    // A case the client is started for, on a pseudo-terminal or a pipe (`terminal`); every
    // client case runs alone, since every client uses the same port.
    void add(const char* id, Group g, Level level, const char* rule, const char* section, bool terminal,
             std::function<void(Run&, Session&)> body, const char* not_for = nullptr);
    const char* no_sub() const { return k.sub ? nullptr : "this kind of client has no sub command"; }
    const char* no_unsub() const { return k.unsub ? nullptr : "this kind of client has no unsub command"; }
    const char* lock_step() const
    {
        return k.lock_step ? "gaugesh-basic's kind reads the connection only after it has sent a request" : nullptr;
    }
    // A case about pushes as they come: not for a client without sub, nor for a lock-step one.
    const char* no_pushes() const { return no_sub() ? no_sub() : lock_step(); }
    const char* only_dgram() const { return k.dgram ? nullptr : "a rule of the UDP carriage"; }
    const char* only_stream() const { return k.dgram ? "a rule of the TCP carriage" : nullptr; }
};

inline const std::string PROMPT = "> ";

// The next bytes the client sends must be `want`: over UDP as its header and payload datagrams.
bool expect_sent(Run& run, Session& s, const Bytes& want, std::string_view what);
// Nothing more comes from the client for a while; over TCP its leaving is no message.
bool expect_nothing_sent(Run& run, Session& s, std::string_view what);
// Sends one message as the server would: over UDP a header datagram and a payload datagram.
void serve(Run& run, Session& s, const Bytes& message);
// How the client shows a server message whose line is `text`, the prompt after it.
std::vector<std::string> shown(const Kind& k, const std::string& text);
// The same for the session at hand, which may be on a terminal.
std::vector<std::string> on_screen(const Session& s, const std::string& text);
std::string transcript_of(const Kind& k, const std::string& text);
// Types `line` and answers the request it sends with `reply`, the way a lock-step client
// needs it; the request itself must be `request`.
bool ask(Run& run, Session& s, const std::string& line, const Bytes& request, const Bytes& reply);
// Serves a PONG and sees it shown with no [METRIC] line before it: what was sent before
// the PONG made no METRIC, as `rule` says.
void pong_shown_alone(Run& run, Session& s, const char* rule);
