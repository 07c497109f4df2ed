// Line editing through libedit's own interface (histedit.h), one key at a time inside the
// client's select loop: libedit's unbuffered mode hands back the line after every key, so
// the loop never waits in the library while the server speaks.
//
// What libedit reads besides the keys: TERM and the terminfo entry it names, for the
// terminal's escape sequences, and the terminal's size from the terminal itself; what it
// would say about them goes to /dev/null. It reads
// no startup file (el_source is never called) and installs no signal handler (EL_SIGNAL
// off: the handlers here only note a signal for the loop). The history file is the one
// other thing read, at $XDG_STATE_HOME/gauge/history or ~/.local/state/gauge/history.
#include "clients/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "clients/console.h"
#include "wire/metric.h"

namespace {

// The history keeps this many lines, the newest last; a file larger than HISTORY_BYTES is
// none the clients wrote, and is left unread.
constexpr int HISTORY_LINES = 500;
constexpr off_t HISTORY_BYTES = 512 * 1024;

// What Tab completes after "get " and "sub ": the catalogue's names.
constexpr auto METRIC_NAMES = [] {
    std::array<std::string_view, std::size(METRIC_CATALOGUE)> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = METRIC_CATALOGUE[i].name;
    return names;
}();

// The signals the editor owns while it runs, and what each did before.
constexpr int OWNED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGWINCH};
constexpr std::size_t OWNED_COUNT = std::size(OWNED_SIGNALS);

struct Editor {
    bool running;
    EditLine* el;
    History* history;
    termios found;      // the terminal's settings at the start, given back at the end
    bool in_line;       // a line is being edited: libedit's unbuffered mode, the terminal raw
    bool prompt_shown;  // the prompt shows with the line
    bool end_typed;     // Ctrl-D came on an empty line
    bool input_over;    // the terminal's read ended or failed
    bool key_begun;     // a key's first byte is read: the rest of it may have to be waited for
    std::mbstate_t decoding;
    std::span<const std::string_view> commands;
    char history_path[PATH_MAX];  // empty: no history kept across runs
    int signal_pipe[2];
    struct sigaction before[OWNED_COUNT];
    bool owned[OWNED_COUNT];  // false for a signal ignored at the start
};

Editor editor{};

// Noted by the handler, acted on by take_editor_signals.
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t ending_typed = 0;  // the terminal's key sent it (Ctrl-C, Ctrl-\)
volatile std::sig_atomic_t stop_pending = 0;  // 1: SIGTSTP; 2: the terminal's Ctrl-Z sent it
volatile std::sig_atomic_t resize_pending = 0;

void note_signal(int signo, siginfo_t* info, void*)
{
    int saved = errno;
    // The terminal's own signals come from the kernel; kill(2) and its kin say who sent them.
    bool typed = info != nullptr && info->si_code == SI_KERNEL;
    if (signo == SIGWINCH)
        resize_pending = 1;
    else if (signo == SIGTSTP)
        stop_pending = typed ? 2 : 1;
    else if (ending_signal == 0) {
        ending_signal = signo;
        ending_typed = typed;
    }
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(editor.signal_pipe[1], &byte, 1);
    errno = saved;
}

void own_signal(std::size_t i)
{
    struct sigaction action {};
    action.sa_sigaction = note_signal;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: a read inside libedit returns to the loop
    sigfillset(&action.sa_mask);
    ::sigaction(OWNED_SIGNALS[i], &action, nullptr);
}

void own_signals()
{
    for (std::size_t i = 0; i < OWNED_COUNT; ++i) {
        ::sigaction(OWNED_SIGNALS[i], nullptr, &editor.before[i]);
        editor.owned[i] = editor.before[i].sa_handler != SIG_IGN;
        if (editor.owned[i])
            own_signal(i);
    }
}

void give_back_signals()
{
    for (std::size_t i = 0; i < OWNED_COUNT; ++i)
        if (editor.owned[i])
            ::sigaction(OWNED_SIGNALS[i], &editor.before[i], nullptr);
}

// Puts the terminal's settings back as they were found; the output written before them first.
void give_back_terminal()
{
    std::fflush(stdout);
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &editor.found);
}

// What the terminal itself echoes for a signal key when it echoes control characters:
// "^C" for Ctrl-C. The editor's settings echo nothing, so it is written here instead.
void echo_signal_key(cc_t key)
{
    if ((editor.found.c_lflag & ECHO) && (editor.found.c_lflag & ECHOCTL) && key != _POSIX_VDISABLE && key < 0x20)
        std::printf("^%c", key ^ 0x40);
}

// ---- The history file ----

