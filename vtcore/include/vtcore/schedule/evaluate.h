#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "vtcore/axis/timezone.h"
#include "vtcore/schedule/models.h"

namespace vtcore::schedule {

using LocalSeconds = std::chrono::local_seconds;
using SysSeconds = std::chrono::sys_seconds;

// Tells whether a moment falls inside a weekly schedule. Windows of the moment's own day decide
// alone; without those, windows of its group ("weekday"/"weekend") decide; a day no window speaks
// of is active. Both ends of a window are inside it. Day names are compared exactly.
class ScheduleFilter
{
public:
    ScheduleFilter() = default;
    explicit ScheduleFilter(std::vector<ScheduleWindow> windows);

    // Keys are day or group names in any case (lowered); values are maps with "start" and "end"
    // ISO 8601 times of day. Throws std::invalid_argument for a missing or unreadable time or a
    // value that is not a map.
    static ScheduleFilter from_config(const nlohmann::json &schedule_config);

    const std::vector<ScheduleWindow> &windows() const { return windows_; }

    // At a wall-clock moment.
    bool is_active(LocalSeconds now) const;
    // Now, on this computer's local clock.
    bool is_active() const;
    // At an instant, read on the wall clock of `zone` (daylight saving included).
    bool is_active_at(SysSeconds instant, const axis::CameraTimeZone &zone) const;
    // The first instant after `after` (within eight days) at which is_active_at may change: a
    // window's start or the second after its end on the zone's wall clock, or a change of the
    // zone's offset. Absent when the schedule never changes (empty, or whole days only).
    std::optional<SysSeconds> next_edge(SysSeconds after, const axis::CameraTimeZone &zone) const;

    static bool time_in_window(TimeOfDay time, const ScheduleWindow &window);

private:
    std::vector<ScheduleWindow> windows_;
};

} // namespace vtcore::schedule
