/*
 * Tests the path of an analysis run from a detector hit to an event stored in a case. The
 * collector tests feed frame numbers to `collect_event`, which either records an event, with a
 * thumbnail if there is a frame and a folder, or returns nothing while that type is cooling down.
 * The builder tests turn per-analytic settings into an `AnalysisConfig`, which then needs the
 * frame size before a mask can be made and can be exported for the stream engine. The results
 * tests store, replace or discard events in a `Project`; discarding and replacing hand back a
 * cleanup object that deletes files only when it is run. Temporary folders stand in for the case
 * on disk.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "analysis/config_builder.h"
#include "analysis/event_collector.h"
#include "core/analysis_results.h"
#include "core/identity.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using casemire::AnalysisConfig;
using casemire::AnalyticConfig;
using casemire::AnalyticsConfigMap;
using casemire::ConfigBuilder;
using casemire::Event;
using casemire::EventCollector;
using casemire::EventCollectorConfig;
using casemire::Json;
using casemire::VideoFile;
using casemire::test::TempDir;

// The id is left as `VideoFile` sets it. Tests that put two of these videos in one project rely on
// the ids being different, since events are looked up by video id.
VideoFile video()
{
    VideoFile v;
    v.name = "cam1.mp4";
    v.path = "/footage/cam1.mp4";
    return v;
}

// ---- Event collector ----------------------------------------------------------------------------

struct CooldownCase
{
    // Hits are fed to one collector in this order as frame and type; `recorded` lists those that
    // should come back as events, in the same order.
    std::vector<std::pair<int, std::string>> hits;
    std::vector<std::pair<int, std::string>> recorded;
};

class CollectorCooldown : public ::testing::TestWithParam<CooldownCase>
{
};

// `collect_event` returns an empty optional for a dropped hit, so only the accepted ones reach
// `recorded`. The count is compared as well, so that a hit reported as dropped cannot still have
// been stored.
TEST_P(CollectorCooldown, RecordsOnlyHitsPastTheCooldownOfTheirType)
{
    EventCollector collector(video(), 30.0);
    std::vector<std::pair<int, std::string>> recorded;
    for (const auto &[frame, type] : GetParam().hits)
        if (auto e = collector.collect_event(frame, type))
            recorded.emplace_back(static_cast<int>(e->frame), e->type);
    EXPECT_EQ(recorded, GetParam().recorded);
    EXPECT_EQ(collector.event_count(), static_cast<int>(recorded.size()));
}

// At 30 frames per second the cooldown is 30 frames, and a gap of exactly that length is enough:
// 39 - 10 = 29 is dropped, 40 - 10 = 30 is recorded. Each type has its own cooldown, so "rfdetr"
// at 12 is not held back by "motion" at 10.
INSTANTIATE_TEST_SUITE_P(
    Hits, CollectorCooldown,
    ::testing::Values(
        CooldownCase{{{0, "motion"}}, {{0, "motion"}}},
        CooldownCase{{{10, "motion"}, {39, "motion"}}, {{10, "motion"}}},
        CooldownCase{{{10, "motion"}, {40, "motion"}}, {{10, "motion"}, {40, "motion"}}},
        CooldownCase{{{10, "motion"}, {12, "rfdetr"}}, {{10, "motion"}, {12, "rfdetr"}}},
        // A lower frame number than the last recorded one is dropped too.
        CooldownCase{{{50, "motion"}, {5, "motion"}}, {{50, "motion"}}}));

// Dropped hits must not restart the cooldown. With a hit on every frame, a restart would leave
// frame 1 as the only event; counting from the last recorded hit gives 1, 31, 61 and 91, and the
// next would be 121, past the end of the loop.
TEST(Collector, SteadyHitsAreRecordedEveryCooldownFromTheLastRecordedOne)
{
    EventCollector collector(video(), 30.0);
    for (int f = 1; f <= 100; ++f)
        collector.collect_event(f, "motion");
    std::vector<std::int64_t> frames;
    for (const auto &e : collector.events())
        frames.push_back(e.frame);
    EXPECT_EQ(frames, (std::vector<std::int64_t>{1, 31, 61, 91}));
}

TEST(Collector, FillsTheEventAndCallsBackBeforeReturning)
{
    VideoFile v = video();
    EventCollector collector(v, 25.0);
    std::vector<std::string> seen;
    // The callback pushes into a local vector by reference, and the check right after the call
    // works only because the callback runs before `collect_event` returns. Comparing with a
    // one-element vector also proves that it ran once.
    collector.on_event = [&](const Event &e) { seen.push_back(e.id); };
    const Json meta = {{"scale", {320, 240}}, {"items", Json::array()}};
    const auto e = collector.collect_event(150, "rfdetr", 0.75, std::nullopt, "person", meta);
    ASSERT_TRUE(e);
    EXPECT_EQ(seen, std::vector<std::string>{e->id});
    EXPECT_EQ(e->video_id, v.id);
    // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(e->id.size(), 36u);
    EXPECT_DOUBLE_EQ(e->timestamp, 150 / 25.0);
    EXPECT_EQ(e->subtype, "person");
    EXPECT_DOUBLE_EQ(e->confidence, 0.75);
    EXPECT_EQ(e->metadata, meta);
    EXPECT_TRUE(e->thumbnail.empty());
    EXPECT_FALSE(e->reviewed);

    // A given time wins; a rate that is not positive counts as 30.
    EventCollector zero(v, 0.0);
    // 90 / 30 = 3.0 seconds, so a zero rate never reaches the division.
    EXPECT_DOUBLE_EQ(zero.collect_event(90, "motion")->timestamp, 3.0);
    // Frame 200 is 110 frames after the previous hit, so it is past the cooldown and the result
    // may be dereferenced. Without the given time it would read 200 / 30, about 6.67.
    EXPECT_DOUBLE_EQ(
        zero.collect_event(200, "motion", 0.0, std::nullopt, {}, std::nullopt, 1.25)->timestamp,
        1.25);
}

class CollectorThumbnail : public ::testing::TestWithParam<cv::Size>
{
};

TEST_P(CollectorThumbnail, WritesAJpegOfTheConfiguredSizeWhateverTheFrame)
{
    TempDir dir;
    EventCollectorConfig config;
    config.thumbnail_dir = (dir.path() / "deep" / "thumbnails").string();
    EventCollector collector(video(), 30.0, config);
    // The constructor creates the folder together with its missing parent "deep", before any event
    // arrives.
    EXPECT_TRUE(fs::is_directory(*config.thumbnail_dir));
    const cv::Mat frame(GetParam(), CV_8UC3, cv::Scalar(10, 200, 30));
    const auto e = collector.collect_event(42, "motion", 0.5, frame);
    ASSERT_TRUE(e);
    // The name joins the event id and the frame number, so events on the same frame do not
    // overwrite each other's picture.
    const fs::path expected = fs::path(*config.thumbnail_dir) / ("event_" + e->id + "_42.jpg");
    EXPECT_EQ(e->thumbnail, expected.string());
    const cv::Mat thumb = cv::imread(e->thumbnail);
    ASSERT_FALSE(thumb.empty());
    // The 4:3 frame of 640x480 must also end up as 160x90, so the size does not follow the shape
    // of the input.
    EXPECT_EQ(thumb.size(), cv::Size(160, 90));
    // Row 45, column 80 is the centre of the thumbnail, and channel 1 is green in OpenCV's BGR
    // order. JPEG is lossy, so the value may differ from 200 by up to 6.
    EXPECT_NEAR(thumb.at<cv::Vec3b>(45, 80)[1], 200, 6);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CollectorThumbnail,
                         ::testing::Values(cv::Size(1920, 1080), cv::Size(640, 480)));

TEST(Collector, NoThumbnailWithoutAFrameOrAFolder)
{
    TempDir dir;
    EventCollectorConfig config;
    config.thumbnail_dir = dir.str();
    EventCollector with_dir(video(), 30.0, config);
    EXPECT_TRUE(with_dir.collect_event(1, "motion")->thumbnail.empty());

    EventCollector without_dir(video(), 30.0);
    const cv::Mat frame(90, 160, CV_8UC3, cv::Scalar::all(128));
    EXPECT_TRUE(without_dir.collect_event(1, "motion", 0.0, frame)->thumbnail.empty());
    // The folder belongs to the first collector, which got no frame; it must stay empty, not
    // merely leave the event's path blank.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Collector, AnUnwritableFolderLosesTheThumbnailNotTheEvent)
{
    TempDir dir;
    EventCollectorConfig config;
    config.thumbnail_dir = dir.str();
    EventCollector collector(video(), 30.0, config);
    // The folder is swapped for a plain file only after the constructor has run, so the failure
    // happens while the thumbnail is being saved and not during set-up.
    fs::remove_all(dir.path());
    casemire::test::write_file(dir.path(), "a file where the folder was");
    // Capturing must begin before the hit, as the failure is reported only through the log and the
    // empty thumbnail path.
    casemire::test::LogCapture log;
    const auto e = collector.collect_event(7, "motion", 0.0, cv::Mat(120, 160, CV_8UC3));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->thumbnail.empty());
    EXPECT_TRUE(log.contains("Failed to save thumbnail for frame 7"));
    fs::remove(dir.path());
}

TEST(Collector, QueriesAndClearing)
{
    EventCollector collector(video(), 30.0);
    collector.collect_event(10, "motion");
    collector.collect_event(12, "rfdetr");
    collector.collect_event(50, "motion");
    EXPECT_EQ(collector.get_events_by_type("motion").size(), 2u);
    // Both ends of the range count: the events at 12 and 50 are included, the one at 10 is not.
    EXPECT_EQ(collector.get_events_in_range(12, 50).size(), 2u);
    EXPECT_EQ(collector.get_event_types(), (std::set<std::string>{"motion", "rfdetr"}));
    const Json stats = collector.get_statistics();
    EXPECT_EQ(stats["total_events"], 3);
    EXPECT_EQ(stats["events_by_type"]["motion"], 2);
    EXPECT_EQ(stats["video_name"], "cam1.mp4");
    // The last recorded "motion" is at 50, and 60 - 50 = 10 is less than the 30-frame cooldown.
    // After the reset the same frame is free, while the three events remain until `clear`.
    EXPECT_TRUE(collector.is_blocked(60, "motion"));
    collector.reset_cooldowns();
    EXPECT_FALSE(collector.is_blocked(60, "motion"));
    EXPECT_EQ(collector.event_count(), 3);
    collector.clear();
    EXPECT_EQ(collector.event_count(), 0);
}

// ---- Configuration builder ----------------------------------------------------------------------

AnalyticConfig enabled(std::int64_t threshold = 2000, Json properties = Json::object())
{
    // The threshold is a field of its own beside the free-form properties. A "threshold" among the
    // properties takes precedence in the merged parameters, as the "rfdetr" record with 70 shows
    // further down.
    AnalyticConfig c;
    c.enabled = true;
    c.threshold = threshold;
    c.properties = std::move(properties);
    return c;
}

TEST(Builder, OffersTheDefaultsInTableOrder)
{
    EXPECT_EQ(ConfigBuilder::get_available_analytics(),
              (std::vector<std::string>{"motion", "adaptive", "adaptivemog", "rfdetr"}));
    EXPECT_EQ(ConfigBuilder::get_default_config("adaptive")["accumulator_rate"], 0.2);
    EXPECT_EQ(ConfigBuilder::get_default_config("rfdetr")["model"], "base");
    // An unknown name gives an empty value instead of an error.
    EXPECT_TRUE(ConfigBuilder::get_default_config("nothing").empty());
    // A copy: changing it leaves the table alone.
    Json motion = ConfigBuilder::get_default_config("motion");
    motion["threshold"] = 1;
    EXPECT_EQ(ConfigBuilder::get_default_config("motion")["threshold"], 500);
}

TEST(Builder, TakesEnabledAnalyticsInTheUsersOrderWithMergedParameters)
{
    AnalyticConfig off = enabled();
    off.enabled = false;
    // The order is deliberately not alphabetical: "rfdetr" before "motion" in the result shows
    // that the map keeps insertion order. The disabled record between them must vanish.
    const AnalyticsConfigMap map = {
        {"rfdetr", enabled(2000, {{"threshold", 70}, {"classes", {"person"}}})},
        {"adaptive", off},
        {"motion", enabled(2000, Json::object())},
    };
    ConfigBuilder builder;
    const AnalysisConfig config = builder.build_config(video(), map, std::nullopt, std::nullopt, 5);
    EXPECT_EQ(config.enabled_analytics, (std::vector<std::string>{"rfdetr", "motion"}));
    ASSERT_EQ(config.analytic_configs.size(), 2u);
    const Json &rf = *config.analytic_config("rfdetr");
    // Parameters are layered: the table's defaults, then the record's threshold, then its
    // properties. Here 70 from the properties beats the record's 2000, while "model" comes from
    // the defaults. For "motion", with no properties, 2000 replaces the default 500.
    EXPECT_EQ(rf["threshold"], 70);
    EXPECT_EQ(rf["classes"], Json::array({"person"}));
    EXPECT_EQ(rf["model"], "base");
    EXPECT_EQ(rf["sample_fps"], 1);
    const Json &motion = *config.analytic_config("motion");
    EXPECT_EQ(motion["threshold"], 2000);
    EXPECT_EQ(motion["scale_x"], 320);
    EXPECT_EQ(motion["scale_y"], 240);
    EXPECT_EQ(config.analytic_config("adaptive"), nullptr);
    // It is the record's field that counts here, not the 70 in its properties.
    EXPECT_EQ(config.threshold, 2000); // the first enabled record's own threshold
    EXPECT_EQ(config.trigger_fps, 5);
    EXPECT_FALSE(config.generate_thumbnails);
    EXPECT_EQ(config.video_path, "/footage/cam1.mp4");

    const AnalysisConfig with_dir =
        builder.build_config(video(), {{"motion", enabled(800)}}, std::nullopt, "/case/thumbnails");
    EXPECT_TRUE(with_dir.generate_thumbnails);
    EXPECT_EQ(with_dir.threshold, 800);
    EXPECT_EQ((*with_dir.analytic_config("motion"))["threshold"], 800);
}

TEST(Builder, MasksNeedTheFrameSize)
{
    ConfigBuilder builder;
    AnalysisConfig config = builder.build_config(video(), {{"motion", enabled()}});
    // Without a frame size the call returns quietly and leaves the mask unset.
    builder.generate_mask(config, std::nullopt);
    EXPECT_FALSE(config.mask);

    ConfigBuilder::set_video_metadata(config, 1280, 720, 25.0, 500);
    builder.generate_mask(config, std::nullopt);
    ASSERT_TRUE(config.mask);
    // With no polygons the whole frame is active, so all 921600 pixels are non-zero.
    EXPECT_EQ(cv::countNonZero(*config.mask), 1280 * 720);

    casemire::Polygon left;
    // Points are fractions of the frame, so this rectangle covers the left half, 640 of 1280
    // columns.
    left.points = {{0.0, 0.0}, {0.5, 0.0}, {0.5, 1.0}, {0.0, 1.0}};
    casemire::Polygon line;
    line.points = {{0.9, 0.9}, {1.0, 1.0}};
    builder.generate_mask(config, std::vector<casemire::Polygon>{left, line});
    // The new mask replaces the full one from before; drawing on top of it would leave all pixels
    // active. Half the frame is 460800 pixels, and the 1% margin either way allows for how the
    // polygon's edge is filled.
    const int active = cv::countNonZero(*config.mask);
    EXPECT_GT(active, 1280 * 720 * 0.49);
    EXPECT_LT(active, 1280 * 720 * 0.51);
    EXPECT_EQ(config.mask->at<uchar>(700, 1270), 0); // the two-point polygon adds nothing
}

TEST(Builder, SavedMasksAreRemovedOnCleanUp)
{
    TempDir dir;
    ConfigBuilder builder;
    AnalysisConfig config = builder.build_config(video(), {{"motion", enabled()}});
    ConfigBuilder::set_video_metadata(config, 64, 48, 30.0, 10);
    builder.generate_mask(config, std::nullopt, true, dir.str());
    ASSERT_TRUE(config.mask_file_path);
    EXPECT_EQ(fs::path(*config.mask_file_path).filename(), "mask_" + config.video_id + ".png");
    EXPECT_TRUE(fs::exists(*config.mask_file_path));
    // The call takes no config, so the builder has to remember the files it wrote; use the same
    // builder that made the mask. The config still holds the path afterwards, though the file is
    // gone.
    builder.cleanup_temp_files();
    EXPECT_FALSE(fs::exists(*config.mask_file_path));
}

TEST(Builder, StreamEngineConfiguration)
{
    ConfigBuilder builder;
    AnalysisConfig config =
        builder.build_config(video(), {{"motion", enabled(600)}, {"rfdetr", enabled()}});
    Json out = casemire::create_vtstream_compatible_config(config, "/out");
    EXPECT_EQ(out["trigger"]["analytic"], Json::array({"motion", "rfdetr"}));
    // The first enabled analytic supplies the threshold: 600 from "motion", not the 2000 of
    // "rfdetr".
    EXPECT_EQ(out["trigger"]["threshold"], 600);
    EXPECT_EQ(out["id"], config.video_id.substr(0, 8));
    EXPECT_EQ(out["verbose"], "false");
    EXPECT_EQ(out["output_dir"], "/out");
    config.enabled_analytics.clear();
    config.video_id.clear();
    out = casemire::create_vtstream_compatible_config(config);
    // With nothing enabled the field falls back to the plain string "motion" instead of an array,
    // and an empty video id becomes "video".
    EXPECT_EQ(out["trigger"]["analytic"], "motion");
    EXPECT_EQ(out["id"], "video");
}

// ---- Storing results in the case ----------------------------------------------------------------

TEST(Results, AppendsNewEventsOnceAndMarksTheVideoAnalysed)
{
    casemire::Project project;
    auto v = std::make_shared<VideoFile>(video());
    project.add_video(v);
    // Cleared after `add_video`, so that a set flag below can only come from storing the results.
    project.is_modified = false;
    Event a;
    a.video_id = v->id;
    Event b = a;
    // Copying an event copies its id as well. The new id is the only difference between the two,
    // and it is enough for both to be stored.
    b.id = casemire::new_uuid();
    EXPECT_EQ(casemire::store_analysis_results(project, v->id, {a, b}), 2);
    EXPECT_TRUE(v->analyzed);
    EXPECT_TRUE(project.is_modified);
    // Delivered again: nothing twice.
    EXPECT_EQ(casemire::store_analysis_results(project, v->id, {a, b}), 0);
    EXPECT_EQ(project.events.size(), 2u);

    // A run without events marks the video analysed and leaves the case unmodified.
    auto w = std::make_shared<VideoFile>(video());
    project.add_video(w);
    project.is_modified = false;
    EXPECT_EQ(casemire::store_analysis_results(project, w->id, {}), 0);
    EXPECT_TRUE(w->analyzed);
    EXPECT_FALSE(project.is_modified);
}

} // namespace

namespace {

TEST(Results, DiscardingACancelledRunRemovesItsThumbnailsInsideTheCaseOnly)
{
    casemire::test::TempDir dir;
    casemire::Project project;
    // Set before `thumbnails_dir()` is called, as its optional result is dereferenced without a
    // check.
    project.file_path = (dir.path() / "case.vtvproj").string();
    auto v = std::make_shared<VideoFile>(video());
    project.add_video(v);
    const fs::path thumbs = *project.thumbnails_dir();
    fs::create_directories(thumbs);
    Event stored;
    stored.video_id = v->id;
    stored.thumbnail = (thumbs / "stored.jpg").string();
    casemire::test::write_file(stored.thumbnail, "x");
    project.add_event(std::make_shared<Event>(stored));
    Event partial;
    partial.thumbnail = (thumbs / "partial.jpg").string();
    casemire::test::write_file(partial.thumbnail, "x");
    Event outside;
    // This file sits beside the case file, not in its thumbnail folder. Its event is handed over
    // for discarding like the others, yet the file must survive the cleanup.
    outside.thumbnail = (dir.path() / "outside.jpg").string();
    casemire::test::write_file(outside.thumbnail, "x");

    // A failed run: only its own thumbnails go; the video keeps its stored events and stays
    // analysed.
    v->analyzed = true;
    Event failed_partial;
    failed_partial.thumbnail = (thumbs / "failed.jpg").string();
    casemire::test::write_file(failed_partial.thumbnail, "x");
    // The last argument separates the two cases: false keeps the video's stored events, true drops
    // them too.
    const casemire::ThumbnailCleanup failed =
        casemire::discard_analysis_results(project, v->id, {failed_partial}, false);
    EXPECT_EQ(project.get_events_for_video(v->id).size(), 1u);
    EXPECT_TRUE(v->analyzed);
    // The files are left for the caller (a worker) until it runs the cleanup.
    EXPECT_TRUE(fs::exists(failed_partial.thumbnail));
    failed.run();
    EXPECT_FALSE(fs::exists(failed_partial.thumbnail));
    EXPECT_TRUE(fs::exists(stored.thumbnail));

    // A stopped run: its thumbnails and the video's stored events go, and with them the mark
    // of an analysed video (it would read as examined with nothing found); the case changed.
    v->analyzed = true;
    project.is_modified = false;
    const casemire::ThumbnailCleanup cleanup =
        casemire::discard_analysis_results(project, v->id, {partial, outside}, true);
    EXPECT_TRUE(project.get_events_for_video(v->id).empty());
    EXPECT_FALSE(v->analyzed);
    EXPECT_TRUE(project.is_modified);
    cleanup.run();
    // This event was not passed in; its file goes because the stored events of the video were
    // dropped.
    EXPECT_FALSE(fs::exists(stored.thumbnail));
    EXPECT_FALSE(fs::exists(partial.thumbnail));
    EXPECT_TRUE(fs::exists(outside.thumbnail));
}

TEST(Results, ACompletedRunReplacesTheEarlierEventsOfItsVideoOnly)
{
    casemire::test::TempDir dir;
    casemire::Project project;
    project.file_path = (dir.path() / "case.vtvproj").string();
    auto v = std::make_shared<VideoFile>(video());
    auto w = std::make_shared<VideoFile>(video());
    project.add_video(v);
    project.add_video(w);
    const fs::path thumbs = *project.thumbnails_dir();
    fs::create_directories(thumbs);
    // Writes a real file for each event, so that the checks after the cleanup can tell a deleted
    // thumbnail from one that was kept.
    const auto stored_event = [&](const casemire::VideoPtr &of, const std::string &name) {
        auto e = std::make_shared<Event>();
        e->video_id = of->id;
        e->thumbnail = (thumbs / name).string();
        casemire::test::write_file(e->thumbnail, "x");
        project.add_event(e);
        return e;
    };
    const casemire::EventPtr earlier = stored_event(v, "earlier.jpg");
    const casemire::EventPtr other = stored_event(w, "other.jpg");
    Event fresh;
    fresh.video_id = v->id;
    fresh.thumbnail = (thumbs / "fresh.jpg").string();
    casemire::test::write_file(fresh.thumbnail, "x");

    const casemire::ThumbnailCleanup cleanup =
        casemire::replace_analysis_results(project, v->id, {fresh});
    const auto now = project.get_events_for_video(v->id);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0]->id, fresh.id);
    EXPECT_TRUE(v->analyzed);
    EXPECT_EQ(project.get_events_for_video(w->id).size(), 1u);
    // The whole list is compared: the fresh event's file and the other video's file must not be
    // queued for deletion.
    EXPECT_EQ(cleanup.files, std::vector<std::string>{earlier->thumbnail});
    cleanup.run();
    EXPECT_FALSE(fs::exists(earlier->thumbnail));
    EXPECT_TRUE(fs::exists(fresh.thumbnail));
    EXPECT_TRUE(fs::exists(other->thumbnail));
}

} // namespace
