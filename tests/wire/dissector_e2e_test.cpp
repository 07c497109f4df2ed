// The Wireshark dissector contrib/wireshark/gauge.lua against the real servers: dumpcap
// records loopback in the test's private network while a scripted client speaks every
// message type, then tshark's decode of the recording is compared, message by message and
// direction by direction, with what the client sent and received. Each recording is
// written into a temporary folder of its own, removed when the test ends.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/harness/harness.h"
#include "wire/dgram.h"
#include "wire/fd.h"

namespace {

constexpr int TOOL_DEADLINE_MS = 60000;

// A fresh folder under TMPDIR (or /tmp), removed with all it holds when this goes.
struct TemporaryFolder {
    std::string path;
    TemporaryFolder()
    {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/gauge-dissector-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
        else
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    std::string file(const char* name) const { return path + "/" + name; }
};

// The path of `tool` on PATH, or empty when it is not there.
std::string find_tool(const std::string& tool)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + tool;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

#define REQUIRE_TOOL(var, name)                                                              \
    std::string var = find_tool(name);                                                       \
    if (var.empty())                                                                         \
        GAUGE_SKIP(std::string(name) + " is not installed (tools/install-deps installs it)")

// dumpcap recording loopback as a pcapng stream on its standard output.
class Capture {
public:
    explicit Capture(const std::string& dumpcap) : dumpcap_(dumpcap.c_str(), {"-q", "-i", "lo", "-w", "-"}) {}

    // Sends marker datagrams until one appears in the recording: from then on every packet
    // is recorded.
    bool start()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TOOL_DEADLINE_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            if (mark(200))
                return true;
            if (dumpcap_.wait_exit(0) != -1)
                return false;  // dumpcap gave up: errors() says why
        }
        return false;
    }

    // Records one more marker and waits for it, so that every earlier packet is in the
    // recording, then stops dumpcap and writes the recording to `file`.
    bool stop(const std::string& file)
    {
        if (!mark(TOOL_DEADLINE_MS))
            return false;
        ::kill(dumpcap_.pid(), SIGINT);
        if (dumpcap_.wait_exit(TOOL_DEADLINE_MS) != 0)
            return false;
        std::ofstream out(file, std::ios::binary);
        out << dumpcap_.out();
        return static_cast<bool>(out.flush());
    }

    std::string errors() { return dumpcap_.err(); }

private:
    // Sends a marker to the probe's own port and waits up to `timeout_ms` to see it recorded.
    bool mark(int timeout_ms)
    {
        std::string marker = "gauge-capture-marker-" + std::to_string(++markers_);
        send_datagram(probe_.get(), text_bytes(marker), local_address(probe_.get()));
        return dumpcap_.await(marker, timeout_ms);
    }

    Program dumpcap_;
    Fd probe_{udp_socket()};
    int markers_ = 0;
};

// One decoded message as tshark shows it: its gauge fields in order, as "name=shown value"
// (or the bare name for frame links and expert notes), the values apart as numbers.
struct Row {
    std::string fields;
    std::vector<double> values;
    int packet = 0;    // which packet of the recording shows it
    int segments = 1;  // how many TCP segments that packet's first message was reassembled from
};

// The rows of one direction of one transport.
struct Rows {
    std::vector<Row> to_server, from_server;
};

