#pragma once

// Cutting event clips out of local videos: the frame range around an event, the proposed file
// names, and the H.264 MP4 writer. Frame numbers are the picture numbers of the frame index, the
// same numbers the player, the analysis and the events use.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/case_tracks.h"
#include "core/json_format.h"

namespace casemire {

namespace clip_export {
// Four-character code of the clips' video: H.264.
inline constexpr const char *CODEC = "avc1";
inline constexpr const char *FILE_EXTENSION = "mp4";
// Clip rate when neither the request nor the container gives one.
inline constexpr double FALLBACK_FPS = 30.0;
} // namespace clip_export

// Source picture number -> the detection metadata the analysis stored for events of that picture
// (one per event), as it stores it ("detections" with "items" of "xyxy" boxes, or
// "motion_regions" with "regions" of x, y, w, h), in the coordinates of its "scale" (the
// analysis resolution).
using DetectionsByFrame = std::map<std::int64_t, std::vector<Json>>;

// What is burned into the pictures of a clip meant to be shown without this program: on every
// picture the source file's name, the picture's own frame number and time, and the case's name;
// detection boxes only on the pictures the detector examined and found them on (never the boxes
// of one picture over another, where the objects have moved on).
struct ClipOverlay
{
    std::shared_ptr<const DetectionsByFrame> detections;
    // Tracks whose paths are burned in: on each picture of a track's span its path so far, and
    // its box only on the pictures the detector found it on.
    std::shared_ptr<const std::vector<Track>> tracks;
    std::string source_name;
    std::string case_name;
};

// A clip around an event, measured on the pictures' own times: from `seconds_before` before the
// event picture's time to `seconds_after` after it.
struct ClipWindow
{
    std::int64_t event_frame = 0;
    double seconds_before = 1.0;
    double seconds_after = 4.0;
};

struct ClipExportRequest
{
    std::string source_path;
    std::string output_path;
    // First and last source picture, inclusive; replaced by the pictures of `around` when set.
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    // The range as seconds around an event, resolved against the file's frame index.
    std::optional<ClipWindow> around;
    // 0 or less: every source picture of the range, each at its own time, so the clip plays as
    // the footage did. A positive rate keeps fewer pictures: the first at or after each 1/fps of
    // a second, still each at its own time (the clip never plays faster or slower than the
    // footage); a rate at or above the footage's keeps every picture.
    double fps = 0.0;
    // Source rate for a file without a frame index (a damaged file); 0 or less takes the
    // container's.
    double source_fps = 0.0;
    // Clip size; 0 takes the source's.
    int width = 0;
    int height = 0;
    // Absent: the plain clip of decoded pictures.
    std::optional<ClipOverlay> overlay;
    // Changes each picture kept (at the clip's size, before any overlay) before it is written,
    // given its source frame number: for copies that alter the footage itself, such as a
    // redacted copy. Called on the export's thread.
    std::function<void(cv::Mat &picture, std::int64_t frame)> edit;
};

struct ClipExportResult
{
    std::string output_path;
    bool success = false;
    std::int64_t frames_written = 0;
    std::string error;
    // The export was stopped on request; no file was left.
    bool cancelled = false;
    // What was written, for the case log: the clip's average rate and size, the step between
    // source pictures of a constant-rate file (1 when every picture is kept), the first and last
    // source picture the clip holds with their own times, the clip's length (from its first
    // picture to the end of its last), and the source pictures that carry detection boxes.
    double clip_fps = 0.0;
    int clip_width = 0;
    int clip_height = 0;
    int frame_step = 1;
    std::int64_t first_source_frame = -1;
    std::int64_t last_source_frame = -1;
    double first_source_seconds = 0.0;
    double last_source_seconds = 0.0;
    double duration = 0.0;
    // Every source picture of the range kept, at its own time.
    bool every_picture = true;
    std::vector<std::int64_t> detection_frames;
    // The source pictures that carry a track's box (a track's path is drawn on every picture of
    // its span).
    std::vector<std::int64_t> track_frames;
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

// "{video}_frame_{event_frame}.{extension}", with `video` the source file's name without its
// extension: clips of two videos at the same frame do not take each other's name.
std::string default_clip_filename(const std::string &video_name, std::int64_t event_frame,
                                  const std::string &extension = clip_export::FILE_EXTENSION);

// Hands out the file names of a batch: the default name the first time, then the name with "_1",
// "_2", ... before the extension for further events on the same frame.
class ClipNameSequence
{
public:
    std::string next(const std::string &video_name, std::int64_t event_frame);

private:
    std::set<std::string> used_;
};

// Writes the clip. A window around an event is resolved on the file's frame index: from the
// picture on screen `seconds_before` before the event picture's own time to the last picture
// that starts at most `seconds_after` after it (a file without an index, a damaged one, takes
// compute_clip_bounds at the source rate). Each picture is written at its own time, so the
// clip's length and pace are the footage's. Never throws: every failure is a result with
// `success` false and the reason.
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

// A box's outline `thickness` wide in `color`, between two dark edges half as wide (at least one
// pixel), so that it reads on any picture, a fill of its own colour included.
void burn_box(cv::Mat &image, const cv::Rect &box, const cv::Scalar &color, int thickness);

} // namespace casemire
