#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

// Encoded clips with motion at known pictures for the analysis tests: a still scene in which a
// textured square is present and moving only during the given bursts, so a motion trigger fires
// exactly from the first picture of a burst to the picture after its last one.
namespace casemire::test {

struct MotionClipSpec
{
    cv::Size size{320, 240};
    int frame_count = 120;
    int fps = 30;
    // Half-open ranges [first, end) of pictures showing the moving square.
    std::vector<std::pair<int, int>> bursts;
    // From this picture on each picture lasts two nominal frames (-1: constant rate).
    int slow_from = -1;
    // From this picture on the camera's gain is `gain` (-1: never), over a scene with a real
    // scene's tones (deep shadow to highlight).
    int gain_from = -1;
    double gain = 1.0;
    std::string container = "mp4";
    std::string codec = "libx264";

    std::string file_name() const;
};

// The clip in `dir`, encoded on first use (ffmpeg command-line tool); empty and `error` filled
// when encoding failed.
std::filesystem::path make_motion_clip(const std::filesystem::path &dir, const MotionClipSpec &spec,
                                       std::string *error = nullptr);

// Presentation time in seconds of picture `n` of such a clip.
double motion_clip_time(const MotionClipSpec &spec, int n);

// Picture `n` as drawn before encoding.
cv::Mat motion_clip_frame(const MotionClipSpec &spec, int n);

} // namespace casemire::test
