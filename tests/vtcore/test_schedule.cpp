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

TimeOfDay tod(int h, int m = 0, int s = 0)
{
    return TimeOfDay(h * 3600 + m * 60 + s);
}

ScheduleWindow window(const std::string &day, TimeOfDay from, TimeOfDay to)
{
    return {day, from, to};
}

// 2026-12-14 is a Monday.
local_seconds local(int day_of_december, int h, int m = 0, int s = 0)
{
    return local_days(year(2026) / December / day_of_december) + hours(h) + minutes(m) + seconds(s);
}

sys_seconds utc(year_month_day date, int h, int m = 0, int s = 0)
{
    return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

} // namespace

TEST(ScheduleFilter, ExactDayWindowsOverruleTheirGroup)
{
    const ScheduleFilter filter(
        {window("monday", tod(6), tod(21)), window("weekday", tod(5), tod(20))});
    EXPECT_FALSE(filter.is_active(local(14, 5, 30)));
    EXPECT_TRUE(filter.is_active(local(15, 5, 30)));
    EXPECT_TRUE(filter.is_active(local(14, 20, 30)));
    EXPECT_FALSE(filter.is_active(local(15, 20, 30)));
}

TEST(ScheduleFilter, DaysNoWindowSpeaksOfAreActive)
{
    const ScheduleFilter weekend({window("weekend", tod(10), tod(12))});
    for (int day = 14; day <= 18; ++day)
        EXPECT_TRUE(weekend.is_active(local(day, 3))) << day;
    EXPECT_FALSE(weekend.is_active(local(19, 3)));
    EXPECT_TRUE(weekend.is_active(local(20, 11)));
    EXPECT_TRUE(ScheduleFilter().is_active(local(16, 12)));
}

TEST(ScheduleFilter, WindowEdgesAreInclusive)
{
    const ScheduleFilter filter({window("monday", tod(8), tod(17))});
    EXPECT_FALSE(filter.is_active(local(14, 7, 59, 59)));
    EXPECT_TRUE(filter.is_active(local(14, 8)));
    EXPECT_TRUE(filter.is_active(local(14, 17)));
    EXPECT_FALSE(filter.is_active(local(14, 17, 0, 1)));
}

TEST(ScheduleFilter, WrappingWindowStaysWithinItsDay)
{
    const ScheduleFilter filter(
        {window("monday", tod(22), tod(6)), window("tuesday", tod(9), tod(10))});
    EXPECT_TRUE(filter.is_active(local(14, 23)));
    EXPECT_TRUE(filter.is_active(local(14, 5)));
    EXPECT_FALSE(filter.is_active(local(14, 12)));
    // Tuesday early morning is not Monday's: the window does not spill into the next day.
    EXPECT_FALSE(filter.is_active(local(15, 1)));
}

TEST(ScheduleFilter, EndAtMidnightCoversTheRestOfTheDayAndItsFirstSecond)
{
    const ScheduleFilter filter({window("monday", tod(8), tod(0))});
    EXPECT_TRUE(filter.is_active(local(14, 8)));
    EXPECT_TRUE(filter.is_active(local(14, 23, 59, 59)));
    EXPECT_TRUE(filter.is_active(local(14, 0)));
    EXPECT_FALSE(filter.is_active(local(14, 0, 0, 1)));
    const ScheduleFilter whole({window("monday", tod(0), tod(0))});
    EXPECT_TRUE(whole.is_active(local(14, 13)));
}

TEST(ScheduleFilter, WeekWrapsFromSundayToMonday)
{
    const ScheduleFilter filter(
        {window("sunday", tod(20), tod(0)), window("monday", tod(0), tod(1))});
    EXPECT_TRUE(filter.is_active(local(20, 23, 59, 59)));
    EXPECT_TRUE(filter.is_active(local(21, 0, 30)));
    EXPECT_FALSE(filter.is_active(local(21, 1, 0, 1)));
    EXPECT_FALSE(filter.is_active(local(20, 19)));
}

TEST(ScheduleFilter, UpperCaseDayNamesMatchNothing)
{
    const ScheduleFilter filter({window("Monday", tod(8), tod(9))});
    EXPECT_TRUE(filter.is_active(local(14, 12)));
}

TEST(ScheduleFilter, FromConfigLowersKeysAndReadsIsoTimes)
{
    const auto filter = ScheduleFilter::from_config(
        nlohmann::json{{"Weekday", {{"start", "05:00"}, {"end", "20:00:30"}}}});
    ASSERT_EQ(filter.windows().size(), 1u);
    EXPECT_EQ(filter.windows()[0], window("weekday", tod(5), tod(20, 0, 30)));
}

TEST(ScheduleFilter, FromConfigRefusesMissingAndUnreadableTimes)
{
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

    // Sunday has no window and is active all day; Monday 00:00 CDT ends that.
    const auto monday = filter.next_edge(utc(year(2026) / March / 8, 12), chicago);
    ASSERT_TRUE(monday);
    EXPECT_EQ(*monday, utc(year(2026) / March / 9, 5));
    const auto edge = filter.next_edge(*monday, chicago);
    ASSERT_TRUE(edge);
    EXPECT_EQ(*edge, utc(year(2026) / March / 9, 13));
    const auto end = filter.next_edge(*edge, chicago);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, utc(year(2026) / March / 9, 22, 0, 1));
}

