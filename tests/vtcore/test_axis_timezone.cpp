#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "vtcore/axis/timezone.h"
#include "vtcore/error.h"
#include "vtcore/hikvision/device_time.h"

namespace {

using namespace std::chrono;
using vtcore::axis::CameraTimeZone;
using vtcore::axis::LocalTime;
using vtcore::axis::PosixTimeZone;
using vtcore::axis::SysTime;

// Nothing here applies a zone: the date becomes a day count and the hours and minutes are added as
// plain durations.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi = 0)
{
    return SysTime(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi));
}

// The same arithmetic as utc(), but on local_days, so equal digits give equal counts since the
// epoch in both types.
LocalTime local(int y, unsigned mo, unsigned d, int h, int mi = 0)
{
    return LocalTime(local_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi));
}

// A wall-clock value and the instant it stands for.
struct ChangeCase
{
    LocalTime wall;
    SysTime expected;
};

// Which reader a zone text goes through: a camera's (IANA name or strict POSIX rule) or a
// Hikvision device's (its own POSIX-like form).
enum class Reader { Camera, Hikvision };

CameraTimeZone zone_from(const char *text, Reader reader)
{
    if (reader == Reader::Camera)
        return CameraTimeZone::from_text(text);
    const auto zone = vtcore::hikvision::parse_zone_text(text);
    if (!zone)
        throw vtcore::Error(std::string("unreadable zone text ") + text);
    return *zone;
}

struct RuleCase
{
    const char *posix;
    const char *iana;
    Reader reader = Reader::Camera;
};

class PosixAgainstDatabase : public ::testing::TestWithParam<RuleCase>
{
};

