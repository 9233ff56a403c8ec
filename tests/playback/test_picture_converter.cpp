#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "playback/media_decoder.h"
#include "support/media_fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace casemire;

struct ShrinkCase
{
    const char *name;
    AVPixelFormat format;
    int width;
    int height;
    cv::Size upright_target;
    int rotation;
};

// A picture with what motion detection looks at: smooth shading, hard-edged bars and blocks, a
// fine checkerboard (detail finer than the target keeps), and colour that varies across it.
media::FramePtr patterned_frame(AVPixelFormat format, int width, int height)
{
    media::FramePtr frame = media::make_frame();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    for (int p = 0; p < 3; ++p) {
        const int pw = p == 0 ? width : AV_CEIL_RSHIFT(width, d->log2_chroma_w);
        const int ph = p == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
        for (int y = 0; y < ph; ++y) {
            uint8_t *row = frame->data[p] + static_cast<std::ptrdiff_t>(y) * frame->linesize[p];
            for (int x = 0; x < pw; ++x) {
                const double u = static_cast<double>(x) / pw;
                const double v = static_cast<double>(y) / ph;
                int value;
                if (p == 0) {
                    value = static_cast<int>(40 + 120 * u + 60 * v);
                    if ((x * 7 / pw) % 2 == 1 && v > 0.2 && v < 0.5)
                        value = 230;
                    if (u > 0.6 && u < 0.8 && v > 0.6 && v < 0.9)
                        value = ((x / 2 + y / 2) % 2) ? 200 : 30;
                } else {
                    value = static_cast<int>(p == 1 ? 80 + 90 * u : 170 - 80 * v);
                }
                row[x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
            }
        }
    }
    return frame;
}

class PictureShrink : public ::testing::TestWithParam<ShrinkCase>
{
};

// How far apart two grey pictures of one size are: on average, and at the worst pixel.
struct GreyDifference
{
    double mean = 0;
    double worst = 0;
};

GreyDifference grey_difference(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return {cv::mean(diff)[0], cv::norm(diff, cv::NORM_INF)};
}

// A strong shrink goes its own way (rows averaged first); what comes out must still be the
// picture averaged down, as the full-size conversion averaged by area gives it.
TEST_P(PictureShrink, MatchesTheFullPictureAveragedDown)
{
    const ShrinkCase &c = GetParam();
    const media::FramePtr frame = patterned_frame(c.format, c.width, c.height);
    media::PictureConverter full_converter;
    media::PictureConverter small_converter;
    cv::Mat full, small;
    ASSERT_TRUE(full_converter.convert(frame.get(), full, c.rotation));
    ASSERT_TRUE(small_converter.convert(frame.get(), small, c.rotation, c.upright_target));
    ASSERT_EQ(small.size(), c.upright_target);
    ASSERT_EQ(small.type(), CV_8UC3);
    cv::Mat expected;
    cv::resize(full, expected, c.upright_target, 0, 0, cv::INTER_AREA);

    cv::Mat gray_small, gray_expected;
    cv::cvtColor(small, gray_small, cv::COLOR_BGR2GRAY);
    cv::cvtColor(expected, gray_expected, cv::COLOR_BGR2GRAY);
    const GreyDifference gray = grey_difference(gray_small, gray_expected);
    EXPECT_LT(gray.mean, 1.0);
    EXPECT_LE(gray.worst, 12.0);
    cv::Mat colour_diff;
    cv::absdiff(small, expected, colour_diff);
    const cv::Scalar colour_mean = cv::mean(colour_diff);
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_LT(colour_mean[ch], 1.5) << "channel " << ch;

    // The same converter again, with its set-up kept, gives the same picture.
    cv::Mat again;
    ASSERT_TRUE(small_converter.convert(frame.get(), again, c.rotation, c.upright_target));
    EXPECT_EQ(cv::norm(again, small, cv::NORM_INF), 0.0);
}

// The patterned picture as a camera would give it: made from a colour picture, so that its
// colours lie inside what BGR can show (the pattern's own mix of luma and chroma does not; there
// a colour conversion clips, and a grey made from it differs from the luma).
media::FramePtr camera_frame(AVPixelFormat format, int width, int height)
{
    const media::FramePtr pattern = patterned_frame(format, width, height);
    media::PictureConverter converter;
    cv::Mat bgr;
    EXPECT_TRUE(converter.convert(pattern.get(), bgr));
    media::FramePtr frame = media::make_frame();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = pattern->color_range;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    SwsContext *ctx = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, format,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    EXPECT_NE(ctx, nullptr);
    const uint8_t *src[4] = {bgr.data, nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
    sws_scale(ctx, src, src_stride, 0, height, frame->data, frame->linesize);
    sws_freeContext(ctx);
    return frame;
}

// The grey picture made from the luma alone is the grey of the colour picture, at full size and
// averaged down, turned upright alike.
TEST_P(PictureShrink, GreyIsTheGreyOfTheColourPicture)
{
    const ShrinkCase &c = GetParam();
    const media::FramePtr frame = camera_frame(c.format, c.width, c.height);
    media::PictureConverter colour_converter;
    media::PictureConverter grey_converter;
    cv::Mat full, full_grey;
    ASSERT_TRUE(colour_converter.convert(frame.get(), full, c.rotation));
    cv::cvtColor(full, full_grey, cv::COLOR_BGR2GRAY);

    cv::Mat grey;
    ASSERT_TRUE(grey_converter.convert_grey(frame.get(), grey, c.rotation));
    ASSERT_EQ(grey.type(), CV_8UC1);
    ASSERT_EQ(grey.size(), full_grey.size());
    // libswscale's own vector conversion to BGR rounds about a level darker on average.
    const GreyDifference whole = grey_difference(grey, full_grey);
    EXPECT_LT(whole.mean, 1.5);
    EXPECT_LE(whole.worst, 12.0);

    cv::Mat small, expected;
    ASSERT_TRUE(grey_converter.convert_grey(frame.get(), small, c.rotation, c.upright_target));
    ASSERT_EQ(small.size(), c.upright_target);
    ASSERT_EQ(small.type(), CV_8UC1);
    cv::resize(grey, expected, c.upright_target, 0, 0, cv::INTER_AREA);
    const GreyDifference shrunk = grey_difference(small, expected);
    EXPECT_LT(shrunk.mean, 1.0);
    EXPECT_LE(shrunk.worst, 16.0); // at the checkerboard's edges, where area filters differ most

    // Alternating sizes on one converter keeps each right.
    cv::Mat again;
    ASSERT_TRUE(grey_converter.convert_grey(frame.get(), again, c.rotation, c.upright_target));
    EXPECT_EQ(cv::norm(again, small, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PictureShrink,
    ::testing::Values(
        ShrinkCase{"hd_420_to_processing", AV_PIX_FMT_YUV420P, 1920, 1080, {320, 240}, 0},
        ShrinkCase{"hd_full_range", AV_PIX_FMT_YUVJ420P, 1280, 720, {320, 240}, 0},
        ShrinkCase{"pal_422_fractional_rows", AV_PIX_FMT_YUV422P, 768, 576, {320, 240}, 0},
        ShrinkCase{"vga_444_exactly_half", AV_PIX_FMT_YUV444P, 640, 480, {320, 240}, 0},
        ShrinkCase{"odd_sizes", AV_PIX_FMT_YUV420P, 1917, 1077, {317, 239}, 0},
        ShrinkCase{"upright_phone_video", AV_PIX_FMT_YUV420P, 1920, 1080, {240, 320}, 90},
        ShrinkCase{"upside_down", AV_PIX_FMT_YUV420P, 1280, 720, {320, 240}, 180},
        ShrinkCase{"mild_shrink_swscale_alone", AV_PIX_FMT_YUV420P, 640, 480, {400, 300}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A converted picture is an image of its own: a filter that takes its border from around a
// sub-image (OpenCV's, unless told otherwise) reads nothing below its last row. The rows below
// the picture in libswscale's buffer hold whatever was there before, so a blur of the bottom
// rows changed from one process to the next, and with it the detectors' results.
TEST(PictureConverter, EveryPictureStandsOnItsOwn)
{
    const media::FramePtr frame = patterned_frame(AV_PIX_FMT_YUV420P, 160, 120);
    media::PictureConverter converter;
    const auto check = [](const cv::Mat &image, const char *what) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(image.empty());
        cv::Size whole;
        cv::Point offset;
        image.locateROI(whole, offset);
        EXPECT_EQ(whole, image.size());
        EXPECT_EQ(offset, cv::Point(0, 0));
        cv::Mat blurred, alone;
        cv::GaussianBlur(image, blurred, cv::Size(5, 5), 0);
        cv::GaussianBlur(image.clone(), alone, cv::Size(5, 5), 0);
        EXPECT_EQ(cv::norm(blurred, alone, cv::NORM_INF), 0.0);
    };
    for (const cv::Size size : {cv::Size(), cv::Size(320, 240), cv::Size(80, 60)}) {
        cv::Mat colour, grey;
        ASSERT_TRUE(converter.convert(frame.get(), colour, 0, size));
        check(colour, "colour");
        ASSERT_TRUE(converter.convert_grey(frame.get(), grey, 0, size));
        check(grey, "grey");
    }
    cv::Mat captured;
    ASSERT_TRUE(converter.convert_as_capture(frame.get(), {160, 128}, captured));
    check(captured, "as the capture converts");
}

struct CaptureCase
{
    const char *name;
    std::string codec;
    std::string container;
    int height;
    std::vector<std::string> args;
};

void PrintTo(const CaptureCase &c, std::ostream *os)
{
    *os << c.name;
}

class CaptureColours : public ::testing::TestWithParam<CaptureCase>
{
};

// Every picture of the clip, decoded by the media layer and converted as the capture converts,
// is the capture's picture to the last bit: whatever matrix or range the picture is tagged with,
// at any bit depth and chroma layout, and with a picture height that is not the coded height.
TEST_P(CaptureColours, GivesTheCapturesPixels)
{
    const CaptureCase &c = GetParam();
    test::ClipSpec spec;
    spec.codec = c.codec;
    spec.container = c.container;
    spec.height = c.height;
    spec.frame_count = 24;
    spec.gop = 12;
    spec.extra_args = c.args;
    std::string error;
    const std::string path = test::make_clip(test::clip_cache_dir(), spec, &error).string();
    ASSERT_FALSE(path.empty()) << error;

    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    capture.set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
    media::VideoDecoder decoder;
    ASSERT_EQ(decoder.open(path), "");
    media::PictureConverter converter;
    const media::FramePtr frame = media::make_frame();
    int compared = 0;
    for (cv::Mat expected; capture.read(expected); ++compared) {
        ASSERT_EQ(decoder.next(frame.get()), 0) << "picture " << compared;
        cv::Mat image;
        ASSERT_TRUE(converter.convert_as_capture(
            frame.get(), {decoder.codec()->coded_width, decoder.codec()->coded_height}, image));
        ASSERT_EQ(image.size(), expected.size());
        ASSERT_EQ(image.type(), expected.type());
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0) << "picture " << compared;
    }
    EXPECT_EQ(compared, spec.frame_count);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, CaptureColours,
    ::testing::Values(
        CaptureCase{"bt709",
                    "libx264",
                    "mp4",
                    120,
                    {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}},
        CaptureCase{"ten_bit_420", "libx264", "mkv", 120, {"-pix_fmt", "yuv420p10le"}},
        CaptureCase{"full_range", "libx264", "mp4", 120, {"-color_range", "pc"}},
        CaptureCase{"odd_height_444", "libx264", "mkv", 119, {"-pix_fmt", "yuv444p"}},
        CaptureCase{"mjpeg", "mjpeg", "avi", 120, {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
