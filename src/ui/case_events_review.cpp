/*
 * Ties the case-wide list to the main window: it opens the list's window, rebuilds the list when
 * the case has changed, and carries out what is asked for a row. Requests arrive as indices into
 * the current list's rows, are checked against its size, and lead from there to the video and its
 * tracks. Stills and clips are made in the background from values copied beforehand. When one
 * succeeds, its custody record is written only if the open case has the same file path as at the
 * start, because the user may have switched cases meanwhile.
 */
#include "ui/case_events_review.h"

#include <algorithm>

#include <fmt/format.h>

#include <QAction>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMenu>
#include <QStatusBar>
#include <QtConcurrent/QtConcurrent>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "analysis/run_tracking.h"
#include "core/custody_log.h"
#include "core/wall_clock.h"
#include "enhancement/image_exporter.h"
#include "enhancement/video_frames.h"
#include "export/track_overlay.h"
#include "ui/case_events_window.h"
#include "ui/clip_export_job.h"
#include "ui/file_paths.h"
#include "ui/main_window.h"
#include "ui/video_player.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    static auto l = logging::get_logger("ui.case_events");
    return l;
}

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// What a track still was made of, for its sidecar and the case log: the track, every position
// it was seen at (picture, own time, feet), and where the track came from.
Json track_still_step(const Track &track, const VideoTracks &of)
{
    Json positions = Json::array();
    for (std::size_t i = 0; i < track.points.size(); ++i) {
        const TrackPoint &p = track.points[i];
        const auto foot = p.box.foot();
        // Positions are numbered from 1 in the order of the track's points, so the number is not
        // the frame: a track first seen at frame 120 has number 1 there.
        positions.push_back(
            {{"number", i + 1},
             {"frame", p.frame},
             {"seconds", p.seconds},
             {"foot", Json::array({foot[0], foot[1]})},
             {"box", Json::array({p.box.left, p.box.top, p.box.right, p.box.bottom})},
             {"confidence", p.confidence}});
    }
    return {{"step", "track_positions"},
            {"track_id", track.id},
            {"track", track.label()},
            {"class", track.class_name},
            {"first_frame", track.first_frame()},
            {"last_frame", track.last_frame()},
            {"positions", positions},
            {"tracks_from", of.source}};
}

// Its implicit moves are those of QString and nlohmann::json, which throw nothing; the check
// cannot see that through the JSON library's assertions.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct StillOutcome
{
    // Starts as a failure, so an early return needs to fill in only the message. The record is
    // filled on success alone.
    bool ok = false;
    QString message;
    Json record;
};

} // namespace

CaseEventsReview::CaseEventsReview(MainWindow *window, QMenu *menu)
    : QObject(window)
    , window_(window)
{
    action_ = menu->addAction(tr("Case &Events..."), this, &CaseEventsReview::show_window);
    action_->setShortcut(QKeySequence(tr("Ctrl+Shift+E")));
    // The window shows one case: another case closes it.
    connect(window_, &MainWindow::project_changed, this, [this] {
        // The list goes before the window is closed: the event filter refreshes only while there
        // is a list, so an activation during closing cannot build one from the newly opened case.
        list_.reset();
        if (events_window_)
            events_window_->close();
    });
    // The paths belong to the video they were shown with, whatever file another video shares.
    connect(window_, &MainWindow::video_selected, this, [this](const VideoPtr &video) {
        // Selecting the same video again keeps its paths. No video at all counts as a different
        // one and clears them.
        if (!overlay_video_.empty() && (!video || video->id != overlay_video_)) {
            overlay_video_.clear();
            window_->video_player()->clear_track_overlay();
        }
    });
    // Runs add incidents and tracks: the list follows when it is shown.
    const auto changed = [this] {
        // A window that is closed or hidden costs nothing when runs end; show_window compares the
        // case's signature when it is asked for.
        if (events_window_ && events_window_->isVisible())
            refresh();
    };
    if (window_->analysis_controller())
        connect(window_->analysis_controller(), &AnalysisController::analysis_completed, this,
                changed);
    if (window_->job_queue())
        connect(window_->job_queue(), &AnalysisJobQueue::all_jobs_completed, this, changed);
}

CaseEventsReview::~CaseEventsReview() = default;

CaseEventsWindow *CaseEventsReview::events_window() const
{
    return events_window_;
}

