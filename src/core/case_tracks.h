#pragma once

// Incidents and tracks: what a run saw happen over time, beside the single pictures its events
// name. An incident is a stretch of consecutive firing pictures (start, end, key frames); a track
// is one object followed across the pictures the object detector examined (its path, the areas it
// entered and left, its direction and, for people, their colours). They are kept in a file of
// their own beside the case ("<case>.vtvproj" + TRACKS_FILE_SUFFIX), so the case file's own
// format is unchanged; each save writes both and the case log's save record names this file too.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_format.h"

namespace casemire {

inline constexpr const char *TRACKS_FILE_SUFFIX = ".tracks.json";
inline constexpr const char *TRACKS_FORMAT = "vtcasemire-tracks";
inline constexpr int TRACKS_VERSION = 1;
// A tracks file holds one point per examined picture and object: hours of busy footage are tens
// of megabytes, and anything far beyond is not ours.
inline constexpr std::size_t MAX_TRACKS_FILE_BYTES = std::size_t(512) << 20;
// The key of the case's "settings" that holds the incident settings (see IncidentSettings).
inline constexpr const char *INCIDENT_SETTINGS_KEY = "incidents";

// A box in picture coordinates normalised to 0..1 of the width and height, origin top-left (as
// areas of interest are).
struct NormBox
{
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;

    float width() const { return right - left; }
    float height() const { return bottom - top; }
    float centre_x() const { return 0.5f * (left + right); }
    float centre_y() const { return 0.5f * (top + bottom); }
    // Where the object stands: the middle of the box's lower edge. Areas of interest are drawn on
    // the ground, so an object is inside an area when its feet are.
    std::array<double, 2> foot() const { return {centre_x(), bottom}; }
    bool operator==(const NormBox &) const = default;
};

// One sighting of a tracked object: a picture the detector examined and found it on.
struct TrackPoint
{
    std::int64_t frame = 0;
    double seconds = 0.0; // the picture's own presentation time
    NormBox box;
    float confidence = 0.0f;
};

// One stay of a track inside one area of interest, to the examined picture: it entered on the
// first picture it was seen inside, and left on the first picture it was seen outside again.
struct AreaVisit
{
    std::string area_id;
    std::string area_name;
    std::int64_t entered_frame = 0;
    double entered_s = 0.0;
    // Absent when the track ended inside the area (it was last seen there).
    std::optional<std::int64_t> left_frame;
    std::optional<double> left_s;
    // From entering to leaving; for a track that ended inside, to the last picture it was seen on.
    double dwell_s = 0.0;
};

// Directions of travel, as the picture shows them.
namespace track_direction {
inline constexpr const char *LEFT_TO_RIGHT = "left to right";
inline constexpr const char *RIGHT_TO_LEFT = "right to left";
inline constexpr const char *TOP_TO_BOTTOM = "top to bottom";
inline constexpr const char *BOTTOM_TO_TOP = "bottom to top";
inline constexpr const char *STATIONARY = "stationary";
} // namespace track_direction

// One object followed across the pictures the object detector examined.
struct Track
{
    std::string id;
    int number = 0; // 1, 2, ... in order of first sighting within its video
    std::string class_name;
    std::vector<TrackPoint> points; // in picture order, at least one
    std::vector<AreaVisit> visits;  // in order of entering
    std::string direction;          // one of track_direction
    // People only: the dominant colour of the upper and lower body, from a coarse palette (see
    // colour_names in the analysis library); empty when unknown.
    std::string upper_colour;
    std::string lower_colour;

    std::int64_t first_frame() const { return points.empty() ? 0 : points.front().frame; }
    std::int64_t last_frame() const { return points.empty() ? 0 : points.back().frame; }
    double first_s() const { return points.empty() ? 0.0 : points.front().seconds; }
    double last_s() const { return points.empty() ? 0.0 : points.back().seconds; }
    // Total time spent inside the area over all its visits (0 when it never entered).
    double dwell_in(const std::string &area_id) const;
    // The longest total dwell over the areas it entered.
    double longest_dwell() const;
    // Where the object was on `frame`: its box where it was seen there, else the box between the
    // sightings before and after, interpolated by picture number; absent outside its span.
    std::optional<NormBox> box_at(std::int64_t frame) const;
    // The sighting on `frame`, if the detector found the object on that very picture.
    const TrackPoint *point_on(std::int64_t frame) const;
    // "Track 3 (person)".
    std::string label() const;