std::string xml_attribute(const std::string& line, const std::string& name)
{
    std::string key = " " + name + "=\"";
    std::size_t at = line.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    std::string raw = line.substr(at, line.find('"', at) - at), out;
    static const std::pair<const char*, char> entities[] = {{"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'},
                                                            {"&gt;", '>'}, {"&amp;", '&'}};
    for (std::size_t i = 0; i < raw.size();) {
        bool replaced = false;
        for (auto [entity, c] : entities)
            if (raw.compare(i, std::strlen(entity), entity) == 0) {
                out += c;
                i += std::strlen(entity);
                replaced = true;
                break;
            }
        if (!replaced)
            out += raw[i++];
    }
    return out;
}

// Fields shown by name alone: links to other frames, whose numbers depend on the
// recording, and expert notes, whose text is the dissector's.
bool shown_by_name(const std::string& field)
{
    static const char* const names[] = {"header_in", "payload_in", "oversize", "short", "unknown_type",
                                        "empty", "forgotten", "replaced", "stray"};
    for (const char* n : names)
        if (field == n)
            return true;
    return false;
}

// Reads tshark's PDML: one row per gauge item, sorted by transport and direction.
std::map<std::string, Rows> rows_of(const std::string& pdml)
{
    std::map<std::string, Rows> out;
    std::string transport, source_port;
    int packet = 0, segments = 1;
    Row row;
    bool in_gauge = false;
    std::size_t pos = 0;
    while (pos < pdml.size()) {
        std::size_t end = pdml.find('\n', pos);
        if (end == std::string::npos)
            end = pdml.size();
        std::string line = pdml.substr(pos, end - pos);
        pos = end + 1;
        std::string name = xml_attribute(line, "name");
        if (line.find("<packet>") != std::string::npos) {
            transport.clear();
            source_port.clear();
            ++packet;
            segments = 1;
        } else if (name == "tcp.segment.count") {
            segments = std::atoi(xml_attribute(line, "show").c_str());
        } else if (line.find("<proto ") != std::string::npos && (name == "tcp" || name == "udp") &&
                   transport.empty()) {
            transport = name;
        } else if (name == transport + ".srcport" && source_port.empty()) {
            source_port = xml_attribute(line, "show");
        } else if (line.find("<proto ") != std::string::npos && name == "gauge") {
            in_gauge = true;
            row = {};
            row.packet = packet;
            row.segments = segments;
        } else if (in_gauge && line.find("</proto>") != std::string::npos) {
            in_gauge = false;
            Rows& rows = out[transport];
            (source_port == "9999" ? rows.from_server : rows.to_server).push_back(row);
        } else if (in_gauge && name.rfind("gauge.", 0) == 0) {
            std::string field = name.substr(6);
            std::string shown = xml_attribute(line, "show");
            if (!row.fields.empty())
                row.fields += ' ';
            row.fields += field;
            if (field == "value")
                row.values.push_back(std::strtod(shown.c_str(), nullptr));
            else if (!shown_by_name(field))
                row.fields += "=" + shown;
        }
    }
    return out;
}

std::string colon_hex(const Bytes& bytes)
{
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += (i ? ":" : "") + std::string(two);
    }
    return out;
}

// The row the dissector should show for one whole message (header and payload).
Row row_of(const Bytes& message)
{
    std::uint8_t type = message[0];
    std::size_t length = std::size_t{message[1]} << 8 | message[2];
    Bytes payload(message.begin() + 3, message.end());
    auto text = [&](std::size_t from, std::size_t n) { return std::string(payload.begin() + from, payload.begin() + from + n); };
    char head[64];
    std::snprintf(head, sizeof head, "type=0x%02x length=%zu", type, length);
    Row row{head, {}};
    if (length > 1023)
        row.fields += " oversize";
    switch (type) {
    case 0x03:
        row.fields += " metric=" + text(0, length);
        break;
    case 0x04:
        row.fields += " value";
        row.values.push_back(value_of(payload));
        break;
    case 0x05: {
        std::size_t n = payload[0];
        std::uint32_t interval = std::uint32_t{payload[1 + n]} << 24 | std::uint32_t{payload[2 + n]} << 16 |
                                 std::uint32_t{payload[3 + n]} << 8 | payload[4 + n];
        row.fields += " name_length=" + std::to_string(n) + " metric=" + text(1, n) + " interval=" + std::to_string(interval);
        break;
    }
    case 0x06: {
        std::size_t n = payload[0];
        row.fields += " name_length=" + std::to_string(n) + " metric=" + text(1, n) + " value";
        row.values.push_back(value_of(Bytes(payload.begin() + 1 + n, payload.end())));
        break;
    }
    case 0xFF:
        row.fields += " error=" + text(0, length);
        break;
    case 0x01:
    case 0x02:
    case 0x07:
        break;
    default:
        row.fields += " unknown_type data=" + colon_hex(payload);
    }
    return row;
}

// Over UDP a message with a payload shows twice: its header datagram, then the payload
// datagram that completes it, linked back to the header.
void add_datagram_rows(std::vector<Row>& rows, const Bytes& message)
{
    if (message.size() == 3) {
        rows.push_back(row_of(message));
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "type=0x%02x length=%zu", message[0], message.size() - 3);
    rows.push_back({head, {}});
    Row whole = row_of(message);
    whole.fields = "header_in " + whole.fields;
    rows.push_back(whole);
}

