/*
 * Puts the videos of several cameras on one shared wall clock and answers which picture each
 * camera shows at an instant and where a step leads. Data flows from case_cameras through
 * sync_sources, which keeps the videos with a clock, to build_sync_timeline, which turns each
 * frame index into a SyncSegment. The SyncTimeline constructor then drops empty segments, sorts
 * the rest and records the overall bounds. The queries afterwards are const binary searches over
 * each segment's wall times, so they rely on those times ascending.
 */
#include "playback/sync_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace casemire {

// Copies the time of every picture out of the index. The segment's own `index` pointer stays null
// here, because only a reference comes in; callers that hold the shared pointer set it afterwards.
SyncSegment SyncSegment::from_index(const std::string &video_id, const std::string &path,
                                    const FrameIndex &index, const VideoClock &clock)
{
    SyncSegment s;
    s.video_id = video_id;
    s.path = path;
    s.clock = clock;
    s.times.reserve(static_cast<std::size_t>(index.count()));
    for (int n = 0; n < index.count(); ++n)
        s.times.push_back(index.seconds(n));
    // The end never falls before the last picture's start: with a last picture at 0.08 s and a
    // duration of 0.05 s it becomes 0.08 s.
    if (!s.times.empty())
        s.end_seconds = std::max(index.duration(), s.times.back());
    return s;
}

SyncSegment SyncSegment::from_metadata(const std::string &video_id, const VideoMetadata &metadata,
                                       const VideoClock &clock)
{
    if (const auto &index = metadata.frame_index; index && index->count() > 0) {
        SyncSegment s = from_index(video_id, metadata.path, *index, clock);
        s.index = index;
        return s;
    }
    SyncSegment s;
    s.video_id = video_id;
    s.path = metadata.path;
    s.clock = clock;
    // Without a usable index the pictures are spaced evenly: 50 frames at 25 fps give times 0 to
    // 1.96 s and an end at 2 s. If either value is not positive, `times` stays empty and the
    // timeline drops the segment.
    if (metadata.fps > 0 && metadata.total_frames > 0) {
        s.times.reserve(static_cast<std::size_t>(metadata.total_frames));
        for (int n = 0; n < metadata.total_frames; ++n)
            s.times.push_back(n / metadata.fps);
        s.end_seconds = metadata.total_frames / metadata.fps;
    }
    return s;
}

SyncTimeline::SyncTimeline(std::vector<SyncCamera> cameras)
    : cameras_(std::move(cameras))
{
    // Infinities let the first segment replace all three bounds, whatever its instants are.
    first_ = std::numeric_limits<double>::infinity();
    last_ = -std::numeric_limits<double>::infinity();
    end_ = -std::numeric_limits<double>::infinity();
    for (SyncCamera &camera : cameras_) {
        auto &segments = camera.segments;
        // Must come before the sort and the bounds: an empty segment reports a wall start of 0,
        // and its last picture would have number -1. A camera that loses all its segments keeps
        // its place, so camera numbers still match the list passed in.
        segments.erase(std::remove_if(segments.begin(), segments.end(),
                                      [](const SyncSegment &s) { return s.times.empty(); }),
                       segments.end());
        // Stable, so segments with the same start keep their given order, and picture_at, which
        // searches from the back, prefers the later one.
        std::stable_sort(segments.begin(), segments.end(),
                         [](const SyncSegment &a, const SyncSegment &b) {
                             return a.wall_start() < b.wall_start();
                         });
        for (const SyncSegment &s : segments) {
            first_ = std::min(first_, s.wall_start());
            last_ = std::max(last_, s.wall_of(s.count() - 1));
            end_ = std::max(end_, s.wall_end());
        }
    }
    // With no footage the bounds are still infinite; they become 0 so that callers get finite
    // values.
    if (empty())
        first_ = last_ = end_ = 0.0;
}

bool SyncTimeline::empty() const
{
    return std::all_of(cameras_.begin(), cameras_.end(),
                       [](const SyncCamera &c) { return c.segments.empty(); });
}

