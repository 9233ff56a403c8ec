#include "analysis/analysis_controller.h"

#include <filesystem>

#include <QMetaType>
#include <QThreadPool>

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

std::string enabled_text(const AnalyticsConfigMap &map)
{
    std::string out = "[";
    bool first = true;
    for (const auto &[id, cfg] : map) {
        if (!cfg.enabled)
            continue;
        out += (first ? "'" : ", '") + id + "'";
        first = false;
    }
    return out + "]";
}

} // namespace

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
    analyzer_.on_event = [this](const Event &e) { emit _event_from_worker(e); };
    analyzer_.on_summary = [this](const AnalysisRunSummary &summary) {
        _record_run(summary);
        std::lock_guard lock(summary_mutex_);
        worker_summary_ = summary;
    };
    analyzer_.on_complete = [this](const std::vector<Event> &events) {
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

void AnalysisController::set_project(Project *project)
{
    project_ = project;
}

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

    current_video_ = video;
    was_cancelled_ = false;
    std::optional<std::string> thumbnails = thumbnail_dir;
    {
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
    analyzer_.on_examined = [tracking = tracking_](const ExaminedPicture &p) { tracking->add(p); };
    current_run_ = analyzer_.start_analysis(video, analytics_config, polygons, thumbnails);
    return true;
}

bool AnalysisController::is_running_video(const std::string &video_id) const
{
    return current_video_ && current_video_->id == video_id && is_running();
}

void AnalysisController::stop_analysis()
{
    if (!analyzer_.is_running())
        return;
    logger()->info("Stopping analysis...");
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
    if (reported.run != current_run_ || !current_video_) {
        // A stopped run whose worker outlived the stop's wait reports after the next run began:
        // nothing of it goes into the case, least of all under the next run's video.
        logger()->info("Late results of an earlier run of '{}' discarded", reported.video_id);
        if (project_)
            delete_thumbnails_in_background(
                discard_analysis_results(*project_, reported.video_id, events, false));
        return;
    }
    const std::string video_id = current_video_->id;
    current_video_.reset();
    current_run_ = 0;
    const std::shared_ptr<RunTracking> tracking = std::move(tracking_);
    AnalysisRunSummary summary = reported;
    last_summary_ = summary;
    if (was_cancelled_ || summary.outcome == "cancelled") {
        was_cancelled_ = false;
        summary.outcome = "cancelled";
        logger()->info("Analysis was cancelled, discarding partial results");
        if (project_) {
            delete_thumbnails_in_background(discard_analysis_results(*project_, video_id, events, true));
            project_->tracks.erase(video_id);
        }
        emit analysis_completed({});
    } else if (summary.outcome != "completed") {
        const std::string error = summary.error.empty() ? "the analysis failed" : summary.error;
        logger()->warn("Analysis of '{}' failed, nothing stored: {}", video_id, error);
        if (project_)
            delete_thumbnails_in_background(discard_analysis_results(*project_, video_id, events, false));
        emit analysis_failed(QString::fromStdString(video_id), QString::fromStdString(error));
    } else {
        if (project_) {
            delete_thumbnails_in_background(replace_analysis_results(*project_, video_id, events));
            _store_video_facts(summary);
            if (tracking) {
                std::vector<std::int64_t> frames;
                for (const auto &e : events)
                    frames.push_back(e.frame);
                project_->tracks[video_id] = std::make_shared<const VideoTracks>(
                    tracking->finish(video_id, frames, case_incident_settings(*project_),
                                     run_tracks_source(summary)));
                project_->is_modified = true;
            }
        }
        emit analysis_completed(events);
    }
    emit analysis_finished(summary);
}

void AnalysisController::_store_video_facts(const AnalysisRunSummary &summary)
{
    const VideoPtr video = project_ ? project_->get_video(summary.video_id) : nullptr;
    if (!video || summary.total_frames <= 0)
        return;
    // A record never shown in the player holds the defaults until now.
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
    project_->is_modified = true;
}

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
    const AppendResult appended =
        log.append(custody_action::ANALYSIS_RUN, analysis_run_record(summary, fingerprint));
    if (!appended.ok)
        logger()->error("Cannot record the analysis run in the case log: {}", appended.error);
}

// ---- AnalysisJobQueue ---------------------------------------------------------------------------

AnalysisJobQueue::AnalysisJobQueue(QObject *parent)
    : QObject(parent)
    , controller_(std::make_unique<AnalysisController>())
{
    connect(controller_.get(), &AnalysisController::analysis_finished, this,
            &AnalysisJobQueue::_on_finished);
    connect(controller_.get(), &AnalysisController::analysis_error, this,
            &AnalysisJobQueue::_on_error);
}

AnalysisJobQueue::~AnalysisJobQueue()
{
    running_ = false;
}

