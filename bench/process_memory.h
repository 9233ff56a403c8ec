#pragma once

// The process's memory as the kernel counts it, for the benchmarks that report peaks.

#include <cstdlib>
#include <fstream>
#include <string>

// A field of /proc/self/status ("VmRSS", "VmHWM") in MB; 0 where it cannot be read.
inline double status_mb(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(k, 0) == 0)
            return std::strtod(line.c_str() + k.size(), nullptr) / 1024.0;
    return 0.0;
}

// Restarts the kernel's peak-RSS mark (VmHWM) from the current RSS; false where not allowed.
inline bool reset_peak_rss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}
