#include "vtstream/adaptivemog.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "lighting.h"

namespace vtstream {

namespace {

// A shadow keeps 40 to 92 % of the background's brightness and shifts no channel's share of it by
// more than 4 points.
constexpr double SHADOW_MIN_RATIO = 0.4;
constexpr double SHADOW_MAX_RATIO = 0.92;
constexpr double SHADOW_MAX_CHROMA_SHIFT = 0.04;
// The picture's own edge, reflected: `small` may be the caller's picture inside a larger buffer,
// whose rows beyond the picture the blur must not read.
constexpr int BLUR_BORDER = cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED;
// Levels a camera's change of gain leaves clipped at white or black.
constexpr int CLIPPED_HIGH = 250;
constexpr int CLIPPED_LOW = 5;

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

// Carries a frame back through a change of gain onto the background's brightness.
void undo_gain(const lighting::Fit &line, const cv::Mat &background, cv::Mat &input)
{
    cv::Mat restored;
    input.convertTo(restored, -1, 1.0 / line.gain, -line.offset / line.gain);
    // A level the camera clipped to black or white cannot be carried back: where the background
    // under the same change would have been clipped too, the pixel is as the change made it, so
    // it is given the background's own level.
    cv::Mat expected;
    background.convertTo(expected, -1, line.gain, line.offset);
    const cv::Mat clipped = ((input >= CLIPPED_HIGH) & (expected >= CLIPPED_HIGH)) |
                            ((input <= CLIPPED_LOW) & (expected <= CLIPPED_LOW));
    background.copyTo(restored, clipped);
    input = restored;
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
    model_ =
        cv::createBackgroundSubtractorMOG2(history_frames(), std::max(var_threshold, 0.0), false);
    cv::Mat ignored, input;
    cv::GaussianBlur(colour(small), input, cv::Size(5, 5), 0, 0, BLUR_BORDER);
    model_->apply(input, ignored, 1.0);
}

cv::Mat MotionDetectorAdaptiveMog::_detect(const cv::Mat &gray, const cv::Mat &small)
{
    // Sensor noise would otherwise keep spawning modes and stray foreground pixels.
    cv::Mat input;
    cv::GaussianBlur(colour(small), input, cv::Size(5, 5), 0, 0, BLUR_BORDER);
    // A frame-wide change of lighting (lights, a camera's gain or exposure) would turn every
    // pixel into foreground: the picture is carried back to the brightness of the learnt
    // background first, so only what departs from the frame-wide change is seen. The tone line of
    // a gain change is used where it explains more of the picture than a plain shift of the
    // median level does.
    cv::Mat background;
    model_->getBackgroundImage(background);
    if (background.size() == input.size() && background.type() == input.type()) {
        cv::Mat background_gray;
        cv::cvtColor(background, background_gray, cv::COLOR_BGR2GRAY);
        _remember_comparison(gray, background_gray);
        // The frame's level less the background's: the frame is the background shifted by it.
        const double shift = masked_median_level(gray, scaled_mask()) -
                             masked_median_level(background_gray, scaled_mask());
        // A gain moves the median level by (gain - 1) times it: one that leaves it in place is
        // too close to 1 to matter, and the fit is spared.
        const std::optional<lighting::Fit> line =
            shift != 0
                ? lighting::line_better_than_shift(gray, background_gray, scaled_mask(), shift)
                : std::nullopt;
        if (line) {
            undo_gain(*line, background, input);
            lighting.gain = line->gain;
            lighting.offset = line->offset;
        } else if (std::abs(shift) >= 1.0) {
            input.convertTo(input, -1, 1.0, -shift);
            lighting.offset = shift;
        }
    }

    cv::Mat foreground;
    model_->apply(input, foreground, -1);
    cv::Mat change;
    cv::compare(foreground, cv::Scalar(255), change, cv::CMP_EQ);
    if (detect_shadows)
        _remove_shadows(input, background, change);
    change = _finish(change);
    current_nb = cv::countNonZero(change);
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
                distortion =
                    std::max(distortion, std::abs(p[x][k] / (sp + 1.0) - b[x][k] / (sb + 1.0)));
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
