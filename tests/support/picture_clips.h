#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

// Encodes pictures drawn by a test into a clip with the ffmpeg command-line tool, cached by file
// name in the folder given (the file appears by an atomic rename, so several test binaries can
// ask for it at once).
namespace casemire::test {

struct PictureClipSpec
{
    // Unique for what is drawn: the cache key.
    std::string file_name;
    cv::Size size{320, 240};
    int fps = 30;
    int frame_count = 60;
    // From this picture on each picture lasts two nominal frames (-1: constant rate).
    int slow_from = -1;
    std::string codec = "libx264";
};

// Presentation time in seconds of picture `n` of such a clip.
double picture_clip_time(const PictureClipSpec &spec, int n);

// The clip in `dir`, encoded from `draw(n)` (8-bit BGR of spec.size) on first use; empty and
// `error` filled when encoding failed.
std::filesystem::path encode_picture_clip(const std::filesystem::path &dir,
                                          const PictureClipSpec &spec,
                                          const std::function<cv::Mat(int)> &draw,
                                          std::string *error = nullptr);

} // namespace casemire::test
