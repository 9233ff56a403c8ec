// The shared clip generator and the burned-in frame number other suites rely on.

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace casemire::test;

namespace {

// Checks the helpers that other suites take as ground truth: test pictures carrying a readable
// frame number, the time computed for each frame of a clip spec, and the encoded clips. The first
// tests draw a number, damage the picture and read it back, or offer pictures without a code and
// expect -1. The time tests compare clip_frame_time with hand-computed sums. The last tests encode
// real files and read their times, sizes and rotation back, so the spec, the formula and the file
// have to agree.
struct Damage
{
    const char *name;
    cv::Size size;      // picture size the frame is made at
    cv::Size scaled_to; // (0, 0): not scaled
    int jpeg_quality;   // 0: not compressed
    int blur;           // Gaussian kernel size, 0: none
};

class BurnedNumber : public ::testing::TestWithParam<Damage>
{
};

TEST_P(BurnedNumber, ReadsBackThroughDamage)
{
    const Damage d = GetParam();
    // The list runs from 0 to 16383, which is fourteen one bits; 4095 and 8191 are twelve and
    // thirteen, so long runs of equal bits are covered too.
    for (int n : {0, 1, 2, 7, 100, 1234, 4095, 8191, 16383}) {
        cv::Mat frame = make_test_frame(d.size.width, d.size.height, n, 6);
        // The kernel size must be odd, and sigma 0 lets OpenCV derive it from that size. Blurring
        // comes before scaling, so the kernel is measured in pixels of the original picture.
        if (d.blur > 0)
            cv::GaussianBlur(frame, frame, {d.blur, d.blur}, 0);
        // An empty {} in the table is a 0 by 0 size, which skips this step.
        if (d.scaled_to.width > 0)
            cv::resize(frame, frame, d.scaled_to, 0, 0, cv::INTER_AREA);
        // Compression comes last, so its artefacts are in the picture that is read and no later
        // step smooths them.
        if (d.jpeg_quality > 0) {
            std::vector<uchar> buf;
            cv::imencode(".jpg", frame, buf, {cv::IMWRITE_JPEG_QUALITY, d.jpeg_quality});
            frame = cv::imdecode(buf, cv::IMREAD_COLOR);
        }
        // A non-fatal check, so one unreadable number does not hide the results for the rest.
        EXPECT_EQ(burned_frame_number(frame), n) << d.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, BurnedNumber,
    ::testing::Values(Damage{"plain", {160, 120}, {}, 0, 0},
                      Damage{"halved", {160, 120}, {80, 60}, 0, 0},
                      Damage{"enlarged", {160, 120}, {500, 380}, 0, 0},
                      Damage{"full HD shown small", {1920, 1080}, {320, 180}, 0, 0},
                      Damage{"odd aspect", {320, 240}, {400, 150}, 0, 0},
                      Damage{"jpeg q20", {160, 120}, {}, 20, 0},
                      Damage{"blurred", {160, 120}, {}, 0, 5},
                      Damage{"blurred, scaled, jpeg", {320, 240}, {200, 150}, 30, 5}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores here, and names must be unique:
        // "jpeg q20" becomes "jpeg_q20".
        std::string s = info.param.name;
        for (char &c : s)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return s;
    });

TEST(BurnedNumber, PicturesWithoutACodeReadAsMinusOne)
{
    EXPECT_EQ(burned_frame_number(cv::Mat()), -1);
    EXPECT_EQ(burned_frame_number(cv::Mat(120, 160, CV_8UC3, cv::Scalar(128, 128, 128))), -1);
    cv::Mat noise(120, 160, CV_8UC3);
    // The upper bound is exclusive, so 256 gives the full byte range.
    cv::randu(noise, 0, 256);
    EXPECT_EQ(burned_frame_number(noise), -1);
    // Vertical stripes have contrast between cells but none between the halves of a cell.
    cv::Mat stripes(120, 160, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int x = 0; x < 160; x += 20)
        stripes.colRange(x, x + 10).setTo(cv::Scalar(255, 255, 255));
    EXPECT_EQ(burned_frame_number(stripes), -1);
    // A code with its halves swapped fails the fixed first and last cells.
    cv::Mat frame = make_test_frame(160, 120, 77);
    // Row ranges are views on the frame's own pixels, so the mirrored top quarter, rows 0 to 29,
    // lands in the frame itself.
    cv::flip(frame.rowRange(0, 30), frame.rowRange(0, 30), 0);
    EXPECT_EQ(burned_frame_number(frame), -1);
}

TEST(ClipFrameTime, VariableRateAlternatesNominalAndHalfRate)
{
    ClipSpec s;
    s.frame_units = alternating_rates();
    // Ten frames of one unit are followed by ten of two. Frame 11 starts at 10 + 2 = 12 units, and
    // frame 20 at 10 + 20 = 30 units, one second.
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 9), 9 / 30.0);
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 10), 10 / 30.0);
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 11), 12 / 30.0);
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 20), 1.0);
    // Without a pattern the spec's rate applies: 30 frames at 30000/1001 take 1.001 s.
    s.frame_units.clear();
    s.fps_num = 30000;
    s.fps_den = 1001;
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 30), 30 * 1001 / 30000.0);
}

