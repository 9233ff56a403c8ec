#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyzer.h"

// One whole run of the Analyzer over a file, waited for: the reference the analysis benchmarks
// measure against.
struct AnalyzerRun
{
    double seconds = 0;
    std::int64_t frames = 0; // pictures analysed; 0 when the run did not complete
    int events = 0;
    std::optional<std::string> error;
};

inline AnalyzerRun
run_analyzer(const std::filesystem::path &path, const casemire::AnalyticsConfigMap &analytics,
             const std::optional<std::vector<casemire::Polygon>> &polygons = {},
             const std::optional<std::string> &thumbnails = {}, int worker_nice = 0,
             std::function<void(const casemire::ExaminedPicture &)> on_examined = {},
             const std::function<void(casemire::Analyzer &)> &setup = {})
{
    using namespace casemire;
    AnalyzerRun r;
    Analyzer analyzer;
    analyzer.worker_nice = worker_nice;
    analyzer.on_examined = std::move(on_examined);
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    AnalysisProgress last;
    analyzer.on_progress = [&](const AnalysisProgress &p) {
        std::lock_guard lock(mutex);
        last = p;
    };
    analyzer.on_complete = [&](const std::vector<Event> &events) {
        std::lock_guard lock(mutex);
        r.events = static_cast<int>(events.size());
        done = true;
        cv.notify_all();
    };
    // Settings of the run a benchmark changes (not the progress and completion handlers above).
    if (setup)
        setup(analyzer);
    VideoFile video;
    video.path = path.string();
    video.name = path.filename().string();
    video.total_frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    analyzer.start_analysis(video, analytics, polygons, thumbnails);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.frames = last.is_complete ? last.current_frame : 0;
    r.error = last.error;
    return r;
}
