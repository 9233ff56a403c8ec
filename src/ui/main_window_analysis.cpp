// Analysis runs: single-video and batch runs through the analysis controller and job queue, the
// progress shown while they run, the live preview, each run's outcome, and stopping and
// cancelling.

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "analysis/motion_requery.h"
#include "core/analysis_results.h"
#include "core/custody_log.h"
#include "ui/analytics_pane.h"
#include "ui/dialogs/analysis_progress.h"
#include "ui/dialogs/requery_dialog.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/live_preview.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/project_pane.h"
#include "ui/run_progress.h"
#include "ui/video_player.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    static auto l = logging::get_logger("ui.main_window");
    return l;
}

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

bool enables_any(const AnalyticsConfigMap &map)
{
    return std::any_of(map.begin(), map.end(),
                       [](const auto &entry) { return entry.second.enabled; });
}

bool enables(const AnalyticsConfigMap &map, const std::string &analytic)
{
    const AnalyticConfig *entry = find_analytic(map, analytic);
    return entry && entry->enabled;
}

std::optional<std::vector<Polygon>> polygons_of(const VideoFile &video)
{
    if (video.polygons.empty())
        return std::nullopt;
    return video.polygons;
}

} // namespace

// The run state the window keeps between the controller's and the queue's reports.
class MainWindow::AnalysisRuns : public QObject
{
public:
    explicit AnalysisRuns(MainWindow &window)
        : QObject(&window)
        , w(window)
    {
    }

    MainWindow &w;
    QPointer<AnalysisProgressDialog> dialog;
    std::vector<QMetaObject::Connection> batch_connections;
    std::vector<std::string> batch_video_ids;
    std::map<std::string, bool> batch_uses_detector;
    // Videos of the batch request set aside for having no analytics.
    int batch_set_aside = 0;

    // The video of the single run under way (empty: none).
    std::string single_video_id;
    // The events the run under way has found so far, and its video: listed again when that
    // video is selected during the run (the case receives them only when the run completes).
    std::string live_video_id;
    std::vector<EventPtr> live_events;

    // The live preview: the newest picture not shown yet and the detections to draw over it.
    LivePreview preview;
    bool preview_scheduled = false;
    // Since the last picture was shown (invalid: none since the run started).
    QElapsedTimer since_preview;
    // A stopped single run still completes (with nothing) after its stop was reported; its
    // video is shown as the case then holds it.
    bool stopped = false;
    std::string stopped_video_id;

    void disconnect_batch()
    {
        for (const QMetaObject::Connection &c : batch_connections)
            QObject::disconnect(c);
        batch_connections.clear();
    }
};

void MainWindow::_connect_analysis_signals()
{
    analysis_runs_ = new AnalysisRuns(*this);
    AnalysisController *controller = _analysis_controller;
    connect(controller, &AnalysisController::analysis_started, this,
            &MainWindow::_on_analysis_started);
    connect(controller, &AnalysisController::analysis_progress, this,
            &MainWindow::_on_analysis_progress);
    connect(controller, &AnalysisController::analysis_frame, this, &MainWindow::_on_analysis_frame);
    connect(controller, &AnalysisController::analysis_event, this, &MainWindow::_on_analysis_event);
    connect(controller, &AnalysisController::analysis_completed, this,
            &MainWindow::_on_analysis_completed);
    connect(controller, &AnalysisController::analysis_stopped, this,
            &MainWindow::_on_analysis_stopped);
    connect(controller, &AnalysisController::analysis_error, this, &MainWindow::_on_analysis_error);
    connect(controller, &AnalysisController::analysis_failed, this,
            &MainWindow::_on_analysis_failed);
    connect(project_pane_, &ProjectPane::run_analysis_requested, this,
            &MainWindow::run_analysis_on);
    // A case replaced during a run must not receive the run's results.
    connect(this, &MainWindow::project_changed, this, [this] {
        if (_analysis_controller->project() != project.get()) {
            _analysis_controller->set_project(nullptr);
            _analysis_controller->stop_analysis();
        }
        if (_job_queue->project() != project.get() && _job_queue->is_running()) {
            _job_queue->set_project(nullptr);
            _job_queue->stop_queue();
        }
    });
}

MainWindow::AnalysisRuns &MainWindow::_runs()
{
    return *analysis_runs_;
}

