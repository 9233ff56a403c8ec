#include <string>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "playback/media_decoder.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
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

    cv::Mat gray_small, gray_expected, gray_diff;
    cv::cvtColor(small, gray_small, cv::COLOR_BGR2GRAY);
    cv::cvtColor(expected, gray_expected, cv::COLOR_BGR2GRAY);
    cv::absdiff(gray_small, gray_expected, gray_diff);
    double gray_max = 0;
    cv::minMaxLoc(gray_diff, nullptr, &gray_max);
    EXPECT_LT(cv::mean(gray_diff)[0], 1.0);
    EXPECT_LE(gray_max, 12.0);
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

} // namespace
