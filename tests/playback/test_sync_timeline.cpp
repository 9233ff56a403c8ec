#include <algorithm>
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "core/custody_log.h"
#include "playback/clock_sources.h"
#include "playback/media_tags.h"
#include "playback/sync_timeline.h"
#include "support/media_fixtures.h"
#include "support/sync_clips.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;

namespace {

// The picture each clip shows at an instant, worked out from how the clip was made (not from its
// index): the last picture whose own time lies at or before the instant, while the instant is
// before the end of the last picture.
struct Expected
{
    int clip = -1;
    int frame = -1;
};

// `ends`: how long each clip's footage lasts, from its last picture's duration as the file states
// it (a variable-rate file's last picture has no next one to measure it by).
std::optional<Expected> expected_at(const std::vector<SyncClip> &clips,
                                    const std::vector<double> &ends, int camera, double t_ms)
{
    std::optional<Expected> best;
    double best_start = -1e300;
    for (int i = 0; i < static_cast<int>(clips.size()); ++i) {
        const SyncClip &c = clips[static_cast<std::size_t>(i)];
        if (c.camera != camera)
            continue;
        const double local = (t_ms - c.start_ms) / 1000.0;
        if (local < 0 || local >= ends[static_cast<std::size_t>(i)] || c.start_ms < best_start)
            continue;
        int n = 0;
        while (n + 1 < c.spec.frame_count && clip_frame_time(c.spec, n + 1) <= local)
            ++n;
        best = Expected{i, n};
        best_start = c.start_ms;
    }
    return best;
}

// Every picture start of every clip, ms after the origin, ascending.
std::vector<double> all_picture_starts(const std::vector<SyncClip> &clips)
{
    std::vector<double> out;
    for (const SyncClip &c : clips)
        for (int n = 0; n < c.spec.frame_count; ++n)
            out.push_back(c.start_ms + clip_frame_time(c.spec, n) * 1000.0);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end(),
                          [](double a, double b) { return std::abs(a - b) < 0.01; }),
              out.end());
    return out;
}

class SyncTimelineScene : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        sources_ = sync_scene_sources(&error);
        ASSERT_FALSE(sources_.empty()) << error;
        const SyncTimelineBuild build = build_sync_timeline(sources_);
        ASSERT_TRUE(build.timeline);
        ASSERT_TRUE(build.problems.empty()) << build.problems.front();
        timeline_ = build.timeline;
        clips_ = sync_scene_clips();
    }

    // The clip a tile's segment came from.
    int clip_of(int camera, const TilePicture &p) const
    {
        const std::string &id =
            timeline_->camera(camera).segments[static_cast<std::size_t>(p.segment)].video_id;
        return std::stoi(id.substr(1));
    }

    std::vector<SyncCameraSource> sources_;
    SyncTimelinePtr timeline_;
    std::vector<SyncClip> clips_;
};

} // namespace

TEST_F(SyncTimelineScene, EachCameraShowsItsOwnPictureAtOrBeforeTheInstant)
{
    // Each clip ends one picture duration after its last picture starts: a nominal one, or the
    // longer one its timing pattern gives.
    std::vector<double> ends(clips_.size());
    for (int camera = 0; camera < 3; ++camera)
        for (const SyncSegment &s : timeline_->camera(camera).segments) {
            const std::size_t k = static_cast<std::size_t>(std::stoi(s.video_id.substr(1)));
            const ClipSpec &spec = clips_[k].spec;
            const double last = clip_frame_time(spec, spec.frame_count - 1);
            EXPECT_GE(s.end_seconds, last + 1.0 / spec.fps() - 1e-3);
            EXPECT_LE(s.end_seconds, clip_frame_time(spec, spec.frame_count) + 1e-3);
            ends[k] = s.end_seconds;
        }
    // Every 7 ms from before the first picture to after the last, a step that falls on and between
    // the pictures of all three rates.
    int checked_present = 0;
    int checked_absent = 0;
    for (double t = -100.0; t <= 6200.0; t += 7.0) {
        for (int camera = 0; camera < 3; ++camera) {
            const auto want = expected_at(clips_, ends, camera, t);
            const auto got = timeline_->picture_at(camera, SYNC_ORIGIN_MS + t);
            ASSERT_EQ(want.has_value(), got.has_value()) << "camera " << camera << " at " << t;
            if (!want) {
                ++checked_absent;
                continue;
            }
            ++checked_present;
            EXPECT_EQ(clip_of(camera, *got), want->clip) << "camera " << camera << " at " << t;
            EXPECT_EQ(got->frame, want->frame) << "camera " << camera << " at " << t;
            // The tile's times are its picture's own: its file time, and that time on the clock.
            const SyncClip &clip = clips_[static_cast<std::size_t>(want->clip)];
            EXPECT_NEAR(got->file_seconds, clip_frame_time(clip.spec, want->frame), 1e-3);
            EXPECT_NEAR(got->wall_ms, SYNC_ORIGIN_MS + clip.start_ms + got->file_seconds * 1000.0,
                        1e-3);
            EXPECT_LE(got->wall_ms, SYNC_ORIGIN_MS + t);
        }
    }
    // The scene has footage and gaps for every camera.
    EXPECT_GT(checked_present, 900);
    EXPECT_GT(checked_absent, 500);
}