TEST(ScheduleFilter, RepeatedHourWhenClocksGoBackIsFoundBothTimes)
{
    // On 2026-11-01 Chicago's clocks go from 01:59:59 CDT back to 01:00 CST: 01:00-01:30 happens
    // twice, at 06:00 and at 07:00 UTC.
    const auto chicago = CameraTimeZone::from_text("America/Chicago");
    const ScheduleFilter filter({window("sunday", tod(1), tod(1, 30))});
    const auto day = year(2026) / November / 1;
    std::vector<sys_seconds> edges;
    auto t = utc(day, 5);
    while (const auto e = filter.next_edge(t, chicago)) {
        if (*e > utc(day, 12))
            break;
        edges.push_back(*e);
        t = *e;
    }
    const std::vector<sys_seconds> expected{utc(day, 6), utc(day, 6, 30, 1), utc(day, 7),
                                            utc(day, 7, 30, 1)};
    EXPECT_EQ(edges, expected);
}

TEST(ScheduleFilter, SkippedHourStartsAtTheChange)
{
    // 2026-03-08: Chicago skips 02:00-03:00 local; a window from 02:30 begins when clocks jump.
    const auto posix = CameraTimeZone::from_text("CST6CDT,M3.2.0,M11.1.0");
    const ScheduleFilter filter({window("sunday", tod(2, 30), tod(4))});
    ASSERT_FALSE(filter.is_active_at(utc(year(2026) / March / 8, 7), posix));
    const auto edge = filter.next_edge(utc(year(2026) / March / 8, 7), posix);
    ASSERT_TRUE(edge);
    EXPECT_EQ(*edge, utc(year(2026) / March / 8, 8));
    EXPECT_TRUE(filter.is_active_at(*edge, posix));
}

TEST(ScheduleFilter, NoEdgeForSchedulesThatNeverChange)
{
    const auto zone = CameraTimeZone();
    EXPECT_FALSE(ScheduleFilter().next_edge(utc(year(2026) / March / 8, 0), zone));
    EXPECT_FALSE(ScheduleFilter({window("weekday", tod(0), tod(0))})
                     .next_edge(utc(year(2026) / March / 8, 0), zone));
}

// --- Nx bitmask ---

using namespace vtcore::nx;

TEST(NxScheduleHex, MondayExampleRoundTrips)
{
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
            DayHoursMap map = schedule_windows_to_day_hours({});
            map.days[NX_DAYS[day]][hour] = true;
            const auto hex = encode_schedule_hex(map);
            // Exactly one bit set, at position day*24 + hour from the most significant end.
            const int bit = day * 24 + hour;
            const int digit = bit / 4;
            for (int i = 0; i < SCHEDULE_HEX_LENGTH; ++i)
                EXPECT_EQ(hex[i], i == digit ? "8421"[bit % 4] : '0') << day << " " << hour;
            EXPECT_EQ(decode_schedule_hex(hex), map);
            const auto windows = day_hours_to_schedule_windows(map);
            ASSERT_EQ(windows.size(), 1u);
            EXPECT_EQ(windows[0].day_of_week, NX_DAYS[day]);
            EXPECT_EQ(windows[0].from_time, tod(hour));
            EXPECT_EQ(windows[0].to_time, tod(hour == 23 ? 0 : hour + 1));
            EXPECT_EQ(encode_schedule_hex(schedule_windows_to_day_hours(windows)), hex);
        }
    }
}

TEST(NxScheduleHex, DecodeReadsEitherCaseAndRefusesBadText)
{
    EXPECT_EQ(decode_schedule_hex(std::string(42, 'F')), decode_schedule_hex(std::string(42, 'f')));
    EXPECT_EQ(encode_schedule_hex(decode_schedule_hex(std::string(42, 'F'))), std::string(42, 'f'));
    try {
        decode_schedule_hex(std::string(41, '0'));
        FAIL() << "a 41-digit text was accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Expected 42-char hex string, got 41");
    }
    EXPECT_THROW(decode_schedule_hex(std::string(41, '0') + "g"), std::invalid_argument);
}

TEST(NxScheduleHex, GroupAndWrappingWindows)
{
    const auto weekday = schedule_windows_to_day_hours({window("weekday", tod(18), tod(0))});
    for (const char *day : NX_DAYS) {
        const bool working = std::string(day) != "saturday" && std::string(day) != "sunday";
        for (int h = 0; h < 24; ++h)
            EXPECT_EQ(weekday.days.at(day)[h], working && h >= 18) << day << h;
    }
    const auto saturday = schedule_windows_to_day_hours({window("saturday", tod(22), tod(2))});
    for (int h = 0; h < 24; ++h) {
        EXPECT_EQ(saturday.days.at("saturday")[h], h < 2 || h >= 22) << h;
        EXPECT_FALSE(saturday.days.at("sunday")[h]);
    }
    const auto minutes = schedule_windows_to_day_hours({window("monday", tod(8, 30), tod(17, 45))});
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(minutes.days.at("monday")[h], h >= 8 && h <= 16) << h;
    const auto empty = schedule_windows_to_day_hours({window("monday", tod(8), tod(8))});
    EXPECT_EQ(encode_schedule_hex(empty), std::string(42, '0'));
    EXPECT_THROW(schedule_windows_to_day_hours({window("someday", tod(1), tod(2))}),
                 std::invalid_argument);
}

TEST(NxScheduleHex, RunsToWindows)
{
    auto map = schedule_windows_to_day_hours({window("monday", tod(0), tod(0))});
    auto windows = day_hours_to_schedule_windows(map);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], window("monday", tod(0), tod(0)));

    map = schedule_windows_to_day_hours({window("tuesday", tod(23), tod(1))});
    windows = day_hours_to_schedule_windows(map);
    const std::vector<ScheduleWindow> expected{window("tuesday", tod(0), tod(1)),
                                               window("tuesday", tod(23), tod(0))};
    EXPECT_EQ(windows, expected);
}