// Makes `dir` as a private directory when it is missing; whether it fails shows later.
void make_directory(const char* dir)
{
    ::mkdir(dir, 0700);
}

void find_history_path()
{
    char dir[PATH_MAX];
    const char* state = std::getenv("XDG_STATE_HOME");
    int n;
    if (state != nullptr && state[0] == '/') {
        n = std::snprintf(dir, sizeof dir, "%s", state);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/')
            return;
        n = std::snprintf(dir, sizeof dir, "%s/.local", home);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof dir)
            make_directory(dir);
        n = std::snprintf(dir, sizeof dir, "%s/.local/state", home);
    }
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof dir)
        return;
    make_directory(dir);
    std::size_t used = static_cast<std::size_t>(n);
    n = std::snprintf(dir + used, sizeof dir - used, "/gauge");
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof dir - used)
        return;
    make_directory(dir);
    n = std::snprintf(editor.history_path, sizeof editor.history_path, "%s/history", dir);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof editor.history_path)
        editor.history_path[0] = '\0';
}

History* new_history()
{
    History* h = history_init();
    if (h == nullptr)
        return nullptr;
    HistEvent event;
    history(h, &event, H_SETSIZE, HISTORY_LINES);
    history(h, &event, H_SETUNIQUE, 1);
    return h;
}

// Only a regular file of a sensible size is read: a FIFO there would hold the client.
void load_history(History* h)
{
    struct stat st;
    if (editor.history_path[0] == '\0' || ::lstat(editor.history_path, &st) < 0 || !S_ISREG(st.st_mode) ||
        st.st_size > HISTORY_BYTES)
        return;
    HistEvent event;
    history(h, &event, H_LOAD, editor.history_path);
}

// Adds a line to the history file as it is now, so that clients running side by side each
// add their lines rather than overwrite the others'. The file is replaced whole (written
// beside it, then renamed), so a reader never sees half of it.
void save_line(const char* line)
{
    if (editor.history_path[0] == '\0')
        return;
    History* file = new_history();
    if (file == nullptr)
        return;
    load_history(file);
    HistEvent event;
    history(file, &event, H_ENTER, line);
    char temporary[PATH_MAX + 16];
    int n = std::snprintf(temporary, sizeof temporary, "%s.%ld", editor.history_path, static_cast<long>(::getpid()));
    if (n > 0 && static_cast<std::size_t>(n) < sizeof temporary) {
        int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
        if (fd >= 0 && out == nullptr)
            ::close(fd);
        if (out != nullptr) {
            bool written = history(file, &event, H_SAVE_FP, out) >= 0;
            written = std::fclose(out) == 0 && written;
            if (!written || ::rename(temporary, editor.history_path) < 0)
                ::unlink(temporary);
        }
    }
    history_end(file);
}

// ---- Keys ----

char* prompt_text(EditLine*)
{
    static char shown[] = "> ";
    static char none[] = "";
    return editor.prompt_shown ? shown : none;
}

// How long the rest of a key may take once its first byte has come (the terminal sends a
// key's bytes together): an Escape pressed alone then holds the loop no longer than this.
constexpr int KEY_REST_MS = 50;

// Reads one character for libedit, as the C library decodes bytes in the editor's locale
// (UTF-8). A read that ends or fails marks the input over; an interrupted one hands the
// signal to the loop, and a key whose rest does not come is given up.
int read_character(EditLine*, wchar_t* out)
{
    for (;;) {
        if (editor.key_begun) {
            pollfd ready{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
            int n = ::poll(&ready, 1, KEY_REST_MS);
            if (n == 0)
                errno = EAGAIN;
            if (n <= 0) {
                editor.decoding = {};
                return -1;
            }
        }
        editor.key_begun = true;
        char byte;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR)
            return -1;
        if (n <= 0) {
            editor.input_over = true;
            return n == 0 ? 0 : -1;
        }
        std::size_t got = std::mbrtowc(out, &byte, 1, &editor.decoding);
        if (got == static_cast<std::size_t>(-2))
            continue;  // more bytes of one character to come
        if (got == static_cast<std::size_t>(-1)) {
            editor.decoding = {};  // not a character: left out, as libedit's own reader does
            continue;
        }
        if (got == 0)
            *out = L'\0';
        return 1;
    }
}

