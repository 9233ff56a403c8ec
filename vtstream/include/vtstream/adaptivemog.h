#pragma once

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include "vtstream/motion.h"

namespace vtstream {

// Mixture-of-Gaussians background motion trigger (module "trigger.adaptivemog"): each pixel keeps
// several Gaussian modes learnt over `history` seconds of video; pixels matching no mode are
// foreground. Pixels classed as shadow (darker with the same colour) never count as motion.
class VTSTREAM_API MotionDetectorAdaptiveMog : public MotionDetector
{
public:
    MotionDetectorAdaptiveMog();
    ~MotionDetectorAdaptiveMog() override;

    // Seconds of video that shape the background model (times the frame rate = frames).
    double history = 5.0;
    // Squared distance, in variances, beyond which a pixel matches no mode; lower = more sensitive.
    double var_threshold = 16.0;
    // Classify shadows separately (they are then not motion); costs some time.
    bool detect_shadows = true;
    // Change image of the last processed frame (8-bit, 255 = changed, processing resolution).
    cv::Mat gray_frame;

    const char *class_name() const noexcept override { return "MotionDetectorAdaptiveMog"; }
    MotionDetectorAdaptiveMog *as_adaptive_mog() noexcept override { return this; }

    // Frames of history the model uses: history seconds times the frame rate, at least 1.
    int history_frames() const;

protected:
    void _seed(const cv::Mat &gray, const cv::Mat &small) override;
    cv::Mat _detect(const cv::Mat &gray, const cv::Mat &small) override;
    void _expose(const cv::Mat &change) override;

private:
    void _remove_shadows(const cv::Mat &frame, const cv::Mat &background, cv::Mat &change) const;

    cv::Ptr<cv::BackgroundSubtractorMOG2> model_;
};

} // namespace vtstream
