/*
 * Checks how a track answers questions about its boxes and area visits, and how the tracks of a
 * case travel through a separate file beside the case file. The helpers build one track, wrap it
 * in the results of one video and make a case holding that video. The tests save the case, load it
 * again and compare the tracks file with its recorded hash and with text regenerated from the
 * loaded tracks. Damaged files are tried last, one text per run.
 */
#include <gtest/gtest.h>

#include "core/case_integrity.h"
#include "core/case_tracks.h"
#include "core/fingerprint.h"
#include "core/project.h"
#include "support/test_support.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

// The sightings are unevenly spaced, on frames 10, 20 and 40, which leaves gaps to interpolate
// across.
Track walking_track()
{
    Track t;
    t.id = "track-a";
    t.number = 1;
    t.class_name = "person";
    t.direction = track_direction::LEFT_TO_RIGHT;
    t.upper_colour = "red";
    t.lower_colour = "blue";
    t.points = {{10, 1.0, {0.1f, 0.4f, 0.2f, 0.8f}, 0.7f},
                {20, 2.0, {0.3f, 0.4f, 0.4f, 0.8f}, 0.6f},
                {40, 4.0, {0.7f, 0.5f, 0.8f, 0.9f}, 0.65f}};
    AreaVisit door;
    door.area_id = "door";
    door.area_name = "Door";
    door.entered_frame = 20;
    door.entered_s = 2.0;
    door.left_frame = 40;
    door.left_s = 4.0;
    door.dwell_s = 2.0;
    // The second visit to the same area has no leaving frame or time, yet carries a dwell of its
    // own, so optional fields and summing over visits are both exercised.
    AreaVisit again = door;
    again.entered_frame = 50;
    again.entered_s = 5.0;
    again.left_frame.reset();
    again.left_s.reset();
    again.dwell_s = 0.5;
    t.visits = {door, again};
    return t;
}

VideoTracksPtr sample_tracks(const std::string &video_id)
{
    auto v = std::make_shared<VideoTracks>();
    v->video_id = video_id;
    v->detector_ran = true;
    v->source = {{"run", "window"}};
    v->firing = {{10, 1.0, 40, 4.0, 4.1, {"rfdetr"}, {"person"}}};
    Incident i;
    i.id = "incident-1";
    i.number = 1;
    i.start_frame = 10;
    i.start_s = 1.0;
    i.end_frame = 40;
    i.end_s = 4.1;
    i.key_frames = {10, 40};
    i.types = {"rfdetr"};
    i.classes = {"person"};
    // Must match the id set in walking_track, as the incident refers to its tracks by id.
    i.track_ids = {"track-a"};
    v->incidents = {i};
    v->tracks = {walking_track()};
    return v;
}

// The video file itself is never created; saving and loading the case work without it. The id is
// handed back because tracks are keyed by it.
std::unique_ptr<Project> case_with_video(const fs::path &folder, std::string *video_id)
{
    auto p = std::make_unique<Project>();
    p->file_path = (folder / "case.vtvproj").string();
    auto v = std::make_shared<VideoFile>();
    v->path = (folder / "walkway.avi").string();
    v->name = "walkway.avi";
    p->add_video(v);
    *video_id = v->id;
    return p;
}

} // namespace

TEST(Track, BoxesBetweenSightingsAreInterpolatedByPictureAndNoneOutsideTheSpan)
{
    const Track t = walking_track();
    ASSERT_TRUE(t.box_at(10));
    EXPECT_EQ(*t.box_at(20), t.points[1].box);
    // Left is (0.3 + 0.7) / 2 = 0.5 and bottom is (0.8 + 0.9) / 2 = 0.85.
    const NormBox mid = *t.box_at(30); // halfway between the sightings on 20 and 40
    EXPECT_FLOAT_EQ(mid.left, 0.5f);
    EXPECT_FLOAT_EQ(mid.bottom, 0.85f);
    EXPECT_FALSE(t.box_at(9));
    EXPECT_FALSE(t.box_at(41));
    // The result points into the track's own points, so it lasts only as long as they stay in
    // place. Unlike box_at, a frame between sightings gives null.
    EXPECT_EQ(t.point_on(20), &t.points[1]);
    EXPECT_EQ(t.point_on(30), nullptr);
    // Both visits count, the unfinished one too: 2.0 + 0.5 = 2.5. An area without visits gives
    // zero.
    EXPECT_DOUBLE_EQ(t.dwell_in("door"), 2.5);
    EXPECT_DOUBLE_EQ(t.dwell_in("yard"), 0.0);
}

