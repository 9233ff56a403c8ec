/*
 * Places a case's videos on a common wall clock and lets the user see, replay or export them
 * there. Setting a clock, building a timeline and writing a mosaic follow one pattern: copy what
 * is needed on the interface thread, raise busy_, work on the thread pool, then lower busy_ back
 * on the interface thread and compare the open case with the one the work began with. _build is
 * the shared step behind both the case timeline and the synchronised review, which differ in the
 * callback they pass. Cancelling goes through shared atomic flags: cancel_ for the case as a
 * whole, and an entry in stops_ for each build or export. A mosaic takes its timeline from the
 * review window, so a review has to be open first.
 */
#include "ui/multicam_review.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QtConcurrent/QtConcurrent>

#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/wall_clock.h"
#include "export/mosaic_exporter.h"
#include "playback/clock_sources.h"
#include "ui/case_timeline.h"
#include "ui/dialogs/video_clock_dialog.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/sync_review_window.h"
#include "ui/video_player.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    // Created on the first call rather than at program start, so it does not depend on the order
    // in which static objects are initialised.
    static auto l = logging::get_logger("ui.multicam_review");
    return l;
}

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// Runs `work` on the thread pool and hands its result to `done` on the interface thread, unless
// `owner` went first.
template<typename Result>
void run_in_background(QObject *owner, std::function<Result()> work,
                       std::function<void(const Result &)> done)
{
    // The watcher is a child of `owner`, and `owner` is also the context of the connection. If
    // `owner` is destroyed first, both go with it and `done` does not run, but `work` carries on
    // in the pool, so it must hold copies or shared pointers and not reach into `owner`.
    auto *watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner, [watcher, done] {
        // The result is copied out before the watcher is given up, so `done` can run a nested
        // event loop, such as a message box, without depending on the watcher still being there.
        const Result result = watcher->result();
        watcher->deleteLater();
        done(result);
    });
    // Started last, after the connection to `finished` is in place, so that even work which ends
    // at once is reported.
    watcher->setFuture(QtConcurrent::run(std::move(work)));
}

// The cameras among `all` whose keys are in `keys` (all of them when `keys` is empty).
std::vector<CaseCamera> cameras_named(const std::vector<CaseCamera> &all,
                                      const std::vector<std::string> &keys)
{
    if (keys.empty())
        return all;
    // The order is that of `all`, not of `keys`; a key given twice adds its camera once, and an
    // unknown key adds nothing. With cameras a, b, c and keys c, x, a the result is a, c.
    std::vector<CaseCamera> out;
    for (const CaseCamera &c : all)
        if (std::find(keys.begin(), keys.end(), c.key) != keys.end())
            out.push_back(c);
    return out;
}

} // namespace

