#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/project.h"

class QProcess;
class QTemporaryDir;

namespace casemire {

// How many headless analyses a batch runs at once when the setting leaves it to the machine: one
// per core the process may run on, as far as the memory available holds one run's working set
// each (a run with the object detector needs more), never fewer than one.
int automatic_batch_processes(bool uses_detector);

// The headless analyzer beside this program (as installed, and in the build tree), else the one
// on the PATH; empty when there is none.
std::string default_analyze_program();

// Runs a batch of videos, several at once, each in a `vtcasemire-analyze` process of its own
// (the detector library keeps process-wide state, and a process per video lets every core work),
// and files each video's results in the case as its process ends, through the import of result
// files. Each job ends in its own outcome: completed (its events replace the video's earlier
// ones), failed (nothing stored), or skipped (its video left the case). Every run, whatever its
// outcome, gets its record in the case log. Stopping sends SIGTERM to the processes under way:
// they end their runs as cancelled and nothing of them is stored. Lives on the interface thread;
// results are read (and the video's content checked) on a worker, and only storing them in the
// case happens on the interface thread.
class AnalysisJobQueue : public QObject
{
    Q_OBJECT

public:
    struct Job
    {
        VideoFile video;
        AnalyticsConfigMap config;
        std::optional<std::vector<Polygon>> polygons;
    };

    // Nice value of the analysis processes, as for runs inside the window: the interface comes
    // first, the runs take all the time left.
    static constexpr int PROCESS_NICE = 10;
    // How long a process may take to end its run after SIGTERM before it is killed.
    static constexpr int TERMINATE_WAIT_MS = 15000;

    explicit AnalysisJobQueue(QObject *parent = nullptr);
    // Stops the processes under way (SIGTERM, then SIGKILL after TERMINATE_WAIT_MS).
    ~AnalysisJobQueue() override;

    // The case results are stored in and whose log records the runs (not owned; absent: results
    // are only signalled).
    void set_project(Project *project);
    Project *project() const { return project_; }
    // The headless analyzer to run (default_analyze_program() unless set).
    void set_program(const std::string &program) { program_ = program; }
    const std::string &program() const { return program_; }
    // How many processes run at once; 0: automatic_batch_processes for the batch.
    void set_max_processes(int count) { max_processes_ = count; }
    int max_processes() const { return max_processes_; }
    // The number of processes the batch under way runs at once (0 when none is under way).
    int processes() const { return processes_; }

    void queue_video(const VideoFile &video, const AnalyticsConfigMap &analytics_config,
                     const std::optional<std::vector<Polygon>> &polygons = std::nullopt);
    void start_queue();
    // Ends the batch: the jobs not started are dropped, and the processes under way are sent
    // SIGTERM; their runs end as cancelled and nothing of them is stored. is_running() stays
    // true until the last process has ended, and queue_stopped follows.
    void stop_queue();
    // Drops the jobs not started yet; those under way finish.
    void clear_queue();
    // The video left the case: its jobs not started are dropped, and its process, when one is
    // under way, is stopped (nothing of it stored; the job ends as skipped).
    void remove_video(const std::string &video_id);

    bool is_running() const { return running_ || !active_.empty() || forced_running_; }
    // Outcomes of the jobs of the last start_queue.
    int succeeded() const { return succeeded_; }
    int failed() const { return failed_; }
    int skipped() const { return skipped_; }
    // The videos of the batch's jobs (including those done), in their order.
    std::vector<VideoFile> queued_videos() const;

    // Test hook for the window's behaviour during a batch (auto-save is held off).
    void set_running(bool running) { forced_running_ = running; }

signals:
    void job_started(const QString &video_id, int job_number, int job_count);
    // From the job's process: how far its run has come and the events found so far.
    void job_progress(const QString &video_id, double percent, int events);
    // `notes`: why the file reads as damaged and the run's warnings, a line each (empty: none).
    void job_completed(const QString &video_id, int events, const QString &notes);
    // The job's run failed, or was refused (its file missing): nothing stored.
    void job_failed(const QString &video_id, const QString &error);
    // The job did not run to an outcome of its own: its video left the case.
    void job_skipped(const QString &video_id, const QString &reason);
    void all_jobs_completed(int total_events);
    void queue_progress(int jobs_done, int job_count);
    // After stop_queue: the last process has ended.
    void queue_stopped();

private:
    struct Active;
    struct Ended;

    void _start_more();
    bool _start_job(std::size_t index);
    void _on_output(Active &active);
    void _on_process_ended(Active *active);
    void _finish_job(const Ended &ended);
    void _record(const Ended &ended, const std::string &outcome, int stored);
    void _job_done();
    void _check_all_done();
    void _terminate(Active &active);
    Active *_active_of(const std::string &video_id);

    Project *project_ = nullptr;
    std::string program_;
    int max_processes_ = 0;
    int processes_ = 0;
    std::vector<Job> jobs_;
    std::size_t next_job_ = 0;
    int jobs_done_ = 0;
    int total_events_ = 0;
    int succeeded_ = 0;
    int failed_ = 0;
    int skipped_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    bool forced_running_ = false;
    // Videos that left the case during the batch: their jobs end as skipped.
    std::set<std::string> removed_;
    // The video whose job_started is being emitted, and whether it left the case meanwhile.
    std::string starting_video_;
    bool starting_removed_ = false;
    // Results being read on a worker.
    int reading_ = 0;
    std::vector<std::unique_ptr<Active>> active_;
    // Where the processes write their results and thumbnails, for the batch under way.
    std::unique_ptr<QTemporaryDir> work_dir_;
};

} // namespace casemire