void CaseEventsReview::_status(const QString &message)
{
    // The timeout is in milliseconds, so a message stays for 8 seconds unless another replaces it.
    window_->statusBar()->showMessage(message, 8000);
}

void CaseEventsReview::show_window()
{
    if (!window_->current_project()) {
        _status(tr("Open a case first."));
        return;
    }
    if (!events_window_) {
        events_window_ = new CaseEventsWindow(window_);
        // Closing destroys the window and the QPointer then becomes null, so the next request
        // makes a new one. That is why the connections sit inside this branch: they are made once
        // for each window, and a second request while it is open only brings it forward.
        events_window_->setAttribute(Qt::WA_DeleteOnClose);
        connect(events_window_, &CaseEventsWindow::show_requested, this,
                &CaseEventsReview::show_row);
        // The signal carries just the row. The lambda leaves the path empty, so the user is asked
        // for a file, and passes no callback; the clip request below does the same.
        connect(events_window_, &CaseEventsWindow::still_requested, this,
                [this](int row) { export_track_still(row); });
        connect(events_window_, &CaseEventsWindow::clip_requested, this,
                [this](int row) { export_row_clip(row); });
        connect(events_window_, &CaseEventsWindow::incident_settings_chosen, this,
                &CaseEventsReview::apply_incident_settings);
        // Back to the window after changing the case elsewhere (an import, a clock, a view):
        // the list is made again from the case.
        events_window_->installEventFilter(this);
    }
    refresh();
    events_window_->show();
    events_window_->raise();
    events_window_->activateWindow();
}

bool CaseEventsReview::eventFilter(QObject *watched, QEvent *event)
{
    // Without a list there is nothing to bring up to date, as after a change of case. The event is
    // passed on to the base class, so the window still gets its activation.
    if (watched == events_window_ && event->type() == QEvent::WindowActivate && list_)
        refresh();
    return QObject::eventFilter(watched, event);
}

// Records are compared by address and not by content, which keeps this cheap enough to run at each
// activation of the window. The text is meant only for comparison within one run of the program,
// since addresses differ between runs.
std::string CaseEventsReview::case_signature(const Project &project)
{
    // Runs and imports replace a video's events and its tracks (new records); clocks, views and
    // the incident settings are small enough to compare whole.
    std::string out = fmt::format(
        "{} {} {} {}|", project.videos.size(), project.events.size(),
        static_cast<const void *>(project.events.empty() ? nullptr : project.events.front().get()),
        static_cast<const void *>(project.events.empty() ? nullptr : project.events.back().get()));
    for (const auto &[id, tracks] : project.tracks)
        out += fmt::format("{}:{} ", id, static_cast<const void *>(tracks.get()));
    for (const auto &view : project.views) {
        out += "|" + view->name;
        for (const auto &v : view->video_ids)
            out += " " + v;
    }
    // A key that is not in the settings adds nothing, so storing it for the first time changes the
    // signature too.
    for (const char *key : {WALL_CLOCK_SETTINGS_KEY, INCIDENT_SETTINGS_KEY})
        if (const auto it = project.settings.find(key); it != project.settings.end())
            out += "|" + it->dump();
    return out;
}

void CaseEventsReview::refresh()
{
    const auto &project = window_->current_project();
    if (!project || !events_window_)
        return;
    const std::string now = case_signature(*project);
    // Equal signatures skip the costly build. The test for a list lets callers force a rebuild by
    // resetting it first, even if the signature has not changed.
    if (list_ && now == signature_)
        return;
    signature_ = now;
    list_ = std::make_shared<const CaseEventList>(CaseEventList::build(*project));
    events_window_->set_list(list_, case_clock_zone(*project));
    events_window_->set_incident_settings(case_incident_settings(*project));
}

