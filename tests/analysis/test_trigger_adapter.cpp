/*
 * Drives the trigger adapter against the real vtstream library, using synthetic scenes and, where
 * a detector model is present, real footage. Most tests take the same path: create_pipeline loads
 * the analytics with their settings, initialize supplies the first picture, threshold, mask and
 * frame rate, start opens the run, and the frames then go through one at a time. The checks read
 * the returned results, the triggers held inside the adapter and the captured log lines, so log
 * wording is part of what is tested. The library folder, the log level and the detector model
 * folder are process-wide settings, which the fixture and its helpers set before a pipeline is
 * built.
 */
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "analysis/trigger_adapter.h"
#include "support/synthetic_scene.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/resources.h"

namespace {

using casemire::Json;
using casemire::TriggerAdapter;
using casemire::TriggerConfigs;
using casemire::test::LogCapture;
using casemire::test::render_scene;
using casemire::test::SceneSpec;
using casemire::test::top_strip_mask;

class Adapter : public ::testing::Test
{
protected:
    // Runs before each test, so the library folder is known before an adapter in the test body
    // tries to load anything. The debug level is needed because some tests look for DEBUG lines,
    // such as the class state resets, which the info level would drop.
    void SetUp() override
    {
        casemire::prepend_library_search_dir(VT_VTSTREAM_DIR);
        casemire::logging::set_level(spdlog::level::debug);
    }
    void TearDown() override { casemire::logging::set_level(spdlog::level::info); }

    // Returns false when no model folder is found, and the caller then skips or leaves out its
    // detector cases. On success it also sets the folder on the adapter class, not on one object.
    // Call it before create_pipeline in a test that loads "rfdetr", because another test points
    // that same setting at an empty folder.
    static bool need_model()
    {
        const std::string dir = casemire::test::detector_model_dir();
        if (dir.empty())
            return false;
        TriggerAdapter::set_detector_model_dir(dir);
        return true;
    }

    // Frames 1..last of a scene through process_frame_sync; the answers by frame number.
    static std::map<int, casemire::TriggerResult>
    run(TriggerAdapter &a, const SceneSpec &spec, int last, double fps = 10.0, int threshold = 250)
    {
        // Frame 0 serves as the starting picture and is not examined, so the results begin at
        // frame 1. The threshold given here is the run-wide one; a threshold in an analytic's own
        // settings takes precedence over it.
        a.initialize(render_scene(spec, 0), threshold, top_strip_mask(spec.size), fps);
        a.start();
        std::map<int, casemire::TriggerResult> out;
        for (int n = 1; n <= last; ++n)
            out[n] = a.process_frame_sync(render_scene(spec, n), n);
        // Stopping leaves the triggers and their last measurements in the adapter. Callers compare
        // a result with values such as current_nb afterwards, which works only for the last frame
        // run, so they choose `last` to be the frame they check.
        a.stop();
        return out;
    }

