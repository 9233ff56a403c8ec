#pragma once

// One list over every video of a case: its incidents, tracks and events with the camera they
// were seen by and their wall-clock times, and the filters an investigator asks with ("a person
// in red who stayed at least 30 s at the door, leaving it, between 14:00 and 14:30"). Built once
// from the case, then filtered as often as asked: a filter looks only at numbers prepared here,
// so tens of thousands of rows filter within one frame interval of the interface.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/project.h"

namespace casemire {

// Each class an event's detections name, at its best confidence, the most confident first.
std::vector<std::pair<std::string, double>> classes_found(const Event &event);

enum class CaseRowKind : std::uint8_t { Incident, Track, Event };

// The detector knows 80 classes; a case names at most these many different ones.
inline constexpr std::size_t MAX_LISTED_CLASSES = 128;
using ClassSet = std::bitset<MAX_LISTED_CLASSES>;

// One row of the list.
struct CaseRow
{
    CaseRowKind kind = CaseRowKind::Event;
    std::string video_id;
    int source = 0;             // index into CaseEventList::sources()
    EventPtr event;             // for an event
    VideoTracksPtr of;          // for an incident or a track: the video's tracks it belongs to
    int index = -1;             // the incident's or track's position in `of`
    std::int64_t frame = 0;     // first picture
    std::int64_t end_frame = 0; // last picture
    double start_s = 0.0;       // file time of the first picture
    double end_s = 0.0;         // file time of the end (an event: its picture's time)
    // Reference-clock times (UTC ms) of start and end; absent without a clock for the video.
    std::optional<double> wall_start_ms;
    std::optional<double> wall_end_ms;
    ClassSet classes; // bit i: class i of CaseEventList::classes() was seen
    // The tracks of the row (itself for a track; those seen during an incident or on an event's
    // picture): indices into CaseEventList::tracks().
    std::vector<int> tracks;

    const Incident *incident() const;
    const Track *track() const;
    double duration_s() const { return end_s - start_s; }
};

// What the filters need of one track, in numbers.
struct TrackKeys
{
    int row = -1;          // its own row
    int class_index = -1;  // index into CaseEventList::classes()
    int direction = -1;    // index into CaseEventList::directions()
    int upper_colour = -1; // index into CaseEventList::colours()
    int lower_colour = -1;
    // Per area it visited (index into CaseEventList::areas()): total dwell, and whether it came
    // in from outside (entered) and went out again (left) at least once.
    struct Area
    {
        int area = -1;
        double dwell_s = 0.0;
        bool entered = false;
        bool left = false;
    };
    std::vector<Area> areas;
};

// Which part of a person a colour filter asks about.
enum class ColourPart : std::uint8_t { Either, Upper, Lower };
// Of an area filter: any stay, only coming in from outside, only going out.
enum class AreaMove : std::uint8_t { Any, Entering, Leaving };

struct CaseEventFilter
{
    bool incidents = true;
    bool tracks = true;
    bool events = true;
    std::optional<std::string> class_name;
    std::optional<std::string> area_id;
    AreaMove area_move = AreaMove::Any;
    // Least total time in the area (any area when none is chosen); 0: no bound.
    double min_dwell_s = 0.0;
    std::optional<std::string> direction; // one of track_direction
    std::optional<std::string> colour;    // a palette name
    ColourPart colour_part = ColourPart::Either;
    // Reference-clock bounds (UTC ms): a row is kept when it overlaps them. Rows of videos
    // without a clock are left out while either is set.
    std::optional<double> from_ms;
    std::optional<double> to_ms;

    // Whether any filter asks about a track (class aside): rows without tracks then fail.
    bool asks_about_tracks() const;
};

class CaseEventList
{
public:
    // Where a row's pictures come from: the camera (its view, else the video itself) and video.
    struct Source
    {
        std::string camera;
        std::string video_name;
    };
    struct Area
    {
        std::string id;
        std::string name;
    };

    // Reads the case's events, incidents and tracks, and each video's clock. On the thread that
    // owns the case; what it keeps (shared events and tracks) may be read anywhere afterwards.
    static CaseEventList build(const Project &project);

    const std::vector<CaseRow> &rows() const { return rows_; }
    const std::vector<TrackKeys> &tracks() const { return tracks_; }
    const std::vector<Source> &sources() const { return sources_; }
    const std::vector<std::string> &classes() const { return classes_; }
    const std::vector<Area> &areas() const { return areas_; }
    const std::vector<std::string> &directions() const { return directions_; }
    const std::vector<std::string> &colours() const { return colours_; }

    // The rows the filter keeps, by wall-clock time (rows without a clock after, by camera and
    // picture).
    std::vector<int> filter(const CaseEventFilter &filter) const;
    // The filter in the list's own numbers (-1: not asked; -2: asks for what the list lacks).
    struct Asked
    {
        int class_index = -1;
        int area = -1;
        int direction = -1;
        int colour = -1;
    };
    Asked asked(const CaseEventFilter &filter) const;
    bool track_passes(const TrackKeys &track, const CaseEventFilter &filter, const Asked &a) const;
    bool row_passes(const CaseRow &row, const CaseEventFilter &filter, const Asked &a) const;

private:
    std::vector<CaseRow> rows_;
    std::vector<int> order_; // every row, in the list's order
    std::vector<TrackKeys> tracks_;
    std::vector<Source> sources_;
    std::vector<std::string> classes_;
    std::vector<Area> areas_;
    std::vector<std::string> directions_;
    std::vector<std::string> colours_;
};

} // namespace casemire
