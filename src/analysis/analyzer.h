#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/config_builder.h"
#include "analysis/sightings.h"
#include "core/json_format.h"
#include "core/motion_index.h"
#include "core/project.h"

namespace casemire {

class TriggerAdapter;

// One progress report of a run; every report is a copy of the values at that moment.
struct AnalysisProgress
{
    std::int64_t current_frame = 0;
    std::int64_t total_frames = 0;
    int events_found = 0;
    double percent_complete = 0.0;
    bool is_complete = false;
    bool is_cancelled = false;
    std::optional<std::string> error;
    std::string current_analytic;
    std::string status_message;
    // Warnings about the settings for this video, from the report after the analytics loaded on
    // (a threshold out of reach of its area).
    std::vector<std::string> warnings;
    // In the final report of a run that read to the end: why the file reads as damaged (its
    // pictures stop short of what its container promises, or some could not be decoded);
    // empty when it does not.
    std::string damage;
};

// What one run did, for the case log: the analytics and their parameters, the frames examined,
// the outcome and the detector behind it.
struct AnalysisRunSummary
{
    // The number start_analysis gave the run, so that a late report of an earlier run is never
    // taken for one of the run under way.
    std::uint64_t run = 0;
    std::string video_id;
    std::string video_path;
    std::vector<std::string> analytics;
    // Analytic id -> the parameters the run used.
    Json parameters = Json::object();
    int threshold = 0;
    std::optional<int> trigger_fps;
    int polygons = 0;
    // Frame numbers of the first and last picture read (-1 when none was).
    std::int64_t first_frame = -1;
    std::int64_t last_frame = -1;
    std::int64_t frames_read = 0;
    // What the container promises and how far the pictures read reach, for a run that read to
    // the end: the header's picture count (absent when it states none), its length in seconds
    // (absent likewise, see media::promised_seconds), the seconds from the first picture to the
    // end of the last one read, and why the file reads as damaged (empty when it does not).
    std::optional<std::int64_t> frames_promised;
    std::optional<double> seconds_promised;
    double seconds_read = 0.0;
    std::string damage;
    // Warnings about the settings for this video (a threshold out of reach of its area).
    std::vector<std::string> warnings;
    int events = 0;
    // "completed", "cancelled" or "failed".
    std::string outcome;
    std::string error;
    // The detector library's build and the object detector's model file (empty when unused).
    std::string detector_library;
    std::string detector_model_sha256;
    // What the object detector's network is (empty when unused).
    std::string detector_model;
    // What the file itself says, as the run read it (0 when the run did not get that far): its
    // frame rate, the pictures of its frame index, the time from the first picture to the end of
    // the last, and the upright picture size.
    double fps = 0.0;
    std::int64_t total_frames = 0;
    double duration = 0.0;
    int width = 0;
    int height = 0;
    // The motion index each motion analytic of a completed run built: what it saw change, cell
    // by cell, on every picture it examined. Unfinished, so that whoever stores one names the
    // footage's SHA-256 in it first (MotionIndexSource::video_sha256, then finish).
    std::vector<std::shared_ptr<MotionIndexWriter>> motion_indexes;
};

// Runs the chosen analytics over one whole video on a worker thread: decodes every picture in
// order (threaded FFmpeg decoding), hands the sampled pictures to the trigger adapter at the
// detectors' processing size straight from the decoder's conversion, turns credited hits into
// events, and reports progress, preview frames, events and completion through callbacks called
// on the worker thread. Pictures are converted at full size only for a thumbnail, a preview
// frame (every `progress_interval` pictures, and each event's own picture, after the event) or
// the object detector.
//
// Event frame numbers and times are those of the file's frame index: the picture's number and
// its own presentation time, so every tool of the application points at the same picture. The
// frame rate, the picture count and the times always come from the file itself, never from what
// the VideoFile record caches: a run over a file gives the same events whoever starts it.
class Analyzer
{
public:
    Analyzer();
    // Cancels a run under way and waits for its worker.
    ~Analyzer();
    Analyzer(const Analyzer &) = delete;
    Analyzer &operator=(const Analyzer &) = delete;

