#include "clients/console.h"

#include <unistd.h>

#include "tests/harness/harness.h"

namespace {

std::vector<std::string> lines_of(const std::string& input)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    LineReader reader{};
    std::vector<std::string> lines;
    char line[LINE_CAPACITY];
    while (!lines_exhausted(reader)) {
        while (next_line(reader, line))
            lines.emplace_back(line);
        if (!fill_lines(reader, fds[0]))
            break;
    }
    ::close(fds[0]);
    return lines;
}

TEST(LineReader, CutsLinesAsFgetsWould)
{
    using L = std::vector<std::string>;
    EXPECT_EQ(lines_of("ping\nget cpu\n\nquit\n"), (L{"ping", "get cpu", "", "quit"}));
    EXPECT_EQ(lines_of("no feed at end"), (L{"no feed at end"}));
    EXPECT_EQ(lines_of(""), L{});
    // 255 characters fill one buffer; the line feed after them is an empty line of its own.
    std::string a255(255, 'a');
    EXPECT_EQ(lines_of(a255 + "\n"), (L{a255, ""}));
    EXPECT_EQ(lines_of(a255 + "bc\n"), (L{a255, "bc"}));
    EXPECT_EQ(lines_of(std::string(254, 'a') + "\nx"), (L{std::string(254, 'a'), "x"}));
}

// The line editor's line, its line feed included, in the pieces the pipe's reader gives.
TEST(CutLine, CutsAnEditedLineAsTheReaderCutsAPipe)
{
    std::string a255(255, 'a');
    for (std::string text : {std::string("get cpu\n"), std::string("\n"), a255 + "\n", a255 + "bc\n",
                             std::string(600, 'x') + "\n", std::string("get\ncpu\n")}) {
        std::vector<std::string> pieces;
        std::string_view rest = text;
        char line[LINE_CAPACITY];
        while (!rest.empty()) {
            cut_line(rest, line);
            pieces.emplace_back(line);
        }
        EXPECT_EQ(pieces, lines_of(text)) << text.size();
    }
}

TEST(SubArgs, TokensAndIntervalAsAtoiReadsIt)
{
    struct Case {
        const char* rest;
        bool ok;
        const char* name;
        std::uint32_t interval;
    } cases[] = {
        {"cpu 1000", true, "cpu", 1000},
        {"   cpu    500   ", true, "cpu", 500},
        {"cpu 500 900", true, "cpu", 500},
        {"cpu -1", true, "cpu", 4294967295u},
        {"cpu abc", true, "cpu", 0},
        {"cpu 12abc", true, "cpu", 12},
        {"cpu +7", true, "cpu", 7},
        {"cpu \t42", true, "cpu", 42},  // a tab belongs to the token; atoi skips it
        {"cpu\t1 2", true, "cpu\t1", 2},
        {"cpu 4294967296", true, "cpu", 0},
        {"cpu 99999999999999999999", true, "cpu", 4294967295u},
        {"cpu", false, "cpu", 0},
        {"cpu   ", false, "cpu", 0},
        {"", false, "", 0},
        {"    ", false, "", 0},
    };
    for (const auto& c : cases) {
        SubArgs args{};
        EXPECT_EQ(parse_sub_args(c.rest, args), c.ok) << c.rest;
        EXPECT_EQ(args.name, c.name) << c.rest;
        if (c.ok) {
            EXPECT_EQ(args.interval_ms, c.interval) << c.rest;
        }
    }
}

}  // namespace
