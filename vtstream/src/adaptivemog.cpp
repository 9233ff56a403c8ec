#include "vtstream/adaptivemog.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace vtstream {

namespace {

// A shadow keeps 40 to 92 % of the background's brightness and shifts no channel's share of it by
// more than 4 points.
constexpr double SHADOW_MIN_RATIO = 0.4;
constexpr double SHADOW_MAX_RATIO = 0.92;
constexpr double SHADOW_MAX_CHROMA_SHIFT = 0.04;

// Median grey level inside the mask.
double masked_median_level(const cv::Mat &gray, const cv::Mat &mask)
{
    int hist[256] = {};
    long total = 0;
    for (int y = 0; y < gray.rows; ++y) {
        const uchar *g = gray.ptr<uchar>(y);
        const uchar *m = mask.ptr<uchar>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (m[x]) {
                ++hist[g[x]];
                ++total;
            }
        }
    }
    long seen = 0;
    for (int i = 0; i < 256; ++i) {
        seen += hist[i];
        if (seen * 2 >= total && total > 0)
            return i;
    }
    return 0.0;
}

} // namespace

MotionDetectorAdaptiveMog::MotionDetectorAdaptiveMog() = default;

MotionDetectorAdaptiveMog::~MotionDetectorAdaptiveMog()
{
    _stop_worker();
}

int MotionDetectorAdaptiveMog::history_frames() const
{
    const double frames = std::nearbyint(std::max(history, 0.0) * fps());
    return static_cast<int>(std::clamp(frames, 1.0, 1.0e6));
}

namespace {

// The model is learnt over three channels: a grey picture is spread over them, as a colour
// picture of it would be.
cv::Mat colour(const cv::Mat &small)
{
    if (small.channels() == 3)
        return small;
    cv::Mat bgr;
    cv::cvtColor(small, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

} // namespace

void MotionDetectorAdaptiveMog::_seed(const cv::Mat &gray, const cv::Mat &small)
{
    // OpenCV's own shadow labelling misreads whole objects as shadow while the model is young
    // or its history short, so shadows are told apart here (see _remove_shadows).
    model_ = cv::createBackgroundSubtractorMOG2(history_frames(), std::max(var_threshold, 0.0),
                                                false);
    cv::Mat ignored, input;
    cv::GaussianBlur(colour(small), input, cv::Size(5, 5), 0);
    model_->apply(input, ignored, 1.0);
}

cv::Mat MotionDetectorAdaptiveMog::_detect(const cv::Mat &gray, const cv::Mat &small)
{
    // Sensor noise would otherwise keep spawning modes and stray foreground pixels.
    cv::Mat input;
    cv::GaussianBlur(colour(small), input, cv::Size(5, 5), 0);
    // A frame-wide brightness step (camera gain, lights) would turn every pixel into foreground:
    // the picture is moved back to the brightness of the learnt background by the median
    // difference inside the mask, so only what departs from the frame-wide shift is seen.
    cv::Mat background;
    model_->getBackgroundImage(background);
    if (background.size() == input.size() && background.type() == input.type()) {
        cv::Mat background_gray;
        cv::cvtColor(background, background_gray, cv::COLOR_BGR2GRAY);
        const double shift =
            masked_median_level(background_gray, scaled_mask()) - masked_median_level(gray, scaled_mask());
        if (std::abs(shift) >= 1.0)
            input.convertTo(input, -1, 1.0, shift);
    }

    cv::Mat foreground;
    model_->apply(input, foreground, -1);
    cv::Mat change;
    cv::compare(foreground, cv::Scalar(255), change, cv::CMP_EQ);
    if (detect_shadows)
        _remove_shadows(input, background, change);
    return change;
}

void MotionDetectorAdaptiveMog::_remove_shadows(const cv::Mat &frame, const cv::Mat &background,
                                                cv::Mat &change) const
{
    // A shadow darkens the background without changing its colour: the pixel's brightness is a
    // fraction of the background's and its chromaticity (each channel's share) stays put.
    if (background.size() != frame.size() || background.type() != frame.type())
        return;
    for (int y = 0; y < change.rows; ++y) {
        uchar *c = change.ptr<uchar>(y);
        const cv::Vec3b *p = frame.ptr<cv::Vec3b>(y);
        const cv::Vec3b *b = background.ptr<cv::Vec3b>(y);
        for (int x = 0; x < change.cols; ++x) {
            if (!c[x])
                continue;
            const double sp = double(p[x][0]) + p[x][1] + p[x][2];
            const double sb = double(b[x][0]) + b[x][1] + b[x][2];
            if (sb < 30.0)
                continue; // too dark to judge colour
            const double ratio = sp / sb;
            if (ratio < SHADOW_MIN_RATIO || ratio > SHADOW_MAX_RATIO)
                continue;
            double distortion = 0.0;
            for (int k = 0; k < 3; ++k)
                distortion = std::max(distortion, std::abs(p[x][k] / (sp + 1.0) - b[x][k] / (sb + 1.0)));
            if (distortion < SHADOW_MAX_CHROMA_SHIFT)
                c[x] = 0;
        }
    }
}

void MotionDetectorAdaptiveMog::_expose(const cv::Mat &change)
{
    gray_frame = change;
}

} // namespace vtstream