TEST(ClipFrameTime, OtherPatternsAddUpTheirDurations)
{
    ClipSpec s;
    s.frame_units = two_rate_stretches();
    // Thirty frames fill the first second and fifteen fill each of the next two.
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 30), 1.0);
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 45), 2.0);
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 60), 3.0);
    EXPECT_DOUBLE_EQ(clip_frame_time(s, 61), 3.0 + 1 / 30.0);
    s.frame_units = random_durations();
    // Fatal, because the loop below indexes modulo 23.
    ASSERT_EQ(s.frame_units.size(), 23u);
    double t = 0;
    // Fifty frames go through the 23 entries twice and into a third round, so wrapping is covered.
    for (int n = 0; n < 50; ++n) {
        EXPECT_NEAR(clip_frame_time(s, n), t, 1e-12) << n;
        const int u = s.frame_units[n % 23];
        EXPECT_TRUE(u >= 1 && u <= 3);
        t += u / 30.0;
    }
}

TEST(MakeClip, TimesAndRotationReachTheFile)
{
    // The timestamps ffmpeg writes are the ones clip_frame_time gives, and a rotated clip stores
    // its pictures sideways with a display rotation that turns them upright.
    ClipSpec s;
    s.frame_count = 40;
    s.frame_units = random_durations();
    const std::string vfr = make_clip(clip_cache_dir(), s).string();
    ASSERT_FALSE(vfr.empty());
    const auto build = casemire::build_frame_index(vfr, nullptr, {}, 0);
    ASSERT_TRUE(build.index) << build.problem;
    // The tolerance is far below the shortest frame, 1/30 s, so a time belonging to a neighbouring
    // frame fails.
    for (int n = 0; n < 40; ++n)
        EXPECT_NEAR(build.index->seconds(n), clip_frame_time(s, n), 1e-6) << n;

    ClipSpec r;
    r.width = 120;
    r.height = 160;
    r.frame_count = 5;
    r.rotation = 90;
    const std::string rotated = make_clip(clip_cache_dir(), r).string();
    ASSERT_FALSE(rotated.empty());
    casemire::media::VideoDecoder decoder;
    // open returns an empty string on success, so a failure prints its message.
    ASSERT_EQ(decoder.open(rotated), "");
    EXPECT_EQ(decoder.info().rotation, 90);
    EXPECT_EQ(decoder.info().coded_width, 160);
    EXPECT_EQ(decoder.info().coded_height, 120);
    EXPECT_EQ(decoder.info().width, 120);
    EXPECT_EQ(decoder.info().height, 160);
}

TEST(MakeClip, EncodesOnceAndReusesTheCachedFile)
{
    // A fresh directory forces the first call to encode instead of finding a clip from an earlier
    // run.
    TempDir dir;
    ClipSpec s;
    s.codec = "mjpeg";
    s.container = "avi";
    s.frame_count = 5;
    std::string error;
    const auto first = make_clip(dir.path(), s, &error);
    ASSERT_FALSE(first.empty()) << error;
    const auto stamp = std::filesystem::last_write_time(first);
    const auto again = make_clip(dir.path(), s, &error);
    EXPECT_EQ(again, first);
    EXPECT_EQ(std::filesystem::last_write_time(again), stamp);
    // One changed field must lead to another path, or a test could be handed a clip made for a
    // different spec.
    s.frame_count = 6;
    EXPECT_NE(make_clip(dir.path(), s, &error), first);
    // Nothing but the two clips is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 2);
}

TEST(MakeClip, ReportsAnEncoderFailure)
{
    TempDir dir;
    ClipSpec s;
    s.codec = "no-such-encoder";
    std::string error;
    EXPECT_TRUE(make_clip(dir.path(), s, &error).empty());
    EXPECT_NE(error.find("no-such-encoder"), std::string::npos) << error;
}

} // namespace
