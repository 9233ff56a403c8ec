#pragma once

// The rules of reviewing several cameras on one wall clock, without widgets or threads: which
// picture each camera shows at an instant, and where a step of one picture goes. An instant is a
// reference-clock time in milliseconds since the Unix epoch (UTC); each video maps its own file
// time onto it through its VideoClock.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wall_clock.h"
#include "playback/frame_reader.h"

namespace casemire {

// One video of a camera, placed on the wall clock.
struct SyncSegment
{
    std::string video_id;
    std::string path;
    VideoClock clock;
    // File time (seconds from the first picture) of every picture, ascending: the frame index's
    // presentation times, so picture numbers are those of every other tool.
    std::vector<double> times;
    // File time at which the last picture stops being shown.
    double end_seconds = 0.0;
    // The frame index the times come from, for decoding the pictures by number (null for a
    // segment made from a description without one).
    FrameIndexPtr index;

    // Wall clock of picture `n` (reference clock, UTC ms).
    double wall_of(int n) const { return clock.wall_ms(times[static_cast<std::size_t>(n)]); }
    double wall_start() const { return times.empty() ? 0.0 : wall_of(0); }
    double wall_end() const { return clock.wall_ms(end_seconds); }
    int count() const { return static_cast<int>(times.size()); }

    // A segment from a reader's description: the frame index's times when the file is indexed,
    // else pictures at the nominal rate. Empty `times` when the description gives no pictures.
    static SyncSegment from_metadata(const std::string &video_id, const VideoMetadata &metadata,
                                     const VideoClock &clock);
    static SyncSegment from_index(const std::string &video_id, const std::string &path,
                                  const FrameIndex &index, const VideoClock &clock);
};

// One camera: its videos on the wall clock (a camera view's recordings, or one video).
struct SyncCamera
{
    std::string name;
    std::vector<SyncSegment> segments;
};

// What one camera shows at an instant.
struct TilePicture
{
    int segment = -1;
    int frame = -1;
    // The picture's own file time and its corrected wall-clock time.
    double file_seconds = 0.0;
    double wall_ms = 0.0;

    bool operator==(const TilePicture &o) const { return segment == o.segment && frame == o.frame; }
    bool operator!=(const TilePicture &o) const { return !(*this == o); }
};

class SyncTimeline
{
public:
    SyncTimeline() = default;
    // Segments of each camera are put in wall-clock order; empty segments are dropped.
    explicit SyncTimeline(std::vector<SyncCamera> cameras);

    int camera_count() const { return static_cast<int>(cameras_.size()); }
    const SyncCamera &camera(int index) const
    {
        return cameras_.at(static_cast<std::size_t>(index));
    }
    bool empty() const;

    // The picture camera `camera` shows at `instant`: its own picture that started at or before
    // the instant (never a blend, never a later one), in the video whose footage covers the
    // instant; absent when the camera has no footage then (before its first picture, in a gap
    // between its videos, after its last picture has ended).
    std::optional<TilePicture> picture_at(int camera, double instant) const;

    // One picture forward: the earliest start of a picture of any camera after `instant`;
    // absent at the end. A gap where no camera has footage is stepped over.
    std::optional<double> next_instant(double instant) const;
    // One picture back: the latest start of a picture of any camera before `instant`; absent
    // before the first.
    std::optional<double> previous_instant(double instant) const;
    // The next instant after `instant` at which camera `camera` changes what it shows (a new
    // picture, or the end of its footage); absent when it never changes again.
    std::optional<double> next_change(int camera, double instant) const;
    // Playing backwards: the latest instant at or before `instant` below which camera `camera`
    // shows something else (the start of the picture it shows, or the end of earlier footage
    // when it shows none); absent when nothing comes before.
    std::optional<double> previous_change(int camera, double instant) const;

    // The first picture of any camera, and the start of the last picture of any camera.
    double first_instant() const { return first_; }
    double last_instant() const { return last_; }
    // The end of the latest footage.
    double end_instant() const { return end_; }

private:
    // Last picture of `segment` starting at or before `instant` (-1 when none).
    static int last_picture_at_or_before(const SyncSegment &segment, double instant);
    // First picture of `segment` starting after `instant` (count() when none).
    static int first_picture_after(const SyncSegment &segment, double instant);

    std::vector<SyncCamera> cameras_;
    double first_ = 0.0;
    double last_ = 0.0;
    double end_ = 0.0;
};

using SyncTimelinePtr = std::shared_ptr<const SyncTimeline>;

// What a camera of the synchronised review is made of: its name and its videos with their clocks.
struct SyncCameraSource
{
    struct Video
    {
        std::string id;
        std::string path;
        VideoClock clock;
    };
    std::string name;
    std::vector<Video> videos;
};

struct SyncTimelineBuild
{
    SyncTimelinePtr timeline;
    // One line per video left out, naming it and why.
    std::vector<std::string> problems;
    bool cancelled = false;
};

// A camera of the case: a view and its videos, or a video that is in no view.
struct CaseCamera
{
    // "view:<id>" or "video:<id>".
    std::string key;
    std::string name;
    std::vector<VideoPtr> videos;
};

// Every camera of the case: the views in case order, then the videos in no view.
std::vector<CaseCamera> case_cameras(const Project &project);

// The synchronised review's sources for `cameras`: each camera's videos that have a wall clock.
// `unclocked` receives the names of the videos left out for want of one.
std::vector<SyncCameraSource> sync_sources(const Project &project,
                                           const std::vector<CaseCamera> &cameras,
                                           std::vector<std::string> *unclocked = nullptr);

// An event's instant: its picture's own time on its video's wall clock; absent without a clock.
std::optional<double> event_instant(const Project &project, const Event &event);

// Places every video on the wall clock from its frame index (FrameIndexCache, else built now on
// the calling thread: run it on a worker). A video that cannot be indexed is left out and named.
// `progress` (optional) is called with the videos placed so far and their number.
SyncTimelineBuild
build_sync_timeline(const std::vector<SyncCameraSource> &cameras,
                    const std::atomic<bool> *cancel = nullptr,
                    const std::function<void(int done, int total)> &progress = {});

} // namespace casemire
