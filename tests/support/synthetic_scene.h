#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

// In-memory clips with known motion for detector tests: a static textured scene, optional
// sensor-like noise, an optional textured square that appears at a known frame and moves, an
// optional frame-wide brightness step and an optional change of the camera's gain. The frame
// number is burned into the top strip, which TOP_STRIP_MASK leaves out of the analysed area.
namespace casemire::test {

struct SceneSpec
{
    cv::Size size{320, 240};
    double noise_sigma = 0.0;
    // A background with a real scene's tones, deep shadow to highlight, instead of the narrow
    // band of mid-greys the other scenes use.
    bool full_range = false;
    int object_frame = -1; // first frame showing the square (-1 = never)
    int object_size = 40;  // side in pixels at 320x240, scaled with the frame
    int object_height = 0; // height in pixels at 320x240 (0: object_size, a square)
    cv::Point2d object_start{60, 100};
    cv::Point2d object_velocity{6, 0}; // pixels per frame at 320x240
    int object_contrast = 160;         // 0 = a flat square at the background's level + contrast
    bool object_textured = true;
    int brightness_frame = -1; // first frame of a frame-wide brightness step (-1 = never)
    int brightness_step = 0;
    // The camera's gain at frame n (every level of the picture times it, then clipped), as an
    // automatic exposure, lights or an infrared filter change it; absent: 1 throughout.
    std::function<double(int)> gain;
    // A darkened patch (same colour, lower level) from this frame on: a shadow.
    int shadow_frame = -1;
    double shadow_factor = 0.6;
    cv::Rect shadow_rect{200, 60, 80, 120};
};

// Height of the strip carrying the frame number, at 320x240.
inline constexpr int NUMBER_STRIP = 20;

// Frame n of the scene (8-bit BGR).
cv::Mat render_scene(const SceneSpec &spec, int n);

// A mask at `size` that analyses everything below the number strip.
cv::Mat top_strip_mask(const cv::Size &size);

// A mask at `size` analysing only the given share of the width, from the left.
cv::Mat left_part_mask(const cv::Size &size, double share);

// A car (30x16 pixels at 320x240) driving along a lane from frame 4, and the lane itself: a
// strip of 110x20 pixels (2,200 at 320x240) that the car enters at frame 14.
SceneSpec lane_crossing();
cv::Mat lane_mask(const cv::Size &size);

// Gains for SceneSpec::gain: 1 before frame `from`, then `to` (a step, over `ramp_frames` = 0) or
// a straight ramp reaching `to` after `ramp_frames` frames.
std::function<double(int)> gain_change(int from, double to, int ramp_frames = 0);
// Gains that flicker between 1 and `low` every frame in [from, end), 1 elsewhere.
std::function<double(int)> gain_flicker(int from, int end, double low);

// Folder holding the detector network: ours under resources/, else the reference conversion
// beside the checkout; empty when neither is present.
std::string detector_model_dir();

} // namespace casemire::test
