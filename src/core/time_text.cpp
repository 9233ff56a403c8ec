/*
 * Rounds seconds to one whole millisecond count and splits that with integer arithmetic, clamping
 * first so llround cannot overflow long long.
 */
#include "core/time_text.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace casemire {

std::string media_time_text(double seconds)
{
    const long long ms =
        std::isfinite(seconds) ? std::llround(std::clamp(seconds, 0.0, 1.0e12) * 1000.0) : 0;
    return fmt::format("{}:{:02}:{:02}.{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60,
                       ms % 1000);
}

} // namespace casemire