AnalysisProgressDialog *MainWindow::analysis_progress_dialog() const
{
    return analysis_runs_ ? analysis_runs_->dialog.data() : nullptr;
}

void MainWindow::_set_running_controls(bool running)
{
    toolbar_.run->setEnabled(!running);
    menu_.run_analysis->setEnabled(!running);
    menu_.import_analysis->setEnabled(!running);
    toolbar_.stop->setEnabled(running);
    playback_controls_->set_enabled(!running);
}

// ---- Commands -------------------------------------------------------------------------------

void MainWindow::run_analysis()
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return;
    }
    std::vector<VideoPtr> videos = selected_videos;
    if (videos.empty() && current_video)
        videos = {current_video};
    if (videos.empty()) {
        QMessageBox::information(this, tr("No Video"), tr("Please select a video to analyze."));
        return;
    }
    _run_videos(videos);
}

void MainWindow::requery_motion_index()
{
    if (!project || !project->file_path) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a saved project first."));
        return;
    }
    if (!current_video) {
        QMessageBox::information(this, tr("No Video"),
                                 tr("Please select an analysed video to ask."));
        return;
    }
    // The settings its runs use: its own, else those the analytics pane shows.
    VideoFile video = *current_video;
    if (video.analytics_config.empty())
        video.analytics_config = analytics_pane_->get_config();
    std::vector<Polygon> view_areas;
    if (const ViewPtr view = project->get_view_for_video(video.id))
        view_areas = view->polygons;
    const Project *asked = project.get();
    const std::string video_id = video.id;
    auto *dialog = new RequeryDialog(
        *project->file_path, video, view_areas,
        [this, asked, video_id](const CaseRequery &answer) {
            // The case may have closed, or the video left it, while the worker answered.
            if (!project || project.get() != asked || !project->get_video(video_id))
                return 0;
            for (const Event &e : answer.answer->events)
                project->add_event(std::make_shared<Event>(e));
            record_custody(custody_action::ANALYSIS_REQUERY, answer.record);
            project_pane_->refresh();
            update_title();
            if (current_video && current_video->id == video_id)
                _show_video_events(current_video);
            _show_status(
                tr("%1 events derived from the motion index of %2")
                    .arg(answer.answer->events.size())
                    .arg(QString::fromStdString(current_video ? current_video->name : video_id)));
            return static_cast<int>(answer.answer->events.size());
        },
        this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void MainWindow::run_analysis_on(const std::vector<VideoPtr> &videos)
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return;
    }
    if (videos.empty()) {
        QMessageBox::information(this, tr("No Videos"), tr("No videos to analyze."));
        return;
    }
    _run_videos(videos);
}

void MainWindow::_run_videos(const std::vector<VideoPtr> &videos)
{
    if (_analysis_controller->is_running() || _job_queue->is_running()) {
        _show_status(tr("An analysis is already running"));
        return;
    }
    _analysis_controller->set_project(project.get());
    if (videos.size() == 1) {
        const VideoPtr &video = videos.front();
        const AnalyticsConfigMap config = video->analytics_config.empty()
                                              ? analytics_pane_->get_config()
                                              : video->analytics_config;
        if (!enables_any(config)) {
            QMessageBox::information(
                this, tr("No Analytics"),
                tr("Please configure at least one analytic for '%1'.").arg(q(video->name)));
            return;
        }
        _run_single(video, config);
    } else {
        _run_batch(videos);
    }
}

void MainWindow::_run_single(const VideoPtr &video, const AnalyticsConfigMap &config)
{
    // The run reads the frame rate, the count and every picture's time from the file's own frame
    // index on its worker: nothing needs counting first. The controller puts thumbnails beside
    // the case file.
    const bool started = _analysis_controller->start_analysis(*video, config, polygons_of(*video));
    if (!started)
        return;
    video_player_->pause();
    _set_running_controls(true);
    _show_status(enables(config, "rfdetr")
                     ? tr("Please wait while preparing analytics (loading the object detector)...")
                     : tr("Analyzing video..."));
}

