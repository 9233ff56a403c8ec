/*
 * Turns a request for an analysis into one run of the analyzer and carries what the run reports
 * into the case. A run passes its checks first, then the per-run state is set, then the worker
 * starts; the worker's callbacks emit private signals whose queued slots forward or drop each
 * report. The completion slot decides by run number and outcome whether the events are stored,
 * discarded or left out of the case. Two values cross threads under a mutex: the case path,
 * written at start for the worker's log record, and the run's summary, kept by the worker until
 * its completion. The free functions at the end build the log record and copy the file's facts,
 * and the batch queue uses them too.
 */
#include "analysis/analysis_controller.h"

#include <filesystem>

#include <QMetaType>
#include <QThreadPool>

#include "analysis/motion_requery.h"
#include "core/custody_log.h"
#include "utils/logging.h"

namespace casemire {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("analysis.analysis_controller");
    return l;
}

// Queued connections copy their arguments into events, which Qt can do only for types it knows by
// name. The static initializer registers them once, however many controllers are made.
void register_types()
{
    static const bool done = [] {
        qRegisterMetaType<casemire::AnalysisProgress>("casemire::AnalysisProgress");
        qRegisterMetaType<casemire::Event>("casemire::Event");
        qRegisterMetaType<std::vector<casemire::Event>>("std::vector<casemire::Event>");
        qRegisterMetaType<cv::Mat>("cv::Mat");
        qRegisterMetaType<casemire::AnalysisRunSummary>("casemire::AnalysisRunSummary");
        return true;
    }();
    (void)done;
}

// Lists the enabled ids for the log, in the map's order: enabled x and y with a disabled z between
// them give "['x', 'y']", and none enabled gives "[]".
std::string enabled_text(const AnalyticsConfigMap &map)
{
    std::string out = "[";
    bool first = true;
    for (const auto &[id, cfg] : map) {
        if (!cfg.enabled)
            continue;
        // The separator goes before each id but the first one written, so skipped entries leave no
        // stray comma.
        out += (first ? "'" : ", '") + id + "'";
        first = false;
    }
    return out + "]";
}

} // namespace

// An empty cleanup costs no pool task. Otherwise the task owns the list of files, so the caller
// need not keep anything alive for it.
void delete_thumbnails_in_background(ThumbnailCleanup cleanup)
{
    if (cleanup.empty())
        return;
    QThreadPool::globalInstance()->start([cleanup = std::move(cleanup)] { cleanup.run(); });
}

// ---- AnalysisController -------------------------------------------------------------------------

AnalysisController::AnalysisController(QObject *parent)
    : QObject(parent)
{
    register_types();
    // The connections are queued explicitly because the signals are emitted on the worker: the
    // slots then run from this object's event loop, in the order of emission, and can touch the
    // case without a lock.
    connect(this, &AnalysisController::_progress_from_worker, this,
            &AnalysisController::_on_progress, Qt::QueuedConnection);
    connect(this, &AnalysisController::_frame_from_worker, this, &AnalysisController::_on_frame,
            Qt::QueuedConnection);
    connect(this, &AnalysisController::_event_from_worker, this, &AnalysisController::_on_event,
            Qt::QueuedConnection);
    connect(this, &AnalysisController::_completed_from_worker, this,
            &AnalysisController::_on_completed, Qt::QueuedConnection);

    // Runs started here share the machine with the interface.
    analyzer_.worker_nice = INTERACTIVE_RUN_NICE;
    analyzer_.on_progress = [this](const AnalysisProgress &p) { emit _progress_from_worker(p); };
    analyzer_.on_frame = [this](const cv::Mat &frame, std::int64_t n) {
        emit _frame_from_worker(frame, static_cast<qint64>(n));
    };
    // The hook comes after the emit, so the event is already queued for the interface when a hook
    // blocks or pauses the run.
    analyzer_.on_event = [this](const Event &e) {
        emit _event_from_worker(e);
        if (worker_event_hook_)
            worker_event_hook_(e);
    };
    analyzer_.on_summary = [this](const AnalysisRunSummary &summary) {
        // Recorded before the lock is taken, since hashing and the log's disk write can take long.
        // It also means the log entry is attempted before the completion is signalled.
        _record_run(summary);
        std::lock_guard lock(summary_mutex_);
        worker_summary_ = summary;
    };
    analyzer_.on_complete = [this](const std::vector<Event> &events) {
        // Copied out under the lock and emitted after it, so the mutex is held only for the copy.
        AnalysisRunSummary summary;
        {
            std::lock_guard lock(summary_mutex_);
            summary = worker_summary_;
        }
        emit _completed_from_worker(events, summary);
    };
}

