// Events and clip export: the events pane and the hot-frames graph follow the current video and
// share one list of its events; selecting an event seeks the player and draws its detections;
// edits mark the case modified; chosen events are cut out as clips in the background, each
// recorded in the case log.

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/custody_log.h"
#include "export/clip_exporter.h"
#include "ui/clip_export_job.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/file_paths.h"
#include "ui/hotframes_graph.h"
#include "ui/main_window.h"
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

bool has_metadata(const Event &event)
{
    return (event.metadata.is_object() || event.metadata.is_array()) && !event.metadata.empty();
}

// Steps of the progress bar over one clip.
constexpr int PROGRESS_STEPS = 1000;

} // namespace

// What the window keeps for reviewing events: the clip export under way and its progress window.
class MainWindow::EventReview : public QObject
{
public:
    explicit EventReview(MainWindow *window)
        : QObject(window)
    {
    }

    QPointer<ClipExportJob> job;
    QPointer<QDialog> progress;
    QLabel *progress_label = nullptr;
    QProgressBar *progress_bar = nullptr;
    // The export under way: one clip or a batch into a folder.
    bool batch = false;
    QString directory;
    int succeeded = 0;
    int failed = 0;
    std::vector<ClipJobOutcome> outcomes;
    // The case log of the case the export started in (the case may be replaced meanwhile).
    std::string case_file;
    std::string source_video_id;
    std::string source_path;
    const Project *case_shown = nullptr;
};

void MainWindow::_connect_event_signals()
{
    event_review_ = new EventReview(this);
    // One list of events for both: the graph draws what the pane holds.
    hotframes_graph_->set_model(events_pane_->model());

    // An event's detections are drawn over its own picture only: the player shows them when
    // that picture is on screen and takes them away at the next one.
    const auto show_detections_of = [this](const EventPtr &event) {
        if (event && events_pane_->show_detections_enabled() && has_metadata(*event))
            video_player_->set_detection_overlay_for_frame(event->metadata,
                                                           static_cast<int>(event->frame));
        else
            video_player_->clear_detection_overlay();
    };
    connect(events_pane_, &EventsPane::event_selected, this,
            [this, show_detections_of](const EventPtr &event) {
                if (!event)
                    return;
                // By its picture number: the number every tool gives the picture it was found on.
                video_player_->seek_to_frame(static_cast<int>(event->frame));
                show_detections_of(event);
            });
    connect(events_pane_, &EventsPane::show_detections_changed, this,
            [this, show_detections_of](bool) {
                show_detections_of(events_pane_->get_selected_event());
            });
    connect(
        events_pane_, &EventsPane::event_about_to_change, this,
        [this](const EventPtr &event) {
            if (project)
                project->before_event_change(*event);
        },
        Qt::DirectConnection);
    connect(events_pane_, &EventsPane::event_modified, this, [this](const EventPtr &event) {
        if (project)
            project->is_modified = true;
        logger()->debug("Event modified: frame {}, flagged={}, reviewed={}", event->frame,
                        event->flagged ? "True" : "False", event->reviewed ? "True" : "False");
    });
    connect(events_pane_, &EventsPane::export_requested, this,
            [this](const std::vector<EventPtr> &events, double before, double after, double fps) {
                export_event_clips(events, before, after, fps);
            });
    connect(hotframes_graph_, &HotFramesGraph::frame_clicked, this,
            [this](int frame) { video_player_->seek_to_frame(frame); });
    connect(video_player_, &VideoPlayerWidget::frame_changed, hotframes_graph_,
            [this](int frame) { hotframes_graph_->set_current_frame(frame); });

    // The pane and the graph follow the current video, and its timing once the player has
    // measured it (these run after the video handlers have stored the measured facts).
    const auto follow_video = [this](const VideoPtr &video) { _show_video_events(video); };
    connect(this, &MainWindow::video_selected, this, follow_video);
    // An opened case empties both once its tree is built, and the tree may have put back the
    // video that was selected before: that video's events are listed once the opening is done.
    connect(this, &MainWindow::project_changed, this, [this, follow_video] {
        QMetaObject::invokeMethod(
            this,
            [this, follow_video] {
                if (current_video)
                    follow_video(current_video);
            },
            Qt::QueuedConnection);
    });
    const auto timing_measured = [this] {
        if (!current_video || !project)
            return;
        const auto shown = video_player_->video_path();
        if (!shown || !_player_shows(*current_video, *shown))
            return;
        const VideoFile &video = *current_video;
        events_pane_->set_fps(video.fps, video.duration, video.total_frames);
        if (video.total_frames > 0) {
            hotframes_graph_->set_events(events_pane_->model()->events(), video.duration, video.fps,
                                         video.total_frames);
            if (video.analyzed && !_live_events_of(video.id))
                hotframes_graph_->set_analysis_complete(true);
        }
    };
    connect(video_player_, &VideoPlayerWidget::video_loaded, this, timing_measured);
    connect(video_player_, &VideoPlayerWidget::frame_count_updated, this, timing_measured);
    // A clip export belongs to the case it started in.
    connect(this, &MainWindow::project_changed, this, [this] {
        if (event_review_->job && event_review_->case_shown != project.get())
            event_review_->job->cancel();
    });
}

