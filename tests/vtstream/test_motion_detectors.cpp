/*
 * Runs three motion detectors over rendered scenes and checks when they fire, what they count and
 * which settings change that. Most tests seed a detector with frame 0 through init_analytics, feed
 * it the following frames in order through process, and read trigger, current_nb or the change
 * image after each one. The order matters because a detector carries its background from frame to
 * frame, so each run starts from a newly made detector. The parameterized suites put every
 * detector through the same scenes, with lighting changes crossed in as a second parameter. The
 * plain tests at the end vary one setting at a time and compare the outcomes.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/synthetic_scene.h"
#include "vtstream/adaptive.h"
#include "vtstream/adaptivemog.h"
#include "vtstream/motion.h"

namespace {

using casemire::test::render_scene;
using casemire::test::SceneSpec;
using casemire::test::top_strip_mask;

// One detector to test, with the threshold it is expected to work at. The suites build their
// parameters from a list of these.
struct DetectorCase
{
    std::string name;
    int default_threshold;
    // A factory and not an instance, because a detector keeps its background: a shared one would
    // carry one test's scene into the next.
    std::function<std::unique_ptr<vtstream::MotionDetector>()> make;
};

std::vector<DetectorCase> detector_cases()
{
    return {
        {"motion", 500, [] { return std::make_unique<vtstream::MotionDetector>(); }},
        {"adaptive", 250, [] { return std::make_unique<vtstream::MotionDetectorAdaptive>(); }},
        {"adaptivemog", 250,
         [] { return std::make_unique<vtstream::MotionDetectorAdaptiveMog>(); }},
    };
}

// Frames 1..frames-1 of a scene through a detector; which of them fired.
std::vector<int> fired_frames(vtstream::MotionDetector &d, const SceneSpec &spec, int frames,
                              int threshold, const cv::Mat &mask, double fps = 10.0)
{
    // Frame 0 goes in here as the starting picture, which is why the loop begins at 1 and frame 0
    // can never be in the result.
    const vtstream::Status init = d.init_analytics(render_scene(spec, 0), threshold, mask, fps);
    EXPECT_TRUE(init.ok) << init.error;
    std::vector<int> fired;
    for (int n = 1; n < frames; ++n) {
        const vtstream::Status s = d.process(render_scene(spec, n));
        EXPECT_TRUE(s.ok) << s.error;
        // The trigger speaks for the frame just processed, so it has to be read before the next
        // call to process.
        if (d.trigger())
            fired.push_back(n);
    }
    return fired;
}

class MotionDetectors : public ::testing::TestWithParam<DetectorCase>
{
};

TEST_P(MotionDetectors, FiresWithinTwoFramesOfAnObjectEnteringTheMask)
{
    SceneSpec spec;
    spec.noise_sigma = 6.0;
    spec.object_frame = 20;
    auto d = GetParam().make();
    const auto fired =
        fired_frames(*d, spec, 30, GetParam().default_threshold, top_strip_mask(spec.size));
    // Must be fatal: front() on an empty vector is undefined.
    ASSERT_FALSE(fired.empty());
    // With the object entering at 20, a first firing at 20 or 21 passes. One at 19 or earlier
    // would be noise taken for motion.
    EXPECT_GE(fired.front(), 20) << "fired before the object appeared";
    EXPECT_LE(fired.front(), 21);
}

TEST_P(MotionDetectors, IgnoresMotionOutsideTheMask)
{
    SceneSpec spec;
    spec.noise_sigma = 6.0;
    spec.object_frame = 5;
    spec.object_start = {200, 100}; // moves right, in the right half only
    spec.object_velocity = {3, 0};
    auto d = GetParam().make();
    const cv::Mat mask = casemire::test::left_part_mask(spec.size, 0.5);
    EXPECT_TRUE(fired_frames(*d, spec, 25, GetParam().default_threshold, mask).empty());
    // The same clip analysed everywhere does fire: the mask is what kept it quiet.
    auto unmasked = GetParam().make();
    EXPECT_FALSE(
        fired_frames(*unmasked, spec, 25, GetParam().default_threshold, top_strip_mask(spec.size))
            .empty());
}

TEST_P(MotionDetectors, KeepsTheChangeOfTheWholePictureBesideTheChangeInsideTheArea)
{
    // What a motion index records: the change the trigger saw outside its area too, which inside
    // the area is exactly the change it counted.
    SceneSpec spec;
    spec.noise_sigma = 6.0;
    spec.object_frame = 5;
    spec.object_start = {200, 100}; // moves right, in the right half only
    spec.object_velocity = {3, 0};
    auto d = GetParam().make();
    const cv::Mat mask = casemire::test::left_part_mask(spec.size, 0.5);
    ASSERT_TRUE(
        d->init_analytics(render_scene(spec, 0), GetParam().default_threshold, mask, 10.0).ok);
    cv::Mat scaled_mask;
    // Nearest neighbour keeps the mask at its original values. Interpolation would leave
    // in-between values along the edge, and the bitwise AND below would then alter pixel values
    // instead of just selecting pixels.
    cv::resize(mask, scaled_mask, cv::Size(d->scale_x, d->scale_y), 0, 0, cv::INTER_NEAREST);
    std::int64_t outside = 0;
    for (int n = 1; n < 25; ++n) {
        ASSERT_TRUE(d->process(render_scene(spec, n)).ok);
        const cv::Mat &whole = d->whole_change_image();
        ASSERT_EQ(whole.size(), cv::Size(d->scale_x, d->scale_y));
        cv::Mat inside;
        cv::bitwise_and(whole, scaled_mask, inside);
        // The comparison yields a non-zero pixel wherever the two images differ, so a count of 0
        // means they agree pixel by pixel and not merely in their totals.
        EXPECT_EQ(cv::countNonZero(inside != d->change_image()), 0) << "frame " << n;
        EXPECT_EQ(cv::countNonZero(d->change_image()), d->current_nb);
        // The masked image is a subset of the whole one, so the difference is never negative and
        // equals the changed pixels outside the area.
        outside += cv::countNonZero(whole) - cv::countNonZero(inside);
    }
    // The sum runs over 24 frames, so the object does not have to show up strongly in any single
    // one of them.
    EXPECT_GT(outside, 1000) << "the object moving outside the area is not in the whole change";
}

TEST_P(MotionDetectors, StaysQuietOnSensorNoiseAtTheDefaultThreshold)
{
    SceneSpec spec;
    spec.noise_sigma = 12.0;
    auto d = GetParam().make();
    EXPECT_TRUE(fired_frames(*d, spec, 40, GetParam().default_threshold, top_strip_mask(spec.size))
                    .empty());
}

TEST_P(MotionDetectors, StaysQuietOnAFrameWideBrightnessStep)
{
    // Darker and brighter, small and large: the frame-wide shift is measured, whatever its size.
    for (const int step : {-60, -9, 40, 90}) {
        SceneSpec spec;
        spec.noise_sigma = 4.0;
        // The step comes at frame 12, so the detector has seen a steady scene before it, and the
        // run goes on to frame 29 to catch a late reaction too.
        spec.brightness_frame = 12;
        spec.brightness_step = step;
        auto d = GetParam().make();
        EXPECT_TRUE(
            fired_frames(*d, spec, 30, GetParam().default_threshold, top_strip_mask(spec.size))
                .empty())
            << "step " << step;
    }
}

// ---- Lighting is not motion --------------------------------------------------------------------

struct LightingCase
{
    // Joined to the detector's name to form the test name, so it is written x0_5 and not x0.5: a
    // dot is not allowed there.
    std::string name;
    // Maps a frame number to the factor the scene's brightness is multiplied by in that frame.
    std::function<double(int)> gain;
    // Frames [first, end) over which the lighting changes.
    int first;
    // Exclusive: a step at frame 12 has first 12 and end 13, so exactly one frame counts as
    // changing.
    int end;
    // The gain of a step (0 for ramps and flicker).
    double step = 0.0;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of the type. Without it a failure would show the raw bytes of the struct.
void PrintTo(const DetectorCase &c, std::ostream *os)
{
    *os << c.name;
}

void PrintTo(const LightingCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<LightingCase> lighting_cases()
{
    using casemire::test::gain_change;
    using casemire::test::gain_flicker;
    std::vector<LightingCase> out;
    // Each pair makes a sudden step at frame 12. Only these cases carry their gain in the step
    // field, which is what enables the check of the measured gain and offset further down.
    for (const auto &[name, g] : std::vector<std::pair<std::string, double>>{{"x0_5", 0.5},
                                                                             {"x0_6", 0.6},
                                                                             {"x0_8", 0.8},
                                                                             {"x0_9", 0.9},
                                                                             {"x1_2", 1.2},
                                                                             {"x1_5", 1.5}})
        out.push_back({"step_" + name, gain_change(12, g), 12, 13, g});
    // Half a second at 10 frames a second.
    out.push_back({"ramp_to_x0_6", gain_change(12, 0.6, 5), 12, 17});
    // Ramps leave step at 0: the gain differs from frame to frame, so there is no single value to
    // compare with.
    out.push_back({"ramp_to_x1_4", gain_change(12, 1.4, 5), 12, 17});
    // Frames 12 to 21 are the flickering ones, ten in all.
    out.push_back({"flicker_x0_8", gain_flicker(12, 22, 0.8), 12, 22});
    return out;
}

// Every detector meets every kind of lighting: 3 detectors times 9 cases gives 27 combinations for
// each test of the suite.
class LightingChanges : public ::testing::TestWithParam<std::tuple<DetectorCase, LightingCase>>
{
protected:
    // The scene lit as the case says, with a person-sized object walking through it from frame
    // 6 when `walker` is set.
    static SceneSpec scene(bool walker)
    {
        SceneSpec spec;
        spec.noise_sigma = 4.0;
        spec.full_range = true;
        spec.gain = std::get<1>(GetParam()).gain;
        if (walker) {
            // The walker comes in six frames before the lighting changes at 12, so the scene
            // already holds motion when the change arrives.
            spec.object_frame = 6;
            spec.object_size = 24;
            spec.object_height = 56;
            spec.object_start = {60, 110};
            spec.object_velocity = {4, 0};
        }
        return spec;
    }
};

TEST_P(LightingChanges, AreNotMotion)
{
    const auto &[detector, lighting] = GetParam();
    auto d = detector.make();
    // Compared with an empty vector instead of calling empty(), so that a failure lists the frames
    // that fired.
    EXPECT_EQ(fired_frames(*d, scene(false), 30, detector.default_threshold,
                           top_strip_mask(scene(false).size)),
              std::vector<int>{});
}

TEST_P(LightingChanges, DoNotHideSomeoneWalkingThroughThem)
{
    const auto &[detector, lighting] = GetParam();
    const SceneSpec spec = scene(true);
    auto d = detector.make();
    ASSERT_TRUE(d->init_analytics(render_scene(spec, 0), detector.default_threshold,
                                  top_strip_mask(spec.size), 10.0)
                    .ok);
    // Stops with the last changing frame. The frames before the change are processed as well,
    // since the detector needs them for its background, but nothing is asked of the trigger there.
    for (int n = 1; n < lighting.end; ++n) {
        ASSERT_TRUE(d->process(render_scene(spec, n)).ok) << n;
        if (n < lighting.first)
            continue;
        // Asked of each changing frame separately: frame 12 for a step, 12 to 16 for a ramp and 12
        // to 21 for the flicker.
        EXPECT_TRUE(d->trigger()) << "frame " << n << " while the lighting changes";
        if (n == lighting.first && lighting.step != 0.0) {
            // The frame says what was discounted: a change that carries the scene's levels where
            // the camera took them, and what the change alone would have made of the frame.
            ASSERT_TRUE(d->lighting.discounted());
            // Gain and offset are judged together, by where they take a dark and a bright level.
            // For a step of 0.5 the targets are 30 and 80, so a gain of 0.45 with an offset of 3,
            // giving 30 and 75, passes.
            for (const double level : {60.0, 160.0})
                EXPECT_NEAR(d->lighting.gain * level + d->lighting.offset, lighting.step * level,
                            8.0)
                    << "gain " << d->lighting.gain << " offset " << d->lighting.offset;
            ASSERT_GE(d->lighting.undiscounted_pixels, 0);
            // Holds for the steps to 0.5, 0.6 and 1.5. The milder ones, 0.8, 0.9 and 1.2, are left
            // out, as the change alone need not add many pixels there.
            if (std::abs(lighting.step - 1.0) >= 0.4) {
                EXPECT_GT(d->lighting.undiscounted_pixels, d->current_nb);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllMotionTriggers, LightingChanges,
                         ::testing::Combine(::testing::ValuesIn(detector_cases()),
                                            ::testing::ValuesIn(lighting_cases())),
                         [](const auto &info) {
                             // Gives names such as motion_step_x0_5.
                             return std::get<0>(info.param).name + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_P(MotionDetectors, WorksAtTheProcessingResolution)
{
    SceneSpec spec;
    spec.size = {640, 480};
    spec.object_frame = 10; // after the background models have settled
    auto d = GetParam().make();
    // Has to be set before init_analytics, which fired_frames calls. Frames and mask are still
    // passed in at 640x480.
    d->scale_x = 160;
    d->scale_y = 120;
    const auto fired = fired_frames(*d, spec, 14, 100, top_strip_mask(spec.size));
    ASSERT_FALSE(fired.empty());
    // The change image lives in a different member for each class: res in the base detector,
    // gray_frame in the two adaptive ones. The casts hold because the name and the factory come
    // from the same case.
    const cv::Mat change =
        GetParam().name == "motion"
            ? d->res
            : (GetParam().name == "adaptive"
                   ? static_cast<vtstream::MotionDetectorAdaptive &>(*d).gray_frame
                   : static_cast<vtstream::MotionDetectorAdaptiveMog &>(*d).gray_frame);
    EXPECT_EQ(change.size(), cv::Size(160, 120));
    // The count comes from the reduced picture, so the threshold of 100 is in pixels of 160x120
    // too, each standing for 16 pixels of the frame.
    EXPECT_EQ(d->current_nb, cv::countNonZero(change));
    // The object is 80 pixels wide at 640x480: about 20 at 160x120, not 80.
    cv::Rect box = cv::boundingRect(change);
    // The limit of 50 leaves room around the expected 20 and still lies well under the 80 of an
    // unscaled picture.
    EXPECT_LE(box.width, 50);
}

// A grey picture at the processing resolution is taken as it is: every frame changes the same
// pixels as the same picture in colour would, and the caller's picture is left untouched.
TEST_P(MotionDetectors, GreyPicturesChangeWhatTheirColourCopyChanges)
{
    SceneSpec spec;
    spec.noise_sigma = 6.0;
    spec.object_frame = 8;
    const auto grey_of = [&](int n) {
        cv::Mat grey;
        cv::cvtColor(render_scene(spec, n), grey, cv::COLOR_BGR2GRAY);
        return grey;
    };
    // The three channels are equal here, so turning the copy back to grey gives the same values,
    // and both detectors start from the same picture.
    const auto colour_of = [&](const cv::Mat &grey) {
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    };
    auto from_grey = GetParam().make();
    auto from_colour = GetParam().make();
    // The processing size is set to the picture's own size, so no resizing comes between the two
    // inputs.
    for (auto *d : {from_grey.get(), from_colour.get()}) {
        d->scale_x = spec.size.width;
        d->scale_y = spec.size.height;
    }
    const cv::Mat mask = top_strip_mask(spec.size);
    ASSERT_TRUE(from_grey->init_analytics(grey_of(0), 100, mask, 10.0).ok);
    ASSERT_TRUE(from_colour->init_analytics(colour_of(grey_of(0)), 100, mask, 10.0).ok);
    bool fired = false;
    for (int n = 1; n < 16; ++n) {
        const cv::Mat grey = grey_of(n);
        // A clone, because plain assignment shares the pixels: a change made by the detector would
        // then show in both and go unnoticed.
        const cv::Mat kept = grey.clone();
        ASSERT_TRUE(from_grey->process(grey).ok);
        ASSERT_TRUE(from_colour->process(colour_of(grey)).ok);
        // The infinity norm is the largest difference of any single pixel, so 0 means that not one
        // was touched.
        EXPECT_EQ(cv::norm(grey, kept, cv::NORM_INF), 0.0) << "frame " << n;
        EXPECT_EQ(from_grey->current_nb, from_colour->current_nb) << "frame " << n;
        EXPECT_EQ(from_grey->trigger(), from_colour->trigger()) << "frame " << n;
        fired = fired || from_grey->trigger();
    }
    // Without this the comparisons could pass with both detectors seeing nothing at all.
    EXPECT_TRUE(fired);
}

TEST_P(MotionDetectors, ResetDropsTheBackgroundAndTheNextFrameOnlySeeds)
{
    SceneSpec spec;
    spec.object_frame = 10;
    auto d = GetParam().make();
    ASSERT_TRUE(d->init_analytics(render_scene(spec, 0), 100, cv::Mat(), 10).ok);
    for (int n = 1; n < 13; ++n)
        ASSERT_TRUE(d->process(render_scene(spec, n)).ok);
    // The trigger must be set before the reset, otherwise finding it clear afterwards would prove
    // nothing.
    ASSERT_TRUE(d->trigger());
    d->reset_state();
    // The object is still in the scene in frame 13, so a background kept over the reset could show
    // change. A count of 0 shows that the frame was taken as a new start.
    ASSERT_TRUE(d->process(render_scene(spec, 13)).ok);
    EXPECT_FALSE(d->trigger());
    EXPECT_EQ(d->current_nb, 0);
}

TEST_P(MotionDetectors, RefusesBadInputWithAReason)
{
    auto d = GetParam().make();
    const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(90));
    // Only the size is wrong here, 100x100 against a frame of 320x240. The message must name the
    // mask so that a user can tell which input to correct.
    const auto wrong_mask = d->init_analytics(frame, 100, cv::Mat(100, 100, CV_8UC1), 10);
    EXPECT_FALSE(wrong_mask.ok);
    EXPECT_NE(wrong_mask.error.find("mask"), std::string::npos);
    // An area that covers nothing could never fire.
    const auto nothing = d->init_analytics(frame, 100, cv::Mat::zeros(240, 320, CV_8UC1), 10);
    EXPECT_FALSE(nothing.ok);
    EXPECT_NE(nothing.error.find("covers no pixel at the processing resolution 320x240"),
              std::string::npos)
        << nothing.error;
    // A share of the area has to be above 0 and cannot exceed 1, and it is checked at
    // init_analytics, not when it is assigned.
    for (const double share : {0.0, -0.1, 1.5}) {
        d->threshold_share = share;
        EXPECT_FALSE(d->init_analytics(frame, 100, cv::Mat(), 10).ok) << share;
    }
    // The last share tried, 1.5, is still set and would make the next init_analytics fail as well.
    d->threshold_share.reset();
    ASSERT_TRUE(d->init_analytics(frame, 100, cv::Mat(), 10).ok);
    EXPECT_FALSE(d->process(cv::Mat()).ok);
    // The size is right but the pixels are floats, so it is the pixel type that is refused.
    EXPECT_FALSE(d->process(cv::Mat(240, 320, CV_32FC3)).ok);
}

INSTANTIATE_TEST_SUITE_P(AllMotionTriggers, MotionDetectors, ::testing::ValuesIn(detector_cases()),
                         [](const auto &info) { return info.param.name; });

// A square that appears and then stays still: how long each detector keeps seeing it measures
// how fast its background learns.
int frames_fired_after_still_object(vtstream::MotionDetector &d, int frames, double fps,
                                    int object_frame = 5)
{
    SceneSpec spec;
    spec.noise_sigma = 3.0;
    spec.object_frame = object_frame;
    spec.object_velocity = {0, 0};
    // Only the number of fired frames is returned. As the object never moves, a longer count means
    // that the background took longer to absorb it.
    return static_cast<int>(
        fired_frames(d, spec, frames, 250, top_strip_mask(spec.size), fps).size());
}

TEST(AdaptiveSettings, AccumulatorRateSetsHowLongAStillObjectStaysMotion)
{
    vtstream::MotionDetectorAdaptive fast;
    fast.accumulator_rate = 0.2;
    vtstream::MotionDetectorAdaptive slow;
    slow.accumulator_rate = 0.02;
    const int fast_frames = frames_fired_after_still_object(fast, 60, 10);
    const int slow_frames = frames_fired_after_still_object(slow, 60, 10);
    EXPECT_GE(fast_frames, 1);
    EXPECT_LE(fast_frames, 12);
    // A rate ten times lower has to last at least three times as long. The longest allowed fast
    // run, 12 frames, asks for 36, which fits into the 55 frames from 5 to 59.
    EXPECT_GE(slow_frames, 3 * fast_frames);
}

TEST(MogSettings, HistoryInSecondsTimesFrameRateSetsTheLearningTime)
{
    vtstream::MotionDetectorAdaptiveMog short_memory;
    short_memory.history = 1;
    vtstream::MotionDetectorAdaptiveMog long_memory;
    long_memory.history = 10;
    // The object comes once both models have passed their fast-learning start.
    const int short_frames = frames_fired_after_still_object(short_memory, 100, 10, 50);
    const int long_frames = frames_fired_after_still_object(long_memory, 100, 10, 50);
    // History is given in seconds and turned into frames with the rate passed to init_analytics: 1
    // s at 10 fps is 10 frames, 10 s is 100.
    EXPECT_EQ(short_memory.history_frames(), 10);
    EXPECT_EQ(long_memory.history_frames(), 100);
    EXPECT_GE(short_frames, 1);
    // The object is in view for 50 frames at most, from 50 to 99, so the short memory has to let
    // go of it in fewer than 25 for this to hold.
    EXPECT_GT(long_frames, 2 * short_frames);
}

TEST(MogSettings, VarianceThresholdSetsTheSmallestContrastSeen)
{
    SceneSpec spec;
    spec.noise_sigma = 2.0;
    spec.object_frame = 15;
    spec.object_textured = false;
    // An even patch 14 levels off the background, against noise with a sigma of 2: seven sigmas,
    // or 49 when squared, which lies between the two thresholds of 4 and 100.
    spec.object_contrast = 14;
    spec.object_size = 60;
    vtstream::MotionDetectorAdaptiveMog sensitive;
    sensitive.var_threshold = 4;
    vtstream::MotionDetectorAdaptiveMog strict;
    strict.var_threshold = 100;
    EXPECT_FALSE(fired_frames(sensitive, spec, 22, 250, top_strip_mask(spec.size)).empty());
    EXPECT_TRUE(fired_frames(strict, spec, 22, 250, top_strip_mask(spec.size)).empty());
}

// Both detectors get the same scene and differ in one flag. That the second one fires shows the
// shadow is large enough to pass 250 pixels, so the silence of the first comes from the flag.
TEST(MogSettings, ShadowsAreNotMotionWhenDetected)
{
    SceneSpec spec;
    spec.noise_sigma = 2.0;
    spec.shadow_frame = 15;
    vtstream::MotionDetectorAdaptiveMog with_shadows;
    with_shadows.detect_shadows = true;
    vtstream::MotionDetectorAdaptiveMog without_shadows;
    without_shadows.detect_shadows = false;
    EXPECT_TRUE(fired_frames(with_shadows, spec, 20, 250, top_strip_mask(spec.size)).empty());
    EXPECT_FALSE(fired_frames(without_shadows, spec, 20, 250, top_strip_mask(spec.size)).empty());
}

TEST(MotionSettings, ThresholdIsAChangedPixelCount)
{
    SceneSpec spec;
    spec.object_frame = 3;
    spec.object_size = 20; // 400 pixels: above 250, below 500
    // A step of 25 is wider than the object, so its old and new places do not overlap. Even if
    // both count, that is 800 pixels, still far from 2000.
    spec.object_velocity = {25, 0};
    vtstream::MotionDetector low;
    vtstream::MotionDetector high;
    EXPECT_FALSE(fired_frames(low, spec, 6, 250, top_strip_mask(spec.size)).empty());
    EXPECT_TRUE(fired_frames(high, spec, 6, 2000, top_strip_mask(spec.size)).empty());
    // With no share set, the count passed to init_analytics is the one in force.
    EXPECT_EQ(high._min_threshold, 2000);
}

// A lane-sized area (2,200 pixels at 320x240) that a car crosses: a count that suits the whole
// picture is out of its reach, the same threshold given as a share of the area is not, and the
// share follows the area when the processing resolution changes.
TEST(MotionSettings, ThresholdShareIsOfTheAreaAtTheProcessingResolution)
{
    const SceneSpec spec = casemire::test::lane_crossing();
    const cv::Mat lane = casemire::test::lane_mask(spec.size);

    vtstream::MotionDetector count;
    EXPECT_TRUE(fired_frames(count, spec, 40, 500, lane).empty());
    EXPECT_EQ(count.area_pixels(), 2200);

    vtstream::MotionDetector share;
    // Like the processing size, the share is read by init_analytics and has to be set before it.
    share.threshold_share = 0.05;
    const auto fired = fired_frames(share, spec, 40, 500, lane);
    EXPECT_EQ(share._min_threshold, 110); // 5% of 2,200, whatever the count says
    ASSERT_FALSE(fired.empty());
    EXPECT_GE(fired.front(), 14) << "fired before the car reached the lane";

    vtstream::MotionDetector half_size;
    half_size.threshold_share = 0.05;
    // Halving both sides quarters the area, 2200 to 550, and 5% of that is 27.5. The lane mask is
    // still passed in at the frame's size and scaled by the detector.
    half_size.scale_x = 160;
    half_size.scale_y = 120;
    ASSERT_TRUE(half_size.init_analytics(render_scene(spec, 0), 500, lane, 10).ok);
    EXPECT_EQ(half_size.area_pixels(), 550);
    EXPECT_EQ(half_size._min_threshold, 28); // 27.5 rounded up
}

} // namespace
