// What a test reads of processes in /proc: their state, parent, processor time, open
// descriptors and children.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// How many descriptors `pid` holds open, from /proc/PID/fd; -1 when unreadable.
int open_descriptor_count(pid_t pid);
// What a test reads of a process in /proc/PID/stat.
struct ProcessStat {
    pid_t pid;
    char state;      // the scheduler's letter: 'S' asleep, 'T' stopped, 'Z' defunct
    pid_t parent;
    long cpu_ticks;  // user and system time used, in clock ticks; -1 when unreadable
};
// False once the process is gone (or its stat cannot be read).
bool read_process_stat(pid_t pid, ProcessStat& out);
// The state letter of `pid`, or 0 once it is gone.
char process_state(pid_t pid);
// The parent of `pid`, or 0 once it is gone.
pid_t parent_of(pid_t pid);
// The processor time `pid` has used, user and system, in clock ticks; -1 when unreadable.
long cpu_ticks(pid_t pid);
// The /proc state letter of each live child of `parent` ('Z' for a defunct one).
std::string child_states(pid_t parent);
// The pids of the children of `parent` that are not defunct.
std::vector<pid_t> child_pids(pid_t parent);
