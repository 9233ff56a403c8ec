/*
 * Checks how weekly on/off windows are judged against a clock, and how the same windows convert to
 * and from a 42-digit hex mask with one bit for each hour of the week. The filter tests build
 * windows with the small helpers below, then ask about a bare wall-clock time or about a UTC
 * instant plus a device zone, where daylight saving changes matter. The mask tests go from windows
 * to hours per day to hex and back. Both halves expect the same rules: the end is excluded, an end
 * not later than its start falls on the next day, and a window for a named day replaces its
 * group's. The tests share no state, so their order is free.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vtcore/nx/schedule.h"
#include "vtcore/schedule/evaluate.h"
#include "vtcore/schedule/models.h"

using namespace std::chrono;
using vtcore::axis::CameraTimeZone;
using vtcore::schedule::ScheduleFilter;
using vtcore::schedule::ScheduleWindow;
using vtcore::schedule::TimeOfDay;

namespace {

// Turns a clock reading into seconds since midnight, so tod(20, 0, 30) is 72030. tod(0) serves
// both as the start of a day and, when used as an end, as the midnight that closes it.
TimeOfDay tod(int h, int m = 0, int s = 0)
{
    return TimeOfDay(h * 3600 + m * 60 + s);
}

// The day text is passed on exactly as given, which lets tests hand over group names, capitals and
// names that are no day at all.
ScheduleWindow window(const std::string &day, TimeOfDay from, TimeOfDay to)
{
    return {day, from, to};
}

// 2026-12-14 is a Monday.
local_seconds local(int day_of_december, int h, int m = 0, int s = 0)
{
    // Gives a wall-clock time with no zone attached. With the 14th a Monday, the 19th and 20th are
    // the weekend and the 21st is the next Monday.
    return local_days(year(2026) / December / day_of_december) + hours(h) + minutes(m) + seconds(s);
}

// Gives a real instant. chrono keeps it a different type from the result of local(), with no
// implicit conversion, so the two kinds of time can't be mixed up by accident.
sys_seconds utc(year_month_day date, int h, int m = 0, int s = 0)
{
    return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

} // namespace

TEST(ScheduleFilter, ExactDayWindowsOverruleTheirGroup)
{
    // The group would cover Monday 05:30, but Monday's own window starts at 06:00 and the two are
    // not merged. Tuesday has no window of its own, so it still follows the group: on at 05:30 and
    // off at 20:30.
    const ScheduleFilter filter(
        {window("monday", tod(6), tod(21)), window("weekday", tod(5), tod(20))});
    EXPECT_FALSE(filter.is_active(local(14, 5, 30)));
    EXPECT_TRUE(filter.is_active(local(15, 5, 30)));
    EXPECT_TRUE(filter.is_active(local(14, 20, 30)));
    EXPECT_FALSE(filter.is_active(local(15, 20, 30)));
}

TEST(ScheduleFilter, DaysWithoutWindowsAreOff)
{
    const ScheduleFilter weekend({window("weekend", tod(10), tod(12))});
    // Monday the 14th to Friday the 18th, at an hour that lies inside the weekend window.
    for (int day = 14; day <= 18; ++day)
        EXPECT_FALSE(weekend.is_active(local(day, 11))) << day;
    EXPECT_FALSE(weekend.is_active(local(19, 3)));
    EXPECT_TRUE(weekend.is_active(local(20, 11)));
    // A filter without windows is off at all times, not on.
    EXPECT_FALSE(ScheduleFilter().is_active(local(16, 12)));
    // A day name in capitals is no day: nothing is armed by it.
    EXPECT_FALSE(ScheduleFilter({window("Monday", tod(8), tod(9))}).is_active(local(14, 8, 30)));
}

TEST(ScheduleFilter, StartIsInsideEndIsNot)
{
    const ScheduleFilter filter({window("monday", tod(8), tod(17))});
    EXPECT_FALSE(filter.is_active(local(14, 7, 59, 59)));
    EXPECT_TRUE(filter.is_active(local(14, 8)));
    EXPECT_TRUE(filter.is_active(local(14, 16, 59, 59)));
    EXPECT_FALSE(filter.is_active(local(14, 17)));
}

TEST(ScheduleFilter, OvernightWindowRunsIntoTheNextMorning)
{
    // The end is earlier than the start, so Monday's window closes on Tuesday at 06:00. Tuesday's
    // own window replaces group windows only: it must not cut off the tail that Monday leaves in
    // Tuesday's morning.
    const ScheduleFilter filter(
        {window("monday", tod(22), tod(6)), window("tuesday", tod(9), tod(10))});
    EXPECT_TRUE(filter.is_active(local(14, 23)));
    EXPECT_TRUE(filter.is_active(local(15, 5, 59, 59)));
    EXPECT_FALSE(filter.is_active(local(15, 6)));
    // Monday's own morning is Sunday night's, and Sunday has no window.
    EXPECT_FALSE(filter.is_active(local(14, 5)));
    // Noon lies after the end and before the start as clock times. Reading the window as one that
    // wraps within Monday would get this right but wrongly arm Monday 05:00 above.
    EXPECT_FALSE(filter.is_active(local(14, 12)));
    EXPECT_TRUE(filter.is_active(local(15, 9, 30)));

    // Weeknights: Friday's runs into Saturday morning, Monday morning is nobody's.
    const ScheduleFilter nights({window("weekday", tod(18), tod(7))});
    // Saturday is no weekday, yet its morning is on because the tail belongs to the day the window
    // started, Friday. Saturday evening starts nothing and stays off.
    EXPECT_TRUE(nights.is_active(local(19, 6, 59, 59)));
    EXPECT_FALSE(nights.is_active(local(19, 7)));
    EXPECT_FALSE(nights.is_active(local(19, 20)));
    EXPECT_FALSE(nights.is_active(local(14, 3)));
    EXPECT_TRUE(nights.is_active(local(15, 3)));
}

TEST(ScheduleFilter, MidnightEndsAndWholeDays)
{
    // An end of 00:00 means the midnight after Monday, giving 16 hours from 08:00. Taken as
    // Monday's first moment, it would leave the window empty.
    const ScheduleFilter evening({window("monday", tod(8), tod(0))});
    EXPECT_FALSE(evening.is_active(local(14, 0)));
    EXPECT_TRUE(evening.is_active(local(14, 23, 59, 59)));
    EXPECT_FALSE(evening.is_active(local(15, 0)));
    // Equal ends mean 24 hours, never an empty window.
    const ScheduleFilter whole({window("monday", tod(0), tod(0))});
    EXPECT_TRUE(whole.is_active(local(14, 0)));
    EXPECT_TRUE(whole.is_active(local(14, 23, 59, 59)));
    EXPECT_FALSE(whole.is_active(local(15, 0)));
    // Equal ends other than midnight: a day from that time on.
    const ScheduleFilter day_long({window("monday", tod(8), tod(8))});
    EXPECT_FALSE(day_long.is_active(local(14, 7)));
    EXPECT_TRUE(day_long.is_active(local(15, 7, 59, 59)));
    EXPECT_FALSE(day_long.is_active(local(15, 8)));
}

TEST(ScheduleFilter, WeekWrapsFromSundayToMonday)
{
    const ScheduleFilter filter({window("sunday", tod(20), tod(2))});
    EXPECT_TRUE(filter.is_active(local(20, 23, 59, 59)));
    EXPECT_TRUE(filter.is_active(local(21, 1, 59, 59)));
    EXPECT_FALSE(filter.is_active(local(21, 2)));
    EXPECT_FALSE(filter.is_active(local(20, 19)));
    // The week before: Monday 14 December's early hours are Sunday 13 December's night.
    EXPECT_TRUE(filter.is_active(local(14, 1)));
}

TEST(ScheduleFilter, FromConfigLowersKeysAndReadsIsoTimes)
{
    // The key is put in lower case on this path, whereas a window built directly with a capital
    // letter matches no day. Seconds in a time are optional: "05:00" and "20:00:30" are both read.
    const auto filter = ScheduleFilter::from_config(
        nlohmann::json{{"Weekday", {{"start", "05:00"}, {"end", "20:00:30"}}}});
    ASSERT_EQ(filter.windows().size(), 1u);
    EXPECT_EQ(filter.windows()[0], window("weekday", tod(5), tod(20, 0, 30)));
}

TEST(ScheduleFilter, FromConfigRefusesMissingAndUnreadableTimes)
{
    // A missing end, text that is no time and an hour out of range all end in the same exception
    // type, so no half-read window gets into a filter.
    EXPECT_THROW(ScheduleFilter::from_config(nlohmann::json{{"monday", {{"start", "05:00"}}}}),
                 std::invalid_argument);
    EXPECT_THROW(ScheduleFilter::from_config(
                     nlohmann::json{{"monday", {{"start", "5pm"}, {"end", "06:00"}}}}),
                 std::invalid_argument);
    EXPECT_THROW(ScheduleFilter::from_config(
                     nlohmann::json{{"monday", {{"start", "25:00"}, {"end", "06:00"}}}}),
                 std::invalid_argument);
}

TEST(ScheduleFilter, WallClockOfTheDeviceZoneFollowsDaylightSaving)
{
    const auto chicago = CameraTimeZone::from_text("America/Chicago");
    const ScheduleFilter filter({window("weekday", tod(8), tod(17))});
    // Before the spring change 08:00 is 14:00 UTC, after it 13:00 UTC.
    EXPECT_FALSE(filter.is_active_at(utc(year(2026) / March / 6, 13, 30), chicago));
    EXPECT_TRUE(filter.is_active_at(utc(year(2026) / March / 6, 14), chicago));
    EXPECT_TRUE(filter.is_active_at(utc(year(2026) / March / 9, 13), chicago));
    EXPECT_FALSE(filter.is_active_at(utc(year(2026) / March / 9, 12, 59, 59), chicago));

    // Sunday has no window: the first edge after it is Monday 08:00 CDT.
    const auto monday = filter.next_edge(utc(year(2026) / March / 8, 12), chicago);
    // ASSERT stops the test here, since an empty result must not be dereferenced on the next line.
    ASSERT_TRUE(monday);
    EXPECT_EQ(*monday, utc(year(2026) / March / 9, 13));
    // Asking from an edge gives the following one, not the same instant again, so a caller can
    // step from edge to edge. Here that is 17:00 CDT, or 22:00 UTC.
    const auto end = filter.next_edge(*monday, chicago);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, utc(year(2026) / March / 9, 22));
}

TEST(ScheduleFilter, RepeatedHourWhenClocksGoBackIsInsideTheWindow)
{
    using Interval = ScheduleFilter::Interval;
    // On 2026-11-01 Chicago's clocks go from 01:59:59 CDT back to 01:00 CST (07:00 UTC): 01:00 to
    // 02:00 happens twice. A window to 01:30 runs until the second 01:30; one from 01:30 holds
    // the repeated half hour before its second start instead of leaving a hole there.
    const auto chicago = CameraTimeZone::from_text("America/Chicago");
    const auto day = year(2026) / November / 1;
    // The window opens at 01:00 CDT (06:00 UTC) and closes at 01:30 CST (07:30 UTC), as one
    // interval of 90 minutes. The parentheses around the expected vector keep the macro from
    // splitting it at its commas.
    EXPECT_EQ(ScheduleFilter({window("sunday", tod(1), tod(1, 30))})
                  .intervals(utc(day, 0), utc(day, 12), chicago),
              (std::vector<Interval>{{utc(day, 6), utc(day, 7, 30)}}));
    const ScheduleFilter from_half_past({window("sunday", tod(1, 30), tod(3))});
    EXPECT_EQ(from_half_past.intervals(utc(day, 0), utc(day, 12), chicago),
              (std::vector<Interval>{{utc(day, 6, 30), utc(day, 9)}}));
    // 07:10 UTC shows 01:10 on the clock, which is before the 01:30 start. Comparing clock
    // readings alone would say off, so the answer has to agree with the interval that opened at
    // 06:30 UTC.
    EXPECT_TRUE(from_half_past.is_active_at(utc(day, 7, 10), chicago));

    // Berlin on 2026-10-25 (back from 03:00 CEST to 02:00 CET at 01:00 UTC), its device zone as a
    // POSIX rule: a window ending at 02:00 ends when the clock first shows 02:00.
    const auto berlin = CameraTimeZone::from_text("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto october = year(2026) / October / 25;
    // Sunday 00:00 CEST is 22:00 UTC on Saturday, and 02:00 CEST is 00:00 UTC. The clock shows
    // 02:00 again an hour later, but unlike an end inside the repeated hour, an end at its very
    // beginning is not put off.
    EXPECT_EQ(ScheduleFilter({window("sunday", tod(0), tod(2))})
                  .intervals(utc(october, 0) - hours(6), utc(october, 6), berlin),
              (std::vector<Interval>{{utc(october, 0) - hours(2), utc(october, 0)}}));
    // It starts at the first 02:30 (CEST, 00:30 UTC) and ends at 04:00 CET, which is 03:00 UTC.
    // The hour shown twice makes it two and a half hours long.
    EXPECT_EQ(ScheduleFilter({window("sunday", tod(2, 30), tod(4))})
                  .intervals(utc(october, 0), utc(october, 6), berlin),
              (std::vector<Interval>{{utc(october, 0, 30), utc(october, 3)}}));
}

TEST(ScheduleFilter, SkippedHourStartsAndEndsAtTheChange)
{
    // 2026-03-08: Chicago skips 02:00-03:00 local (08:00 UTC).
    const auto posix = CameraTimeZone::from_text("CST6CDT,M3.2.0,M11.1.0");
    // 02:30 does not exist on this day, so the start moves to the moment of the change: 08:00 UTC,
    // when the clock jumps to 03:00. The window is not dropped.
    const ScheduleFilter filter({window("sunday", tod(2, 30), tod(4))});
    ASSERT_FALSE(filter.is_active_at(utc(year(2026) / March / 8, 7), posix));
    const auto edge = filter.next_edge(utc(year(2026) / March / 8, 7), posix);
    ASSERT_TRUE(edge);
    EXPECT_EQ(*edge, utc(year(2026) / March / 8, 8));
    EXPECT_TRUE(filter.is_active_at(*edge, posix));
    const ScheduleFilter to_half_past({window("sunday", tod(1), tod(2, 30))});
    // The same holds for an end that is skipped: opened at 01:00 CST (07:00 UTC), the window
    // closes at the change. The question is asked at 01:30 CST, when it is already on.
    EXPECT_EQ(to_half_past.next_edge(utc(year(2026) / March / 8, 7, 30), posix),
              utc(year(2026) / March / 8, 8));
}

TEST(ScheduleFilter, NoEdgeForSchedulesThatNeverChange)
{
    // The default zone behaves as UTC here: the edges expected below fall on midnight UTC.
    const auto zone = CameraTimeZone();
    EXPECT_FALSE(ScheduleFilter().next_edge(utc(year(2026) / March / 8, 0), zone));
    // Each day's window ends exactly where the next begins. Such touching windows must count as
    // one, or every midnight would be reported as an edge.
    EXPECT_FALSE(
        ScheduleFilter({window("weekday", tod(0), tod(0)), window("weekend", tod(0), tod(0))})
            .next_edge(utc(year(2026) / March / 8, 0), zone));
    // Weekdays all day: off from Saturday 00:00 (2026-03-07) to Monday 00:00.
    const ScheduleFilter weekdays({window("weekday", tod(0), tod(0))});
    // Asked on Thursday, the answer skips the midnight between Thursday and Friday, where one
    // window takes over from another.
    EXPECT_EQ(weekdays.next_edge(utc(year(2026) / March / 5, 12), zone),
              utc(year(2026) / March / 7, 0));
    EXPECT_EQ(weekdays.next_edge(utc(year(2026) / March / 7, 0), zone),
              utc(year(2026) / March / 9, 0));
}

// --- Nx bitmask ---

using namespace vtcore::nx;

TEST(NxScheduleHex, MondayExampleRoundTrips)
{
    // Six digits make one day, with the earliest hour in the highest bit. In 007f80 the two zeros
    // are hours 0 to 7, the 7 is hours 9 to 11, the f is 12 to 15 and the 8 is 16.
    const std::string hex = "007f80" + std::string(36, '0');
    const auto decoded = decode_schedule_hex(hex);
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(decoded.days.at("monday")[h], h >= 9 && h < 17) << h;
    EXPECT_EQ(encode_schedule_hex(decoded), hex);
    const auto windows = day_hours_to_schedule_windows(decoded);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], window("monday", tod(9), tod(17)));
    EXPECT_EQ(encode_schedule_hex(schedule_windows_to_day_hours(windows)), hex);
}

TEST(NxScheduleHex, SundayLateHoursAreTheLastBits)
{
    const auto map = schedule_windows_to_day_hours({window("sunday", tod(22), tod(0))});
    EXPECT_EQ(encode_schedule_hex(map), std::string(40, '0') + "03");
}

TEST(NxScheduleHex, EveryHourOfTheWeekRoundTripsAlone)
{
    for (int day = 0; day < 7; ++day) {
        for (int hour = 0; hour < 24; ++hour) {
            // Converting an empty list gives a week with all hours off, to which a single hour is
            // then added.
            DayHoursMap map = schedule_windows_to_day_hours({});
            map.days[NX_DAYS[day]][hour] = true;
            const auto hex = encode_schedule_hex(map);
            // Exactly one bit set, at position day*24 + hour from the most significant end.
            const int bit = day * 24 + hour;
            const int digit = bit / 4;
            // Tuesday 05:00, for example, is bit 29: digit 7, and 29 % 4 = 1 picks '4' from
            // "8421". All other digits must stay '0'.
            for (int i = 0; i < SCHEDULE_HEX_LENGTH; ++i)
                EXPECT_EQ(hex[i], i == digit ? "8421"[bit % 4] : '0') << day << " " << hour;
            EXPECT_EQ(decode_schedule_hex(hex), map);
            const auto windows = day_hours_to_schedule_windows(map);
            ASSERT_EQ(windows.size(), 1u);
            EXPECT_EQ(windows[0].day_of_week, NX_DAYS[day]);
            EXPECT_EQ(windows[0].from_time, tod(hour));
            // The last hour of a day ends at 00:00, which the conversion back must read as the end
            // of that day.
            EXPECT_EQ(windows[0].to_time, tod(hour == 23 ? 0 : hour + 1));
            EXPECT_EQ(encode_schedule_hex(schedule_windows_to_day_hours(windows)), hex);
        }
    }
}

TEST(NxScheduleHex, DecodeReadsEitherCaseAndRefusesBadText)
{
    EXPECT_EQ(decode_schedule_hex(std::string(42, 'F')), decode_schedule_hex(std::string(42, 'f')));
    // Either case is accepted when reading, but writing gives lower case, so masks should be
    // compared after decoding or re-encoding, not as raw text.
    EXPECT_EQ(encode_schedule_hex(decode_schedule_hex(std::string(42, 'F'))), std::string(42, 'f'));
    // The message is checked as well as the type, hence the catch block in place of EXPECT_THROW.
    try {
        decode_schedule_hex(std::string(41, '0'));
        FAIL() << "a 41-digit text was accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Expected 42-char hex string, got 41");
    }
    // The length is right and only the last digit is bad, so the check has to reach the end of the
    // text.
    EXPECT_THROW(decode_schedule_hex(std::string(41, '0') + "g"), std::invalid_argument);
}

TEST(NxScheduleHex, GroupOvernightAndReplacedWindows)
{
    // Ending at midnight must not switch on hour 0 of the following day, which the loop checks for
    // Saturday too.
    const auto weekday = schedule_windows_to_day_hours({window("weekday", tod(18), tod(0))});
    for (const char *day : NX_DAYS) {
        const bool working = std::string(day) != "saturday" && std::string(day) != "sunday";
        for (int h = 0; h < 24; ++h)
            EXPECT_EQ(weekday.days.at(day)[h], working && h >= 18) << day << h;
    }
    // Overnight windows run into the next day, Sunday's into Monday.
    const auto saturday = schedule_windows_to_day_hours(
        {window("saturday", tod(22), tod(2)), window("sunday", tod(23), tod(1))});
    for (int h = 0; h < 24; ++h) {
        EXPECT_EQ(saturday.days.at("saturday")[h], h >= 22) << h;
        // Sunday holds hours from two windows: 0 and 1 are Saturday's tail and 23 is its own. Both
        // have to be kept.
        EXPECT_EQ(saturday.days.at("sunday")[h], h < 2 || h == 23) << h;
        EXPECT_EQ(saturday.days.at("monday")[h], h == 0) << h;
    }
    // Monday's own window replaces the group's on Monday only.
    const auto replaced = schedule_windows_to_day_hours(
        {window("monday", tod(6), tod(21)), window("weekday", tod(5), tod(20))});
    for (int h = 0; h < 24; ++h) {
        EXPECT_EQ(replaced.days.at("monday")[h], h >= 6 && h < 21) << h;
        EXPECT_EQ(replaced.days.at("tuesday")[h], h >= 5 && h < 20) << h;
    }
    // Both ends are cut down to the hour: hour 8 is on from 08:00, half an hour early, and hour 17
    // is off although the window covers part of it.
    const auto minutes = schedule_windows_to_day_hours({window("monday", tod(8, 30), tod(17, 45))});
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(minutes.days.at("monday")[h], h >= 8 && h <= 16) << h;
    // Notes come in input order and only for windows that change, so Friday's gets none. Tuesday's
    // ends both cut down to 09:00, which as equal ends would mean a whole day. It has to be left
    // out instead.
    EXPECT_EQ(whole_hour_notes({window("monday", tod(8, 30), tod(17, 45)),
                                window("friday", tod(22), tod(6)),
                                window("tuesday", tod(9, 10), tod(9, 50))}),
              (std::vector<std::string>{
                  "monday 08:30-17:45 is kept as 08:00-17:00 (the server keeps whole hours)",
                  "tuesday 09:10-09:50 is left out (the server keeps whole hours)"}));
    // Equal ends: a whole day from that hour.
    const auto day_long = schedule_windows_to_day_hours({window("monday", tod(8), tod(8))});
    for (int h = 0; h < 24; ++h) {
        EXPECT_EQ(day_long.days.at("monday")[h], h >= 8) << h;
        EXPECT_EQ(day_long.days.at("tuesday")[h], h < 8) << h;
    }
    // An unknown day name is refused here, while ScheduleFilter accepts one and simply never turns
    // on for it.
    EXPECT_THROW(schedule_windows_to_day_hours({window("someday", tod(1), tod(2))}),
                 std::invalid_argument);
}

TEST(NxScheduleHex, RunsToWindows)
{
    // Twenty-four hours in a row must come back as one window from 00:00 to 00:00.
    auto map = schedule_windows_to_day_hours({window("monday", tod(0), tod(0))});
    auto windows = day_hours_to_schedule_windows(map);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], window("monday", tod(0), tod(0)));

    // Read back day by day; the same hours again when written.
    map = schedule_windows_to_day_hours({window("tuesday", tod(23), tod(1))});
    windows = day_hours_to_schedule_windows(map);
    // The single window comes back as two, split at midnight. Only the hours survive a round trip,
    // not the original list of windows, so the last check compares hour maps.
    const std::vector<ScheduleWindow> expected{window("tuesday", tod(23), tod(0)),
                                               window("wednesday", tod(0), tod(1))};
    EXPECT_EQ(windows, expected);
    EXPECT_EQ(schedule_windows_to_day_hours(windows), map);
}