std::size_t shared_length(std::string_view a, std::string_view b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

bool knows_command(std::string_view command)
{
    return std::find(editor.commands.begin(), editor.commands.end(), command) != editor.commands.end();
}

// Tab: the command being typed at the start of the line, or the metric name after "get "
// or "sub ". One match is completed (with the space that follows a command's argument);
// several are completed as far as they agree, and listed below the line when they agree
// no further than what is typed.
unsigned char complete(EditLine* el, int)
{
    const LineInfo* info = el_line(el);
    std::string_view before(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
    std::span<const std::string_view> words = editor.commands;
    std::string_view word = before;
    std::string_view after_match;
    if (before.find(' ') != std::string_view::npos) {
        std::string_view command = before.substr(0, 4);
        if ((command != "get " && command != "sub ") || !knows_command(command))
            return CC_NORM;
        word = before.substr(4);
        if (word.find(' ') != std::string_view::npos)
            return CC_NORM;
        words = METRIC_NAMES;
        after_match = command == "sub " ? " " : "";
    }
    std::string_view first;
    std::size_t matches = 0, agreed = 0;
    for (std::string_view candidate : words) {
        if (!starts_with(candidate, word))
            continue;
        agreed = matches == 0 ? candidate.size() : std::min(agreed, shared_length(first, candidate));
        if (matches++ == 0)
            first = candidate;
    }
    if (matches == 0)
        return CC_NORM;
    char insert[LINE_CAPACITY];
    if (matches == 1 || agreed > word.size()) {
        std::string_view rest = first.substr(word.size(), agreed - word.size());
        std::snprintf(insert, sizeof insert, "%.*s%.*s", static_cast<int>(rest.size()), rest.data(),
                      matches == 1 ? static_cast<int>(after_match.size()) : 0, after_match.data());
        if (insert[0] != '\0')
            el_insertstr(el, insert);
        return CC_REFRESH;
    }
    std::fputs("\n", stdout);
    const char* gap = "";
    for (std::string_view candidate : words) {
        if (!starts_with(candidate, word))
            continue;
        if (candidate.ends_with(' '))
            candidate.remove_suffix(1);
        std::printf("%s%.*s", gap, static_cast<int>(candidate.size()), candidate.data());
        gap = "  ";
    }
    std::fputs("\n", stdout);
    el_set(el, EL_REFRESH);
    return CC_NORM;
}

// Ctrl-D: the end of input on an empty line (echoing nothing, as the terminal does), else
// the character under the cursor deleted.
unsigned char end_or_delete(EditLine* el, int)
{
    const LineInfo* info = el_line(el);
    if (info->buffer == info->lastchar) {
        editor.end_typed = true;
        return CC_EOF;
    }
    if (info->cursor == info->lastchar)
        return CC_NORM;
    el_cursor(el, 1);
    el_deletestr(el, 1);
    return CC_REFRESH;
}

// A line begins: the signals owned, the terminal raw, the prompt drawn.
void begin_line()
{
    own_signals();
    el_set(editor.el, EL_UNBUFFERED, 1);
    editor.in_line = true;
}

// A line is done: until the next begins, the terminal is as it was found and every signal
// has its action of before, so a client waiting for its server ends on Ctrl-C at once.
void finish_line()
{
    el_set(editor.el, EL_UNBUFFERED, 0);
    editor.in_line = false;
    give_back_terminal();
    give_back_signals();
}

}  // namespace

bool start_line_editor(std::span<const std::string_view> commands, bool prompt_now)
{
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) || ::tcgetattr(STDIN_FILENO, &editor.found) < 0)
        return false;
    if (::pipe2(editor.signal_pipe, O_NONBLOCK | O_CLOEXEC) < 0)
        return false;
    // Lines are read and shown as UTF-8, whatever the environment's locale says.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // libedit's own complaints (an unknown TERM, say) would be new text on the screen: it
    // edits as well as it can without a word.
    FILE* quiet = std::fopen("/dev/null", "we");
    EditLine* el = quiet != nullptr ? el_init("gauge", stdin, stdout, quiet) : nullptr;
    if (el == nullptr) {
        if (quiet != nullptr)
            std::fclose(quiet);
        ::close(editor.signal_pipe[0]);
        ::close(editor.signal_pipe[1]);
        return false;
    }
    editor.el = el;
    editor.commands = commands;
    editor.prompt_shown = prompt_now;
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_SIGNAL, 0);
    el_set(el, EL_PROMPT, prompt_text);
    el_set(el, EL_GETCFN, read_character);
    el_set(el, EL_ADDFN, "gauge-complete", "Complete a command or a metric name", complete);
    el_set(el, EL_BIND, "^I", "gauge-complete", static_cast<const char*>(nullptr));
    el_set(el, EL_ADDFN, "gauge-end-or-delete", "End input on an empty line, else delete", end_or_delete);
    el_set(el, EL_BIND, "^D", "gauge-end-or-delete", static_cast<const char*>(nullptr));
    el_set(el, EL_BIND, "^W", "ed-delete-prev-word", static_cast<const char*>(nullptr));
    find_history_path();
    editor.history = new_history();
    if (editor.history != nullptr) {
        load_history(editor.history);
        el_set(el, EL_HIST, history, editor.history);
    }
    editor.running = true;
    begin_line();
    return true;
}

