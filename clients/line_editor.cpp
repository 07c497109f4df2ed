// Line editing through libedit's own interface (histedit.h), one key at a time inside the
// client's select loop: libedit's unbuffered mode hands back the line after every key, so
// the loop never waits in the library while the server speaks.
//
// What libedit reads besides the keys: TERM and the terminfo entry it names, for the
// terminal's escape sequences, and the terminal's size from the terminal itself; what it
// would say about them goes to /dev/null. It reads
// no startup file (el_source is never called) and installs no signal handler (EL_SIGNAL
// off: the handlers here only note a signal for the loop). The history file is the one
// other thing read, at $XDG_STATE_HOME/gauge/history or ~/.local/state/gauge/history, and
// written under its flock(2) lock, so that clients side by side each add their lines.
#include "clients/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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
#include <cwctype>

#include "clients/console.h"
#include "wire/fd.h"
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

// Ctrl-R: the incremental search back through the history. While it runs, the prompt says
// what is looked for and the line shows the entry found; the keys it takes never reach the
// line.
struct Search {
    bool on;
    char pattern[LINE_CAPACITY];  // as typed, UTF-8
    std::size_t length;
    int age;      // of the entry shown, 0 the newest; -1: the line as it was
    bool failed;  // the pattern is in no older entry
    wchar_t key;  // the key being handed to search_key
    wchar_t saved[LINE_CAPACITY * 4];  // the line as it was, given back by Ctrl-G
    int saved_cursor;
};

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
    char history_path[PATH_MAX];  // the history file, a symbolic link followed; empty: none
    bool keep_history;            // lines entered are added to the file
    char ahead[LINE_CAPACITY * 4];  // typed while the lock-step client waited, not yet read
    std::size_t ahead_length, ahead_taken;
    bool ahead_end;               // the terminal's end of input came with them
    bool replay;                  // a key was handed back to libedit, to act on now
    Search search;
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

// Whether a line may enter the history: a line of nothing but spaces is not worth recalling,
// and a control character (a line feed above all) would come back as something else.
bool worth_keeping(std::string_view line)
{
    if (line.find_first_not_of(' ') == std::string_view::npos)
        return false;
    return std::none_of(line.begin(), line.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// The first bytes of every history file libedit writes.
constexpr std::string_view HISTORY_COOKIE = "_HiStOrY_V2_\n";

// Whether the open file `fd` is a history the clients wrote (or an empty one): a regular file
// of a sensible size that starts as libedit's do.
bool is_our_history(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size > HISTORY_BYTES)
        return false;
    if (st.st_size == 0)
        return true;
    char start[HISTORY_COOKIE.size()];
    ssize_t n = ::pread(fd, start, sizeof start, 0);
    return n == static_cast<ssize_t>(sizeof start) && std::string_view(start, sizeof start) == HISTORY_COOKIE;
}

// Opens the history file as it stands; a FIFO or a device there does not hold the client.
int open_history(int flags)
{
    return ::open(editor.history_path, flags | O_NONBLOCK | O_CLOEXEC, 0600);
}

// Adds to `h` the lines of the history file worth keeping, oldest first.
void load_history(History* h)
{
    History* file = new_history();
    if (file == nullptr)
        return;
    HistEvent event;
    if (history(file, &event, H_LOAD, editor.history_path) >= 0)
        for (int got = history(file, &event, H_LAST); got >= 0; got = history(file, &event, H_PREV))
            if (worth_keeping(event.str))
                history(h, &event, H_ENTER, event.str);
    history_end(file);
}

// How long a line waits for the history file's lock before it is left out of the file.
constexpr int HISTORY_LOCK_MS = 2000;

// Takes the history file's lock (`how`: LOCK_SH to read, LOCK_EX to write), waiting
// HISTORY_LOCK_MS at most.
bool lock_history(int fd, int how)
{
    for (int waited = 0; ::flock(fd, how | LOCK_NB) < 0; waited += 5) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= HISTORY_LOCK_MS)
            return false;
        ::poll(nullptr, 0, 5);
    }
    return true;
}

// Settles what this session does with the history file: reads it and adds to it when it is
// one the clients wrote, or none is there yet; leaves it alone, read or not, when it is
// anything else (a symbolic link to /dev/null, a FIFO, a file of other text or too large).
void take_history_file(History* h)
{
    editor.keep_history = false;
    if (editor.history_path[0] == '\0')
        return;
    // A symbolic link is followed: lines go to the file it names, the link stays.
    char target[PATH_MAX];
    if (::realpath(editor.history_path, target) != nullptr) {
        std::memcpy(editor.history_path, target, sizeof target);
    } else {
        struct stat st;
        // Nothing there yet (not even a link naming nothing): the first line makes the file.
        editor.keep_history = errno == ENOENT && ::lstat(editor.history_path, &st) < 0 && errno == ENOENT;
        return;
    }
    Fd file{open_history(O_RDONLY)};
    if (!file.valid() || !lock_history(file.get(), LOCK_SH) || !is_our_history(file.get()))
        return;
    editor.keep_history = true;
    load_history(h);
}

