/*
 * Checks FrameStacker and the helpers that gather its input, mostly on synthetic frames whose
 * right answer can be worked out by hand. Uniform frames reduce a stacking rule to one number,
 * noisy copies show whether averaging helps, and a drawn light shows what the extremes keep. The
 * alignment tests warp a textured picture by a known motion and measure how much of it is undone.
 * The window tests cover which frame numbers are asked for near the ends of a video and what
 * happens when one cannot be had. Failures show as an empty optional, often with a log line that
 * LogCapture reads back.
 */
#include <cmath>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "enhancement/frame_stacker.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace casemire;

namespace {

// Frames of one uniform value each, so a per-pixel rule can be checked everywhere at once.
std::vector<cv::Mat> uniform_frames(const std::vector<int> &values, cv::Size size = {8, 6})
{
    std::vector<cv::Mat> frames;
    for (int v : values)
        frames.emplace_back(size, CV_8UC3, cv::Scalar::all(v));
    return frames;
}

// Every sample of `m` equals `value`.
bool all_equal(const cv::Mat &m, int value)
{
    double lo = 0, hi = 0;
    // minMaxLoc takes a single channel here, so reshape(1) lays the three channels out as one.
    // Lowest and highest both equal to the value leave no room for a differing sample.
    cv::minMaxLoc(m.reshape(1), &lo, &hi);
    return lo == value && hi == value;
}

// Adds Gaussian noise of deviation 20. The sum is made in signed 16 bits because the noise can be
// negative and can pass 255; the final convertTo clamps to 0..255 instead of wrapping. The same
// seed gives the same noise, so the PSNR checks do not vary between runs.
cv::Mat noisy_copy(const cv::Mat &clean, int seed)
{
    cv::RNG rng(seed);
    cv::Mat noise(clean.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 20);
    cv::Mat wide;
    clean.convertTo(wide, CV_16SC3);
    wide += noise;
    cv::Mat out;
    wide.convertTo(out, CV_8UC3);
    return out;
}

// Kept by hand: a new stacking method is covered by the EveryMethod tests only once it is added
// here.
const std::vector<StackingMethod> ALL_METHODS = {
    StackingMethod::MEAN,       StackingMethod::MEDIAN, StackingMethod::WEIGHTED_CENTER,
    StackingMethod::SIGMA_CLIP, StackingMethod::MAX,    StackingMethod::MIN};

} // namespace

class EveryMethod : public ::testing::TestWithParam<StackingMethod>
{
};

TEST_P(EveryMethod, SingleFrameComesBackUnchanged)
{
    const cv::Mat frame = test::make_test_frame(64, 48, 5);
    FrameStacker stacker;
    const auto out = stacker.stack_frames({frame}, GetParam());
    ASSERT_TRUE(out);
    EXPECT_EQ(cv::norm(*out, frame, cv::NORM_INF), 0.0);
}

// From (40, 30) a 64x48 frame has 64 - 40 = 24 columns and 48 - 30 = 18 rows left. The three
// frames are equal, so each rule must return the frame itself; weights summing to slightly under 1
// and then truncated would lose a level and fail the exact comparison.
TEST_P(EveryMethod, RegionPartlyOutsideStacksOnlyThePartInside)
{
    const cv::Mat frame = test::make_test_frame(64, 48, 9);
    FrameStacker stacker;
    const auto out =
        stacker.stack_frames({frame, frame, frame}, GetParam(), cv::Rect(40, 30, 100, 100));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), cv::Size(24, 18));
    EXPECT_EQ(cv::norm(*out, frame(cv::Rect(40, 30, 24, 18)), cv::NORM_INF), 0.0);
}

// The frames share their width but have 10 and 12 rows. The second is never filled, which does no
// harm because the sizes are refused before a result is made.
TEST_P(EveryMethod, FramesOfDifferentSizesGiveNoResult)
{
    test::LogCapture log;
    FrameStacker stacker;
    const auto out = stacker.stack_frames(
        {cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(1)), cv::Mat(12, 10, CV_8UC3)}, GetParam());
    EXPECT_FALSE(out);
    EXPECT_TRUE(log.contains("Inconsistent frame shapes"));
}

// The method's name becomes part of the test name, so it may hold only letters, digits and
// underscores and must be unique in the list.
INSTANTIATE_TEST_SUITE_P(Stacking, EveryMethod, ::testing::ValuesIn(ALL_METHODS),
                         [](const auto &info) { return stacking_method_name(info.param); });

