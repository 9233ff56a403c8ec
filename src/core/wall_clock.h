#pragma once

// Wall-clock time of the footage: when each video's pictures were really taken, on one reference
// clock for the whole case, and where each video's time came from. Cameras' clocks disagree by
// seconds to minutes; every correction is kept with its source so that each corrected time shown
// or exported can be traced to the record that set it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_format.h"
#include "core/project.h"

namespace casemire {

// Where a video's wall-clock start came from.
enum class ClockSource {
    // The acquisition record of a recorder import: the range the recorder sent, read on the
    // recorder's clock, corrected by the offset measured between that clock and this computer's.
    RecorderImport,
    // The container's creation time (read as UTC, as the MP4 and Matroska formats define it).
    CreationTime,
    // A time the investigator typed for one picture (from a clock burned into the picture, a
    // witness, a receipt), in a named zone.
    Typed,
    // The same moment marked in this video and in one whose clock is already set (a door seen
    // closing by both cameras); two such marks also give the drift between the clocks.
    ReferenceEvent,
};

// "recorder_import", "creation_time", "typed", "reference_event".
std::string_view clock_source_key(ClockSource source);
std::optional<ClockSource> clock_source_from_key(std::string_view key);
// "recorder import", "creation time", "typed", "reference event": for captions.
std::string_view clock_source_label(ClockSource source);

// The wall clock of one video: the reference-clock time of its first picture and how its own
// file time maps onto the reference clock.
struct VideoClock
{
    std::string video_id;
    ClockSource source = ClockSource::Typed;
    // Milliseconds since the Unix epoch (UTC, reference clock) of the first picture.
    double start_utc_ms = 0.0;
    // Seconds the video's clock loses per hour of footage against the reference clock: the
    // corrected time of file time t is start + t + t x drift / 3600. 0 without a measured drift.
    double drift_s_per_hour = 0.0;
    // What the video's own clock said the first picture's time was (the recorder's or the
    // container's time, UTC ms), when it said anything; the offset is then that reading minus the
    // corrected start.
    std::optional<double> camera_start_utc_ms;
    // Zone of the camera's own wall clock when known ("Europe/Berlin"); times are shown in the
    // case's zone, this one is kept for the record.
    std::string camera_zone;
    // What the time was computed from (the acquisition record, the typed text and zone, the
    // reference marks), written to the case log with it.
    Json evidence = Json::object();

    // Camera clock minus reference clock at the first picture, in ms; absent when the camera's own
    // clock said nothing.
    std::optional<double> offset_ms() const;
    // Reference-clock time (UTC ms) of file time `file_seconds` (seconds from the first picture).
    double wall_ms(double file_seconds) const;
    // File time of a reference-clock time: the inverse of wall_ms.
    double file_seconds(double wall_utc_ms) const;

    Json to_json() const;
    // Absent when the object lacks a source or a finite start.
    static std::optional<VideoClock> from_json(const Json &object);
};

// The clocks of a case live in the case's "settings" under this key: {"zone": ..., "videos":
// {video id: clock}}. The case file's own format is unchanged.
inline constexpr const char *WALL_CLOCK_SETTINGS_KEY = "wall_clock";

std::optional<VideoClock> video_clock(const Project &project, const std::string &video_id);
// Stores (replaces) a video's clock and marks the case modified.
void set_video_clock(Project &project, const VideoClock &clock);
// Removes a video's clock; false when it had none.
bool clear_video_clock(Project &project, const std::string &video_id);
// The zone corrected times are shown in: the case's choice, else this computer's zone, else
// "UTC".
std::string case_clock_zone(const Project &project);
void set_case_clock_zone(Project &project, const std::string &zone);

// ---- Offset sources. Each returns the clock or, when the input does not give one, why not.

struct ClockReading
{
    std::optional<VideoClock> clock;
    std::string problem;
};

// From the details of a "recorder_import" record of the case log. Reads both the records that
// give the covered range as the recorder's wall-clock text with the measured offset
// ("clock_offset_ms", the recorder's clock minus this computer's), and those that also carry the
// range in UTC with the device's zone. A recorder's wall-clock text without a zone is read in
// `local_zone` (the zone this computer's clock was read in when the range was asked; empty: this
// computer's zone now).
ClockReading clock_from_recorder_record(const std::string &video_id, const Json &details,
                                        const std::string &local_zone = {});

// From a container's "creation_time" tag (ISO 8601; without a zone it is read as UTC).
ClockReading clock_from_creation_time(const std::string &video_id, const std::string &text);

// From a wall-clock text typed for the picture at `file_seconds` ("2025-03-01 14:05:12.250" or
// with a "T"), read in `zone` (an IANA name or "UTC"). `camera_start_utc_ms` keeps the camera's
// own reading when one is known, so the offset can be shown.
ClockReading clock_from_typed(const std::string &video_id, const std::string &text,
                              const std::string &zone, double file_seconds,
                              std::optional<double> camera_start_utc_ms = std::nullopt);

// One moment marked in two videos: the file time of the picture in the video whose clock is set
// (the reference) and in the video being set.
struct ReferenceMark
{
    int reference_frame = 0;
    double reference_seconds = 0.0;
    int target_frame = 0;
    double target_seconds = 0.0;
};

// The target's clock from one mark (offset only) or two marks (offset and drift) against the
// reference video's clock. Two marks must be apart in both videos.
ClockReading clock_from_reference_marks(const std::string &video_id, const VideoClock &reference,
                                        const std::vector<ReferenceMark> &marks,
                                        std::optional<double> camera_start_utc_ms = std::nullopt);

// The details of the case-log record of a clock being set: the video, the source, the start in
// UTC, the offset and drift, the zone and the evidence.
Json clock_custody_details(const VideoClock &clock, const VideoFile &video);

// ---- Times as text.

// Milliseconds since the epoch of an ISO 8601 or "YYYY-MM-DD HH:MM:SS[.fff]" text that names
// its zone ("Z", "+02:00"); absent otherwise.
std::optional<double> parse_utc_text(std::string_view text);
// Of a wall-clock text without a zone, read in `zone` (IANA or "UTC"; empty: this computer's).
std::optional<double> parse_local_text(std::string_view text, const std::string &zone);
// "2025-03-01T14:05:09.123Z".
std::string format_utc_ms(double utc_ms);
// "2025-03-01 15:05:09.123 CET" in `zone` (IANA or "UTC").
std::string format_wall_ms(double utc_ms, const std::string &zone);
// "15:05:09.123" in `zone`.
std::string format_wall_time_of_day(double utc_ms, const std::string &zone);
// This computer's zone name ("UTC" when it cannot be told).
std::string local_zone_name();
// True when `zone` names a zone this computer knows.
bool is_known_zone(const std::string &zone);

} // namespace casemire
