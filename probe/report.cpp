// The four forms of a report: the summary on standard output, JUnit XML, JSON and HTML.
// Every text from a peer is escaped for the form it goes into.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "probe/probe.h"

namespace {

// How a verdict reads: its word in the report's forms, its mark at the head of a summary line.
struct VerdictText {
    // The word goes into JSON's result field and HTML's result cell. JUnit uses neither text,
    // since there the verdict shows as a child element of the testcase.
    const char* word;
    // The three marks are six characters wide, "[N/A] " by its trailing space, so the case ids
    // after them line up.
    const char* mark;
};

VerdictText verdict_text(Verdict v)
{
    // There is no default label, so a compiler that checks switches over enums can point here when
    // Verdict gains a value.
    switch (v) {
    case Verdict::PASS: return {"pass", "[PASS]"};
    case Verdict::FAIL: return {"fail", "[FAIL]"};
    case Verdict::NOT_APPLICABLE: return {"not applicable", "[N/A] "};
    }
    // Reached only by a value outside the three. Empty strings instead of null keep printf's %s
    // and the stream output of these pointers defined.
    return {"", ""};
}

struct Counts {
    int pass = 0, fail = 0, na = 0;
};

// A verdict that is neither PASS nor FAIL falls to na, so the three counts add up to the number of
// outcomes. The nested conditional yields the member itself, which is what lets ++ act on it.
Counts count(const Report& r)
{
    Counts c;
    for (const auto& o : r.outcomes)
        (o.result.verdict == Verdict::PASS ? c.pass : o.result.verdict == Verdict::FAIL ? c.fail : c.na)++;
    return c;
}

// One trace entry as a line of plain text, not yet escaped: write_junit escapes the result,
// print_summary prints it as it is. An at_ms of 1234 becomes "  1.234 s", padded to seven
// characters so that the times line up.
std::string trace_line(const TraceEntry& e)
{
    char at[32];
    std::snprintf(at, sizeof at, "%7.3f s", static_cast<double>(e.at_ms) / 1000.0);
    std::string line = std::string(at) + "  " + e.where + "  " + e.arrow + "  ";
    // An entry without bytes, such as a note, drops the column together with its separator instead
    // of leaving a gap.
    if (!e.bytes.empty())
        line += e.bytes + "  ";
    return line + e.words;
}

// Only groups that have an outcome are returned, each once, so neither the summary nor JUnit shows
// an empty section. The order is that of Group's own values, not the order in which the cases
// stand in the report.
std::vector<Group> groups_in(const Report& r)
{
    std::vector<Group> groups;
    for (const auto& o : r.outcomes) {
        bool seen = false;
        for (auto g : groups)
            seen = seen || g == o.c->group;
        if (!seen)
            groups.push_back(o.c->group);
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

// Serves both XML and HTML. Because both kinds of quote are replaced as well, the result fits
// between tags and inside an attribute, and callers need not tell the two places apart.
std::string xml_escaped(std::string_view text)
{
    std::string out;
    // Read as unsigned, a byte of 0x80 or more stays above 0x20. With a signed char it would be
    // negative, pass the control character test below, and break up UTF-8 text.
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // XML 1.0 has no way to carry most control characters: they become escapes.
            if (c < 0x20 && c != '\n' && c != '\t') {
                // Byte 0x1B becomes the four visible characters \x1B, which with the terminating
                // null take 5 of the 8 bytes. A carriage return takes this path too.
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02X", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// The returned text includes its surrounding quotes, so callers write it straight after the colon
// and add none.
std::string json_escaped(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Replaces whatever the path held. Returns false after a message on standard error, and the write_
// functions pass that result on to their caller.
bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // The stream buffers, so a full disk may show only when the bytes are pushed out. Flushing
    // first lets the one test below cover a failed open, a failed write and a failed flush.
    f.flush();
    if (!f) {
        std::fprintf(stderr, "gauge-probe: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Walks the outcomes once for each group, so cases appear under their group's title and keep their
// report order within it. Failures show their details and trace in either mode; verbose adds the
// trace of the other cases.
void print_summary(const Report& r, bool verbose)
{
    std::printf("gauge-probe: %s\n", r.title.c_str());
    for (Group g : groups_in(r)) {
        std::printf("\n%s\n", group_title(g));
        for (const auto& o : r.outcomes) {
            if (o.c->group != g)
                continue;
            const CaseResult& res = o.result;
            std::printf("  %s %s: %s\n", verdict_text(res.verdict).mark, o.c->id, o.c->rule);
            if (res.verdict == Verdict::NOT_APPLICABLE)
                std::printf("         not applicable: %s\n", res.reason.c_str());
            if (res.verdict != Verdict::FAIL && !verbose)
                continue;
            if (res.verdict == Verdict::FAIL) {
                std::printf("         gauge(7), %s\n", o.c->section);
                std::printf("         %s\n", res.reason.c_str());
                if (!res.expected.empty())
                    std::printf("         expected: %s\n", res.expected.c_str());
                if (!res.actual.empty())
                    std::printf("           actual: %s\n", res.actual.c_str());
            }
            std::printf("         trace:\n");
            for (const auto& e : res.trace)
                std::printf("           %s\n", trace_line(e).c_str());
        }
    }
    // Counted over the whole report, not per group, so the three numbers add up to the size
    // printed before them.
    Counts c = count(r);
    std::printf("\n%zu cases: %d passed, %d failed, %d not applicable (%.1f s)\n", r.outcomes.size(), c.pass, c.fail,
                c.na, r.seconds);
    // Standard output is fully buffered when it goes to a pipe or a file. Flushing here puts the
    // summary out before anything the program does next.
    std::fflush(stdout);
}

bool write_junit(const Report& r, const std::string& path)
{
    Counts c = count(r);
    // The document is built in memory and written in one go at the end, so the file at path is not
    // touched until the text is complete.
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x << "<testsuites name=\"gauge-probe\" tests=\"" << r.outcomes.size() << "\" failures=\"" << c.fail
      << "\" skipped=\"" << c.na << "\" time=\"" << r.seconds << "\">\n";
    for (Group g : groups_in(r)) {
        // Each testsuite carries its own totals, so they are counted afresh for the group; c holds
        // the totals of the whole report. A comparison adds 0 or 1.
        int tests = 0, fails = 0, skips = 0;
        for (const auto& o : r.outcomes)
            if (o.c->group == g) {
                ++tests;
                fails += o.result.verdict == Verdict::FAIL;
                skips += o.result.verdict == Verdict::NOT_APPLICABLE;
            }
        x << "  <testsuite name=\"" << xml_escaped(r.title + ": " + group_title(g)) << "\" tests=\"" << tests
          << "\" failures=\"" << fails << "\" skipped=\"" << skips << "\">\n";
        for (const auto& o : r.outcomes) {
            if (o.c->group != g)
                continue;
            const CaseResult& res = o.result;
            x << "    <testcase classname=\"" << xml_escaped(group_title(g)) << "\" name=\"" << xml_escaped(o.c->id)
              << "\" time=\"" << res.seconds << "\">\n";
            x << "      <properties><property name=\"rule\" value=\"" << xml_escaped(o.c->rule) << "\"/></properties>\n";
            if (res.verdict == Verdict::NOT_APPLICABLE)
                x << "      <skipped message=\"" << xml_escaped(res.reason) << "\"/>\n";
            if (res.verdict == Verdict::FAIL) {
                x << "      <failure message=\"" << xml_escaped(res.reason) << "\">";
                // Expected and actual are written here even when empty, unlike in the summary. The
                // newlines pass through xml_escaped unchanged, so the element's text keeps its
                // lines.
                x << xml_escaped("rule: " + std::string(o.c->rule) + "\nexpected: " + res.expected +
                                 "\nactual: " + res.actual + "\n");
                for (const auto& e : res.trace)
                    x << xml_escaped(trace_line(e)) << "\n";
                x << "</failure>\n";
            }
            x << "    </testcase>\n";
        }
        x << "  </testsuite>\n";
    }
    x << "</testsuites>\n";
    return write_file(path, x.str());
}

bool write_json(const Report& r, const std::string& path)
{
    Counts c = count(r);
    std::ostringstream j;
    j << "{\n  \"probe\": " << json_escaped(r.title) << ",\n  \"seconds\": " << r.seconds
      << ",\n  \"summary\": {\"cases\": " << r.outcomes.size() << ", \"passed\": " << c.pass
      << ", \"failed\": " << c.fail << ", \"not_applicable\": " << c.na << "},\n  \"cases\": [";
    // Outcomes come in report order with the group as a field, not nested by group as in JUnit.
    // The comma is written ahead of every case but the first, so none trails before the closing
    // bracket.
    bool first = true;
    for (const auto& o : r.outcomes) {
        const CaseResult& res = o.result;
        j << (first ? "\n" : ",\n") << "    {\"id\": " << json_escaped(o.c->id)
          << ", \"group\": " << json_escaped(group_title(o.c->group)) << ", \"rule\": " << json_escaped(o.c->rule)
          << ", \"section\": " << json_escaped(o.c->section) << ", \"result\": " << json_escaped(verdict_text(res.verdict).word)
          << ", \"seconds\": " << res.seconds;
        // Both a failure and a case that does not apply carry a reason; expected, actual and trace
        // belong to failures alone. A reader has to treat these four keys as optional.
        if (res.verdict != Verdict::PASS)
            j << ", \"reason\": " << json_escaped(res.reason);
        if (res.verdict == Verdict::FAIL) {
            j << ", \"expected\": " << json_escaped(res.expected) << ", \"actual\": " << json_escaped(res.actual)
              << ", \"trace\": [";
            bool first_entry = true;
            for (const auto& e : res.trace) {
                j << (first_entry ? "" : ", ") << "{\"ms\": " << e.at_ms << ", \"where\": " << json_escaped(e.where)
                  << ", \"dir\": " << json_escaped(e.arrow) << ", \"bytes\": " << json_escaped(e.bytes)
                  << ", \"words\": " << json_escaped(e.words) << "}";
                first_entry = false;
            }
            j << "]";
        }
        j << "}";
        first = false;
    }
    j << "\n  ]\n}\n";
    return write_file(path, j.str());
}

bool write_html(const Report& r, const std::string& path)
{
    Counts c = count(r);
    std::ostringstream h;
    h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>gauge-probe: "
      << xml_escaped(r.title) << "</title>\n<style>\n"
      << "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      << "td,th{border:1px solid #999;padding:3px 8px;text-align:left;vertical-align:top}"
      << ".pass{background:#0a0;color:#fff}.fail{background:#c00;color:#fff}.na{background:#999;color:#fff}"
      << "pre{background:#f4f4f4;padding:8px;overflow-x:auto}\n</style></head><body>\n";
    h << "<h1>gauge-probe: " << xml_escaped(r.title) << "</h1>\n<p>" << r.outcomes.size() << " cases: " << c.pass
      << " passed, " << c.fail << " failed, " << c.na << " not applicable, in " << r.seconds << " s.</p>\n";
    h << "<table>\n<tr><th>Case</th><th>Group</th><th>Rule (gauge(7))</th><th>Result</th><th>Time</th></tr>\n";
    for (const auto& o : r.outcomes) {
        const CaseResult& res = o.result;
        // The class cannot be taken from verdict_text: "not applicable" contains a space, which in
        // a class attribute would name two classes. The three names must match the style rules
        // above.
        const char* css = res.verdict == Verdict::PASS ? "pass" : res.verdict == Verdict::FAIL ? "fail" : "na";
        h << "<tr><td>";
        // Only failures get a detail section further down, so only they are links. The target is
        // the case id, escaped the same way here and in the heading's id attribute.
        if (res.verdict == Verdict::FAIL)
            h << "<a href=\"#" << xml_escaped(o.c->id) << "\">" << xml_escaped(o.c->id) << "</a>";
        else
            h << xml_escaped(o.c->id);
        h << "</td><td>" << xml_escaped(group_title(o.c->group)) << "</td><td>" << xml_escaped(o.c->rule) << " <i>("
          << xml_escaped(o.c->section) << ")</i></td><td class=\"" << css << "\">" << verdict_text(res.verdict).word;
        if (res.verdict == Verdict::NOT_APPLICABLE)
            h << ": " << xml_escaped(res.reason);
        h << "</td><td>" << res.seconds << " s</td></tr>\n";
    }
    h << "</table>\n";
    for (const auto& o : r.outcomes) {
        const CaseResult& res = o.result;
        if (res.verdict != Verdict::FAIL)
            continue;
        h << "<h2 id=\"" << xml_escaped(o.c->id) << "\">" << xml_escaped(o.c->id) << "</h2>\n<p>"
          << xml_escaped(o.c->rule) << "</p>\n<p><b>" << xml_escaped(res.reason) << "</b></p>\n";
        h << "<p>Expected: <code>" << xml_escaped(res.expected) << "</code><br>Actual: <code>"
          << xml_escaped(res.actual) << "</code></p>\n";
        h << "<table>\n<tr><th>Time</th><th>Where</th><th></th><th>Bytes</th><th>Meaning</th></tr>\n";
        for (const auto& e : res.trace) {
            char at[32];
            // Formatted without trace_line's padding, since the table cell does the aligning. The
            // text holds only digits, a point and the unit, so it goes in without escaping.
            std::snprintf(at, sizeof at, "%.3f s", static_cast<double>(e.at_ms) / 1000.0);
            h << "<tr><td>" << at << "</td><td>" << xml_escaped(e.where) << "</td><td>" << xml_escaped(e.arrow)
              << "</td><td><code>" << xml_escaped(e.bytes) << "</code></td><td>" << xml_escaped(e.words)
              << "</td></tr>\n";
        }
        h << "</table>\n";
    }
    h << "</body></html>\n";
    return write_file(path, h.str());
}