// Every quarter hour of two years, both directions, against the zone database's answer for the
// zone the rule describes: offsets, signs, M-rules, southern-hemisphere summers and the
// resolution of skipped and repeated hours all have to agree.
TEST_P(PosixAgainstDatabase, AgreesWithIanaZoneEveryQuarterHour)
{
    const auto rule = GetParam().reader == Reader::Camera
                          ? PosixTimeZone::parse(GetParam().posix)
                          : PosixTimeZone::parse_hikvision(GetParam().posix);
    ASSERT_TRUE(rule) << GetParam().posix;
    const auto posix = zone_from(GetParam().posix, GetParam().reader);
    const auto iana = CameraTimeZone::from_text(GetParam().iana);
    ASSERT_EQ(posix.name(), GetParam().posix);
    for (auto t = utc(2026, 1, 1, 0); t < utc(2028, 1, 1, 0); t += minutes(15)) {
        ASSERT_EQ(posix.to_local(t), iana.to_local(t))
            << "UTC instant " << vtcore::axis::format_utc(t);
        const LocalTime wall(t.time_since_epoch());
        ASSERT_EQ(posix.to_utc(wall), iana.to_utc(wall))
            << "wall clock " << vtcore::axis::format_utc(SysTime(wall.time_since_epoch()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PosixAgainstDatabase,
    ::testing::Values(
        RuleCase{"CST6CDT,M3.2.0,M11.1.0", "America/Chicago"},
        RuleCase{"<UTC-6>6<UTC-5>5,M3.2.0/2:00:00,M11.1.0/2:00:00", "America/Chicago"},
        RuleCase{"EST5EDT", "America/New_York"},
        RuleCase{"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
        RuleCase{"GMT0BST,M3.5.0/1,M10.5.0", "Europe/London"},
        RuleCase{"AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"},
        RuleCase{"<+0530>-5:30", "Asia/Kolkata"}, RuleCase{"<-03>3", "America/Sao_Paulo"},
        // Hikvision devices: the field after the summer name is the saving.
        RuleCase{"CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00", "Europe/Berlin",
                 Reader::Hikvision},
        RuleCase{"EST5:00:00EDT01:00:00,M3.2.0/02:00:00,M11.1.0/02:00:00", "America/New_York",
                 Reader::Hikvision},
        RuleCase{"CST+6:00:00DST01:00:00,M3.2.0/02:00:00,M11.1.0/02:00:00", "America/Chicago",
                 Reader::Hikvision},
        RuleCase{"AEST-10:00:00DST01:00:00,M10.1.0/02:00:00,M4.1.0/03:00:00", "Australia/Sydney",
                 Reader::Hikvision},
        RuleCase{"CST-8:00:00", "Asia/Shanghai", Reader::Hikvision},
        RuleCase{"IST-5:30:00", "Asia/Kolkata", Reader::Hikvision},
        // US forms as some firmware send them: strict POSIX, or no rule at all.
        RuleCase{"EST5EDT4,M3.2.0,M11.1.0", "America/New_York", Reader::Hikvision},
        RuleCase{"EST5EDT", "America/New_York", Reader::Hikvision},
        RuleCase{"CST6CDT,M3.2.0/2:00:00,M11.1.0/2:00:00", "America/Chicago", Reader::Hikvision}));

// The Berlin recorder of the field report, read as it sends its zone: right in both halves of the
// year and on both transition nights, whichever way a time is converted.
TEST(HikvisionZone, BerlinSummerWinterAndTransitionNights)
{
    const auto zone = vtcore::hikvision::parse_zone_text(
        "CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00");
    ASSERT_TRUE(zone);
    const ChangeCase to_utc[] = {
        {local(2026, 7, 5, 18, 0), utc(2026, 7, 5, 16, 0)},   // summer: UTC+2
        {local(2026, 1, 15, 13, 0), utc(2026, 1, 15, 12, 0)}, // winter: UTC+1
        {local(2026, 3, 29, 1, 59), utc(2026, 3, 29, 0, 59)},
        {local(2026, 3, 29, 2, 30), utc(2026, 3, 29, 1, 0)}, // skipped: the instant of the change
        {local(2026, 3, 29, 3, 0), utc(2026, 3, 29, 1, 0)},
        {local(2026, 10, 25, 1, 30), utc(2026, 10, 24, 23, 30)},
        {local(2026, 10, 25, 2, 30), utc(2026, 10, 25, 0, 30)}, // repeated: the first one
        {local(2026, 10, 25, 3, 30), utc(2026, 10, 25, 2, 30)},
    };
    for (const auto &c : to_utc)
        EXPECT_EQ(zone->to_utc(c.wall), c.expected)
            << vtcore::axis::format_utc(SysTime(c.wall.time_since_epoch()));
    const ChangeCase to_local[] = {
        {local(2026, 7, 5, 18, 0), utc(2026, 7, 5, 16, 0)},
        {local(2026, 1, 15, 13, 0), utc(2026, 1, 15, 12, 0)},
        {local(2026, 3, 29, 1, 59), utc(2026, 3, 29, 0, 59)},
        {local(2026, 3, 29, 3, 0), utc(2026, 3, 29, 1, 0)},
        {local(2026, 10, 25, 2, 30), utc(2026, 10, 25, 0, 30)},
        {local(2026, 10, 25, 2, 30), utc(2026, 10, 25, 1, 30)},
        {local(2026, 10, 25, 3, 0), utc(2026, 10, 25, 2, 0)},
    };
    for (const auto &c : to_local)
        EXPECT_EQ(zone->to_local(c.expected), c.wall) << vtcore::axis::format_utc(c.expected);
    // Read as a strict POSIX rule, the same text puts Berlin's summer at UTC-1.
    EXPECT_NE(CameraTimeZone::from_text("CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00")
                  .to_utc(local(2026, 7, 5, 18, 0)),
              utc(2026, 7, 5, 16, 0));
}

TEST(HikvisionZone, TextsNoReadingMakesSenseOfAreRefused)
{
    // A saving of nine hours, or a summer nine hours off its winter, is no zone of this world.
    for (const char *text : {"XXX5YYY9,M3.2.0,M11.1.0", "CST-1:00:00DST-05:00:00,M3.5.0,M10.5.0",
                             "", "Central European Time"})
        EXPECT_FALSE(vtcore::hikvision::parse_zone_text(text)) << text;
    // Firmware that send an IANA name are read as such.
    ASSERT_TRUE(vtcore::hikvision::parse_zone_text("Europe/Berlin"));
    EXPECT_EQ(vtcore::hikvision::parse_zone_text("Europe/Berlin")->name(), "Europe/Berlin");
}

TEST(PosixTimeZone, AngleBracketNameSixBehindUtc)
{
    // The name says "UTC-6"; the POSIX offset 6 counts west: local is six hours behind UTC.
    const auto zone = CameraTimeZone::from_text("<UTC-6>6");
    EXPECT_EQ(zone.to_local(utc(2026, 6, 1, 12)), local(2026, 6, 1, 6));
    EXPECT_EQ(zone.to_utc(local(2026, 6, 1, 6)), utc(2026, 6, 1, 12));
}

struct ZoneText
{
    const char *text;
    Reader reader = Reader::Camera;
};

// Wall-clock values across both changes of 2026 in a zone six hours behind UTC (five in summer).
class DaylightSavingChange : public ::testing::TestWithParam<ZoneText>
{
};

TEST_P(DaylightSavingChange, WallClockToUtcBothWays)
{
    const auto zone = zone_from(GetParam().text, GetParam().reader);
    const ChangeCase cases[] = {
        // Spring forward, 8 March 2026: 02:00-02:59 does not exist.
        {local(2026, 3, 8, 1, 59), utc(2026, 3, 8, 7, 59)},
        {local(2026, 3, 8, 2, 30), utc(2026, 3, 8, 8, 0)}, // skipped: the instant of the change
        {local(2026, 3, 8, 3, 0), utc(2026, 3, 8, 8, 0)},
        {local(2026, 3, 8, 4, 0), utc(2026, 3, 8, 9, 0)},
        // Fall back, 1 November 2026: 01:00-01:59 happens twice.
        {local(2026, 11, 1, 0, 30), utc(2026, 11, 1, 5, 30)},
        {local(2026, 11, 1, 1, 30), utc(2026, 11, 1, 6, 30)}, // repeated: the first one
        {local(2026, 11, 1, 2, 30), utc(2026, 11, 1, 8, 30)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zone.to_utc(c.wall), c.expected)
            << vtcore::axis::format_utc(SysTime(c.wall.time_since_epoch()));
    // And back: instants on both sides of each change.
    EXPECT_EQ(zone.to_local(utc(2026, 3, 8, 7, 59)), local(2026, 3, 8, 1, 59));
    EXPECT_EQ(zone.to_local(utc(2026, 3, 8, 8, 0)), local(2026, 3, 8, 3, 0));
    EXPECT_EQ(zone.to_local(utc(2026, 11, 1, 6, 30)), local(2026, 11, 1, 1, 30));
    EXPECT_EQ(zone.to_local(utc(2026, 11, 1, 7, 30)), local(2026, 11, 1, 1, 30));
    EXPECT_EQ(zone.to_local(utc(2026, 11, 1, 8, 30)), local(2026, 11, 1, 2, 30));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, DaylightSavingChange,
    ::testing::Values(ZoneText{"America/Chicago"}, ZoneText{"CST6CDT,M3.2.0,M11.1.0"},
                      ZoneText{"<UTC-6>6<UTC-5>5,M3.2.0/2:00:00,M11.1.0/2:00:00"},
                      ZoneText{"CST+6:00:00DST01:00:00,M3.2.0/02:00:00,M11.1.0/02:00:00",
                               Reader::Hikvision},
                      ZoneText{"CST6CDT", Reader::Hikvision}));

TEST(PosixTimeZone, RejectsWhatIsNoRule)
{
    // The texts break one rule of the grammar or another: a name under three letters, a missing
    // offset or name, month 13, week 6, an unclosed or empty bracket, a start without an end, hour
    // 99, an inner blank.
    for (const char *text :
         {"", "AB6", "CST", "6", "CST6CDT,M13.2.0,M11.1.0", "<UTC-6", "<>6", "CST6CDT,M3.2.0",
          "CST6CDT,M3.6.0,M11.1.0", "CST99", "CST6 CDT", "America/Chicago"})
        EXPECT_FALSE(PosixTimeZone::parse(text)) << text;
    EXPECT_FALSE(CameraTimeZone::try_from_text("Mars/Olympus_Mons"));
    EXPECT_THROW(CameraTimeZone::from_text("Mars/Olympus_Mons"), vtcore::Error);
}

TEST(PosixTimeZone, JulianDayRules)
{
    // J60 is 1 March in every year; 59 (zero-based) is 29 February in leap years.
    const auto j = PosixTimeZone::parse("AAA3BBB,J60/0,J300/0");
    const auto n = PosixTimeZone::parse("AAA3BBB,59/0,299/0");
    ASSERT_TRUE(j && n);
    EXPECT_EQ(j->utc_offset(sys_seconds(sys_days(year{2028} / 2 / 29) + hours(12))), hours(-3));
    EXPECT_EQ(j->utc_offset(sys_seconds(sys_days(year{2028} / 3 / 1) + hours(12))), hours(-2));
    EXPECT_EQ(n->utc_offset(sys_seconds(sys_days(year{2028} / 2 / 29) + hours(12))), hours(-2));
    EXPECT_EQ(n->utc_offset(sys_seconds(sys_days(year{2028} / 2 / 28) + hours(12))), hours(-3));
}

TEST(NormalizeZone, CameraTexts)
{
    using vtcore::axis::normalize_zone;
    EXPECT_EQ(normalize_zone("CST6CDT"), "America/Chicago");
    EXPECT_EQ(normalize_zone(" CST6CDT,M3.2.0,M11.1.0 "), "America/Chicago");
    EXPECT_EQ(normalize_zone("CET-1CEST,M3.5.0,M10.5.0/3"), "Europe/Berlin");
    EXPECT_EQ(normalize_zone("JST-9"), "Asia/Tokyo");
    EXPECT_EQ(normalize_zone("Europe/Stockholm"), "Europe/Stockholm");
    // Not the table's Chicago: a rule of its own, kept as the camera wrote it.
    EXPECT_EQ(normalize_zone("<UTC-6>6<UTC-5>5,M3.2.0/2:00:00,M11.1.0/2:00:00"),
              "<UTC-6>6<UTC-5>5,M3.2.0/2:00:00,M11.1.0/2:00:00");
    // Text that is neither a rule nor a known zone gives nullopt, as does a rule with a start but
    // no end, or blanks alone.
    EXPECT_EQ(normalize_zone("Central Time"), std::nullopt);
    EXPECT_EQ(normalize_zone("<UTC-6>6<UTC-5>5,M3.2.0"), std::nullopt);
    EXPECT_EQ(normalize_zone("   "), std::nullopt);
    EXPECT_EQ(normalize_zone("UTC"), "UTC");
}

TEST(CameraTime, ParsesCameraForms)
{
    using vtcore::axis::parse_camera_time;
    // Digits beyond milliseconds are cut: .349296 becomes 349 ms.
    EXPECT_EQ(parse_camera_time("2026-12-14T07:17:25.349296Z"),
              utc(2026, 12, 14, 7, 17) + seconds(25) + milliseconds(349));
    EXPECT_EQ(parse_camera_time("2026-12-14T07:17:25Z"), utc(2026, 12, 14, 7, 17) + seconds(25));
    EXPECT_EQ(parse_camera_time("2026-12-14T08:17:25+01:00"),
              utc(2026, 12, 14, 7, 17) + seconds(25));
    // The offset is subtracted to reach UTC: 01:17:25.5 minus -6 h is 07:17:25.5.
    EXPECT_EQ(parse_camera_time("2026-12-14T01:17:25.5-06:00"),
              utc(2026, 12, 14, 7, 17) + milliseconds(25500));
    for (const char *bad : {"", "2026-12-14", "2026-13-14T07:17:25Z", "2026-12-14T07:17:25Q",
                            "garbage-garbage-garbage"})
        EXPECT_FALSE(parse_camera_time(bad)) << bad;
    // The fraction is dropped, not rounded up: 999 ms still prints as second 00.
    EXPECT_EQ(vtcore::axis::format_utc(utc(2025, 6, 15, 0) + milliseconds(999)),
              "2025-06-15T00:00:00Z");
}

} // namespace