void MainWindow::_show_video_events(const VideoPtr &video)
{
    if (!video || !project) {
        events_pane_->clear();
        hotframes_graph_->clear();
        _show_graph_idle_text();
        return;
    }
    hotframes_graph_->set_idle_text({});
    if (video->fps > 0)
        events_pane_->set_fps(video->fps, video->duration, video->total_frames);
    // The video of the run under way shows what that run has found so far: the case holds its
    // earlier results until the run completes.
    const std::vector<EventPtr> *live = _live_events_of(video->id);
    const std::vector<EventPtr> events = live ? *live : project->get_events_for_video(video->id);
    events_pane_->set_events(events);
    if (video->total_frames > 0) {
        hotframes_graph_->set_events(events, video->duration, video->fps, video->total_frames);
        // Shaded as far as it was analysed: all of an analysed video, none of another, and the
        // run's own progress (from its next report) for the video of the run under way.
        hotframes_graph_->set_processed_frame(video->analyzed && !live ? video->total_frames : 0);
    } else {
        hotframes_graph_->clear_timeline();
    }
}

void MainWindow::_show_graph_idle_text()
{
    // A view shows a member's picture as its backdrop, but its events are each video's own.
    hotframes_graph_->set_idle_text(
        current_view && !current_video
            ? tr("View '%1': select one of its videos to see its events").arg(q(current_view->name))
            : QString());
}

// ---- Events found by a run ----------------------------------------------------------------------

void MainWindow::add_found_event(const EventPtr &event)
{
    if (!event || !project)
        return;
    project->add_event(event);
    if (current_video && event->video_id == current_video->id)
        events_pane_->add_event(event);
}

void MainWindow::show_analysis_progress(const std::string &video_id, std::int64_t frame)
{
    if (current_video && current_video->id == video_id)
        hotframes_graph_->set_processed_frame(frame);
}

// ---- Clip export --------------------------------------------------------------------------------

bool MainWindow::is_exporting_clips() const
{
    return event_review_ && event_review_->job && event_review_->job->is_running();
}

QDialog *MainWindow::clip_export_progress() const
{
    return event_review_ ? event_review_->progress.data() : nullptr;
}