bool CaseEventsReview::apply_incident_settings(const IncidentSettings &settings)
{
    const auto &project = window_->current_project();
    if (!project)
        return false;
    // Settings are returned even for a case that has none stored. Choosing those same values then
    // still goes on, so that they are written into the case and logged; only values already stored
    // and equal are turned away.
    if (case_incident_settings(*project) == settings &&
        project->settings.contains(INCIDENT_SETTINGS_KEY)) {
        _status(tr("These are the incident settings in force."));
        return false;
    }
    // Stored before the loop, because remake_incidents is handed the case and a video id but not
    // the settings.
    project->settings[INCIDENT_SETTINGS_KEY] = settings.to_json();
    project->is_modified = true;
    int videos = 0;
    std::size_t incidents = 0;
    for (const auto &[id, tracks] : project->tracks) {
        // Only videos whose incidents were really made again are counted. The number of incidents
        // is read from the case after the call, so it is the new one that reaches the log and the
        // status bar.
        if (remake_incidents(*project, id)) {
            ++videos;
            incidents += project->tracks.at(id)->incidents.size();
        }
    }
    window_->record_custody(custody_action::INCIDENT_SETTINGS_SET,
                            {{"min_length_s", settings.min_length_s},
                             {"merge_gap_s", settings.merge_gap_s},
                             {"videos", videos},
                             {"incidents", incidents}});
    window_->update_title();
    // Dropping the list makes refresh build it again whatever the signature says.
    list_.reset();
    refresh();
    _status(tr("Incidents made again for %1 videos: %2 incidents").arg(videos).arg(incidents));
    return true;
}

// Returns copies, so the player and the background exports do not depend on the list staying
// alive.
std::vector<Track> CaseEventsReview::_tracks_of(const CaseRow &row) const
{
    std::vector<Track> out;
    if (!list_)
        return out;
    for (const int t : row.tracks) {
        // A row refers to tracks by their place in the list's track table, and that table holds
        // the number of the track's own row. Track 3 whose entry says row 12 is thus read from
        // rows()[12]. A row that yields no track is left out.
        const CaseRow &own = list_->rows()[list_->tracks()[t].row];
        if (const Track *track = own.track())
            out.push_back(*track);
    }
    return out;
}

void CaseEventsReview::show_row(int list_row)
{
    const auto &project = window_->current_project();
    if (!project || !list_ || list_row < 0 || list_row >= static_cast<int>(list_->rows().size()))
        return;
    const CaseRow &row = list_->rows()[list_row];
    const VideoPtr video = project->get_video(row.video_id);
    // The video is opened before overlay_video_ is set. Selecting a video clears the overlay of
    // another one, and with the new id already stored the old paths would be taken for the new
    // video's.
    if (!video || !window_->show_video_at(row.video_id, static_cast<int>(row.frame))) {
        _status(tr("That video is no longer in the case."));
        return;
    }
    const std::vector<Track> tracks = _tracks_of(row);
    overlay_video_ = row.video_id;
    window_->video_player()->set_track_overlay(q(video->path), tracks);
    if (!tracks.empty())
        _status(tr("Showing the paths of %n track(s) over the pictures they cover", nullptr,
                   static_cast<int>(tracks.size())));
}