// Per-pixel rules on uniform frames; the expected value follows from each rule's definition.
struct ValueCase
{
    StackingMethod method;
    std::vector<int> values;
    // Passed along for every method. The two SIGMA_CLIP rows show its effect: the same values give
    // 10 at 1.0 and 28 at 2.0.
    double sigma;
    int expected;
};

class PixelRule : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P(PixelRule, GivesTheDefinedValue)
{
    const ValueCase &c = GetParam();
    FrameStacker stacker;
    const auto out =
        stacker.stack_frames(uniform_frames(c.values), c.method, std::nullopt, c.sigma);
    ASSERT_TRUE(out);
    EXPECT_TRUE(all_equal(*out, c.expected)) << stacking_method_name(c.method);
}

// The 100 in the clipping rows lies exactly on the limit at sigma 2: (100 - 28) / 36 = 2. It has
// to stay, so the limit is inclusive. At sigma 1 the tens are only 18 / 36 = 0.5 deviations out
// and survive.
INSTANTIATE_TEST_SUITE_P(
    Stacking, PixelRule,
    ::testing::Values(
        // (10 + 20 + 40) / 3 = 23.33, truncated
        ValueCase{StackingMethod::MEAN, {10, 20, 40}, 2.0, 23},
        // the mean of the two middle values 20 and 40
        ValueCase{StackingMethod::MEDIAN, {10, 20, 40, 50}, 2.0, 30},
        ValueCase{StackingMethod::MEDIAN, {90, 10, 50}, 2.0, 50},
        // mean 28, deviation 36: 100 lies 2 deviations out and is dropped at sigma 1
        ValueCase{StackingMethod::SIGMA_CLIP, {10, 10, 10, 10, 100}, 1.0, 10},
        // at sigma 2 it stays: (40 + 100) / 5 = 28
        ValueCase{StackingMethod::SIGMA_CLIP, {10, 10, 10, 10, 100}, 2.0, 28},
        ValueCase{StackingMethod::MAX, {10, 200, 40}, 2.0, 200},
        ValueCase{StackingMethod::MIN, {10, 200, 4}, 2.0, 4}));

TEST(WeightedCenter, MiddleFrameWeighsMostAndWeightsFollowTheGaussian)
{
    // One bright frame among black ones: the result is 255 x that frame's normalised weight.
    std::map<int, int> result_for_position;
    for (int bright = 0; bright < 5; ++bright) {
        std::vector<int> values(5, 0);
        values[bright] = 255;
        FrameStacker stacker;
        const auto out =
            stacker.stack_frames(uniform_frames(values), StackingMethod::WEIGHTED_CENTER);
        ASSERT_TRUE(out);
        // The frames are uniform, so one sample speaks for the whole picture.
        result_for_position[bright] = out->at<cv::Vec3b>(0, 0)[0];
    }
    // Centre index 2, spread 5 / 4 = 1.25.
    double total = 0;
    for (int i = 0; i < 5; ++i)
        total += std::exp(-0.5 * std::pow((i - 2) / 1.25, 2));
    // Worked through, the raw weights are 0.278, 0.726, 1, 0.726 and 0.278 with a total of 3.008.
    // Times 255 and truncated, the five positions give 23, 61, 84, 61 and 23.
    for (int i = 0; i < 5; ++i) {
        const double weight = std::exp(-0.5 * std::pow((i - 2) / 1.25, 2)) / total;
        EXPECT_EQ(result_for_position[i], static_cast<int>(255 * weight)) << i;
    }
    EXPECT_GT(result_for_position[2], result_for_position[1]);
    EXPECT_GT(result_for_position[1], result_for_position[0]);
    EXPECT_EQ(result_for_position[1], result_for_position[3]);
}

// Five noisy copies of one frame stack closer to the clean frame than any single copy.
class AveragingMethod : public ::testing::TestWithParam<StackingMethod>
{
};

TEST_P(AveragingMethod, StackingNoisyCopiesRaisesPsnr)
{
    cv::Mat clean = test::make_test_frame(160, 120, 12);
    std::vector<cv::Mat> noisy;
    for (int i = 0; i < 5; ++i)
        noisy.push_back(noisy_copy(clean, 100 + i));
    // The stack has to beat the best copy, which is stricter than beating the average one.
    double best_single = 0;
    for (const cv::Mat &n : noisy)
        best_single = std::max(best_single, cv::PSNR(clean, n));
    FrameStacker stacker;
    const auto out = stacker.stack_frames(noisy, GetParam());
    ASSERT_TRUE(out);
    const double stacked = cv::PSNR(clean, *out);
    // Averaging five independent noises should gain several dB; ask for at least 2.
    EXPECT_GT(stacked, best_single + 2.0) << stacking_method_name(GetParam());
}

