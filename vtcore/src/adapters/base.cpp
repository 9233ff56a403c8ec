/*
 * Holds what the recorder adapters share: the names of recorder types, conversion between the
 * recorder's time, its wall clock and this computer's time, and the text forms of those times.
 * NVRBase keeps the last clock reading in clock_; an adapter supplies it through read_clock_now(),
 * and device_now() then shifts the computer's time by the measured offset. A RecorderClock may
 * lack its zone or its offset, so each conversion has its own answer for a missing part.
 */
#include "vtcore/adapters/base.h"

#include <array>
#include <cstdio>

#include "vtcore/log.h"

namespace vtcore::adapters {
namespace {

struct TypeNames
{
    NVRType type;
    std::string_view value;
    std::string_view name;
};

// The four lookups below scan this table, so a new recorder type needs a row here and a larger
// array size. A type without a row yields an empty view, and an unlisted text yields nullopt. The
// comparison is case-sensitive.
constexpr std::array<TypeNames, 3> TYPES{{
    {NVRType::NX_WITNESS, "nx_witness", "NX_WITNESS"},
    {NVRType::HIKVISION, "hikvision", "HIKVISION"},
    {NVRType::AXIS_CAMERA, "axis_camera", "AXIS_CAMERA"},
}};

} // namespace

std::string_view nvr_type_value(NVRType type)
{
    for (const auto &t : TYPES)
        if (t.type == type)
            return t.value;
    return {};
}

std::string_view nvr_type_name(NVRType type)
{
    for (const auto &t : TYPES)
        if (t.type == type)
            return t.name;
    return {};
}

std::optional<NVRType> nvr_type_from_value(std::string_view value)
{
    for (const auto &t : TYPES)
        if (t.value == value)
            return t.type;
    return std::nullopt;
}

std::optional<NVRType> nvr_type_from_name(std::string_view name)
{
    for (const auto &t : TYPES)
        if (t.name == name)
            return t.type;
    return std::nullopt;
}

std::string NVRCamera::display_text() const
{
    return model.empty() ? name : name + " (" + model + ")";
}

std::string RecorderClock::zone_name() const
{
    return zone ? zone->name() : std::string("unknown");
}

LocalDateTime RecorderClock::to_local(DeviceTime t) const
{
    // Without a zone the UTC digits are passed through as wall-clock digits. from_local() does the
    // same in reverse, so a round trip still gives back the same instant.
    if (!zone)
        return LocalDateTime(t.time_since_epoch());
    return LocalDateTime(zone->to_local(t).time_since_epoch());
}

DeviceTime RecorderClock::from_local(LocalDateTime wall) const
{
    if (!zone)
        return DeviceTime(wall.time_since_epoch());
    return zone->to_utc(axis::LocalTime(wall.time_since_epoch()));
}

std::optional<DeviceTime> RecorderClock::from_computer(ComputerTime t) const
{
    if (!offset)
        return std::nullopt;
    return DeviceTime((t + *offset).time_since_epoch());
}

std::optional<ComputerTime> RecorderClock::to_computer(DeviceTime t) const
{
    if (!offset)
        return std::nullopt;
    return ComputerTime((t - *offset).time_since_epoch());
}

std::chrono::seconds RecorderClock::utc_offset_at(DeviceTime t) const
{
    using namespace std::chrono;
    return duration_cast<seconds>(to_local(t).time_since_epoch() - t.time_since_epoch());
}

RecorderClock NVRBase::read_clock()
{
    // If read_clock_now() throws, the assignment never happens and the earlier reading stays.
    // read_clock_on_connect() therefore resets clock_ itself and lets the connection go on without
    // a clock.
    clock_ = read_clock_now();
    return *clock_;
}

void NVRBase::read_clock_on_connect()
{
    try {
        read_clock();
    } catch (const std::exception &e) {
        clock_.reset();
        log::Logger("vtcore.adapters")
            .warning(std::string("Could not read the recorder's clock: ") + e.what());
    }
}

DeviceTime NVRBase::device_now() const
{
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // An unmeasured offset counts as zero here, so callers always get a time, whereas
    // from_computer() and to_computer() return nullopt in that case.
    const auto offset = clock_ && clock_->offset ? *clock_->offset : milliseconds(0);
    return DeviceTime((now + offset).time_since_epoch());
}

std::chrono::milliseconds measured_offset(DeviceTime device, ComputerTime before,
                                          ComputerTime after)
{
    // The recorder is taken to have read its clock halfway through the request. Sent at
    // 12:00:00.000, answered at 12:00:00.200 and showing 12:00:05.000, it is 4.9 s ahead; a
    // positive result means the recorder runs fast.
    return device - (before + (after - before) / 2);
}

std::int64_t epoch_ms(DeviceTime t)
{
    return t.time_since_epoch().count();
}

DeviceTime from_epoch_ms(std::int64_t ms)
{
    return DeviceTime(std::chrono::milliseconds(ms));
}

std::string format_local(LocalDateTime local)
{
    using namespace std::chrono;
    const auto days = floor<std::chrono::days>(local);
    const year_month_day ymd(days);
    const hh_mm_ss hms(local - days);
    char buf[48];
    const int ms = static_cast<int>(hms.subseconds().count());
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string out(buf);
    if (ms != 0) {
        std::snprintf(buf, sizeof buf, ".%03d", ms);
        out += buf;
    }
    return out;
}

std::string format_utc_ms(std::chrono::sys_time<std::chrono::milliseconds> t)
{
    using namespace std::chrono;
    std::string out = axis::format_utc(t);
    const auto ms = (t - floor<seconds>(t)).count();
    if (ms != 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
        // The fraction goes in front of the last character, which relies on format_utc() ending in
        // a one-character zone mark.
        out.insert(out.size() - 1, buf);
    }
    return out;
}

std::string format_utc_offset(std::chrono::seconds east)
{
    const long long total = east.count();
    if (total == 0)
        return "UTC";
    const long long magnitude = total < 0 ? -total : total;
    char buf[24];
    // The sign is printed apart from the magnitude: -12600 s gives 3 hours and 210 % 60 = 30
    // minutes, so "UTC-03:30".
    std::snprintf(buf, sizeof buf, "UTC%c%02lld:%02lld", total < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    return buf;
}

} // namespace vtcore::adapters
