#pragma once

#include <opencv2/core.hpp>

#include "vtstream/motion.h"

namespace vtstream {

// Running-average background motion trigger (module "trigger.adaptive"): each frame is compared
// with a background that learns every frame at accumulator_rate, so slow changes (daylight, a
// parked car) fade into it while movement stands out.
class VTSTREAM_API MotionDetectorAdaptive : public MotionDetector
{
public:
    MotionDetectorAdaptive();
    ~MotionDetectorAdaptive() override;

    // Share of each new frame blended into the background (0..1]; lower adapts more slowly.
    double accumulator_rate = 0.2;
    // Change image of the last processed frame (8-bit, 255 = changed, processing resolution).
    cv::Mat gray_frame;

    const char *class_name() const noexcept override { return "MotionDetectorAdaptive"; }
    MotionDetectorAdaptive *as_adaptive() noexcept override { return this; }

protected:
    void _seed(const cv::Mat &gray, const cv::Mat &small) override;
    cv::Mat _detect(const cv::Mat &gray, const cv::Mat &small) override;
    void _expose(const cv::Mat &change) override;

private:
    cv::Mat background_; // CV_32F
};

} // namespace vtstream
