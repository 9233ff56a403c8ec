#pragma once

// Timing helpers the benchmarks share.

#include <algorithm>
#include <chrono>
#include <vector>

namespace casemire::bench {

// Seconds of the monotonic clock since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of `values`: of an even count the mean of the middle two (not the higher of them);
// 0 when there are none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

} // namespace casemire::bench
