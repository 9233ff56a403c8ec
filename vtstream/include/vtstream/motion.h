#pragma once

#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>

#include "vtstream/trigger.h"

namespace vtstream {

// A frame-wide change of brightness discounted on the last processed frame: the picture was
// compared with its reference as if every reference level had become gain x level + offset.
struct LightingChange
{
    double gain = 1.0;
    double offset = 0.0; // grey levels
    // Changed pixels (inside the mask, at processing resolution) the frame would have had had the
    // change not been discounted; counted on a frame that fires with a discount, else -1.
    std::int64_t undiscounted_pixels = -1;

    bool discounted() const { return gain != 1.0 || offset != 0.0; }
};

// Frame-differencing motion trigger (module "trigger.motion"): a pixel has changed when its
// grey level differs from the previous frame's by more than pixel_threshold, once a frame-wide
// change of lighting is discounted (see LightingChange: a shift of every level, or a camera's
// gain or exposure scaling them) and isolated specks removed; the frame fires when the changed
// pixels inside the mask reach the threshold.
// Also the base of the background-model triggers, which share its class-level state.
class VTSTREAM_API MotionDetector : public TriggerBase
{
public:
    MotionDetector();
    ~MotionDetector() override;

    // Changed pixels of the last processed frame, inside the mask, at processing resolution.
    std::int64_t current_nb = 0;
    // Changed pixels a frame must reach to fire: the threshold given to init_analytics, or
    // threshold_share of the analysed area when that is set.
    std::int64_t _min_threshold = 0;
    // Change image of the last processed frame (8-bit, 255 = changed, processing resolution).
    cv::Mat res;
    // Grey-level difference above which a pixel counts as changed.
    int pixel_threshold = 25;
    // The threshold as a share (0, 1] of the analysed area at processing resolution instead of a
    // pixel count; read by init_analytics, and followed when the processing resolution changes.
    std::optional<double> threshold_share;
    // The lighting change discounted on the last processed frame (none: gain 1, offset 0).
    LightingChange lighting;

    // The changed-pixel count a frame must reach to fire (read-only view of _min_threshold).
    std::int64_t min_threshold() const { return _min_threshold; }
    // Pixels analysed at processing resolution: the mask's (every pixel without a mask); 0
    // before init_analytics.
    std::int64_t area_pixels() const { return area_pixels_; }
    // The change image of the last processed frame, whichever member exposes it (res or
    // gray_frame).
    const cv::Mat &change_image() const { return change_; }
    // The same change over the whole picture, before the area's mask is applied (8-bit, 255 =
    // changed, processing resolution): what this trigger saw in any other area of the picture.
    // The frame-wide lighting change is the one measured inside the area.
    const cv::Mat &whole_change_image() const { return whole_change_; }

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
    // Change image of a frame against the model (8-bit, 255 = changed, specks removed, masked;
    // see _finish), with current_nb set to its count and `lighting` to what was discounted;
    // updates the model.
    virtual cv::Mat _detect(const cv::Mat &gray, const cv::Mat &small);
    // Stores the change image where this class exposes it.
    virtual void _expose(const cv::Mat &change);
    // Frame rate given to init_analytics (30 when not positive).
    double fps() const { return fps_; }
    // Mask at processing resolution (255 = analysed).
    const cv::Mat &scaled_mask() const { return mask_scaled_; }

    // The change of a grey frame against a grey reference (the previous frame, a background)
    // with a frame-wide lighting change discounted: the median shift of the difference, or, when
    // that leaves enough changed pixels to fire, the tone line of a gain change where it explains
    // the picture better. Finished (see _finish); sets `lighting`.
    cv::Mat _change_against(const cv::Mat &gray, const cv::Mat &reference);
    // Removes isolated specks from a change image and keeps what lies inside the mask; the change
    // before the mask is kept as the whole picture's (whole_change_image).
    cv::Mat _finish(cv::Mat change);
    // Remembers the grey frame and the reference it was compared with, for counting what a
    // discounted lighting change would have made of it.
    void _remember_comparison(const cv::Mat &gray, const cv::Mat &reference);

    void _publish(const FrameRecord &record) override;

private:
    Status _prepare(const cv::Mat &frame, cv::Mat &gray, cv::Mat &small);
    // The threshold of the area analysed at the processing resolution.
    void _settle_threshold();

    cv::Mat mask_full_;
    cv::Mat mask_scaled_;
    cv::Mat previous_;
    cv::Mat change_;
    cv::Mat whole_change_;
    // The last comparison (headers only: the pictures are not copied).
    cv::Mat compared_gray_;
    cv::Mat compared_reference_;
    std::int64_t given_threshold_ = 0;
    std::int64_t area_pixels_ = 0;
    double fps_ = 30.0;
    bool seeded_ = false;
    bool debug_ = false;
};

} // namespace vtstream
