/*
 * Maps each video's file time onto one UTC reference clock and keeps that mapping in the case's
 * settings. Text is split into fields by parse_civil, then parse_utc_text or parse_local_text
 * turns the fields into milliseconds since the epoch, depending on whether the text names its
 * zone. The clock_from_ functions build a VideoClock from such times and return it, or the reason
 * there is none, without touching the project. Storing is a separate step: set_video_clock writes
 * the clock as JSON and video_clock reads it back. Instants are held as UTC, so zones matter just
 * where text is read or written.
 */
#include "core/wall_clock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include <date/date.h>
#include <date/tz.h>

namespace casemire {

namespace {

using Ms = std::chrono::duration<double, std::milli>;

// The fields as the text gave them, with no zone applied yet. Whether zone_minutes is set decides
// which of parse_utc_text and parse_local_text accepts the text, so no text is accepted by both.
struct Civil
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0.0;
    // Minutes east of UTC when the text names its zone.
    std::optional<int> zone_minutes;
};

// Wants exactly `count` digits. `pos` and `out` change only on success, so a failed call leaves
// the caller's position where it was.
bool take_digits(std::string_view text, std::size_t &pos, std::size_t count, int &out)
{
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        // The cast matters: isdigit is undefined for a negative char, which a byte of UTF-8 text
        // can be.
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

// Steps over `c` if it comes next and otherwise leaves `pos` alone, so alternatives can be tried
// in a row, as with 'T' or a space.
bool take(std::string_view text, std::size_t &pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// "YYYY-MM-DD[T or space]HH:MM[:SS[.fff]][Z|+HH[:MM]|-HH[:MM]]", blanks around it allowed.
std::optional<Civil> parse_civil(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    Civil c;
    std::size_t pos = 0;
    if (!take_digits(text, pos, 4, c.year) || !take(text, pos, '-') ||
        !take_digits(text, pos, 2, c.month) || !take(text, pos, '-') ||
        !take_digits(text, pos, 2, c.day))
        return std::nullopt;
    if (!take(text, pos, 'T') && !take(text, pos, ' '))
        return std::nullopt;
    if (!take_digits(text, pos, 2, c.hour) || !take(text, pos, ':') ||
        !take_digits(text, pos, 2, c.minute))
        return std::nullopt;
    int whole = 0;
    if (take(text, pos, ':')) {
        if (!take_digits(text, pos, 2, whole))
            return std::nullopt;
        c.second = whole;
        if (take(text, pos, '.') || take(text, pos, ',')) {
            // Each digit is added at its own decimal place, so ".25" adds 2 x 0.1 and 5 x 0.01.
            // The number of digits is not limited, but a point or comma with none after it is
            // refused.
            double scale = 0.1;
            std::size_t digits = 0;
            while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
                c.second += (text[pos] - '0') * scale;
                scale /= 10.0;
                ++pos;
                ++digits;
            }
            if (digits == 0)
                return std::nullopt;
        }
    }
    if (take(text, pos, 'Z') || take(text, pos, 'z')) {
        c.zone_minutes = 0;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int hours = 0;
        int minutes = 0;
        if (!take_digits(text, pos, 2, hours))
            return std::nullopt;
        // The result is ignored because the colon is optional: "+0200" and "+02:00" both give 120,
        // and "-03:30" gives -(3 x 60 + 30) = -210. After a bare "+02" the text has ended and the
        // minutes stay 0.
        take(text, pos, ':');
        if (pos < text.size() && !take_digits(text, pos, 2, minutes))
            return std::nullopt;
        c.zone_minutes = sign * (hours * 60 + minutes);
    }
    // Leftover characters make the whole text invalid, so a partly understood time is never
    // returned.
    if (pos != text.size())
        return std::nullopt;
    const date::year_month_day ymd{date::year(c.year), date::month(c.month), date::day(c.day)};
    // ok() refuses dates such as 30 February, which the later conversion to days relies on.
    // Seconds may reach 60.999 so that a leap second, "23:59:60", is accepted; the arithmetic then
    // carries it into the next minute.
    if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second >= 61.0)
        return std::nullopt;
    return c;
}

// Milliseconds of the civil time read as if it were UTC.
double civil_as_utc_ms(const Civil &c)
{
    // Needs a valid date, which parse_civil has checked. The day count starts at 1970-01-01, so
    // 1970-01-02 01:00 becomes 1 x 86400 + 3600 = 90000 s, or 90000000 ms.
    const date::sys_days days =
        date::year_month_day{date::year(c.year), date::month(c.month), date::day(c.day)};
    const double seconds = static_cast<double>(days.time_since_epoch().count()) * 86400.0 +
                           c.hour * 3600.0 + c.minute * 60.0 + c.second;
    return seconds * 1000.0;
}

// An empty name means this computer's zone. The date library throws for a name it does not know or
// a zone database it cannot load; both become nullptr here. The pointer belongs to the library's
// database and must not be deleted.
const date::time_zone *find_zone(const std::string &zone)
{
    try {
        if (zone.empty())
            return date::current_zone();
        return date::locate_zone(zone);
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Reads a local civil time in `zone`: a time in a repeated hour takes the earlier reading, one in
// a skipped hour the moment the clocks changed.
std::optional<double> local_civil_to_utc_ms(const Civil &c, const std::string &zone)
{
    const std::string name = zone.empty() ? std::string() : zone;
    // UTC is answered without the zone database, so it works even where that cannot be loaded.
    if (name == "UTC" || name == "Etc/UTC")
        return civil_as_utc_ms(c);
    const date::time_zone *tz = find_zone(name);
    if (!tz)
        return std::nullopt;
    const double as_utc = civil_as_utc_ms(c);
    // The library converts whole milliseconds, so the rest is split off here and added back
    // afterwards. Floor, unlike truncation, keeps that rest from being negative before 1970: -1.25
    // splits into -2 and 0.75.
    const auto whole_ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(as_utc)));
    const double fraction = as_utc - std::floor(as_utc);
    const date::local_time<std::chrono::milliseconds> local{whole_ms};
    try {
        // In Europe/Berlin, 02:30 on 2025-10-26 happens twice and gives 00:30 UTC, the summer-time
        // reading; 02:30 on 2025-03-30 never happens and gives 01:00 UTC, the moment of the
        // change. Without the choose argument the library would throw for both.
        const auto sys = tz->to_sys(local, date::choose::earliest);
        return static_cast<double>(sys.time_since_epoch().count()) + fraction;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// A missing key, a value of another type and a non-object all give an empty string, so callers
// test just for empty and malformed settings or records do not throw.
std::string text_at(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Null and other non-numbers count as absent, like a missing key, so callers can supply a default
// with value_or.
std::optional<double> number_at(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Returns a reference into `object` or to one shared empty object, so lookups can be chained
// without checking each level. The reference is good only while `object` lives and is not changed;
// do not pass a temporary.
const Json &object_at(const Json &object, std::string_view key)
{
    static const Json empty = Json::object();
    if (!object.is_object())
        return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

ClockReading failed(std::string why)
{
    return ClockReading{std::nullopt, std::move(why)};
}

// Creates the levels that are missing and replaces a value of the wrong type with an empty object,
// so the caller can write at once. Code that just reads goes through object_at instead, which
// leaves the project as it is.
Json &clock_settings(Project &project)
{
    if (!project.settings.is_object())
        project.settings = Json::object();
    Json &root = project.settings[WALL_CLOCK_SETTINGS_KEY];
    if (!root.is_object())
        root = Json::object();
    return root;
}

// Keeps three decimals of a millisecond: 1234.56789 becomes 1234.568.
double round_ms(double ms)
{
    return std::round(ms * 1000.0) / 1000.0;
}

} // namespace

// These strings are stored with each clock and read back by clock_source_from_key. Changing one
// makes clocks stored under the old string unreadable.
std::string_view clock_source_key(ClockSource source)
{
    switch (source) {
    case ClockSource::RecorderImport:
        return "recorder_import";
    case ClockSource::CreationTime:
        return "creation_time";
    case ClockSource::Typed:
        return "typed";
    case ClockSource::ReferenceEvent:
        return "reference_event";
    }
    return "typed";
}

// Compares against clock_source_key itself, so the two directions cannot disagree. A new source
// must be added to this list too, or its stored clocks will read as absent.
std::optional<ClockSource> clock_source_from_key(std::string_view key)
{
    for (ClockSource s : {ClockSource::RecorderImport, ClockSource::CreationTime,
                          ClockSource::Typed, ClockSource::ReferenceEvent})
        if (clock_source_key(s) == key)
            return s;
    return std::nullopt;
}

std::string_view clock_source_label(ClockSource source)
{
    switch (source) {
    case ClockSource::RecorderImport:
        return "recorder import";
    case ClockSource::CreationTime:
        return "creation time";
    case ClockSource::Typed:
        return "typed";
    case ClockSource::ReferenceEvent:
        return "reference event";
    }
    return "typed";
}

// Positive when the camera's clock ran ahead: a camera showing 12:00:05 at a true 12:00:00 gives
// 5000.
std::optional<double> VideoClock::offset_ms() const
{
    if (!camera_start_utc_ms)
        return std::nullopt;
    return *camera_start_utc_ms - start_utc_ms;
}

// The drift acts as a rate: 3.6 s per hour gives 1.001, so the picture at 100 s lies 100100 ms
// after the start.
double VideoClock::wall_ms(double file_seconds) const
{
    return start_utc_ms + file_seconds * 1000.0 * (1.0 + drift_s_per_hour / 3600.0);
}

double VideoClock::file_seconds(double wall_utc_ms) const
{
    // The same rate as in wall_ms. A drift of -3600 or less would make it zero or negative, so 1
    // is used then and the division stays defined.
    const double rate = 1.0 + drift_s_per_hour / 3600.0;
    return (wall_utc_ms - start_utc_ms) / 1000.0 / (rate > 0 ? rate : 1.0);
}

// from_json does not read start_utc or offset_ms: the first repeats start_utc_ms as text and the
// second is worked out again from the two starts. The video id is not written, because
// set_video_clock uses it as the key of this object.
Json VideoClock::to_json() const
{
    Json j = Json::object();
    j["source"] = std::string(clock_source_key(source));
    j["start_utc"] = format_utc_ms(start_utc_ms);
    j["start_utc_ms"] = round_ms(start_utc_ms);
    j["drift_s_per_hour"] = drift_s_per_hour;
    if (camera_start_utc_ms) {
        j["camera_start_utc_ms"] = round_ms(*camera_start_utc_ms);
        j["offset_ms"] = round_ms(*offset_ms());
    } else {
        // Null is read back as absent by number_at, so a clock without a camera reading stays
        // without one.
        j["camera_start_utc_ms"] = nullptr;
        j["offset_ms"] = nullptr;
    }
    j["camera_zone"] = camera_zone;
    j["evidence"] = evidence.is_object() ? evidence : Json::object();
    return j;
}

// Just the source and the start are required; other fields fall back to their defaults when
// missing or of the wrong type. video_id stays empty, since it is not in the object, and
// video_clock fills it in.
std::optional<VideoClock> VideoClock::from_json(const Json &object)
{
    const auto source = clock_source_from_key(text_at(object, "source"));
    const auto start = number_at(object, "start_utc_ms");
    if (!source || !start)
        return std::nullopt;
    VideoClock clock;
    clock.source = *source;
    clock.start_utc_ms = *start;
    const double drift = number_at(object, "drift_s_per_hour").value_or(0.0);
    // A drift of an hour per hour or more is no clock at all.
    clock.drift_s_per_hour = std::abs(drift) < 3600.0 ? drift : 0.0;
    clock.camera_start_utc_ms = number_at(object, "camera_start_utc_ms");
    clock.camera_zone = text_at(object, "camera_zone");
    clock.evidence = object_at(object, "evidence");
    return clock;
}

// A missing level gives an empty object, which from_json turns into no clock, so a case without
// these settings needs no special handling.
std::optional<VideoClock> video_clock(const Project &project, const std::string &video_id)
{
    const Json &root = object_at(project.settings, WALL_CLOCK_SETTINGS_KEY);
    const Json &videos = object_at(root, "videos");
    auto clock = VideoClock::from_json(object_at(videos, video_id));
    if (clock)
        clock->video_id = video_id;
    return clock;
}

// clock.video_id must be set before the call, as it is the key the clock is stored under.
void set_video_clock(Project &project, const VideoClock &clock)
{
    Json &root = clock_settings(project);
    Json &videos = root["videos"];
    if (!videos.is_object())
        videos = Json::object();
    videos[clock.video_id] = clock.to_json();
    project.is_modified = true;
}

bool clear_video_clock(Project &project, const std::string &video_id)
{
    Json &root = clock_settings(project);
    const auto videos = root.find("videos");
    if (videos == root.end() || !videos->is_object() || !videos->contains(video_id))
        return false;
    videos->erase(video_id);
    project.is_modified = true;
    return true;
}

// The stored name is checked on each read, because a case may name a zone this computer does not
// know. It then falls back to the local zone and leaves the stored name in place.
std::string case_clock_zone(const Project &project)
{
    std::string zone = text_at(object_at(project.settings, WALL_CLOCK_SETTINGS_KEY), "zone");
    if (!zone.empty() && is_known_zone(zone))
        return zone;
    return local_zone_name();
}

void set_case_clock_zone(Project &project, const std::string &zone)
{
    clock_settings(project)["zone"] = zone;
    project.is_modified = true;
}

// Looks for the device's zone, then the clock offset, then the first picture's time on the
// recorder's clock, and fails without an offset or a start. A recorder start of 10:00:05 UTC with
// an offset of 5000 ms gives a corrected start of 10:00:00.
ClockReading clock_from_recorder_record(const std::string &video_id, const Json &details,
                                        const std::string &local_zone)
{
    if (!details.is_object())
        return failed("the acquisition record is not an object");
    const Json &covered = object_at(details, "covered");
    const Json &asked = object_at(details, "asked");
    const Json &device = object_at(details, "device");
    const Json &clock_info = object_at(details, "clock");

    // The device's zone, where the record names it. A record may say the zone is unknown: its
    // wall-clock texts are then in no known zone.
    std::string zone;
    bool zone_unknown = false;
    // The order of this list is the order of trust: the first real zone name found is kept.
    // "unknown" is just noted, and a real name in any of the objects overrides it after the loop.
    for (const Json *o : {&device, &clock_info, &covered, &asked, &details}) {
        for (const char *key : {"zone", "timezone"}) {
            const std::string z = text_at(*o, key);
            if (z == "unknown")
                zone_unknown = true;
            else if (zone.empty() && !z.empty())
                zone = z;
        }
    }
    if (!zone.empty())
        zone_unknown = false;

    // The offset between the recorder's clock and this computer's, as measured at the import.
    std::optional<double> offset = number_at(details, "clock_offset_ms");
    if (!offset)
        offset = number_at(clock_info, "offset_ms");

    // The first picture's time on the recorder's clock: the covered range where the download
    // completed, else the range asked (the recorder starts its answer there). A UTC form wins
    // over a wall-clock text, and a wall-clock text that names its zone over one that does not.
    Json used = Json::object();
    std::optional<double> recorder_start;
    // Stops at the first time that can be read. A text that cannot be parsed does not end the
    // search; the next key or range is tried. `used` notes which text was taken and how it was
    // read, and becomes the clock's evidence.
    for (const auto &[range, name] : {std::pair{&covered, "covered"}, std::pair{&asked, "asked"}}) {
        if (recorder_start)
            break;
        for (const char *key : {"start_utc", "utc_start"}) {
            const std::string text = text_at(*range, key);
            if (const auto ms = text.empty() ? std::nullopt : parse_utc_text(text)) {
                recorder_start = ms;
                used = Json{{"range", name}, {"start", text}, {"read_as", "UTC"}};
                break;
            }
        }
        if (recorder_start)
            break;
        const std::string text = text_at(*range, "start");
        if (text.empty())
            continue;
        if (const auto ms = parse_utc_text(text)) {
            recorder_start = ms;
            used = Json{{"range", name}, {"start", text}, {"read_as", "stated zone"}};
        } else if (!zone_unknown) {
            // A wall-clock text without a zone is in the clock the range was asked in: the
            // device's zone where the record names one, else (records made before they named
            // it) this computer's.
            const std::string read_zone = !zone.empty() ? zone : local_zone;
            if (const auto local = parse_local_text(text, read_zone)) {
                recorder_start = local;
                used = Json{{"range", name},
                            {"start", text},
                            {"read_as", read_zone.empty() ? local_zone_name() : read_zone}};
            }
        }
    }
    // Tested before the general message so that the user learns the zone is the obstacle.
    if (!recorder_start && zone_unknown)
        return failed("the recorder's time zone is unknown, so the times it gave cannot be placed "
                      "on the wall clock; set this video's clock another way");
    if (!recorder_start)
        return failed("the acquisition record gives no start time");
    if (!offset)
        return failed("the acquisition record has no measured clock offset");

    VideoClock clock;
    clock.video_id = video_id;
    clock.source = ClockSource::RecorderImport;
    clock.camera_start_utc_ms = *recorder_start;
    // The recorder stamped the picture with its own clock, which ran `offset` ahead of this one.
    clock.start_utc_ms = *recorder_start - *offset;
    // Stays empty when the record names no zone, even if the text was read in `local_zone`; the
    // zone used for reading is in the evidence as "read_as".
    clock.camera_zone = zone;
    used["clock_offset_ms"] = *offset;
    if (const auto seq = number_at(details, "seq"))
        used["record_seq"] = *seq;
    used["sha256"] = text_at(details, "sha256");
    clock.evidence = used;
    return ClockReading{clock, {}};
}

// A zone in the text is honoured, and a text without one is read as UTC. The two parsers never
// accept the same text, so the second is a true fallback.
ClockReading clock_from_creation_time(const std::string &video_id, const std::string &text)
{
    if (text.empty())
        return failed("the file has no creation time");
    std::optional<double> ms = parse_utc_text(text);
    if (!ms)
        ms = parse_local_text(text, "UTC");
    if (!ms)
        return failed("the creation time \"" + text + "\" is not a date and time");
    VideoClock clock;
    clock.video_id = video_id;
    clock.source = ClockSource::CreationTime;
    clock.start_utc_ms = *ms;
    // Both starts are the same value, so offset_ms gives 0 here and not absent.
    clock.camera_start_utc_ms = *ms;
    clock.evidence = Json{{"creation_time", text}};
    return ClockReading{clock, {}};
}

// `zone` must be known even if the text names its own zone, which then decides the instant.
ClockReading clock_from_typed(const std::string &video_id, const std::string &text,
                              const std::string &zone, double file_seconds,
                              std::optional<double> camera_start_utc_ms)
{
    if (!is_known_zone(zone))
        return failed("unknown time zone \"" + zone + "\"");
    std::optional<double> ms = parse_utc_text(text);
    if (!ms)
        ms = parse_local_text(text, zone);
    if (!ms)
        return failed("\"" + text + "\" is not a date and time (YYYY-MM-DD HH:MM:SS.fff)");
    if (!std::isfinite(file_seconds) || file_seconds < 0)
        return failed("the picture's file time is not known");
    VideoClock clock;
    clock.video_id = video_id;
    clock.source = ClockSource::Typed;
    // The typed time belongs to the picture at `file_seconds`, so the start lies that much
    // earlier: 14:05:12.250 typed at 12.25 s gives 14:05:00.000. The drift stays 0, so file time
    // counts one to one.
    clock.start_utc_ms = *ms - file_seconds * 1000.0;
    clock.camera_start_utc_ms = camera_start_utc_ms;
    clock.camera_zone = zone;
    clock.evidence = Json{{"typed", text}, {"zone", zone}, {"file_seconds", file_seconds}};
    return ClockReading{clock, {}};
}

// With one mark the rate stays 1 and just the start is found; with two, the ratio of the spans
// gives the drift as well. Reference times go through reference.wall_ms, so the reference's own
// drift is already included.
ClockReading clock_from_reference_marks(const std::string &video_id, const VideoClock &reference,
                                        const std::vector<ReferenceMark> &marks,
                                        std::optional<double> camera_start_utc_ms)
{
    if (marks.empty() || marks.size() > 2)
        return failed("one or two reference marks are needed");
    if (reference.video_id == video_id)
        return failed("a video cannot be its own reference");
    double rate = 1.0;
    if (marks.size() == 2) {
        const double target_span = marks[1].target_seconds - marks[0].target_seconds;
        const double reference_span_ms = reference.wall_ms(marks[1].reference_seconds) -
                                         reference.wall_ms(marks[0].reference_seconds);
        // Marks closer than a second give a drift made of the pictures' own spacing.
        if (std::abs(target_span) < 1.0 || std::abs(reference_span_ms) < 1000.0)
            return failed("the two marks must be at least a second apart in both videos");
        // The marks may come in either order as long as it is the same in both videos: two
        // negative spans still give a positive rate.
        if ((target_span > 0) != (reference_span_ms > 0))
            return failed("the two marks are in opposite orders in the two videos");
        // Marks 1000 s apart in the target and 1001000 ms apart on the reference clock give 1.001,
        // stored below as a drift of 3.6 s per hour.
        rate = reference_span_ms / 1000.0 / target_span;
        // Written as a negated comparison so that a NaN rate is refused too. The limit equals a
        // drift of 360 s per hour.
        if (!(std::abs(rate - 1.0) < 0.1))
            return failed("the marks give a clock that runs more than 10 % off; check them");
    }
    const ReferenceMark &first = marks.front();
    VideoClock clock;
    clock.video_id = video_id;
    clock.source = ClockSource::ReferenceEvent;
    clock.drift_s_per_hour = (rate - 1.0) * 3600.0;
    // This is wall_ms solved for the start, so the new clock puts the first mark at the
    // reference's time. With a rate of 1.001, a mark at 10 s and 12:00:10.010 gives a start of
    // 12:00:00.000.
    clock.start_utc_ms =
        reference.wall_ms(first.reference_seconds) - first.target_seconds * 1000.0 * rate;
    clock.camera_start_utc_ms = camera_start_utc_ms;
    Json list = Json::array();
    for (const ReferenceMark &m : marks)
        list.push_back(
            Json{{"reference_frame", m.reference_frame},
                 {"reference_seconds", m.reference_seconds},
                 {"reference_wall_utc", format_utc_ms(reference.wall_ms(m.reference_seconds))},
                 {"target_frame", m.target_frame},
                 {"target_seconds", m.target_seconds}});
    // The marks' wall times are recorded as they stand now. The new clock holds no link to the
    // reference, so changing the reference's clock later does not move this one.
    clock.evidence = Json{{"reference_video_id", reference.video_id},
                          {"reference_source", std::string(clock_source_key(reference.source))},
                          {"marks", list}};
    return ClockReading{clock, {}};
}

// The id, name and path come from `video` and the times from `clock`. Nothing here compares the
// two ids, so the caller must pass a matching pair.
Json clock_custody_details(const VideoClock &clock, const VideoFile &video)
{
    Json d = Json::object();
    d["video_id"] = video.id;
    d["name"] = video.name;
    d["path"] = video.path;
    d["source"] = std::string(clock_source_key(clock.source));
    d["start_utc"] = format_utc_ms(clock.start_utc_ms);
    d["start_utc_ms"] = round_ms(clock.start_utc_ms);
    if (const auto offset = clock.offset_ms())
        d["offset_ms"] = round_ms(*offset);
    else
        d["offset_ms"] = nullptr;
    d["drift_s_per_hour"] = clock.drift_s_per_hour;
    d["camera_zone"] = clock.camera_zone;
    d["evidence"] = clock.evidence;
    return d;
}

std::optional<double> parse_utc_text(std::string_view text)
{
    const auto civil = parse_civil(text);
    if (!civil || !civil->zone_minutes)
        return std::nullopt;
    // A zone east of UTC is ahead of it, so its minutes are subtracted: 15:05+01:00 is 15:05 less
    // 60 minutes, 14:05 UTC.
    return civil_as_utc_ms(*civil) - *civil->zone_minutes * 60000.0;
}

// Refuses a text that names its own zone, so `zone` cannot silently override what the text says.
std::optional<double> parse_local_text(std::string_view text, const std::string &zone)
{
    const auto civil = parse_civil(text);
    if (!civil || civil->zone_minutes)
        return std::nullopt;
    return local_civil_to_utc_ms(*civil, zone);
}

// Rounds to whole milliseconds first, so 999.6 shows as one full second. The millisecond type of
// `t` is what makes %T print three decimals. A value that is not finite gives an empty string.
std::string format_utc_ms(double utc_ms)
{
    if (!std::isfinite(utc_ms))
        return {};
    const auto t =
        date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(std::llround(utc_ms)));
    return date::format("%FT%TZ", t);
}

namespace {

// Falls back to UTC when the zone is not known, and format_wall_ms then shows "UTC" as the zone.
// An empty name means this computer's zone.
std::string format_in_zone(double utc_ms, const std::string &zone, const char *format)
{
    if (!std::isfinite(utc_ms))
        return {};
    const auto t =
        date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(std::llround(utc_ms)));
    const date::time_zone *tz = zone == "UTC" ? nullptr : find_zone(zone);
    if (!tz)
        return date::format(format, t);
    // The zone's rule for that very instant applies, so one zone can show CET in winter and CEST
    // in summer.
    return date::format(format, date::make_zoned(tz, t));
}

} // namespace

std::string format_wall_ms(double utc_ms, const std::string &zone)
{
    return format_in_zone(utc_ms, zone, "%F %T %Z");
}

std::string format_wall_time_of_day(double utc_ms, const std::string &zone)
{
    return format_in_zone(utc_ms, zone, "%T");
}

// The fallback "UTC" is a name is_known_zone accepts without the database, so the result can be
// passed on as a zone.
std::string local_zone_name()
{
    const date::time_zone *tz = find_zone({});
    return tz ? std::string(tz->name()) : std::string("UTC");
}

// An empty name is refused here, although find_zone would take it as this computer's zone; callers
// of this check need a zone that is named.
bool is_known_zone(const std::string &zone)
{
    if (zone == "UTC")
        return true;
    return !zone.empty() && find_zone(zone) != nullptr;
}

} // namespace casemire
