#pragma once

#include <fstream>
#include <string>

#include <sched.h>

// What a benchmark says about the machine it ran on: the load average (1, 5 and 15 minutes) and
// the cores it may use (`taskset` limits them).

inline std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}
