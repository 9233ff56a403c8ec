/*
 * Runs short lists of frames through EnhancementWorker::process and checks the picture, the
 * recorded steps and the error text that come back. The recipe chooses what follows the stacking,
 * and the tests find the stages in steps in the order they ran: the stack at index 0, the upscale
 * at index 1. A run that fails gives an empty result and puts its reason in the error string. The
 * last test compares a panning camera stacked with and without alignment, using the
 * moving_fraction the run reports.
 */
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "enhancement/enhancement_worker.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace casemire;

namespace {

// Only the last argument changes from frame to frame. The first test builds this list twice and
// demands identical pictures, so equal arguments must give equal frames.
std::vector<cv::Mat> frames_of(int count)
{
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(test::make_test_frame(80, 60, 4, 15 + i));
    return frames;
}

} // namespace

TEST(EnhancementRun, StepsRunInOrderAndAreRecordedWithTheirParameters)
{
    test::TempDir no_networks;
    EnhancementRecipe recipe;
    recipe.method = StackingMethod::SIGMA_CLIP;
    recipe.region = cv::Rect(10, 10, 40, 30);
    recipe.use_super_resolution = true;
    recipe.model = SuperResolutionModel::EDSR; // no file: bicubic
    recipe.scale = 3;
    recipe.denoise_strength = 5;
    recipe.sharpen_strength = 0.5;
    recipe.models_dir = no_networks.str();
    std::string error;
    const auto result = EnhancementWorker::process(frames_of(5), recipe, &error);
    ASSERT_TRUE(result) << error;
    // The region is cut out before the upscale: 40x30 at scale 3 gives 120x90.
    EXPECT_EQ(result->image.size(), cv::Size(120, 90));
    EXPECT_FALSE(result->used_network);
    const Json &steps = result->steps;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0]["step"], "stack");
    EXPECT_EQ(steps[0]["method"], "SIGMA_CLIP");
    EXPECT_EQ(steps[0]["frames"], 5);
    // The recipe never sets sigma. The default is written out, so the record can be read without
    // knowing it.
    EXPECT_EQ(steps[0]["sigma"], 2.0);
    EXPECT_EQ(steps[0]["region"]["width"], 40);
    EXPECT_EQ(steps[1]["step"], "upscale");
    EXPECT_EQ(steps[1]["model"], "EDSR");
    EXPECT_EQ(steps[1]["scale"], 3);
    EXPECT_EQ(steps[1]["applied"], "bicubic interpolation (network unavailable)");
    // When bicubic stands in, the key is left out and not set to false, so a reader has to test
    // for its presence.
    EXPECT_FALSE(steps[1].contains("network"));
    EXPECT_EQ(steps[2]["step"], "denoise");
    EXPECT_EQ(steps[2]["strength"], 5);
    EXPECT_EQ(steps[3]["step"], "sharpen");
    EXPECT_EQ(steps[3]["strength"], 0.5);

    // The same picture as the parts run by hand.
    FrameStacker stacker;
    const auto stacked = stacker.stack_frames(frames_of(5), recipe.method, recipe.region);
    SuperResolution sr(no_networks.str());
    const auto up = sr.enhance(*stacked, SuperResolutionModel::BICUBIC, 3);
    const cv::Mat expected = SuperResolution::auto_enhance(*up, 5, 0.5);
    // The infinity norm is the largest difference of any sample, so 0.0 demands identical
    // pictures.
    EXPECT_EQ(cv::norm(result->image, expected, cv::NORM_INF), 0.0);
}

TEST(EnhancementRun, NetworkOutputIsMarkedAsARendering)
{
    const auto dir = test::superres_model_dir();
    // The recipe below leaves the scale at its default, and the file name expected further down
    // ends in x2, hence the 2 asked for here.
    if (dir.empty() ||
        !SuperResolution(dir.string()).is_model_available(SuperResolutionModel::ESPCN, 2))
        GTEST_SKIP() << "super-resolution test networks not available (shared models/superres)";
    EnhancementRecipe recipe;
    recipe.use_super_resolution = true;
    recipe.model = SuperResolutionModel::ESPCN;
    recipe.models_dir = dir.string();
    std::string error;
    const auto result = EnhancementWorker::process(frames_of(3), recipe, &error);
    ASSERT_TRUE(result) << error;
    EXPECT_TRUE(result->used_network);
    EXPECT_EQ(result->steps[1]["network"], true);
    EXPECT_EQ(result->steps[1]["model_file"], "ESPCN_x2.pb");
    EXPECT_NE(result->steps[1]["note"].get<std::string>().find("not detail recovered"),
              std::string::npos);
}

