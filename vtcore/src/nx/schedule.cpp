/*
 * Converts weekly schedules between three forms: a list of time windows, a table of on/off flags
 * per day and hour, and a hex string with one bit per hour. Towards the server, windows become a
 * table and the table becomes hex; on the way back the hex is decoded and runs of set hours are
 * joined into windows. The table knows whole hours, so minutes are cut off going in, and a
 * separate function words a note for each window this touches. Days follow the order of NX_DAYS
 * throughout, which fixes their place in the hex string.
 */
#include "vtcore/nx/schedule.h"

#include <stdexcept>

namespace vtcore::nx {

std::vector<std::string> DayHoursMap::ordered_days() const
{
    // Walking NX_DAYS instead of the map gives week order, and leaves out keys that are not in
    // NX_DAYS.
    std::vector<std::string> out;
    for (const char *day : NX_DAYS)
        if (days.count(day))
            out.emplace_back(day);
    return out;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

DayHoursMap decode_schedule_hex(std::string_view hex)
{
    // The exact length is checked first because the loops below index the string without further
    // bounds checks.
    if (hex.size() != SCHEDULE_HEX_LENGTH)
        throw std::invalid_argument("Expected 42-char hex string, got " +
                                    std::to_string(hex.size()));
    DayHoursMap result;
    for (int day = 0; day < 7; ++day) {
        DayHours hours{};
        for (int b = 0; b < BYTES_PER_DAY; ++b) {
            const int at = (day * BYTES_PER_DAY + b) * 2;
            const int high = hex_value(hex[at]);
            const int low = hex_value(hex[at + 1]);
            if (high < 0 || low < 0)
                throw std::invalid_argument("Invalid hex digit in schedule at position " +
                                            std::to_string(high < 0 ? at : at + 1));
            // The highest bit is the earliest hour: "80" as the first byte of a day sets hour 0,
            // and "01" as the second sets hour 15.
            const int byte = high * 16 + low;
            for (int bit = 0; bit < 8; ++bit)
                hours[b * 8 + bit] = (byte & (0x80 >> bit)) != 0;
        }
        result.days[NX_DAYS[day]] = hours;
    }
    return result;
}

// A day without an entry is refused, not written as off. Digits come out in lower case, though
// decoding takes both cases.
std::string encode_schedule_hex(const DayHoursMap &day_hours)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(SCHEDULE_HEX_LENGTH);
    for (const char *day : NX_DAYS) {
        const auto it = day_hours.days.find(day);
        if (it == day_hours.days.end())
            throw std::invalid_argument(std::string("Schedule has no hours for ") + day);
        for (int b = 0; b < BYTES_PER_DAY; ++b) {
            int byte = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (it->second[b * 8 + bit])
                    byte |= 0x80 >> bit;
            hex += DIGITS[byte >> 4];
            hex += DIGITS[byte & 0xf];
        }
    }
    return hex;
}

DayHoursMap schedule_windows_to_day_hours(const std::vector<schedule::ScheduleWindow> &windows)
{
    // Names are checked before anything is expanded, since the result of day_index is dereferenced
    // below without a test.
    for (const auto &w : windows)
        if (!schedule::day_index(w.day_of_week) && !schedule::is_group(w.day_of_week))
            throw std::invalid_argument("Unknown day in schedule window: " + w.day_of_week);
    // Each day gets an entry even when there are no windows, because encode_schedule_hex throws on
    // a missing day.
    DayHoursMap result;
    for (const char *day : NX_DAYS)
        result.days[day] = DayHours{};
    for (const auto &w : schedule::day_windows(windows)) {
        const int day = *schedule::day_index(w.day_of_week);
        // Both ends are rounded down: 08:30-17:45 gives first 8 and end 17, so hours 8 to 16 are
        // set.
        const auto first = static_cast<int>(w.from_time.count() / 3600);
        // Hours past midnight are the next day's (Sunday's are Monday's).
        const auto end =
            static_cast<int>((w.from_time + schedule::window_length(w)).count() / 3600);
        for (int h = first; h < end; ++h)
            result.days[NX_DAYS[(day + h / HOURS_PER_DAY) % 7]][h % HOURS_PER_DAY] = true;
    }
    return result;
}

std::vector<std::string> whole_hour_notes(const std::vector<schedule::ScheduleWindow> &windows)
{
    using schedule::format_time_of_day_short;
    std::vector<std::string> notes;
    for (const auto &w : windows) {
        if (w.from_time.count() % 3600 == 0 && w.to_time.count() % 3600 == 0)
            continue;
        const auto first = w.from_time.count() / 3600;
        // Must round just as schedule_windows_to_day_hours does, or the notes would be wrong. For
        // 08:10-08:50 both ends give 8, so the window is reported as left out.
        const auto end = (w.from_time + schedule::window_length(w)).count() / 3600;
        const auto hour = [](long long h) {
            return format_time_of_day_short(schedule::TimeOfDay(h % HOURS_PER_DAY * 3600));
        };
        notes.push_back(
            w.day_of_week + " " + format_time_of_day_short(w.from_time) + "-" +
            format_time_of_day_short(w.to_time) +
            (end == first ? " is left out" : " is kept as " + hour(first) + "-" + hour(end)) +
            " (the server keeps whole hours)");
    }
    return notes;
}

std::vector<schedule::ScheduleWindow> day_hours_to_schedule_windows(const DayHoursMap &day_hours)
{
    std::vector<schedule::ScheduleWindow> windows;
    for (const auto &day : day_hours.ordered_days()) {
        const auto &hours = day_hours.days.at(day);
        int start = -1;
        // The extra step at HOURS_PER_DAY counts as off and closes a run that lasts until
        // midnight. Such a run ends at time 0, so a window across midnight comes back as two, one
        // for each day.
        for (int h = 0; h <= HOURS_PER_DAY; ++h) {
            const bool on = h < HOURS_PER_DAY && hours[h];
            if (on && start < 0) {
                start = h;
            } else if (!on && start >= 0) {
                windows.push_back({day, schedule::TimeOfDay(start * 3600),
                                   schedule::TimeOfDay(h == HOURS_PER_DAY ? 0 : h * 3600)});
                start = -1;
            }
        }
    }
    return windows;
}

} // namespace vtcore::nx
