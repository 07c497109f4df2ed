// The console's input: LineReader over a pipe that the input reaches in chunks of any size,
// and parse_command on every line it hands out.
//
// The lines must be exactly the ones fgets cuts from the same bytes into a LINE_CAPACITY
// buffer (each cut at its first line feed, seen as text up to its first zero byte), whatever
// the chunks, and the reader must never fill its buffer without handing a line out. Each
// command is checked against its rules worked out here from the line: the whole-line and
// prefix tests in their order, the sub tokens split at spaces alone, and the interval as
// the C library's strtol reads it, cut to 32 bits.
//
// Input: [chunk length][chunk bytes] repeated; the pipe closes after the last chunk.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "clients/console.h"
#include "fuzz/check.h"
#include "wire/fd.h"

namespace {

// The lines fgets reads from `text`, as the clients use them.
std::vector<std::string> lines_by_fgets(const std::string& text)
{
    std::vector<std::string> lines;
    if (text.empty())
        return lines;
    FILE* in = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    FUZZ_CHECK(in != nullptr);
    char line[LINE_CAPACITY];
    while (std::fgets(line, sizeof line, in)) {
        line[std::strcspn(line, "\n")] = '\0';
        lines.emplace_back(line);
    }
    std::fclose(in);
    return lines;
}

// Splits at single spaces; runs of spaces separate like one.
std::vector<std::string_view> tokens(std::string_view rest)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = rest.find(' ', i);
        if (end == std::string_view::npos)
            end = rest.size();
        out.push_back(rest.substr(i, end - i));
        i = end;
    }
    return out;
}

void check_command(std::string_view line)
{
    Command cmd = parse_command(line);
    bool get = line.substr(0, 4) == "get ";
    bool sub = line.substr(0, 4) == "sub ";
    if (line == "quit") {
        FUZZ_CHECK(cmd.kind == CommandKind::QUIT);
    } else if (line == "ping") {
        FUZZ_CHECK(cmd.kind == CommandKind::PING);
    } else if (get) {
        FUZZ_CHECK(cmd.kind == CommandKind::GET);
        FUZZ_CHECK(cmd.argument.data() == line.data() + 4 && cmd.argument.size() == line.size() - 4);
    } else if (sub) {
        std::vector<std::string_view> t = tokens(line.substr(4));
        if (t.empty()) {
            FUZZ_CHECK(cmd.kind == CommandKind::SUB_NO_NAME);
        } else if (t.size() == 1) {
            FUZZ_CHECK(cmd.kind == CommandKind::SUB_NO_INTERVAL);
        } else {
            FUZZ_CHECK(cmd.kind == CommandKind::SUB);
            FUZZ_CHECK(cmd.sub.name.data() == t[0].data() && cmd.sub.name.size() == t[0].size());
            std::string interval(t[1]);
            long value = std::strtol(interval.c_str(), nullptr, 10);
            FUZZ_CHECK(cmd.sub.interval_ms == static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
        }
    } else if (line == "unsub") {
        FUZZ_CHECK(cmd.kind == CommandKind::UNSUB);
    } else if (line.empty()) {
        FUZZ_CHECK(cmd.kind == CommandKind::EMPTY);
    } else {
        FUZZ_CHECK(cmd.kind == CommandKind::UNKNOWN);
    }
}

// Hands out every line the reader holds, checking each command on the way.
void drain(LineReader& reader, std::vector<std::string>& lines)
{
    char line[LINE_CAPACITY];
    while (next_line(reader, line)) {
        FUZZ_CHECK(std::memchr(line, '\0', sizeof line) != nullptr);
        lines.emplace_back(line);
        check_command(line);
    }
    // What stays behind is an unfinished line, with room left to finish it.
    FUZZ_CHECK(reader.length < LINE_CAPACITY - 1 || reader.at_end);
    FUZZ_CHECK(std::memchr(reader.pending, '\n', reader.length) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int ends[2];
    if (::pipe(ends) < 0)
        std::abort();
    Fd out{ends[0]}, in{ends[1]};

    LineReader reader{};
    std::vector<std::string> lines;
    std::string text;
    std::size_t at = 0;
    while (at < size) {
        std::size_t asked = data[at++];
        std::size_t n = std::min(asked, size - at);
        text.append(reinterpret_cast<const char*>(data + at), n);
        FUZZ_CHECK(::write(in.get(), data + at, n) == static_cast<ssize_t>(n));
        at += n;
        // Read while the pipe holds anything, the way the clients read on readiness.
        int waiting = 0;
        while (::ioctl(out.get(), FIONREAD, &waiting) == 0 && waiting > 0) {
            FUZZ_CHECK(fill_lines(reader, out.get()));
            drain(reader, lines);
        }
    }
    in.reset();
    while (!lines_exhausted(reader)) {
        FUZZ_CHECK(fill_lines(reader, out.get()));
        drain(reader, lines);
    }
    FUZZ_CHECK(!fill_lines(reader, out.get()));
    FUZZ_CHECK(lines == lines_by_fgets(text));
    return 0;
}