// The callback is told of failures and of the finished export. It is not called when there is no
// case or list, when the row is out of range, or when the user dismisses the file dialog.
void CaseEventsReview::export_track_still(int list_row, const QString &path,
                                          std::function<void(bool, const QString &)> done)
{
    const auto &project = window_->current_project();
    if (!project || !list_ || list_row < 0 || list_row >= static_cast<int>(list_->rows().size()))
        return;
    const CaseRow &row = list_->rows()[list_row];
    const std::vector<Track> tracks = _tracks_of(row);
    const VideoPtr video = project->get_video(row.video_id);
    // Captures by reference, so it may be used only while this function runs; the background work
    // reports through the watcher instead.
    const auto fail = [&](const QString &message) {
        _status(message);
        if (done)
            done(false, message);
    };
    if (tracks.empty() || !video) {
        fail(tr("This row has no track to make a still of."));
        return;
    }
    if (!is_regular_file(video->path)) {
        fail(tr("Video file not found: %1").arg(q(video->path)));
        return;
    }
    // An incident or event row may have several tracks, and the still shows the first. The lambdas
    // below capture it by value, which copies the track itself although this is a reference.
    const Track &track = tracks.front();
    QString output = path;
    if (output.isEmpty()) {
        const auto exports = project->exports_dir();
        // For yard.mp4, track number 3 and first frame 120 the suggestion is
        // yard_track3_frame120.png, in the case's export folder or, without one, in the home
        // folder.
        const QString suggested =
            QDir(exports ? q(*exports) : QDir::homePath())
                .filePath(q(fmt::format("{}_track{}_frame{}.png",
                                        QFileInfo(q(video->path)).completeBaseName().toStdString(),
                                        track.number, track.first_frame())));
        output = QFileDialog::getSaveFileName(
            events_window_ ? static_cast<QWidget *>(events_window_) : window_,
            tr("Export Track Still"), suggested, tr("PNG Image (*.png)"), nullptr,
            QFileDialog::DontUseNativeDialog);
        if (output.isEmpty())
            return;
    }
    // Everything the worker needs is copied out here, on the interface thread, so that it never
    // touches the project, which may be changed or closed while it runs.
    const Json step = track_still_step(track, *project->tracks.at(row.video_id));
    const std::string case_file = project->file_path.value_or(std::string());
    const std::string video_path = video->path;
    const std::string video_id = video->id;
    const std::string out_path = output.toStdString();
    // Raised only after the last early return, so each increase is matched by the decrease in the
    // finished handler.
    ++busy_;
    auto *watcher = new QFutureWatcher<StillOutcome>(this);
    // Connected before the future is set, so that even a very quick job cannot finish unnoticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done, case_file, track] {
        const StillOutcome outcome = watcher->result();
        watcher->deleteLater();
        --busy_;
        const auto &project = window_->current_project();
        if (outcome.ok && project && project->file_path.value_or("") == case_file)
            window_->record_custody(custody_action::STILL_EXPORTED, outcome.record);
        if (!outcome.ok)
            logger()->warn("{}", outcome.message.toStdString());
        _status(outcome.message);
        if (done)
            done(outcome.ok, outcome.message);
    });
    // Decoding the picture, encoding and writing it, and reading the case log for the source's
    // fingerprint all happen off the interface thread.
    watcher->setFuture(QtConcurrent::run([=]() -> StillOutcome {
        StillOutcome outcome;
        const CollectedVideoFrames read =
            collect_video_frames({video_path, {static_cast<int>(track.first_frame())}});
        if (read.frames.empty()) {
            outcome.message = tr("Cannot read frame %1 of %2%3")
                                  .arg(track.first_frame())
                                  .arg(q(video_path))
                                  .arg(read.error.empty() ? QString() : q(": " + read.error));
            return outcome;
        }
        const CollectedFrame &picture = read.frames.front();
        SourceInfo info;
        info.video_path = video_path;
        // Frame number and time are those of the picture actually delivered, not of the one asked
        // for, so the record describes what is in the still.
        info.frame_number = picture.frame_number;
        info.timestamp = picture.seconds;
        info.frames = {{picture.frame_number, picture.seconds}};
        info.steps = Json::array({step});
        // A case that was never saved has no file path and so no log to look in. There, or when
        // the log has no fingerprint for this video, the source hash stays unset and the still is
        // written all the same.
        if (!case_file.empty())
            if (const auto print =
                    CustodyLog::for_project(case_file).latest_fingerprint(video_path, video_id))
                info.source_sha256 = print->sha256;
        ExportOptions options;
        options.custom_metadata["kind"] = "track still";
        ImageExporter exporter;
        // Success needs both the written image and the exporter's account of it, because the
        // custody record below is built from that account.
        if (!exporter.export_image(track_still(picture.image, track), out_path, options,
                                   std::nullopt, info) ||
            !exporter.last_export()) {
            outcome.message = tr("The track still could not be written: %1").arg(q(out_path));
            return outcome;
        }
        outcome.ok = true;
        outcome.record = still_export_record(*exporter.last_export(), info);
        // These fields are added to the general still record so that the log tells which track of
        // which video the still shows.
        outcome.record["kind"] = "track_still";
        outcome.record["video_id"] = video_id;
        outcome.record["track_id"] = track.id;
        outcome.record["track"] = track.label();
        outcome.message = tr("Track still written: %1").arg(q(exporter.last_export()->image_path));
        return outcome;
    }));
}

