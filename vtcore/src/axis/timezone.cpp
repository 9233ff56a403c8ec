#include "vtcore/axis/timezone.h"

#include <array>
#include <cctype>
#include <cstdio>

#include <date/tz.h>

#include "vtcore/error.h"

namespace vtcore::axis {
namespace {

using namespace std::chrono;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// A small cursor over a POSIX TZ text.
struct Cursor
{
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    char peek() const { return done() ? '\0' : s[i]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++i;
        return true;
    }
    // Stops after max_digits even if more digits follow, which splits undivided fields: two calls
    // with 2 read "0530" as 5 and 30.
    std::optional<int> number(int max_digits)
    {
        int value = 0;
        int digits = 0;
        while (digits < max_digits && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (s[i++] - '0');
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        return value;
    }
};

// A zone name: three or more letters, or anything but '>' between angle brackets (which may
// hold signs and digits, "<UTC-6>", "<+0530>").
bool read_name(Cursor &c)
{
    if (c.take('<')) {
        const std::size_t begin = c.i;
        while (!c.done() && c.peek() != '>')
            ++c.i;
        const std::size_t length = c.i - begin;
        return c.take('>') && length >= 1;
    }
    const std::size_t begin = c.i;
    while (std::isalpha(static_cast<unsigned char>(c.peek())))
        ++c.i;
    return c.i - begin >= 3;
}

// [+-]hh[:mm[:ss]]; hours up to `max_hours`.
std::optional<seconds> read_time(Cursor &c, int max_hours)
{
    int sign = 1;
    if (c.take('-'))
        sign = -1;
    else
        c.take('+');
    const auto h = c.number(3);
    if (!h || *h > max_hours)
        return std::nullopt;
    int m = 0;
    int sec = 0;
    if (c.take(':')) {
        const auto mm = c.number(2);
        if (!mm || *mm > 59)
            return std::nullopt;
        m = *mm;
        if (c.take(':')) {
            const auto ss = c.number(2);
            if (!ss || *ss > 59)
                return std::nullopt;
            sec = *ss;
        }
    }
    // The sign covers minutes and seconds too: "-3:30" is -(3 * 3600 + 30 * 60) = -12600.
    return seconds(sign * (*h * 3600 + m * 60 + sec));
}

std::optional<PosixTimeZone::Rule> read_rule(Cursor &c)
{
    using Kind = PosixTimeZone::Rule::Kind;
    PosixTimeZone::Rule rule;
    if (c.take('J')) {
        const auto n = c.number(3);
        if (!n || *n < 1 || *n > 365)
            return std::nullopt;
        rule.kind = Kind::Julian1;
        rule.day = *n;
    } else if (c.take('M')) {
        const auto m = c.number(2);
        if (!m || *m < 1 || *m > 12 || !c.take('.'))
            return std::nullopt;
        const auto w = c.number(1);
        if (!w || *w < 1 || *w > 5 || !c.take('.'))
            return std::nullopt;
        const auto d = c.number(1);
        if (!d || *d > 6)
            return std::nullopt;
        rule.kind = Kind::MonthWeekDay;
        rule.month = *m;
        rule.week = *w;
        rule.weekday = *d;
    } else {
        const auto n = c.number(3);
        if (!n || *n > 365)
            return std::nullopt;
        rule.kind = Kind::Julian0;
        rule.day = *n;
    }
    if (c.take('/')) {
        // Extended form: times from -167 to 167 hours.
        const auto t = read_time(c, 167);
        if (!t)
            return std::nullopt;
        rule.time = *t;
    }
    return rule;
}

sys_days rule_day(const PosixTimeZone::Rule &rule, int y)
{
    using Kind = PosixTimeZone::Rule::Kind;
    const year yr{y};
    switch (rule.kind) {
    case Kind::Julian1: {
        // Day 1-365, February 29 never counted.
        int n = rule.day - 1;
        // Day 60 is March 1 in leap years too. There, 59 days after January 1 is February 29, so
        // the count moves on by one.
        if (yr.is_leap() && rule.day >= 60)
            ++n;
        return sys_days(yr / January / 1) + days(n);
    }
    case Kind::Julian0:
        // Counts from 0 with February 29 included: day 59 is February 29 in a leap year and March
        // 1 otherwise.
        return sys_days(yr / January / 1) + days(rule.day);
    case Kind::MonthWeekDay:
        break;
    }
    const month mo{static_cast<unsigned>(rule.month)};
    const weekday wd{static_cast<unsigned>(rule.weekday)};
    // Week 5 means the last such weekday of the month, be it the fourth or the fifth; indexing
    // with 5 would give an invalid date in months that have only four.
    if (rule.week == 5)
        return sys_days(yr / mo / wd[last]);
    return sys_days(yr / mo / wd[static_cast<unsigned>(rule.week)]);
}

int year_of(sys_seconds t)
{
    return static_cast<int>(year_month_day(floor<days>(t)).year());
}

// iana_ is an untyped pointer set from date::locate_zone, so the cast must name that type. The tz
// database owns the zone.
const date::time_zone *as_zone(const void *p)
{
    return static_cast<const date::time_zone *>(p);
}

struct PosixEntry
{
    const char *posix;
    const char *iana;
};

constexpr std::array<PosixEntry, 8> POSIX_TABLE{{
    {"CST6CDT", "America/Chicago"},
    {"EST5EDT", "America/New_York"},
    {"MST7MDT", "America/Denver"},
    {"PST8PDT", "America/Los_Angeles"},
    {"CET-1CEST", "Europe/Berlin"},
    {"GMT0BST", "Europe/London"},
    {"AEST-10AEDT", "Australia/Sydney"},
    {"JST-9", "Asia/Tokyo"},
}};

} // namespace

std::optional<PosixTimeZone> PosixTimeZone::parse(std::string_view text)
{
    return parse_text(text, DstField::SummerOffset);
}

std::optional<PosixTimeZone> PosixTimeZone::parse_hikvision(std::string_view text)
{
    return parse_text(text, DstField::SavingOrSummerOffset);
}

std::optional<PosixTimeZone> PosixTimeZone::parse_text(std::string_view text, DstField field)
{
    text = trim(text);
    Cursor c{text};
    PosixTimeZone zone;
    zone.text_ = std::string(text);
    if (!read_name(c))
        return std::nullopt;
    const auto std_offset = read_time(c, 24);
    if (!std_offset)
        return std::nullopt;
    zone.std_offset_ = -*std_offset;
    zone.dst_offset_ = zone.std_offset_;
    if (!c.done()) {
        if (!read_name(c))
            return std::nullopt;
        zone.has_dst_ = true;
        zone.dst_offset_ = zone.std_offset_ + hours(1);
        if (!c.done() && c.peek() != ',') {
            const auto written = read_time(c, 24);
            if (!written)
                return std::nullopt;
            // POSIX: the summer offset, counting west. Hikvision: the saving, added to standard
            // time. Every zone on Earth saves more than nothing and at most two hours, so the
            // reading that gives such a saving is the one the device meant.
            const auto plausible = [](seconds saving) {
                return saving > seconds(0) && saving <= hours(2);
            };
            const seconds as_summer_offset = -*written;
            // The first and the third reading give the same offset, kept apart for what each means.
            if (field == DstField::SummerOffset)
                zone.dst_offset_ = as_summer_offset; // NOLINT(bugprone-branch-clone)
            else if (plausible(*written))
                zone.dst_offset_ = zone.std_offset_ + *written;
            else if (plausible(as_summer_offset - zone.std_offset_))
                zone.dst_offset_ = as_summer_offset;
            else
                return std::nullopt;
        }
        if (c.take(',')) {
            const auto start = read_rule(c);
            if (!start || !c.take(','))
                return std::nullopt;
            const auto end = read_rule(c);
            if (!end)
                return std::nullopt;
            zone.start_ = *start;
            zone.end_ = *end;
        } else {
            // No rule given: the US rule that C libraries assume.
            zone.start_ = Rule{Rule::Kind::MonthWeekDay, 0, 3, 2, 0, hours(2)};
            zone.end_ = Rule{Rule::Kind::MonthWeekDay, 0, 11, 1, 0, hours(2)};
        }
    }
    if (!c.done())
        return std::nullopt;
    return zone;
}

// For "EST5EDT" in 2024 the start is March 10, 02:00 plus 5 hours, 07:00 UTC, and the end November
// 3, 02:00 plus 4 hours, 06:00 UTC. With southern rules the end comes before the start within the
// year.
std::pair<sys_seconds, sys_seconds> PosixTimeZone::transitions(int y) const
{
    // The start is given in standard local time, the end in daylight-saving local time.
    const sys_seconds start = rule_day(start_, y) + start_.time - std_offset_;
    const sys_seconds end = rule_day(end_, y) + end_.time - dst_offset_;
    return {start, end};
}

bool PosixTimeZone::in_dst(sys_seconds instant) const
{
    if (!has_dst_)
        return false;
    // The rules belong to local calendar years. With "AEST-10AEDT", 20:00 UTC on December 31 is
    // already January 1 locally, so the UTC year would fetch the wrong pair.
    const auto [start, end] = transitions(year_of(instant + std_offset_));
    if (start < end)
        return start <= instant && instant < end;
    // Southern hemisphere: daylight saving spans the turn of the year.
    return !(end <= instant && instant < start);
}

seconds PosixTimeZone::utc_offset(sys_seconds instant) const
{
    return in_dst(instant) ? dst_offset_ : std_offset_;
}

LocalTime PosixTimeZone::to_local(SysTime instant) const
{
    // Only the offset lookup works in whole seconds; the fraction stays in the result.
    const auto offset = utc_offset(floor<seconds>(instant));
    return LocalTime((instant + offset).time_since_epoch());
}

SysTime PosixTimeZone::to_utc(LocalTime local) const
{
    const auto whole = floor<seconds>(local);
    const auto fraction = local - whole;
    const sys_seconds as_std{whole.time_since_epoch() - std_offset_};
    const sys_seconds as_dst{whole.time_since_epoch() - dst_offset_};
    // The offset in force is not known beforehand, so the local time is turned into UTC with both,
    // and a candidate fits if its own offset applies at that instant. Without daylight saving,
    // only as_std can fit.
    const bool std_fits = !in_dst(as_std);
    const bool dst_fits = in_dst(as_dst);
    sys_seconds result;
    // Repeated hour: both fit and the earlier one wins. Under "EST5EDT" on November 3, 2024, 01:30
    // may be 05:30 or 06:30 UTC, and 05:30 is returned.
    if (std_fits && dst_fits)
        result = std::min(as_std, as_dst);
    else if (std_fits)
        result = as_std;
    else if (dst_fits)
        result = as_dst;
    else {
        // Skipped hour: the instant of the change that skipped it.
        result = as_std;
        // The change lies between the two candidates. Under "EST5EDT" on March 10, 2024, 02:30
        // gives 06:30 and 07:30 UTC, so the change at 07:00 is taken. Neighbouring years are
        // searched because near New Year the UTC year may differ from the rule's.
        const sys_seconds lo = std::min(as_std, as_dst);
        const sys_seconds hi = std::max(as_std, as_dst);
        const int y = year_of(as_std);
        for (int yy = y - 1; yy <= y + 1; ++yy) {
            const auto [s, e] = transitions(yy);
            for (const auto t : {s, e})
                if (lo <= t && t <= hi)
                    result = t;
        }
        return SysTime(result);
    }
    return SysTime(result) + fraction;
}

CameraTimeZone::CameraTimeZone()
    : name_("UTC")
{
}

std::optional<CameraTimeZone> CameraTimeZone::try_from_text(std::string_view text)
{
    text = trim(text);
    CameraTimeZone zone;
    if (text.empty())
        return std::nullopt;
    // Leaves both iana_ and posix_ unset, which makes the conversions pass times through
    // unchanged.
    if (text == "UTC")
        return zone;
    // A text with "<" or "," skips the database lookup. A bare one such as "EST5EDT" is looked up
    // first and parsed as a rule only if the database does not have it.
    if (text.find('<') == std::string_view::npos && text.find(',') == std::string_view::npos) {
        try {
            zone.iana_ = date::locate_zone(text);
            zone.name_ = std::string(text);
            return zone;
        } catch (const std::exception &) {
            // Not an IANA name: perhaps a rule.
        }
    }
    if (auto posix = PosixTimeZone::parse(text)) {
        zone.name_ = posix->text();
        zone.posix_ = std::move(posix);
        return zone;
    }
    return std::nullopt;
}

CameraTimeZone CameraTimeZone::from_posix(PosixTimeZone rule)
{
    CameraTimeZone zone;
    zone.name_ = rule.text();
    zone.posix_ = std::move(rule);
    return zone;
}

CameraTimeZone CameraTimeZone::fixed_offset(seconds east)
{
    const long long total = east.count();
    const long long magnitude = total < 0 ? -total : total;
    char text[48];
    // POSIX counts west of UTC: the sign of the rule is the opposite of the name's.
    std::snprintf(text, sizeof text, "<%c%02lld%02lld>%s%lld:%02lld", total < 0 ? '-' : '+',
                  magnitude / 3600, magnitude / 60 % 60, total > 0 ? "-" : "", magnitude / 3600,
                  magnitude / 60 % 60);
    return from_posix(*PosixTimeZone::parse(text));
}

CameraTimeZone CameraTimeZone::from_text(std::string_view text)
{
    if (auto zone = try_from_text(text))
        return *zone;
    throw Error("Unknown time zone '" + std::string(trim(text)) + "'");
}

LocalTime CameraTimeZone::to_local(SysTime instant) const
{
    if (posix_)
        return posix_->to_local(instant);
    if (iana_) {
        const auto info =
            as_zone(iana_)->get_info(date::sys_seconds(floor<seconds>(instant).time_since_epoch()));
        return LocalTime(instant.time_since_epoch() + info.offset);
    }
    return LocalTime(instant.time_since_epoch());
}

SysTime CameraTimeZone::to_utc(LocalTime local) const
{
    if (posix_)
        return posix_->to_utc(local);
    if (iana_) {
        const auto whole = floor<seconds>(local);
        const auto fraction = local - whole;
        const auto info = as_zone(iana_)->get_info(date::local_seconds(whole.time_since_epoch()));
        // Same choice as PosixTimeZone::to_utc: a skipped local time becomes the instant of the
        // change, without its fraction.
        if (info.result == date::local_info::nonexistent)
            return SysTime(info.first.end.time_since_epoch());
        // Unique, or the first of a repeated hour.
        return SysTime(whole.time_since_epoch() - info.first.offset) + fraction;
    }
    return SysTime(local.time_since_epoch());
}

bool is_known_iana_zone(std::string_view name)
{
    try {
        date::locate_zone(name);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::optional<std::string> normalize_zone(std::string_view text)
{
    text = trim(text);
    if (text.empty())
        return std::nullopt;
    for (const auto &entry : POSIX_TABLE) {
        const std::string_view posix = entry.posix;
        // Accepts the table's text alone or with rules behind a comma, so "CST6CDT,M3.2.0,M11.1.0"
        // becomes "America/Chicago" too. The comma check keeps longer names that merely begin
        // alike from matching.
        if (text == posix || (text.size() > posix.size() && text.substr(0, posix.size()) == posix &&
                              text[posix.size()] == ','))
            return std::string(entry.iana);
    }
    // An IANA name holds "/" but never the "<" or "," of a rule ("<UTC-6>6<UTC-5>5,M3.2.0/2:00:00"
    // holds "/" too and is no name).
    const bool rule_like =
        text.find('<') != std::string_view::npos || text.find(',') != std::string_view::npos;
    if (!rule_like && text.find('/') != std::string_view::npos)
        return std::string(text);
    if (PosixTimeZone::parse(text))
        return std::string(text);
    // "UTC", for example, gets this far: it has no offset, so it fails as a rule, and the lookup
    // decides.
    if (!rule_like && is_known_iana_zone(text))
        return std::string(text);
    return std::nullopt;
}

std::optional<SysTime> parse_camera_time(std::string_view text)
{
    text = trim(text);
    if (text.size() < 19)
        return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    char n = 0;
    const std::string head(text.substr(0, 19));
    // The closing %c must stay unmatched, hence 7 and not 8. It catches fields shorter than their
    // width: in "2024-3-10T02:30:00Z" the "Z" falls within the first 19 characters and makes the
    // count 8.
    if (std::sscanf(head.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi, &s,
                    &n) != 7 ||
        (sep != 'T' && sep != 't' && sep != ' '))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    // Second 60 is let through, as in a leap second; the sum at the end carries it into the next
    // minute.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    Cursor c{text, 19};
    milliseconds fraction{0};
    if (c.take('.') || c.take(',')) {
        int digits = 0;
        int ms = 0;
        // Digits past the third are read but dropped, so ".123456" gives 123 ms.
        while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
            if (digits < 3)
                ms = ms * 10 + (c.s[c.i] - '0');
            ++digits;
            ++c.i;
        }
        if (digits == 0)
            return std::nullopt;
        // Pads short fractions: ".5" holds 5 and becomes 500 ms.
        for (int k = digits; k < 3; ++k)
            ms *= 10;
        fraction = milliseconds(ms);
    }
    // Stays zero for a text without a suffix, which is thereby read as UTC.
    seconds offset{0};
    if (c.take('Z') || c.take('z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        const int sign = c.peek() == '-' ? -1 : 1;
        ++c.i;
        const auto oh = c.number(2);
        if (!oh)
            return std::nullopt;
        c.take(':');
        const auto om = c.number(2);
        offset = seconds(sign * (*oh * 3600 + om.value_or(0) * 60));
    }
    if (!c.done())
        return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+05:30 gives 06:30.
    return SysTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + fraction - offset;
}

std::string format_utc(SysTime instant)
{
    // Floor drops the fraction and, before 1970 too, keeps the time of day from going negative.
    const auto t = floor<seconds>(instant);
    const auto dp = floor<days>(t);
    const year_month_day ymd(dp);
    const hh_mm_ss hms(t - dp);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

} // namespace vtcore::axis
