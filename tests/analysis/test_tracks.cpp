#include <cstdio>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/colour_names.h"
#include "analysis/incidents.h"
#include "analysis/object_tracker.h"
#include "analysis/run_tracking.h"
#include "track_scenes.h"

using namespace casemire;
using namespace casemire::test;

namespace {

Polygon area(const std::string &id, double left, double right, double top = 0.0,
             double bottom = 1.0)
{
    Polygon p;
    p.id = id;
    p.name = id;
    p.points = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
    return p;
}

std::vector<Track> run_tracker(const std::vector<ExaminedPicture> &pictures,
                               const std::vector<Polygon> &areas = {})
{
    ObjectTracker tracker;
    for (const auto &p : pictures)
        tracker.update(p);
    return tracker.finish(areas);
}

// The walker each track point came from (its sighting's box is the walker's, jitter included).
std::vector<std::vector<int>> walkers_of(const std::vector<Track> &tracks,
                                         const std::vector<ExaminedPicture> &pictures,
                                         const std::vector<std::vector<int>> &truth)
{
    std::map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < pictures.size(); ++i)
        at[pictures[i].frame] = i;
    std::vector<std::vector<int>> out;
    for (const auto &t : tracks) {
        std::vector<int> who;
        for (const auto &p : t.points) {
            const std::size_t i = at.at(p.frame);
            for (std::size_t s = 0; s < pictures[i].sightings.size(); ++s)
                if (pictures[i].sightings[s].box == p.box)
                    who.push_back(truth[i][s]);
        }
        out.push_back(std::move(who));
    }
    return out;
}

// Whether each walker is one track: a track made (almost) only of its sightings holding almost
// all of them.
bool identities_kept(const std::vector<Track> &tracks, const std::vector<ExaminedPicture> &pictures,
                     const std::vector<std::vector<int>> &truth, int walkers)
{
    std::vector<int> seen(walkers, 0);
    for (const auto &who : truth)
        for (int w : who)
            ++seen[w];
    const auto who = walkers_of(tracks, pictures, truth);
    for (int w = 0; w < walkers; ++w) {
        bool found = false;
        for (const auto &points : who) {
            const auto mine = std::count(points.begin(), points.end(), w);
            if (mine >= 0.95 * points.size() && mine >= 0.9 * seen[w])
                found = true;
        }
        if (!found)
            return false;
    }
    return true;
}

} // namespace

// ---- Incidents ---------------------------------------------------------------------------------

struct IncidentCase
{
    const char *name;
    // One letter per decided picture at 10 fps from picture 1: 'x' fired, '.' did not, ' ' not
    // decided (off the detector's grid).
    const char *pictures;
    IncidentSettings settings;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected; // first and last firing picture
};

class Incidents : public ::testing::TestWithParam<IncidentCase>
{
};