void stop_line_editor()
{
    if (!editor.running)
        return;
    editor.running = false;
    if (editor.in_line)
        finish_line();
    ::close(editor.signal_pipe[0]);
    ::close(editor.signal_pipe[1]);
}

int editor_signal_fd()
{
    return editor.running ? editor.signal_pipe[0] : -1;
}

void take_editor_signals()
{
    char sink[64];
    while (::read(editor.signal_pipe[0], sink, sizeof sink) > 0) {
    }
    if (int signo = ending_signal; signo != 0) {
        bool typed = ending_typed;
        stop_line_editor();
        if (typed)
            echo_signal_key(editor.found.c_cc[signo == SIGINT ? VINTR : VQUIT]);
        std::fflush(stdout);
        ::signal(signo, SIG_DFL);
        ::raise(signo);
        ::_exit(128 + signo);  // not reached: the default action of each ends the process
    }
    if (int stop = stop_pending; stop != 0) {
        stop_pending = 0;
        termios editing;
        bool known = ::tcgetattr(STDIN_FILENO, &editing) == 0;
        give_back_terminal();
        if (stop == 2)
            echo_signal_key(editor.found.c_cc[VSUSP]);
        std::fflush(stdout);
        ::signal(SIGTSTP, SIG_DFL);
        ::raise(SIGTSTP);  // stopped here until the shell's fg
        std::size_t i = static_cast<std::size_t>(std::find(std::begin(OWNED_SIGNALS), std::end(OWNED_SIGNALS), SIGTSTP) -
                                                 std::begin(OWNED_SIGNALS));
        if (editor.in_line)
            own_signal(i);
        else
            ::sigaction(SIGTSTP, &editor.before[i], nullptr);
        if (known)
            ::tcsetattr(STDIN_FILENO, TCSADRAIN, &editing);
        resize_pending = 1;
    }
    if (resize_pending) {
        resize_pending = 0;
        el_resize(editor.el);
        if (editor.in_line)
            el_set(editor.el, EL_REFRESH);
    }
}

Typed read_edited_key(std::string_view& line)
{
    int count = 0;
    editor.end_typed = false;
    editor.key_begun = false;
    const char* text = el_gets(editor.el, &count);
    if (editor.end_typed || editor.input_over) {
        finish_line();
        return Typed::END;
    }
    if (text == nullptr || count <= 0 || text[count - 1] != '\n')
        return Typed::NOTHING;
    line = std::string_view(text, static_cast<std::size_t>(count));
    finish_line();
    // A signal noted while the line was finished is acted on now, its action given back.
    if (ending_signal != 0 || stop_pending != 0)
        take_editor_signals();
    if (count > 1 && editor.history != nullptr) {
        char entry[LINE_CAPACITY * 4];
        std::snprintf(entry, sizeof entry, "%.*s", count - 1, text);
        HistEvent event;
        history(editor.history, &event, H_ENTER, entry);
        save_line(entry);
    }
    return Typed::LINE;
}

void show_edit_prompt()
{
    editor.prompt_shown = true;
    if (editor.in_line)
        el_set(editor.el, EL_REFRESH);  // below the message just shown
    else
        begin_line();
}

void lift_edit_line()
{
    if (!editor.in_line)
        return;
    int columns = 0;
    if (el_get(editor.el, EL_GETTC, "co", &columns, static_cast<void*>(nullptr)) != 0 || columns <= 0)
        return;
    const LineInfoW* info = el_wline(editor.el);
    long before = (editor.prompt_shown ? 2 : 0) + (info->cursor - info->buffer);
    long rows_above = before / columns;
    if (rows_above > 0)
        std::printf("\033[%ldA\033[J", rows_above);
}

bool read_edited_line(std::string_view& line)
{
    if (!editor.in_line)
        show_edit_prompt();
    const int signals = editor.signal_pipe[0];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        FD_SET(signals, &readable);
        if (::select(signals + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            return false;
        }
        if (FD_ISSET(signals, &readable))
            take_editor_signals();
        if (FD_ISSET(STDIN_FILENO, &readable)) {
            Typed typed = read_edited_key(line);
            if (typed != Typed::NOTHING)
                return typed == Typed::LINE;
        }
    }
}
