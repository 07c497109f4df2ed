// gauge(7), CONSOLE CLIENTS: how each message is shown, the commands as whole lines, the
// screen with pushes that come unasked, scripts, the reply wait, and a server that goes.
#include "probe/cases/cases.h"

namespace {

using enum Level;
const char* const section = "CONSOLE CLIENTS";

// How this kind says a line is no command.
std::string unknown_command(const Kind& k, const std::string& line)
{
    return k.unsub ? "  Unknown command: '" + line + "'\n" : "  Unknown command.\n";
}

// How each message is shown, and what a line that is no command does.
void showing_cases(ClientCases& add)
{
    const Kind& k = add.k;
    const char* clients = section;
    struct Shown {
        const char* id;
        const char* rule;
        Bytes message;
        const char* text;
    };
    // Each message is served as the answer to a ping, whatever its type: the client has to choose
    // the line by the type it receives, not by the command it sent.
    const Shown shows[] = {
        {"cli-pong", "A console client shows a PONG as the line \"  [PONG] server alive\".", PONG, "  [PONG] server alive\n"},
        {"cli-metric", "A console client shows a METRIC as \"  [METRIC] \" and the value with two decimals.", metric_of(42.5), "  [METRIC] 42.50\n"},
        {"cli-error", "A console client shows an ERROR as \"  [ERROR] \" and its text.", UNKNOWN_METRIC, "  [ERROR] Unknown metric\n"},
    };
    for (const auto& sh : shows) {
        // The case runs after this function has returned and the array is gone, so the lambda
        // captures copies of its own.
        Bytes message = sh.message;
        std::string text = sh.text;
        add.add(sh.id, Group::TYPES, MUST, sh.rule, section, true, [message, text](Run& run, Session& s) {
            ask(run, s, "ping", PING, message) && client_await(run, s.client, on_screen(s, text), "the message is shown");
        });
    }
    add.add("cli-push", Group::TYPES, MUST, "A console client shows a PUSH as \"  [PUSH] \", the name, \": \" and the value with two decimals.", section, true,
            [](Run& run, Session& s) {
                // Nothing is typed first, so the PUSH arrives unasked. The second one has a longer
                // name, 7 bytes against 3, which moves the place where the value begins.
                serve(run, s, push_of("cpu", 42.5));
                if (!client_await(run, s.client, on_screen(s, "  [PUSH] cpu: 42.50\n"), "the PUSH is shown"))
                    return;
                serve(run, s, push_of("loadavg", 3.99));
                client_await(run, s.client, on_screen(s, "  [PUSH] loadavg: 3.99\n"), "the PUSH is shown");
            },
            add.no_pushes());
    // The order of these tests matters. The datagram kind has unsub as well, so it must be picked
    // out first or it would be given gaugesh-stream's rule.
    add.add("cli-unknown-type", Group::TYPES, MUST,
            k.dgram ? "A header of a type the receiver does not get is dropped and changes nothing."
            : k.lock_step ? "gaugesh-basic shows a message of another type as \"  [???] Unknown message type 0x\" and its code."
            : k.unsub ? "gaugesh-stream shows nothing for a message of another type but a fresh prompt."
                      : "gaugesh-live shows a message of another type as \"  [???] Unknown type 0x\" and its code.",
            k.dgram ? "UDP CARRIAGE" : clients, true, [](Run& run, Session& s) {
                ask(run, s, "ping", PING, Bytes{0x42, 0x00, 0x00});
                const Kind& k = s.kind;
                // Without unsub and without lock-step only gaugesh-live is left. It and
                // gaugesh-basic name the unknown code, in different words, and the case ends
                // there.
                if (k.lock_step || (!k.unsub && !k.dgram)) {
                    std::string text = k.lock_step ? "  [???] Unknown message type 0x42\n" : "  [???] Unknown type 0x42\n";
                    client_await(run, s.client, on_screen(s, text), "the unknown type is shown with its code");
                    return;
                }
                // The remaining kinds must show nothing, which can't be awaited directly. A PONG
                // is sent behind the unknown message, and whatever was drawn before its line lands
                // in taken.
                serve(run, s, PONG);
                std::string taken;
                if (!client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the PONG after it is shown", STEP_MS, &taken))
                    return;
                // Message lines begin with two spaces and a bracket. The first and last such place
                // coincide when there is just one, the PONG's own; a second line would pull them
                // apart.
                if (taken.find("  [") != taken.rfind("  ["))
                    run.fail("nothing is shown for type 0x42", "only the PONG line", "\"" + escaped(taken) + "\"");
            });

    // Commands.
    add.add("cli-not-a-command", Group::TYPES, MUST, "A line that is no command sends nothing.", section, true, [](Run& run, Session& s) {
        client_type(run, s.client, "hello world\n");
        if (!expect_nothing_sent(run, s, "a line that is no command sends nothing"))
            return;
        client_await(run, s.client, {unknown_command(s.kind, "hello world"), PROMPT}, "the client says the command is unknown");
    });
    add.add("cli-trailing-space", Group::TYPES, MUST, "A command is the whole line: ping, quit and unsub with a trailing space are no commands and send nothing.", section, true,
            [](Run& run, Session& s) {
                std::vector<std::string> lines = {"ping ", "quit "};
                // The word is tried only where unsub is a command, since elsewhere it would be
                // unknown even without the space.
                if (s.kind.unsub)
                    lines.push_back("unsub ");
                for (const auto& line : lines) {
                    client_type(run, s.client, line + "\n");
                    if (!expect_nothing_sent(run, s, "'" + line + "' sends nothing") ||
                        !client_await(run, s.client, {unknown_command(s.kind, line), PROMPT}, "'" + line + "' is an unknown command"))
                        return;
                }
                // A ping that still gets through shows that 'quit ' did not end the client, which
                // its error line alone would not prove.
                ask(run, s, "ping", PING, PONG) &&
                    client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the client is still there after 'quit '");
            });

}

// Pushes that come while nobody types, and how they meet the prompt.
void screen_cases(ClientCases& add)
{
    const Kind& k = add.k;
    const char* clients = section;
    add.add("cli-pushes-unasked", Group::CONCURRENCY, MUST, "After SUBSCRIBE the server sends PUSH messages on its own schedule: the client shows each as it comes, without typing.", clients, true,
            [](Run& run, Session& s) {
                for (int i = 0; i < 3; ++i) {
                    // The values run 30.50, 31.50, 32.50, so the line of an earlier push cannot
                    // pass for a later one. The pause below keeps the pushes apart, so they do not
                    // reach the client as one batch.
                    serve(run, s, push_of("memory", 30.5 + i));
                    char text[64];
                    std::snprintf(text, sizeof text, "  [PUSH] memory: %.2f\n", 30.5 + i);
                    if (!client_await(run, s.client, on_screen(s, text), "each push is shown as it comes"))
                        return;
                    sleep_ms(100);
                }
            },
            add.no_pushes());

    // The screen.
    add.add("cli-push-prompt", Group::SCREEN, MUST,
            k.unsub ? "gaugesh-stream and gaugesh-dgram show a server message by first erasing the prompt line with \"\\r\\033[2K\", then the message's line, then the prompt \"> \" again."
                    : "gaugesh-live starts the line of a server message with a line feed, below the pending prompt, and draws the prompt \"> \" again after it.",
            clients, true, [](Run& run, Session& s) {
                // The line is no command, so it sends nothing and leaves the client idle with a
                // fresh prompt. That prompt must be on the screen before the push goes out, or
                // there would be nothing for the push to replace.
                client_type(run, s.client, "hello\n");
                if (!client_await(run, s.client, {PROMPT}, "a prompt is on the screen"))
                    return;
                serve(run, s, push_of("cpu", 42.5));
                client_await(run, s.client, on_screen(s, "  [PUSH] cpu: 42.50\n"), "the push replaces the prompt line and draws a fresh prompt");
            },
            add.no_pushes());

}

// Scripts, through a pipe, byte for byte, up to quit or the end of input.
void script_cases(ClientCases& add)
{
    const char* clients = section;
    // The script cases pass false here where the other cases of this section pass true, and they
    // compare with transcript_of instead of on_screen, as there is no interactive screen to
    // redraw.
    add.add("cli-script-order", Group::SCRIPTS, MUST, "A client runs the lines of a script in order, up to quit, and sends nothing after it.", clients, false,
            [](Run& run, Session& s) {
                // The whole script is written at once and the input closed behind it, so the last
                // ping is already there to be read when the client meets quit.
                client_type(run, s.client, "ping\nget disk\nquit\nping\n");
                client_close_input(run, s.client);
                if (!expect_sent(run, s, PING, "the first line sends PING"))
                    return;
                // A lock-step client sends its second request only after the first is answered, so
                // the PONG has to go out here. The other kinds send both without waiting, and
                // their PONG is held back until both requests have been seen.
                if (s.kind.lock_step)
                    serve(run, s, PONG);
                if (!expect_sent(run, s, frame_of(0x03, text_of("disk")), "the second sends METRIC_REQ 'disk'"))
                    return;
                if (!s.kind.lock_step) {
                    // The pause gives the client time to reach quit with both requests still open,
                    // so the answers come during its reply wait.
                    sleep_ms(150);
                    serve(run, s, PONG);
                }
                serve(run, s, metric_of(42.5));
                // The extra second leaves room for the reply wait on top of the usual limit for a
                // step.
                if (client_wait_exit(run, s.client, STEP_MS + 1000) != 0)
                    return (void)run.fail("the client leaves at quit with status 0", "exit status 0", client_state(s.client));
                // Checked after the exit, so that a PING sent on the way out is caught as well.
                if (!expect_nothing_sent(run, s, "nothing is sent after quit"))
                    return;
                // Only the lock-step client prints Disconnected. without a line feed before it.
                std::string tail = transcript_of(s.kind, "  [PONG] server alive\n") + transcript_of(s.kind, "  [METRIC] 42.50\n") +
                                   (s.kind.lock_step ? "Disconnected.\n" : "\nDisconnected.\n");
                // Comparing the end alone leaves whatever the client printed at its start out of
                // the judgement.
                if (!s.client.out.ends_with(tail))
                    run.fail("the script's answers are shown in order, then the client leaves", "\"..." + escaped(tail) + "\"",
                             "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
            });
    add.add("cli-reply-wait", Group::SCRIPTS, MUST, "At quit or end of input a client first waits for the answers to the requests it has sent and not yet seen answered, for at most about a second in all (the reply wait at end of input).", clients, false,
            [](Run& run, Session& s) {
                client_type(run, s.client, "ping\nget cpu\n");
                client_close_input(run, s.client);
                if (!expect_sent(run, s, PING, "ping sends PING") ||
                    !expect_sent(run, s, frame_of(0x03, text_of("cpu")), "get cpu sends METRIC_REQ"))
                    return;
                // By now the client has met the end of its input with two requests open. It must
                // still be there, well inside its wait of about a second: the pauses here add up
                // to 400 ms.
                sleep_ms(300);
                // A PUSH answers no request. A client that counted it as an answer would reach two
                // with the PONG, PUSH 1 and PONG 2, and leave. The 100 ms pause before the METRIC
                // gives it time to do so, and the METRIC line would then be absent from the tail.
                serve(run, s, push_of("cpu", 42.5));
                serve(run, s, PONG);
                sleep_ms(100);
                serve(run, s, metric_of(42.5));
                if (client_wait_exit(run, s.client, STEP_MS) != 0)
                    return (void)run.fail("the client leaves once its requests are answered, with status 0", "exit status 0", client_state(s.client));
                // The lock-step form of the ending needs no branch here, because add.lock_step()
                // takes that kind out of the case.
                std::string tail = transcript_of(s.kind, "  [PUSH] cpu: 42.50\n") + transcript_of(s.kind, "  [PONG] server alive\n") +
                                   transcript_of(s.kind, "  [METRIC] 42.50\n") + "\nDisconnected.\n";
                if (!s.client.out.ends_with(tail))
                    run.fail("answers that come after the end of input are shown before the client leaves", "\"..." + escaped(tail) + "\"",
                             "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
            },
            add.lock_step());
    add.add("cli-reply-wait-bounded", Group::SCRIPTS, MUST, "A client waits for unanswered requests at end of input for at most about a second in all, whether the server is silent or stalls inside its answer (the reply wait at end of input).", clients, false,
            [](Run& run, Session& s) {
                client_type(run, s.client, "get cpu\nquit\n");
                client_close_input(run, s.client);
                if (!expect_sent(run, s, frame_of(0x03, text_of("cpu")), "get cpu sends METRIC_REQ"))
                    return;
                // The header announces 8 value bytes and none follow. A client that blocks while
                // reading the value would never get back to its time limit, so this covers more
                // than a silent server does.
                if (s.kind.dgram)
                    datagram_send(run, s.udp, Bytes{0x04, 0x00, 0x08});
                else
                    stream_send(run, s.conn, Bytes{0x04, 0x00, 0x08}, "a METRIC header whose value never follows");
                // The clock only serves the failure text. The limit is the 2500 ms below, about a
                // second of waiting and a margin for the exit.
                std::int64_t begun = clock_ms();
                int status = client_wait_exit(run, s.client, 2500);
                if (status != 0)
                    return (void)run.fail("the client leaves within about a second with status 0", "exit status 0 within 2500 ms",
                                          s.client.ended ? client_state(s.client) : "still running after " + std::to_string(clock_ms() - begun) + " ms");
                if (!s.client.out.ends_with("\nDisconnected.\n"))
                    run.fail("the client says it disconnected", "\"...\\nDisconnected.\\n\"", "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
            },
            add.lock_step());
    add.add("cli-end-of-input", Group::SCRIPTS, MUST, "A client stops at quit or end of input, prints Disconnected. and exits with status 0.", clients, false,
            [](Run& run, Session& s) {
                // Nothing was typed, so no request is open and there is no answer to wait for: the
                // usual step limit is enough.
                client_close_input(run, s.client);
                if (client_wait_exit(run, s.client, STEP_MS) != 0)
                    return (void)run.fail("end of input ends the client with status 0", "exit status 0", client_state(s.client));
                // The line feed that some kinds print before this word is left out, so the same
                // ending fits them all.
                if (!s.client.out.ends_with("Disconnected.\n"))
                    run.fail("the client says it disconnected", "\"...Disconnected.\\n\"", "\"" + escaped(s.client.out.substr(s.client.seen)) + "\"");
            });

}

// Input and the server at once, and a server that goes.
void session_cases(ClientCases& add)
{
    const Kind& k = add.k;
    const char* clients = section;
    add.add("cli-both-at-once", Group::CONCURRENCY, MUST, "A client that shows pushes waits on its input and the server at once: a message and a typed line that come together are both handled.", clients, true,
            [](Run& run, Session& s) {
                // The message and the typed line go out with no wait between them. What was sent
                // and what was shown are checked separately, so the client may handle the two in
                // either order.
                serve(run, s, PONG);
                client_type(run, s.client, "get cpu\n");
                expect_sent(run, s, frame_of(0x03, text_of("cpu")), "the typed line is sent") &&
                    client_await(run, s.client, on_screen(s, "  [PONG] server alive\n"), "the server's message is shown");
            },
            add.no_pushes());

    add.add("cli-server-gone", Group::MISBEHAVING, MUST,
            k.dgram ? "An empty datagram from the server is a failed read: the client leaves, prints Disconnected. and exits with status 0."
                    : "The server closing the connection ends the client, which prints Disconnected. and exits with status 0.",
            clients, true, [](Run& run, Session& s) {
                if (s.kind.dgram)
                    datagram_send(run, s.udp, Bytes{});
                else
                    stream_reset(run, s.conn);
                // A lock-step client waits on its input alone and looks at the connection only
                // around a request, so it needs a typed line to find out that the server has gone.
                if (s.kind.lock_step)
                    client_type(run, s.client, "ping\n");
                if (client_wait_exit(run, s.client, STEP_MS) != 0)
                    return (void)run.fail("the client leaves with status 0", "exit status 0", client_state(s.client));
                // The client has already exited here; its last output is still there to be read.
                client_await(run, s.client, {"Disconnected.\n"}, "the client says it disconnected");
            });
}

}  // namespace

// The cases are added in this order, from single messages to whole sessions.
void console_clients_client_cases(ClientCases& add)
{
    showing_cases(add);
    screen_cases(add);
    script_cases(add);
    session_cases(add);
}
