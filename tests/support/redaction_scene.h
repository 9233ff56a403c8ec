#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

// Clips for the redaction tests: a fine grey checkerboard (every pixel far from the average of
// any cell around it, so a hidden region shows on every pixel), the frame number burned into the
// top quarter, and two textured shapes moving on known paths below it that never meet.
namespace casemire::test {

struct RedactionScene
{
    cv::Size size{320, 240};
    int frame_count = 60;
    int fps = 30;
    // From this picture on each picture lasts two nominal frames (-1: constant rate).
    int slow_from = -1;

    std::string file_name() const;
};

// Where shape `shape` (0: a striped square moving right, 1: a chequered upright box moving left
// and down) is on picture `n`, in pixels of the scene.
cv::Rect scene_shape(const RedactionScene &scene, int shape, int n);

// Picture `n` as drawn before encoding (8-bit BGR).
cv::Mat scene_picture(const RedactionScene &scene, int n);

// The encoded clip in `dir` (made on first use); empty and `error` filled when encoding failed.
std::filesystem::path make_scene_clip(const std::filesystem::path &dir, const RedactionScene &scene,
                                      std::string *error = nullptr);

// Presentation time in seconds of picture `n`.
double scene_time(const RedactionScene &scene, int n);

} // namespace casemire::test