// Adds the menu entries and the context menu, then listens for a change of case. The events pane
// of `window` must exist already, since its list is fetched here. `window` is also the parent, so
// it outlives this object and window_ needs no guard.
MultiCameraReview::MultiCameraReview(MainWindow *window, QMenu *menu)
    : QObject(window)
    , window_(window)
    , cancel_(std::make_shared<std::atomic<bool>>(false))
{
    menu->addSeparator();
    clock_action_ =
        menu->addAction(tr("Set Video &Wall Clock..."), this, &MultiCameraReview::set_wall_clock);
    timeline_action_ =
        menu->addAction(tr("Case &Timeline..."), this, &MultiCameraReview::show_case_timeline);
    timeline_action_->setShortcut(QKeySequence(tr("Ctrl+Shift+T")));
    // No keys and no instant: every camera is asked for, and the review window is left to deal
    // with the missing start position.
    review_action_ = menu->addAction(tr("S&ynchronised Review..."), this,
                                     [this] { show_review({}, std::nullopt); });
    review_action_->setShortcut(QKeySequence(tr("Ctrl+Shift+Y")));
    // The selection is read when the entry is triggered, not when the menu is built. With nothing
    // selected a null event is passed on, which show_event_in_all_cameras answers with a status
    // message.
    event_action_ = menu->addAction(tr("Show Event in &All Cameras"), this, [this] {
        show_event_in_all_cameras(window_->events_pane()->get_selected_event());
    });
    event_action_->setShortcut(QKeySequence(tr("Ctrl+Shift+A")));

    // The events list offers the same from a right click on an event.
    QListView *list = window_->events_pane()->list();
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint &pos) {
        // Tested first so that a right click on the blank area below the rows opens no menu, even
        // while some event is still selected.
        const QModelIndex index = list->indexAt(pos);
        if (!index.isValid())
            return;
        // Held by value from here on: the entry acts on the event that was selected when the menu
        // opened, whatever happens to the selection while it is up.
        const EventPtr event = window_->events_pane()->get_selected_event();
        if (!event)
            return;
        QMenu context;
        context.addAction(tr("Show in All Cameras"), this,
                          [this, event] { show_event_in_all_cameras(event); });
        // The list is a scroll area, and Qt gives the position of its context menu requests in
        // viewport coordinates, so the viewport does the mapping.
        context.exec(list->viewport()->mapToGlobal(pos));
    });
    // The windows show one case: another case closes them.
    connect(window_, &MainWindow::project_changed, this, [this] {
        // Work already running holds the old flag through its own shared pointer and sees it
        // become true. The fresh flag set a few lines below is for work of the new case; resetting
        // the old one to false instead would let results of the previous case through.
        cancel_->store(true);
        for (const auto &w : stops_)
            if (const auto stop = w.lock())
                stop->store(true);
        stops_.clear();
        cancel_ = std::make_shared<std::atomic<bool>>(false);
        if (review_window_)
            review_window_->close();
        if (timeline_window_)
            timeline_window_->close();
    });
}

// Raises the flags but does not wait: the workers share ownership of them and can safely read them
// after this object is gone. The callbacks do not run any more, because the watchers are children
// of this object.
MultiCameraReview::~MultiCameraReview()
{
    cancel_->store(true);
    for (const auto &w : stops_)
        if (const auto stop = w.lock())
            stop->store(true);
}

// Null while no timeline is open. Defined here because turning the QPointer into a plain pointer
// needs the complete window type, which the header only declares.
CaseTimelineWindow *MultiCameraReview::timeline_window() const
{
    return timeline_window_;
}

SyncReviewWindow *MultiCameraReview::review_window() const
{
    return review_window_;
}

// Shows the message for eight seconds. A later message replaces an earlier one, so of several
// calls in a row the last stays visible.
void MultiCameraReview::_status(const QString &message)
{
    window_->statusBar()->showMessage(message, 8000);
}

// ---- Clocks ---------------------------------------------------------------------------------