int SyncTimeline::last_picture_at_or_before(const SyncSegment &segment, double instant)
{
    // Wall times grow with the picture number (the clock's rate is positive), so the search runs
    // over the wall times as the pictures give them: an instant taken from a picture's own wall
    // time finds exactly that picture.
    int lo = 0;
    int hi = segment.count();
    // Pictures below `lo` start at or before the instant, those from `hi` on start after it. For
    // starts 0, 40, 80 and instant 50, `lo` ends at 2 and the result is 1; before the first start
    // it is -1.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (segment.wall_of(mid) <= instant)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - 1;
}

int SyncTimeline::first_picture_after(const SyncSegment &segment, double instant)
{
    return last_picture_at_or_before(segment, instant) + 1;
}

std::optional<TilePicture> SyncTimeline::picture_at(int camera, double instant) const
{
    if (camera < 0 || camera >= camera_count() || !std::isfinite(instant))
        return std::nullopt;
    const auto &segments = cameras_[static_cast<std::size_t>(camera)].segments;
    // Where two videos of one camera overlap, the one that started later is shown.
    for (int s = static_cast<int>(segments.size()) - 1; s >= 0; --s) {
        const SyncSegment &segment = segments[static_cast<std::size_t>(s)];
        // The range includes its start and excludes its end: when one video ends at 1000 and the
        // next starts at 1000, instant 1000 belongs to the next.
        if (instant < segment.wall_start() || instant >= segment.wall_end())
            continue;
        const int n = last_picture_at_or_before(segment, instant);
        if (n < 0)
            continue;
        // The segment number refers to the sorted list without empty segments, not to the order in
        // which the videos were given.
        return TilePicture{s, n, segment.times[static_cast<std::size_t>(n)], segment.wall_of(n)};
    }
    return std::nullopt;
}

std::optional<double> SyncTimeline::next_instant(double instant) const
{
    std::optional<double> best;
    for (const SyncCamera &camera : cameras_)
        for (const SyncSegment &segment : camera.segments) {
            // One candidate per segment is enough, since its later pictures start later still.
            // With cameras starting pictures at 0, 40, 80 and at 10, 50, a step from 40 goes to
            // 50.
            const int n = first_picture_after(segment, instant);
            if (n < segment.count() && (!best || segment.wall_of(n) < *best))
                best = segment.wall_of(n);
        }
    return best;
}

std::optional<double> SyncTimeline::previous_instant(double instant) const
{
    std::optional<double> best;
    for (const SyncCamera &camera : cameras_)
        for (const SyncSegment &segment : camera.segments) {
            // The last picture that starts strictly before the instant.
            int lo = 0;
            int hi = segment.count();
            while (lo < hi) {
                const int mid = lo + (hi - lo) / 2;
                // Strictly less, so last_picture_at_or_before cannot serve here: from 40 with
                // starts 0, 40, 80 it would find 40 again and the step back would not move. This
                // search ends with `lo` at 1 and gives 0.
                if (segment.wall_of(mid) < instant)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo > 0 && (!best || segment.wall_of(lo - 1) > *best))
                best = segment.wall_of(lo - 1);
        }
    return best;
}

std::optional<double> SyncTimeline::next_change(int camera, double instant) const
{
    if (camera < 0 || camera >= camera_count())
        return std::nullopt;
    std::optional<double> best;
    const auto consider = [&](double t) {
        if (t > instant && (!best || t < *best))
            best = t;
    };
    for (const SyncSegment &segment : cameras_[static_cast<std::size_t>(camera)].segments) {
        const int n = first_picture_after(segment, instant);
        if (n < segment.count())
            consider(segment.wall_of(n));
        // The end counts as a change because the tile may go blank there. If the last picture runs
        // from 80 to 120, the answer from 90 is 120.
        consider(segment.wall_end());
    }
    return best;
}

