#include "vtcore/nx/schedule.h"

#include <stdexcept>

namespace vtcore::nx {

std::vector<std::string> DayHoursMap::ordered_days() const
{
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
            const int byte = high * 16 + low;
            for (int bit = 0; bit < 8; ++bit)
                hours[b * 8 + bit] = (byte & (0x80 >> bit)) != 0;
        }
        result.days[NX_DAYS[day]] = hours;
    }
    return result;
}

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
    DayHoursMap result;
    for (const char *day : NX_DAYS)
        result.days[day] = DayHours{};
    for (const auto &w : windows) {
        std::vector<std::string> targets;
        if (w.day_of_week == schedule::WEEKDAY_GROUP)
            targets.assign(WEEKDAYS.begin(), WEEKDAYS.end());
        else if (w.day_of_week == schedule::WEEKEND_GROUP)
            targets.assign(WEEKENDS.begin(), WEEKENDS.end());
        else if (schedule::day_index(w.day_of_week))
            targets.push_back(w.day_of_week);
        else
            throw std::invalid_argument("Unknown day in schedule window: " + w.day_of_week);
        const int first = static_cast<int>(w.from_time.count() / 3600);
        int end = static_cast<int>(w.to_time.count() / 3600);
        if (end == 0)
            end = HOURS_PER_DAY;
        for (const auto &day : targets) {
            auto &hours = result.days[day];
            if (first <= end) {
                for (int h = first; h < end; ++h)
                    hours[h] = true;
            } else {
                for (int h = first; h < HOURS_PER_DAY; ++h)
                    hours[h] = true;
                for (int h = 0; h < end; ++h)
                    hours[h] = true;
            }
        }
    }
    return result;
}

std::vector<schedule::ScheduleWindow> day_hours_to_schedule_windows(const DayHoursMap &day_hours)
{
    std::vector<schedule::ScheduleWindow> windows;
    for (const auto &day : day_hours.ordered_days()) {
        const auto &hours = day_hours.days.at(day);
        int start = -1;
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
