#include "redaction/target_paths.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include <opencv2/core/utility.hpp>
#include <opencv2/tracking.hpp>

#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "utils/logging.h"

namespace casemire {

namespace {

auto logger()
{
    static auto l = logging::get_logger("redaction.target_paths");
    return l;
}

// Pictures held at most while a span is followed backwards, whatever the keyframe distance.
constexpr int MAX_BACKWARD_CHUNK = 96;
// Boxes smaller than this (tracking pixels) cannot be followed.
constexpr int MIN_TRACKED_SIDE = 4;

cv::Rect2d lerp(const cv::Rect2d &a, const cv::Rect2d &b, double t)
{
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.width + (b.width - a.width) * t,
            a.height + (b.height - a.height) * t};
}

cv::Rect2d scaled(const cv::Rect2d &box, double s)
{
    return {box.x * s, box.y * s, box.width * s, box.height * s};
}

// `box` grown about its centre to at least `size`.
cv::Rect2d at_least(const cv::Rect2d &box, const cv::Size2d &size)
{
    const double w = std::max(box.width, size.width);
    const double h = std::max(box.height, size.height);
    return {box.x - (w - box.width) / 2.0, box.y - (h - box.height) / 2.0, w, h};
}

// One object followed by OpenCV's CSRT tracker (channel and spatial reliability: it keeps up with
// people and cars turning and changing size, where the cheaper KCF loses them within pictures).
class BoxTracker
{
public:
    bool init(const cv::Mat &picture, const cv::Rect2d &box)
    {
        tracker_.reset();
        const cv::Rect start =
            cv::Rect(
                cv::Point(static_cast<int>(std::floor(box.x)), static_cast<int>(std::floor(box.y))),
                cv::Point(static_cast<int>(std::ceil(box.x + box.width)),
                          static_cast<int>(std::ceil(box.y + box.height)))) &
            cv::Rect(0, 0, picture.cols, picture.rows);
        if (start.width < MIN_TRACKED_SIDE || start.height < MIN_TRACKED_SIDE)
            return false;
        try {
            cv::TrackerCSRT::Params params;
            // Half the default scales: the box keeps its size better from one picture to the
            // next (a size change of a few percent per picture is still followed) and each step
            // costs less.
            params.number_of_scales = 17;
            cv::Ptr<cv::TrackerCSRT> tracker = cv::TrackerCSRT::create(params);
            tracker->init(picture, start);
            tracker_ = tracker;
        } catch (const cv::Exception &e) {
            logger()->debug("The tracker cannot start on {}x{} at {}x{}: {}", start.width,
                            start.height, start.x, start.y, e.what());
            return false;
        }
        return true;
    }

    // The object's box on the next picture; absent when the tracker lost it.
    std::optional<cv::Rect2d> update(const cv::Mat &picture)
    {
        if (!tracker_)
            return std::nullopt;
        cv::Rect found;
        try {
            if (!tracker_->update(picture, found))
                return std::nullopt;
        } catch (const cv::Exception &e) {
            logger()->debug("The tracker failed: {}", e.what());
            return std::nullopt;
        }
        const cv::Rect inside = found & cv::Rect(0, 0, picture.cols, picture.rows);
        // Gone out of the picture (the tracker still answers with a box beyond the edge).
        if (inside.width < MIN_TRACKED_SIDE || inside.height < MIN_TRACKED_SIDE)
            return std::nullopt;
        return cv::Rect2d(found);
    }

private:
    cv::Ptr<cv::Tracker> tracker_;
};

cv::Point2d centre(const cv::Rect2d &r)
{
    return {r.x + r.width / 2.0, r.y + r.height / 2.0};
}

// Follows one box in one direction, picture after picture, in source pixels. A tracker can slip
// onto something that looks alike for a picture or two and come back: a box that lands farther
// from where the object's motion so far puts it than a quarter of its size is not believed
// alone. That picture takes both the predicted box and the tracker's (one of them holds the
// object) and is marked Lost for the user to check. The tracker is believed again as soon as it
// lands near the prediction, or moves on from its own last box the way the object moved (it
// follows something steadily: most often the object, after an occlusion or a sudden turn).
// A followed box is never smaller than the box it was started from: the tracker's estimate of
// size drifts downward over a few pictures (a tenth in a second on a shape of constant size), and
// every pixel it gives up is a pixel of the object shown. An object going away keeps a box a
// little too large; a correction sets a smaller one.
class Follower
{
public:
    void start(const cv::Mat &picture, const cv::Rect2d &box, double scale,
               const cv::Rect2d &bounds)
    {
        scale_ = scale;
        bounds_ = bounds;
        least_ = box.size();
        last_ = box;
        tracker_last_ = box;
        velocity_ = {0.0, 0.0};
        running_ = tracker_.init(picture, scaled(box, scale));
    }

