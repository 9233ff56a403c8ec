/*
 * Checks that a stored motion index, asked again with new areas and thresholds, answers as a fresh
 * analysis would. The first group passes synthetic change images through the index writer and
 * parser, then holds the re-query's counts against pixels counted directly under the area's mask.
 * Two small tests cover questions that throw and an index refused for its footage or settings. The
 * last group makes one index from a whole-picture run, then analyses the footage again for each
 * question and matches the two event lists. Area points are fractions of the picture, so one shape
 * fits both the source size and the smaller processing size.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analyzer.h"
#include "analysis/motion_requery.h"
#include "analysis/trigger_adapter.h"
#include "analysis_run_support.h"
#include "core/motion_index.h"
#include "support/test_support.h"
#include "utils/resources.h"

namespace {

namespace fs = std::filesystem;
using namespace casemire;
using namespace casemire::test;

Polygon area(const char *name, std::vector<std::array<double, 2>> points)
{
    Polygon p;
    p.name = name;
    p.points = std::move(points);
    return p;
}

// Corners go round the outline from (x0, y0), since the points are joined in order; swapping two
// would make a crossed shape.
Polygon rectangle(const char *name, double x0, double y0, double x1, double y1)
{
    return area(name, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// ---- The count behind a re-query, on change images whose every pixel is known ------------------

cv::Mat blob_change(cv::Size size, int n)
{
    // Seeding from n makes picture n the same on each call, so a failure can be repeated.
    cv::RNG rng(static_cast<std::uint64_t>(77 + n));
    cv::Mat change = cv::Mat::zeros(size, CV_8UC1);
    // One to three discs: n = 3 gives 1, n = 1 gives 2, n = 2 gives 3. Centres lie inside the
    // image but discs may overlap or be cut by its edge, so the changed pixels have to be counted,
    // not summed from the radii.
    for (int i = 0; i < 1 + n % 3; ++i)
        cv::circle(change, {rng.uniform(0, size.width), rng.uniform(0, size.height)},
                   rng.uniform(3, 25), cv::Scalar(255), cv::FILLED);
    return change;
}

struct CountCase
{
    const char *name;
    Polygon shape;
    bool cell_aligned; // its edges lie on the cells' edges at 320x240
};

class RequeryCount : public ::testing::TestWithParam<CountCase>
{
};

// A picture's count inside the areas is never below the changed pixels really inside them (so a
// run over those areas fires on no picture the re-query misses), and on areas whose edges lie on
// the cells' edges it is exactly that number.
TEST_P(RequeryCount, IsNeverBelowWhatChangedInsideTheAreaAndExactOnCellEdges)
{
    const cv::Size processing(320, 240);
    MotionIndexSource source;
    source.analytic = "motion";
    // The source is twice the processing size each way, so the areas have to be scaled to the
    // processing size and not to the source's.
    source.picture_width = 640;
    source.picture_height = 480;
    MotionIndexWriter writer(source, processing);
    std::vector<cv::Mat> changes;
    for (int n = 1; n <= 60; ++n) {
        changes.push_back(blob_change(processing, n));
        writer.add(n, n / 30.0, changes.back(), true);
    }
    const MotionIndex index = MotionIndex::parse(writer.finish(), "synthetic");
    RequeryQuestion question;
    question.areas = {GetParam().shape};
    // With a threshold of 1, a single changed pixel inside the area has to give an event, which
    // lets the loop below look for one per changed picture.
    question.threshold = 1;
    question.min_frames_between_events = 1; // every picture that fires is an event
    const RequeryAnswer answer = requery_motion_index(index, question);
    const cv::Mat mask = requery_mask(index, question.areas);
    EXPECT_EQ(answer.area_pixels, cv::countNonZero(mask));
    EXPECT_EQ(answer.pictures, 60);

    int fired = 0;
    for (int n = 1; n <= 60; ++n) {
        cv::Mat inside;
        // Pictures are numbered from 1 and the vector from 0, hence n - 1.
        cv::bitwise_and(changes[static_cast<std::size_t>(n - 1)], mask, inside);
        const int exact = cv::countNonZero(inside);
        const auto event = std::find_if(answer.events.begin(), answer.events.end(),
                                        [&](const Event &e) { return e.frame == n; });
        if (exact > 0) {
            // Fatal, because the event is dereferenced on the next line.
            ASSERT_NE(event, answer.events.end()) << "picture " << n << " changed " << exact;
            const std::int64_t counted = event->metadata["pixel_count"].get<std::int64_t>();
            EXPECT_GE(counted, exact) << "picture " << n;
            if (GetParam().cell_aligned)
                EXPECT_EQ(counted, exact) << "picture " << n;
            EXPECT_NEAR(event->timestamp, n / 30.0, 1e-6);
            EXPECT_EQ(event->metadata["derived"]["index_sha256"], index.sha256);
            ++fired;
        } else if (GetParam().cell_aligned) {
            // Asked of aligned areas alone: elsewhere the count may be above the exact number, so
            // a picture with nothing changed inside may still fire.
            EXPECT_EQ(event, answer.events.end()) << "picture " << n;
        }
    }
    // Without this, a fixture whose discs all missed the area would pass with nothing compared.
    EXPECT_GT(fired, 10) << "the fixture barely changes inside the area";
}

// The aligned box's corners sit half a source pixel inside the nominal edges: 160.5 / 640 of 320
// is 80.25 and 479.5 / 640 is 239.75. The thin lane misses the cells' edges at its top and bottom,
// 0.41 and 0.47 of 240 being 98.4 and 112.8, while its sides, at 16 and 304, do lie on them.
INSTANTIATE_TEST_SUITE_P(
    Areas, RequeryCount,
    ::testing::Values(
        CountCase{"whole_picture", rectangle("all", 0, 0, 1, 1), true},
        // 80..240 x 64..192 at 320x240: on the 8-pixel cells' edges.
        CountCase{"aligned_box",
                  rectangle("box", 160.5 / 640, 128.5 / 480, 479.5 / 640, 383.5 / 480), true},
        CountCase{"slanted", area("gate", {{0.1, 0.1}, {0.6, 0.3}, {0.5, 0.9}}), false},
        CountCase{"thin_lane", rectangle("lane", 0.05, 0.41, 0.95, 0.47), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RequeryQuestionCheck, RefusesAnAreaWithoutPixelsAndABadShare)
{
    MotionIndexSource source;
    source.analytic = "motion";
    source.picture_width = 320;
    source.picture_height = 240;
    MotionIndexWriter writer(source, {320, 240});
    writer.add(1, 0.0, blob_change({320, 240}, 1), true);
    const MotionIndex index = MotionIndex::parse(writer.finish(), "synthetic");
    RequeryQuestion off;
    // Both axes start beyond 1.0, so the shape lies wholly outside the picture.
    off.areas = {rectangle("off", 1.5, 1.5, 2.0, 2.0)};
    EXPECT_THROW(requery_motion_index(index, off), MotionIndexError);
    RequeryQuestion share;
    share.threshold_share = 1.5;
    EXPECT_THROW(requery_motion_index(index, share), MotionIndexError);
    // No areas are set, so the share is of the whole 320 x 240 picture: 7.68 pixels, which becomes
    // 8.
    share.threshold_share = 0.0001;
    EXPECT_EQ(requery_motion_index(index, share).threshold, 8); // 0.0001 of 76,800, rounded up
}

TEST(RequeryRefusal, NamesOtherFootageAndOtherSettings)
{
    MotionIndex index;
    index.source.analytic = "motion";
    index.source.parameters = {{"threshold", 300}, {"scale_x", 320}, {"scale_y", 240}};
    index.source.video_sha256 = std::string(64, 'a');
    // The threshold differs from the index's 300 and is still accepted, because asking with
    // another threshold is what a re-query is for; the scale has to match.
    const Json same = {{"threshold", 40}, {"scale_x", 320}, {"scale_y", 240}};
    EXPECT_EQ(requery_refusal(index, same, std::string(64, 'a')), "");
    EXPECT_NE(requery_refusal(index, same, std::string(64, 'b')).find("other footage"),
              std::string::npos);
    const std::string settings =
        requery_refusal(index, {{"threshold", 300}, {"scale_x", 160}, {"scale_y", 120}}, "");
    EXPECT_NE(settings.find("was made with other settings (scale_x was 320"), std::string::npos)
        << settings;
}

// ---- Against full runs
// ---------------------------------------------------------------------------

// How a re-query's events compare with a full run's over the same areas and threshold. A run's
// event is found when the re-query has one at that picture or opens, within the cooldown before
// it, the stretch of motion it belongs to; an extra is a re-query event no run event is found by.
struct Comparison
{
    // Of these, same_picture counts a part of found, and found cannot exceed run_events. The
    // extras are counted from the re-query's list instead, so found and extra need not add up to
    // either list's size.
    int run_events = 0;
    int found = 0;
    int same_picture = 0;
    int extra = 0;
};

// The match is one-sided: a re-query event after the run's event never counts. With a cooldown of
// 30, a run event at picture 100 is found by one at 71 (29 before) but not by one at 70 or 101.
Comparison compare(const std::vector<Event> &run, const std::vector<Event> &requery,
                   std::int64_t cooldown)
{
    Comparison c;
    c.run_events = static_cast<int>(run.size());
    std::vector<bool> used(requery.size(), false);
    for (const Event &r : run) {
        for (std::size_t i = 0; i < requery.size(); ++i) {
            const std::int64_t g = requery[i].frame;
            if (g == r.frame || (g < r.frame && r.frame - g < cooldown)) {
                ++c.found;
                c.same_picture += g == r.frame;
                used[i] = true;
                // Stopping at the first match counts a run event once. Nothing stops one re-query
                // event from matching several run events, as when a long stretch of motion fires
                // again in the run.
                break;
            }
        }
    }
    c.extra = static_cast<int>(std::count(used.begin(), used.end(), false));
    return c;
}

struct Footage
{
    const char *name;
    // An encoded clip made for the test, or a file of the real footage.
    std::optional<MotionClipSpec> clip;
    // Read only when clip is empty, as a name under media_dir(); the generated clip leaves it
    // null.
    const char *real_file;
};

struct Question
{
    const char *name;
    Polygon shape;
    std::int64_t threshold;
    // When set, it is given to the full run as a property and to the re-query as a field, in both
    // cases beside the threshold.
    std::optional<double> share;
};

struct RunCase
{
    Footage footage;
    std::vector<Question> questions;
};

class RequeryAgainstFullRuns : public ::testing::TestWithParam<RunCase>
{
protected:
    void SetUp() override { prepend_library_search_dir(VT_VTSTREAM_DIR); }

    // An empty path means there is no media directory, and the test then skips instead of failing.
    fs::path footage_path(const Footage &f)
    {
        if (f.clip)
            return motion_clip(*f.clip);
        if (media_dir().empty())
            return {};
        return media_dir() / f.real_file;
    }

    // Runs one analysis to its end and returns its completed events. The checks inside are
    // non-fatal because fatal ones need a function returning void, so after a failure the caller
    // still gets whatever was recorded.
    static std::vector<Event> run(const fs::path &path, const AnalyticsConfigMap &config,
                                  const std::optional<std::vector<Polygon>> &areas,
                                  AnalysisRunSummary *summary = nullptr)
    {
        Analyzer analyzer;
        analyzer.generate_thumbnails = false;
        // Made before the analysis starts so that it can record from the beginning, and declared
        // after the analyzer so that it is destroyed first.
        RunRecorder rec(analyzer);
        analyzer.start_analysis(video_for(path), config, areas);
        EXPECT_TRUE(rec.wait_done(std::chrono::seconds(600)));
        EXPECT_EQ(rec.summary().outcome, "completed") << rec.summary().error;
        if (summary)
            *summary = rec.summary();
        return rec.completed();
    }
};

// The index of one run over the whole picture answers each new question as a run over that area
// and threshold does: every event of the run is found (recall 100%), with at most 10% extra
// events. The figures are printed per footage and question.
TEST_P(RequeryAgainstFullRuns, FindsEveryEventOfARunOverTheSameAreaAndThreshold)
{
    const RunCase &c = GetParam();
    const fs::path path = footage_path(c.footage);
    if (path.empty() || !fs::exists(path))
        GTEST_SKIP() << "no footage " << c.footage.name;

    AnalysisRunSummary summary;
    // The events are dropped; this run is wanted for the index in its summary.
    run(path, {{"motion", enabled_analytic(300)}}, std::nullopt, &summary);
    ASSERT_EQ(summary.motion_indexes.size(), 1u);
    const MotionIndex index = MotionIndex::parse(summary.motion_indexes[0]->finish(), "run");
    EXPECT_EQ(index.pictures.size(), static_cast<std::size_t>(summary.frames_read - 1));
    EXPECT_EQ(index.source.picture_width, summary.width);

    int run_total = 0;
    for (const Question &q : c.questions) {
        Json properties = Json::object();
        // Left out of the properties altogether when the question has no share.
        if (q.share)
            properties["threshold_share"] = *q.share;
        const std::vector<Event> full =
            run(path, {{"motion", enabled_analytic(q.threshold, properties)}},
                std::vector<Polygon>{q.shape});
        RequeryQuestion question;
        question.areas = {q.shape};
        question.threshold = q.threshold;
        question.threshold_share = q.share;
        const RequeryAnswer answer = requery_motion_index(index, question);
        // The cooldown is the question's own default, which is never changed here, so matching
        // uses the spacing the re-query itself was given.
        const Comparison cmp = compare(full, answer.events, question.min_frames_between_events);
        std::printf("[ figures  ] %s / %s: run %d events, re-query %zu; found %d of %d (%d at the "
                    "same picture), %d extra\n",
                    c.footage.name, q.name, cmp.run_events, answer.events.size(), cmp.found,
                    cmp.run_events, cmp.same_picture, cmp.extra);
        EXPECT_EQ(cmp.found, cmp.run_events) << c.footage.name << " / " << q.name;
        // Whole-number form of the 10% limit: 20 run events allow 2 extras, while 9 or fewer, even
        // none, allow no extra at all.
        EXPECT_LE(cmp.extra * 10, std::max(cmp.run_events, 1)) << c.footage.name << " / " << q.name;
        run_total += cmp.run_events;
    }
    // Summed over the questions, so one may find nothing, but footage where none does would make
    // the recall check empty.
    EXPECT_GT(run_total, 0) << "no question of " << c.footage.name << " found anything";
}

MotionClipSpec bursts()
{
    MotionClipSpec s;
    s.size = {640, 480};
    s.frame_count = 160;
    // Two short bursts and a long one, so the questions meet both brief and lasting motion.
    s.bursts = {{20, 26}, {80, 86}, {100, 150}};
    return s;
}

// The bursts clip is made by the test itself; the other two cases need their files in the media
// directory. Footage names become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Footage, RequeryAgainstFullRuns,
    ::testing::Values(
        RunCase{{"bursts_clip", bursts(), nullptr},
                {{"left", rectangle("left", 0.0, 0.12, 0.3, 1.0), 300, std::nullopt},
                 {"right_half", rectangle("right", 0.5, 0.12, 1.0, 1.0), 150, std::nullopt},
                 {"lane_share", rectangle("lane", 0.25, 0.42, 0.6, 0.5), 500, 0.05},
                 {"slanted_gate", area("gate", {{0.15, 0.3}, {0.45, 0.35}, {0.4, 0.7}}), 60,
                  std::nullopt}}},
        RunCase{{"vtest", std::nullopt, "vtest.avi"},
                {{"left_walkway", rectangle("walkway", 0.0, 0.3, 0.35, 1.0), 300, std::nullopt},
                 {"door_share", area("door", {{0.55, 0.1}, {0.8, 0.1}, {0.85, 0.6}, {0.5, 0.6}}), 0,
                  0.04}}},
        RunCase{{"tree", std::nullopt, "tree.avi"},
                {{"centre", rectangle("centre", 0.3, 0.3, 0.7, 0.7), 200, std::nullopt}}}),
    [](const auto &info) { return std::string(info.param.footage.name); });

} // namespace