// Writes the history file anew, in place, as it stands with `line` added. The caller holds
// the file's lock, so no client reads it halfway.
void rewrite_history(int fd, const char* line)
{
    History* lines = new_history();
    if (lines == nullptr)
        return;
    load_history(lines);
    HistEvent event;
    history(lines, &event, H_ENTER, line);
    int copy = ::dup(fd);
    FILE* out = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (copy >= 0 && out == nullptr)
        ::close(copy);
    if (out != nullptr) {
        bool written = ::lseek(fd, 0, SEEK_SET) == 0 && history(lines, &event, H_SAVE_FP, out) >= 0 &&
                       std::fflush(out) == 0;
        // What is left past the new end of an old, longer text goes (or, should that fail,
        // at the next line's rewrite).
        off_t end = written ? ::ftello(out) : -1;
        if (end > 0) {
            [[maybe_unused]] bool cut = ::ftruncate(fd, end) == 0;
        }
        std::fclose(out);
    }
    history_end(lines);
}

// Adds a line to the history file under its lock, so that clients entering lines at the same
// moment each add theirs: the file is read, the line added and the file written while the
// others wait their turn.
void save_line(const char* line)
{
    if (!editor.keep_history)
        return;
    Fd file{open_history(O_RDWR | O_CREAT)};
    if (!file.valid() || !lock_history(file.get(), LOCK_EX))
        return;
    // Made something else meanwhile: from now on it is left alone.
    if (!is_our_history(file.get())) {
        editor.keep_history = false;
        return;
    }
    rewrite_history(file.get(), line);
}

// ---- Keys ----

// The key read_character gives libedit for every key while Ctrl-R searches: search_key,
// bound to it, takes the real key from the editor. A C1 control, which no terminal sends as
// a key; below 256, for libedit's key map looks a character up by its low byte.
constexpr wchar_t SEARCH_KEY = 0x9f;
constexpr char SEARCH_KEY_UTF8[] = "\xc2\x9f";

char* prompt_text(EditLine*)
{
    static char shown[] = "> ";
    static char none[] = "";
    static char searching[sizeof editor.search.pattern + 32];
    if (editor.search.on) {
        std::snprintf(searching, sizeof searching, "(%sreverse-i-search)`%s': ", editor.search.failed ? "failed " : "",
                      editor.search.pattern);
        return searching;
    }
    return editor.prompt_shown ? shown : none;
}

// How long the rest of a key may take once its first byte has come (the terminal sends a
// key's bytes together, and a person typing Escape then a letter means the meta key, as
// readline takes them): an Escape pressed alone holds the loop no longer than this.
constexpr int KEY_REST_MS = 500;

// The next byte typed: one the terminal handed out while the lock-step client waited, else
// one read now. Returns what read returns; 0 at the end of input.
ssize_t read_byte(char& byte)
{
    if (editor.ahead_taken < editor.ahead_length) {
        byte = editor.ahead[editor.ahead_taken++];
        return 1;
    }
    if (editor.ahead_end)
        return 0;
    return ::read(STDIN_FILENO, &byte, 1);
}

