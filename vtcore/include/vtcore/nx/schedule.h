#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vtcore/schedule/models.h"

// The weekly schedule of an Nx Witness event rule: 42 hexadecimal digits, 168 bits, one per hour
// of the week from Monday 00:00, the most significant bit of each byte the earliest hour.
namespace vtcore::nx {

inline constexpr int SCHEDULE_HEX_LENGTH = 42;
inline constexpr int SCHEDULE_BYTE_LENGTH = 21;
inline constexpr int HOURS_PER_DAY = 24;
inline constexpr int BYTES_PER_DAY = 3;
inline constexpr std::array<const char *, 7> NX_DAYS = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
inline constexpr std::array<const char *, 5> WEEKDAYS = {"monday", "tuesday", "wednesday",
                                                         "thursday", "friday"};
inline constexpr std::array<const char *, 2> WEEKENDS = {"saturday", "sunday"};

using DayHours = std::array<bool, HOURS_PER_DAY>;
// Day name to its 24 hours (index 0: 00:00 to 01:00). Iterated Monday first.
struct DayHoursMap
{
    std::map<std::string, DayHours> days;
    // The days in NX_DAYS order that the map holds.
    std::vector<std::string> ordered_days() const;
    bool operator==(const DayHoursMap &) const = default;
};

// Throws std::invalid_argument "Expected 42-char hex string, got {length}" for another length,
// and "Invalid hex digit ..." for a text that is not hexadecimal. Either case is read.
DayHoursMap decode_schedule_hex(std::string_view hex);
// Lower-case digits. Throws std::invalid_argument when a day of NX_DAYS is missing.
std::string encode_schedule_hex(const DayHoursMap &day_hours);
// The hours the windows cover, read as every device kind reads a schedule (see
// schedule/models.h): a window's hours run from its start into the next day when its end is not
// after its start (Sunday's into Monday's), a day's own windows replace its group's. Hour
// granularity: minutes are dropped from both ends. Throws std::invalid_argument for a day name
// outside the seven days and the two groups.
DayHoursMap schedule_windows_to_day_hours(const std::vector<schedule::ScheduleWindow> &windows);
// What the server keeps of windows that do not start and end on whole hours, one text per such
// window ("monday 08:30-17:45 is kept as 08:00-17:00 (the server keeps whole hours)").
std::vector<std::string> whole_hour_notes(const std::vector<schedule::ScheduleWindow> &windows);
// One window per unbroken run of set hours of each day; a run to midnight ends at 00:00.
std::vector<schedule::ScheduleWindow> day_hours_to_schedule_windows(const DayHoursMap &day_hours);

} // namespace vtcore::nx