std::optional<double> SyncTimeline::previous_change(int camera, double instant) const
{
    if (camera < 0 || camera >= camera_count())
        return std::nullopt;
    std::optional<double> best;
    const auto consider = [&](double t) {
        // An instant equal to `instant` is accepted, so asking at a picture's start returns that
        // start; to go further back a caller has to ask from an earlier instant.
        if (t <= instant && (!best || t > *best))
            best = t;
    };
    for (const SyncSegment &segment : cameras_[static_cast<std::size_t>(camera)].segments) {
        const int n = last_picture_at_or_before(segment, instant);
        if (n >= 0)
            consider(segment.wall_of(n));
        // Matters once the footage is over: with a last picture from 80 to 120, instant 200 gives
        // 120, while instant 90 refuses 120 and gives 80.
        consider(segment.wall_end());
    }
    return best;
}

std::vector<CaseCamera> case_cameras(const Project &project)
{
    std::vector<CaseCamera> out;
    for (const ViewPtr &view : project.views) {
        // The prefix keeps a view and a video with the same id from sharing a key.
        CaseCamera camera{"view:" + view->id, view->name, project.get_videos_in_view(view->id)};
        if (!camera.videos.empty())
            out.push_back(std::move(camera));
    }
    for (const VideoPtr &video : project.get_unassigned_videos())
        out.push_back(CaseCamera{"video:" + video->id, video->name, {video}});
    return out;
}

std::vector<SyncCameraSource> sync_sources(const Project &project,
                                           const std::vector<CaseCamera> &cameras,
                                           std::vector<std::string> *unclocked)
{
    std::vector<SyncCameraSource> out;
    for (const CaseCamera &camera : cameras) {
        SyncCameraSource source;
        source.name = camera.name;
        for (const VideoPtr &video : camera.videos) {
            // Names are appended to `unclocked`, which is not cleared first and may be null.
            if (auto clock = video_clock(project, video->id))
                source.videos.push_back({video->id, video->path, *clock});
            else if (unclocked)
                unclocked->push_back(video->name);
        }
        // A camera with no clocked video is omitted, so positions in the result can differ from
        // those in `cameras`.
        if (!source.videos.empty())
            out.push_back(std::move(source));
    }
    return out;
}

std::optional<double> event_instant(const Project &project, const Event &event)
{
    const auto clock = video_clock(project, event.video_id);
    if (!clock)
        return std::nullopt;
    // Uses the same clock mapping as the segments' pictures, so the result can be compared with
    // timeline instants.
    return clock->wall_ms(event.timestamp);
}

SyncTimelineBuild build_sync_timeline(const std::vector<SyncCameraSource> &cameras,
                                      const std::atomic<bool> *cancel,
                                      const std::function<void(int done, int total)> &progress)
{
    SyncTimelineBuild out;
    std::vector<SyncCamera> placed;
    int total = 0;
    for (const SyncCameraSource &source : cameras)
        total += static_cast<int>(source.videos.size());
    int done = 0;
    for (const SyncCameraSource &source : cameras) {
        SyncCamera camera;
        camera.name = source.name;
        for (const SyncCameraSource::Video &video : source.videos) {
            // Cancelling, here or during indexing, returns with a null timeline; callers must
            // check `cancelled` before using it.
            if (cancel && cancel->load()) {
                out.cancelled = true;
                return out;
            }
            const FrameIndexBuild build = frame_index_for(video.path, cancel);
            if (build.cancelled) {
                out.cancelled = true;
                return out;
            }
            if (!build.index || build.index->count() == 0) {
                out.problems.push_back(video.path + ": " +
                                       (build.problem.empty() ? "no pictures" : build.problem));
                // A failed video does not advance `done` but stays in `total`: with one failure
                // among three videos, the last report is 2 of 3.
                continue;
            }
            camera.segments.push_back(
                SyncSegment::from_index(video.id, video.path, *build.index, video.clock));
            camera.segments.back().index = build.index;
            if (progress)
                progress(++done, total);
        }
        // Added even when none of its videos could be indexed, which keeps the timeline's camera
        // numbers equal to positions in `cameras`.
        placed.push_back(std::move(camera));
    }
    out.timeline = std::make_shared<SyncTimeline>(std::move(placed));
    return out;
}

} // namespace casemire
