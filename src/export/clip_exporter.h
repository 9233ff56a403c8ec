#pragma once

// Cutting event clips out of local videos: the frame range around an event, the proposed file
// names, and the H.264 MP4 writer. Frame numbers are the picture numbers of the frame index, the
// same numbers the player, the analysis and the events use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "core/json_format.h"

namespace casemire {

namespace clip_export {
// Four-character code of the clips' video: H.264.
inline constexpr const char *CODEC = "avc1";
inline constexpr const char *FILE_EXTENSION = "mp4";
// Clip rate when neither the request nor the container gives one.
inline constexpr double FALLBACK_FPS = 30.0;
} // namespace clip_export

// What is burned into every picture of a clip meant to be shown without this program: the
// event's detection boxes, the source file's name, each picture's own frame number and time, and
// the case's name.
struct ClipOverlay
{
    // The event's detection metadata as the analysis stores it ("detections" with "items" of
    // "xyxy" boxes, or "motion_regions" with "regions" of x, y, w, h), in the coordinates of its
    // "scale" (the analysis resolution); empty draws no boxes.
    Json detections = Json::object();
    std::string source_name;
    std::string case_name;
};

struct ClipExportRequest
{
    std::string source_path;
    std::string output_path;
    // First and last source picture, inclusive.
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    // Clip rate; 0 or less takes the source's.
    double fps = 0.0;
    // Source rate; 0 or less takes the container's.
    double source_fps = 0.0;
    // Clip size; 0 takes the source's.
    int width = 0;
    int height = 0;
    // Absent: the plain clip of decoded pictures.
    std::optional<ClipOverlay> overlay;
};

struct ClipExportResult
{
    std::string output_path;
    bool success = false;
    std::int64_t frames_written = 0;
    std::string error;
    // The export was stopped on request; no file was left.
    bool cancelled = false;
    // What was written, for the case log: the clip's rate and size, the step between source
    // pictures, and the first and last source picture the clip holds.
    double clip_fps = 0.0;
    int clip_width = 0;
    int clip_height = 0;
    int frame_step = 1;
    std::int64_t first_source_frame = -1;
    std::int64_t last_source_frame = -1;
};

// (frames written, frames in the source range); called every 30 pictures written and at the end.
using ClipProgress = std::function<void(std::int64_t written, std::int64_t range_frames)>;

// First and last picture (inclusive) of a clip from `pre_event_seconds` before `event_frame` to
// `post_event_seconds` after it, at `fps`; the seconds are turned into pictures to the nearest
// whole number (a half to the even neighbour). The start is at least 0; the end at most the last
// picture when `total_frames` is positive.
std::pair<std::int64_t, std::int64_t> compute_clip_bounds(std::int64_t event_frame, double fps,
                                                          std::int64_t total_frames,
                                                          double pre_event_seconds = 1.0,
                                                          double post_event_seconds = 4.0);

// "frame_{event_frame}.{extension}".
std::string default_clip_filename(std::int64_t event_frame,
                                  const std::string &extension = clip_export::FILE_EXTENSION);

// Hands out the file names of a batch: the default name the first time, then the name with "_1",
// "_2", ... before the extension for further events on the same frame.
class ClipNameSequence
{
public:
    std::string next(std::int64_t event_frame);

private:
    std::set<std::string> used_;
};

// Writes the clip. Never throws: every failure is a result with `success` false and the reason.
// The clip is written under a temporary name beside the output and renamed into place once
// complete (an existing file of that name is replaced), so a failed or cancelled export leaves
// no file behind. Stops soon after `stop` is requested. Runs on the caller's thread.
ClipExportResult export_clip(const ClipExportRequest &request, const ClipProgress &progress = {},
                             std::stop_token stop = {});

} // namespace casemire

namespace casemire {

// An H.264 MP4 written picture by picture from BGR images of one size, under a temporary name
// beside the output that becomes the output only when commit() succeeds: a failed or abandoned
// write leaves no file. For exports that compose their own pictures.
class ClipFileWriter
{
public:
    ClipFileWriter();
    ~ClipFileWriter();
    ClipFileWriter(const ClipFileWriter &) = delete;
    ClipFileWriter &operator=(const ClipFileWriter &) = delete;

    // Empty on success, else why the file cannot be written. Sides are made even.
    std::string open(const std::string &output_path, int width, int height, double fps);
    // One picture of the size given to open().
    std::string write(const cv::Mat &bgr);
    // Completes the file, flushes it to disk and renames it into place.
    std::string commit();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Text on a dark band at `origin` (its baseline's left end), readable on any picture: the
// captions burned into exported clips.
void burn_caption(cv::Mat &image, const std::string &text, cv::Point origin, double scale,
                  int thickness);

} // namespace casemire