    // Collects the frames on which the named analytic really did its work, taken from the gate's
    // diagnostic lines. It depends on debug logging and on the exact wording of those lines; a
    // change in the wording shows up as an empty set.
    static std::set<int> processing_frames(const LogCapture &log, const std::string &name)
    {
        std::set<int> frames;
        // The leading comma and space make the name match from its first letter, directly after
        // the frame number.
        const std::string tail = ", " + name + " PROCESSING";
        for (const auto &line : log.lines()) {
            // The searched text is 17 characters long, so the number starts at `at + 17`, and stoi
            // stops at the comma after it: "DIAG gate: frame=10, rfdetr PROCESSING" gives 10.
            const auto at = line.find("DIAG gate: frame=");
            if (at != std::string::npos && line.find(tail) != std::string::npos)
                frames.insert(std::stoi(line.substr(at + 17)));
        }
        return frames;
    }
};

// Exposes the metadata extraction for direct checks.
class InspectableAdapter : public TriggerAdapter
{
public:
    using TriggerAdapter::_extract_trigger_metadata;
};

TEST_F(Adapter, OffersTheAnalyticsInTableOrder)
{
    EXPECT_EQ(TriggerAdapter::get_available_analytics(),
              (std::vector<std::string>{"motion", "adaptive", "adaptivemog", "rfdetr"}));
    // typeid compares the exact dynamic type, so a factory that returned the mock, or a class
    // derived from the adapter, would fail here.
    EXPECT_EQ(typeid(*casemire::create_trigger_adapter()), typeid(TriggerAdapter));
}

// Grey pictures go only to pipelines whose motion triggers look at nothing else.
TEST_F(Adapter, SaysWhenItsMotionTriggersSeeGreyOnly)
{
    const bool detector = need_model();
    struct Case
    {
        std::vector<std::string> analytics;
        bool grey_only;
    };
    std::vector<Case> cases = {{{"motion"}, true},
                               {{"adaptive"}, true},
                               {{"motion", "adaptive"}, true},
                               {{"adaptivemog"}, false},
                               {{"motion", "adaptivemog"}, false}};
    // The detector is not a motion trigger, so adding it must leave the answer as it was: true
    // beside "motion", false beside "adaptivemog".
    if (detector) {
        cases.push_back({{"motion", "rfdetr"}, true});
        cases.push_back({{"adaptivemog", "rfdetr"}, false});
    }
    for (const Case &c : cases) {
        TriggerAdapter a;
        ASSERT_TRUE(a.create_pipeline(c.analytics));
        // create_pipeline also succeeds when just some of the analytics load, so the count is
        // checked too. Otherwise a dropped analytic could make the grey-only answer right for the
        // wrong reason.
        ASSERT_EQ(a._triggers.size(), c.analytics.size());
        EXPECT_EQ(a.motion_sees_grey_only(), c.grey_only) << c.analytics.front();
    }
}

TEST_F(Adapter, ASingleAnalyticIsItsOwnPipelineAndReportsMotionRegions)
{
    LogCapture log;
    TriggerAdapter a;
    // The 150 here and the 100 passed to run differ on purpose, so the log line and the metadata
    // show which of the two was used.
    const TriggerConfigs cfg = {
        {"motion", Json{{"threshold", 150}, {"scale_x", 160}, {"scale_y", 120}}}};
    ASSERT_TRUE(a.create_pipeline({"motion"}, cfg));
    ASSERT_EQ(a._triggers.size(), 1u);
    // With one analytic requested there is no wrapper: the pipeline pointer and the trigger
    // pointer are the same object.
    EXPECT_EQ(a._pipeline.get(), a._triggers[0].second.get());
    EXPECT_EQ(a._triggers[0].second->scale_x, 160);
    EXPECT_TRUE(log.contains("INFO - Loaded trigger: motion (config: {'threshold': 150, 'scale_x': "
                             "160, 'scale_y': 120})"));

    SceneSpec spec;
    spec.noise_sigma = 5;
    spec.object_frame = 8;
    const auto results = run(a, spec, 8, 10.0, 100);
    // The analytic's own threshold wins over the run-wide one.
    EXPECT_TRUE(log.contains("INFO - Initialized trigger 'motion' (threshold=150, fps=10.0)"));
    for (int n = 1; n < 8; ++n)
        EXPECT_FALSE(results.at(n).triggered) << "fired before the square appeared: " << n;
    const auto &hit = results.at(8);
    ASSERT_TRUE(hit.triggered);
    EXPECT_EQ(hit.trigger_type, "motion");
    EXPECT_EQ(hit.frame_num, 8);
    ASSERT_TRUE(hit.frame.has_value());
    auto *motion = a._triggers[0].second->as_motion();
    const Json &m = hit.metadata;
    EXPECT_EQ(m["type"], "motion_regions");
    EXPECT_EQ(m["scale"], Json::array({160, 120}));
    // Frame 8 is both the hit and the last frame run, so the trigger's live count still belongs to
    // this result.
    EXPECT_EQ(m["pixel_count"], motion->current_nb);
    EXPECT_EQ(m["threshold"], 150);
    ASSERT_EQ(m["regions"].size(), 1u);
    // The square covers x 60..100, y 100..140 of 320x240: 30..50, 50..70 at 160x120.
    const Json &r = m["regions"][0];
    EXPECT_NEAR(r["x"].get<int>(), 30, 3);
    EXPECT_NEAR(r["x"].get<int>() + r["w"].get<int>(), 50, 3);
    EXPECT_NEAR(r["y"].get<int>(), 50, 3);
    // Confidence is the changed pixel count over 1000, capped at 1. A count of 400 would give 0.4,
    // and 1000 or more gives 1.
    EXPECT_NEAR(hit.confidence, std::min(motion->current_nb / 1000.0, 1.0), 1e-9);
    // Why it fired: the share of the area (160x110 below the number strip) that changed against
    // the threshold's, and no lighting change discounted.
    EXPECT_EQ(m["area_pixels"], 160 * 110);
    // Shares are fractions of the analysed area, not percentages: the threshold of 150 out of
    // 17600 pixels is about 0.0085. The tolerance leaves room for a share rounded to four
    // decimals.
    EXPECT_NEAR(m["changed_share"].get<double>(), motion->current_nb / 17600.0, 1e-4);
    EXPECT_NEAR(m["threshold_share"].get<double>(), 150 / 17600.0, 1e-4);
    EXPECT_EQ(m["lighting"], (Json{{"discounted", false}, {"gain", 1.0}, {"offset", 0.0}}));
}

// Someone walks in as the camera's exposure halves: the event is the walker's, and it says what
// was discounted and what the change alone would have made of the picture.
TEST_F(Adapter, AnEventDuringALightingChangeSaysWhatWasDiscounted)
{
    TriggerAdapter a;
    ASSERT_TRUE(
        a.create_pipeline({"motion"}, TriggerConfigs{{"motion", Json{{"threshold", 500}}}}));
    SceneSpec spec;
    spec.full_range = true;
    spec.noise_sigma = 4;
    spec.object_frame = 4;
    spec.object_size = 24;
    spec.object_height = 56;
    // The walker is in the picture from frame 4 and the gain halves at frame 8, so the frame under
    // test holds both real motion and a change of light.
    spec.gain = casemire::test::gain_change(8, 0.5);
    const auto results = run(a, spec, 8);
    const auto &hit = results.at(8);
    ASSERT_TRUE(hit.triggered);
    const Json &light = hit.metadata["lighting"];
    EXPECT_EQ(light["discounted"], true);
    EXPECT_NEAR(light["gain"].get<double>(), 0.5, 0.05);
    // Without the discount the darker picture would count as change over much of the area.
    // Requiring more than three times the reported share shows that the discount removed a large
    // part and not just noise.
    EXPECT_GT(light["undiscounted_share"].get<double>(),
              3 * hit.metadata["changed_share"].get<double>())
        << hit.metadata.dump();
    // The pixel count and the share describe the same quantity and must agree exactly: the count
    // is the share times the area, rounded to the nearest whole pixel.
    EXPECT_EQ(light["undiscounted_pixels"],
              static_cast<std::int64_t>(std::llround(light["undiscounted_share"].get<double>() *
                                                     hit.metadata["area_pixels"].get<double>())));
}

// A lane-sized area: the count that suits a whole picture is out of its reach and initialising
// says so; the same threshold as a share of the area is in reach, and fires on the car.
TEST_F(Adapter, WarnsOfAThresholdOutOfReachOfItsAreaAndTakesAShareInstead)
{
    const SceneSpec spec = casemire::test::lane_crossing();
    const cv::Mat lane = casemire::test::lane_mask(spec.size);
    // Uses the same run-wide threshold of 500 for both adapters, so the difference in outcome
    // comes from their own settings. The `|=` does not short-circuit, so frames 1 to 39 are
    // processed even after one has fired.
    const auto fires = [&](TriggerAdapter &a) {
        a.initialize(render_scene(spec, 0), 500, lane, 10.0);
        bool any = false;
        for (int n = 1; n < 40; ++n)
            any |= a.process_frame_sync(render_scene(spec, n), n).triggered;
        return any;
    };

    LogCapture log;
    TriggerAdapter by_count;
    ASSERT_TRUE(
        by_count.create_pipeline({"motion"}, TriggerConfigs{{"motion", Json{{"threshold", 500}}}}));
    EXPECT_FALSE(fires(by_count));
    ASSERT_EQ(by_count.warnings().size(), 1u);
    const std::string &warning = by_count.warnings().front();
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message stays free to change. The percentage is 500 / 2200 = 22.7%.
    EXPECT_EQ(warning.rfind("motion: the threshold of 500 changed pixels is 22.7% of the area "
                            "analysed (2200 pixels at 320x240)",
                            0),
              0u)
        << warning;
    EXPECT_NE(warning.find("threshold_share"), std::string::npos);
    EXPECT_TRUE(log.contains("WARNING - " + warning));

    TriggerAdapter by_share;
    ASSERT_TRUE(by_share.create_pipeline(
        {"motion"},
        TriggerConfigs{{"motion", Json{{"threshold", 500}, {"threshold_share", 0.05}}}}));
    EXPECT_TRUE(fires(by_share));
    EXPECT_TRUE(by_share.warnings().empty());
    // The share overrides the count of 500 that is set beside it: 0.05 of the 2200 pixel lane is
    // 110 pixels.
    EXPECT_EQ(by_share._triggers[0].second->as_motion()->min_threshold(), 110);

    // 0 leaves the count in charge, as the properties form stores it when the share is unused.
    TriggerAdapter off;
    ASSERT_TRUE(off.create_pipeline(
        {"motion"}, TriggerConfigs{{"motion", Json{{"threshold", 500}, {"threshold_share", 0}}}}));
    EXPECT_FALSE(off._triggers[0].second->as_motion()->threshold_share.has_value());
    // A share has to be a number from 0 to 1, so a negative value, one above 1 and a text are each
    // refused. As "motion" is the sole analytic asked for, its refusal leaves nothing to build and
    // create_pipeline returns false.
    for (const Json &bad : {Json(-0.1), Json(1.5), Json("5%")}) {
        TriggerAdapter refused;
        EXPECT_FALSE(refused.create_pipeline(
            {"motion"}, TriggerConfigs{{"motion", Json{{"threshold_share", bad}}}}))
            << bad.dump();
    }
}

TEST_F(Adapter, BuildsAPipelineOfWhatLoadedWhenAnIdIsUnknown)
{
    LogCapture log;
    TriggerAdapter a;
    // One loaded analytic is enough for success, so callers that need the full set must look at
    // get_loaded_triggers. Two were asked for, so the survivor sits inside a pipeline object,
    // unlike the case of a single requested analytic.
    ASSERT_TRUE(a.create_pipeline({"motion", "bogus"}));
    EXPECT_TRUE(log.contains("ERROR - Unknown analytic: bogus"));
    EXPECT_TRUE(log.contains("INFO - Created pipeline with 1 triggers"));
    ASSERT_NE(a._pipeline->as_pipeline(), nullptr);
    EXPECT_EQ(a.get_loaded_triggers(), std::vector<std::string>{"motion"});
}

TEST_F(Adapter, RefusesToRunWithoutAPipeline)
{
    LogCapture log;
    TriggerAdapter a;
    EXPECT_FALSE(a.create_pipeline({}));
    EXPECT_TRUE(log.contains("ERROR - No analytics specified for pipeline"));
    const cv::Mat frame(240, 320, CV_8UC3);
    // Caught by hand because the message matters as well as the type, which EXPECT_THROW alone
    // would not check. FAIL is reached only if initialize returns normally.
    try {
        a.initialize(frame, 100, cv::Mat(), 25.0);
        FAIL();
    } catch (const casemire::TriggerAdapterError &e) {
        EXPECT_STREQ(e.what(), "No pipeline created. Call create_pipeline() first.");
    }
    EXPECT_THROW(a.start(), casemire::TriggerAdapterError);
    // Setup calls throw without a pipeline, but the per-frame call and the state queries answer
    // "no" instead.
    EXPECT_FALSE(a.process_frame_sync(frame, 1).triggered);
    EXPECT_FALSE(a.is_triggered());
    EXPECT_FALSE(a.is_initialized());
}

TEST_F(Adapter, PassesTheUserSettingsToTheMotionTriggers)
{
    LogCapture log;
    TriggerAdapter a;
    const TriggerConfigs cfg = {
        {"adaptive", Json{{"accumulator_rate", 0.05}}},
        {"adaptivemog", Json{{"history", 2}, {"var_threshold", 30}, {"detect_shadows", false}}}};
    ASSERT_TRUE(a.create_pipeline({"adaptive", "adaptivemog"}, cfg));
    EXPECT_DOUBLE_EQ(a._triggers[0].second->as_adaptive()->accumulator_rate, 0.05);
    auto *mog = a._triggers[1].second->as_adaptive_mog();
    EXPECT_DOUBLE_EQ(mog->history, 2.0);
    EXPECT_DOUBLE_EQ(mog->var_threshold, 30.0);
    EXPECT_FALSE(mog->detect_shadows);
    // No scale was given in the settings, so the working size falls back to 320x240.
    EXPECT_EQ(mog->scale_x, 320);
    EXPECT_EQ(mog->scale_y, 240);

    TriggerAdapter bad;
    // A value of the wrong type does not throw out of load_trigger; it becomes a false return and
    // a logged error naming the setting.
    EXPECT_FALSE(bad.load_trigger("adaptive", Json{{"accumulator_rate", "fast"}}));
    EXPECT_TRUE(log.contains(
        "ERROR - Failed to create trigger adaptive: accumulator_rate must be a number"));
}

struct CreditCase
{
    std::vector<std::string> order;
    std::string credited;
};

class Credit : public Adapter, public ::testing::WithParamInterface<CreditCase>
{
};

// Both triggers flag the same frame, so load order alone decides the credit: {"motion",
// "adaptive"} credits "adaptive", and the reverse order credits "motion". Asynchronous mode
// settles such a tie the other way, for the earliest flagged trigger.
TEST_P(Credit, GoesToTheLatestFlaggedTriggerInLoadOrder)
{
    TriggerAdapter a;
    ASSERT_TRUE(a.create_pipeline(GetParam().order));
    SceneSpec spec;
    spec.object_frame = 12;
    spec.object_size = 60; // more than 1000 changed pixels for both
    const auto results = run(a, spec, 13);
    const auto &hit = results.at(13);
    ASSERT_TRUE(hit.triggered);
    EXPECT_TRUE(a._triggers[0].second->triggered.is_set());
    EXPECT_TRUE(a._triggers[1].second->triggered.is_set());
    EXPECT_EQ(hit.trigger_type, GetParam().credited);
    // Finds the credited trigger's place in the two-element order, so the confidence is compared
    // with that trigger's own count and not the other's.
    auto *credited =
        a._triggers[GetParam().order[0] == GetParam().credited ? 0 : 1].second->as_motion();
    EXPECT_DOUBLE_EQ(hit.confidence, std::min(credited->current_nb / 1000.0, 1.0));
    EXPECT_GT(credited->current_nb, 1000);
    EXPECT_EQ(hit.confidence, 1.0) << "confidence is capped at 1.0";
}

INSTANTIATE_TEST_SUITE_P(TwoMotionTriggers, Credit,
                         ::testing::Values(CreditCase{{"motion", "adaptive"}, "adaptive"},
                                           CreditCase{{"adaptive", "motion"}, "motion"}));

// The square is there from frame 2, so motion continues throughout and the silence at frames 10
// and 11 comes from the suppression. Frame 10 is the first large one; it and frame 11 use up the
// two warmup frames, and frame 12 may fire again.
TEST_F(Adapter, ResolutionChangeResetsAndSuppressesTwoProcessedFrames)
{
    LogCapture log;
    TriggerAdapter a;
    ASSERT_TRUE(a.create_pipeline({"motion"}));
    SceneSpec small;
    small.object_frame = 2;
    SceneSpec large = small;
    large.size = {640, 480};
    a.initialize(render_scene(small, 0), 250, cv::Mat(), 10.0);
    a.start();
    std::map<int, bool> fired;
    for (int n = 1; n <= 14; ++n) {
        const cv::Mat f = n < 10 ? render_scene(small, n) : render_scene(large, n);
        fired[n] = a.process_frame_sync(f, n).triggered;
    }
    EXPECT_TRUE(fired[9]);
    EXPECT_FALSE(fired[10]);
    EXPECT_FALSE(fired[11]);
    EXPECT_TRUE(fired[12]);
    // The log gives sizes as (height, width), whereas cv::Size takes width first, so {640, 480}
    // appears as (480, 640).
    EXPECT_TRUE(
        log.contains("WARNING - MotionDetector: resolution change detected (240, 320) -> "
                     "(480, 640), resetting background model and suppressing 2 warmup frames"));
}

TEST_F(Adapter, TinyChangesFireButLeaveNoRegionToDraw)
{
    TriggerAdapter a;
    // A threshold of 1 lets a 3x3 square fire. The event must still carry "regions" as an empty
    // array, so that a reader can loop over it without checking that the key exists.
    ASSERT_TRUE(a.create_pipeline({"motion"}, TriggerConfigs{{"motion", Json{{"threshold", 1}}}}));
    SceneSpec spec;
    spec.object_frame = 3;
    spec.object_size = 3;
    spec.object_textured = false;
    spec.object_contrast = 120;
    spec.object_velocity = {10, 0};
    const auto results = run(a, spec, 6);
    const auto &hit = results.at(5);
    ASSERT_TRUE(hit.triggered);
    EXPECT_GT(hit.metadata["pixel_count"].get<int>(), 0);
    EXPECT_EQ(hit.metadata["regions"], Json::array());
}

// A picture the decoder cannot convert: the conversion error is thrown from inside the library's
// frame rule, where no exception may pass.
class UnconvertibleSource : public casemire::FrameSource
{
public:
    cv::Size picture_size() const override { return {320, 240}; }
    const cv::Mat &scaled(cv::Size) override
    {
        throw casemire::TriggerAdapterError("cannot convert the picture to 320x240");
    }
    // This message leaves out the size, so the text the test receives tells which of the two
    // conversions was asked for.
    const cv::Mat &full() override
    {
        throw casemire::TriggerAdapterError("cannot convert the picture");
    }
    std::optional<cv::Mat> answer_frame() override { return std::nullopt; }
};

TEST_F(Adapter, APictureThatCannotBeConvertedFailsTheFrameWithItsOwnError)
{
    TriggerAdapter a;
    ASSERT_TRUE(a.create_pipeline({"motion"}));
    a.initialize(render_scene({}, 0), 250, cv::Mat(), 10.0);
    a.start();
    UnconvertibleSource source;
    // The error must arrive with its type and text intact, although it started inside the
    // library's frame rule.
    try {
        a.process_frame_sync(source, 1);
        FAIL() << "the frame must fail";
    } catch (const casemire::TriggerAdapterError &e) {
        EXPECT_STREQ(e.what(), "cannot convert the picture to 320x240");
    }
    // The next frame that converts is examined as usual.
    EXPECT_FALSE(a.process_frame_sync(render_scene({}, 2), 2).triggered);
    // An untriggered answer alone could also mean that the frame was passed over; `decided` shows
    // that the trigger really examined it.
    EXPECT_EQ(a._triggers[0].second->last_examined().how, vtstream::Examined::decided);
}

TEST_F(Adapter, ResetsTheLibrarysClassLevelStateBeforeLoading)
{
    TriggerAdapter a;
    ASSERT_TRUE(a.load_trigger("motion")); // the library is loaded now
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so the test works on the
    // same copy, and the same class-level state, as the adapter. The handle counts as a reference
    // and is given back with dlclose at the end.
    void *handle =
        dlopen((std::string(VT_VTSTREAM_DIR) + "/libvtstream.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    using Entry = const vtstream::Library *(*)(int) noexcept;
    auto *lib =
        reinterpret_cast<Entry>(dlsym(handle, vtstream::ENTRY_POINT))(vtstream::ABI_VERSION);
    ASSERT_NE(lib, nullptr);
    const auto base = lib->class_state("TriggerBase");
    const auto motion = lib->class_state("MotionDetector");
    // Leaves queued frames and raised flags behind, as an earlier run might. The state objects
    // hold pointers into the library, so the checks below see the reset without fetching them
    // again.
    base.frame_queue->put({cv::Mat(2, 2, CV_8UC3), 7});
    motion.frame_queue->put({cv::Mat(2, 2, CV_8UC3), 8});
    base.triggered->set();
    base.is_running->set();
    motion.triggered->set();

    LogCapture log;
    TriggerAdapter fresh;
    EXPECT_EQ(fresh.load_triggers({"motion"}), 1);
    EXPECT_TRUE(base.frame_queue->empty());
    EXPECT_TRUE(motion.frame_queue->empty());
    EXPECT_FALSE(base.triggered->is_set());
    EXPECT_FALSE(base.is_running->is_set());
    EXPECT_FALSE(motion.triggered->is_set());
    EXPECT_TRUE(log.contains("DEBUG - Reset TriggerBase class state"));
    EXPECT_TRUE(log.contains("DEBUG - Reset MotionDetector class state"));
    dlclose(handle);
}

TEST_F(Adapter, AsynchronousModeDrainsAndCreditsTheEarliestFlaggedTrigger)
{
    LogCapture log;
    // Passing false selects asynchronous mode, where frames are queued with submit_frame and the
    // outcome is fetched later with get_trigger_result.
    TriggerAdapter a(false);
    ASSERT_TRUE(a.create_pipeline({"motion", "adaptive"}));
    SceneSpec spec;
    spec.object_frame = 6;
    a.initialize(render_scene(spec, 0), 250, top_strip_mask(spec.size), 10.0);
    a.start();
    std::atomic<bool> cancel{false};
    for (int n = 1; n <= 8; ++n)
        a.submit_frame(render_scene(spec, n), &cancel, n);
    // submit_frame returns no answer, so the queue has to empty before the stop; otherwise the
    // result might be read before frame 8 had been examined.
    EXPECT_TRUE(a.wait_for_queue_drain(10.0));
    a.stop(false);
    EXPECT_TRUE(a.is_triggered());
    const auto result = a.get_trigger_result();
    ASSERT_TRUE(result.triggered);
    EXPECT_EQ(result.trigger_type, "motion");
    EXPECT_EQ(result.frame_num, 8);
    EXPECT_EQ(result.metadata["type"], "motion_regions");
    EXPECT_TRUE(log.contains("INFO - Frame queue drained successfully"));
    EXPECT_TRUE(log.contains("INFO - Trigger pipeline started"));
    EXPECT_TRUE(log.contains("INFO - Trigger pipeline stopped"));
}

TEST_F(Adapter, AsynchronousModeGivesUpInsteadOfHanging)
{
    LogCapture log;
    TriggerAdapter a(false);
    ASSERT_TRUE(a.create_pipeline({"motion"}));
    a.initialize(render_scene({}, 0), 250, cv::Mat(), 10.0);
    // Not started: nothing takes frames from the queue.
    const cv::Mat frame = render_scene({}, 1);
    for (int n = 0; n < 3; ++n)
        a.submit_frame(frame, nullptr, n);
    EXPECT_FALSE(a.wait_for_queue_drain(0.3));
    EXPECT_TRUE(log.contains(
        "WARNING - Frame queue did not drain within 0.3s timeout (~3 frames remaining)"));
    // Fills the queue exactly to its limit, so each of these submits finds room. The next one
    // meets a full queue with nothing taking frames out, and the raised cancel flag is what lets
    // it return.
    while (a._pipeline->frame_queue.size() < a._pipeline->frame_queue.max_size())
        a.submit_frame(frame);
    std::atomic<bool> cancel{true};
    a.submit_frame(frame, &cancel, 99); // full queue and cancelled: dropped, no hang
    EXPECT_EQ(a._pipeline->frame_queue.size(), a._pipeline->frame_queue.max_size());
}

TEST_F(Adapter, MissingDetectorModelIsAClearLoadFailure)
{
    LogCapture log;
    casemire::test::TempDir empty;
    // An empty folder stands for a missing model, so this test runs on machines with or without
    // the network. The error must name the full path that was looked for.
    TriggerAdapter::set_detector_model_dir(empty.str());
    TriggerAdapter a;
    EXPECT_FALSE(a.load_trigger("rfdetr"));
    EXPECT_TRUE(
        log.contains("ERROR - Failed to create trigger rfdetr: object detector model not found: " +
                     (empty.path() / "centernet_mb3_512.pb").string()));
}

// ---- The object detector behind the gate (needs the network) --------------------------------

struct GridCase
{
    double fps;
    double sample_fps;
    int last_frame;
    std::set<int> processed;
};

class SamplingGrid : public Adapter, public ::testing::WithParamInterface<GridCase>
{
};

// The detector runs on multiples of fps / sample_fps, rounded to a whole step with halves going to
// the even number. At 12.5 fps and one sample a second the step is 12, not 13, giving frames 0, 12
// and 24. At 30 fps and 40 samples, 0.75 rounds to 1.
TEST_P(SamplingGrid, DetectorAloneRunsOnItsGridWithHalvesToEven)
{
    if (!need_model())
        GTEST_SKIP() << "detector model missing: run scripts/fetch_models.sh";
    LogCapture log;
    TriggerAdapter a;
    ASSERT_TRUE(a.create_pipeline(
        {"rfdetr"}, TriggerConfigs{{"rfdetr", Json{{"threshold", 50},
                                                   {"sample_fps", GetParam().sample_fps}}}}));
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(90));
    a.initialize(frame, 50, cv::Mat(), GetParam().fps);
    a.start();
    // Starts at 0, unlike the other runs, because frame 0 lies on the grid and must be seen to be
    // processed.
    for (int n = 0; n <= GetParam().last_frame; ++n)
        EXPECT_FALSE(a.process_frame_sync(frame, n).triggered);
    EXPECT_EQ(processing_frames(log, "rfdetr"), GetParam().processed);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SamplingGrid,
    ::testing::Values(GridCase{30.0, 1, 61, {0, 30, 60}}, GridCase{12.5, 1, 25, {0, 12, 24}},
                      GridCase{5.0, 2, 5, {0, 2, 4}},     // 2.5 goes to 2
                      GridCase{7.5, 2, 8, {0, 4, 8}},     // 3.75 rounds to 4
                      GridCase{30.0, 40, 2, {0, 1, 2}})); // faster than the video: every frame

TEST_F(Adapter, DetectorRunsOnlyWhereMotionFiredAndOnItsGridWhateverTheLoadOrder)
{
    if (!need_model())
        GTEST_SKIP() << "detector model missing: run scripts/fetch_models.sh";
    // The gate must not depend on which analytic was loaded first, so both orders have to give the
    // same frames. Frame 5 is on the grid but has no motion yet, and frame 9 has motion but is off
    // the grid, which leaves 10, 15 and 20.
    for (const auto &order : {std::vector<std::string>{"motion", "rfdetr"},
                              std::vector<std::string>{"rfdetr", "motion"}}) {
        LogCapture log;
        TriggerAdapter a;
        ASSERT_TRUE(a.create_pipeline(order, TriggerConfigs{{"motion", Json{{"threshold", 250}}},
                                                            {"rfdetr", Json{{"threshold", 50}}}}));
        SceneSpec spec;
        spec.object_frame = 9; // motion from frame 9 on; the grid at 5 fps is every 5th frame
        const auto results = run(a, spec, 20, 5.0);
        EXPECT_EQ(processing_frames(log, "rfdetr"), (std::set<int>{10, 15, 20})) << order[0];
        EXPECT_TRUE(log.contains("DIAG gate: frame=10, rfdetr PROCESSING (sample_fps=1, skip=5, "
                                 "motion_triggered=True)"));
        // A grey square is no object: motion alone never makes the pipeline fire.
        for (const auto &[n, r] : results)
            EXPECT_FALSE(r.triggered) << "frame " << n;
    }
}

TEST_F(Adapter, DetectionMetadataLiesOnThePeopleOfTheRealFootage)
{
    if (!need_model())
        GTEST_SKIP() << "detector model missing: run scripts/fetch_models.sh";
    cv::VideoCapture cap((casemire::test::media_dir() / "vtest.avi").string());
    cv::Mat first, f;
    if (!cap.read(first))
        GTEST_SKIP() << "vtest.avi not available";
    // `first` is frame 0, so a hundred more reads leave frame 100 in `f`. At 10 fps with the
    // default of one sample a second, 100 is a multiple of the step of 10, so the detector runs on
    // it.
    for (int n = 1; n <= 100; ++n)
        ASSERT_TRUE(cap.read(f));
    LogCapture log;
    InspectableAdapter a;
    ASSERT_TRUE(a.create_pipeline(
        {"rfdetr"}, TriggerConfigs{{"rfdetr", Json{{"threshold", 50}, {"classes", {"person"}}}}}));
    a.initialize(first, 50, cv::Mat(), 10.0);
    a.start();
    const auto hit = a.process_frame_sync(f, 100);
    ASSERT_TRUE(hit.triggered);
    EXPECT_EQ(hit.trigger_type, "rfdetr");
    const Json &m = hit.metadata;
    EXPECT_EQ(m["type"], "detections");
    EXPECT_EQ(m["scale"], Json::array({320, 240}));
    ASSERT_GE(m["items"].size(), 3u);
    bool found = false;
    for (const auto &item : m["items"]) {
        EXPECT_EQ(item["class_name"], "person");
        EXPECT_EQ(item["class_id"], 0);
        const auto &b = item["xyxy"];
        // Accepts a box in any position of the list, as long as its four edges lie within 4 pixels
        // of the expected ones at the 320x240 scale.
        found |=
            std::abs(b[0].get<double>() - 244.2) < 4 && std::abs(b[1].get<double>() - 65.9) < 4 &&
            std::abs(b[2].get<double>() - 258.1) < 4 && std::abs(b[3].get<double>() - 98.2) < 4;
    }
    EXPECT_TRUE(found) << "no box on the walker right of the lamp post: " << m.dump();
    EXPECT_DOUBLE_EQ(hit.confidence, m["items"][0]["confidence"].get<double>());
    // The decision and the event are the diagnostics a user reads at information level.
    EXPECT_TRUE(
        log.contains("INFO - DIAG rfdetr trigger: frame=100, trigger()=True, threshold=50"));
    EXPECT_TRUE(log.contains("INFO - DIAG event: frame=100, type=rfdetr, confidence="));

    // Without a motion gate nothing confirmed the people but the detector itself.
    for (const auto &item : m["items"])
        EXPECT_FALSE(item.contains("confirmed_by"));
    EXPECT_FALSE(m.contains("gate"));

    // A class id the detector has no name for is shown by its number.
    auto *det = a._triggers[0].second->as_detector();
    // Removing the name and extracting again reuses the detections the trigger still holds from
    // frame 100, so no further picture is needed.
    det->_class_names.erase(0);
    const Json unnamed = a._extract_trigger_metadata("rfdetr", det);
    EXPECT_EQ(unnamed["items"][0]["class_name"], "id:0");
}

// Behind the motion gate each event names the motion that confirmed each object and why that
// motion trigger fired.
TEST_F(Adapter, AGatedDetectionSaysWhichMotionConfirmedIt)
{
    if (!need_model())
        GTEST_SKIP() << "detector model missing: run scripts/fetch_models.sh";
    cv::VideoCapture cap((casemire::test::media_dir() / "vtest.avi").string());
    cv::Mat f99, f;
    // Frame 99 goes to its own Mat and the other frames overwrite `f`, which ends up holding frame
    // 100. Starting the run from the picture just before the tested one keeps the measured motion
    // to what moved between the two.
    for (int n = 0; n <= 100; ++n)
        if (!cap.read(n == 99 ? f99 : f))
            GTEST_SKIP() << "vtest.avi not available";
    TriggerAdapter a;
    ASSERT_TRUE(a.create_pipeline(
        {"motion", "rfdetr"},
        TriggerConfigs{
            {"motion", Json{{"threshold", 200}}},
            {"rfdetr", Json{{"threshold", 50}, {"classes", {"person"}}, {"sample_fps", 10}}}}));
    a.initialize(f99, 200, cv::Mat(), 10.0);
    a.start();
    const auto hit = a.process_frame_sync(f, 100);
    ASSERT_TRUE(hit.triggered);
    const Json &m = hit.metadata;
    ASSERT_EQ(m["type"], "detections");
    ASSERT_FALSE(m["items"].empty());
    for (const auto &item : m["items"]) {
        EXPECT_EQ(item["confirmed_by"], "motion");
        const Json &box = item["xyxy"];
        const Json &moved = item["motion_xyxy"];
        // The motion lies over the object's box, widened by the gate's margin.
        EXPECT_LT(moved[0].get<double>(), box[2].get<double>() + 5);
        EXPECT_GT(moved[2].get<double>(), box[0].get<double>() - 5);
        EXPECT_LT(moved[1].get<double>(), box[3].get<double>() + 5);
        EXPECT_GT(moved[3].get<double>(), box[1].get<double>() - 5);
    }
    // One motion trigger is loaded, so the gate has one entry. It repeats why that trigger fired:
    // its threshold, a count at or above it, and the whole 320x240 picture as the area, since the
    // mask is empty.
    ASSERT_EQ(m["gate"].size(), 1u);
    const Json &gate = m["gate"][0];
    EXPECT_EQ(gate["analytic"], "motion");
    EXPECT_EQ(gate["threshold"], 200);
    EXPECT_GE(gate["pixel_count"].get<int>(), 200);
    EXPECT_EQ(gate["area_pixels"], 320 * 240);
    EXPECT_EQ(gate["lighting"]["discounted"], false);
}

} // namespace
