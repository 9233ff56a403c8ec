#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace casemire {

// How frames are combined, per pixel and channel. Values count from 1 in declaration order.
enum class StackingMethod : int {
    MEAN = 1,            // arithmetic mean
    MEDIAN = 2,          // median (mean of the two middle values for an even count)
    WEIGHTED_CENTER = 3, // Gaussian-weighted mean favouring the middle of the sequence
    SIGMA_CLIP = 4,      // mean of the values within sigma deviations of the mean
    MAX = 5,             // largest value: keeps light trails
    MIN = 6,             // smallest value: removes bright transients
};

// "MEAN", "MEDIAN", ...; "UNKNOWN" for a value outside the enumeration.
std::string stacking_method_name(StackingMethod method);
// The method of a name as stacking_method_name writes it.
std::optional<StackingMethod> stacking_method_from_name(const std::string &name);

// A region in image pixels: x, y, width, height.
using PixelRect = cv::Rect;

// Combines consecutive frames of one scene into a still with less noise (or, with MAX and MIN,
// with light trails kept or bright transients removed), and registers frames to a reference by
// ORB features. Frames are 8-bit BGR. One object per run; cancel() may be called from any thread
// while stack_frames or align_frames runs.
class FrameStacker
{
public:
    using ProgressCallback = std::function<void(int current, int total)>;

    // The stacked image (the size of the cropped frames), or absent on failure or cancellation.
    // A region reaching beyond the frames is cut at their edges.
    std::optional<cv::Mat> stack_frames(const std::vector<cv::Mat> &frames,
                                        StackingMethod method = StackingMethod::MEDIAN,
                                        std::optional<PixelRect> roi = std::nullopt,
                                        double sigma = 2.0);

    // Every frame warped onto the reference by a homography estimated from ORB matches (RANSAC);
    // frames that cannot be registered are returned unchanged. The reference defaults to the
    // middle frame. Same length and order as the input.
    std::vector<cv::Mat> align_frames(const std::vector<cv::Mat> &frames,
                                      std::optional<int> reference_index = std::nullopt);

    void set_progress_callback(ProgressCallback callback) { progress_ = std::move(callback); }
    void cancel() { cancelled_ = true; }
    bool is_cancelled() const { return cancelled_; }

private:
    void _report(int current, int total) const;
    std::optional<cv::Mat> _mean(const std::vector<cv::Mat> &frames);
    std::optional<cv::Mat> _median(const std::vector<cv::Mat> &frames);
    std::optional<cv::Mat> _weighted_center(const std::vector<cv::Mat> &frames);
    std::optional<cv::Mat> _sigma_clip(const std::vector<cv::Mat> &frames, double sigma);
    std::optional<cv::Mat> _extreme(const std::vector<cv::Mat> &frames, bool maximum);

    ProgressCallback progress_;
    std::atomic<bool> cancelled_{false};
};

// How much the picture moves between the frames to be stacked: the largest share (0..1) of the
// region's pixels whose grey level changes by more than `threshold` between two consecutive
// frames. Sensor noise stays well below the threshold; a person walking through a 200 x 150
// region changes some percent of it. Black pixels (where an aligned frame's warp left the
// picture) are left out. 0 for fewer than two frames.
double moving_fraction(const std::vector<cv::Mat> &frames,
                       std::optional<PixelRect> roi = std::nullopt, int threshold = 25);

// The share of moving pixels above which a stack is said to double what moves.
inline constexpr double MOVING_WARNING_FRACTION = 0.02;

// The frames [first, end) to collect around `center_frame`: `count` frames centred on it, the
// window sliding inwards near either end of a video of `total_frames` frames.
std::pair<int, int> frame_window(int center_frame, int count, int total_frames);

// A frame with the number it was read as.
struct CollectedFrame
{
    int frame_number = 0;
    cv::Mat image;
    // Seconds from the first picture, when the frame came from the video itself (0 otherwise).
    double seconds = 0.0;
};

using FrameGetter = std::function<std::optional<cv::Mat>(int frame_number)>;

// The frames of frame_window in order, leaving out any the getter cannot supply.
std::vector<cv::Mat> collect_frames_around(const FrameGetter &get_frame, int center_frame,
                                           int count, int total_frames);
// The same frames with their numbers (what a provenance record lists).
std::vector<CollectedFrame> collect_numbered_frames_around(const FrameGetter &get_frame,
                                                           int center_frame, int count,
                                                           int total_frames);

} // namespace casemire
