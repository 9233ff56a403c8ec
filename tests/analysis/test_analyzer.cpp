/*
 * Runs the analyzer end to end on clips generated from a spec and checks what it hands back. A
 * test builds a clip, attaches a RunRecorder to the Analyzer, starts the run on the analyzer's own
 * worker and blocks in wait_done() before it reads events, progress or summary. The expected event
 * pictures are computed from the same spec that drew the clip, so footage and expectation stay in
 * step. Where a test needs a fixed moment in a run, it pauses the worker from a progress callback.
 * Two parameterised suites cover the failure texts and steps in lighting, and the last test covers
 * the pool that queues runs.
 */
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_controller.h"
#include "analysis/analyzer.h"
#include "analysis_run_support.h"
#include "support/test_support.h"
#include "utils/resources.h"

namespace {

namespace fs = std::filesystem;
using namespace casemire;
using namespace casemire::test;

// The library folder is put on the search path in SetUp, so it is in place before a test body
// creates its Analyzer.
class AnalyzerRun : public ::testing::Test
{
protected:
    void SetUp() override { prepend_library_search_dir(VT_VTSTREAM_DIR); }

    // 640x480, so the detectors' 320x240 comes from the decoder's scaling.
    static MotionClipSpec bursts_clip()
    {
        MotionClipSpec s;
        s.size = {640, 480};
        s.frame_count = 160;
        // Both ends of a burst belong to it. The first two last 7 pictures and give one event
        // apiece; the third lasts 51 and outlives the cooldown, so it gives two. Other tests lean
        // on the gap between 86 and 100 as a quiet place to stop.
        s.bursts = {{20, 26}, {80, 86}, {100, 150}};
        return s;
    }
};

TEST_F(AnalyzerRun, FindsMotionAtItsPicturesWithTheCooldownAndReportsEveryTenFrames)
{
    const MotionClipSpec spec = bursts_clip();
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Analyzer analyzer;
    // The recorder is attached before the start so that the first report is not missed, and
    // declared after the analyzer so that it is destroyed first.
    RunRecorder rec(analyzer);
    LogCapture log;
    // The area matters: the number burned into the pictures changes from one to the next and would
    // set off motion by itself if it were examined.
    analyzer.start_analysis(video_for(clip), motion_only(), below_number_strip());
    ASSERT_TRUE(rec.wait_done());
    EXPECT_FALSE(analyzer.is_running());

    const auto expected = expected_event_frames(spec);
    // Pins the helper's own answer. Without this, an empty or short list from
    // expected_event_frames() could match an equally wrong run.
    ASSERT_EQ(expected.size(), 4u); // the long burst is cut by the cooldown
    EXPECT_EQ(frames_of(rec.completed()), expected);
    EXPECT_EQ(frames_of(rec.announced()), expected);
    for (const auto &e : rec.completed()) {
        EXPECT_EQ(e.type, "motion");
        EXPECT_NEAR(e.timestamp, motion_clip_time(spec, static_cast<int>(e.frame)), 1e-6);
        EXPECT_GT(e.confidence, 0.0);
        EXPECT_EQ(e.metadata["type"], "motion_regions");
        EXPECT_TRUE(e.thumbnail.empty()); // no folder given
    }

    // Progress: "Loading analytics", then every tenth picture from 0, then the final report.
    const auto progress = rec.progress();
    // One loading report, at least one periodic report and the final one. The loop below and
    // front() and back() count on these being distinct entries.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front().status_message, "Loading analytics: motion");
    EXPECT_EQ(progress.front().current_analytic, "motion");
    std::vector<std::int64_t> reported;
    // Leaves out the first and the last entry. Writing i + 1 < size() rather than i < size() - 1
    // keeps the unsigned arithmetic from wrapping on an empty list. For 160 pictures the entries
    // between are 0, 10, ... 150, sixteen in all.
    for (size_t i = 1; i + 1 < progress.size(); ++i) {
        reported.push_back(progress[i].current_frame);
        EXPECT_EQ(progress[i].total_frames, spec.frame_count);
        EXPECT_EQ(progress[i].status_message, "Analyzing frames...");
    }
    std::vector<std::int64_t> tens;
    for (int n = 0; n < spec.frame_count; n += 10)
        tens.push_back(n);
    EXPECT_EQ(reported, tens);
    // Previews: every tenth picture, and each event's own picture (its boxes are drawn over it
    // alone), in reading order.
    std::vector<std::int64_t> previews = tens;
    // An event on a multiple of ten shares the preview that is due there anyway, so events at 20
    // or 80 add nothing. Adding them again would ask for two previews of one picture.
    for (const auto frame : expected)
        if (frame % 10 != 0)
            previews.push_back(frame);
    std::sort(previews.begin(), previews.end());
    EXPECT_EQ(rec.preview_frames(), previews);
    for (const auto &size : rec.preview_sizes())
        EXPECT_EQ(size, spec.size); // previews are whole pictures
    const AnalysisProgress &last = progress.back();
    EXPECT_TRUE(last.is_complete);
    EXPECT_FALSE(last.is_cancelled);
    // The final report counts pictures, so it says 160, while the summary's last_frame further
    // down is an index from zero and says 159.
    EXPECT_EQ(last.current_frame, spec.frame_count);
    EXPECT_DOUBLE_EQ(last.percent_complete, 100.0);
    EXPECT_EQ(last.events_found, 4);
    EXPECT_EQ(last.status_message, "Complete: 4 events found");
    EXPECT_TRUE(log.contains("Using video file metadata: 160 frames @ 30.00 fps"));
    EXPECT_TRUE(log.contains("Analysis complete: 4 events found"));

    const AnalysisRunSummary summary = rec.summary();
    EXPECT_EQ(summary.outcome, "completed");
    EXPECT_EQ(summary.first_frame, 0);
    EXPECT_EQ(summary.last_frame, spec.frame_count - 1);
    EXPECT_EQ(summary.events, 4);
    EXPECT_EQ(summary.parameters["motion"]["threshold"], 300);
    EXPECT_FALSE(summary.detector_library.empty());
    EXPECT_TRUE(summary.detector_model_sha256.empty()); // no object detector in this run
}

TEST_F(AnalyzerRun, ExaminesOnlyTheSamplingGridWithATriggerRate)
{
    const MotionClipSpec spec = bursts_clip();
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Analyzer analyzer;
    // At 30 fps, 5 per second means a step of 30 / 5 = 6 pictures. The burst from 20 to 26 then
    // has a single examined picture, 24, and the one from 80 to 86 has only 84.
    RunRecorder rec(analyzer);
    // 5 per second of a 30 fps clip: pictures 6, 12, 18, ...
    analyzer.start_analysis(video_for(clip), motion_only(), below_number_strip(), std::nullopt, 5);
    ASSERT_TRUE(rec.wait_done());
    const auto events = frames_of(rec.completed());
    EXPECT_EQ(events, expected_event_frames(spec, 30, 6));
    // Checks the grid without the helper, so a wrong step inside expected_event_frames() would
    // still show.
    for (auto f : events)
        EXPECT_EQ(f % 6, 0);
}

TEST_F(AnalyzerRun, VariableRateClipGivesEventsAtTheirPicturesAndOwnTimes)
{
    MotionClipSpec spec;
    spec.frame_count = 120;
    spec.bursts = {{20, 26}, {80, 86}};
    // From picture 60 on, pictures are further apart in time, so a picture's number divided by one
    // rate no longer gives its time. One burst lies before the change and one after it.
    spec.slow_from = 60;
    spec.container = "mkv";
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Analyzer analyzer;
    RunRecorder rec(analyzer);
    VideoFile video = video_for(clip);
    // As measured when the video was added: the average rate over the whole clip.
    video.duration = motion_clip_time(spec, spec.frame_count);
    video.total_frames = spec.frame_count;
    // The average is below the clip's nominal 30 fps because of the slow stretch. Dividing by it
    // would put picture 20 too late, so the timestamp checks fail if event times are derived from
    // this field instead of from the pictures.
    video.fps = spec.frame_count / video.duration;
    analyzer.start_analysis(video, motion_only(), below_number_strip());
    ASSERT_TRUE(rec.wait_done());
    const auto events = rec.completed();
    // An ASSERT, because the checks below index both events.
    ASSERT_EQ(frames_of(events), (std::vector<std::int64_t>{20, 80}));
    // Matroska keeps times to the millisecond.
    EXPECT_NEAR(events[0].timestamp, motion_clip_time(spec, 20), 1e-3);
    EXPECT_NEAR(events[1].timestamp, motion_clip_time(spec, 80), 1e-3);
    // At a constant 30 fps picture 80 would come at about 2.67 s; the event must lie beyond 3.17
    // s.
    EXPECT_GT(events[1].timestamp, 80.0 / spec.fps + 0.5); // the slow stretch counts
}

TEST_F(AnalyzerRun, TakesRateCountAndTimesFromTheFileWhateverTheRecordCaches)
{
    // A 10 fps clip whose record holds the case's defaults and what a count at the default rate
    // left in it (the pictures counted, the duration at 30 fps).
    MotionClipSpec spec;
    spec.fps = 10;
    spec.frame_count = 90;
    spec.bursts = {{12, 40}, {60, 70}};
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    VideoFile stale = video_for(clip);
    // All three cached values contradict the file, which has 90 pictures at 10 fps. A run that
    // believed them could end after 30 pictures, or place picture 12 at 0.4 s instead of 1.2 s. A
    // history of 2 seconds would also span 60 pictures instead of 20 and change what the mixture
    // model finds.
    stale.fps = 30.0;
    stale.total_frames = 30;
    stale.duration = 1.0;
    // The mixture model keeps `history` seconds of pictures: its events depend on the rate.
    const AnalyticsConfigMap analytics = {
        {"motion", enabled_analytic(300)},
        {"adaptivemog", enabled_analytic(200, Json{{"history", 2}})}};

    // Each call uses a fresh analyzer, so nothing learned in one run reaches the other. The wait
    // is an EXPECT because the lambda returns a value, and gtest's ASSERT macros only work where
    // the function returns void. The pair holds copies that outlive the recorder.
    const auto run = [&](const VideoFile &video) {
        Analyzer analyzer;
        RunRecorder rec(analyzer);
        analyzer.start_analysis(video, analytics, below_number_strip());
        EXPECT_TRUE(rec.wait_done());
        return std::make_pair(rec.completed(), rec.summary());
    };
    const auto [fresh_events, fresh] = run(video_for(clip));
    const auto [stale_events, from_stale] = run(stale);
    // Both summaries must show the file's values, the one from the stale record included.
    for (const AnalysisRunSummary &s : {fresh, from_stale}) {
        EXPECT_EQ(s.outcome, "completed");
        EXPECT_DOUBLE_EQ(s.fps, 10.0);
        EXPECT_EQ(s.total_frames, spec.frame_count);
        EXPECT_NEAR(s.duration, motion_clip_time(spec, spec.frame_count), 1e-6);
        EXPECT_EQ(s.width, spec.size.width);
    }
    // Two empty lists would agree without proving anything, and the equal sizes make the indexing
    // below valid.
    ASSERT_FALSE(fresh_events.empty());
    ASSERT_EQ(stale_events.size(), fresh_events.size());
    for (std::size_t i = 0; i < fresh_events.size(); ++i) {
        EXPECT_EQ(stale_events[i].frame, fresh_events[i].frame);
        EXPECT_EQ(stale_events[i].type, fresh_events[i].type);
        EXPECT_DOUBLE_EQ(stale_events[i].timestamp, fresh_events[i].timestamp);
        // Exact agreement is wanted, not a tolerance: both runs read the same file at the same
        // rate, so a difference means a cached value got into the computation.
        EXPECT_DOUBLE_EQ(stale_events[i].confidence, fresh_events[i].confidence);
        EXPECT_EQ(stale_events[i].metadata, fresh_events[i].metadata);
    }
}

TEST_F(AnalyzerRun, PauseHoldsThePositionAndResumeFinishesTheSameRun)
{
    const MotionClipSpec spec = bursts_clip();
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Analyzer analyzer;
    RunRecorder rec(analyzer);
    // Paused from the worker itself at picture 30, before it reads the next one.
    rec.on_progress = [&](const AnalysisProgress &p) {
        // Progress comes on multiples of ten, so the picture waited for has to be one of them;
        // with 35 the condition would not be met and the test would wait in vain for the pause.
        if (p.current_frame == 30 && !p.is_complete)
            analyzer.pause_analysis();
    };
    analyzer.start_analysis(video_for(clip), motion_only(), below_number_strip());
    // Once this returns the worker is held, so the progress list cannot grow while the next lines
    // look at it.
    ASSERT_TRUE(rec.wait_for([&] { return analyzer.is_paused(); }));
    EXPECT_TRUE(analyzer.is_running());
    EXPECT_EQ(rec.progress().back().current_frame, 30);
    // A pause is not an end: the completion must not be signalled until the run has been resumed
    // and has finished.
    EXPECT_EQ(rec.completions(), 0);
    analyzer.pause_analysis(); // already paused: nothing changes
    analyzer.resume_analysis();
    ASSERT_TRUE(rec.wait_done());
    // The same list as for an unbroken run, which shows that the pause neither skipped nor
    // repeated pictures and left the cooldown undisturbed.
    EXPECT_EQ(frames_of(rec.completed()), expected_event_frames(spec));
    EXPECT_TRUE(rec.progress().back().is_complete);
    EXPECT_EQ(rec.progress().back().current_frame, spec.frame_count);
}

TEST_F(AnalyzerRun, StopEndsTheRunWithinTheBoundAndKeepsTheEventsSoFar)
{
    const MotionClipSpec spec = bursts_clip();
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Analyzer analyzer;
    RunRecorder rec(analyzer);
    rec.on_progress = [&](const AnalysisProgress &p) {
        // Holding the run at 90 makes the outcome exact: the first two bursts are over and the
        // third starts at 100, so exactly the events at 20 and 80 exist when the stop arrives.
        if (p.current_frame == 90 && !p.is_complete)
            analyzer.pause_analysis();
    };
    analyzer.start_analysis(video_for(clip), motion_only(), below_number_strip());
    ASSERT_TRUE(rec.wait_for([&] { return analyzer.is_paused(); }));
    // The worker is paused at this point, so stopping must also wake it; otherwise the run could
    // not end within the bound.
    analyzer.stop_analysis();
    // stop_analysis waits for the worker up to its bound: the run has ended when it returns.
    EXPECT_EQ(rec.completions(), 1);
    EXPECT_FALSE(analyzer.is_running());
    const AnalysisProgress last = rec.progress().back();
    // Cancelled and complete exclude each other in the final report, and a cancelled run sets no
    // error outcome but its own, "cancelled".
    EXPECT_TRUE(last.is_cancelled);
    EXPECT_FALSE(last.is_complete);
    EXPECT_EQ(last.status_message, "Analysis cancelled");
    EXPECT_EQ(frames_of(rec.completed()), (std::vector<std::int64_t>{20, 80}));
    EXPECT_EQ(rec.summary().outcome, "cancelled");
    EXPECT_EQ(rec.summary().last_frame, 90);

    // The analyzer runs again afterwards.
    RunRecorder again(analyzer);
    analyzer.start_analysis(video_for(clip), motion_only(), below_number_strip());
    ASSERT_TRUE(again.wait_done());
    // The full list again: neither the stop request nor the cooldown of the cancelled run may
    // carry over into the next one.
    EXPECT_EQ(frames_of(again.completed()), expected_event_frames(spec));
}

TEST_F(AnalyzerRun, ASecondStartWhileRunningChangesNothing)
{
    const MotionClipSpec spec = bursts_clip();
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Analyzer analyzer;
    RunRecorder rec(analyzer);
    rec.on_progress = [&](const AnalysisProgress &p) {
        // Keeps the first run alive for as long as the second start needs. Without the pause a
        // short clip could be finished by then, and the second start would be a legitimate one.
        if (p.current_frame == 10)
            analyzer.pause_analysis();
    };
    analyzer.start_analysis(video_for(clip), motion_only(), below_number_strip());
    ASSERT_TRUE(rec.wait_for([&] { return analyzer.is_paused(); }));
    LogCapture log;
    // Deliberately different from the running analysis, with another analytic and no area. Had it
    // replaced anything, the events checked at the end would not match those of the first run.
    analyzer.start_analysis(video_for(clip), {{"adaptive", enabled_analytic(100)}});
    EXPECT_TRUE(log.contains("Analysis already running"));
    analyzer.resume_analysis();
    ASSERT_TRUE(rec.wait_done());
    EXPECT_EQ(rec.completions(), 1);
    EXPECT_EQ(frames_of(rec.completed()), expected_event_frames(spec));
}

// On damaged footage the pictures' numbers need not rise one by one; the range a run reports
// must still hold every event it found (a result that says [1, 96] with an event at 97 points
// at footage that was never examined).
TEST_F(AnalyzerRun, DamagedFootageReportsARangeThatHoldsEveryEvent)
{
    // B-pictures (the encoder's defaults), so that damage upsets the order pictures come out
    // in; the burned number changes on every picture, so motion fires all along.
    ClipSpec spec;
    spec.frame_count = 100;
    std::string error;
    const fs::path clip = make_clip(clip_cache_dir(), spec, &error);
    ASSERT_FALSE(clip.empty()) << error;
    // The clean bytes are read once and each seed damages its own copy in the temporary folder, so
    // the cached clip stays usable for other tests.
    const std::string clean = read_file(clip);
    TempDir dir;
    int runs_with_events = 0;
    // Each seed gives a fixed sequence from mt19937, so a failing seed named in the message can be
    // repeated exactly.
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
        // Noise over two stretches of the pictures' data and over the second half of the
        // composition offsets (the "ctts" table): the decoder then conceals pictures and hands
        // them out of their order.
        std::string data = clean;
        std::mt19937 gen(seed);
        // Overwrites bytes in place and stops at the end of the data, so the file keeps its length
        // and box positions. The calls share one generator, so changing their order or lengths
        // changes the bytes of the later ones.
        const auto noise = [&](std::size_t at, std::size_t length) {
            for (std::size_t k = at; k < std::min(data.size(), at + length); ++k)
                data[k] = static_cast<char>(gen() & 0xff);
        };
        // Positions are thousandths of the file size, multiplied before dividing because the
        // arithmetic is in integers: a file of 100,000 bytes gets its first noise at 22,900.
        noise(data.size() * 229 / 1000, 1967);
        noise(data.size() * 317 / 1000, 1894);
        // Searched in the clean bytes, since the noise already written to the copy could contain
        // or destroy the name. The check for npos has to come before the subtraction of 4 below.
        const std::size_t table = clean.find("ctts");
        ASSERT_NE(table, std::string::npos);
        std::size_t table_size = 0; // the box's own size, big-endian before its name
        // Puts the four size bytes together, highest first: 00 00 03 30 gives 0x330, which is 816.
        for (std::size_t k = table - 4; k < table; ++k)
            table_size = (table_size << 8) | static_cast<unsigned char>(clean[k]);
        // The box starts 4 bytes before its name. For a size of 816 the noise starts 526 bytes in
        // and covers min(177, 204) = 177 bytes, ending at 703. Starting at 64.5% and covering at
        // most a quarter, it stays inside the box and leaves the box's header intact.
        noise(table - 4 + table_size * 645 / 1000, std::min<std::size_t>(177, table_size / 4));
        const fs::path damaged = dir / ("damaged_" + std::to_string(seed) + ".mp4");
        write_file(damaged, data);

        Analyzer analyzer;
        RunRecorder rec(analyzer);
        // No area is given, so the changing number is examined too and supplies the events this
        // test needs.
        analyzer.start_analysis(video_for(damaged), {{"motion", enabled_analytic(50)}});
        ASSERT_TRUE(rec.wait_done()) << "seed " << seed;
        const AnalysisRunSummary summary = rec.summary();
        const auto events = frames_of(rec.completed());
        // A seed whose damage leaves no events says nothing about the range, so it is passed over;
        // the count after the loop makes sure that not all of them were.
        if (events.empty())
            continue;
        ++runs_with_events;
        for (const std::int64_t frame : events) {
            EXPECT_GE(frame, summary.first_frame) << "seed " << seed;
            EXPECT_LE(frame, summary.last_frame) << "seed " << seed;
        }
    }
    EXPECT_GT(runs_with_events, 0);
}

