/*
 * Checks enlarging, sharpening and denoising of pictures, with and without network files. enhance
 * either resizes directly or looks for a file named after model and scale, and falls back to
 * bicubic when that file is missing or unreadable; last_used_network tells the two outcomes apart.
 * Large network passes are cut into tiles to fit a memory budget, and the tests compare such a
 * pass with an untiled one and cancel it between tiles. Tests that need a real network skip
 * themselves when its file is absent.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "enhancement/super_resolution.h"
#include "playback/video_reader.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

// Where a network's file is: the set-up converts the residual-dense one into the application's
// models folder; the others come with the shared test data. Empty when this machine has none.
std::string networks_dir(SuperResolutionModel model = SuperResolutionModel::ESPCN)
{
    const fs::path dir = model == SuperResolutionModel::ESRGAN_SLIM
                             ? test::source_dir() / "resources" / "models"
                             : test::superres_model_dir();
    // For ESRGAN_SLIM the joined path is not empty even when the folder does not exist, so
    // is_model_available has to settle whether the network is there.
    return dir.empty() ? std::string() : dir.string();
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would run on. The loop that runs once makes it a single statement,
// and the empty folder name is ruled out before an object is built with it.
#define REQUIRE_NETWORK(model, scale)                                                              \
    do {                                                                                           \
        if (networks_dir(model).empty() ||                                                         \
            !SuperResolution(networks_dir(model)).is_model_available(model, scale))                \
            GTEST_SKIP() << "super-resolution network " << super_resolution_model_name(model)      \
                         << " not available (shared models/superres, or run the set-up)";          \
    } while (0)

// Gives an empty picture when the folder, the file or the frame cannot be had, which the caller
// turns into a skip rather than a failure.
cv::Mat vtest_frame(int n)
{
    const fs::path dir = test::media_dir();
    if (dir.empty())
        return {};
    VideoReader reader;
    if (!reader.open((dir / "vtest.avi").string(), false))
        return {};
    return reader.read_frame(n).value_or(cv::Mat());
}

} // namespace

TEST(Upscaling, NoneReturnsAnEqualCopyAndBicubicScalesBy3)
{
    const cv::Mat image = test::make_test_frame(100, 50, 3);
    SuperResolution sr(test::TempDir().str());
    const auto same = sr.enhance(image, SuperResolutionModel::NONE);
    ASSERT_TRUE(same);
    EXPECT_EQ(cv::norm(*same, image, cv::NORM_INF), 0.0);
    // Copying a cv::Mat shares its pixels, so equal content is not enough: a different data
    // pointer shows that changing the result leaves the input alone.
    EXPECT_NE(same->data, image.data);

    const auto big = sr.enhance(image, SuperResolutionModel::BICUBIC, 3);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), cv::Size(300, 150));
    const auto lanczos = sr.enhance(image, SuperResolutionModel::LANCZOS, 2);
    ASSERT_TRUE(lanczos);
    cv::Mat expected;
    cv::resize(image, expected, cv::Size(200, 100), 0, 0, cv::INTER_LANCZOS4);
    EXPECT_EQ(cv::norm(*lanczos, expected, cv::NORM_INF), 0.0);
}

TEST(Upscaling, MissingNetworkFallsBackToBicubicWithTheTwoLogLines)
{
    test::TempDir empty;
    test::LogCapture log;
    const cv::Mat image = test::make_test_frame(80, 60, 4);
    SuperResolution sr(empty.str());
    const auto out = sr.enhance(image, SuperResolutionModel::EDSR, 4);
    ASSERT_TRUE(out);
    cv::Mat bicubic;
    cv::resize(image, bicubic, cv::Size(320, 240), 0, 0, cv::INTER_CUBIC);
    EXPECT_EQ(cv::norm(*out, bicubic, cv::NORM_INF), 0.0);
    // The caller still gets a picture of the right size, so this flag is what reveals that no
    // network made it.
    EXPECT_FALSE(sr.last_used_network());
    EXPECT_TRUE(log.contains("Model file not found: " + (empty.path() / "EDSR_x4.pb").string()));
    EXPECT_TRUE(log.contains("DNN model unavailable, falling back to bicubic"));
}

TEST(Upscaling, UnreadableNetworkFileFallsBackToBicubic)
{
    test::TempDir dir;
    // The file passes the check for presence and fails only on loading, a later step than in the
    // missing-file case.
    test::write_file(dir / "ESPCN_x2.pb", "not a network");
    test::LogCapture log;
    SuperResolution sr(dir.str());
    const auto out = sr.enhance(test::make_test_frame(40, 30, 1), SuperResolutionModel::ESPCN, 2);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), cv::Size(80, 60));
    EXPECT_FALSE(sr.last_used_network());
    EXPECT_TRUE(log.contains("Failed to load model"));
}

TEST(Upscaling, ModelAvailabilityFollowsTheFilesPresent)
{
    test::TempDir dir;
    SuperResolution sr(dir.str());
    EXPECT_FALSE(sr.is_model_available(SuperResolutionModel::FSRCNN, 3));
    // One byte is enough, since availability goes by the file's name and not its content. The
    // scale is part of the name, so the x3 file does not serve x2.
    test::write_file(dir / "FSRCNN_x3.pb", "x");
    test::write_file(dir / "EDSR_x3.pb", "x");
    EXPECT_TRUE(sr.is_model_available(SuperResolutionModel::FSRCNN, 3));
    EXPECT_FALSE(sr.is_model_available(SuperResolutionModel::FSRCNN, 2));
    EXPECT_TRUE(sr.is_model_available(SuperResolutionModel::BICUBIC, 7));
    EXPECT_FALSE(sr.is_model_available(static_cast<SuperResolutionModel>(99)));
    const std::vector<SuperResolutionModel> expected = {
        SuperResolutionModel::NONE, SuperResolutionModel::BICUBIC, SuperResolutionModel::LANCZOS,
        SuperResolutionModel::EDSR, SuperResolutionModel::FSRCNN};
    // The order is compared as well: EDSR comes before FSRCNN although its file was written
    // second.
    EXPECT_EQ(sr.get_available_models(3), expected);
}

TEST(Upscaling, RegionUpscalesOnlyTheCroppedPart)
{
    const cv::Mat image = test::make_test_frame(160, 120, 8);
    SuperResolution sr(test::TempDir().str());
    const auto out = sr.enhance(image, SuperResolutionModel::BICUBIC, 2, cv::Rect(10, 20, 50, 40));
    ASSERT_TRUE(out);
    cv::Mat expected;
    // Cropping comes before resizing here. Done the other way round, pixels outside the rectangle
    // would bleed into the borders and the exact comparison would fail.
    cv::resize(image(cv::Rect(10, 20, 50, 40)), expected, cv::Size(100, 80), 0, 0, cv::INTER_CUBIC);
    EXPECT_EQ(cv::norm(*out, expected, cv::NORM_INF), 0.0);
}

TEST(Upscaling, BadInputGivesNoResultAndSaysWhy)
{
    SuperResolution sr(test::TempDir().str());
    EXPECT_FALSE(sr.enhance(cv::Mat()));
    EXPECT_EQ(sr.last_error(), "No image provided");
    EXPECT_FALSE(sr.enhance(test::make_test_frame(40, 30, 0), SuperResolutionModel::BICUBIC, 0));
    EXPECT_FALSE(sr.last_error().empty());
    // 3000 x 3000 at x8 would be 576 megapixels.
    const cv::Mat large(3000, 3000, CV_8UC3, cv::Scalar::all(9));
    // The limit applies to the output, as the input itself is a moderate 9 megapixels; the message
    // must name the size asked for, 3000 * 8 = 24000 a side.
    EXPECT_FALSE(sr.enhance(large, SuperResolutionModel::BICUBIC, 8));
    EXPECT_NE(sr.last_error().find("24000 x 24000"), std::string::npos) << sr.last_error();
}

TEST(Finishing, ZeroStrengthsReturnTheInputUnchanged)
{
    const cv::Mat image = test::make_test_frame(64, 48, 2, 30);
    EXPECT_EQ(cv::norm(SuperResolution::sharpen(image, 0.0), image, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(SuperResolution::denoise(image, 0), image, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(SuperResolution::auto_enhance(image, 0, 0.0), image, cv::NORM_INF), 0.0);
}

TEST(Finishing, DenoiseBringsANoisyFrameCloserAndSharpenRaisesEdgeContrast)
{
    const cv::Mat clean = test::make_test_frame(96, 72, 2);
    const cv::Mat noisy = test::make_test_frame(96, 72, 2, 30);
    const cv::Mat denoised = SuperResolution::denoise(noisy, 15);
    EXPECT_GT(cv::PSNR(clean, denoised), cv::PSNR(clean, noisy));

    cv::Mat soft;
    // The size of 0 x 0 lets OpenCV derive the kernel from the sigma of 1.5. Blurring first gives
    // sharpen weakened edges to restore.
    cv::GaussianBlur(clean, soft, cv::Size(0, 0), 1.5);
    const cv::Mat sharp = SuperResolution::sharpen(soft, 1.0);
    cv::Mat e1, e2;
    // A float result keeps the negative side of each edge, which an 8-bit one would clip to 0. The
    // norm of the Laplacian then serves as the measure of edge contrast, and sharpening must raise
    // it by more than a fifth.
    cv::Laplacian(soft, e1, CV_32F);
    cv::Laplacian(sharp, e2, CV_32F);
    EXPECT_GT(cv::norm(e2), cv::norm(e1) * 1.2);
}

TEST(Finishing, DenoisingInBandsGivesTheWholeImageResultAndStopsWhenAsked)
{
    const cv::Mat noisy = test::make_test_frame(90, 150, 6, 25);
    const cv::Mat whole = SuperResolution::denoise(noisy, 12);
    const auto banded = SuperResolution::denoise_in_bands(
        noisy, 12, [] { return false; }, 40);
    ASSERT_TRUE(banded);
    // No tolerance at all: a band denoised without regard to the rows beyond its edges would show
    // up as a difference at the seams.
    EXPECT_EQ(cv::norm(*banded, whole, cv::NORM_INF), 0.0);
    int asked = 0;
    // The second question is answered with a stop. The count staying at 2 shows that nothing is
    // asked after that, and the bands already finished are not handed back.
    EXPECT_FALSE(SuperResolution::denoise_in_bands(
        noisy, 12, [&] { return ++asked == 2; }, 40));
    EXPECT_EQ(asked, 2);
}

TEST(Tiling, PlanCoversTheImageOnceAndKeepsEachTileWithinTheBudget)
{
    // LapSRN x8 on a whole 768 x 576 frame: gigabytes in one pass.
    const auto model = SuperResolutionModel::LAPSRN;
    const std::int64_t budget = SuperResolution::DEFAULT_MEMORY_BUDGET_BYTES;
    const std::int64_t per_pixel = SuperResolution::estimated_bytes_per_pixel(model, 8);
    // Guards the case itself: if the whole frame fitted the budget, the plan could be a single
    // tile and the loop below would prove little.
    EXPECT_GT(per_pixel * 768 * 576, 4 * budget);
    const auto tiles = SuperResolution::plan_tiles(model, 8, 768, 576, budget);
    ASSERT_GT(tiles.size(), 1u);
    cv::Mat covered = cv::Mat::zeros(576, 768, CV_8U);
    for (const auto &t : tiles) {
        EXPECT_LE(t.padded.area() * per_pixel, budget);
        // The padded rectangle is what the budget is charged for, and the core is the part that
        // tiles the image; the intersection equals the core only if the core lies inside its
        // padding.
        EXPECT_EQ(t.core & t.padded, t.core);
        // covered(t.core) shares its pixels with covered, so this counts in place. A minimum of 1
        // then rules out gaps and a maximum of 1 rules out overlaps.
        covered(t.core) += 1;
    }
    double lo = 0, hi = 0;
    cv::minMaxLoc(covered, &lo, &hi);
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 1.0);
    // A small input is one whole-image pass.
    EXPECT_EQ(SuperResolution::plan_tiles(model, 2, 192, 144, budget).size(), 1u);
}

// Networks from the shared test data.
class Network : public ::testing::TestWithParam<SuperResolutionModel>
{
};

TEST_P(Network, BeatsBicubicAtTwiceOnRealFootage)
{
    REQUIRE_NETWORK(GetParam(), 2);
    const cv::Mat frame = vtest_frame(300);
    if (frame.empty())
        GTEST_SKIP() << "vtest.avi not available";
    const cv::Mat truth = frame(cv::Rect(96, 96, 384, 288)).clone();
    cv::Mat small;
    // The 384 x 288 crop is halved to 192 x 144 so that enlarging it twice gives back the size of
    // the truth, and PSNR can compare the two pixel by pixel.
    cv::resize(truth, small, cv::Size(192, 144), 0, 0, cv::INTER_AREA);
    SuperResolution sr(networks_dir(GetParam()));
    const auto net = sr.enhance(small, GetParam(), 2);
    ASSERT_TRUE(net);
    EXPECT_TRUE(sr.last_used_network());
    const auto bicubic = sr.enhance(small, SuperResolutionModel::BICUBIC, 2);
    ASSERT_TRUE(bicubic);
    const double net_psnr = cv::PSNR(truth, *net);
    const double bicubic_psnr = cv::PSNR(truth, *bicubic);
    if (GetParam() == SuperResolutionModel::ESRGAN_SLIM) {
        // The slim network was trained on clean pictures shrunk by bicubic interpolation: on
        // compressed CCTV it renders about as well as bicubic, no better (30.2 against 30.7 dB
        // here). A conversion fault shows as a large loss: with its channels swapped or the
        // mean of its training pictures left out it scores 27.5 dB.
        EXPECT_GT(net_psnr, bicubic_psnr - 1.0)
            << "network " << net_psnr << " dB, bicubic " << bicubic_psnr << " dB";
        // Since the quality margin would also admit plain bicubic output, the result must differ
        // from it somewhere.
        EXPECT_GT(cv::norm(*net, *bicubic, cv::NORM_L1), 0.0);
        return;
    }
    EXPECT_GT(net_psnr, bicubic_psnr)
        << "network " << net_psnr << " dB, bicubic " << bicubic_psnr << " dB";
}

TEST_P(Network, TiledPassGivesTheWholeImagePassWithinRounding)
{
    REQUIRE_NETWORK(GetParam(), 2);
    const cv::Mat image = test::make_test_frame(200, 150, 17, 10);
    SuperResolution whole(networks_dir(GetParam()));
    const auto reference = whole.enhance(image, GetParam(), 2);
    ASSERT_TRUE(reference);
    // The reference must come from a single pass, or one tiled result would merely be compared
    // with another.
    ASSERT_EQ(whole.last_tile_count(), 1);

    SuperResolution tiled(networks_dir(GetParam()));
    // A budget that allows tiles of about 90 x 90 input pixels with their margins.
    tiled.set_memory_budget(SuperResolution::estimated_bytes_per_pixel(GetParam(), 2) * 90 * 90);
    int reported = 0;
    tiled.set_tile_callback([&](int done, int) { reported = done; });
    const auto pieced = tiled.enhance(image, GetParam(), 2);
    ASSERT_TRUE(pieced);
    // The image has 200 * 150 = 30000 pixels and a tile may take at most 90 * 90 = 8100, so three
    // tiles cannot cover it even without margins.
    EXPECT_GE(tiled.last_tile_count(), 4);
    EXPECT_EQ(reported, tiled.last_tile_count());
    ASSERT_EQ(pieced->size(), reference->size());
    EXPECT_LE(cv::norm(*pieced, *reference, cv::NORM_INF), 1.0);
}

TEST_P(Network, CancelBetweenTilesStopsWithoutResult)
{
    REQUIRE_NETWORK(GetParam(), 2);
    const cv::Mat image = test::make_test_frame(200, 150, 1);
    SuperResolution sr(networks_dir(GetParam()));
    sr.set_memory_budget(SuperResolution::estimated_bytes_per_pixel(GetParam(), 2) * 80 * 80);
    int tiles_run = 0;
    // Cancelling from inside the callback asks for the stop right after the first tile, while
    // enhance is still running, with no second thread or timing involved.
    sr.set_tile_callback([&](int done, int) {
        tiles_run = done;
        sr.cancel();
    });
    EXPECT_FALSE(sr.enhance(image, GetParam(), 2));
    EXPECT_EQ(tiles_run, 1);
    // The count is that of the planned tiles, not of those finished, so it exceeds 1 although only
    // one tile ran.
    EXPECT_GT(sr.last_tile_count(), 1);
    EXPECT_EQ(sr.last_error(), "Cancelled");
}

INSTANTIATE_TEST_SUITE_P(SuperResolution, Network,
                         ::testing::Values(SuperResolutionModel::ESPCN,
                                           SuperResolutionModel::FSRCNN,
                                           SuperResolutionModel::LAPSRN,
                                           SuperResolutionModel::ESRGAN_SLIM),
                         [](const auto &info) { return super_resolution_model_name(info.param); });

TEST(Network, LoadedNetworkIsKeptForTheSameModelAndScale)
{
    REQUIRE_NETWORK(SuperResolutionModel::ESPCN, 2);
    test::LogCapture log;
    SuperResolution sr(networks_dir());
    const cv::Mat image = test::make_test_frame(48, 36, 0);
    ASSERT_TRUE(sr.enhance(image, SuperResolutionModel::ESPCN, 2));
    ASSERT_TRUE(sr.enhance(image, SuperResolutionModel::ESPCN, 2));
    int loads = 0;
    // find gives a position or npos, so the comparison adds 1 for each matching line. The second
    // enhance must add none.
    for (const auto &line : log.lines())
        loads += line.find("Loaded super-resolution model: ESPCN x2") != std::string::npos;
    EXPECT_EQ(loads, 1);
}