    // The box on the next picture; absent once the tracker has lost the object.
    std::optional<PathBox> step(const cv::Mat &picture)
    {
        if (!running_)
            return std::nullopt;
        const auto found = tracker_.update(picture);
        if (!found) {
            running_ = false;
            return std::nullopt;
        }
        const cv::Rect2d box = at_least(scaled(*found, 1.0 / scale_), least_) & bounds_;
        const double limit = 0.25 * std::max(last_.width, last_.height) + 2.0;
        const auto near = [&](const cv::Rect2d &from) {
            const cv::Rect2d expected = from + cv::Point2d(velocity_);
            return cv::norm(centre(box) - centre(expected)) <= limit;
        };
        const cv::Rect2d predicted = (last_ + cv::Point2d(velocity_)) & bounds_;
        const bool believed =
            near(last_) || (doubted_ && near(tracker_last_)) || predicted.area() <= 0;
        tracker_last_ = box;
        if (!believed) {
            doubted_ = true;
            last_ = predicted;
            return PathBox{predicted | box, PathStep::Lost};
        }
        // Smoothed: the tracker's own jitter of a pixel or two would otherwise swing the
        // prediction.
        velocity_ = 0.5 * velocity_ + 0.5 * (centre(box) - centre(doubted_ ? box : last_));
        doubted_ = false;
        last_ = box;
        return PathBox{box, PathStep::Tracked};
    }

    const cv::Rect2d &last() const { return last_; }

private:
    BoxTracker tracker_;
    bool running_ = false;
    bool doubted_ = false;
    double scale_ = 1.0;
    cv::Rect2d bounds_;
    cv::Size2d least_;
    cv::Rect2d last_;
    cv::Rect2d tracker_last_;
    cv::Point2d velocity_;
};

// One following target while its path is computed.
struct Follow
{
    RedactionTarget *target = nullptr;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::vector<BoxAnchor> anchors; // inside [first, last]

    // Forward sweep: the segment from the anchor at segment_start to the next one.
    std::size_t next_anchor = 0;
    bool segment_open = false;
    std::int64_t segment_start = 0;
    Follower forward;
    // Boxes followed after segment_start; absent from lost_from on.
    std::vector<std::optional<PathBox>> raw;
    std::int64_t lost_from = -1;
    cv::Rect2d last_good;

    // Backward sweep.
    Follower backward;
    bool back_started = false;
    bool back_lost = false;

