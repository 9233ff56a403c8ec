/*
 * Builds a small case in memory and checks which rows a CaseEventList makes from it, in what
 * order, and which of them a filter keeps. SampleCase fills a Project with videos, one clock,
 * tracks, incidents and events. CaseEventList::build turns that project into rows, and filter
 * returns indices into those rows in display order. The helpers write each index as a short text,
 * so a test can compare a whole result, order included, with a list of strings. The expected lists
 * rest on the exact seconds and frames in SampleCase, so changing a number there can change
 * several cases at once.
 */
#include <set>

#include <gtest/gtest.h>

#include "core/case_event_list.h"
#include "core/wall_clock.h"

using namespace casemire;

namespace {

// Two cameras: the door camera (a view, its video on the wall clock from 14:00:00 UTC) and a
// yard video of its own without a clock. At the door a person in red and blue walks in, stays
// 40 s in the doorway and leaves to the right; another in green passes the doorway in 5 s
// going left; in the yard a car parks. Each has an incident and an event.
struct SampleCase
{
    Project project;
    VideoPtr door, yard;
    // Wall times are in milliseconds while tracks, incidents and events use seconds from the start
    // of their video: second 10.0 at the door is T0 + 10000.0.
    static constexpr double T0 = 1735740000000.0; // 2025-01-01 14:00:00 UTC

    // Each track gets the same two boxes, first and last, whatever is passed in. The direction is
    // therefore just the string given here, not something worked out from the points: the car is
    // stationary although its boxes differ.
    static Track track(const std::string &id, const std::string &cls, double from_s, double to_s,
                       std::int64_t first, std::int64_t last, const std::string &direction)
    {
        Track t;
        t.id = id;
        t.class_name = cls;
        t.direction = direction;
        t.points = {{first, from_s, {0.1f, 0.3f, 0.2f, 0.7f}, 0.6f},
                    {last, to_s, {0.7f, 0.3f, 0.8f, 0.7f}, 0.6f}};
        return t;
    }

    // Makes one visit to an area whose id and name are the same string. Without out_s the left
    // fields stay unset, which stands for someone still inside when the track ends.
    static AreaVisit stay(const char *area, double in_s, std::optional<double> out_s,
                          std::int64_t in_frame)
    {
        AreaVisit v;
        v.area_id = area;
        v.area_name = area;
        v.entered_frame = in_frame;
        v.entered_s = in_s;
        if (out_s) {
            v.left_frame = in_frame + 1;
            v.left_s = *out_s;
        }
        // Red's visit gives 55.0 - 15.0 = 40 s. With no leaving time the subtraction gives 0, so a
        // caller that wants another dwell must set it afterwards, as is done for green.
        v.dwell_s = out_s.value_or(in_s) - in_s;
        return v;
    }