    // Starts a run in the background and returns its number (counting from 1 over the
    // analyzer's life, carried by its summary); a second start while one is under way logs a
    // warning, changes nothing and returns 0.
    std::uint64_t start_analysis(const VideoFile &video, const AnalyticsConfigMap &analytics_config,
                                 const std::optional<std::vector<Polygon>> &polygons = std::nullopt,
                                 const std::optional<std::string> &thumbnail_dir = std::nullopt,
                                 std::optional<int> trigger_fps = std::nullopt);
    // Cancels the run and waits for its worker for at most STOP_WAIT_S seconds. The worker still
    // ends with its final report and on_complete, possibly after this returns.
    void stop_analysis();
    void pause_analysis();
    void resume_analysis();

    bool is_running() const { return is_running_.load(); }
    bool is_paused() const { return pause_event_.load(); }

    static std::vector<std::string> get_available_analytics();

    std::function<void(const AnalysisProgress &)> on_progress;
    std::function<void(const cv::Mat &, std::int64_t)> on_frame;
    std::function<void(const Event &)> on_event;
    // Called once per run, just before on_complete.
    std::function<void(const AnalysisRunSummary &)> on_summary;
    std::function<void(const std::vector<Event> &)> on_complete;
    // Every picture the triggers examined, in picture order, whether it fired or not: what the
    // run's incidents and tracks are made of (see RunTracking). Taken when a run starts, so a run
    // always calls the one it was started with. Where the object detector ran, its objects come
    // with their looks and colours, measured on the picture itself. Unset, nothing is measured.
    std::function<void(const ExaminedPicture &)> on_examined;

    std::int64_t min_frames_between_events = 30;
    // Nice value of the run's threads (its own, the decoding thread and the decoder's threads,
    // which inherit it): above 0 inside an interactive program, so that on a machine with few
    // cores the interface thread gets its turn at once while a run keeps every core busy.
    // 0 (unchanged) for a run on its own, such as a batch job.
    int worker_nice = 0;
    int progress_interval = 10;
    bool generate_thumbnails = true;
    // Whether each motion analytic builds its motion index (see AnalysisRunSummary); off only to
    // measure what building it costs.
    bool build_motion_index = true;
    std::pair<int, int> thumbnail_size{160, 90};

    static constexpr double STOP_WAIT_S = 5.0;

private:
    struct Run;
    void _run(const std::shared_ptr<Run> &run);
    void _join_worker();

    std::uint64_t runs_started_ = 0;
    std::atomic<bool> is_running_{false};
    std::atomic<bool> cancel_event_{false};
    std::atomic<bool> pause_event_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool worker_done_ = true;
    std::thread analysis_thread_;
    TriggerAdapter *trigger_adapter_ = nullptr; // the run's adapter, under mutex_
    ConfigBuilder config_builder_;
    std::mutex builder_mutex_;
};

// A small queue that runs analyzers one after another (or a few at a time).
class AnalyzerPool
{
public:
    using JobCallback = std::function<void(const std::string &job_id, const std::vector<Event> &)>;

    explicit AnalyzerPool(int max_concurrent = 1);
    ~AnalyzerPool();
    AnalyzerPool(const AnalyzerPool &) = delete;
    AnalyzerPool &operator=(const AnalyzerPool &) = delete;

    std::string queue_analysis(const VideoFile &video, const AnalyticsConfigMap &analytics_config,
                               const std::optional<std::vector<Polygon>> &polygons = std::nullopt,
                               JobCallback on_complete = {});
    void cancel_job(const std::string &job_id);
    void cancel_all();

    int max_concurrent() const { return max_concurrent_; }
    // Jobs running now and jobs waiting.
    int running_jobs() const;
    int waiting_jobs() const;

private:
    struct Job
    {
        std::string id;
        VideoFile video;
        AnalyticsConfigMap config;
        std::optional<std::vector<Polygon>> polygons;
        JobCallback on_complete;
    };
    void _start_waiting(std::unique_lock<std::mutex> &lock);
    void _finished(const std::string &job_id, const std::vector<Event> &events,
                   const JobCallback &callback);

    int max_concurrent_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Analyzer>> jobs_;
    std::deque<Job> waiting_;
    // Analyzers whose run ended; their workers are joined away from their own thread.
    std::vector<std::unique_ptr<Analyzer>> finished_;
};

} // namespace casemire
