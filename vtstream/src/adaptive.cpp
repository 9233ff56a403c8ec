#include "vtstream/adaptive.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace vtstream {

MotionDetectorAdaptive::MotionDetectorAdaptive() = default;

MotionDetectorAdaptive::~MotionDetectorAdaptive()
{
    _stop_worker();
}

void MotionDetectorAdaptive::_seed(const cv::Mat &gray, const cv::Mat &)
{
    gray.convertTo(background_, CV_32F);
}

cv::Mat MotionDetectorAdaptive::_detect(const cv::Mat &gray, const cv::Mat &)
{
    cv::Mat reference;
    background_.convertTo(reference, CV_8U); // rounds; a blend of grey levels stays in 0..255
    cv::Mat change = _change_against(gray, reference);
    // The background learns after the comparison, so a change is measured against what was
    // there before it; rates outside (0, 1] are held to the nearest sensible value.
    const double rate = std::clamp(accumulator_rate, 1e-4, 1.0);
    cv::accumulateWeighted(gray, background_, rate);
    return change;
}

void MotionDetectorAdaptive::_expose(const cv::Mat &change)
{
    gray_frame = change;
}

} // namespace vtstream