// Reads one character for libedit, as the C library decodes bytes in the editor's locale
// (UTF-8). A read that ends or fails marks the input over; an interrupted one hands the
// signal to the loop, and a key whose rest does not come is given up.
int read_character(EditLine*, wchar_t* out)
{
    for (;;) {
        if (editor.key_begun && editor.ahead_taken == editor.ahead_length) {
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
        ssize_t n = read_byte(byte);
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
        if (editor.search.on) {
            editor.search.key = *out;
            *out = SEARCH_KEY;
        }
        return 1;
    }
}

// The history entry `age` lines back (0: the newest), or nullptr.
const char* history_entry(int age)
{
    HistEvent event;
    int got = history(editor.history, &event, H_FIRST);
    for (int i = 0; got >= 0 && i < age; ++i)
        got = history(editor.history, &event, H_NEXT);
    return got >= 0 ? event.str : nullptr;
}

// Shows the newest entry from `age` back that holds the pattern, the cursor at the match;
// with none, the line stays and the search is marked failed.
void find_entry(EditLine* el, int age)
{
    Search& search = editor.search;
    if (search.length == 0) {
        el_wreplacestr(el, search.saved);
        el_cursor(el, search.saved_cursor - static_cast<int>(std::wcslen(search.saved)));
        search.age = -1;
        search.failed = false;
        return;
    }
    for (const char* entry; (entry = history_entry(age)) != nullptr; ++age) {
        const char* at = std::strstr(entry, search.pattern);
        if (at == nullptr)
            continue;
        wchar_t line[LINE_CAPACITY * 4];
        std::mbstate_t state{};
        const char* from = entry;
        std::size_t length = std::mbsrtowcs(line, &from, std::size(line) - 1, &state);
        if (length == static_cast<std::size_t>(-1))
            continue;
        line[length] = L'\0';
        // The cursor goes to the start of the match: count the characters after it.
        state = {};
        from = at;
        std::size_t after = std::mbsrtowcs(nullptr, &from, 0, &state);
        el_wreplacestr(el, line);
        if (after != static_cast<std::size_t>(-1))
            el_cursor(el, -static_cast<int>(after));
        search.age = age;
        search.failed = false;
        return;
    }
    search.failed = true;
}

// Ctrl-R: starts the search, the line as it was kept for Ctrl-G.
unsigned char start_search(EditLine* el, int)
{
    if (editor.history == nullptr)
        return CC_NORM;
    Search& search = editor.search;
    const LineInfoW* info = el_wline(el);
    std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(info->lastchar - info->buffer),
                                               std::size(search.saved) - 1);
    std::wmemcpy(search.saved, info->buffer, length);
    search.saved[length] = L'\0';
    search.saved_cursor = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(info->cursor - info->buffer), length));
    search.pattern[0] = '\0';
    search.length = 0;
    search.age = -1;
    search.failed = false;
    search.on = true;
    return CC_REFRESH;
}

