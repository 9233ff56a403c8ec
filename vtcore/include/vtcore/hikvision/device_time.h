#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vtcore/axis/timezone.h"
#include "vtcore/xml/xml.h"

// The clock of a Hikvision device as GET /ISAPI/System/time reports it:
//   <localTime>2026-07-05T18:00:00+02:00</localTime>
//   <timeZone>CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00</timeZone>
// The device works in its own wall clock: recording searches and downloads take and give its
// local digits (followed by a "Z" that does not mean UTC), so every conversion between an instant
// and what the device expects goes through the zone read here.
namespace vtcore::hikvision {

// The device's zone from its timeZone text: Hikvision's POSIX-like form (see
// axis::PosixTimeZone::parse_hikvision, which also takes a strict POSIX rule where only that
// reading makes sense), or an IANA name some firmware send. Absent when the text is neither.
std::optional<axis::CameraTimeZone> parse_zone_text(std::string_view text);

struct DeviceClock
{
    // The wall clock the device showed, without any offset.
    axis::LocalTime local{};
    // East of UTC, as the localTime text states it; absent when it states none (or only "Z",
    // which some firmware write after local digits).
    std::optional<std::chrono::seconds> stated_offset;
    // The zone text as the device sent it, and the zone read from it (absent when unreadable).
    std::string zone_text;
    std::optional<axis::CameraTimeZone> zone;

    // The instant the device's clock showed: from the stated offset, else through the zone;
    // absent when neither is known.
    std::optional<axis::SysTime> utc() const;
    // East of UTC at that instant: the stated offset, else the zone's.
    std::optional<std::chrono::seconds> utc_offset() const;
};

// Reads a Time document (namespaced or not). Throws vtcore::ParseError when it holds no readable
// localTime.
DeviceClock read_device_clock(const xml::Element &time);

// "2026-07-05T18:00:00+02:00", "2026-07-05T18:00:00", "2026-07-05T18:00:00Z" (fractions allowed):
// the local digits and the stated offset. Absent when unreadable.
std::optional<std::pair<axis::LocalTime, std::optional<std::chrono::seconds>>>
parse_local_time(std::string_view text);

} // namespace vtcore::hikvision
