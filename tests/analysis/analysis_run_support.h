#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analyzer.h"
#include "core/project.h"
#include "motion_clips.h"
#include "support/media_fixtures.h"
#include "support/synthetic_scene.h"

namespace casemire::test {

// An area of interest that leaves out the strip where the scene burns its frame number.
inline std::vector<Polygon> below_number_strip()
{
    Polygon p;
    p.name = "Below the strip";
    p.points = {{0.0, 0.12}, {1.0, 0.12}, {1.0, 1.0}, {0.0, 1.0}};
    return {p};
}

inline AnalyticConfig enabled_analytic(std::int64_t threshold, Json properties = Json::object())
{
    AnalyticConfig c;
    c.enabled = true;
    c.threshold = threshold;
    c.properties = std::move(properties);
    return c;
}

// The motion analytic at a threshold the clips' moving square clears many times over.
inline AnalyticsConfigMap motion_only()
{
    return {{"motion", enabled_analytic(300)}};
}

// Where the events of a motion run over `spec` must fall: a motion trigger fires on every
// picture from the first of a burst to the one after its last; of those, only the pictures on the
// sampling grid (every `step`) are examined, and the cooldown keeps a hit only when it comes at
// least `cooldown` pictures after the last recorded one.
inline std::vector<std::int64_t> expected_event_frames(const MotionClipSpec &spec,
                                                       int cooldown = 30, int step = 1)
{
    std::vector<std::int64_t> out;
    for (const auto &[first, end] : spec.bursts) {
        for (int n = first; n <= end && n < spec.frame_count; ++n) {
            if (n == 0 || n % step != 0)
                continue;
            if (out.empty() || n - out.back() >= cooldown)
                out.push_back(n);
        }
    }
    return out;
}

inline VideoFile video_for(const std::filesystem::path &path)
{
    VideoFile v;
    v.path = path.string();
    v.name = path.filename().string();
    v.total_frames = 0; // counted from the file
    return v;
}

inline std::filesystem::path motion_clip(const MotionClipSpec &spec)
{
    std::string error;
    const auto path = make_motion_clip(clip_cache_dir(), spec, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// What an analyzer reported, gathered from its worker thread.
class RunRecorder
{
public:
    explicit RunRecorder(Analyzer &analyzer)
    {
        analyzer.on_progress = [this](const AnalysisProgress &p) {
            std::lock_guard lock(mutex_);
            progress_.push_back(p);
            if (on_progress)
                on_progress(p);
            cv_.notify_all();
        };
        analyzer.on_frame = [this](const cv::Mat &frame, std::int64_t n) {
            std::lock_guard lock(mutex_);
            preview_frames_.push_back(n);
            preview_sizes_.push_back(frame.size());
        };
        analyzer.on_event = [this](const Event &e) {
            std::lock_guard lock(mutex_);
            announced_.push_back(e);
        };
        analyzer.on_summary = [this](const AnalysisRunSummary &s) {
            std::lock_guard lock(mutex_);
            summary_ = s;
        };
        analyzer.on_complete = [this](const std::vector<Event> &events) {
            {
                std::lock_guard lock(mutex_);
                completed_ = events;
                ++completions_;
            }
            cv_.notify_all();
        };
    }

    // Waits for the run's completion (a generous bound that only a hung run reaches).
    bool wait_done(std::chrono::seconds bound = std::chrono::seconds(120))
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return completions_ > 0; });
    }
    template<typename Pred>
    bool wait_for(Pred pred, std::chrono::seconds bound = std::chrono::seconds(120))
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return pred(); });
    }
    void notify() { cv_.notify_all(); }

    std::vector<AnalysisProgress> progress() const
    {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<std::int64_t> preview_frames() const
    {
        std::lock_guard lock(mutex_);
        return preview_frames_;
    }
    std::vector<cv::Size> preview_sizes() const
    {
        std::lock_guard lock(mutex_);
        return preview_sizes_;
    }
    std::vector<Event> announced() const
    {
        std::lock_guard lock(mutex_);
        return announced_;
    }
    std::vector<Event> completed() const
    {
        std::lock_guard lock(mutex_);
        return completed_;
    }
    int completions() const
    {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    AnalysisRunSummary summary() const
    {
        std::lock_guard lock(mutex_);
        return summary_;
    }

    // Called on the worker thread with the recorder's lock held.
    std::function<void(const AnalysisProgress &)> on_progress;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<AnalysisProgress> progress_;
    std::vector<std::int64_t> preview_frames_;
    std::vector<cv::Size> preview_sizes_;
    std::vector<Event> announced_;
    std::vector<Event> completed_;
    AnalysisRunSummary summary_;
    int completions_ = 0;
};

inline std::vector<std::int64_t> frames_of(const std::vector<Event> &events)
{
    std::vector<std::int64_t> out;
    for (const auto &e : events)
        out.push_back(e.frame);
    return out;
}

} // namespace casemire::test