    PathBox &at(std::int64_t frame)
    {
        return target->path[static_cast<std::size_t>(frame - target->first_frame)];
    }
    std::int64_t first_anchor() const { return anchors.front().frame; }
};

// Closes the segment from the anchor at `f.segment_start` to `end` (the next anchor), given the
// box followed onto the anchor's picture (absent when the object was lost or the tracker was
// unsure there).
void close_segment(Follow &f, const BoxAnchor &end, const std::optional<cv::Rect2d> &arrived)
{
    const std::int64_t length = end.frame - f.segment_start;
    for (std::int64_t k = 1; k < length; ++k) {
        const std::int64_t p = f.segment_start + k;
        PathBox &out = f.at(p);
        if (f.lost_from >= 0 && p >= f.lost_from) {
            // From the last box followed toward the next anchor, keeping the held box covered.
            const std::int64_t from = f.lost_from - 1;
            const double t = static_cast<double>(p - from) / static_cast<double>(end.frame - from);
            out = {f.last_good | lerp(f.last_good, end.box, t), PathStep::Lost};
            continue;
        }
        const PathBox raw = *f.raw[static_cast<std::size_t>(k - 1)];
        if (arrived) {
            const double t = static_cast<double>(k) / static_cast<double>(length);
            const cv::Rect2d drift(end.box.x - arrived->x, end.box.y - arrived->y,
                                   end.box.width - arrived->width,
                                   end.box.height - arrived->height);
            const cv::Rect2d moved(raw.box.x + drift.x * t, raw.box.y + drift.y * t,
                                   std::max(1.0, raw.box.width + drift.width * t),
                                   std::max(1.0, raw.box.height + drift.height * t));
            out = {raw.box | moved, raw.step};
        } else {
            out = raw;
        }
    }
}

// The forward step of one following target on picture `frame` (`picture` at tracking size,
// `scale` tracking pixels per source pixel).
void forward_step(Follow &f, std::int64_t frame, const cv::Mat &picture, double scale,
                  const cv::Rect2d &bounds)
{
    if (frame < f.first_anchor() || frame > f.last)
        return;
    if (f.next_anchor < f.anchors.size() && f.anchors[f.next_anchor].frame == frame) {
        const BoxAnchor &anchor = f.anchors[f.next_anchor];
        if (f.segment_open) {
            std::optional<cv::Rect2d> arrived;
            if (f.lost_from < 0)
                if (const auto r = f.forward.step(picture); r && r->step == PathStep::Tracked)
                    arrived = r->box;
            close_segment(f, anchor, arrived);
        }
        f.at(frame) = {anchor.box, PathStep::Anchor};
        ++f.next_anchor;
        f.segment_open = frame < f.last;
        if (f.segment_open) {
            f.segment_start = frame;
            f.raw.clear();
            f.last_good = anchor.box;
            f.lost_from = -1;
            f.forward.start(picture, anchor.box, scale, bounds);
        }
        return;
    }
    if (!f.segment_open)
        return;
    std::optional<PathBox> box;
    if (f.lost_from < 0)
        box = f.forward.step(picture);
    if (box)
        f.last_good = f.forward.last();
    else if (f.lost_from < 0)
        f.lost_from = frame;
    const bool tail = f.next_anchor >= f.anchors.size();
    if (tail)
        f.at(frame) = box ? *box : PathBox{f.last_good, PathStep::Lost};
    else
        f.raw.push_back(box);
}

// The backward step: from the first anchor toward the span's start.
void backward_step(Follow &f, std::int64_t frame, const cv::Mat &picture, double scale,
                   const cv::Rect2d &bounds)
{
    const std::int64_t anchor = f.first_anchor();
    if (frame > anchor || frame < f.first || f.first == anchor)
        return;
    if (frame == anchor) {
        f.back_started = true;
        f.backward.start(picture, f.anchors.front().box, scale, bounds);
        return;
    }
    if (!f.back_started)
        return;
    std::optional<PathBox> box;
    if (!f.back_lost)
        box = f.backward.step(picture);
    f.back_lost = !box;
    f.at(frame) = box ? *box : PathBox{f.backward.last(), PathStep::Lost};
}

// Pictures of the source in order, at the tracking size, from any picture on.
class PictureFeed
{
public:
    std::string open(const std::string &path, int tracking_side)
    {
        path_ = path;
        const FrameIndexBuild build = frame_index_for(path);
        index_ = build.index && build.index->count() > 0 ? build.index : nullptr;
        media::SequentialDecoder probe;
        media::SequentialDecoder::Options options;
        options.index = index_;
        if (std::string error = probe.open(path, options); !error.empty())
            return error;
        source_size_ = cv::Size(probe.info().width, probe.info().height);
        probe.close();
        const int longer = std::max(source_size_.width, source_size_.height);
        scale_ = longer > tracking_side ? static_cast<double>(tracking_side) / longer : 1.0;
        size_ = cv::Size(std::max(2, static_cast<int>(std::lround(source_size_.width * scale_))),
                         std::max(2, static_cast<int>(std::lround(source_size_.height * scale_))));
        scale_ = static_cast<double>(size_.width) / source_size_.width;
        return {};
    }