// Unlike the still, a clip does not need a track: a row without one is exported with no paths. The
// callback stays silent in the same cases as there.
void CaseEventsReview::export_row_clip(int list_row, const QString &path,
                                       std::function<void(bool, const QString &)> done)
{
    const auto &project = window_->current_project();
    if (!project || !list_ || list_row < 0 || list_row >= static_cast<int>(list_->rows().size()))
        return;
    const CaseRow &row = list_->rows()[list_row];
    const VideoPtr video = project->get_video(row.video_id);
    const auto fail = [&](const QString &message) {
        _status(message);
        if (done)
            done(false, message);
    };
    if (!video || !is_regular_file(video->path)) {
        fail(tr("Video file not found: %1").arg(video ? q(video->path) : QString()));
        return;
    }
    QString output = path;
    if (output.isEmpty()) {
        const auto exports = project->exports_dir();
        const QString suggested =
            QDir(exports ? q(*exports) : QDir::homePath())
                .filePath(q(fmt::format("{}_frames{}-{}.mp4",
                                        QFileInfo(q(video->path)).completeBaseName().toStdString(),
                                        row.frame, row.end_frame)));
        output = QFileDialog::getSaveFileName(
            events_window_ ? static_cast<QWidget *>(events_window_) : window_, tr("Export Clip"),
            suggested, tr("MP4 Video (*.mp4)"), nullptr, QFileDialog::DontUseNativeDialog);
        if (output.isEmpty())
            return;
    }
    ClipJobItem item;
    item.request.source_path = video->path;
    item.request.output_path = output.toStdString();
    // An event has one picture, so the clip is asked for as a window around that frame. Incidents
    // and tracks bring their own first and last frames.
    if (row.kind == CaseRowKind::Event) {
        item.request.around = ClipWindow{row.frame, 1.0, 4.0};
        item.event_id = row.event ? row.event->id : std::string();
    } else {
        item.request.start_frame = row.frame;
        item.request.end_frame = row.end_frame;
    }
    item.event_frame = row.frame;
    // A rate that is zero or negative is handed on as 0.0, so no negative value reaches the
    // request.
    item.request.source_fps = video->fps > 0 ? video->fps : 0.0;
    item.request.width = static_cast<int>(video->resolution[0]);
    item.request.height = static_cast<int>(video->resolution[1]);
    ClipOverlay overlay;
    auto found = std::make_shared<DetectionsByFrame>();
    // Detections are grouped by frame, so two events at frame 40 become two entries under key 40.
    // The whole video's events are taken, not just those within the clip; events without metadata
    // are left out.
    for (const EventPtr &e : project->get_events_for_video(video->id))
        if (e->metadata.is_object() && !e->metadata.empty())
            (*found)[e->frame].push_back(e->metadata);
    overlay.detections = std::move(found);
    overlay.tracks = std::make_shared<const std::vector<Track>>(_tracks_of(row));
    overlay.source_name = QFileInfo(q(video->path)).fileName().toStdString();
    overlay.case_name = project->name;
    item.request.overlay = std::move(overlay);

    // The case path and video identity are fixed now, for the job and for the handler below, as
    // another case may be open by the time it ends.
    const ClipJobSource source{project->file_path.value_or(std::string()), video->path, video->id};
    auto *job = new ClipExportJob({item}, source, this);
    ++busy_;
    _status(tr("Exporting clip of frames %1 to %2...").arg(row.frame).arg(row.end_frame));
    // The job holds one item, so the index the signal brings is not needed.
    connect(job, &ClipExportJob::item_finished, this,
            [this, source, done](int, const ClipJobOutcome &outcome) {
                const auto &project = window_->current_project();
                QString message;
                if (outcome.result.success) {
                    if (project && project->file_path.value_or("") == source.case_file)
                        window_->record_custody(
                            custody_action::CLIP_EXPORTED,
                            clip_export_details(outcome, source.video_id, source.video_path));
                    message = tr("Clip written: %1").arg(q(outcome.result.output_path));
                } else {
                    // Cancelling has its own message but is otherwise treated as a failure: it is
                    // logged as a warning, reported as false, and leaves no custody record.
                    message = outcome.result.cancelled
                                  ? tr("Clip export cancelled")
                                  : tr("Clip export failed: %1").arg(q(outcome.result.error));
                    logger()->warn("{}", message.toStdString());
                }
                _status(message);
                if (done)
                    done(outcome.result.success, message);
            });
    // The count falls when the job as a whole ends, not with its item. The job is the sender of
    // this signal, so it is deleted later from the event loop and not in the middle of its own
    // call.
    connect(job, &ClipExportJob::finished, this, [this, job](bool) {
        --busy_;
        job->deleteLater();
    });
    job->start();
}

} // namespace casemire::ui
