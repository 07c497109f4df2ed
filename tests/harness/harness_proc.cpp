/*
 * Answers questions about processes by reading /proc at the moment of the call, so an answer may
 * be out of date as soon as it is given. One parser turns a stat line into a ProcessStat, and the
 * single-value lookups and the scan for children all use it. A process that has vanished gives a
 * failure value or is passed over.
 */
#include "tests/harness/harness_proc.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

int open_descriptor_count(pid_t pid)
{
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec)
        return -1;
    int n = 0;
    // When `pid` is the calling process, the descriptor opened for this listing is counted too.
    for (const auto& entry : it) {
        (void)entry;
        ++n;
    }
    return n;
}

namespace {

bool read_process_stat(const std::string& path, ProcessStat& out)
{
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the
    // last ')'. Fields 14 and 15 are the user and system time.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    long ppid = 0, user = 0, system = 0;
    // For "42 (a) b) S 7 ..." the scan starts at " S 7". The starred conversions step over fields
    // 5 to 13.
    int got = std::sscanf(line.c_str() + close + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                          &out.state, &ppid, &user, &system);
    // State and parent are required; if the times are missing, cpu_ticks becomes -1.
    if (got < 2)
        return false;
    out.pid = static_cast<pid_t>(std::atol(line.c_str()));
    out.parent = static_cast<pid_t>(ppid);
    out.cpu_ticks = got == 4 ? user + system : -1;
    return true;
}

}  // namespace

bool read_process_stat(pid_t pid, ProcessStat& out)
{
    return read_process_stat("/proc/" + std::to_string(pid) + "/stat", out);
}

char process_state(pid_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, stat) ? stat.state : 0;
}

pid_t parent_of(pid_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, stat) ? stat.parent : 0;
}

long cpu_ticks(pid_t pid)
{
    ProcessStat stat;
    return read_process_stat(pid, stat) ? stat.cpu_ticks : -1;
}

namespace {

// Calls `each`(pid, state letter) for every process whose parent is `parent`.
void scan_children(pid_t parent, const std::function<void(pid_t, char)>& each)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        ProcessStat stat;
        // Entries such as /proc/meminfo have no stat line below them and are passed over, like a
        // process that ended during the scan.
        if (read_process_stat((entry.path() / "stat").string(), stat) && stat.parent == parent)
            each(stat.pid, stat.state);
    }
}

}  // namespace

std::string child_states(pid_t parent)
{
    std::string states;
    // One letter per child in the order /proc lists them, so a sleeping and a defunct child may
    // give "SZ".
    scan_children(parent, [&](pid_t, char state) { states += state; });
    return states;
}

std::vector<pid_t> child_pids(pid_t parent)
{
    std::vector<pid_t> pids;
    scan_children(parent, [&](pid_t pid, char state) {
        // A defunct child keeps its pid until its parent reaps it, though it no longer runs.
        if (state != 'Z')
            pids.push_back(pid);
    });
    return pids;
}

