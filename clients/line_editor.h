// Line editing for the console clients when standard input and standard output are both
// terminals: the line being typed is edited in place, kept in a history shared by the
// clients (Up, Down, and Ctrl-R's search), completed with Tab, and redrawn below every
// message the server sends.
//
// Without the line-editing library at build time, when either standard stream is not a
// terminal, or on a terminal that cannot move the cursor up (TERM=dumb), start_line_editor
// changes nothing and the clients read lines as they always have. While the editor runs it owns the terminal's settings and these signals: SIGINT,
// SIGQUIT, SIGTERM and SIGHUP end the client as their default action does, once the
// terminal is as it was found; SIGTSTP stops it the same way and sets the editor up again
// on `fg`; SIGWINCH has the line drawn again, once, at the new width. A signal that was ignored at the start stays ignored.
#pragma once

#include <span>
#include <string_view>

// Starts editing when both standard streams are terminals. `commands` are what Tab
// completes at the start of a line (those that take an argument end with a space); after
// "get " and "sub " it completes the metric names. With `prompt_now` false the prompt
// "> " shows only from the first call of show_edit_prompt on. Returns whether editing runs.
[[nodiscard]] bool start_line_editor(std::span<const std::string_view> commands, bool prompt_now);

// Gives the terminal back as it was found. Nothing when editing does not run.
void stop_line_editor();

// The descriptor that becomes readable when a signal the editor owns has come (to watch
// beside standard input), or -1 when editing does not run.
[[nodiscard]] int editor_signal_fd();

// Acts on the signals that came: ends the client, stops it, or takes the new width.
void take_editor_signals();

// What one readiness of standard input brought.
enum class Typed {
    NOTHING,  // a key that edits the line
    LINE,     // Enter: the line as typed, ending with its line feed; kept in the history
    END,      // Ctrl-D on an empty line, or the terminal's end
};

// Reads one key from standard input, which select found readable. On LINE, `line` holds
// the line until the next call of show_edit_prompt.
[[nodiscard]] Typed read_edited_key(std::string_view& line);

// Shows the prompt from now on: after a finished line, a fresh line below what the line
// printed; after a message from the server, the prompt and the text typed so far redrawn
// on the line below it, the cursor where it was.
void show_edit_prompt();

// Before a message erases the line being typed: when the line takes more than one row,
// moves up to its first row and clears the rows below, so that the erase takes the whole
// line, whichever row the cursor is on. Rows are counted in the terminal's columns, a wide
// character taking two. Nothing is written for a line on one row.
void lift_edit_line();

// The blocking form, for the lock-step client: shows the prompt and reads keys until a
// line is finished (true, `line` filled) or input ends (false).
[[nodiscard]] bool read_edited_line(std::string_view& line);
