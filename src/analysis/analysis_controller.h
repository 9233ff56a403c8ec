#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <QObject>
#include <QString>

#include "analysis/analyzer.h"
#include "analysis/run_tracking.h"
#include "core/analysis_results.h"
#include "core/fingerprint.h"
#include "core/project.h"

namespace casemire {

// Runs the analysis of one video at a time for the interface: checks a request, picks the
// thumbnail folder, starts the analyzer, carries its worker-thread callbacks over to the interface
// thread as queued signals, and files the results when the run ends: a completed run's events
// replace the video's earlier ones; a failed run stores nothing and leaves the earlier ones; a
// stopped run stores nothing and leaves the video without results. Results always go to the
// video the run was started for, and a late report of an earlier run (a stop that outlived its
// wait) is dropped, never filed under the run under way. A completed run's incidents and tracks
// (made from every picture it examined) replace the video's earlier ones, a stopped run leaves
// none, a failed run leaves the earlier ones. Thumbnails that leave the case are
// deleted on a worker. Lives on the interface thread; every public signal and every change to the
// case happens there, in the order the worker produced them.
class AnalysisController : public QObject
{
    Q_OBJECT

public:
    // Nice value of the runs' threads: the interface thread comes first on a machine with few
    // cores (a 1080p run keeps every core busy), and a run still takes all the time left.
    static constexpr int INTERACTIVE_RUN_NICE = 10;

    explicit AnalysisController(QObject *parent = nullptr);
    // Cancels a run under way and waits for its worker; nothing is stored.
    ~AnalysisController() override;

    // The case results are stored in (not owned; absent: results are only signalled).
    void set_project(Project *project);
    Project *project() const { return project_; }

    // True when the run started; a refused request emits analysis_error (or, while a run is
    // under way, only logs a warning).
    bool start_analysis(const VideoFile &video, const AnalyticsConfigMap &analytics_config,
                        const std::optional<std::vector<Polygon>> &polygons = std::nullopt,
                        const std::optional<std::string> &thumbnail_dir = std::nullopt);
    // Cancels the run (waiting up to Analyzer::STOP_WAIT_S for its worker); its partial results
    // are discarded when its completion arrives, and the progress, pictures and events its
    // worker had queued before the stop are not passed on.
    void stop_analysis();
    // Whether the run under way is of that video.
    bool is_running_video(const std::string &video_id) const;
    void pause_analysis();
    void resume_analysis();

    bool is_running() const { return analyzer_.is_running() || forced_running_; }
    bool is_paused() const { return analyzer_.is_paused(); }
    // The video of the run under way.
    const std::optional<VideoFile> &current_video() const { return current_video_; }
    // The summary of the last run to end (during analysis_completed and analysis_failed: that
    // run's, with its warnings and any damage found in its file).
    const AnalysisRunSummary &last_summary() const { return last_summary_; }

    // Test hook for the window's behaviour during a run (auto-save is held off): forces the
    // running state without a run.
    void set_running(bool running) { forced_running_ = running; }
    // Test hook: called on the run's worker thread with each event it finds, once the event is
    // reported. A test pauses the run there, so that what the interface thread does on hearing
    // of the event finds the run still under way however the threads are scheduled.
    void set_worker_event_hook(std::function<void(const Event &)> hook)
    {
        worker_event_hook_ = std::move(hook);
    }

signals:
    void analysis_started(const QString &video_id);
    void analysis_progress(const casemire::AnalysisProgress &progress);
    void analysis_frame(const cv::Mat &frame, qint64 frame_num);
    void analysis_event(const casemire::Event &event);
    // The run completed and its events are stored; after a stopped run, an empty list.
    void analysis_completed(const std::vector<casemire::Event> &events);
    // The run failed after it started (an undecodable file, a detector failure): nothing was
    // stored and the video keeps its earlier events and state.
    void analysis_failed(const QString &video_id, const QString &error);
    void analysis_stopped();
    // A run request was refused.
    void analysis_error(const QString &message);
    // Last of every run's reports, whatever its outcome ("completed", "failed", "cancelled"):
    // for those that follow a sequence of runs.
    void analysis_finished(const casemire::AnalysisRunSummary &summary);

    // From the worker thread; connected with queued connections to the slots below.
    void _progress_from_worker(const casemire::AnalysisProgress &progress);
    void _frame_from_worker(const cv::Mat &frame, qint64 frame_num);
    void _event_from_worker(const casemire::Event &event);
    void _completed_from_worker(const std::vector<casemire::Event> &events,
                                const casemire::AnalysisRunSummary &summary);

private slots:
    void _on_progress(const casemire::AnalysisProgress &progress);
    void _on_frame(const cv::Mat &frame, qint64 frame_num);
    void _on_event(const casemire::Event &event);
    void _on_completed(const std::vector<casemire::Event> &events,
                       const casemire::AnalysisRunSummary &summary);

private:
    void _record_run(const AnalysisRunSummary &summary) const;

    Analyzer analyzer_;
    std::function<void(const Event &)> worker_event_hook_;
    // What the run under way examined; its worker adds to it, and it is read once its run's
    // completion has arrived (the worker calls nothing after that).
    std::shared_ptr<RunTracking> tracking_;
    Project *project_ = nullptr;
    std::optional<VideoFile> current_video_;
    // The analyzer's number of the run under way (0: none); reports of any other are late.
    std::uint64_t current_run_ = 0;
    AnalysisRunSummary last_summary_;
    bool was_cancelled_ = false;
    // Stopped runs whose completion has not arrived yet: their queued reports are dropped.
    int stopped_unfinished_ = 0;
    bool forced_running_ = false;
    // The run's summary, from its on_summary to its on_complete (both on its worker).
    std::mutex summary_mutex_;
    AnalysisRunSummary worker_summary_;
    // The case file whose log receives each run's record, set at start and read by the worker.
    mutable std::mutex record_mutex_;
    std::optional<std::string> record_case_path_;
};

// Deletes the thumbnails of events that left the case on a worker of Qt's shared thread pool:
// many thousands take seconds, which the interface thread must not spend.
void delete_thumbnails_in_background(ThumbnailCleanup cleanup);

// The details of the case-log record of one analysis run: the video and its fingerprint (absent
// when the log holds none), the analytics with every parameter, the detector library and the
// object detector's model, the frames examined, the events found and the outcome.
Json analysis_run_record(const AnalysisRunSummary &summary,
                         const std::optional<FileFingerprint> &fingerprint);

// Writes what the file itself says, as a run read it (its rate, its picture count, its length and
// its picture size), into the case's record of the run's video: a record never shown in the player
// holds the defaults until then. Marks the case modified when the record changes.
void store_video_facts(Project &project, const AnalysisRunSummary &summary);

} // namespace casemire
