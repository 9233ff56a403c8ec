#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Short video clips made at test time, with the frame number burned into every picture, so a
// test can prove that frame N really is frame N. Clips are encoded with the ffmpeg command-line
// tool from pictures drawn here and cached by their description, so several test binaries share
// one encode.
namespace casemire::test {

struct ClipSpec
{
    // ffmpeg encoder: "libx264", "libx265", "mjpeg", "mpeg4", "ffv1", ...
    std::string codec = "libx264";
    // File extension, which also picks the muxer: "mp4", "mkv", "avi", "ts", "mov", ...
    std::string container = "mp4";
    int width = 160;
    int height = 120;
    // Nominal frame rate as a fraction (30000/1001 for NTSC rates).
    int fps_num = 30;
    int fps_den = 1;
    int frame_count = 90;
    // Keyframe distance in frames (scene-cut keyframes are disabled so GOPs are regular);
    // 0 keeps the encoder's default.
    int gop = 0;
    // Maximum consecutive B-frames; -1 keeps the encoder's default.
    int b_frames = -1;
    // Irregular presentation times: how long each frame is shown, in units of one nominal frame
    // (1 = the nominal rate, 2 = half of it), repeated over the clip; empty for a constant rate
    // (see clip_frame_time and the patterns below).
    std::vector<int> frame_units;
    // Display rotation written into the file (MP4/MOV only): clockwise degrees a player turns the
    // stored pictures by, as phones record when held upright. The pictures are stored turned the
    // other way, so the upright picture is make_test_frame's (width x height swapped in storage).
    int rotation = 0;
    // Written through a pipe instead of a seekable file: the muxer then cannot go back to write
    // a duration, a frame count or a seek index (Matroska and MP4 fragmented output).
    bool streamed = false;
    // Amplitude of per-frame random noise over the picture (0 = none); raises the bit rate to
    // something closer to camera footage.
    int noise = 0;
    // Extra output options passed to ffmpeg before the output name.
    std::vector<std::string> extra_args;
    // One encoding thread, so that the clip is the same bytes on every machine (tests cut and
    // damage clips at fixed fractions). Large benchmark clips may use every core instead.
    bool single_thread = true;

    double fps() const { return static_cast<double>(fps_num) / fps_den; }
    bool variable_rate() const { return !frame_units.empty(); }
    // File name (without folder) under which make_clip caches this clip.
    std::string file_name() const;
};

// Timing patterns for ClipSpec::frame_units.
// In every run of 20 frames the first 10 follow the nominal rate and the next 10 come at half of
// it.
std::vector<int> alternating_rates();
// Stretches at two rates: 30 frames at the nominal rate, then 30 at half of it.
std::vector<int> two_rate_stretches();
// Durations of 1 to 3 nominal frames drawn at random (reproducibly) over a cycle of 23 frames.
std::vector<int> random_durations();

// Folder where generated clips are cached: $VT_TEST_DATA/clips, or a folder under the system's
// temporary directory when that variable is not set.
std::filesystem::path clip_cache_dir();

// Path of the clip described by `spec` in `dir`, encoding it first when it is not there yet.
// Returns an empty path when encoding failed and puts ffmpeg's message into `error`.
// Safe to call from several processes at once (the file appears by an atomic rename).
std::filesystem::path make_clip(const std::filesystem::path &dir, const ClipSpec &spec,
                                std::string *error = nullptr);

// Presentation time in seconds of frame `n` of a clip made from `spec`.
double clip_frame_time(const ClipSpec &spec, int n);

// Pictures of the first video stream of a file as ffprobe decodes and counts them (libavformat
// and libavcodec, independent of the readers under test); -1 when ffprobe fails.
int probed_frame_count(const std::filesystem::path &file);

// The picture encoded as frame `n` (8-bit BGR), burned number included. For a rotated clip this
// is the upright picture.
cv::Mat make_test_frame(int width, int height, int n, int noise = 0);

// Draws the code of `n` (0 <= n < 16384) over the top quarter of a BGR picture.
void burn_frame_number(cv::Mat &bgr, int n);

// Reads the code back from a BGR (or grey) picture of any size; -1 when the picture carries no
// readable code. Tolerates compression blur, colour-range shifts and scaling of the picture.
int burned_frame_number(const cv::Mat &bgr);

// An H.264 MP4 with its index at the front, as camera exports and uploads are written, a
// keyframe every 30 pictures: cut short, its index still promises every picture.
ClipSpec index_first_mp4(int frame_count = 150);

// Copy of `src` cut to `fraction` of its size, written into `dir`.
std::filesystem::path truncated_copy(const std::filesystem::path &src,
                                     const std::filesystem::path &dir, double fraction);

// A file of `size` pseudo-random bytes (reproducible from `seed`) with the given name in `dir`.
std::filesystem::path random_bytes_file(const std::filesystem::path &dir, const std::string &name,
                                        std::size_t size, std::uint32_t seed = 1);

// Footage of about `size` bytes in `dir`: a short Motion-JPEG clip followed by pseudo-random bytes
// (reproducible from `seed`) up to `size`, for tests that need a large file the case accepts as
// video. Never smaller than the clip itself.
std::filesystem::path padded_clip_file(const std::filesystem::path &dir, const std::string &name,
                                       std::size_t size, std::uint32_t seed = 1);

} // namespace casemire::test