struct FailureCase
{
    // Selects the branch that prepares the input and also becomes the test's name suffix, so it
    // must be unique and hold only letters, digits and underscores.
    std::string name;
    std::string error; // "{path}" stands for the file's path
};

class AnalyzerFailure : public ::testing::TestWithParam<FailureCase>
{
protected:
    void SetUp() override { prepend_library_search_dir(VT_VTSTREAM_DIR); }
};

TEST_P(AnalyzerFailure, EndsWithTheFailureTextAndNoEvents)
{
    TempDir dir;
    fs::path file;
    AnalyticsConfigMap analytics = motion_only();
    std::optional<std::vector<Polygon>> polygons;
    // The name decides the input. The final else serves "no_analytics", and a new case without a
    // branch of its own would end up there too.
    const std::string name = GetParam().name;
    if (name == "area_off_the_picture") {
        // A line of two points, and a square drawn beyond the picture's edge: no pixel.
        MotionClipSpec spec;
        spec.frame_count = 30;
        file = motion_clip(spec);
        Polygon line;
        line.points = {{0.2, 0.2}, {0.8, 0.8}};
        Polygon outside;
        outside.points = {{1.2, 1.2}, {1.5, 1.2}, {1.5, 1.5}, {1.2, 1.5}};
        // The list is not empty, yet the areas together select no pixel. That is a different case
        // from giving no polygons, which the other branches do by leaving the optional unset.
        polygons = std::vector<Polygon>{line, outside};
    } else if (name == "corrupt") {
        file = random_bytes_file(dir.path(), "corrupt.mp4", 64 * 1024, 7);
    } else if (name == "missing") {
        file = dir.path() / "missing.mp4";
    } else if (name == "no_frames") {
        file = dir.path() / "empty.avi";
        // With zero pictures requested, ffmpeg still writes a container with a video stream. The
        // file therefore opens, and the failure comes at the first read, with a different text
        // from the corrupt and missing cases.
        ASSERT_EQ(run_command("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                              "testsrc=size=160x120:rate=30 -frames:v 0 -c:v mpeg4 " +
                              shell_quote(file.string())),
                  0);
    } else if (name == "bad_settings") {
        MotionClipSpec spec;
        spec.frame_count = 30;
        file = motion_clip(spec);
        analytics = {{"motion", enabled_analytic(-3)}};
    } else {
        MotionClipSpec spec;
        spec.frame_count = 30;
        file = motion_clip(spec);
        // The entries stay in the map but are switched off, so the run has to look at the flag and
        // not merely at whether the map is empty.
        for (auto &[id, cfg] : analytics)
            cfg.enabled = false;
    }
    Analyzer analyzer;
    RunRecorder rec(analyzer);
    LogCapture log;
    analyzer.start_analysis(video_for(file), analytics, polygons);
    // A failed run must also signal its end; a caller waiting for completion would otherwise hang.
    ASSERT_TRUE(rec.wait_done());
    std::string error = GetParam().error;
    // The temporary folder differs from run to run, so the path is filled in here. The 6 is the
    // length of "{path}"; texts without it stay as they are.
    if (const auto at = error.find("{path}"); at != std::string::npos)
        error.replace(at, 6, file.string());
    const AnalysisProgress last = rec.progress().back();
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(last.error);
    EXPECT_EQ(*last.error, error);
    EXPECT_EQ(last.status_message, "Error: " + error);
    EXPECT_FALSE(last.is_complete);
    EXPECT_TRUE(rec.completed().empty());
    EXPECT_TRUE(log.contains("Analysis error: " + error));
    EXPECT_EQ(rec.summary().outcome, "failed");
    EXPECT_FALSE(analyzer.is_running());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AnalyzerFailure,
    ::testing::Values(FailureCase{"corrupt", "Cannot open video: {path}"},
                      FailureCase{"missing", "Cannot open video: {path}"},
                      FailureCase{"no_frames", "Cannot read first frame"},
                      FailureCase{"no_analytics", "No analytics enabled"},
                      FailureCase{"area_off_the_picture", "The areas of interest cover no pixel "
                                                          "of the 320x240 picture"},
                      FailureCase{"bad_settings", "Bad settings for 'motion': threshold -3 "
                                                  "is negative (a count of changed pixels)"}),
    [](const auto &info) { return info.param.name; });