    Json to_json() const;
    // Throws JsonError when the object is not a track.
    static Track from_json(const Json &value);
};

// What a track's overlay shows on one picture: the feet of its sightings as its path (all of
// them, or those up to this picture), and its box only where the detector found it on this very
// picture (between sightings the object's place is not known, so no box is drawn).
struct TrackMarks
{
    std::vector<std::array<double, 2>> path;
    std::vector<std::int64_t> path_frames; // the sighting of each point of the path
    std::optional<NormBox> box;
};
// Absent outside the track's first to last picture: a path is never drawn where it was not.
std::optional<TrackMarks> track_marks(const Track &track, std::int64_t frame, bool whole_path);

// A run of consecutive firing pictures: from the first to the end of the last (the time of the
// next picture the deciding analytic examined).
struct FiringSpan
{
    std::int64_t first_frame = 0;
    double first_s = 0.0;
    std::int64_t last_frame = 0;
    double last_s = 0.0;
    double end_s = 0.0;
    std::vector<std::string> types;   // the analytics credited, in order of first appearance
    std::vector<std::string> classes; // object classes the detector found on these pictures

    bool operator==(const FiringSpan &) const = default;
};

// How firing pictures become incidents. The defaults suit CCTV: a person who pauses for a moment,
// or a detector that misses them on a picture or two, stays one incident; a flicker shorter than a
// second (a leaf, compression noise) is none.
struct IncidentSettings
{
    static constexpr double DEFAULT_MIN_LENGTH_S = 1.0;
    static constexpr double DEFAULT_MERGE_GAP_S = 3.0;

    // Shortest incident kept, from its first picture to the end of its last.
    double min_length_s = DEFAULT_MIN_LENGTH_S;
    // Firing pictures at most this far apart (end of one to start of the next) are one incident.
    double merge_gap_s = DEFAULT_MERGE_GAP_S;

    bool operator==(const IncidentSettings &) const = default;
    Json to_json() const;
    // Missing or unusable values take the defaults.
    static IncidentSettings from_json(const Json &value);
};

// One incident: consecutive firing pictures merged.
struct Incident
{
    std::string id;
    int number = 0; // 1, 2, ... within its video
    std::int64_t start_frame = 0;
    double start_s = 0.0;
    std::int64_t end_frame = 0; // the last firing picture
    double end_s = 0.0;         // the end of the last firing picture
    // The pictures kept to show it: its events' pictures, else its first firing picture.
    std::vector<std::int64_t> key_frames;
    std::vector<std::string> types;     // analytics credited
    std::vector<std::string> classes;   // object classes seen during it
    std::vector<std::string> track_ids; // tracks seen during it

    double duration_s() const { return end_s - start_s; }
    Json to_json() const;
    static Incident from_json(const Json &value);
};

// What one video's run gave, beyond its events.
struct VideoTracks
{
    std::string video_id;
    // What they were made from: the run (analytics, detector model, pictures read) or the result
    // file they were imported from.
    Json source = Json::object();
    // Whether the object detector took part (without it there are no tracks to look for).
    bool detector_ran = false;
    std::vector<FiringSpan> firing;
    IncidentSettings settings; // those the incidents were made with
    std::vector<Incident> incidents;
    std::vector<Track> tracks;

    const Track *track(const std::string &id) const;

    Json to_json() const;
    static VideoTracks from_json(const Json &value);
};

using VideoTracksPtr = std::shared_ptr<const VideoTracks>;
// Video id -> its incidents and tracks. Each entry is immutable once stored, so a save can write
// a copy of the map on another thread while the case goes on.
using CaseTracks = std::map<std::string, VideoTracksPtr>;

// The tracks file of the case file at `case_path`.
std::string tracks_file_path(const std::string &case_path);

// The file's text: {"format", "version", "videos": {id: ...}}.
std::string tracks_file_text(const CaseTracks &tracks);
struct TracksFile
{
    CaseTracks tracks;
    std::string sha256; // of the file's bytes, for the case log
};
// Reads a tracks file through the bounded reader. Throws JsonError naming what is wrong.
TracksFile read_tracks_file(const std::string &path);
// The tracks of a file's "videos" object (also what a headless result carries per video).
CaseTracks tracks_from_json(const Json &videos);

} // namespace casemire