AnalysisController::~AnalysisController()
{
    // The worker must not call back into a controller that is going away.
    analyzer_.on_progress = nullptr;
    analyzer_.on_frame = nullptr;
    analyzer_.on_event = nullptr;
    analyzer_.on_summary = nullptr;
    analyzer_.on_complete = nullptr;
    analyzer_.stop_analysis();
}

// A run under way keeps the log path that start_analysis took; setting another project here does
// not change where that run is recorded.
void AnalysisController::set_project(Project *project)
{
    project_ = project;
}

// The checks run before any member changes, so a refused request leaves the state of the previous
// run, including a completion still to come, as it was.
bool AnalysisController::start_analysis(const VideoFile &video,
                                        const AnalyticsConfigMap &analytics_config,
                                        const std::optional<std::vector<Polygon>> &polygons,
                                        const std::optional<std::string> &thumbnail_dir)
{
    if (analyzer_.is_running()) {
        logger()->warn("Analysis already running");
        return false;
    }
    if (video.path.empty()) {
        logger()->error("No video path provided");
        emit analysis_error(QStringLiteral("No video file specified"));
        return false;
    }
    // With an error code the check does not throw; a path that cannot be examined counts as not
    // found.
    std::error_code ec;
    if (!fs::exists(video.path, ec)) {
        logger()->error("Video file not found: {}", video.path);
        emit analysis_error(QString::fromStdString("Video file not found: " + video.path));
        return false;
    }
    const bool any_enabled = std::any_of(analytics_config.begin(), analytics_config.end(),
                                         [](const auto &entry) { return entry.second.enabled; });
    if (!any_enabled) {
        logger()->error("No analytics enabled");
        emit analysis_error(QStringLiteral("Please enable at least one analytic"));
        return false;
    }

    // Set before analysis_started is emitted, so its handlers can already ask for the current
    // video.
    current_video_ = video;
    // Cleared for the new run: a stop of the previous one must not make this run's results count
    // as cancelled. The earlier run's late completion is told apart by its number instead.
    was_cancelled_ = false;
    // A folder given by the caller wins; otherwise the case's own folder is used, and a case
    // without a file supplies none.
    std::optional<std::string> thumbnails = thumbnail_dir;
    {
        // The lock is needed even before the start, as a stopped worker that outlived its wait may
        // still be reading the path.
        std::lock_guard lock(record_mutex_);
        record_case_path_ = project_ ? project_->file_path : std::nullopt;
    }
    // The video's earlier events stay until this run has completed: a run that fails keeps them.
    if (project_ && !thumbnails && project_->file_path)
        thumbnails = project_->thumbnails_dir();
    logger()->info("Starting analysis on: {}", video.path);
    logger()->info("Enabled analytics: {}", enabled_text(analytics_config));
    emit analysis_started(QString::fromStdString(video.id));
    // The areas the run is restricted to are the areas whose visits its tracks record.
    tracking_ = std::make_shared<RunTracking>(polygons.value_or(std::vector<Polygon>{}));
    // The callback holds its own share of this run's tracking, so a later run that replaces the
    // member does not receive this run's pictures.
    analyzer_.on_examined = [tracking = tracking_](const ExaminedPicture &p) { tracking->add(p); };
    // The number is assigned after the worker may have begun, even ended: its completion is queued
    // and waits for the event loop, by which time the number is in place.
    current_run_ = analyzer_.start_analysis(video, analytics_config, polygons, thumbnails);
    return true;
}

bool AnalysisController::is_running_video(const std::string &video_id) const
{
    // Both tests are needed: the video stays set until the completion is handled, which can be
    // after the analyzer has stopped running.
    return current_video_ && current_video_->id == video_id && is_running();
}

void AnalysisController::stop_analysis()
{
    // When the analyzer no longer runs, a completion still queued is not cancelled and files its
    // results as usual.
    if (!analyzer_.is_running())
        return;
    logger()->info("Stopping analysis...");
    // Kept until the completion arrives, so a run that finished just as it was stopped is still
    // discarded.
    was_cancelled_ = true;
    // Every report the stopped run's worker queued before it saw the stop still comes, ending
    // with its completion: none of them is passed on.
    ++stopped_unfinished_;
    analyzer_.stop_analysis();
    emit analysis_stopped();
}

void AnalysisController::pause_analysis()
{
    analyzer_.pause_analysis();
}