TEST_P(Incidents, MergeAcrossTheGapAndDropWhatIsTooShort)
{
    const IncidentCase &c = GetParam();
    FiringSpanBuilder spans;
    const std::string pics = c.pictures;
    for (std::size_t i = 0; i < pics.size(); ++i) {
        ExaminedPicture p;
        p.frame = static_cast<std::int64_t>(i) + 1;
        p.seconds = p.frame / 10.0;
        p.decided = pics[i] != ' ';
        p.fired = pics[i] == 'x';
        p.credited = p.fired ? "motion" : "";
        spans.add(p);
    }
    const auto incidents = build_incidents(spans.finish(), c.settings, {}, {});
    ASSERT_EQ(incidents.size(), c.expected.size());
    for (std::size_t i = 0; i < incidents.size(); ++i) {
        EXPECT_EQ(incidents[i].start_frame, c.expected[i].first) << i;
        EXPECT_EQ(incidents[i].end_frame, c.expected[i].second) << i;
        EXPECT_EQ(incidents[i].number, static_cast<int>(i) + 1);
        EXPECT_EQ(incidents[i].key_frames, std::vector<std::int64_t>{incidents[i].start_frame});
        EXPECT_EQ(incidents[i].types, std::vector<std::string>{"motion"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Incidents,
    ::testing::Values(
        // 1 s of firing at 10 fps lasts exactly 1 s (to the next picture): kept at the minimum.
        IncidentCase{"one_second", "..xxxxxxxxxx....", {1.0, 3.0}, {{3, 12}}},
        IncidentCase{"too_short", "..xxxxxxxxx.....", {1.0, 3.0}, {}},
        // Gaps of 0.3 s and of 0.4 s between the end of one burst and the start of the next.
        IncidentCase{"merged", "xxxxxx...xxxxx....xxxx", {1.0, 0.4}, {{1, 22}}},
        IncidentCase{
            "split", "xxxxxxxxxx...xxxxxxxxxx....xxxxxxxxxx", {1.0, 0.35}, {{1, 23}, {28, 37}}},
        // Off-grid pictures neither fire nor end a burst: a detector sampled every other picture.
        IncidentCase{"sampled", "x x x x x x . . . . x x x x x x", {1.0, 0.1}, {{1, 11}, {21, 31}}},
        // Still firing when the run ends: one interval between decided pictures after the last.
        IncidentCase{"open_at_end", "......xxxxxxxxxx", {1.0, 3.0}, {{7, 16}}},
        IncidentCase{"nothing", "........", {0.0, 3.0}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Incidents, KeyFramesAreTheEventsInsideAndTracksAndClassesSeenDuringIt)
{
    FiringSpanBuilder spans;
    for (int n = 1; n <= 100; ++n) {
        ExaminedPicture p;
        p.frame = n;
        p.seconds = n / 10.0;
        p.fired = (n >= 10 && n <= 40) || (n >= 80 && n <= 95);
        p.credited = "rfdetr";
        if (p.fired)
            p.sightings.push_back({n < 50 ? "person" : "car", 0.6f, {}, {}, {}, {}});
        spans.add(p);
    }
    Track walker;
    walker.id = "walker";
    walker.class_name = "dog";
    walker.points = {{35, 3.5, {}, 0.5f}, {60, 6.0, {}, 0.5f}};
    Track late;
    late.id = "late";
    late.class_name = "car";
    late.points = {{96, 9.6, {}, 0.5f}, {99, 9.9, {}, 0.5f}};
    const auto incidents =
        build_incidents(spans.finish(), {1.0, 3.0}, {10, 40, 41, 85}, {walker, late});
    ASSERT_EQ(incidents.size(), 2u);
    EXPECT_EQ(incidents[0].key_frames, (std::vector<std::int64_t>{10, 40}));
    EXPECT_EQ(incidents[0].track_ids, std::vector<std::string>{"walker"});
    EXPECT_EQ(incidents[0].classes, (std::vector<std::string>{"person", "dog"}));
    EXPECT_DOUBLE_EQ(incidents[0].end_s, 4.1);
    EXPECT_EQ(incidents[1].key_frames, std::vector<std::int64_t>{85});
    EXPECT_TRUE(incidents[1].track_ids.empty());
    EXPECT_EQ(incidents[1].classes, std::vector<std::string>{"car"});
}

// ---- Tracks ------------------------------------------------------------------------------------

// Someone walks in from the left, stops inside the area for ten seconds while nothing else moves
// (the gate keeps the detector off), walks on out to the right: one track, its stay in the area
// from the first examined picture its feet were inside to the first they were outside again.
TEST(Tracks, AStopWhereTheDetectorDidNotLookIsOneTrackAndItsDwellIsToTheExaminedPicture)
{
    Walker w;
    const auto in = straight({0.05, 0.8}, {0.5, 0.8}, 1.0, 6.0);
    const auto out = straight({0.5, 0.8}, {0.95, 0.8}, 16.0, 21.0);
    w.box = [=](double t) { return t < 16.0 ? in(t) : out(t); };
    SceneOptions o;
    o.duration_s = 22.0;
    o.detector_every = 3; // examined every 0.3 s
    o.gated = {{6.5, 16.0}};
    const auto pictures = scene({w}, o);
    const auto tracks = run_tracker(pictures, {area("porch", 0.3, 0.7)});
    ASSERT_EQ(tracks.size(), 1u);
    const Track &t = tracks[0];
    EXPECT_EQ(t.class_name, "person");
    EXPECT_EQ(t.direction, track_direction::LEFT_TO_RIGHT);
    ASSERT_EQ(t.visits.size(), 1u);
    // By the path: the feet cross x = 0.3 at t = 1 + 5 * 0.25 / 0.45 and x = 0.7 at 16 + 5 * 0.2
    // / 0.45; the examined pictures are every third at 10 fps.
    const auto first_examined_after = [&](double s) {
        for (const auto &p : pictures)
            if (p.detector_ran && p.seconds > s)
                return p.frame;
        return std::int64_t(-1);
    };
    const std::int64_t entered = first_examined_after(1.0 + 5.0 * 0.25 / 0.45);
    const std::int64_t left = first_examined_after(16.0 + 5.0 * 0.2 / 0.45);
    EXPECT_EQ(t.visits[0].entered_frame, entered);
    ASSERT_TRUE(t.visits[0].left_frame);
    EXPECT_EQ(*t.visits[0].left_frame, left);
    EXPECT_NEAR(t.visits[0].dwell_s, (left - entered) / 10.0, 1e-9);
    EXPECT_DOUBLE_EQ(t.dwell_in("porch"), t.visits[0].dwell_s);
}

TEST(Tracks, LeavingAndReEnteringAnAreaAreTwoStaysOfOneTrack)
{
    Walker w;
    const auto there = straight({0.1, 0.6}, {0.9, 0.6}, 0.0, 8.0);
    const auto back = straight({0.9, 0.6}, {0.3, 0.6}, 8.0, 14.0);
    w.box = [=](double t) { return t < 8.0 ? there(t) : back(t); };
    SceneOptions o;
    o.duration_s = 15.0;
    o.jitter = 0.02;
    const auto pictures = scene({w}, o);
    const auto tracks = run_tracker(pictures, {area("gate", 0.4, 0.6), area("yard", 0.0, 0.2)});
    ASSERT_EQ(tracks.size(), 1u);
    const auto &v = tracks[0].visits;
    ASSERT_EQ(v.size(), 3u);
    // The walk started inside the yard: entered on the first sighting, left at x = 0.2.
    EXPECT_EQ(v[0].area_id, "yard");
    EXPECT_EQ(v[0].entered_frame, tracks[0].first_frame());
    EXPECT_NEAR(*v[0].left_s, 1.0, 0.15);
    EXPECT_EQ(v[1].area_id, "gate");
    EXPECT_EQ(v[2].area_id, "gate");
    EXPECT_NEAR(v[1].entered_s, 3.0, 0.15);
    EXPECT_NEAR(*v[1].left_s, 5.0, 0.15);
    EXPECT_NEAR(v[2].entered_s, 11.0, 0.15);
    EXPECT_NEAR(*v[2].left_s, 13.0, 0.15);
    EXPECT_NEAR(tracks[0].dwell_in("gate"), 4.0, 0.3);
}

TEST(Tracks, AnObjectThatLeavesThePictureAndComesBackLaterIsANewTrack)
{
    Walker w;
    const auto first = straight({0.3, 0.7}, {0.95, 0.7}, 0.0, 4.0, 0.2, 4.0);
    const auto second = straight({0.95, 0.7}, {0.3, 0.7}, 10.0, 14.0);
    w.box = [=](double t) { return t <= 4.0 ? first(t) : second(t); };
    SceneOptions o;
    o.duration_s = 15.0;
    const auto tracks = run_tracker(scene({w}, o));
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].direction, track_direction::LEFT_TO_RIGHT);
    EXPECT_EQ(tracks[1].direction, track_direction::RIGHT_TO_LEFT);
    EXPECT_EQ(tracks[0].number, 1);
    EXPECT_EQ(tracks[1].number, 2);
    EXPECT_NEAR(tracks[1].first_s(), 10.0, 1e-9);
}

// Someone walks out at the right edge and, half a second later, someone else dressed the same
// comes in there going the other way: the first track ended when its person left (last seen at
// the edge), so the newcomer is a track of its own, not the first one turned round.
TEST(Tracks, WhoComesInWhereAnotherJustLeftIsSomeoneElse)
{
    Walker out;
    out.box = straight({0.4, 0.7}, {0.97, 0.7}, 0.0, 5.0, 0.2, 5.0);
    Walker in;
    in.box = straight({0.97, 0.71}, {0.4, 0.71}, 5.5, 10.5);
    SceneOptions o;
    o.duration_s = 12.0;
    std::vector<std::vector<int>> truth;
    const auto pictures = scene({out, in}, o, &truth);
    const auto tracks = run_tracker(pictures);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(identities_kept(tracks, pictures, truth, 2));
    EXPECT_EQ(tracks[0].direction, track_direction::LEFT_TO_RIGHT);
    EXPECT_EQ(tracks[0].last_frame(), 50);
    EXPECT_EQ(tracks[1].direction, track_direction::RIGHT_TO_LEFT);
    EXPECT_EQ(tracks[1].first_frame(), 55);
}

TEST(Tracks, APersonAndACarSideBySideNeverShareATrack)
{
    Walker person;
    person.box = straight({0.2, 0.7}, {0.8, 0.7}, 0.0, 6.0);
    Walker car;
    car.class_name = "car";
    car.box = straight({0.25, 0.72}, {0.85, 0.72}, 0.0, 6.0, 0.22);
    SceneOptions o;
    o.duration_s = 7.0;
    std::vector<std::vector<int>> truth;
    const auto pictures = scene({person, car}, o, &truth);
    const auto tracks = run_tracker(pictures);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(identities_kept(tracks, pictures, truth, 2));
}

// A false detection seen on one picture only is no track.
TEST(Tracks, OneSightingAloneIsNoTrack)
{
    Walker flash;
    flash.box = straight({0.5, 0.5}, {0.5, 0.5}, 1.0, 1.0, 0.2, 1.05);
    SceneOptions o;
    o.duration_s = 3.0;
    EXPECT_TRUE(run_tracker(scene({flash}, o)).empty());
}

// Two people cross on the walkway, their boxes overlapping, the nearer hiding the other from the
// detector for a moment: how often each keeps its own track, over crossings of every angle and
// pace, with the detector on every picture and at one picture a second (its default), dressed
// alike and differently.
TEST(Tracks, IdentitiesAreKeptThroughCrossingsInMostCases)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Setting
    {
        const char *name;
        int detector_every;
        bool alike;
        double at_least;
    };
    for (const Setting &s : {Setting{"every picture, dressed differently", 1, false, 0.95},
                             Setting{"every picture, dressed alike", 1, true, 0.85},
                             Setting{"1 a second, dressed differently", 10, false, 0.85},
                             Setting{"1 a second, dressed alike", 10, true, 0.7}}) {
        int kept = 0;
        constexpr int CROSSINGS = 100;
        for (int i = 0; i < CROSSINGS; ++i) {
            const double y1 = 0.55 + 0.3 * unit(rng);
            const double y2 = y1 + (unit(rng) - 0.5) * 0.1;
            const double dy = (unit(rng) - 0.5) * 0.4;
            const double d1 = 6.0 + 6.0 * unit(rng); // seconds to cross the picture
            const double d2 = 6.0 + 6.0 * unit(rng);
            Walker a;
            a.box = straight({0.05, y1 - dy / 2}, {0.95, y1 + dy / 2}, 0.5, 0.5 + d1);
            a.appearance = dressed(3, 7);
            Walker b;
            b.box = straight({0.95, y2 + dy / 2}, {0.05, y2 - dy / 2}, 0.5, 0.5 + d2);
            b.appearance = s.alike ? dressed(3, 7) : dressed(6, 0);
            SceneOptions o;
            o.duration_s = 0.5 + std::max(d1, d2);
            o.detector_every = s.detector_every;
            o.jitter = 0.03;
            o.occlusion = 0.6;
            o.seed = static_cast<unsigned>(i + 1);
            std::vector<std::vector<int>> truth;
            const auto pictures = scene({a, b}, o, &truth);
            kept += identities_kept(run_tracker(pictures), pictures, truth, 2) ? 1 : 0;
        }
        const double rate = static_cast<double>(kept) / CROSSINGS;
        std::printf("crossings, detector %s: identities kept in %d of %d (%.0f%%)\n", s.name, kept,
                    CROSSINGS, rate * 100.0);
        EXPECT_GE(rate, s.at_least) << s.name;
    }
}

struct DirectionCase
{
    std::array<double, 2> from, to;
    const char *expected;
};

class Direction : public ::testing::TestWithParam<DirectionCase>
{
};

TEST_P(Direction, IsTheAxisItMovedMostAlong)
{
    const auto box = straight(GetParam().from, GetParam().to, 0.0, 1.0);
    const std::vector<TrackPoint> points = {{0, 0.0, *box(0.0), 0.5f}, {10, 1.0, *box(1.0), 0.5f}};
    EXPECT_EQ(travel_direction(points, 4.0 / 3.0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Direction,
    ::testing::Values(DirectionCase{{0.1, 0.5}, {0.6, 0.6}, track_direction::LEFT_TO_RIGHT},
                      DirectionCase{{0.6, 0.5}, {0.1, 0.3}, track_direction::RIGHT_TO_LEFT},
                      DirectionCase{{0.5, 0.3}, {0.55, 0.9}, track_direction::TOP_TO_BOTTOM},
                      DirectionCase{{0.5, 0.9}, {0.45, 0.3}, track_direction::BOTTOM_TO_TOP},
                      // Less than half its height (0.2) and a twentieth of the picture.
                      DirectionCase{{0.5, 0.5}, {0.53, 0.52}, track_direction::STATIONARY}));

// ---- Colours -----------------------------------------------------------------------------------

TEST(Colours, NamedFromTheCoarsePalette)
{
    const std::vector<std::pair<cv::Vec3b, const char *>> cases = {
        {{20, 20, 20}, "black"},   {{128, 128, 128}, "grey"}, {{240, 240, 240}, "white"},
        {{30, 30, 200}, "red"},    {{0, 140, 255}, "orange"}, {{0, 230, 230}, "yellow"},
        {{40, 170, 40}, "green"},  {{200, 80, 30}, "blue"},   {{160, 40, 120}, "purple"},
        {{180, 130, 255}, "pink"}, {{30, 70, 120}, "brown"},  {{120, 60, 20}, "blue"}};
    for (const auto &[bgr, name] : cases)
        EXPECT_EQ(colour_name(bgr), name)
            << int(bgr[0]) << "," << int(bgr[1]) << "," << int(bgr[2]);
}

// A person in a red top and blue trousers in front of a grey wall, the box a little wider than
// the body: the dominant colours are the clothes', not the wall's or the skin's.
TEST(Colours, APersonsUpperAndLowerColoursAreTheirClothes)
{
    cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(128, 128, 128));
    const cv::Rect body(140, 60, 40, 120);
    cv::rectangle(picture, cv::Rect(150, 60, 20, 20), cv::Scalar(120, 150, 210), cv::FILLED);
    cv::rectangle(picture, cv::Rect(146, 80, 28, 45), cv::Scalar(30, 30, 200), cv::FILLED);
    cv::rectangle(picture, cv::Rect(148, 125, 24, 55), cv::Scalar(200, 80, 30), cv::FILLED);
    Sighting s;
    s.class_name = "person";
    s.box = {body.x / 320.0f, body.y / 240.0f, body.br().x / 320.0f, body.br().y / 240.0f};
    describe_sighting(picture, s);
    EXPECT_EQ(s.upper_colour, "red");
    EXPECT_EQ(s.lower_colour, "blue");
    ASSERT_EQ(s.appearance.size(), APPEARANCE_BINS);
    EXPECT_GT(appearance_similarity(s.appearance, dressed(3, 7)), 0.8);
    EXPECT_LT(appearance_similarity(s.appearance, dressed(6, 0)), 0.3);

    // The track takes the colours most of its sightings had.
    Walker w;
    w.box = straight({0.2, 0.7}, {0.6, 0.7}, 0.0, 3.0);
    SceneOptions o;
    o.duration_s = 3.0;
    auto pictures = scene({w}, o);
    for (std::size_t i = 0; i < pictures.size(); ++i)
        for (auto &sight : pictures[i].sightings) {
            sight.upper_colour = i % 4 == 0 ? "grey" : "red";
            sight.lower_colour = "blue";
        }
    RunTracking run;
    for (const auto &p : pictures)
        run.add(p);
    const VideoTracks made = run.finish("video", {}, {});
    ASSERT_EQ(made.tracks.size(), 1u);
    EXPECT_EQ(made.tracks[0].upper_colour, "red");
    EXPECT_EQ(made.tracks[0].lower_colour, "blue");
    EXPECT_TRUE(made.detector_ran);
    ASSERT_EQ(made.incidents.size(), 1u);
    EXPECT_EQ(made.incidents[0].track_ids, std::vector<std::string>{made.tracks[0].id});
}

// The case's own settings make a video's incidents again from its firing pictures, with its
// events in the case as key frames.
TEST(Incidents, RemadeWithTheCasesSettings)
{
    Project project;
    auto video = std::make_shared<VideoFile>();
    project.add_video(video);
    auto event = std::make_shared<Event>();
    event->video_id = video->id;
    event->frame = 50;
    project.add_event(event);
    auto tracks = std::make_shared<VideoTracks>();
    tracks->video_id = video->id;
    // Two bursts 2 s apart: one incident at the defaults, two at a gap of 1 s.
    tracks->firing = {{10, 1.0, 30, 3.0, 3.1, {"motion"}, {}},
                      {51, 5.1, 70, 7.0, 7.1, {"motion"}, {}}};
    tracks->incidents = build_incidents(tracks->firing, {}, {50}, {});
    ASSERT_EQ(tracks->incidents.size(), 1u);
    project.tracks[video->id] = tracks;
    project.is_modified = false;

    ASSERT_TRUE(remake_incidents(project, video->id));
    EXPECT_FALSE(project.is_modified) << "the defaults give what is stored, with key frame 50";
    project.settings[INCIDENT_SETTINGS_KEY] = IncidentSettings{1.0, 1.0}.to_json();
    ASSERT_TRUE(remake_incidents(project, video->id));
    EXPECT_TRUE(project.is_modified);
    const auto &remade = project.tracks.at(video->id)->incidents;
    ASSERT_EQ(remade.size(), 2u);
    EXPECT_EQ(remade[0].key_frames, std::vector<std::int64_t>{10});
    EXPECT_EQ(remade[1].start_frame, 51);
    EXPECT_EQ(project.tracks.at(video->id)->settings, (IncidentSettings{1.0, 1.0}));
    EXPECT_FALSE(remake_incidents(project, "another video"));
}