    // Continues at picture `frame`; false when it cannot be reached.
    bool start_at(std::int64_t frame)
    {
        decoder_.close();
        media::SequentialDecoder::Options options;
        options.index = index_;
        options.size = size_;
        if (!decoder_.open(path_, options).empty())
            return false;
        if (frame > 0 && index_) {
            if (frame >= index_->count() || !decoder_.seek(static_cast<int>(frame)))
                return false;
            return true;
        }
        // Without an index the pictures are counted from the start.
        while (frame > 0) {
            const auto picture = decoder_.next_unconverted();
            if (!picture)
                return false;
            if (picture->number + 1 >= frame)
                break;
        }
        return true;
    }

    std::optional<media::DecodedPicture> next() { return decoder_.next(); }

    double scale() const { return scale_; }
    cv::Size source_size() const { return source_size_; }
    int keyframe_interval() const { return index_ ? index_->keyframe_interval() : 30; }

private:
    std::string path_;
    FrameIndexPtr index_;
    media::SequentialDecoder decoder_;
    cv::Size source_size_;
    cv::Size size_;
    double scale_ = 1.0;
};

// Runs `step` for every follow on one picture, the targets side by side.
template<typename Step>
void for_each_follow(std::vector<Follow> &follows, const Step &step)
{
    if (follows.size() == 1) {
        step(follows.front());
        return;
    }
    cv::parallel_for_(cv::Range(0, static_cast<int>(follows.size())), [&](const cv::Range &range) {
        for (int i = range.start; i < range.end; ++i)
            step(follows[static_cast<std::size_t>(i)]);
    });
}

PathBuild failed(PathBuild build, std::string error)
{
    build.success = false;
    build.error = std::move(error);
    return build;
}

// Clamps a target's span to the plan's range and keeps the anchors inside it; empty span: false.
bool prepare_span(const RedactionPlan &plan, RedactionTarget &t, std::vector<BoxAnchor> &anchors)
{
    t.first_frame = std::max(t.first_frame, plan.first_frame);
    t.last_frame = std::min(t.last_frame, plan.last_frame);
    if (t.last_frame < t.first_frame)
        return false;
    anchors.clear();
    for (const BoxAnchor &a : t.anchors)
        if (a.frame >= t.first_frame && a.frame <= t.last_frame)
            anchors.push_back(a);
    return true;
}

PathBuild run(const RedactionPlan &plan, const std::vector<std::string> &ids,
              const PathOptions &options, const PathProgress &progress, const std::stop_token &stop)
{
    PathBuild build;
    std::vector<std::string> wanted = ids;
    if (wanted.empty())
        for (std::size_t i : plan.stale_targets())
            wanted.push_back(plan.targets[i].id);
    // Working copy: derived targets read their parents' new paths from it.
    RedactionPlan work = plan;
    std::vector<RedactionTarget *> targets;
    for (const std::string &id : wanted) {
        RedactionTarget *t = work.find(id);
        if (!t)
            return failed(build, "No target " + id + " in the plan.");
        targets.push_back(t);
    }

    std::vector<Follow> follows;
    for (RedactionTarget *t : targets) {
        std::vector<BoxAnchor> anchors;
        if (!prepare_span(plan, *t, anchors)) {
            t->path.clear();
            t->path_revision = t->revision;
            continue;
        }
        if (!t->follow || anchors.empty())
            continue;
        t->path.assign(static_cast<std::size_t>(t->last_frame - t->first_frame + 1), PathBox{});
        Follow f;
        f.target = t;
        f.first = t->first_frame;
        f.last = t->last_frame;
        f.anchors = std::move(anchors);
        follows.push_back(std::move(f));
    }

    if (!follows.empty()) {
        PictureFeed feed;
        if (std::string error = feed.open(plan.source_path, options.tracking_side); !error.empty())
            return failed(build, "Cannot open the source video: " + error);
        const double scale = feed.scale();
        const cv::Rect2d bounds(0, 0, feed.source_size().width, feed.source_size().height);

        std::int64_t forward_from = plan.last_frame;
        std::int64_t forward_to = plan.first_frame;
        std::int64_t backward_from = plan.first_frame - 1;
        std::int64_t backward_to = plan.last_frame;
        for (const Follow &f : follows) {
            forward_from = std::min(forward_from, f.first_anchor());
            forward_to = std::max(forward_to, f.last);
            if (f.first < f.first_anchor()) {
                backward_from = std::max(backward_from, f.first_anchor());
                backward_to = std::min(backward_to, f.first);
            }
        }
        const std::int64_t forward_total = std::max<std::int64_t>(0, forward_to - forward_from + 1);
        const std::int64_t backward_total =
            std::max<std::int64_t>(0, backward_from - backward_to + 1);
        const std::int64_t total = forward_total + backward_total;
        std::int64_t done = 0;
        const auto report = [&] {
            if (progress && (done % 10 == 0 || done == total))
                progress(done, total);
        };

        // Forward, from the earliest anchor to the last picture any target is on.
        if (forward_total > 0) {
            if (!feed.start_at(forward_from))
                return failed(build, "Picture " + std::to_string(forward_from) +
                                         " of the source cannot be reached.");
            for (std::int64_t frame = forward_from; frame <= forward_to; ++frame) {
                if (stop.stop_requested()) {
                    build.cancelled = true;
                    return failed(build, "Tracking cancelled");
                }
                const auto picture = feed.next();
                if (!picture || picture->number != frame)
                    return failed(build, "Picture " + std::to_string(frame) +
                                             " of the source cannot be read.");
                ++build.pictures_decoded;
                for_each_follow(follows, [&](Follow &f) {
                    forward_step(f, frame, picture->image, scale, bounds);
                });
                ++done;
                report();
            }
        }

        // Backward, from the latest first anchor that has pictures before it, a chunk at a time.
        if (backward_total > 0) {
            const int chunk = std::clamp(std::max(options.backward_chunk, feed.keyframe_interval()),
                                         1, MAX_BACKWARD_CHUNK);
            std::int64_t high = backward_from;
            std::vector<media::DecodedPicture> held;
            while (high >= backward_to) {
                const std::int64_t low = std::max(backward_to, high - chunk + 1);
                if (!feed.start_at(low))
                    return failed(build, "Picture " + std::to_string(low) +
                                             " of the source cannot be reached.");
                held.clear();
                for (std::int64_t frame = low; frame <= high; ++frame) {
                    if (stop.stop_requested()) {
                        build.cancelled = true;
                        return failed(build, "Tracking cancelled");
                    }
                    auto picture = feed.next();
                    if (!picture || picture->number != frame)
                        return failed(build, "Picture " + std::to_string(frame) +
                                                 " of the source cannot be read.");
                    ++build.pictures_decoded;
                    held.push_back(std::move(*picture));
                }
                for (auto it = held.rbegin(); it != held.rend(); ++it) {
                    const std::int64_t frame = it->number;
                    for_each_follow(follows, [&](Follow &f) {
                        backward_step(f, frame, it->image, scale, bounds);
                    });
                    ++done;
                    report();
                }
                high = low - 1;
            }
        }
        for (Follow &f : follows)
            f.target->path_revision = f.target->revision;
    }

    // Those that need no pictures: straight lines between anchors, then heads of their parents.
    for (bool derived : {false, true})
        for (RedactionTarget *t : targets)
            if (t->path_revision != t->revision && t->anchors.empty() == derived)
                compute_path_without_pictures(work, *t);

    for (RedactionTarget *t : targets) {
        if (t->path_revision != t->revision)
            return failed(build, "The boxes of " + t->label + " cannot be worked out" +
                                     (t->parent_id.empty() ? "." : " before those of its parent."));
        build.targets.push_back(*t);
    }
    build.success = true;
    return build;
}

} // namespace