TEST(EnhancementRun, FailuresAndCancellationAreReportedAsText)
{
    std::string error;
    EXPECT_FALSE(EnhancementWorker::process({}, {}, &error));
    EXPECT_EQ(error, "No frames to process");

    std::vector<cv::Mat> mixed = {cv::Mat(10, 10, CV_8UC3), cv::Mat(12, 10, CV_8UC3)};
    EXPECT_FALSE(EnhancementWorker::process(mixed, {}, &error));
    EXPECT_EQ(error, "Frame stacking failed");

    // Set before the call, on frames that would otherwise stack, so the flag alone ends the run.
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(EnhancementWorker::process(frames_of(3), {}, &error, &cancelled));
    EXPECT_EQ(error, "Cancelled");

    EnhancementRecipe huge;
    huge.use_super_resolution = true;
    // An 80x60 frame would become 16000x12000 pixels.
    huge.scale = 200;
    EXPECT_FALSE(EnhancementWorker::process(frames_of(1), huge, &error));
    // rfind with position 0 can match only at the very start, which makes this a prefix test. What
    // follows the prefix is left open.
    EXPECT_EQ(error.rfind("Super resolution failed: ", 0), 0u) << error;
}

// A camera panning over a scene: five frames of one textured picture, each shifted a few pixels.
// Stacked as they are the still is smeared and the run says the picture moves; aligned first,
// the stack matches the centre frame and what is left moving is next to nothing.
TEST(EnhancementRun, AlignedStackingFollowsAMovingCameraAndMovementIsMeasured)
{
    cv::Mat blocks(45, 60, CV_8UC3);
    cv::randu(blocks, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::Mat scene;
    cv::resize(blocks, scene, cv::Size(240, 180), 0, 0, cv::INTER_NEAREST);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 0.7);
    std::vector<cv::Mat> frames;
    // The last crop covers columns 36 to 195 and rows 28 to 147, still inside the 240x180 scene.
    // The clone gives each frame its own pixels.
    for (int i = 0; i < 5; ++i)
        frames.push_back(scene(cv::Rect(20 + 4 * i, 20 + 2 * i, 160, 120)).clone());
    // The outer frames lie 8 columns and 4 rows away from the centre one. A margin of 30 keeps the
    // borders that alignment cannot fill out of the comparison.
    const cv::Rect inner(30, 30, 100, 60);

    EnhancementRecipe recipe;
    recipe.region = inner;
    std::string error;
    const auto plain = EnhancementWorker::process(frames, recipe, &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_GT(plain->moving_fraction, MOVING_WARNING_FRACTION);
    EXPECT_FALSE(plain->steps[0]["aligned"].get<bool>());

    recipe.align = true;
    const auto aligned = EnhancementWorker::process(frames, recipe, &error);
    ASSERT_TRUE(aligned) << error;
    EXPECT_TRUE(aligned->steps[0]["aligned"].get<bool>());
    EXPECT_LT(aligned->moving_fraction, MOVING_WARNING_FRACTION);
    const cv::Mat centre = frames[2](inner);
    // Frame 2 of 0 to 4 is the one the others are moved onto. Six decibels more means a mean
    // squared error about four times smaller.
    EXPECT_GT(cv::PSNR(centre, aligned->image), cv::PSNR(centre, plain->image) + 6.0);

    // Still footage with sensor noise does not count as movement.
    std::vector<cv::Mat> still;
    for (int i = 0; i < 5; ++i)
        still.push_back(test::make_test_frame(160, 120, 3, 8));
    EXPECT_LT(moving_fraction(still), MOVING_WARNING_FRACTION);
    EXPECT_EQ(moving_fraction({still[0]}), 0.0);
}
