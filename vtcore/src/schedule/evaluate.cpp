#include "vtcore/schedule/evaluate.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <date/tz.h>

namespace vtcore::schedule {

using namespace std::chrono;

ScheduleFilter::ScheduleFilter(std::vector<ScheduleWindow> windows)
    : windows_(std::move(windows))
{
}

ScheduleFilter ScheduleFilter::from_config(const nlohmann::json &schedule_config)
{
    if (!schedule_config.is_object())
        throw std::invalid_argument("A schedule must be a map of day names to start and end");
    std::vector<ScheduleWindow> windows;
    // nlohmann's default object keeps keys sorted; the ordered_json a caller may pass keeps the
    // file's order. Either way each key gives one window.
    for (const auto &[key, value] : schedule_config.items()) {
        std::string day = key;
        std::transform(day.begin(), day.end(), day.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!value.is_object())
            throw std::invalid_argument("Schedule entry '" + key + "' must hold start and end");
        ScheduleWindow window{day, {}, {}};
        for (const char *field : {"start", "end"}) {
            if (!value.contains(field))
                throw std::invalid_argument("Schedule entry '" + key + "' has no " + field);
            const auto &v = value[field];
            const auto parsed =
                v.is_string() ? parse_time_of_day(v.get<std::string>()) : std::nullopt;
            if (!parsed)
                throw std::invalid_argument("Schedule entry '" + key + "' has an unreadable " +
                                            field + " time: " + v.dump());
            (std::string_view(field) == "start" ? window.from_time : window.to_time) = *parsed;
        }
        windows.push_back(std::move(window));
    }
    return ScheduleFilter(std::move(windows));
}

bool ScheduleFilter::time_in_window(TimeOfDay time, const ScheduleWindow &window)
{
    if (window.to_time > window.from_time)
        return time >= window.from_time && time <= window.to_time;
    // Wrapping, ending at midnight, or equal ends (the whole day).
    return time >= window.from_time || time <= window.to_time;
}

bool ScheduleFilter::is_active(LocalSeconds now) const
{
    const auto day = floor<days>(now);
    const TimeOfDay time = now - day;
    const int index = static_cast<int>(weekday(day).iso_encoding()) - 1;
    const std::string_view name = DAY_NAMES[index];

    bool any = false;
    for (const auto &w : windows_) {
        if (w.day_of_week != name)
            continue;
        any = true;
        if (time_in_window(time, w))
            return true;
    }
    if (any)
        return false;
    const std::string_view group = index < 5 ? WEEKDAY_GROUP : WEEKEND_GROUP;
    for (const auto &w : windows_) {
        if (w.day_of_week != group)
            continue;
        any = true;
        if (time_in_window(time, w))
            return true;
    }
    return !any;
}

bool ScheduleFilter::is_active() const
{
    const auto now = floor<seconds>(system_clock::now());
    try {
        return is_active(LocalSeconds(date::current_zone()->to_local(now).time_since_epoch()));
    } catch (const std::exception &) {
        // No zone database entry for this computer: its clock is taken as UTC.
        return is_active(LocalSeconds(now.time_since_epoch()));
    }
}

bool ScheduleFilter::is_active_at(SysSeconds instant, const axis::CameraTimeZone &zone) const
{
    return is_active(floor<seconds>(zone.to_local(instant)));
}

namespace {

seconds offset_at(const axis::CameraTimeZone &zone, SysSeconds t)
{
    return duration_cast<seconds>(zone.to_local(t).time_since_epoch() - t.time_since_epoch());
}

} // namespace

std::optional<SysSeconds> ScheduleFilter::next_edge(SysSeconds after,
                                                    const axis::CameraTimeZone &zone) const
{
    if (windows_.empty())
        return std::nullopt;
    std::vector<SysSeconds> candidates;
    const auto first_day = floor<days>(floor<seconds>(zone.to_local(after))) - days(1);
    for (int d = 0; d <= 9; ++d) {
        const LocalSeconds day = first_day + days(d);
        std::vector<LocalSeconds> locals{day};
        for (const auto &w : windows_) {
            locals.push_back(day + w.from_time);
            locals.push_back(day + w.to_time + seconds(1));
        }
        // Offsets on both sides of the day, so that a wall-clock time met twice on a night the
        // clocks go back is found both times.
        const auto day_start = floor<seconds>(zone.to_utc(day));
        const auto before = offset_at(zone, day_start - hours(1));
        const auto later = offset_at(zone, day_start + hours(49));
        for (const auto &l : locals) {
            candidates.push_back(floor<seconds>(zone.to_utc(l)));
            for (const auto offset : {before, later})
                candidates.push_back(SysSeconds((l - offset).time_since_epoch()));
        }
        // The moment the offset changes moves the wall clock itself.
        if (before != later) {
            auto lo = day_start - hours(1);
            auto hi = day_start + hours(49);
            while (hi - lo > seconds(1)) {
                const auto mid = lo + (hi - lo) / 2;
                (offset_at(zone, mid) == before ? lo : hi) = mid;
            }
            candidates.push_back(hi);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto c : candidates) {
        if (c <= after)
            continue;
        if (is_active_at(c, zone) != is_active_at(c - seconds(1), zone))
            return c;
    }
    return std::nullopt;
}

} // namespace vtcore::schedule