// MAX and MIN are left out: they pick the noisiest sample on one side, so they drift away from the
// clean frame as copies are added.
INSTANTIATE_TEST_SUITE_P(Stacking, AveragingMethod,
                         ::testing::Values(StackingMethod::MEAN, StackingMethod::MEDIAN,
                                           StackingMethod::WEIGHTED_CENTER,
                                           StackingMethod::SIGMA_CLIP),
                         [](const auto &info) { return stacking_method_name(info.param); });

TEST(ExtremeModes, MaxKeepsALightTrailAndMinRemovesIt)
{
    // A dim street with a bright light moving left to right, one position per frame.
    const cv::Mat background(60, 120, CV_8UC3, cv::Scalar(40, 50, 60));
    std::vector<cv::Mat> frames;
    std::vector<cv::Point> positions;
    for (int i = 0; i < 6; ++i) {
        // Without the clone the circles would all be drawn into the one shared background.
        cv::Mat f = background.clone();
        positions.emplace_back(10 + i * 20, 30);
        cv::circle(f, positions.back(), 4, cv::Scalar(255, 255, 255), cv::FILLED);
        frames.push_back(f);
    }
    FrameStacker stacker;
    const auto trail = stacker.stack_frames(frames, StackingMethod::MAX);
    // The positions are 20 pixels apart and the radius is 4, so the circles never overlap. A pixel
    // is lit in at most one of the six frames, and the minimum finds the street in the others.
    const auto cleared = stacker.stack_frames(frames, StackingMethod::MIN);
    ASSERT_TRUE(trail && cleared);
    for (const cv::Point &p : positions)
        EXPECT_EQ(trail->at<cv::Vec3b>(p), cv::Vec3b(255, 255, 255)) << p;
    // Here at() takes row and column, while the loop above passes points as x and y.
    EXPECT_EQ(trail->at<cv::Vec3b>(5, 5), cv::Vec3b(40, 50, 60));
    EXPECT_EQ(cv::norm(*cleared, background, cv::NORM_INF), 0.0);
}

TEST(Stacking, EmptyListAndUnknownMethodGiveNoResult)
{
    test::LogCapture log;
    FrameStacker stacker;
    EXPECT_FALSE(stacker.stack_frames({}));
    EXPECT_TRUE(log.contains("No frames provided for stacking"));
    // The value lies outside the enumerators, so the log line has a number to show and no name.
    EXPECT_FALSE(stacker.stack_frames(uniform_frames({1, 2}), static_cast<StackingMethod>(42)));
    EXPECT_TRUE(log.contains("Unknown stacking method: 42"));
}

TEST(Stacking, CancelFromProgressStopsTheRunWithoutResult)
{
    FrameStacker stacker;
    // The cancel comes from inside the running call, so stack_frames has to look at the flag again
    // after reporting progress. The callback is set once and cancels anew in each of the four
    // runs.
    stacker.set_progress_callback([&](int current, int) {
        if (current == 0)
            stacker.cancel();
    });
    for (auto method : {StackingMethod::MEAN, StackingMethod::WEIGHTED_CENTER, StackingMethod::MAX,
                        StackingMethod::MIN})
        EXPECT_FALSE(stacker.stack_frames(uniform_frames({1, 2, 3}), method))
            << stacking_method_name(method);
}