    SampleCase()
    {
        door = std::make_shared<VideoFile>();
        door->name = "door.mp4";
        yard = std::make_shared<VideoFile>();
        yard->name = "yard.mp4";
        project.add_video(door);
        project.add_video(yard);
        auto view = std::make_shared<View>();
        view->name = "Door camera";
        view->video_ids = {door->id};
        project.add_view(view);
        VideoClock clock;
        clock.video_id = door->id;
        clock.source = ClockSource::Typed;
        // Only the door video gets a clock, so its rows can be placed in wall time and the yard's
        // cannot.
        clock.start_utc_ms = T0;
        set_video_clock(project, clock);

        auto at_door = std::make_shared<VideoTracks>();
        at_door->video_id = door->id;
        Track red = track("red", "person", 10.0, 60.0, 100, 600, track_direction::LEFT_TO_RIGHT);
        red.upper_colour = "red";
        red.lower_colour = "blue";
        red.visits = {stay("doorway", 15.0, 55.0, 150)};
        Track green =
            track("green", "person", 100.0, 110.0, 1000, 1100, track_direction::RIGHT_TO_LEFT);
        green.upper_colour = "green";
        green.lower_colour = "green";
        // Seen first inside (no coming in), still inside at the end (no going out).
        green.visits = {stay("doorway", 100.0, std::nullopt, 1000)};
        // Lies below the 30 s that the dwell filters ask for, while red's 40 s lies above it. The
        // visit also begins at second 100.0, frame 1000, exactly where the track itself begins.
        green.visits[0].dwell_s = 5.0;
        at_door->tracks = {red, green};
        Incident walk;
        walk.id = "walk";
        walk.start_frame = 100;
        walk.start_s = 10.0;
        walk.end_frame = 600;
        // A tenth of a second later than the red track's last point at 60.0, so that a time range
        // can catch the incident and miss the track.
        walk.end_s = 60.1;
        walk.classes = {"person"};
        // Names red alone. Green is in no incident, so filters that single green out expect a
        // track row and an event row but no incident row.
        walk.track_ids = {"red"};
        at_door->incidents = {walk};
        project.tracks[door->id] = at_door;

        auto in_yard = std::make_shared<VideoTracks>();
        in_yard->video_id = yard->id;
        in_yard->tracks = {track("car", "car", 5.0, 30.0, 50, 300, track_direction::STATIONARY)};
        Incident parking;
        parking.id = "parking";
        parking.start_frame = 50;
        parking.start_s = 5.0;
        parking.end_frame = 300;
        parking.end_s = 30.0;
        parking.classes = {"car"};
        parking.track_ids = {"car"};
        in_yard->incidents = {parking};
        project.tracks[yard->id] = in_yard;

        // Adds a detection at one moment. The type is the same for all events; what was seen
        // stands only in the metadata items, as class_name.
        const auto event = [&](const VideoPtr &v, std::int64_t frame, double s, const char *cls) {
            auto e = std::make_shared<Event>();
            e->video_id = v->id;
            e->frame = frame;
            e->timestamp = s;
            e->type = "rfdetr";
            e->metadata = {{"type", "detections"},
                           {"items", Json::array({{{"class_name", cls}, {"confidence", 0.6}}})}};
            project.add_event(e);
        };
        event(door, 200, 20.0, "person");   // while the person in red stands in the doorway
        event(door, 1050, 105.0, "person"); // the person in green
        event(yard, 100, 10.0, "car");
    }
};

// A row as text: "I door 100", "T yard 50", "E door 200".
std::string text_of(const CaseEventList &list, int i)
{
    const CaseRow &r = list.rows()[i];
    const char kind = r.kind == CaseRowKind::Incident ? 'I'
                      : r.kind == CaseRowKind::Track  ? 'T'
                                                      : 'E';
    // Four letters are enough to tell the videos apart: "door.mp4" becomes "door" and "yard.mp4"
    // becomes "yard".
    return std::string(1, kind) + " " + list.sources()[r.source].video_name.substr(0, 4) + " " +
           std::to_string(r.frame);
}

// Keeps the order that filter returns, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> shown(const CaseEventList &list, const CaseEventFilter &filter)
{
    std::vector<std::string> out;
    for (const int i : list.filter(filter))
        out.push_back(text_of(list, i));
    return out;
}

} // namespace

TEST(CaseEventList, EveryVideosRowsOnTheWallClockWithTheirCameraThenThoseWithoutAClock)
{
    SampleCase c;
    const CaseEventList list = CaseEventList::build(c.project);
    // An empty filter keeps every row. Where a track and an incident start together, the track
    // comes first. The yard rows come last although their seconds are smaller, since they have no
    // wall time to sort by.
    EXPECT_EQ(shown(list, {}),
              (std::vector<std::string>{"T door 100", "I door 100", "E door 200", "T door 1000",
                                        "E door 1050", "T yard 50", "I yard 50", "E yard 100"}));
    // These are indices into list.rows(), not rows, hence the double lookup below.
    const auto rows = list.filter({});
    const CaseRow &first = list.rows()[rows[0]];
    EXPECT_EQ(list.sources()[first.source].camera, "Door camera");
    // Stops the test here if the time is unset, before the optional is dereferenced.
    ASSERT_TRUE(first.wall_start_ms);
    EXPECT_DOUBLE_EQ(*first.wall_start_ms, SampleCase::T0 + 10000.0);
    EXPECT_DOUBLE_EQ(*first.wall_end_ms, SampleCase::T0 + 60000.0);
    // The yard video is in no view, so its own name stands in for the camera.
    EXPECT_EQ(list.sources()[list.rows()[rows.back()].source].camera, "yard.mp4");
    EXPECT_FALSE(list.rows()[rows.back()].wall_start_ms);
    // The event in the doorway belongs to the red track, the incident names it.
    EXPECT_EQ(list.rows()[rows[2]].tracks, list.rows()[rows[0]].tracks);
    EXPECT_EQ(list.rows()[rows[1]].tracks, list.rows()[rows[0]].tracks);
}

