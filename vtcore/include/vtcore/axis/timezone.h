#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Time zones as Axis cameras report them: an IANA name ("America/Chicago"), a classic POSIX rule
// ("CST6CDT,M3.2.0,M11.1.0") or, on recent firmware without an IANA zone, a POSIX rule with
// angle-bracket names ("<UTC-6>6<UTC-5>5,M3.2.0/2:00:00,M11.1.0/2:00:00"). IANA names are read
// from the system's zone database; POSIX rules are evaluated here.
namespace vtcore::axis {

using SysTime = std::chrono::sys_time<std::chrono::milliseconds>;
using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;

// A POSIX TZ rule: std offset [dst [offset] [,start[/time],end[/time]]]. Offsets count west of
// UTC, so "UTC-6" style names aside, "6" means six hours behind UTC.
class PosixTimeZone
{
public:
    // Absent when the text is not a POSIX rule.
    static std::optional<PosixTimeZone> parse(std::string_view text);
    // The POSIX-like form Hikvision devices send, "CST-1:00:00DST01:00:00,M3.5.0/02:00:00,
    // M10.5.0/03:00:00" (Berlin): the standard part counts west of UTC as in POSIX, but the field
    // after the daylight-saving name is the saving added to standard time, not the summer offset
    // west of UTC (read as POSIX, that Berlin summer would be UTC-1). A text only the strict POSIX
    // reading makes sense of ("EST5EDT4,M3.2.0,M11.1.0": a saving of four hours is no saving) is
    // read as POSIX. Absent when neither reading gives a saving of more than 0 and at most 2 h.
    static std::optional<PosixTimeZone> parse_hikvision(std::string_view text);

    const std::string &text() const { return text_; }
    bool has_dst() const { return has_dst_; }
    // Seconds east of UTC in effect at the instant.
    std::chrono::seconds utc_offset(std::chrono::sys_seconds instant) const;
    LocalTime to_local(SysTime instant) const;
    // A skipped wall-clock time maps to the instant of the change, a repeated one to its first
    // occurrence.
    SysTime to_utc(LocalTime local) const;

    // One transition date: Jn (1-365, no Feb 29), n (0-365) or Mm.w.d, and the local time of day
    // of the change (may be negative or past 24 h).
    struct Rule
    {
        enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
        int day = 0;
        int month = 0;
        int week = 0;
        int weekday = 0;
        std::chrono::seconds time{7200};
    };

private:
    enum class DstField { SummerOffset, SavingOrSummerOffset };
    static std::optional<PosixTimeZone> parse_text(std::string_view text, DstField field);
    // The UTC instants at which daylight saving starts and ends in the given year.
    std::pair<std::chrono::sys_seconds, std::chrono::sys_seconds> transitions(int year) const;
    bool in_dst(std::chrono::sys_seconds instant) const;

    std::string text_;
    // Seconds east of UTC (the negated POSIX offsets).
    std::chrono::seconds std_offset_{0};
    std::chrono::seconds dst_offset_{0};
    bool has_dst_ = false;
    Rule start_;
    Rule end_;
};

// The zone used to read and write a camera's wall clock: an IANA zone of the system's database,
// a POSIX rule, or UTC.
class CameraTimeZone
{
public:
    // UTC.
    CameraTimeZone();
    // Throws vtcore::Error naming the text when it is neither an IANA name the database knows nor
    // a POSIX rule.
    static CameraTimeZone from_text(std::string_view text);
    // Absent instead of throwing.
    static std::optional<CameraTimeZone> try_from_text(std::string_view text);
    // The zone of a parsed rule (its name is the rule's text).
    static CameraTimeZone from_posix(PosixTimeZone rule);
    // A zone without daylight saving, `east` ahead of UTC (named like "<+0130>-1:30").
    static CameraTimeZone fixed_offset(std::chrono::seconds east);

    // The IANA name, the POSIX rule text, or "UTC".
    const std::string &name() const { return name_; }
    LocalTime to_local(SysTime instant) const;
    // Skipped wall-clock times map to the instant of the change, repeated ones to their first
    // occurrence.
    SysTime to_utc(LocalTime local) const;

private:
    std::string name_;
    const void *iana_ = nullptr; // date::time_zone, kept out of this header
    std::optional<PosixTimeZone> posix_;
};

// The zone a camera's text stands for: the IANA name of one of the classic US/European/Asian
// POSIX rules cameras ship with ("CST6CDT..." is "America/Chicago"), an IANA name as it stands,
// or the POSIX rule text itself when it is a valid rule. Absent for blank or unreadable text.
std::optional<std::string> normalize_zone(std::string_view text);

// True when the system's zone database knows the name.
bool is_known_iana_zone(std::string_view name);

// Camera times: "2026-12-14T07:17:25.349296Z", "...+01:00", or without fraction or zone (then
// UTC). Absent when unreadable.
std::optional<SysTime> parse_camera_time(std::string_view text);
// "%Y-%m-%dT%H:%M:%SZ" (whole seconds, rounded down).
std::string format_utc(SysTime instant);

} // namespace vtcore::axis