// Every key while the search runs. A character is added to what is looked for, Backspace
// takes the last away, Ctrl-R looks further back, Ctrl-G gives the line back as it was. Any
// other key ends the search with the entry found on the line and then does what it always
// does: Enter sends it, Escape and the arrows leave it to edit.
unsigned char search_key(EditLine* el, int)
{
    Search& search = editor.search;
    if (!search.on)
        return CC_NORM;
    wchar_t key = search.key;
    if (key == L'\x12') {
        find_entry(el, search.age + 1);
    } else if (key == L'\x7f' || key == L'\b') {
        while (search.length > 0 && (static_cast<unsigned char>(search.pattern[--search.length]) & 0xC0) == 0x80) {
        }
        search.pattern[search.length] = '\0';
        find_entry(el, 0);
    } else if (key == L'\x07') {
        search.length = 0;
        search.pattern[0] = '\0';
        find_entry(el, 0);
        search.on = false;
    } else if (std::iswprint(static_cast<wint_t>(key))) {
        char bytes[MB_LEN_MAX];
        std::mbstate_t state{};
        std::size_t n = std::wcrtomb(bytes, key, &state);
        if (n != static_cast<std::size_t>(-1) && search.length + n < sizeof search.pattern) {
            std::memcpy(search.pattern + search.length, bytes, n);
            search.length += n;
            search.pattern[search.length] = '\0';
            find_entry(el, std::max(search.age, 0));
        }
    } else {
        search.on = false;
        const wchar_t again[] = {key, L'\0'};
        if (key != L'\0') {
            el_wpush(el, again);
            editor.replay = true;
        }
    }
    return CC_REFRESH;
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

// While the lock-step client waits for its answer the terminal has its own settings back, so
// what is typed then is the terminal's to hand out: whole lines, and Ctrl-D on an empty line
// as the end of input. Taken here as the terminal hands them out, before it goes raw, so that
// Ctrl-D still ends the input and the lines typed ahead are edited as if typed now.
void take_typeahead()
{
    if (editor.ahead_taken == editor.ahead_length)
        editor.ahead_taken = editor.ahead_length = 0;
    while (!editor.ahead_end && editor.ahead_length < sizeof editor.ahead) {
        pollfd ready{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 0) <= 0)
            return;
        ssize_t n = ::read(STDIN_FILENO, editor.ahead + editor.ahead_length, sizeof editor.ahead - editor.ahead_length);
        if (n < 0)
            return;
        if (n == 0)
            editor.ahead_end = true;
        editor.ahead_length += static_cast<std::size_t>(n);
    }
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

// Where the prompt and the line stand on the screen, in rows below the prompt's.
struct Layout {
    long columns;     // the terminal's width; 0 when unknown (nothing else is then set)
    long cursor_row;  // the cursor's row
    long last_row;    // the row the line's end is on
};

// The columns a character takes as libedit shows it: a control character as ^X, one the
// terminal cannot print as its code.
long shown_width(wchar_t c)
{
    if (c < 0x20 || c == 0x7f)
        return 2;
    int width = ::wcwidth(c);
    if (width >= 0)
        return width;
    return c > 0xffff ? 8 : 7;
}

// Moves `column` and `row` past a character `width` columns wide, as libedit draws it: one
// that does not fit on the row goes whole to the next, and a full row takes the cursor to
// the start of the next.
void advance(long& row, long& column, long width, long columns)
{
    if (column + width > columns) {
        ++row;
        column = 0;
    }
    column += width;
    if (column >= columns) {
        ++row;
        column = 0;
    }
}

Layout lay_out_line()
{
    Layout shown{0, 0, 0};
    int columns = 0;
    if (el_get(editor.el, EL_GETTC, "co", &columns, static_cast<void*>(nullptr)) != 0 || columns <= 0)
        return shown;
    shown.columns = columns;
    long row = 0, column = 0;
    std::mbstate_t state{};
    const char* prompt = prompt_text(editor.el);
    wchar_t c;
    for (std::size_t n; (n = std::mbrtowc(&c, prompt, MB_LEN_MAX, &state)) != 0 && n != static_cast<std::size_t>(-1) &&
                        n != static_cast<std::size_t>(-2);
         prompt += n)
        advance(row, column, shown_width(c), columns);
    const LineInfoW* info = el_wline(editor.el);
    for (const wchar_t* at = info->buffer; at < info->lastchar; ++at) {
        if (at == info->cursor)
            shown.cursor_row = row;
        advance(row, column, shown_width(*at), columns);
    }
    if (info->cursor == info->lastchar)
        shown.cursor_row = row;
    shown.last_row = row;
    return shown;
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
    // A terminal that cannot move the cursor up (TERM=dumb, or one libedit does not know)
    // cannot have a line redrawn over rows: it keeps its own line editing.
    char* up = nullptr;
    if (el_get(el, EL_GETTC, "up", &up, static_cast<void*>(nullptr)) != 0 || up == nullptr || up[0] == '\0') {
        el_end(el);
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
    el_set(el, EL_ADDFN, "gauge-search", "Search the history back as the pattern is typed", start_search);
    el_set(el, EL_BIND, "^R", "gauge-search", static_cast<const char*>(nullptr));
    el_set(el, EL_ADDFN, "gauge-search-key", "A key typed while searching", search_key);
    el_set(el, EL_BIND, SEARCH_KEY_UTF8, "gauge-search-key", static_cast<const char*>(nullptr));
    find_history_path();
    editor.history = new_history();
    if (editor.history != nullptr) {
        take_history_file(editor.history);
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
        // The shell has written below the line meanwhile: it is drawn again where the cursor is.
        resize_pending = 0;
        el_resize(editor.el);
        if (editor.in_line)
            el_set(editor.el, EL_REFRESH);
    }
    if (resize_pending) {
        resize_pending = 0;
        el_resize(editor.el);
        // The terminal has laid the line out again at its new width, the cursor wherever that
        // put it: the line is taken away from its first row on and drawn once.
        if (editor.in_line) {
            Layout shown = lay_out_line();
            if (shown.columns > 0)
                std::printf(shown.cursor_row > 0 ? "\r\033[%ldA\033[J" : "\r\033[J", shown.cursor_row);
            el_set(editor.el, EL_REFRESH);
        }
    }
}

Typed read_edited_key(std::string_view& line)
{
    int count = 0;
    editor.end_typed = false;
    editor.key_begun = false;
    const char* text;
    // A key the search handed back is acted on at once, as if typed again; the rest of it,
    // an arrow's say, may still have to come.
    do {
        editor.replay = false;
        text = el_gets(editor.el, &count);
        editor.key_begun = true;
    } while (editor.replay && !editor.end_typed && !editor.input_over);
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
    std::string_view typed = line.substr(0, line.size() - 1);
    if (editor.history != nullptr && typed.size() < LINE_CAPACITY * 4 && worth_keeping(typed)) {
        char entry[LINE_CAPACITY * 4];
        std::snprintf(entry, sizeof entry, "%.*s", static_cast<int>(typed.size()), typed.data());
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
    Layout shown = lay_out_line();
    if (shown.cursor_row > 0)
        std::printf("\033[%ldA", shown.cursor_row);
    if (shown.last_row > 0)
        std::fputs("\033[J", stdout);
}

bool read_edited_line(std::string_view& line)
{
    if (!editor.in_line) {
        take_typeahead();
        show_edit_prompt();
    }
    const int signals = editor.signal_pipe[0];
    for (;;) {
        // Keys the terminal handed out while the client waited are taken before any more.
        bool ahead = editor.ahead_taken < editor.ahead_length || editor.ahead_end;
        fd_set readable;
        FD_ZERO(&readable);
        if (!ahead) {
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
        }
        if (ahead || FD_ISSET(STDIN_FILENO, &readable)) {
            Typed typed = read_edited_key(line);
            if (typed != Typed::NOTHING)
                return typed == Typed::LINE;
        }
    }
}
