/*
 * Turns the clock text of a Hikvision device into a local time, an optional UTC offset and an
 * optional zone, and derives UTC from them. read_device_clock takes two text fields from the XML
 * element and hands each to its parser; the DeviceClock it fills then answers utc() and
 * utc_offset(). A time that cannot be parsed throws, while an unknown zone text just leaves the
 * zone empty. An offset written beside the time takes precedence over the zone.
 */
#include "vtcore/hikvision/device_time.h"

#include <cctype>
#include <cstdio>

#include "vtcore/error.h"

namespace vtcore::hikvision {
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

bool digits(std::string_view s)
{
    for (const char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return !s.empty();
}

} // namespace

std::optional<axis::CameraTimeZone> parse_zone_text(std::string_view text)
{
    text = trim(text);
    if (text.empty())
        return std::nullopt;
    if (auto rule = axis::PosixTimeZone::parse_hikvision(text))
        return axis::CameraTimeZone::from_posix(std::move(*rule));
    // The rule reader already weighed the strict POSIX reading; what is left is a zone name.
    if (text == "UTC" || axis::is_known_iana_zone(text))
        return axis::CameraTimeZone::try_from_text(text);
    return std::nullopt;
}

std::optional<std::pair<axis::LocalTime, std::optional<seconds>>>
parse_local_time(std::string_view text)
{
    text = trim(text);
    // The length of "YYYY-MM-DDTHH:MM:SS"; with less than that, the substr(19) further down would
    // throw.
    if (text.size() < 19)
        return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    const std::string head(text.substr(0, 19));
    if (std::sscanf(head.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s) !=
            7 ||
        (sep != 'T' && sep != ' '))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    std::string_view rest = text.substr(19);
    milliseconds fraction{0};
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        std::size_t n = 0;
        int ms = 0;
        while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) {
            // Digits past the third are consumed but not used, so ".123456" gives 123 ms, cut
            // rather than rounded.
            if (n < 3)
                ms = ms * 10 + (rest[n] - '0');
            ++n;
        }
        if (n == 0)
            return std::nullopt;
        // Scales a short fraction up to milliseconds: ".5" leaves ms at 5 with n at 1, and two
        // rounds make it 500.
        for (std::size_t k = n; k < 3; ++k)
            ms *= 10;
        fraction = milliseconds(ms);
        rest.remove_prefix(n);
    }
    std::optional<seconds> offset;
    if (rest == "Z" || rest == "z") {
        // Some firmware write "Z" after their local digits: it states nothing.
    } else if (!rest.empty()) {
        if (rest.front() != '+' && rest.front() != '-')
            return std::nullopt;
        const int sign = rest.front() == '-' ? -1 : 1;
        rest.remove_prefix(1);
        // Without its colons, "+05:30" becomes "0530", so one length check covers the two-digit
        // and four-digit forms.
        std::string compact;
        for (const char c : rest)
            if (c != ':')
                compact += c;
        if (!digits(compact) || (compact.size() != 2 && compact.size() != 4))
            return std::nullopt;
        const int oh = std::stoi(compact.substr(0, 2));
        const int om = compact.size() == 4 ? std::stoi(compact.substr(2, 2)) : 0;
        if (oh > 14 || om > 59)
            return std::nullopt;
        // The sign applies to the whole sum: "-03:30" gives -(10800 + 1800) = -12600 seconds.
        offset = seconds(sign * (oh * 3600 + om * 60));
    }
    const axis::LocalTime local{local_days(ymd).time_since_epoch() + hours(h) + minutes(mi) +
                                seconds(s) + fraction};
    return std::pair{local, offset};
}

std::optional<axis::SysTime> DeviceClock::utc() const
{
    // Local time is UTC plus the offset, hence the subtraction: 12:00 at +02:00 is 10:00 UTC.
    if (stated_offset)
        return axis::SysTime(local.time_since_epoch() - *stated_offset);
    if (zone)
        return zone->to_utc(local);
    return std::nullopt;
}

std::optional<seconds> DeviceClock::utc_offset() const
{
    if (stated_offset)
        return stated_offset;
    // No offset was stated, so utc() went through the zone; the difference is the offset at this
    // very moment: local 12:00 against 10:00 UTC gives 7200 seconds.
    if (const auto instant = utc())
        return duration_cast<seconds>(local.time_since_epoch() - instant->time_since_epoch());
    return std::nullopt;
}

DeviceClock read_device_clock(const xml::Element &time)
{
    const std::string text = time.child_text("localTime");
    const auto parsed = parse_local_time(text);
    if (!parsed)
        throw ParseError("Could not read the device's clock: '" + text.substr(0, 60) + "'");
    DeviceClock clock;
    clock.local = parsed->first;
    clock.stated_offset = parsed->second;
    clock.zone_text = time.child_text("timeZone");
    clock.zone = parse_zone_text(clock.zone_text);
    return clock;
}

} // namespace vtcore::hikvision
