#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "vtcore/axis/timezone.h"
#include "vtcore/schedule/models.h"

namespace vtcore::schedule {

using LocalSeconds = std::chrono::local_seconds;
using SysSeconds = std::chrono::sys_seconds;

// Tells whether a moment falls inside a weekly schedule, with the meaning every device kind gets
// (see models.h): windows run from their start to their end, overnight into the next morning; a
// day's own windows replace its group's; a day no window starts on is off; the end is outside.
//
// Read on a zone's wall clock across daylight saving, a window runs from the first moment the
// clock shows its start (or later) to the last moment it shows a time before its end. So a start
// or end in the hour skipped in spring is the moment of the change, and a window that touches the
// hour repeated in autumn holds all of it, both times round.
class ScheduleFilter
{
public:
    // Instants from `start` (inside) to `end` (outside).
    struct Interval
    {
        SysSeconds start;
        SysSeconds end;
        bool operator==(const Interval &) const = default;
    };

    ScheduleFilter() = default;
    explicit ScheduleFilter(std::vector<ScheduleWindow> windows);

    // Keys are day or group names in any case (lowered); values are maps with "start" and "end"
    // ISO 8601 times of day. Throws std::invalid_argument for a missing or unreadable time or a
    // value that is not a map.
    static ScheduleFilter from_config(const nlohmann::json &schedule_config);

    const std::vector<ScheduleWindow> &windows() const { return windows_; }

    // At a wall-clock moment of a clock without daylight saving.
    bool is_active(LocalSeconds now) const;
    // Now, on this computer's local clock.
    bool is_active() const;
    // At an instant, read on the wall clock of `zone`.
    bool is_active_at(SysSeconds instant, const axis::CameraTimeZone &zone) const;
    // The stretches of [from, to) the schedule is active in, merged where they meet, in order.
    std::vector<Interval> intervals(SysSeconds from, SysSeconds to,
                                    const axis::CameraTimeZone &zone) const;
    // The first instant after `after` at which is_active_at changes. Absent when it never does
    // (no windows, or every moment of the week inside one).
    std::optional<SysSeconds> next_edge(SysSeconds after, const axis::CameraTimeZone &zone) const;

private:
    std::vector<ScheduleWindow> windows_;
    // The windows that start on each day (Monday 0), as day_windows gives them.
    std::array<std::vector<ScheduleWindow>, 7> by_day_;
};

} // namespace vtcore::schedule