// Encoded clips whose camera gain steps at picture 40, with and without the square moving in at
// that very picture: every motion analytic at its default threshold finds the square and not
// the change of light.
struct GainCase
{
    std::string analytic;
    std::int64_t threshold;
    // A factor on brightness: below 1 the picture gets darker from the step on, above 1 brighter.
    double gain;
    bool walker;
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// GainCase; failures then show the case in words instead of raw bytes.
void PrintTo(const GainCase &c, std::ostream *os)
{
    *os << c.analytic << " x" << c.gain << (c.walker ? " with the square" : " alone");
}

class AnalyzerLighting : public ::testing::TestWithParam<GainCase>
{
protected:
    void SetUp() override { prepend_library_search_dir(VT_VTSTREAM_DIR); }
};

TEST_P(AnalyzerLighting, FindsWhatMovesAndNotTheLight)
{
    MotionClipSpec spec;
    spec.frame_count = 70;
    spec.gain_from = 40;
    spec.gain = GetParam().gain;
    // Without the square no burst is added, and the step in gain is the only event in the footage.
    if (GetParam().walker)
        spec.bursts = {{40, 60}};
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Analyzer analyzer;
    RunRecorder rec(analyzer);
    analyzer.start_analysis(video_for(clip),
                            {{GetParam().analytic, enabled_analytic(GetParam().threshold)}},
                            below_number_strip());
    ASSERT_TRUE(rec.wait_done());
    const std::vector<Event> events = rec.completed();
    const auto frames = frames_of(events);
    if (!GetParam().walker) {
        // Comparing with an empty list, rather than asking empty(), makes a failure print the
        // pictures that fired.
        EXPECT_EQ(frames, std::vector<std::int64_t>{});
        return;
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.front(), 40);
    // One picture of delay is accepted, so 40 and 41 both pass.
    EXPECT_LE(frames.front(), 41) << "the square moved in with the change of light";
    const Json &metadata = events.front().metadata;
    // The gain changes at picture 40 alone, so only an event on that very picture has to report
    // that light was discounted.
    if (frames.front() == 40) {
        EXPECT_EQ(metadata["lighting"]["discounted"], true) << metadata.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    GainSteps, AnalyzerLighting,
    ::testing::Values(GainCase{"motion", 500, 0.6, false}, GainCase{"motion", 500, 0.6, true},
                      GainCase{"motion", 500, 1.4, false}, GainCase{"motion", 500, 1.4, true},
                      GainCase{"adaptive", 250, 0.6, false}, GainCase{"adaptive", 250, 0.6, true},
                      GainCase{"adaptive", 250, 1.4, false}, GainCase{"adaptive", 250, 1.4, true},
                      GainCase{"adaptivemog", 250, 0.6, false},
                      GainCase{"adaptivemog", 250, 0.6, true},
                      GainCase{"adaptivemog", 250, 1.4, false},
                      GainCase{"adaptivemog", 250, 1.4, true}),
    [](const auto &info) {
        // The name leaves out the threshold and the exact gain. A second darker gain for the same
        // analytic, say 0.8 beside 0.6, would produce a duplicate name, which gtest refuses.
        return info.param.analytic + (info.param.gain < 1 ? "_darker" : "_brighter") +
               (info.param.walker ? "_with_the_square" : "_alone");
    });

// A lane-sized area of interest (about 2,200 pixels at the detectors' 320x240): the threshold
// that suits a whole picture is out of its reach, and the run says so from the moment the
// analytics are loaded; the same threshold as a share of the area finds the square crossing it.
TEST_F(AnalyzerRun, WarnsOfASmallAreaAndFindsItsMotionWithAShare)
{
    const MotionClipSpec spec = bursts_clip();
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    Polygon lane;
    lane.name = "Lane";
    // Fractions of the picture: 0.35 x 320 = 112 wide and 0.08 x 240 = about 19 high at the
    // detectors' size.
    lane.points = {{0.25, 0.42}, {0.6, 0.42}, {0.6, 0.5}, {0.25, 0.5}};
    const std::vector<Polygon> areas{lane};

    Analyzer by_count;
    RunRecorder counted(by_count);
    by_count.start_analysis(video_for(clip), {{"motion", enabled_analytic(500)}}, areas);
    ASSERT_TRUE(counted.wait_done());
    const AnalysisRunSummary summary = counted.summary();
    ASSERT_EQ(summary.warnings.size(), 1u);
    // Compares the opening of the text only, up to the part that names the analytic and its
    // threshold.
    EXPECT_NE(summary.warnings[0].find("motion: the threshold of 500 changed pixels is"),
              std::string::npos)
        << summary.warnings[0];
    const auto progress = counted.progress();
    ASSERT_GE(progress.size(), 3u);
    EXPECT_TRUE(progress.front().warnings.empty()); // before the analytics were loaded
    EXPECT_EQ(progress[1].warnings, summary.warnings);
    EXPECT_EQ(progress.back().warnings, summary.warnings);

    Analyzer by_share;
    RunRecorder shared(by_share);
    // The count of 500 stays in the settings, but the share decides: 5% of the lane is only about
    // 108 changed pixels, so no warning is due.
    by_share.start_analysis(
        video_for(clip), {{"motion", enabled_analytic(500, {{"threshold_share", 0.05}})}}, areas);
    ASSERT_TRUE(shared.wait_done());
    EXPECT_TRUE(shared.summary().warnings.empty());
    EXPECT_FALSE(shared.completed().empty());
    for (const auto &e : shared.completed()) {
        // Accepts any picture of a burst, both ends included, since where in the burst the square
        // changes enough of the lane is not fixed here.
        const bool in_a_burst = std::any_of(spec.bursts.begin(), spec.bursts.end(), [&](auto b) {
            return e.frame >= b.first && e.frame <= b.second;
        });
        EXPECT_TRUE(in_a_burst) << e.frame;
        EXPECT_GE(e.metadata["changed_share"].get<double>(), 0.05);
    }
}

// A file cut halfway as an interrupted copy leaves it, its index still promising every picture:
// the run completes over what is there, and its final report and summary say the file is damaged
// and how much of it was read.
TEST_F(AnalyzerRun, ADamagedFileCompletesAndSaysHowMuchOfItWasRead)
{
    std::string error;
    // The index stands at the front of this file, so cutting off the end leaves it whole and it
    // still lists all the pictures.
    const fs::path source = make_clip(clip_cache_dir(), index_first_mp4(), &error);
    ASSERT_FALSE(source.empty()) << error;
    TempDir dir;
    // The cut goes into a copy; the source stays whole for the comparison run at the end.
    const fs::path cut = truncated_copy(source, dir.path(), 0.5);
    Analyzer analyzer;
    RunRecorder rec(analyzer);
    analyzer.start_analysis(video_for(cut), motion_only());
    ASSERT_TRUE(rec.wait_done());
    const AnalysisProgress last = rec.progress().back();
    EXPECT_TRUE(last.is_complete);
    const AnalysisRunSummary summary = rec.summary();
    EXPECT_EQ(summary.outcome, "completed");
    ASSERT_TRUE(summary.frames_promised);
    EXPECT_EQ(*summary.frames_promised, 150);
    // Half the bytes need not hold half the pictures, so this is a loose bound well under 150
    // instead of an exact 75.
    EXPECT_LT(summary.frames_read, 100);
    EXPECT_FALSE(summary.damage.empty());
    // The progress report and the summary carry the same text, and the stored record repeats it
    // below.
    EXPECT_EQ(last.damage, summary.damage);
    const Json record = analysis_run_record(summary, std::nullopt);
    EXPECT_EQ(record["damaged"], true);
    EXPECT_EQ(record["damage"], summary.damage);
    EXPECT_EQ(record["frames_promised"], 150);
    EXPECT_EQ(record["frames_read"], summary.frames_read);

    // The whole file is whole.
    Analyzer again;
    // The counterpart: without it, a run that called any file damaged would pass the checks above.
    RunRecorder clean(again);
    again.start_analysis(video_for(source), motion_only());
    ASSERT_TRUE(clean.wait_done());
    EXPECT_TRUE(clean.summary().damage.empty());
    EXPECT_TRUE(clean.progress().back().damage.empty());
    EXPECT_EQ(clean.summary().frames_read, 150);
}

TEST_F(AnalyzerRun, PoolRunsItsJobsOneAfterAnotherInQueueOrder)
{
    MotionClipSpec spec;
    spec.frame_count = 40;
    spec.bursts = {{10, 14}};
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    // The mutex, the condition variable and the lists are declared before the pool, so they are
    // destroyed after it and its callbacks do not outlive what they refer to.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> finished;
    std::vector<int> running_at_end;
    std::vector<std::vector<std::int64_t>> frames;
    AnalyzerPool pool(1);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(
            pool.queue_analysis(video_for(clip), motion_only(), below_number_strip(),
                                [&](const std::string &id, const std::vector<Event> &events) {
                                    // The callback runs on a pool thread, so all three lists are
                                    // filled under one lock. The ids need none, as only the test's
                                    // own thread touches them.
                                    std::lock_guard lock(mutex);
                                    finished.push_back(id);
                                    // Asks the pool from inside its own callback, so the pool must
                                    // permit that call, and the job must still count as running
                                    // while its callback runs.
                                    running_at_end.push_back(pool.running_jobs());
                                    frames.push_back(frames_of(events));
                                    cv.notify_all();
                                }));
    }
    {
        // The wait releases the lock while it sleeps and checks the condition again under it. Once
        // three jobs are in, the other two lists are complete as well, so they are read below
        // without the lock.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished.size() == 3; }));
    }
    EXPECT_EQ(finished, ids);
    // A 2 would mean that jobs overlapped, and a 0 that a job was counted out before its callback.
    EXPECT_EQ(running_at_end, (std::vector<int>{1, 1, 1}));
    for (const auto &f : frames)
        EXPECT_EQ(f, expected_event_frames(spec));
}

} // namespace