TEST_F(SyncTimelineScene, StepsVisitEveryPictureOfEveryCameraAndCrossTheGap)
{
    const std::vector<double> starts = all_picture_starts(clips_);
    EXPECT_NEAR(timeline_->first_instant(), SYNC_ORIGIN_MS + starts.front(), 1e-3);
    EXPECT_NEAR(timeline_->last_instant(), SYNC_ORIGIN_MS + starts.back(), 1e-3);

    // Forward from the first picture: each step lands on the next picture start of any camera.
    double at = timeline_->first_instant();
    std::size_t i = 0;
    for (;;) {
        ASSERT_LT(i, starts.size());
        EXPECT_NEAR(at, SYNC_ORIGIN_MS + starts[i], 0.01) << "step " << i;
        const auto next = timeline_->next_instant(at);
        if (!next)
            break;
        // Each camera's picture after the step is one that started at or before the step.
        for (int camera = 0; camera < 3; ++camera)
            if (const auto p = timeline_->picture_at(camera, *next))
                EXPECT_LE(p->wall_ms, *next);
        at = *next;
        ++i;
    }
    EXPECT_EQ(i + 1, starts.size());

    // The gap from the end of the variable-rate clip (3.51 s) to the second recording of camera C
    // (5 s): no camera has footage, and one step forward crosses it.
    const double before_gap = SYNC_ORIGIN_MS + 510.0 + clip_frame_time(clips_[1].spec, 59) * 1000.0;
    const auto across = timeline_->next_instant(before_gap);
    ASSERT_TRUE(across);
    EXPECT_NEAR(*across, SYNC_ORIGIN_MS + 5000.0, 0.01);
    for (int camera = 0; camera < 3; ++camera)
        EXPECT_FALSE(timeline_->picture_at(camera, SYNC_ORIGIN_MS + 4200.0));
    const auto c = timeline_->picture_at(2, *across);
    ASSERT_TRUE(c);
    EXPECT_EQ(clip_of(2, *c), 3);
    EXPECT_EQ(c->frame, 0);

    // And back: each step lands on the previous start, across the gap too.
    for (std::size_t k = starts.size() - 1; k > 0; --k) {
        const auto previous = timeline_->previous_instant(at);
        ASSERT_TRUE(previous);
        EXPECT_NEAR(*previous, SYNC_ORIGIN_MS + starts[k - 1], 0.01) << "back step " << k;
        at = *previous;
    }
    EXPECT_FALSE(timeline_->previous_instant(at));
}

TEST_F(SyncTimelineScene, ChangesDueForPacingAreTheCamerasOwn)
{
    // Camera C's first recording shows picture 3 at 0.43 s; its next change is picture 4, and
    // going backwards the instant below which picture 2 shows is picture 3's start.
    const double t = SYNC_ORIGIN_MS + 430.0;
    const auto next = timeline_->next_change(2, t);
    const auto previous = timeline_->previous_change(2, t);
    ASSERT_TRUE(next && previous);
    EXPECT_NEAR(*next, SYNC_ORIGIN_MS + 205.0 + 4000.0 / 15.0, 0.01);
    EXPECT_NEAR(*previous, SYNC_ORIGIN_MS + 205.0 + 3000.0 / 15.0, 0.01);
    // In its gap, forwards the change is its next recording; backwards, the end of the first.
    const double gap = SYNC_ORIGIN_MS + 3000.0;
    EXPECT_NEAR(*timeline_->next_change(2, gap), SYNC_ORIGIN_MS + 5000.0, 0.01);
    EXPECT_NEAR(*timeline_->previous_change(2, gap), timeline_->camera(2).segments[0].wall_end(),
                0.01);
    EXPECT_FALSE(timeline_->next_change(2, SYNC_ORIGIN_MS + 9000.0));
}

TEST(SyncTimelineDrift, ACameraWhoseClockDriftsIsStretchedOntoTheReference)
{
    // Pictures every second for an hour on a clock that loses 3.6 s an hour.
    FrameIndex index;
    index.time_base = {1, 1000};
    for (int n = 0; n <= 3600; ++n)
        index.timestamps.push_back(n * 1000);
    index.last_duration = 1000;
    VideoClock clock = clock_at("d", 0.0);
    clock.drift_s_per_hour = 3.6;
    SyncTimeline timeline(
        {SyncCamera{"drift", {SyncSegment::from_index("d", "d.mp4", index, clock)}}});
    // The picture taken at 3600 s of file time is shown at 3603.6 s on the reference clock.
    const auto late = timeline.picture_at(0, SYNC_ORIGIN_MS + 3603.6 * 1000.0);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->frame, 3600);
    const auto before = timeline.picture_at(0, SYNC_ORIGIN_MS + 3603.5 * 1000.0);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->frame, 3599);
}