void MainWindow::_run_batch(const std::vector<VideoPtr> &videos)
{
    std::vector<VideoPtr> configured;
    QStringList skipped;
    for (const VideoPtr &video : videos) {
        if (enables_any(video->analytics_config))
            configured.push_back(video);
        else
            skipped << q(video->name);
    }
    if (configured.empty()) {
        QMessageBox::warning(this, tr("No Analytics Configured"),
                             tr("None of the selected videos have analytics configured.\n\n"
                                "Please configure analytics for each video before running "
                                "analysis."));
        return;
    }
    if (!skipped.isEmpty()) {
        QString names = skipped.mid(0, 3).join(QStringLiteral(", "));
        if (skipped.size() > 3)
            names += tr(", and %1 more").arg(skipped.size() - 3);
        const auto answer = QMessageBox::question(
            this, tr("Some Videos Missing Analytics"),
            tr("The following videos have no analytics configured and will be skipped:\n\n%1\n\n"
               "Continue with the %2 configured video(s)?")
                .arg(names)
                .arg(configured.size()),
            QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    AnalysisRuns &runs = _runs();
    runs.batch_set_aside = int(skipped.size());
    std::vector<VideoFile> batch;
    runs.batch_video_ids.clear();
    runs.batch_uses_detector.clear();
    for (const VideoPtr &video : configured) {
        batch.push_back(*video);
        runs.batch_video_ids.push_back(video->id);
        runs.batch_uses_detector[video->id] = enables(video->analytics_config, "rfdetr");
    }
    auto *dialog = new AnalysisProgressDialog(batch, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    runs.dialog = dialog;
    connect(dialog, &AnalysisProgressDialog::cancelled, this, &MainWindow::_cancel_batch);

    runs.disconnect_batch();
    runs.batch_connections = {
        connect(_job_queue, &AnalysisJobQueue::job_started, this, &MainWindow::_on_job_started),
        connect(_job_queue, &AnalysisJobQueue::job_completed, this, &MainWindow::_on_job_completed),
        connect(_job_queue, &AnalysisJobQueue::job_failed, this, &MainWindow::_on_job_failed),
        connect(_job_queue, &AnalysisJobQueue::job_skipped, this, &MainWindow::_on_job_skipped),
        connect(_job_queue, &AnalysisJobQueue::all_jobs_completed, this,
                &MainWindow::_on_all_jobs_completed),
        connect(_job_queue, &AnalysisJobQueue::job_progress, this, &MainWindow::_on_batch_progress),
    };
    // Each video in a process of its own, as many at once as the setting (or the machine) allows.
    _job_queue->set_project(project.get());
    _job_queue->set_max_processes(settings.batch_processes);

    logger()->info("Queuing {} videos for multi-video analysis", configured.size());
    for (const VideoPtr &video : configured) {
        logger()->info("  Video '{}' with {} polygons", video->name, video->polygons.size());
        for (std::size_t i = 0; i < video->polygons.size(); ++i)
            logger()->info("    Polygon {}: '{}' with {} points", i, video->polygons[i].name,
                           video->polygons[i].points.size());
        _job_queue->queue_video(*video, video->analytics_config, polygons_of(*video));
    }
    video_player_->pause();
    _set_running_controls(true);
    _job_queue->start_queue();
    dialog->open();
}

void MainWindow::stop_analysis()
{
    _analysis_controller->stop_analysis();
    if (_job_queue->is_running()) {
        _job_queue->stop_queue();
        // Closing the dialog while its "Cancel" is available cancels what is left of the batch;
        // the videos finished before keep their events.
        if (AnalysisProgressDialog *dialog = _runs().dialog)
            dialog->close();
    }
}

// ---- Single-run reports ---------------------------------------------------------------------

void MainWindow::_on_analysis_started(const QString &video_id)
{
    logger()->info("Analysis started for video: {}", video_id.toStdString());
    _show_status(tr("Analysis started..."));
    AnalysisRuns &runs = _runs();
    // A stopped run whose end never came (dropped as late) must not swallow this run's end.
    runs.stopped = false;
    runs.stopped_video_id.clear();
    runs.single_video_id = video_id.toStdString();
    _begin_live_events(runs.single_video_id);
    const VideoPtr video = project ? project->get_video(runs.single_video_id) : nullptr;
    run_progress_->begin(video ? q(video->name) : video_id);
    if (current_video && q(current_video->id) == video_id) {
        events_pane_->clear();
        std::int64_t frames = current_video->total_frames;
        if (frames <= 0 && current_video->duration > 0 && current_video->fps > 0)
            frames = std::int64_t(current_video->duration * current_video->fps);
        if (frames > 0)
            hotframes_graph_->set_total_frames(frames, current_video->fps);
        hotframes_graph_->clear_events();
    }
    runs.preview.reset();
    runs.since_preview.invalidate();
    video_player_->clear_detection_overlay();
}

void MainWindow::_on_analysis_progress(const AnalysisProgress &progress)
{
    // Reports the worker queued before a stop arrive after it: the stop's message stands.
    if (!_analysis_controller->is_running())
        return;
    _show_status(tr("Analyzing: %1% complete, %2 events found")
                     .arg(progress.percent_complete, 0, 'f', 1)
                     .arg(progress.events_found));
    run_progress_->report(progress);
    if (progress.total_frames > 0)
        if (const auto &running = _analysis_controller->current_video())
            show_analysis_progress(running->id, progress.current_frame);
}

bool MainWindow::_previews_current_video(const AnalysisController *controller) const
{
    const auto &running = controller->current_video();
    return running && current_video && running->id == current_video->id;
}

void MainWindow::_on_analysis_frame(const cv::Mat &frame, qint64 frame_num)
{
    auto *controller = qobject_cast<AnalysisController *>(sender());
    if (!controller || !_previews_current_video(controller))
        return;
    AnalysisRuns &runs = _runs();
    runs.preview.offer(frame, frame_num);
    if (runs.preview_scheduled)
        return;
    runs.preview_scheduled = true;
    // Shown once the queued reports before it are handled, and no sooner than the preview's
    // interval after the last picture: a burst of previews the interface could not keep up with
    // ends as one picture, the newest, and the event loop keeps its turns in between.
    const int delay =
        LivePreview::delay_ms(runs.since_preview.isValid() ? runs.since_preview.elapsed() : -1);
    QTimer::singleShot(delay, this, [this] {
        AnalysisRuns &r = _runs();
        r.preview_scheduled = false;
        const std::optional<LivePreview::Picture> picture = r.preview.take();
        if (!picture)
            return;
        // The picture and its detections in one redraw.
        video_player_->display_analysis_frame(picture->frame, picture->detections);
        r.since_preview.start();
    });
}

std::int64_t MainWindow::analysis_preview_frame() const
{
    return analysis_runs_ ? analysis_runs_->preview.shown_number() : -1;
}

void MainWindow::_show_found_event(const Event &event)
{
    // Shown as found; the case receives the run's events when it ends.
    // The graph draws the pane's own list: one entry there gives both the row and the marker
    // (a marker added on its own would be a second, bare event in that shared list).
    AnalysisRuns &runs = _runs();
    auto found = std::make_shared<Event>(event);
    if (event.video_id == runs.live_video_id)
        runs.live_events.push_back(found);
    if (!current_video || event.video_id != current_video->id)
        return;
    events_pane_->add_event(found);
    // Its detections wait for its own picture: drawn now they would be over an earlier one.
    runs.preview.event_found(event.frame, event.metadata);
}

void MainWindow::_begin_live_events(const std::string &video_id)
{
    AnalysisRuns &runs = _runs();
    runs.live_video_id = video_id;
    runs.live_events.clear();
}

const std::vector<EventPtr> *MainWindow::_live_events_of(const std::string &video_id) const
{
    if (!analysis_runs_ || analysis_runs_->live_video_id.empty() ||
        analysis_runs_->live_video_id != video_id)
        return nullptr;
    return &analysis_runs_->live_events;
}

void MainWindow::_end_live_events()
{
    _begin_live_events({});
}

void MainWindow::_show_run_video_status(const std::string &video_id)
{
    if (!project)
        return;
    // The tree keeps its items (and the selection, so the panes are not refilled): only the
    // video's name and the events count change.
    if (const VideoPtr video = project->get_video(video_id))
        project_pane_->update_video_status(*video);
    project_pane_->update_event_count();
    // The events pane and the graph show what the case now holds for the video shown.
    if (current_video && current_video->id == video_id)
        _show_video_events(current_video);
}

void MainWindow::stop_runs_of_removed_videos()
{
    if (!project)
        return;
    if (const auto &running = _analysis_controller->current_video();
        running && !project->get_video(running->id) && _analysis_controller->is_running()) {
        logger()->info("Video '{}' left the case during its run: the run is stopped",
                       running->name);
        _analysis_controller->stop_analysis();
    }
    for (const VideoFile &queued : _job_queue->queued_videos())
        if (!project->get_video(queued.id))
            _job_queue->remove_video(queued.id);
}

void MainWindow::_on_analysis_event(const Event &event)
{
    logger()->debug("Event detected at frame {}: {}", event.frame, event.type);
    _show_found_event(event);
}

void MainWindow::_end_run_controls()
{
    _set_running_controls(false);
    run_progress_->end();
    video_player_->clear_detection_overlay();
    _runs().preview.reset();
    if (video_player_->is_video_loaded())
        video_player_->refresh_reader();
    // The last preview picture must not stay on screen under the position's frame number.
    video_player_->end_analysis_pictures();
}

void MainWindow::_on_analysis_completed(const std::vector<Event> &events)
{
    AnalysisRuns &runs = _runs();
    const std::string video_id = runs.single_video_id;
    runs.single_video_id.clear();
    _end_live_events();
    // A stopped run also ends here, with nothing: its stop was already reported.
    if (runs.stopped) {
        runs.stopped = false;
        // The stop discarded the video's results: the tree's count and the panes now say so.
        _show_run_video_status(std::exchange(runs.stopped_video_id, {}));
        return;
    }
    const int count = int(events.size());
    logger()->info("Analysis complete: {} events detected", count);
    _end_run_controls();
    _show_status(tr("Analysis complete: %1 events found").arg(count));
    // The controller filed the events under the run's own video, whichever is shown now.
    _show_run_video_status(video_id);
    if (current_video && current_video->id == video_id)
        hotframes_graph_->set_analysis_complete(true);
    if (project)
        update_title();
    // The run's summary says what the events rest on: a damaged file, settings that keep an
    // area from ever firing.
    const AnalysisRunSummary &summary = _analysis_controller->last_summary();
    if (summary.damage.empty() && summary.warnings.empty()) {
        QMessageBox::information(
            this, tr("Analysis Complete"),
            tr("Analysis completed successfully.\n\nEvents detected: %1").arg(count));
        return;
    }
    QString text = tr("Analysis completed.\n\nEvents detected: %1").arg(count);
    if (!summary.damage.empty()) {
        _show_status(tr("Analysis complete: %1 events found; the file is damaged").arg(count));
        text += tr("\n\nThe file is damaged: %1. The events were looked for in the pictures "
                   "that could be read.")
                    .arg(q(summary.damage));
    }
    for (const std::string &warning : summary.warnings)
        text += QStringLiteral("\n\n") + tr("Warning: %1").arg(q(warning));
    QMessageBox::warning(this, tr("Analysis Complete"), text);
}

void MainWindow::_on_analysis_failed(const QString &video_id, const QString &error)
{
    AnalysisRuns &runs = _runs();
    runs.single_video_id.clear();
    _end_live_events();
    logger()->error("Analysis failed: {}", error.toStdString());
    _end_run_controls();
    _show_status(tr("Analysis failed: %1").arg(error));
    // Nothing was stored: the pane and the graph go back to the video's earlier results.
    _show_run_video_status(video_id.toStdString());
    const VideoPtr video = project ? project->get_video(video_id.toStdString()) : nullptr;
    const QString name = video ? q(video->name) : video_id;
    QMessageBox::critical(this, tr("Analysis Failed"),
                          tr("The analysis of '%1' failed:\n\n%2\n\nNothing was stored: the "
                             "video keeps its earlier results.")
                              .arg(name, error));
}

void MainWindow::_on_analysis_stopped()
{
    logger()->info("Analysis stopped by user");
    AnalysisRuns &runs = _runs();
    runs.stopped = true;
    runs.stopped_video_id = std::exchange(runs.single_video_id, {});
    _end_live_events();
    _end_run_controls();
    // Nothing of the stopped run is shown: its events were only listed as found.
    events_pane_->clear();
    hotframes_graph_->clear_events();
    _show_status(tr("Analysis stopped - partial results discarded"));
}

void MainWindow::_on_analysis_error(const QString &error)
{
    logger()->error("Analysis error: {}", error.toStdString());
    _end_run_controls();
    _show_status(tr("Analysis error: %1").arg(error));
    QMessageBox::critical(this, tr("Analysis Error"),
                          tr("An error occurred during analysis:\n\n%1").arg(error));
}

// ---- Batch reports --------------------------------------------------------------------------

void MainWindow::_on_job_started(const QString &video_id, int job_number, int job_count)
{
    AnalysisRuns &runs = _runs();
    // The job's events arrive with its result, when its process ends.
    if (current_video && q(current_video->id) == video_id) {
        events_pane_->clear();
        hotframes_graph_->clear_events();
    }
    if (runs.dialog)
        runs.dialog->set_current_video(video_id);
    if (runs.batch_uses_detector[video_id.toStdString()])
        _show_status(tr("Analyzing video %1/%2 \u2014 please wait while preparing analytics "
                        "(loading the object detector)...")
                         .arg(job_number)
                         .arg(job_count));
    else
        _show_status(tr("Analyzing video %1/%2...").arg(job_number).arg(job_count));
}

void MainWindow::_on_job_completed(const QString &video_id, int events, const QString &notes)
{
    if (AnalysisProgressDialog *dialog = _runs().dialog)
        dialog->set_video_complete(video_id, events, notes);
    _show_run_video_status(video_id.toStdString());
}

void MainWindow::_on_job_failed(const QString &video_id, const QString &error)
{
    logger()->error("Analysis of video {} failed: {}", video_id.toStdString(), error.toStdString());
    if (AnalysisProgressDialog *dialog = _runs().dialog)
        dialog->set_video_error(video_id, error);
    _show_run_video_status(video_id.toStdString());
}

void MainWindow::_on_job_skipped(const QString &video_id, const QString &reason)
{
    if (AnalysisProgressDialog *dialog = _runs().dialog)
        dialog->set_video_skipped(video_id, reason);
}

void MainWindow::_on_batch_progress(const QString &video_id, double percent, int events)
{
    if (AnalysisProgressDialog *dialog = _runs().dialog)
        dialog->update_video_progress(video_id, percent, events);
}

void MainWindow::_on_all_jobs_completed(int total_events)
{
    AnalysisRuns &runs = _runs();
    const int failed = _job_queue->failed();
    const int skipped = _job_queue->skipped() + runs.batch_set_aside;
    if (runs.dialog)
        runs.dialog->set_all_complete(_job_queue->succeeded(), failed, skipped);
    _end_run_controls();
    if (project)
        update_title();
    if (failed > 0)
        _show_status(tr("Analysis finished with errors: %1 of %2 video(s) failed, %3 total events "
                        "found")
                         .arg(failed)
                         .arg(_job_queue->succeeded() + failed + _job_queue->skipped())
                         .arg(total_events));
    else
        _show_status(tr("Analysis complete: %1 total events found").arg(total_events));
    runs.disconnect_batch();
}

void MainWindow::_cancel_batch()
{
    AnalysisRuns &runs = _runs();
    // The videos still queued: after a stop command the queue holds none, and the videos the
    // batch finished keep their events.
    std::vector<std::string> ids;
    for (const VideoFile &video : _job_queue->queued_videos())
        ids.push_back(video.id);
    _job_queue->stop_queue();
    if (runs.dialog) {
        runs.dialog->close();
        runs.dialog = nullptr;
    }
    if (project) {
        for (const std::string &id : ids) {
            // The files go on a worker: a batch can leave many thousands.
            delete_thumbnails_in_background(discard_analysis_results(*project, id, {}, true));
            if (const VideoPtr video = project->get_video(id))
                project_pane_->update_video_status(*video);
        }
        logger()->info("Cleared events for {} videos due to cancellation", ids.size());
        project_pane_->update_event_count();
        update_title();
    }
    _end_live_events();
    events_pane_->clear();
    runs.disconnect_batch();
    if (!_job_queue->is_running()) {
        _end_run_controls();
        _show_status(tr("Analysis cancelled - partial results discarded"));
        return;
    }
    // The analyses under way end their runs on SIGTERM; until the last has, no other starts.
    _show_status(tr("Cancelling the analysis..."));
    connect(
        _job_queue, &AnalysisJobQueue::queue_stopped, this,
        [this] {
            _end_run_controls();
            _show_status(tr("Analysis cancelled - partial results discarded"));
        },
        Qt::SingleShotConnection);
}

} // namespace casemire::ui