void AnalysisController::resume_analysis()
{
    analyzer_.resume_analysis();
}

// Example: a stop raises the count from 0 to 1 and queued progress is dropped; the stopped run's
// completion brings it back to 0, and the next run's progress passes.
void AnalysisController::_on_progress(const AnalysisProgress &progress)
{
    if (stopped_unfinished_ == 0)
        emit analysis_progress(progress);
}

void AnalysisController::_on_frame(const cv::Mat &frame, qint64 frame_num)
{
    if (stopped_unfinished_ == 0)
        emit analysis_frame(frame, frame_num);
}

void AnalysisController::_on_event(const Event &event)
{
    // An event of a stopped run would be shown as found after the stop said its results were
    // discarded.
    if (stopped_unfinished_ == 0)
        emit analysis_event(event);
}

void AnalysisController::_on_completed(const std::vector<Event> &events,
                                       const AnalysisRunSummary &reported)
{
    // A worker's completion is its last report: the next run's worker starts only once the
    // stopped one has ended, so what follows is that run's.
    if (stopped_unfinished_ > 0)
        --stopped_unfinished_;
    // Example: run 4 is stopped but outlives the wait, and run 5 starts. Run 4's completion does
    // not match 5, so it returns here before the video, tracking and cancel flag of run 5 are
    // touched.
    if (reported.run != current_run_ || !current_video_) {
        // A stopped run whose worker outlived the stop's wait reports after the next run began:
        // nothing of it goes into the case, least of all under the next run's video.
        logger()->info("Late results of an earlier run of '{}' discarded", reported.video_id);
        // Discards under the video named in the report, not the current one; the final false
        // leaves the video's stored results alone.
        if (project_)
            delete_thumbnails_in_background(
                discard_analysis_results(*project_, reported.video_id, events, false));
        return;
    }
    // Copied before the reset. The per-run members are cleared before any signal goes out, so a
    // handler may start the next run without this method overwriting its state afterwards.
    const std::string video_id = current_video_->id;
    current_video_.reset();
    current_run_ = 0;
    const std::shared_ptr<RunTracking> tracking = std::move(tracking_);
    AnalysisRunSummary summary = reported;
    last_summary_ = summary;
    // The flag overrides the reported outcome, and the summary is rewritten to match, so
    // analysis_finished says "cancelled" even for a run that reported "completed".
    if (was_cancelled_ || summary.outcome == "cancelled") {
        was_cancelled_ = false;
        summary.outcome = "cancelled";
        logger()->info("Analysis was cancelled, discarding partial results");
        if (project_) {
            delete_thumbnails_in_background(
                discard_analysis_results(*project_, video_id, events, true));
            // The tracks go with the events, so the video is left with neither.
            project_->tracks.erase(video_id);
        }
        emit analysis_completed({});
    } else if (summary.outcome != "completed") {
        // Any outcome other than "completed" or "cancelled" ends here and stores nothing; the
        // signal carries a general text when the run gave no reason.
        const std::string error = summary.error.empty() ? "the analysis failed" : summary.error;
        logger()->warn("Analysis of '{}' failed, nothing stored: {}", video_id, error);
        if (project_)
            delete_thumbnails_in_background(
                discard_analysis_results(*project_, video_id, events, false));
        emit analysis_failed(QString::fromStdString(video_id), QString::fromStdString(error));
    } else {
        if (project_) {
            // The replacement in the case happens now, on this thread; only the deletion of the
            // files it hands back is left to the pool.
            delete_thumbnails_in_background(replace_analysis_results(*project_, video_id, events));
            store_video_facts(*project_, summary);
            if (tracking) {
                // The event frames let the tracking relate what it gathered to the events just
                // stored.
                std::vector<std::int64_t> frames;
                for (const auto &e : events)
                    frames.push_back(e.frame);
                project_->tracks[video_id] = std::make_shared<const VideoTracks>(
                    tracking->finish(video_id, frames, case_incident_settings(*project_),
                                     run_tracks_source(summary)));
                project_->is_modified = true;
            }
        }
        // Emitted after the case is updated, so handlers that read the project find the new events
        // and tracks.
        emit analysis_completed(events);
    }
    emit analysis_finished(summary);
}

