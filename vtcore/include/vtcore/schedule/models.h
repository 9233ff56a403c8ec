#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The weekly schedule that every device rule adapter exchanges: windows of wall-clock time per
// weekday (or per group of days), in the zone of the device that applies them.
//
// One meaning on every kind of device:
// - A window starts on its day and runs to its end; an end that is not after the start falls on
//   the next day ("monday 22:00-06:00" is Monday 22:00 to Tuesday 06:00, "00:00-00:00" a whole
//   day). The start is inside the window, the end is not.
// - A day's own windows replace the windows of its group ("weekday"/"weekend") on that day.
// - A day on which no window starts is off (the previous day's overnight window may still run
//   into its morning).
namespace vtcore::schedule {

// Seconds since midnight, 0 to 86399. As a window's end, 0 stands for the end of the day.
using TimeOfDay = std::chrono::seconds;

// "monday" ... "sunday" (Monday 0), the evaluator's day numbering.
inline constexpr const char *DAY_NAMES[7] = {"monday", "tuesday",  "wednesday", "thursday",
                                             "friday", "saturday", "sunday"};
inline constexpr const char *WEEKDAY_GROUP = "weekday";
inline constexpr const char *WEEKEND_GROUP = "weekend";

struct ScheduleWindow
{
    // A day name, or the group "weekday" (Monday to Friday) or "weekend"; lower case.
    std::string day_of_week;
    TimeOfDay from_time{0};
    // An end that is not after the start is on the next day (00:00 is the following midnight).
    TimeOfDay to_time{0};

    bool operator==(const ScheduleWindow &) const = default;
};

struct WeeklySchedule
{
    std::vector<ScheduleWindow> windows;
    // IANA name or POSIX rule of the zone the windows are read in; absent: the device's own.
    std::optional<std::string> timezone;
    std::string name;
};

// 0 for "monday" ... 6 for "sunday"; absent for anything else (groups included).
std::optional<int> day_index(std::string_view day);
bool is_group(std::string_view day);

// The windows that start on each day, Monday first, each named by its day: a day's own windows
// where it has any, else the windows of its group. Names that are neither a day nor a group are
// dropped. Within a day the windows keep their order.
std::vector<ScheduleWindow> day_windows(const std::vector<ScheduleWindow> &windows);
// From the window's start to its end, the end on the next day when it is not after the start:
// 1 s to 24 h.
std::chrono::seconds window_length(const ScheduleWindow &window);

// Reads an ISO 8601 time of day: "05:00", "05:00:30", "0500", "05:00:30.250" (fraction dropped),
// "24:00" (as 00:00). Absent when it does not parse.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);
// "HH:MM:SS".
std::string format_time_of_day(TimeOfDay time);
// "HH:MM" when the seconds are 0, else "HH:MM:SS".
std::string format_time_of_day_short(TimeOfDay time);

} // namespace vtcore::schedule
