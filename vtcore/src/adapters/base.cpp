/*
 * Helpers shared by the recorder adapters: they map NVRType to and from its text forms, and
 * convert between wall-clock time and epoch milliseconds in the process's own time zone. The four
 * lookups scan one table, so a new type needs one new row. Both conversions split off the
 * milliseconds with floor_div(), because the C time functions work in whole seconds.
 */
#include "vtcore/adapters/base.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace vtcore::adapters {
namespace {

struct TypeNames
{
    NVRType type;
    std::string_view value;
    std::string_view name;
};

constexpr std::array<TypeNames, 3> TYPES{{
    {NVRType::NX_WITNESS, "nx_witness", "NX_WITNESS"},
    {NVRType::HIKVISION, "hikvision", "HIKVISION"},
    {NVRType::AXIS_CAMERA, "axis_camera", "AXIS_CAMERA"},
}};

// Rounds down where C++ rounds toward zero: -1500 by 1000 gives -2, leaving 500 ms, not -1 with
// -500 ms. Times before 1970 depend on it.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

std::string_view nvr_type_value(NVRType type)
{
    for (const auto &t : TYPES)
        if (t.type == type)
            return t.value;
    // A type without a row gives an empty view, not an error.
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

std::int64_t local_to_epoch_ms(LocalDateTime local)
{
    using namespace std::chrono;
    const auto ms_total = local.time_since_epoch().count();
    const std::int64_t secs = floor_div(ms_total, 1000);
    const std::int64_t ms = ms_total - secs * 1000;
    const auto days = floor<std::chrono::days>(local_seconds(seconds(secs)));
    const year_month_day ymd(days);
    const hh_mm_ss hms(local_seconds(seconds(secs)) - days);
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    // -1 lets mktime decide whether daylight saving applies on that date. In the hour repeated in
    // autumn one reading means two instants, and mktime picks one.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return static_cast<std::int64_t>(t) * 1000 + ms;
}

LocalDateTime epoch_ms_to_local(std::int64_t epoch_ms)
{
    using namespace std::chrono;
    const std::int64_t secs = floor_div(epoch_ms, 1000);
    const std::int64_t ms = epoch_ms - secs * 1000;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0, hence the shifts.
    const auto days = local_days(year(tm.tm_year + 1900) / month(tm.tm_mon + 1) / day(tm.tm_mday));
    return LocalDateTime(days.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) +
                         seconds(tm.tm_sec) + milliseconds(ms));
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
    // A zero fraction is left out; 50 ms prints as ".050".
    if (ms != 0) {
        std::snprintf(buf, sizeof buf, ".%03d", ms);
        out += buf;
    }
    return out;
}

} // namespace vtcore::adapters
