// The four forms of a report: the summary on standard output, JUnit XML, JSON and HTML.
// Every text from a peer is escaped for the form it goes into.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "probe/probe.h"

namespace {

const char* group_title(Group group)
{
    switch (group) {
    case Group::FRAMING: return "Framing";
    case Group::TYPES: return "Message types";
    case Group::NAMES: return "Names and values";
    case Group::GENERATOR: return "Generator order";
    case Group::SUBSCRIPTIONS: return "Subscriptions and timing";
    case Group::DATAGRAMS: return "Datagram rules and the subscriber table";
    case Group::SCREEN: return "The screen";
    case Group::SCRIPTS: return "Scripts";
    case Group::CONCURRENCY: return "Concurrency";
    case Group::MISBEHAVING: return "A peer that misbehaves";
    }
    return "";
}

const char* level_word(Level level)
{
    return level == Level::MUST ? "MUST" : "SHOULD";
}

// How a verdict reads: its word in the report's forms, its mark at the head of a summary line.
struct VerdictText {
    // The word goes into JSON's result field and HTML's result cell. JUnit uses neither text,
    // since there the verdict shows as a child element of the testcase.
    const char* word;
    // The three marks are six characters wide, "[N/A] " by its trailing space, so the case ids
    // after them line up.
    const char* mark;
};

// A SHOULD failure reads as a warning unless the run is strict.
VerdictText verdict_text(const Report& r, const Outcome& o)
{
    switch (o.result.verdict) {
    case Verdict::PASS: return {"pass", "[PASS]"};
    case Verdict::FAIL:
        if (o.c->level == Level::SHOULD && !r.strict)
            return {"warning", "[WARN]"};
        return {"fail", "[FAIL]"};
    case Verdict::NOT_APPLICABLE: return {"not applicable", "[N/A] "};
    }
    return {"", ""};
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

std::vector<Group> groups_in(const Report& r)
{
    std::vector<Group> groups;
    for (const auto& o : r.battery.outcomes) {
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

// `text` for HTML with the bytes that differ from `other` marked: those outside the longest
// run of bytes the two share in order, so one space too many or too few is marked alone.
// Texts too long for that table are marked from the first byte that differs to the tail
// they share.
std::string html_marked(std::string_view text, std::string_view other)
{
    std::size_t n = text.size(), m = other.size();
    std::vector<bool> kept(n, false);
    if (n * m <= 4'000'000) {
        // lcs[i][j]: the longest common subsequence of text[i..] and other[j..].
        std::vector<std::uint16_t> lcs((n + 1) * (m + 1), 0);
        auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return lcs[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                at(i, j) = text[i] == other[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                               : std::max(at(i + 1, j), at(i, j + 1));
        for (std::size_t i = 0, j = 0; i < n && j < m;) {
            if (text[i] == other[j]) {
                kept[i++] = true;
                ++j;
            } else if (at(i + 1, j) >= at(i, j + 1)) {
                ++i;
            } else {
                ++j;
            }
        }
    } else {
        std::size_t head = 0, tail = 0;
        while (head < n && head < m && text[head] == other[head])
            kept[head++] = true;
        while (tail < n - head && tail < m - head && text[n - 1 - tail] == other[m - 1 - tail])
            kept[n - 1 - tail++] = true;
    }
    std::string out;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i;
        while (end < n && kept[end] == kept[i])
            ++end;
        std::string run = xml_escaped(text.substr(i, end - i));
        out += kept[i] ? run : "<mark>" + run + "</mark>";
        i = end;
    }
    return out;
}

std::string timestamp_now()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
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

Tally tally(const Report& r)
{
    Tally t;
    for (const auto& o : r.battery.outcomes) {
        if (o.result.verdict == Verdict::PASS)
            ++t.pass;
        else if (o.result.verdict == Verdict::NOT_APPLICABLE)
            ++t.na;
        else
            ++(o.c->level == Level::MUST ? t.must_failed : t.should_failed);
    }
    return t;
}

void print_summary(const Report& r, bool verbose)
{
    std::printf("gauge-probe: %s\n", r.title.c_str());
    for (Group g : groups_in(r)) {
        std::printf("\n%s\n", group_title(g));
        for (const auto& o : r.battery.outcomes) {
            if (o.c->group != g)
                continue;
            const CaseResult& res = o.result;
            std::printf("  %s %s (%s): %s\n", verdict_text(r, o).mark, o.c->id, level_word(o.c->level), o.c->rule);
            if (res.verdict == Verdict::NOT_APPLICABLE)
                std::printf("         not applicable: %s\n", res.reason.c_str());
            if (res.verdict != Verdict::FAIL && !verbose)
                continue;
            if (res.verdict == Verdict::FAIL) {
                std::printf("         gauge(7), %s%s\n", o.c->section,
                            o.c->level == Level::SHOULD ? "; a SHOULD rule: a warning, failing the run only with --strict" : "");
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
    if (!r.battery.ended.empty())
        std::printf("\ngauge-probe: the battery ended early: %s\n", r.battery.ended.c_str());
    Tally t = tally(r);
    std::printf("\n%zu cases: %d passed, %d MUST failed, %d SHOULD failed, %d not applicable (%.1f s)\n",
                r.battery.outcomes.size(), t.pass, t.must_failed, t.should_failed, t.na, r.seconds);
    if (t.should_failed > 0 && !r.strict)
        std::printf("a SHOULD failure is a warning: with --strict it fails the run\n");
    std::fflush(stdout);
}

bool write_junit(const Report& r, const std::string& path)
{
    Tally t = tally(r);
    std::string stamp = timestamp_now(), host = host_name();
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x << "<testsuites name=\"gauge-probe\" tests=\"" << r.battery.outcomes.size() << "\" failures=\""
      << t.must_failed + t.should_failed << "\" skipped=\"" << t.na << "\" time=\"" << r.seconds << "\">\n";
    int id = 0;
    for (Group g : groups_in(r)) {
        int tests = 0, fails = 0, skips = 0;
        double seconds = 0;
        for (const auto& o : r.battery.outcomes)
            if (o.c->group == g) {
                ++tests;
                fails += o.result.verdict == Verdict::FAIL;
                skips += o.result.verdict == Verdict::NOT_APPLICABLE;
                seconds += o.result.seconds;
            }
        std::string classname = r.kind + "." + group_title(g);
        x << "  <testsuite name=\"" << xml_escaped(r.title + ": " + group_title(g)) << "\" id=\"" << id++
          << "\" package=\"" << xml_escaped(r.kind) << "\" tests=\"" << tests << "\" failures=\"" << fails
          << "\" errors=\"0\" skipped=\"" << skips << "\" time=\"" << seconds << "\" timestamp=\"" << stamp
          << "\" hostname=\"" << xml_escaped(host) << "\">\n";
        for (const auto& o : r.battery.outcomes) {
            if (o.c->group != g)
                continue;
            const CaseResult& res = o.result;
            x << "    <testcase classname=\"" << xml_escaped(classname) << "\" name=\"" << xml_escaped(o.c->id)
              << "\" time=\"" << res.seconds << "\">\n";
            x << "      <properties><property name=\"level\" value=\"" << level_word(o.c->level)
              << "\"/><property name=\"rule\" value=\"" << xml_escaped(o.c->rule) << "\"/></properties>\n";
            if (res.verdict == Verdict::NOT_APPLICABLE)
                x << "      <skipped message=\"" << xml_escaped("not applicable: " + res.reason) << "\"/>\n";
            if (res.verdict == Verdict::FAIL) {
                x << "      <failure type=\"" << level_word(o.c->level) << "\" message=\"" << xml_escaped(res.reason) << "\">";
                x << xml_escaped("rule (" + std::string(level_word(o.c->level)) + "): " + o.c->rule +
                                 "\nexpected: " + res.expected + "\nactual: " + res.actual + "\n");
                for (const auto& e : res.trace)
                    x << xml_escaped(trace_line(e)) << "\n";
                x << "</failure>\n";
            }
            x << "    </testcase>\n";
        }
        // A battery that ended early says so in every suite, since a CI may show one alone.
        if (!r.battery.ended.empty())
            x << "    <system-err>" << xml_escaped("the battery ended early: " + r.battery.ended) << "</system-err>\n";
        x << "  </testsuite>\n";
    }
    x << "</testsuites>\n";
    return write_file(path, x.str());
}

bool write_json(const Report& r, const std::string& path)
{
    Tally t = tally(r);
    std::ostringstream j;
    j << "{\n  \"probe\": " << json_escaped(r.title) << ",\n  \"kind\": " << json_escaped(r.kind)
      << ",\n  \"seconds\": " << r.seconds << ",\n  \"strict\": " << (r.strict ? "true" : "false");
    if (!r.battery.ended.empty())
        j << ",\n  \"ended\": " << json_escaped(r.battery.ended);
    j << ",\n  \"summary\": {\"cases\": " << r.battery.outcomes.size() << ", \"passed\": " << t.pass
      << ", \"must_failed\": " << t.must_failed << ", \"should_failed\": " << t.should_failed
      << ", \"not_applicable\": " << t.na << "},\n  \"cases\": [";
    bool first = true;
    for (const auto& o : r.battery.outcomes) {
        const CaseResult& res = o.result;
        j << (first ? "\n" : ",\n") << "    {\"id\": " << json_escaped(o.c->id)
          << ", \"group\": " << json_escaped(group_title(o.c->group)) << ", \"level\": " << json_escaped(level_word(o.c->level))
          << ", \"rule\": " << json_escaped(o.c->rule) << ", \"section\": " << json_escaped(o.c->section)
          << ", \"result\": " << json_escaped(verdict_text(r, o).word) << ", \"seconds\": " << res.seconds;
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
    Tally t = tally(r);
    std::ostringstream h;
    h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>gauge-probe: "
      << xml_escaped(r.title) << "</title>\n<style>\n"
      << "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      << "td,th{border:1px solid #999;padding:3px 8px;text-align:left;vertical-align:top}"
      << ".pass{background:#0a0;color:#fff}.fail{background:#c00;color:#fff}.warning{background:#d80;color:#fff}"
      << ".na{background:#999;color:#fff}"
      // Bytes from a peer keep every space: a fault may be only in the spacing.
      << "pre,.bytes{font-family:monospace;white-space:pre-wrap}pre{background:#f4f4f4;padding:8px;margin:2px 0}"
      << "mark{background:#fd0}.keep{white-space:pre-wrap}\n</style></head><body>\n";
    h << "<h1>gauge-probe: " << xml_escaped(r.title) << "</h1>\n<p>" << r.battery.outcomes.size() << " cases: " << t.pass
      << " passed, " << t.must_failed << " MUST failed, " << t.should_failed << " SHOULD failed, " << t.na
      << " not applicable, in " << r.seconds << " s" << (r.strict ? " (strict)" : "") << ".</p>\n";
    if (!r.battery.ended.empty())
        h << "<p><b>The battery ended early: " << xml_escaped(r.battery.ended) << "</b></p>\n";
    h << "<table>\n<tr><th>Case</th><th>Group</th><th>Level</th><th>Rule (gauge(7))</th><th>Result</th><th>Time</th></tr>\n";
    for (const auto& o : r.battery.outcomes) {
        const CaseResult& res = o.result;
        VerdictText v = verdict_text(r, o);
        const char* css = res.verdict == Verdict::PASS ? "pass" : res.verdict == Verdict::NOT_APPLICABLE ? "na" : v.word;
        h << "<tr><td>";
        if (res.verdict == Verdict::FAIL)
            h << "<a href=\"#" << xml_escaped(o.c->id) << "\">" << xml_escaped(o.c->id) << "</a>";
        else
            h << xml_escaped(o.c->id);
        h << "</td><td>" << xml_escaped(group_title(o.c->group)) << "</td><td>" << level_word(o.c->level)
          << "</td><td class=\"keep\">" << xml_escaped(o.c->rule) << " <i>(" << xml_escaped(o.c->section) << ")</i></td><td class=\"" << css << "\">"
          << v.word;
        if (res.verdict == Verdict::NOT_APPLICABLE)
            h << ": " << xml_escaped(res.reason);
        h << "</td><td>" << res.seconds << " s</td></tr>\n";
    }
    h << "</table>\n";
    for (const auto& o : r.battery.outcomes) {
        const CaseResult& res = o.result;
        if (res.verdict != Verdict::FAIL)
            continue;
        h << "<h2 id=\"" << xml_escaped(o.c->id) << "\">" << xml_escaped(o.c->id) << " (" << level_word(o.c->level)
          << ")</h2>\n<p class=\"keep\">" << xml_escaped(o.c->rule) << "</p>\n<p class=\"keep\"><b>" << xml_escaped(res.reason)
          << "</b></p>\n";
        h << "<p>Expected:</p><pre class=\"expected\">" << html_marked(res.expected, res.actual)
          << "</pre>\n<p>Actual:</p><pre class=\"actual\">" << html_marked(res.actual, res.expected) << "</pre>\n";
        h << "<table>\n<tr><th>Time</th><th>Where</th><th></th><th>Bytes</th><th>Meaning</th></tr>\n";
        for (const auto& e : res.trace) {
            char at[32];
            std::snprintf(at, sizeof at, "%.3f s", static_cast<double>(e.at_ms) / 1000.0);
            h << "<tr><td>" << at << "</td><td>" << xml_escaped(e.where) << "</td><td>" << xml_escaped(e.arrow)
              << "</td><td class=\"bytes\">" << xml_escaped(e.bytes) << "</td><td class=\"bytes\">" << xml_escaped(e.words)
              << "</td></tr>\n";
        }
        h << "</table>\n";
    }
    h << "</body></html>\n";
    return write_file(path, h.str());
}
