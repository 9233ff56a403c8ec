#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "vtstream/trigger.h"

namespace vtstream {

// Frame-differencing motion trigger (module "trigger.motion"): a pixel has changed when its
// grey level differs from the previous frame's by more than pixel_threshold, after removing the
// frame-wide shift of the median difference (so a camera's gain jump is not motion) and isolated
// specks; the frame fires when the changed pixels inside the mask reach the threshold.
// Also the base of the background-model triggers, which share its class-level state.
class VTSTREAM_API MotionDetector : public TriggerBase
{
public:
    MotionDetector();
    ~MotionDetector() override;

    // Changed pixels of the last processed frame, inside the mask, at processing resolution.
    std::int64_t current_nb = 0;
    // Changed pixels a frame must reach to fire (the threshold given to init_analytics).
    std::int64_t _min_threshold = 0;
    // Change image of the last processed frame (8-bit, 255 = changed, processing resolution).
    cv::Mat res;
    // Grey-level difference above which a pixel counts as changed.
    int pixel_threshold = 25;
    // The changed-pixel count a frame must reach to fire (read-only view of _min_threshold).
    std::int64_t min_threshold() const { return _min_threshold; }

    // Class-level state of every motion trigger (frames that fired, and a flag).
    static FrameQueue &class_frame_queue();
    static Flag &class_triggered();

    const char *class_name() const noexcept override { return "MotionDetector"; }
    Status init_analytics(const cv::Mat &first_frame, int threshold, const cv::Mat &mask,
                          double fps, bool debug = false) noexcept override;
    Status process(const cv::Mat &frame) noexcept override;
    bool trigger() noexcept override;
    void reset_state() noexcept override;
    MotionDetector *as_motion() noexcept override { return this; }

protected:
    // Seeds the model from a frame at processing resolution (grey, blurred; small is BGR).
    virtual void _seed(const cv::Mat &gray, const cv::Mat &small);
    // Change image (8-bit, 255 = changed, before masking) of a frame against the model, and
    // updates the model.
    virtual cv::Mat _detect(const cv::Mat &gray, const cv::Mat &small);
    // Stores the change image where this class exposes it.
    virtual void _expose(const cv::Mat &change);
    // Frame rate given to init_analytics (30 when not positive).
    double fps() const { return fps_; }
    // Mask at processing resolution (255 = analysed).
    const cv::Mat &scaled_mask() const { return mask_scaled_; }

    // Removes the median of a signed difference inside the mask, thresholds its magnitude and
    // returns the 8-bit change image.
    cv::Mat _change_from_difference(const cv::Mat &diff16s) const;

    void _publish(const FrameRecord &record) override;

private:
    Status _prepare(const cv::Mat &frame, cv::Mat &gray, cv::Mat &small);

    cv::Mat mask_full_;
    cv::Mat mask_scaled_;
    cv::Mat previous_;
    double fps_ = 30.0;
    bool seeded_ = false;
    bool debug_ = false;
};

} // namespace vtstream
