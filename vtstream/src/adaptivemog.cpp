#include "vtstream/adaptivemog.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace vtstream {

namespace {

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

void MotionDetectorAdaptiveMog::_seed(const cv::Mat &gray, const cv::Mat &small)
{
    model_ = cv::createBackgroundSubtractorMOG2(history_frames(), std::max(var_threshold, 0.0),
                                                detect_shadows);
    cv::Mat ignored;
    model_->apply(small, ignored, 1.0);
    level_ = masked_median_level(gray, scaled_mask());
    frames_seen_ = 1;
}

cv::Mat MotionDetectorAdaptiveMog::_detect(const cv::Mat &gray, const cv::Mat &small)
{
    // A sudden frame-wide brightness step (camera gain, lights) would turn every pixel into
    // foreground. The picture is shifted back to the level the model was learnt at, and that
    // level follows the real one at the model's own learning rate, so the model sees a slow
    // drift it can absorb instead of a step.
    const double level = masked_median_level(gray, scaled_mask());
    const double shift = level_ - level;
    cv::Mat input = small;
    if (std::abs(shift) >= 1.0)
        small.convertTo(input, -1, 1.0, shift);
    ++frames_seen_;
    const double rate = 1.0 / std::min(frames_seen_, history_frames());
    level_ += rate * (level - level_);

    cv::Mat foreground;
    model_->apply(input, foreground, -1);
    // 255 = foreground, 127 = shadow (only when shadows are detected): shadows are not motion.
    cv::Mat change;
    cv::compare(foreground, cv::Scalar(255), change, cv::CMP_EQ);
    return change;
}

void MotionDetectorAdaptiveMog::_expose(const cv::Mat &change)
{
    gray_frame = change;
}

} // namespace vtstream