void MainWindow::export_event_clips(const std::vector<EventPtr> &events, double seconds_before,
                                    double seconds_after, double fps)
{
    if (events.empty() || !project || !current_video) {
        _show_status(tr("No events or video selected for export"));
        return;
    }
    const VideoFile &video = *current_video;
    const QString source = q(video.path);
    if (!is_regular_file(video.path)) {
        QMessageBox::warning(this, tr("Export Failed"),
                             tr("Video file not found:\n%1").arg(source));
        return;
    }
    if (is_exporting_clips()) {
        _show_status(tr("A clip export is already running"));
        return;
    }
    const int width = static_cast<int>(video.resolution[0]);
    const int height = static_cast<int>(video.resolution[1]);
    // Evidence goes into the case's exports folder unless the user chooses otherwise.
    const std::optional<std::string> exports = project->exports_dir();
    const QString start_dir = exports ? q(*exports) : QDir::homePath();
    const std::string video_name = QFileInfo(q(video.path)).fileName().toStdString();

    // What the analysis found on each picture of the video: a clip's overlay boxes the pictures
    // the detections were found on, and no other picture.
    std::shared_ptr<const DetectionsByFrame> detections;
    if (events_pane_->burn_in_overlays_enabled()) {
        auto found = std::make_shared<DetectionsByFrame>();
        for (const EventPtr &e : project->get_events_for_video(video.id))
            if (has_metadata(*e))
                (*found)[e->frame].push_back(e->metadata);
        detections = std::move(found);
    }
    const auto request_for = [&](const Event &event, const QString &output) {
        ClipJobItem item;
        item.request.source_path = video.path;
        item.request.output_path = output.toStdString();
        // The range is measured on the pictures' own times, against the file's frame index, on
        // the export's thread.
        item.request.around = ClipWindow{event.frame, seconds_before, seconds_after};
        item.request.fps = fps;
        item.request.source_fps = video.fps > 0 ? video.fps : 0.0;
        item.request.width = width;
        item.request.height = height;
        if (detections) {
            ClipOverlay overlay;
            overlay.detections = detections;
            overlay.source_name = QFileInfo(source).fileName().toStdString();
            overlay.case_name = project->name;
            item.request.overlay = overlay;
        }
        item.event_frame = event.frame;
        item.event_id = event.id;
        return item;
    };

    std::vector<ClipJobItem> items;
    EventReview &r = *event_review_;
    if (events.size() == 1) {
        const Event &event = *events.front();
        const QString suggested =
            QDir(start_dir).filePath(q(default_clip_filename(video_name, event.frame)));
        const QString output = QFileDialog::getSaveFileName(
            this, tr("Export Event Clip"), suggested, tr("MP4 Video (*.mp4);;All Files (*)"),
            nullptr, QFileDialog::DontUseNativeDialog);
        if (output.isEmpty())
            return;
        items.push_back(request_for(event, output));
        r.batch = false;
        _show_status(tr("Exporting clip for frame %1...").arg(event.frame));
    } else {
        const QString directory = QFileDialog::getExistingDirectory(
            this, tr("Select Export Directory"), start_dir,
            QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        if (directory.isEmpty())
            return;
        ClipNameSequence names;
        for (const EventPtr &event : events)
            items.push_back(request_for(
                *event, QDir(directory).filePath(q(names.next(video_name, event->frame)))));
        r.batch = true;
        r.directory = directory;
        _show_status(tr("Exporting %1 clip(s)...").arg(events.size()));
    }
    r.succeeded = 0;
    r.failed = 0;
    r.outcomes.clear();
    r.case_file = project->file_path.value_or(std::string());
    r.source_video_id = video.id;
    r.source_path = video.path;
    r.case_shown = project.get();

    // The progress window does not block the window: review goes on while clips are written.
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("clip_export_progress"));
    dialog->setWindowTitle(tr("Exporting Clips"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinimumWidth(360);
    auto *layout = new QVBoxLayout(dialog);
    r.progress_label = new QLabel(dialog);
    r.progress_bar = new QProgressBar(dialog);
    r.progress_bar->setRange(0, PROGRESS_STEPS);
    auto *cancel = new QPushButton(tr("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cancel_clip_export"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addWidget(r.progress_label);
    layout->addWidget(r.progress_bar);
    layout->addLayout(buttons);
    r.progress = dialog;

    const int count = static_cast<int>(items.size());
    std::vector<QString> names;
    for (const ClipJobItem &item : items)
        names.push_back(QFileInfo(q(item.request.output_path)).fileName());
    const auto show_item = [this, names, count](int index, qint64 written, qint64 total) {
        EventReview &r = *event_review_;
        if (!r.progress)
            return;
        r.progress_label->setText(tr("Clip %1 of %2: %3")
                                      .arg(index + 1)
                                      .arg(count)
                                      .arg(names[static_cast<std::size_t>(index)]));
        const qint64 within = total > 0 ? written * PROGRESS_STEPS / total : 0;
        r.progress_bar->setValue(static_cast<int>((index * PROGRESS_STEPS + within) / count));
    };
    show_item(0, 0, 1);

    auto *job =
        new ClipExportJob(std::move(items), {r.case_file, r.source_path, r.source_video_id}, this);
    r.job = job;
    connect(cancel, &QPushButton::clicked, job, [job, cancel] {
        cancel->setEnabled(false);
        job->cancel();
    });
    connect(dialog, &QDialog::rejected, job, &ClipExportJob::cancel);
    connect(job, &ClipExportJob::progress, this, show_item);
    connect(job, &ClipExportJob::item_finished, this, [this](int, const ClipJobOutcome &outcome) {
        EventReview &r = *event_review_;
        r.outcomes.push_back(outcome);
        const ClipExportResult &result = outcome.result;
        if (result.success) {
            ++r.succeeded;
            const Json details = clip_export_details(outcome, r.source_video_id, r.source_path);
            if (project && project->file_path && *project->file_path == r.case_file)
                record_custody(custody_action::CLIP_EXPORTED, details);
        } else if (!result.cancelled) {
            ++r.failed;
            if (r.batch)
                logger()->warn("Export failed for frame {}: {}", outcome.item.event_frame,
                               result.error);
        }
    });
    connect(job, &ClipExportJob::finished, this, [this, job](bool cancelled) {
        EventReview &r = *event_review_;
        if (r.progress)
            r.progress->close();
        job->deleteLater();
        if (!r.batch) {
            const ClipJobOutcome *outcome = r.outcomes.empty() ? nullptr : &r.outcomes.front();
            if (outcome && outcome->result.success) {
                const QString path = q(outcome->result.output_path);
                _show_status(tr("Exported: %1 (%2 frames)")
                                 .arg(QFileInfo(path).fileName())
                                 .arg(outcome->result.frames_written));
                QMessageBox::information(this, tr("Export Complete"),
                                         tr("Clip saved to:\n%1").arg(path));
            } else if (cancelled || (outcome && outcome->result.cancelled)) {
                _show_status(tr("Export cancelled"));
            } else {
                _show_status(tr("Export failed"));
                QMessageBox::warning(this, tr("Export Failed"),
                                     outcome ? q(outcome->result.error) : tr("Export failed"));
            }
            return;
        }
        QString summary = tr("Exported %1 clip(s)").arg(r.succeeded);
        if (r.failed > 0)
            summary += tr(", %1 failed").arg(r.failed);
        if (cancelled)
            summary += tr(", the rest cancelled");
        _show_status(summary);
        QMessageBox::information(this, tr("Batch Export Complete"),
                                 tr("%1\nDirectory: %2").arg(summary, r.directory));
    });
    dialog->show();
    job->start();
}

} // namespace casemire::ui