TEST(SyncTimelineBuilding, AFileThatCannotBeIndexedIsNamedAndLeftOut)
{
    TempDir dir;
    const auto junk = random_bytes_file(dir.path(), "junk.mp4", 4096);
    std::string error;
    auto sources = sync_scene_sources(&error);
    ASSERT_FALSE(sources.empty()) << error;
    sources[0].videos.push_back({"junk", junk.string(), clock_at("junk", 100.0)});
    const SyncTimelineBuild build = build_sync_timeline(sources);
    ASSERT_TRUE(build.timeline);
    ASSERT_EQ(build.problems.size(), 1u);
    EXPECT_NE(build.problems[0].find("junk.mp4"), std::string::npos);
    EXPECT_EQ(build.timeline->camera(0).segments.size(), 1u);
    EXPECT_EQ(build.timeline->camera(2).segments.size(), 2u);
}

TEST(CreationTimeTag, TheContainersCreationTimeGivesTheClock)
{
    ClipSpec tagged;
    tagged.frame_count = 10;
    // MP4 keeps whole seconds.
    tagged.extra_args = {"-metadata", "creation_time=2025-03-01T14:05:09.000000Z"};
    std::string error;
    const auto path = make_clip(clip_cache_dir(), tagged, &error);
    ASSERT_FALSE(path.empty()) << error;
    const auto text = media::container_creation_time(path.string());
    ASSERT_TRUE(text);
    const ClockReading r = clock_from_creation_time("v", *text);
    ASSERT_TRUE(r.clock) << r.problem;
    EXPECT_EQ(format_utc_ms(r.clock->start_utc_ms), "2025-03-01T14:05:09.000Z");

    ClipSpec plain;
    plain.frame_count = 10;
    plain.container = "avi";
    plain.codec = "mjpeg";
    const auto untagged = make_clip(clip_cache_dir(), plain, &error);
    ASSERT_FALSE(untagged.empty()) << error;
    EXPECT_FALSE(media::container_creation_time(untagged.string()));
    EXPECT_FALSE(media::container_creation_time("/nonexistent/clip.mp4"));
}

TEST(ClockSources, EachSourceResolvesFromTheCaseLogTheFileOrThePicturesNamed)
{
    TempDir dir;
    std::string error;
    ClipSpec spec;
    spec.fps_num = 25;
    spec.frame_count = 60;
    const auto clip = make_clip(clip_cache_dir(), spec, &error);
    ASSERT_FALSE(clip.empty()) << error;
    const std::string case_file = (dir.path() / "case.vtvproj").string();
    const CustodyLog log = CustodyLog::for_project(case_file);
    ASSERT_TRUE(log.append(custody_action::RECORDER_IMPORT,
                           parse_json(R"({"video_id": "v1", "covered": {"start_utc":
                               "2026-12-14T08:00:00Z"}, "clock_offset_ms": 1500})"))
                    .ok);
    ASSERT_TRUE(log.append(custody_action::RECORDER_IMPORT,
                           parse_json(R"({"video_id": "other", "covered": {"start_utc":
                               "2020-01-01T00:00:00Z"}, "clock_offset_ms": 0})"))
                    .ok);

    ClockRequest request;
    request.video_id = "v1";
    request.path = clip.string();
    request.case_file = case_file;
    request.source = ClockSource::RecorderImport;
    auto r = resolve_clock(request);
    ASSERT_TRUE(r.clock) << r.problem;
    EXPECT_EQ(format_utc_ms(r.clock->start_utc_ms), "2026-12-14T07:59:58.500Z");
    EXPECT_EQ(r.clock->evidence["record_seq"], 1);
    request.video_id = "nobody";
    EXPECT_FALSE(resolve_clock(request).clock);

    // Picture 50 of the 25 fps clip is 2 s in: its typed time puts the start 2 s earlier.
    request.video_id = "v1";
    request.source = ClockSource::Typed;
    request.typed_text = "2025-03-01 15:00:02";
    request.zone = "Europe/Berlin";
    request.frame = 50;
    r = resolve_clock(request);
    ASSERT_TRUE(r.clock) << r.problem;
    EXPECT_EQ(format_utc_ms(r.clock->start_utc_ms), "2025-03-01T14:00:00.000Z");
    EXPECT_EQ(r.clock->evidence["frame"], 50);
    request.frame = 60;
    EXPECT_FALSE(resolve_clock(request).clock);

    // The same moment is picture 30 of the reference and picture 5 of this video.
    request.source = ClockSource::ReferenceEvent;
    request.reference_path = clip.string();
    request.reference = clock_at("ref", 0.0);
    request.reference->video_id = "ref";
    request.marks = {{30, 5}};
    r = resolve_clock(request);
    ASSERT_TRUE(r.clock) << r.problem;
    EXPECT_NEAR(r.clock->start_utc_ms, SYNC_ORIGIN_MS + 1200.0 - 200.0, 1e-3);
}