std::string describe(const std::vector<Row>& rows)
{
    std::string out;
    for (const Row& row : rows) {
        out += "  " + row.fields;
        char number[32];
        for (double v : row.values) {
            std::snprintf(number, sizeof number, " [%.17g]", v);
            out += number;
        }
        out += "\n";
    }
    return out;
}

// Same fields in the same order, and values equal to what tshark prints of them.
void expect_rows(const std::vector<Row>& shown, const std::vector<Row>& expected, const char* what)
{
    bool same = shown.size() == expected.size();
    for (std::size_t i = 0; same && i < shown.size(); ++i) {
        same = shown[i].fields == expected[i].fields && shown[i].values.size() == expected[i].values.size();
        for (std::size_t j = 0; same && j < shown[i].values.size(); ++j)
            same = std::fabs(shown[i].values[j] - expected[i].values[j]) <= 1e-9 * std::fabs(expected[i].values[j]);
    }
    EXPECT_TRUE(same) << what << ": tshark shows\n" << describe(shown) << "expected\n" << describe(expected);
}

// tshark's decode of a recording with the dissector loaded, by transport and direction.
std::map<std::string, Rows> decode(const std::string& tshark_path, const std::string& file)
{
    Program tshark(tshark_path.c_str(),
                   {"-r", file, "-X", std::string("lua_script:") + GAUGE_DISSECTOR, "-Y", "gauge", "-T", "pdml"});
    EXPECT_EQ(tshark.wait_exit(TOOL_DEADLINE_MS), 0) << tshark.err();
    // A script that fails to load, or fails on a packet, says so in Lua's name.
    EXPECT_EQ(tshark.err().find("Lua"), std::string::npos) << tshark.err();
    EXPECT_EQ(tshark.out().find("Lua Error"), std::string::npos) << tshark.out();
    return rows_of(tshark.out());
}

Bytes metric_req(std::string_view name)
{
    return frame(0x03, text_bytes(name));
}

// A whole stream message read off `fd`, header and payload, or empty when none came.
Bytes read_message(int fd)
{
    std::uint8_t type = 0;
    Bytes payload;
    if (!read_frame(fd, type, payload))
        return {};
    return frame(type, payload);
}

// A deliberate gap that lets one part of a message leave as a segment of its own.
void gap()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(Dissector, DecodesEveryStreamMessageAcrossAndWithinSegments)
{
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_TOOL(dumpcap, "dumpcap");
    REQUIRE_TOOL(tshark, "tshark");
    Program server("gauged-watch");
    ASSERT_TRUE(server.await("listening on port 9999"));
    Capture capture(dumpcap);
    ASSERT_TRUE(capture.start()) << capture.errors();

    std::vector<Row> to_server, from_server;
    {
        Fd conn{tcp_connect()};
        ASSERT_TRUE(conn.valid());
        int one = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto send = [&](const Bytes& message) {
            send_bytes(conn.get(), message);
            to_server.push_back(row_of(message));
        };
        // The type of the next message from the server, or -1 when none came.
        auto reply = [&]() {
            Bytes message = read_message(conn.get());
            if (message.empty())
                return -1;
            from_server.push_back(row_of(message));
            return int{message[0]};
        };

        send(frame(0x01));
        ASSERT_EQ(reply(), 0x02);
        // One message in two segments.
        Bytes cpu = metric_req("cpu");
        send_bytes(conn.get(), Bytes(cpu.begin(), cpu.begin() + 4));
        gap();
        send_bytes(conn.get(), Bytes(cpu.begin() + 4, cpu.end()));
        to_server.push_back(row_of(cpu));
        ASSERT_EQ(reply(), 0x04);
        // Two messages in one segment.
        send_bytes(conn.get(), metric_req("memory") + metric_req("nope"));
        to_server.push_back(row_of(metric_req("memory")));
        to_server.push_back(row_of(metric_req("nope")));
        ASSERT_EQ(reply(), 0x04);
        ASSERT_EQ(reply(), 0xFF);
        send(subscribe_message("disk", 200));
        ASSERT_EQ(reply(), 0x06);
        send(frame(0x07));
        send(frame(0x01));
        int type;
        while ((type = reply()) == 0x06) {
        }
        ASSERT_EQ(type, 0x02);
        send(frame(0x42, hex("AB CD")));
        ASSERT_EQ(reply(), 0xFF);
        send(metric_req(std::string(1100, 'x')));
        ASSERT_EQ(reply(), 0xFF);
        // A SUBSCRIBE whose name would run past its payload: the server ignores it.
        send_bytes(conn.get(), hex("05 00 02 05 64"));
        to_server.push_back({"type=0x05 length=2 name_length=5 data=64 short", {}});
        send(frame(0x01));
        ASSERT_EQ(reply(), 0x02);
    }
    TemporaryFolder folder;
    const std::string recording = folder.file("stream.pcapng");
    ASSERT_TRUE(capture.stop(recording)) << capture.errors();

    auto rows = decode(tshark, recording);
    const std::vector<Row>& shown = rows["tcp"].to_server;
    expect_rows(shown, to_server, "client to server");
    // The split message was put back together, and the two sent at once share their packet.
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown[1].segments, 2);
    EXPECT_EQ(shown[2].packet, shown[3].packet);
    EXPECT_NE(shown[1].packet, shown[2].packet);
    expect_rows(rows["tcp"].from_server, from_server, "server to client");
    EXPECT_TRUE(rows["udp"].to_server.empty() && rows["udp"].from_server.empty());
}

