/*
 * Expands a weekly schedule into windows for single days and converts times of day between text
 * and seconds since midnight. A window holds only a start and an end, so one that runs past
 * midnight is recognised by its end not being later than its start. Parsing reports bad text as
 * nullopt and leaves the error message to the caller.
 */
#include "vtcore/schedule/models.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vtcore::schedule {

// The match is exact and case-sensitive, so callers lower-case configured names first. The result
// is the position in DAY_NAMES, 0 to 6.
std::optional<int> day_index(std::string_view day)
{
    for (int i = 0; i < 7; ++i)
        if (day == DAY_NAMES[i])
            return i;
    return std::nullopt;
}

bool is_group(std::string_view day)
{
    return day == WEEKDAY_GROUP || day == WEEKEND_GROUP;
}

std::vector<ScheduleWindow> day_windows(const std::vector<ScheduleWindow> &windows)
{
    std::vector<ScheduleWindow> out;
    for (int day = 0; day < 7; ++day) {
        const std::string_view name = DAY_NAMES[day];
        const std::string_view group = day < 5 ? WEEKDAY_GROUP : WEEKEND_GROUP;
        // A day's own windows replace its group's rather than adding to them: with a weekday group
        // window and one for the first day, that day gets only its own and the next four get the
        // group's.
        const bool own = std::any_of(windows.begin(), windows.end(), [&](const ScheduleWindow &w) {
            return w.day_of_week == name;
        });
        for (const auto &w : windows)
            if (w.day_of_week == (own ? name : group))
                out.push_back({std::string(name), w.from_time, w.to_time});
    }
    return out;
}

std::chrono::seconds window_length(const ScheduleWindow &window)
{
    const auto length = window.to_time - window.from_time;
    // 22:00 to 06:00 gives -16 hours, plus 24 makes 8. Equal start and end give a full 24 hours,
    // never an empty window.
    return length > std::chrono::seconds(0) ? length : length + std::chrono::hours(24);
}

namespace {

bool two_digits(std::string_view text, std::size_t at, int &value)
{
    if (text.size() < at + 2 || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1])))
        return false;
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

} // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!two_digits(text, 0, hour))
        return std::nullopt;
    std::size_t at = 2;
    const bool extended = text.size() > at && text[at] == ':';
    if (extended)
        ++at;
    if (!two_digits(text, at, minute))
        return std::nullopt;
    at += 2;
    // Without colons, whatever follows the minutes must be seconds, so "063015" reads as 06:30:15.
    if (at < text.size() && (extended ? text[at] == ':' : true)) {
        if (extended)
            ++at;
        if (!two_digits(text, at, second))
            return std::nullopt;
        at += 2;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            ++at;
            const std::size_t digits = at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
                ++at;
            // A fraction needs at least one digit and is then dropped: "06:30:15.9" gives
            // 06:30:15.
            if (at == digits)
                return std::nullopt;
        }
    }
    if (at != text.size())
        return std::nullopt;
    // Midnight at the end of the day becomes 0; window_length still makes 18:00 to 24:00 six
    // hours, as 0 - 18 + 24.
    if (hour == 24 && minute == 0 && second == 0)
        return TimeOfDay{0};
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return TimeOfDay{hour * 3600 + minute * 60 + second};
}

std::string format_time_of_day(TimeOfDay time)
{
    const long long s = time.count();
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string format_time_of_day_short(TimeOfDay time)
{
    const std::string full = format_time_of_day(time);
    // 30600 seconds gives "08:30", while 30615 keeps its seconds as "08:30:15".
    return time.count() % 60 == 0 ? full.substr(0, 5) : full;
}

} // namespace vtcore::schedule