bool compute_path_without_pictures(const RedactionPlan &plan, RedactionTarget &target)
{
    std::vector<BoxAnchor> anchors;
    if (!prepare_span(plan, target, anchors)) {
        target.path.clear();
        target.path_revision = target.revision;
        return true;
    }
    if (anchors.empty()) {
        if (target.parent_id.empty() || !target.anchors.empty()) {
            // Its boxes all lie outside the range: nothing of it to hide there.
            target.path.clear();
            target.path_revision = target.revision;
            return true;
        }
        // A head of its parent's box, on the parent's pictures.
        const RedactionTarget *parent = plan.find(target.parent_id);
        if (!parent || !parent->has_path())
            return false;
        target.first_frame = parent->first_frame;
        target.last_frame = parent->last_frame;
        target.path.clear();
        target.path.reserve(parent->path.size());
        for (const PathBox &b : parent->path)
            target.path.push_back({head_region(b.box), b.step == PathStep::Lost
                                                           ? PathStep::Lost
                                                           : PathStep::Interpolated});
        target.path_revision = target.revision;
        return true;
    }
    if (target.follow)
        return false;
    target.path.assign(static_cast<std::size_t>(target.last_frame - target.first_frame + 1),
                       PathBox{});
    std::size_t next = 0;
    for (std::int64_t frame = target.first_frame; frame <= target.last_frame; ++frame) {
        while (next < anchors.size() && anchors[next].frame < frame)
            ++next;
        PathBox &out = target.path[static_cast<std::size_t>(frame - target.first_frame)];
        if (next < anchors.size() && anchors[next].frame == frame) {
            out = {anchors[next].box, PathStep::Anchor};
        } else if (next == 0) {
            out = {anchors.front().box, PathStep::Interpolated};
        } else if (next >= anchors.size()) {
            out = {anchors.back().box, PathStep::Interpolated};
        } else {
            const BoxAnchor &a = anchors[next - 1];
            const BoxAnchor &b = anchors[next];
            const double t =
                static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
            out = {lerp(a.box, b.box, t), PathStep::Interpolated};
        }
    }
    target.path_revision = target.revision;
    return true;
}

PathBuild compute_target_paths(const RedactionPlan &plan, const std::vector<std::string> &ids,
                               const PathOptions &options, const PathProgress &progress,
                               std::stop_token stop)
{
    try {
        return run(plan, ids, options, progress, stop);
    } catch (const std::exception &e) {
        logger()->error("Tracking failed: {}", e.what());
        PathBuild build;
        build.error = std::string("Tracking failed: ") + e.what();
        return build;
    }
}

int apply_target_paths(RedactionPlan &plan, const PathBuild &build)
{
    int taken = 0;
    for (const RedactionTarget &computed : build.targets) {
        RedactionTarget *t = plan.find(computed.id);
        if (!t || t->revision != computed.path_revision)
            continue;
        t->first_frame = computed.first_frame;
        t->last_frame = computed.last_frame;
        t->path = computed.path;
        t->path_revision = computed.path_revision;
        ++taken;
    }
    return taken;
}

} // namespace casemire