TEST(TracksFile, SavedWithTheCaseReadBackWithItAndNamedInTheSaveRecord)
{
    test::TempDir dir;
    std::string video_id;
    auto p = case_with_video(dir.path(), &video_id);
    p->tracks[video_id] = sample_tracks(video_id);
    ASSERT_TRUE(p->save());
    const std::string path = tracks_file_path(*p->file_path);
    ASSERT_TRUE(fs::is_regular_file(path));
    // The hash kept in the project covers the exact bytes on disk, and the save record repeats it.
    EXPECT_EQ(p->tracks_sha256, sha256_hex(test::read_file(path)));
    const Json saved = case_saved_details(*p, *p->file_path, "save");
    EXPECT_EQ(saved["tracks_file"]["sha256"], p->tracks_sha256);

    auto loaded = Project::load(*p->file_path);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->tracks_problem.empty());
    EXPECT_EQ(loaded->tracks_sha256, p->tracks_sha256);
    ASSERT_EQ(loaded->tracks.count(video_id), 1u);
    // Written again from what was read, the file is the same: nothing is lost or changed.
    EXPECT_EQ(tracks_file_text(loaded->tracks), test::read_file(path));
    const Track &t = loaded->tracks.at(video_id)->tracks.at(0);
    EXPECT_EQ(t.visits.size(), 2u);
    // The unfinished visit must come back without a leaving frame, not with frame 0.
    EXPECT_FALSE(t.visits[1].left_frame);
    EXPECT_EQ(t.upper_colour, "red");

    // A video removed takes its tracks with it, and the next save says so in the file.
    loaded->remove_video(video_id);
    EXPECT_TRUE(loaded->tracks.empty());
    ASSERT_TRUE(loaded->save());
    EXPECT_TRUE(read_tracks_file(path).tracks.empty());
}

TEST(TracksFile, ACaseWithoutTracksWritesNoFile)
{
    test::TempDir dir;
    std::string video_id;
    auto p = case_with_video(dir.path(), &video_id);
    ASSERT_TRUE(p->save());
    EXPECT_FALSE(fs::exists(tracks_file_path(*p->file_path)));
    EXPECT_FALSE(case_saved_details(*p, *p->file_path, "save").contains("tracks_file"));
}

// The parameter is the whole text of the tracks file.
class DamagedTracksFile : public ::testing::TestWithParam<const char *>
{
};

// A file that cannot be read opens the case without tracks, says why, and is never replaced by
// a save (what it holds may still be recovered).
TEST_P(DamagedTracksFile, OpensTheCaseSaysWhyAndIsLeftAlone)
{
    test::TempDir dir;
    std::string video_id;
    auto p = case_with_video(dir.path(), &video_id);
    ASSERT_TRUE(p->save());
    const std::string path = tracks_file_path(*p->file_path);
    // Written after the save, since a case without tracks leaves no such file of its own.
    test::write_file(path, GetParam());

    auto loaded = Project::load(*p->file_path);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->tracks_problem.empty());
    EXPECT_TRUE(loaded->tracks.empty());
    // Gives the save something to write; with no tracks, an untouched file would prove little.
    loaded->tracks[video_id] = sample_tracks(video_id);
    ASSERT_TRUE(loaded->save());
    EXPECT_EQ(test::read_file(path), GetParam());
}

// In order: text cut short, another format name, version 99, a track with no points, and an entry
// keyed x whose video_id is y.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedTracksFile,
    ::testing::Values(
        "{\"format\": \"vtcasemire-tracks\", \"version\": 1, \"videos\": {",
        "{\"format\": \"something else\", \"version\": 1, \"videos\": {}}",
        "{\"format\": \"vtcasemire-tracks\", \"version\": 99, \"videos\": {}}",
        "{\"format\": \"vtcasemire-tracks\", \"version\": 1, \"videos\": {\"x\": "
        "{\"video_id\": \"x\", \"firing\": [], \"incidents\": [], \"tracks\": "
        "[{\"id\": \"t\", \"number\": 1, \"class\": \"person\", \"points\": [], "
        "\"visits\": []}]}}}",
        "{\"format\": \"vtcasemire-tracks\", \"version\": 1, \"videos\": {\"x\": "
        "{\"video_id\": \"y\", \"firing\": [], \"incidents\": [], \"tracks\": []}}}"));
