#include "vtcore/schedule/evaluate.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include <date/tz.h>

namespace vtcore::schedule {

using namespace std::chrono;

ScheduleFilter::ScheduleFilter(std::vector<ScheduleWindow> windows)
    : windows_(std::move(windows))
{
    for (auto &w : day_windows(windows_))
        by_day_[static_cast<std::size_t>(*day_index(w.day_of_week))].push_back(std::move(w));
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

namespace {

seconds offset_at(const axis::CameraTimeZone &zone, SysSeconds t)
{
    return duration_cast<seconds>(zone.to_local(t).time_since_epoch() - t.time_since_epoch());
}

LocalSeconds local_of(const axis::CameraTimeZone &zone, SysSeconds t)
{
    return floor<seconds>(zone.to_local(axis::SysTime(t)));
}

// The first moment the zone's clock shows `local` or later: the instant itself, its first
// occurrence when the clocks go back over it, the change when they skip it.
SysSeconds first_at_or_after(const axis::CameraTimeZone &zone, LocalSeconds local)
{
    return floor<seconds>(zone.to_utc(axis::LocalTime(local)));
}

// The last moment the zone's clock shows a time before `local` (as the end of a stretch): the
// instant itself, its second occurrence when the clocks go back over it (unless it is the very
// start of the repeated hour, which the clock reaches first from below), the change when they
// skip it.
SysSeconds last_before(const axis::CameraTimeZone &zone, LocalSeconds local)
{
    const SysSeconds naive(local.time_since_epoch());
    std::set<seconds> offsets;
    for (const auto probe : {naive - hours(26), naive, naive + hours(26)})
        offsets.insert(offset_at(zone, probe));
    std::vector<SysSeconds> shown;
    for (const auto offset : offsets) {
        const SysSeconds candidate = naive - offset;
        if (local_of(zone, candidate) == local)
            shown.push_back(candidate);
    }
    std::sort(shown.rbegin(), shown.rend());
    for (const auto candidate : shown)
        if (local_of(zone, candidate - seconds(1)) < local)
            return candidate;
    return first_at_or_after(zone, local);
}

} // namespace

std::vector<ScheduleFilter::Interval>
ScheduleFilter::intervals(SysSeconds from, SysSeconds to, const axis::CameraTimeZone &zone) const
{
    std::vector<Interval> found;
    if (to <= from)
        return found;
    // Windows that start up to two days before `from` may still run (a day and an hour at most).
    const auto first_day = floor<days>(local_of(zone, from)) - days(2);
    const auto last_day = floor<days>(local_of(zone, to)) + days(1);
    for (auto day = first_day; day <= last_day; day += days(1)) {
        const auto index = static_cast<std::size_t>(weekday(day).iso_encoding() - 1);
        for (const auto &w : by_day_[index]) {
            const LocalSeconds start = day + w.from_time;
            const Interval stretch{first_at_or_after(zone, start),
                                   last_before(zone, start + window_length(w))};
            if (stretch.end > stretch.start && stretch.end > from && stretch.start < to)
                found.push_back({std::max(stretch.start, from), std::min(stretch.end, to)});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Interval &a, const Interval &b) { return a.start < b.start; });
    std::vector<Interval> merged;
    for (const auto &i : found) {
        if (!merged.empty() && i.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, i.end);
        else
            merged.push_back(i);
    }
    return merged;
}

bool ScheduleFilter::is_active_at(SysSeconds instant, const axis::CameraTimeZone &zone) const
{
    return !intervals(instant, instant + seconds(1), zone).empty();
}

bool ScheduleFilter::is_active(LocalSeconds now) const
{
    return is_active_at(SysSeconds(now.time_since_epoch()), axis::CameraTimeZone());
}

bool ScheduleFilter::is_active() const
{
    const auto now = floor<seconds>(system_clock::now());
    try {
        return is_active_at(now, axis::CameraTimeZone::from_text(date::current_zone()->name()));
    } catch (const std::exception &) {
        // No zone database entry for this computer: its clock is taken as UTC.
        return is_active_at(now, axis::CameraTimeZone());
    }
}

std::optional<SysSeconds> ScheduleFilter::next_edge(SysSeconds after,
                                                    const axis::CameraTimeZone &zone) const
{
    // The week repeats, so a schedule that changes at all changes within eight days; the ends
    // of the span looked at are cuts, not edges.
    const SysSeconds from = after - days(1);
    const SysSeconds to = after + days(9);
    for (const auto &i : intervals(from, to, zone)) {
        if (i.start > after && i.start != from)
            return i.start;
        if (i.end > after && i.end != to)
            return i.end;
    }
    return std::nullopt;
}

} // namespace vtcore::schedule