namespace {

// A picture with plenty of corners for ORB: blocks of random grey levels, blurred a little.
cv::Mat textured_scene(int width, int height)
{
    // One random pixel per 8x8 block: 320x240 starts as 40x30. The fixed seed makes equal sizes
    // give equal pictures.
    cv::Mat small(height / 8, width / 8, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat scene;
    cv::resize(small, scene, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    cv::GaussianBlur(scene, scene, cv::Size(3, 3), 0);
    return scene;
}

// Mean difference per pixel, summed over the channels. The 40-pixel margin leaves out borders the
// warp filled with black, so both pictures must be the same size and over 80 pixels each way.
double interior_error(const cv::Mat &a, const cv::Mat &b)
{
    const cv::Rect inner(40, 40, a.cols - 80, a.rows - 80);
    return cv::norm(a(inner), b(inner), cv::NORM_L1) / inner.area();
}

} // namespace

TEST(Alignment, RecoversAKnownShiftAndRotation)
{
    const cv::Mat reference = textured_scene(320, 240);
    // Turned by 3 degrees about the centre and moved by (7, -5) pixels.
    cv::Mat motion = cv::getRotationMatrix2D(cv::Point2f(160, 120), 3.0, 1.0);
    // The last column already holds the offset that keeps the rotation about the centre, so the
    // shift is added to it and not assigned.
    motion.at<double>(0, 2) += 7;
    motion.at<double>(1, 2) -= 5;
    cv::Mat moved;
    cv::warpAffine(reference, moved, motion, reference.size());

    FrameStacker stacker;
    std::vector<std::pair<int, int>> reports;
    stacker.set_progress_callback([&](int c, int t) { reports.emplace_back(c, t); });
    // Index 0 names the reference, which must come back untouched while the other frame is warped
    // onto it.
    const auto aligned = stacker.align_frames({reference, moved}, 0);
    ASSERT_EQ(aligned.size(), 2u);
    EXPECT_EQ(cv::norm(aligned[0], reference, cv::NORM_INF), 0.0);
    const double before = interior_error(moved, reference);
    const double after = interior_error(aligned[1], reference);
    EXPECT_LT(after, before / 5) << "before " << before << " after " << after;
    EXPECT_EQ(reports.back(), std::make_pair(2, 2));
}

TEST(Alignment, FeaturelessReferenceLeavesFramesUnaligned)
{
    test::LogCapture log;
    const cv::Mat flat(120, 160, CV_8UC3, cv::Scalar::all(80));
    const cv::Mat other = textured_scene(160, 120);
    FrameStacker stacker;
    // No index is given, and the flat picture in the middle is taken as the reference. The count
    // is kept, and the frames come back as they went in.
    const auto out = stacker.align_frames({other, flat, other});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(cv::norm(out[0], other, cv::NORM_INF), 0.0);
    EXPECT_TRUE(log.contains("Could not detect features in reference frame"));
    EXPECT_TRUE(stacker.align_frames({}).empty());
}

// The window runs from first up to but not including end, so end - first is the number of frames.
struct WindowCase
{
    int center, count, total, first, end;
};

class FrameWindow : public ::testing::TestWithParam<WindowCase>
{
};

TEST_P(FrameWindow, SlidesInwardsAtTheEnds)
{
    const WindowCase &c = GetParam();
    EXPECT_EQ(frame_window(c.center, c.count, c.total), std::make_pair(c.first, c.end));
    std::vector<int> asked;
    const auto frames = collect_numbered_frames_around(
        [&](int n) -> std::optional<cv::Mat> {
            asked.push_back(n);
            // The frame number is coded into the pixels, modulo 256 to fit a byte: frame 489 is
            // stored as 233.
            return cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(n % 256));
        },
        c.center, c.count, c.total);
    ASSERT_EQ(static_cast<int>(frames.size()), c.end - c.first);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frame_number, c.first + static_cast<int>(i));
        EXPECT_EQ(frames[i].image.at<cv::Vec3b>(0, 0)[0], (c.first + i) % 256);
    }
}

// An even count puts the extra frame before the centre: 10 around 100 is 95 to 104. Near an end
// the window moves instead of shrinking: 11 around 498 would reach 503, so it starts at 489. It
// shrinks only when the video is shorter than the count, as with 6 frames, and is empty for no
// frames or a count of 0.
INSTANTIATE_TEST_SUITE_P(Stacking, FrameWindow,
                         ::testing::Values(WindowCase{100, 11, 1000, 95, 106},
                                           WindowCase{100, 10, 1000, 95, 105},
                                           WindowCase{3, 11, 500, 0, 11},
                                           WindowCase{498, 11, 500, 489, 500},
                                           WindowCase{2, 11, 6, 0, 6}, WindowCase{0, 11, 0, 0, 0},
                                           WindowCase{5, 0, 100, 5, 5}));

TEST(FrameWindow, FramesTheGetterCannotSupplyAreLeftOut)
{
    const auto frames = collect_frames_around(
        [](int n) -> std::optional<cv::Mat> {
            if (n % 2 == 1)
                return std::nullopt;
            return cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(n));
        },
        10, 5, 100);
    // Frames 9 and 11 are dropped without replacement, so a position in this list no longer tells
    // the frame number. collect_numbered_frames_around keeps the number beside the image.
    ASSERT_EQ(frames.size(), 3u); // 8, 10, 12 of 8..12
    EXPECT_EQ(frames[1].at<cv::Vec3b>(0, 0)[0], 10);
}