void AnalysisJobQueue::queue_video(const VideoFile &video,
                                   const AnalyticsConfigMap &analytics_config,
                                   const std::optional<std::vector<Polygon>> &polygons)
{
    const std::size_t n = polygons ? polygons->size() : 0;
    logger()->info("Queuing video '{}' with {} polygons", video.name, n);
    for (std::size_t i = 0; i < n; ++i) {
        const Polygon &p = (*polygons)[i];
        logger()->info("  Queue - Polygon {}: '{}' with {} points", i, p.name, p.points.size());
    }
    jobs_.push_back({video, analytics_config, polygons});
}

void AnalysisJobQueue::start_queue()
{
    if (running_ || jobs_.empty())
        return;
    running_ = true;
    current_index_ = 0;
    total_events_ = 0;
    succeeded_ = 0;
    failed_ = 0;
    skipped_ = 0;
    _start_current_job();
}

void AnalysisJobQueue::_start_current_job()
{
    // A refused job reports its error synchronously, and the error handler advances from there.
    if (!running_)
        return;
    if (current_index_ >= static_cast<int>(jobs_.size())) {
        running_ = false;
        emit all_jobs_completed(total_events_);
        return;
    }
    const Job job = jobs_[static_cast<std::size_t>(current_index_)];
    const int count = static_cast<int>(jobs_.size());
    current_removed_ = false;
    logger()->info("Starting job {}/{}: '{}' with {} polygons", current_index_ + 1, count,
                   job.video.name, job.polygons ? job.polygons->size() : 0);
    emit job_started(QString::fromStdString(job.video.id), current_index_ + 1, count);
    emit queue_progress(current_index_, count);
    if (current_removed_) {
        // The video left the case as its job began.
        ++skipped_;
        emit job_skipped(QString::fromStdString(job.video.id),
                         QStringLiteral("Removed from the case"));
        _advance();
        return;
    }
    controller_->start_analysis(job.video, job.config, job.polygons, std::nullopt);
}

void AnalysisJobQueue::_advance()
{
    ++current_index_;
    _start_current_job();
}

void AnalysisJobQueue::_on_finished(const AnalysisRunSummary &summary)
{
    if (!running_)
        return;
    const std::size_t index = static_cast<std::size_t>(current_index_);
    if (index >= jobs_.size())
        return;
    const QString id = QString::fromStdString(jobs_[index].video.id);
    if (current_removed_) {
        ++skipped_;
        emit job_skipped(id, QStringLiteral("Removed from the case"));
    } else if (summary.outcome == "completed") {
        ++succeeded_;
        total_events_ += summary.events;
        QStringList notes;
        if (!summary.damage.empty())
            notes << QString::fromStdString(summary.damage);
        for (const auto &warning : summary.warnings)
            notes << QString::fromStdString(warning);
        emit job_completed(id, summary.events, notes.join(QLatin1Char('\n')));
    } else {
        ++failed_;
        emit job_failed(id, QString::fromStdString(summary.error.empty() ? summary.outcome
                                                                        : summary.error));
    }
    _advance();
}

void AnalysisJobQueue::_on_error(const QString &error)
{
    logger()->error("Job error: {}", error.toStdString());
    if (!running_)
        return;
    const std::size_t index = static_cast<std::size_t>(current_index_);
    if (index < jobs_.size()) {
        ++failed_;
        emit job_failed(QString::fromStdString(jobs_[index].video.id), error);
    }
    _advance();
}

void AnalysisJobQueue::remove_video(const std::string &video_id)
{
    if (!running_) {
        std::erase_if(jobs_, [&](const Job &j) { return j.video.id == video_id; });
        return;
    }
    const std::size_t index = static_cast<std::size_t>(current_index_);
    const bool current = index < jobs_.size() && jobs_[index].video.id == video_id;
    // Later jobs of the video go; finished ones stay in the list (they keep their places).
    for (std::size_t i = jobs_.size(); i-- > index + 1;)
        if (jobs_[i].video.id == video_id)
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!current)
        return;
    current_removed_ = true;
    if (controller_->is_running_video(video_id))
        controller_->stop_analysis();
}

void AnalysisJobQueue::stop_queue()
{
    running_ = false;
    controller_->stop_analysis();
    jobs_.clear();
}

void AnalysisJobQueue::clear_queue()
{
    if (running_) {
        const std::size_t index = static_cast<std::size_t>(current_index_);
        if (index < jobs_.size()) {
            Job current = jobs_[index];
            jobs_.clear();
            jobs_.push_back(std::move(current));
        } else {
            jobs_.clear();
        }
        current_index_ = 0;
    } else {
        jobs_.clear();
    }
}

std::vector<VideoFile> AnalysisJobQueue::queued_videos() const
{
    std::vector<VideoFile> out;
    for (const auto &job : jobs_)
        out.push_back(job.video);
    return out;
}

} // namespace casemire