void MultiCameraReview::set_wall_clock()
{
    const auto &project = window_->current_project();
    const VideoPtr video = window_->get_current_video();
    if (!project || !video) {
        QMessageBox::information(window_, tr("Set Video Wall Clock"), tr("Select a video first."));
        return;
    }
    VideoClockDialog dialog(*project, *video, window_->video_player()->engine()->current_frame(),
                            window_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    apply_clock(dialog.request(), [this](const QString &problem) {
        if (!problem.isEmpty())
            QMessageBox::warning(window_, tr("Set Video Wall Clock"), problem);
    });
}

// Resolves the request on the pool, since that may take time, and changes the case back on the
// interface thread. If no case is open, or another one is by the time the answer arrives, nothing
// is stored and `done` is not called.
void MultiCameraReview::apply_clock(const ClockRequest &request,
                                    std::function<void(const QString &)> done)
{
    const std::shared_ptr<Project> project = window_->current_project();
    if (!project)
        return;
    ++busy_;
    auto cancel = cancel_;
    run_in_background<ClockReading>(
        this, [request] { return resolve_clock(request); },
        [this, project, request, cancel, done](const ClockReading &reading) {
            // Comes before any return, so that each raise of busy_ is matched. It is a counter and
            // not a flag because jobs overlap: a new clock with both windows open starts two
            // builds and brings it to 2.
            --busy_;
            // A case opened meanwhile is not given another case's clock.
            if (cancel->load() || window_->current_project() != project)
                return;
            // Looked up again by id, since the video can have been removed from the case while its
            // clock was being resolved. That counts as a failure with its own wording, as the
            // reading then has no problem text to show.
            const VideoPtr video = project->get_video(request.video_id);
            QString problem;
            if (!reading.clock || !video) {
                problem = tr("No wall clock could be set: %1")
                              .arg(q(reading.problem.empty() ? "the video left the case"
                                                             : reading.problem));
            } else {
                // The clock is stored before anything that reads it: the listeners of
                // clock_changed and the two rebuilds below have to find the new value in the case.
                set_video_clock(*project, *reading.clock);
                window_->record_custody(custody_action::VIDEO_CLOCK_SET,
                                        clock_custody_details(*reading.clock, *video));
                window_->update_title();
                _status(tr("Wall clock of %1: first picture at %2 (%3)")
                            .arg(q(video->name),
                                 q(format_wall_ms(reading.clock->start_utc_ms,
                                                  case_clock_zone(*project))),
                                 q(std::string(clock_source_label(reading.clock->source)))));
                logger()->info("Wall clock of {} set from the {}: start {}", video->name,
                               clock_source_label(reading.clock->source),
                               format_utc_ms(reading.clock->start_utc_ms));
                emit clock_changed(video->id);
                _refresh_timeline();
                // The review open on these cameras moves its pictures to the new clock.
                if (review_window_ && review_window_->isVisible())
                    show_review(review_keys_, review_window_->player()->instant());
            }
            if (done)
                done(problem);
        });
}

// ---- Timeline and review ------------------------------------------------------------------

void MultiCameraReview::_build(
    const std::vector<CaseCamera> &cameras,
    std::function<void(const SyncTimelineBuild &, const std::vector<std::string> &)> use)
{
    const std::shared_ptr<Project> project = window_->current_project();
    if (!project)
        return;
    std::vector<std::string> unclocked;
    // Drawn from the case now, on the interface thread; the worker is given this copy and does not
    // touch the project.
    const std::vector<SyncCameraSource> sources = sync_sources(*project, cameras, &unclocked);
    ++busy_;
    // Each video is indexed unless it was lately: a long file takes a while, shown with its
    // progress after half a second, and Cancel (or another case) stops it.
    auto cancel = cancel_;
    // One flag per build, apart from cancel_: pressing Cancel stops this build alone, while
    // another running job goes on.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Atomic because the pool thread writes it and the timer reads it on the interface thread.
    // Widgets may not be touched from the pool, hence the polling instead of setting the bar from
    // the progress callback.
    auto done = std::make_shared<std::atomic<int>>(0);
    int total = 0;
    for (const SyncCameraSource &source : sources)
        total += static_cast<int>(source.videos.size());
    // The maximum is at least 1, because Qt draws a range of 0 to 0 as an endless busy bar.
    auto *progress = new QProgressDialog(tr("Placing the footage on the wall clock..."),
                                         tr("Cancel"), 0, std::max(1, total), window_);
    progress->setWindowTitle(tr("Wall Clock"));
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(500);
    // Auto close and auto reset are off so that reaching the maximum does not hide the dialog: the
    // last video can be counted before the build itself has returned, and the callback below
    // closes it.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    connect(progress, &QProgressDialog::canceled, this, [stop] { stop->store(true); });
    // Another case stops it too.
    std::erase_if(stops_, [](const auto &w) { return w.expired(); });
    stops_.push_back(stop);
    // A child of the dialog, so it stops and goes when the dialog is deleted.
    auto *poll = new QTimer(progress);
    connect(poll, &QTimer::timeout, progress,
            [progress, done] { progress->setValue(done->load()); });
    poll->start(100);
    _status(tr("Placing the footage on the wall clock..."));
    run_in_background<SyncTimelineBuild>(
        this,
        [sources, stop, done] {
            return build_sync_timeline(sources, stop.get(), [done](int n, int) { done->store(n); });
        },
        [this, project, cancel, stop, progress, unclocked, use](const SyncTimelineBuild &build) {
            --busy_;
            // Has to come before close(): closing a QProgressDialog emits canceled, which would
            // raise `stop` and make the finished build below look like one the user had cancelled.
            progress->disconnect(this);
            progress->close();
            progress->deleteLater();
            window_->statusBar()->clearMessage();
            if (cancel->load() || window_->current_project() != project)
                return;
            // The flag is checked as well as the result, since Cancel can be pressed after the
            // build ended but before this callback ran.
            if (build.cancelled || stop->load()) {
                _status(tr("Placing the footage on the wall clock was cancelled"));
                return;
            }
            use(build, unclocked);
        });
}

// Keeps a single window: a second call raises the one that is open. The window deletes itself on
// closing, which empties the QPointer, so the next call makes a new one and connects it again.
void MultiCameraReview::show_case_timeline()
{
    if (!window_->current_project()) {
        QMessageBox::information(window_, tr("Case Timeline"), tr("Open a case first."));
        return;
    }
    if (!timeline_window_) {
        timeline_window_ = new CaseTimelineWindow(window_);
        timeline_window_->setAttribute(Qt::WA_DeleteOnClose);
        connect(timeline_window_, &CaseTimelineWindow::review_requested, this,
                &MultiCameraReview::show_review);
        connect(timeline_window_, &CaseTimelineWindow::zone_chosen, this,
                [this](const QString &zone) {
                    if (const auto &project = window_->current_project()) {
                        // The zone belongs to the case and not to the window, so it is stored
                        // there and the rows are then rebuilt to show it.
                        set_case_clock_zone(*project, zone.toStdString());
                        window_->update_title();
                        _refresh_timeline();
                    }
                });
    }
    timeline_window_->show();
    timeline_window_->raise();
    _refresh_timeline();
}

// Does nothing without an open timeline window, so it can be called after any change to a clock or
// zone. The rows are rebuilt from the whole case rather than patched.
void MultiCameraReview::_refresh_timeline()
{
    if (!timeline_window_ || !window_->current_project())
        return;
    const std::vector<CaseCamera> cameras = case_cameras(*window_->current_project());
    _build(cameras, [this, cameras](const SyncTimelineBuild &build,
                                    const std::vector<std::string> &unclocked) {
        // Checked a second time because the user can close the window while the footage is being
        // indexed.
        if (!timeline_window_ || !build.timeline)
            return;
        const auto &project = window_->current_project();
        timeline_window_->view()->set_rows(case_timeline_rows(*project, cameras, *build.timeline),
                                           case_clock_zone(*project));
        timeline_window_->set_zone(q(case_clock_zone(*project)));
        QStringList notes;
        // The number fills %n, which also lets a translation choose between singular and plural.
        if (!unclocked.empty())
            notes << tr("%n video(s) without a wall clock are left out.", "",
                        static_cast<int>(unclocked.size()));
        for (const std::string &p : build.problems)
            notes << q(p);
        timeline_window_->set_note(notes.join(QLatin1Char(' ')));
    });
}

// Picks the cameras, builds their timeline and opens or reuses the review window on it. The keys
// and the instant are copied into the callback, since the references, which may point at
// review_keys_ itself, are not to be relied on by then.
void MultiCameraReview::show_review(const std::vector<std::string> &camera_keys,
                                    std::optional<double> instant)
{
    const auto &project = window_->current_project();
    if (!project) {
        QMessageBox::information(window_, tr("Synchronised Review"), tr("Open a case first."));
        return;
    }
    std::vector<CaseCamera> cameras = cameras_named(case_cameras(*project), camera_keys);
    // Only cameras with footage on the wall clock take a tile.
    std::erase_if(cameras, [&](const CaseCamera &c) {
        return std::none_of(c.videos.begin(), c.videos.end(), [&](const VideoPtr &v) {
            return video_clock(*project, v->id).has_value();
        });
    });
    if (cameras.empty()) {
        QMessageBox::information(
            window_, tr("Synchronised Review"),
            tr("No video of these cameras has a wall clock yet. Set one with Tools > Set Video "
               "Wall Clock..."));
        return;
    }
    bool cut = false;
    if (cameras.size() > static_cast<std::size_t>(SyncPlayer::MAX_TILES)) {
        cameras.resize(SyncPlayer::MAX_TILES);
        cut = true;
    }
    _build(cameras, [this, cameras, camera_keys, instant, cut](const SyncTimelineBuild &build,
                                                               const std::vector<std::string> &) {
        if (!build.timeline || build.timeline->empty()) {
            QMessageBox::warning(window_, tr("Synchronised Review"),
                                 tr("None of the footage could be placed on the wall clock."));
            return;
        }
        if (!review_window_) {
            review_window_ = new SyncReviewWindow(window_);
            review_window_->setAttribute(Qt::WA_DeleteOnClose);
            connect(review_window_, &SyncReviewWindow::main_player_requested, this,
                    &MultiCameraReview::_show_in_main_player);
            connect(review_window_, &SyncReviewWindow::mosaic_requested, this,
                    [this](double from) { export_mosaic(from, 0.0); });
        }
        // Stored only once there is a timeline to show, so a request that failed leaves the open
        // review and its keys as they were.
        review_cameras_ = cameras;
        review_keys_ = camera_keys;
        review_window_->open(build.timeline, instant, case_clock_zone(*window_->current_project()));
        review_window_->show();
        review_window_->raise();
        review_window_->activateWindow();
        // The number is spelled out in the text, so it has to be kept in step with
        // SyncPlayer::MAX_TILES.
        if (cut)
            _status(tr("The synchronised review shows the first nine cameras."));
        if (!build.problems.empty())
            _status(q(build.problems.front()));
    });
}

// Turns the event into an instant on the wall clock and opens the review there for all cameras. It
// needs a clock on the event's own video; the other cameras are sorted out by show_review.
void MultiCameraReview::show_event_in_all_cameras(const EventPtr &event)
{
    const auto &project = window_->current_project();
    if (!project || !event) {
        _status(tr("Select an event first."));
        return;
    }
    const auto instant = event_instant(*project, *event);
    if (!instant) {
        QMessageBox::information(window_, tr("Show in All Cameras"),
                                 tr("This event's video has no wall clock yet. Set one with "
                                    "Tools > Set Video Wall Clock..."));
        return;
    }
    show_review({}, instant);
}

void MultiCameraReview::_show_in_main_player(const std::string &video_id, int frame)
{
    window_->show_video_at(video_id, frame);
}

// ---- Mosaic -------------------------------------------------------------------------------

void MultiCameraReview::export_mosaic(double from, double seconds, const QString &path,
                                      std::function<void(bool, const QString &)> done)
{
    const std::shared_ptr<Project> project = window_->current_project();
    if (!project || !review_window_ || !review_window_->player()->timeline())
        return;
    // Held through its own shared pointer, so the export keeps this timeline even if the review is
    // opened on another one meanwhile.
    const SyncTimelinePtr timeline = review_window_->player()->timeline();
    double length = seconds;
    double fps = 0.0;
    int tile_height = 360;
    // Written as a negation so that a NaN length asks as well. The review window's own request
    // passes 0 to get here.
    if (!(length > 0)) {
        QDialog ask(review_window_);
        ask.setWindowTitle(tr("Export Mosaic"));
        auto *form = new QFormLayout(&ask);
        auto *length_box = new QDoubleSpinBox(&ask);
        length_box->setRange(0.1, 3600.0);
        length_box->setDecimals(1);
        length_box->setSuffix(tr(" s"));
        // Instants are in milliseconds and the box in seconds. The rest of the footage is offered,
        // up to half a minute: 12 s left gives 12.0, five minutes give 30.0, and a start at the
        // very end gives 0.1.
        length_box->setValue(std::clamp((timeline->end_instant() - from) / 1000.0, 0.1, 30.0));
        form->addRow(tr("From:"),
                     new QLabel(q(format_wall_ms(from, review_window_->zone())), &ask));
        form->addRow(tr("Length:"), length_box);
        auto *fps_box = new QDoubleSpinBox(&ask);
        fps_box->setRange(0.0, 60.0);
        // Qt shows this text in place of the minimum, so 0 is the choice it stands for. Callers
        // that pass a length skip the dialog and get the same 0.
        fps_box->setSpecialValueText(tr("fastest camera's rate"));
        form->addRow(tr("Pictures per second:"), fps_box);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &ask);
        connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
        form->addRow(buttons);
        if (ask.exec() != QDialog::Accepted)
            return;
        length = length_box->value();
        fps = fps_box->value();
    }
    QString output = path;
    if (output.isEmpty()) {
        // A case not yet saved has no folder of its own to suggest.
        const QString folder =
            project->file_path ? QFileInfo(q(*project->file_path)).absolutePath() : QString();
        output = QFileDialog::getSaveFileName(review_window_, tr("Export Mosaic"),
                                              folder + QStringLiteral("/mosaic.mp4"),
                                              tr("MP4 video (*.mp4)"));
        if (output.isEmpty())
            return;
    }

    MosaicExportRequest request;
    request.timeline = timeline;
    request.start_instant = from;
    request.end_instant = from + length * 1000.0;
    request.fps = fps;
    request.tile_height = tile_height;
    // Tiles are 16:9: 360 high gives 640 wide. Multiplying before dividing matters in whole
    // numbers, as 16 / 9 alone would be 1.
    request.tile_width = tile_height * 16 / 9;
    request.output_path = output.toStdString();
    request.zone = review_window_->zone();
    request.case_name = project->name;
    // Copied out because the worker reads the case log by this path and must not reach into the
    // project. It is empty for an unsaved case.
    const std::string case_file = project->file_path.value_or(std::string());

    auto *progress =
        new QProgressDialog(tr("Exporting the mosaic..."), tr("Cancel"), 0, 100, review_window_);
    progress->setWindowTitle(tr("Export Mosaic"));
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto done_fraction = std::make_shared<std::atomic<int>>(0);
    connect(progress, &QProgressDialog::canceled, this, [cancel] { cancel->store(true); });
    // Closing the window or the case stops it: a mosaic the case log could not name is not left.
    std::erase_if(stops_, [](const auto &w) { return w.expired(); });
    stops_.push_back(cancel);
    auto *poll = new QTimer(progress);
    connect(poll, &QTimer::timeout, progress,
            [progress, done_fraction] { progress->setValue(done_fraction->load()); });
    poll->start(100);
    progress->show();
    ++busy_;
    run_in_background<MosaicExportResult>(
        this,
        [request, case_file, cancel, done_fraction]() mutable {
            // Each source's digest, named in the sidecar: the case log's fingerprint, else the
            // file hashed now.
            std::vector<CustodyRecord> records;
            if (!case_file.empty())
                records = CustodyLog::for_project(case_file).read();
            for (int c = 0; c < request.timeline->camera_count(); ++c)
                for (const SyncSegment &s : request.timeline->camera(c).segments) {
                    // Looked at before each segment, because hashing a long file takes time.
                    if (cancel->load())
                        break;
                    if (const auto fp =
                            CustodyLog::latest_fingerprint_in(records, s.path, s.video_id))
                        request.source_sha256[s.video_id] = fp->sha256;
                    else if (const FingerprintResult now = fingerprint_file(s.path); now.ok())
                        request.source_sha256[s.video_id] = now.fingerprint.sha256;
                }
            // Qualified because the member function of the same name would otherwise be found
            // first.
            return casemire::export_mosaic(
                request,
                [done_fraction](std::int64_t written, std::int64_t total) {
                    // The product is formed in 64 bits and narrowed afterwards: 150 of 600
                    // pictures store 25. A total of 0, with the length not yet known, counts as 0
                    // per cent instead of dividing by it.
                    done_fraction->store(total > 0 ? static_cast<int>(written * 100 / total) : 0);
                },
                cancel.get());
        },
        [this, progress, request, project, done](const MosaicExportResult &result) {
            --busy_;
            progress->disconnect(this);
            progress->close();
            progress->deleteLater();
            QString message;
            if (result.success) {
                // Recorded in the case the export was started from, and in no other.
                if (window_->current_project() == project)
                    window_->record_custody(custody_action::SYNC_CLIP_EXPORTED,
                                            result.details(request));
                message = tr("Mosaic exported: %1 (%2 pictures)")
                              .arg(q(result.output_path))
                              .arg(result.frames_written);
                _status(message);
            } else if (result.cancelled) {
                message = tr("Mosaic export cancelled");
                _status(message);
            } else {
                message = q(result.error);
                // A caller that passed `done` reports the error itself, so the box is for the
                // interactive route.
                if (!done)
                    QMessageBox::warning(review_window_, tr("Export Mosaic"), message);
            }
            if (done)
                done(result.success, message);
        });
}

} // namespace casemire::ui