// A UDP client of gauged-dgram. Every whole message it sends or receives goes to the rows
// the dissector should show, in the order the wire carries them.
struct DatagramClient {
    std::vector<Row>& to_server;
    std::vector<Row>& from_server;
    Fd sock{udp_socket()};

    void send_datagram_bytes(const Bytes& datagram) const { send_datagram(sock.get(), datagram, server_address()); }
    void send(const Bytes& message)
    {
        send_message_datagrams(sock.get(), message, server_address());
        add_datagram_rows(to_server, message);
    }
    // The type of the next message, header datagram and payload datagram joined; -1 when none came.
    int reply()
    {
        Bytes head, payload;
        if (!recv_datagram_within(sock.get(), head) || head.size() != 3)
            return -1;
        if ((head[1] << 8 | head[2]) != 0 && !recv_datagram_within(sock.get(), payload))
            return -1;
        add_datagram_rows(from_server, head + payload);
        return head[0];
    }
};

TEST(Dissector, PairsEachHeaderDatagramWithItsSendersPayload)
{
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_TOOL(dumpcap, "dumpcap");
    REQUIRE_TOOL(tshark, "tshark");
    Program server("gauged-dgram");
    ASSERT_TRUE(server.await("listening on port 9999"));
    Capture capture(dumpcap);
    ASSERT_TRUE(capture.start()) << capture.errors();

    std::vector<Row> to_server, from_server;
    DatagramClient a{to_server, from_server}, b{to_server, from_server};
    ASSERT_TRUE(a.sock.valid() && b.sock.valid());

    a.send(frame(0x01));
    ASSERT_EQ(a.reply(), 0x02);
    a.send(metric_req("uptime"));
    ASSERT_EQ(a.reply(), 0x04);
    // Two senders' messages interleaved: each payload goes with its own sender's header, and
    // a datagram of the awaited length from another sender is no payload of it.
    Bytes disk = metric_req("disk"), loadavg = metric_req("loadavg");
    a.send_datagram_bytes(Bytes(disk.begin(), disk.begin() + 3));
    b.send_datagram_bytes(Bytes(loadavg.begin(), loadavg.begin() + 3));
    b.send_datagram_bytes(text_bytes("nope"));
    a.send_datagram_bytes(Bytes(disk.begin() + 3, disk.end()));
    b.send_datagram_bytes(Bytes(loadavg.begin() + 3, loadavg.end()));
    to_server.push_back({"type=0x03 length=4", {}});
    to_server.push_back({"type=0x03 length=7", {}});
    to_server.push_back({"dropped=6e:6f:70:65 stray", {}});
    to_server.push_back(row_of(disk));
    to_server.back().fields = "header_in " + to_server.back().fields;
    to_server.push_back(row_of(loadavg));
    to_server.back().fields = "header_in " + to_server.back().fields;
    ASSERT_EQ(a.reply(), 0x04);
    ASSERT_EQ(b.reply(), 0x04);
    // Only whole datagrams count: a longer header, the pieces of a payload and a longer
    // payload are dropped, and the header still awaits its payload.
    a.send_datagram_bytes(hex("01 00 00 EE"));
    a.send_datagram_bytes(hex("03 00 03"));
    a.send_datagram_bytes(text_bytes("c"));
    a.send_datagram_bytes(text_bytes("pu"));
    a.send_datagram_bytes(text_bytes("cpuXY"));
    a.send_datagram_bytes(text_bytes("cpu"));
    to_server.push_back({"dropped=01:00:00:ee stray", {}});
    to_server.push_back({"type=0x03 length=3", {}});
    to_server.push_back({"dropped=63 stray", {}});
    to_server.push_back({"dropped=70:75 stray", {}});
    to_server.push_back({"dropped=63:70:75:58:59 stray", {}});
    to_server.push_back({"header_in type=0x03 length=3 metric=cpu", {}});
    ASSERT_EQ(a.reply(), 0x04);
    // A header whose payload was lost gives way to the next header; a lone payload is nothing.
    a.send_datagram_bytes(hex("03 00 03"));
    a.send_datagram_bytes(text_bytes("memory"));
    a.send_datagram_bytes(hex("03 00 04"));
    a.send_datagram_bytes(text_bytes("nope"));
    to_server.push_back({"type=0x03 length=3", {}});
    to_server.push_back({"dropped=6d:65:6d:6f:72:79 stray", {}});
    to_server.push_back({"type=0x03 length=4 replaced", {}});
    to_server.push_back({"header_in type=0x03 length=4 metric=nope", {}});
    ASSERT_EQ(a.reply(), 0xFF);
    // An empty datagram abandons the message begun.
    a.send_datagram_bytes(hex("03 00 03"));
    a.send_datagram_bytes({});
    a.send_datagram_bytes(text_bytes("cpu"));
    to_server.push_back({"type=0x03 length=3", {}});
    to_server.push_back({"empty", {}});
    to_server.push_back({"dropped=63:70:75 stray", {}});
    a.send(frame(0x01));
    ASSERT_EQ(a.reply(), 0x02);
    // The payload wait counts from the header, not from the datagrams after it (deliberate
    // gaps): a header, a piece of its payload at 0.6 s, then at 1.2 s a whole payload, too late,
    // and a PING, which the server answers.
    a.send_datagram_bytes(hex("03 00 03"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    a.send_datagram_bytes(text_bytes("c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    a.send_datagram_bytes(text_bytes("cpu"));
    a.send_datagram_bytes(hex("01 00 00"));
    to_server.push_back({"type=0x03 length=3", {}});
    to_server.push_back({"dropped=63 stray", {}});
    to_server.push_back({"dropped=63:70:75 stray forgotten", {}});
    to_server.push_back({"type=0x01 length=0", {}});
    ASSERT_EQ(a.reply(), 0x02);
    a.send(subscribe_message("memory", 100));
    ASSERT_EQ(a.reply(), 0x06);
    a.send(frame(0x07));
    a.send(frame(0x01));
    int type;
    while ((type = a.reply()) == 0x06) {
    }
    ASSERT_EQ(type, 0x02);
    // A type the server cannot get is no header: it and its payload are dropped.
    a.send_datagram_bytes(hex("42 00 02"));
    a.send_datagram_bytes(hex("AB CD"));
    to_server.push_back({"dropped=42:00:02 stray", {}});
    to_server.push_back({"dropped=ab:cd stray", {}});
    a.send(frame(0x01));
    ASSERT_EQ(a.reply(), 0x02);
    TemporaryFolder folder;
    const std::string recording = folder.file("datagram.pcapng");
    ASSERT_TRUE(capture.stop(recording)) << capture.errors();

    auto rows = decode(tshark, recording);
    expect_rows(rows["udp"].to_server, to_server, "clients to server");
    expect_rows(rows["udp"].from_server, from_server, "server to clients");
    EXPECT_TRUE(rows["tcp"].to_server.empty() && rows["tcp"].from_server.empty());
}

}  // namespace
