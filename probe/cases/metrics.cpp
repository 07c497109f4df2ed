// gauge(7), METRICS: five names compared byte for byte, values in their bands, uptime on the
// calendar clock, and the generator's order across clients.
#include "probe/cases/cases.h"

namespace {

using enum Level;
const char* const section = "METRICS";
const char* const names_rule = "The catalogue has five names, compared byte for byte and case-sensitively; every other name, the empty one included, is unknown.";
const char* const uptime_rule = "uptime follows the calendar clock: seconds since the epoch, modulo 100000, advancing as it does.";
const int UPTIME_WAIT_MS = 2100;

// Names that are not in the catalogue however close they come: cases changed, a space
// added, cut short, empty.
std::vector<std::string> not_names()
{
    std::vector<std::string> names = case_variants();
    for (const char* other : {"cpu ", " cpu", "", "cp"})
        names.push_back(other);
    return names;
}

// Asks for uptime by `ask`, twice, UPTIME_WAIT_MS apart, and judges that it advanced.
void judge_uptime_by(Run& run, const std::function<bool(double&)>& ask)
{
    double first = 0, second = 0;
    if (!ask(first))
        return;
    std::int64_t asked = clock_ms();
    run.note("waiting " + std::to_string(UPTIME_WAIT_MS) + " ms");
    sleep_ms(UPTIME_WAIT_MS);
    std::int64_t waited = clock_ms() - asked;
    if (ask(second))
        judge_uptime_advanced(run, first, second, waited);
}

std::string value_text(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

void stream_cases(ServerCases& add)
{
    const Server& s = add.s;
    bool alone = add.tcp_alone();
    add.add("tcp-generator", Group::GENERATOR, MUST,
            s.side_by_side ? "In gauged-spawn and gauged-watch every connection starts from the same generator state, so two connections that ask for the same metrics in the same order receive the same values."
                           : "gauged-single and gauged-dgram draw the values of all their clients from one sequence: a new client does not restart it.",
            section, alone, [s](Run& run) {
                double values[2][4] = {};
                for (int k = 0; k < 2; ++k) {
                    StreamPeer c;
                    if (!stream_connect(run, c, s.target, "tcp " + std::to_string(k + 1)))
                        return;
                    for (int i = 0; i < 4; ++i) {
                        stream_send(run, c, request(CATALOGUE_NAMES[i]));
                        if (!stream_metric(run, c, CATALOGUE_NAMES[i], &values[k][i]))
                            return;
                    }
                }
                bool same = true;
                std::string first, second;
                for (int i = 0; i < 4; ++i) {
                    same = same && values[0][i] == values[1][i];
                    first += (i ? " " : "") + value_text(values[0][i]);
                    second += (i ? " " : "") + value_text(values[1][i]);
                }
                if (s.side_by_side && !same)
                    run.fail("two connections asking cpu, memory, disk, loadavg in turn get the same values", first, second);
                if (!s.side_by_side && same)
                    run.fail("the second client's values go on from the first's, not over again", "values other than " + first, second);
            });
}

void datagram_cases(ServerCases& add)
{
    const Server& s = add.s;
    auto open = [s](Run& run, DatagramPeer& p, const std::string& label) { return open_peer(run, s, p, label); };
    add.add("udp-generator", Group::GENERATOR, MUST, "gauged-single and gauged-dgram draw the values of all their clients from one sequence: a new client does not restart it.", section, true,
            [open](Run& run) {
                double values[2][4] = {};
                for (int k = 0; k < 2; ++k) {
                    DatagramPeer p;
                    if (!open(run, p, k ? "udp B" : "udp A"))
                        return;
                    for (int i = 0; i < 4; ++i) {
                        datagram_message(run, p, request(CATALOGUE_NAMES[i]));
                        if (!datagram_metric(run, p, CATALOGUE_NAMES[i], &values[k][i]))
                            return;
                    }
                }
                bool same = true;
                for (int i = 0; i < 4; ++i)
                    same = same && values[0][i] == values[1][i];
                if (same)
                    run.fail("the second client's values go on from the first's, not over again", "other values", "the same four values");
            });
}

}  // namespace

void metrics_server_cases(ServerCases& add)
{
    add.twin("tcp-names-exact", "udp-names-exact", Group::NAMES, MUST, names_rule, section, [](Carriage& c) {
        for (const auto& name : not_names()) {
            c.send(request(name));
            if (!c.unknown_metric("'" + name + "' is unknown"))
                return;
        }
    });
    add.twin("tcp-uptime-advances", "udp-uptime-advances", Group::NAMES, MUST, uptime_rule, section, [](Carriage& c) {
        judge_uptime_by(c.run, [&](double& v) {
            c.send(request("uptime"));
            return c.metric("uptime", &v);
        });
    });
    if (add.s.dgram)
        datagram_cases(add);
    else
        stream_cases(add);
}