void store_video_facts(Project &project, const AnalysisRunSummary &summary)
{
    // The video may have left the case during the run, and a run without a picture count has
    // nothing to write.
    const VideoPtr video = project.get_video(summary.video_id);
    if (!video || summary.total_frames <= 0)
        return;
    // A duration or width of 0 means unknown and counts as no difference, so repeating a run on an
    // unchanged record does not mark the case modified.
    const bool differs = video->total_frames != summary.total_frames || video->fps != summary.fps ||
                         (summary.duration > 0 && video->duration != summary.duration) ||
                         (summary.width > 0 && video->resolution[0] != summary.width);
    if (!differs)
        return;
    video->total_frames = summary.total_frames;
    video->fps = summary.fps;
    if (summary.duration > 0)
        video->duration = summary.duration;
    if (summary.width > 0 && summary.height > 0)
        video->resolution = {summary.width, summary.height};
    project.is_modified = true;
}

// Unknown values are written as null under their usual key, so each record has the same base keys;
// error, damage and warnings appear only when there is something to say. A first frame of 0 and a
// last of 299 give a range of [0, 299], while a negative first frame gives null.
Json analysis_run_record(const AnalysisRunSummary &summary,
                         const std::optional<FileFingerprint> &fingerprint)
{
    Json details = {
        {"video_id", summary.video_id},
        {"path", summary.video_path},
        {"sha256", fingerprint ? Json(fingerprint->sha256) : Json()},
        {"size", fingerprint ? Json(fingerprint->size) : Json()},
        {"mtime", fingerprint ? Json(fingerprint->mtime) : Json()},
        {"analytics", summary.analytics},
        {"parameters", summary.parameters},
        {"threshold", summary.threshold},
        {"trigger_fps", summary.trigger_fps ? Json(*summary.trigger_fps) : Json()},
        {"polygons", summary.polygons},
        {"detector_library", summary.detector_library},
        {"detector_model_sha256",
         summary.detector_model_sha256.empty() ? Json() : Json(summary.detector_model_sha256)},
        {"detector_model", summary.detector_model.empty() ? Json() : Json(summary.detector_model)},
        {"frame_range", summary.first_frame >= 0
                            ? Json::array({summary.first_frame, summary.last_frame})
                            : Json()},
        {"frames_read", summary.frames_read},
        {"frames_promised", summary.frames_promised ? Json(*summary.frames_promised) : Json()},
        {"seconds_promised", summary.seconds_promised ? Json(*summary.seconds_promised) : Json()},
        {"seconds_read", summary.seconds_read},
        {"damaged", !summary.damage.empty()},
        {"events", summary.events},
        // A cancelled run's events are discarded; the others' are stored in the case.
        {"events_stored", summary.outcome == "cancelled" ? 0 : summary.events},
        {"outcome", summary.outcome},
    };
    if (!summary.error.empty())
        details["error"] = summary.error;
    if (!summary.damage.empty())
        details["damage"] = summary.damage;
    if (!summary.warnings.empty())
        details["warnings"] = summary.warnings;
    return details;
}

// Runs on the worker, so it reads the copied path and never the project. With no case file at the
// start there is no log, and nothing is recorded or indexed.
void AnalysisController::_record_run(const AnalysisRunSummary &summary) const
{
    std::optional<std::string> case_path;
    {
        std::lock_guard lock(record_mutex_);
        case_path = record_case_path_;
    }
    if (!case_path)
        return;
    // On the run's worker: the log's append waits for the disk, which the interface must not.
    const CustodyLog log = CustodyLog::for_project(*case_path);
    const auto fingerprint = log.latest_fingerprint(summary.video_path, summary.video_id);
    Json details = analysis_run_record(summary, fingerprint);
    // Indexes are stored before the append, because the record lists what was stored.
    if (summary.outcome == "completed" && !summary.motion_indexes.empty()) {
        // The index names the footage it was made from: the case's fingerprint of it, else the
        // file hashed now (the run has just read it, so it is in the page cache).
        std::string sha256 = fingerprint ? fingerprint->sha256 : std::string();
        // If hashing fails too, the digest stays empty and is passed on like that.
        if (sha256.empty()) {
            const FingerprintResult hashed = fingerprint_file(summary.video_path);
            if (hashed.ok())
                sha256 = hashed.fingerprint.sha256;
        }
        const std::string case_file = *case_path;
        details["motion_indexes"] =
            store_motion_indexes(summary, sha256, [&](const std::string &analytic) {
                return case_motion_index_path(case_file, summary.video_id, analytic);
            });
    }
    // A failed append is only logged: the completion still follows and the results are still
    // filed.
    const AppendResult appended = log.append(custody_action::ANALYSIS_RUN, details);
    if (!appended.ok)
        logger()->error("Cannot record the analysis run in the case log: {}", appended.error);
}

} // namespace casemire