struct FilterCase
{
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char *name;
    CaseEventFilter filter;
    std::vector<std::string> expected;
};

class CaseEventFilters : public ::testing::TestWithParam<FilterCase>
{
};

TEST_P(CaseEventFilters, KeepOnlyTheRowsThatAnswer)
{
    SampleCase c;
    EXPECT_EQ(shown(CaseEventList::build(c.project), GetParam().filter), GetParam().expected);
}

// Starts from a default filter and changes only what the case is about, so everything else stays
// unrestricted.
CaseEventFilter with(std::function<void(CaseEventFilter &)> set)
{
    CaseEventFilter f;
    set(f);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaseEventFilters,
    ::testing::Values(
        FilterCase{"cars",
                   with([](auto &f) { f.class_name = "car"; }),
                   {"T yard 50", "I yard 50", "E yard 100"}},
        FilterCase{"incidents_only",
                   with([](auto &f) { f.tracks = f.events = false; }),
                   {"I door 100", "I yard 50"}},
        // 40 s in the doorway: the red track, its incident and the event on its way.
        FilterCase{"dwell_30",
                   with([](auto &f) {
                       f.area_id = "doorway";
                       f.min_dwell_s = 30;
                   }),
                   {"T door 100", "I door 100", "E door 200"}},
        FilterCase{"doorway",
                   with([](auto &f) { f.area_id = "doorway"; }),
                   {"T door 100", "I door 100", "E door 200", "T door 1000", "E door 1050"}},
        FilterCase{"entering",
                   with([](auto &f) {
                       f.area_id = "doorway";
                       f.area_move = AreaMove::Entering;
                   }),
                   {"T door 100", "I door 100", "E door 200"}},
        FilterCase{"leaving",
                   with([](auto &f) {
                       // Green's visit has no leaving time, so green does not count as leaving
                       // even though its track ends at 110 s.
                       f.area_id = "doorway";
                       f.area_move = AreaMove::Leaving;
                       f.events = false;
                   }),
                   {"T door 100", "I door 100"}},
        FilterCase{"right_to_left",
                   with([](auto &f) { f.direction = "right to left"; }),
                   {"T door 1000", "E door 1050"}},
        FilterCase{"blue_below",
                   with([](auto &f) {
                       f.colour = "blue";
                       f.colour_part = ColourPart::Lower;
                   }),
                   {"T door 100", "I door 100", "E door 200"}},
        FilterCase{"blue_above",
                   with([](auto &f) {
                       f.colour = "blue";
                       f.colour_part = ColourPart::Upper;
                   }),
                   {}},
        // The same track must answer every question: nobody in green stayed 30 s.
        FilterCase{"green_and_dwell",
                   with([](auto &f) {
                       // Green answers the colour and red answers the dwell, but no single track
                       // answers both, so even the rows of red drop out.
                       f.colour = "green";
                       f.min_dwell_s = 30;
                   }),
                   {}},
        FilterCase{"a_colour_nobody_wore", with([](auto &f) { f.colour = "pink"; }), {}},
        // 14:01:30 to 14:02:00: only the person in green; the yard has no clock.
        FilterCase{"time_range",
                   with([](auto &f) {
                       f.from_ms = SampleCase::T0 + 90000.0;
                       f.to_ms = SampleCase::T0 + 120000.0;
                   }),
                   {"T door 1000", "E door 1050"}},
        // Overlapping the bound is enough: the red walk ends at 14:01:00.1.
        FilterCase{"overlap",
                   with([](auto &f) {
                       // 60050 ms falls between the end of the red track at 60000 and the end of
                       // its incident at 60100, so only the incident reaches into the range.
                       f.from_ms = SampleCase::T0 + 60050.0;
                       f.to_ms = SampleCase::T0 + 61000.0;
                   }),
                   {"I door 100"}}),
    [](const auto &info) { return std::string(info.param.name); });
