// Videos, views and playback: adding footage, selecting videos and views, the project pane's view
// commands, metadata reported by the player and the Playback menu.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QInputDialog>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QtConcurrent/QtConcurrent>

#include "core/custody_log.h"
#include "core/edit_target.h"
#include "playback/media_decoder.h"
#include "playback/playback_engine.h"
#include "ui/file_paths.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/polygon_editor.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace fs = std::filesystem;

namespace {

// The static is set on the first call rather than during program start-up, and later calls reuse
// the same logger.
auto logger()
{
    static auto l = logging::get_logger("ui.main_window");
    return l;
}

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Reals in log lines read as they do in the case file ("30.0", "29.97").
std::string real_text(double value)
{
    std::string out;
    append_real(out, value);
    return out;
}

// Turns a stored 0, which stands for "not measured yet", into "no value", so the player is not
// handed a zero rate or length as a fact. For example, 29.97 passes through unchanged, while 0 and
// -1 give nullopt.
template<typename T>
std::optional<T> positive(T value)
{
    return value > 0 ? std::optional<T>(value) : std::nullopt;
}

} // namespace

void MainWindow::_connect_video_signals()
{
    ProjectPane *pane = project_pane_;
    connect(pane, &ProjectPane::videos_added, this, &MainWindow::add_dropped_videos);
    connect(pane, &ProjectPane::video_removed, this, &MainWindow::_on_video_removed);
    connect(pane, &ProjectPane::videos_selection_changed, this,
            &MainWindow::_on_videos_selection_changed);
    connect(pane, &ProjectPane::video_selected, this, &MainWindow::_on_video_selected);
    connect(pane, &ProjectPane::view_selected, this, &MainWindow::_on_view_selected);
    connect(pane, &ProjectPane::view_renamed, this, &MainWindow::_on_view_renamed);
    connect(pane, &ProjectPane::view_created_requested, this,
            [this](const std::vector<VideoPtr> &members) { create_view(members); });
    connect(pane, &ProjectPane::move_videos_to_view_requested, this,
            &MainWindow::move_videos_to_view);
    connect(pane, &ProjectPane::remove_view_requested, this, &MainWindow::remove_view);
}

// ---- Adding videos ----------------------------------------------------------------------------

void MainWindow::add_video_files()
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return;
    }
    // Footage is looked for in the case's own folder first (where the case keeps it, stored
    // relative to the case); a case without a file starts where footage was last added from.
    const QString start = project->file_path ? QFileInfo(q(*project->file_path)).absolutePath()
                          : settings.last_video_directory.empty()
                              ? QDir::homePath()
                              : q(settings.last_video_directory);
    const QStringList files = QFileDialog::getOpenFileNames(
        this, tr("Add Video Files"), start,
        tr("Video Files (*.mp4 *.avi *.mkv *.mov *.wmv *.flv);;All Files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
    if (files.isEmpty())
        return;

    settings.last_video_directory = QFileInfo(files.first()).absolutePath().toStdString();
    save_settings();
    _add_checked_videos(files, false);
}

void MainWindow::add_dropped_videos(const QStringList &paths)
{
    // The pane's "Add Videos..." entries ask with an empty list.
    if (paths.isEmpty()) {
        add_video_files();
        return;
    }
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return;
    }
    QStringList files;
    for (const QString &path : paths) {
        // A file may have gone between the drag and the drop; a folder is no video. The bytes
        // of the name are kept as they are (a name that is not UTF-8 included).
        if (is_regular_file(path_bytes(path)))
            files << path;
    }
    if (!files.isEmpty())
        _add_checked_videos(files, true);
}

void MainWindow::_add_checked_videos(const QStringList &files, bool dropped)
{
    struct Checked
    {
        std::string path; // the name's bytes as they are (a name that is not UTF-8 included)
        std::string error;
    };
    // Opening a file and decoding its first picture can take longer than a frame interval (a
    // file on a slow disk, a long probe), so the files are checked on a worker; the case they
    // were meant for is the one that must still be open when the answer comes.
    const std::weak_ptr<Project> meant_for = project;
    auto *watcher = new QFutureWatcher<std::vector<Checked>>(this);
    ++videos_being_checked_;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, meant_for, dropped] {
        const std::vector<Checked> checked = watcher->result();
        watcher->deleteLater();
        --videos_being_checked_;
        if (!project || meant_for.lock() != project) {
            logger()->info("Added files were checked after their case was closed; none added");
            return;
        }
        int added = 0;
        QStringList refused;
        for (const Checked &file : checked) {
            const std::string name = fs::path(file.path).filename().string();
            if (!file.error.empty()) {
                refused << tr("%1: %2").arg(path_text(name), q(file.error));
                logger()->warn("Refused {} as a video: {}", file.path, file.error);
                continue;
            }
            std::error_code ec;
            auto video = std::make_shared<VideoFile>();
            video->path = fs::absolute(file.path, ec).lexically_normal().string();
            video->name = name;
            project->add_video(video);
            fingerprint_new_video(video, custody_action::VIDEO_ADDED,
                                  Json{{"source", dropped ? "drop" : "file dialog"}});
            ++added;
        }
        if (added > 0) {
            project_pane_->refresh();
            update_title();
            logger()->info("Added {} videos{}", added, dropped ? " via drag-drop" : "");
        }
        QString status = dropped ? tr("Added %1 video(s) via drag-drop").arg(added)
                                 : tr("Added %1 video(s)").arg(added);
        if (!refused.isEmpty())
            status += tr("; %1 file(s) refused").arg(refused.size());
        _show_status(status);
        emit videos_added(added, int(refused.size()));
        if (!refused.isEmpty())
            QMessageBox::warning(this, tr("Files Not Added"),
                                 tr("These files are not video the case can use and were not "
                                    "added:\n\n%1")
                                     .arg(refused.join(QLatin1Char('\n'))));
    });
    watcher->setFuture(QtConcurrent::run([files] {
        std::vector<Checked> out;
        for (const QString &file : files) {
            const std::string bytes = path_bytes(file);
            out.push_back({bytes, media::check_video_file(bytes)});
        }
        return out;
    }));
    _show_status(tr("Checking %1 file(s)...").arg(files.size()));
}

// ---- Selection --------------------------------------------------------------------------------

void MainWindow::_on_video_removed(const VideoPtr &video)
{
    _custody_forget_removed_videos();
    stop_runs_of_removed_videos();
    _forget_removed_videos();
    update_title();
    _show_status(tr("Removed: %1").arg(q(video->name)));
}

// The new list replaces the old one whole. A single selection gets no message here, since
// _on_video_selected reports on that video itself.
void MainWindow::_on_videos_selection_changed(const std::vector<VideoPtr> &videos)
{
    selected_videos = videos;
    if (videos.size() > 1)
        _show_status(tr("%1 videos selected").arg(videos.size()));
}

void MainWindow::_load_into_player(const VideoFile &video)
{
    // A newly loaded clip starts forwards at normal speed, and the menu says so; set before the
    // load, so what the user changes while the file is opened stays.
    playback_controls_->set_reverse(false);
    playback_controls_->set_speed(1.0);
    video_player_->set_reverse(false);
    {
        const QSignalBlocker quiet(menu_.reverse);
        menu_.reverse->setChecked(false);
    }
    video_player_->set_speed(1.0);
    video_player_->load_video(path_text(video.path), positive(video.fps),
                              positive(static_cast<int>(video.total_frames)),
                              positive(video.duration));
}

void MainWindow::_on_video_selected(const VideoPtr &video)
{
    if (video)
        current_view.reset();
    current_video = video;
    if (video && std::none_of(selected_videos.begin(), selected_videos.end(),
                              [&](const VideoPtr &v) { return v->id == video->id; }))
        selected_videos = {video};
    emit video_selected(video);

    if (!video) {
        // A view selected on its own arrives here too (the pane reports "no video" after the
        // view); its defaults stay in the editor, or the next polygon drawn would replace them
        // all in the view and in every member.
        if (!current_view)
            _clear_areas_shown();
        return;
    }

    logger()->info("_on_video_selected: {}, total_frames={}, fps={}, duration={}", video->name,
                   video->total_frames, real_text(video->fps), real_text(video->duration));
    _show_video_areas(*video);

    const QString path = q(video->path);
    if (const auto &shown = video_player_->video_path(); shown && _player_shows(*video, *shown)) {
        // Already in the player (the tree selects it again after every rebuild): reloading would
        // throw away the frame, speed, direction and zoom the user is working with. Shown until
        // now as its view's backdrop, its facts were not written: they are now, and its events
        // get the timeline they need.
        if (video->total_frames <= 0 && video_player_->is_video_loaded() &&
            _take_measured_facts(*shown))
            _show_video_events(video);
        return;
    }
    if (is_regular_file(video->path)) {
        // Until the player reports the file loaded ("Loaded: ...") or refused.
        _show_status(tr("Loading: %1").arg(q(video->name)));
        _load_into_player(*video);
    } else {
        // The clip open before must not pass for this one.
        video_player_->unload_video();
        playback_controls_->reset();
        project_pane_->set_file_problem(video->id, tr("missing"));
        _show_status(tr("Video file not found: %1").arg(path));
    }
}

void MainWindow::_on_view_selected(const ViewPtr &view)
{
    if (!view) {
        current_view.reset();
        return;
    }
    current_view = view;
    current_video.reset();

    VideoPtr backdrop;
    const std::vector<VideoPtr> members =
        project ? project->get_videos_in_view(view->id) : std::vector<VideoPtr>{};
    for (const VideoPtr &member : members) {
        if (is_regular_file(member->path)) {
            backdrop = member;
            break;
        }
    }
    _show_view_areas(*view, backdrop);
    if (backdrop)
        _load_into_player(*backdrop);
    _show_graph_idle_text();
    video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
    _show_status(tr("View '%1' selected (%2 video(s)) \u2014 edits cascade to all members")
                     .arg(q(view->name), QString::number(members.size())));
}

// Brings the selection, the current video and the player back in line with the project. Call it
// after the project has changed, as it finds removed videos by asking the project for them.
void MainWindow::_forget_removed_videos()
{
    if (!project)
        return;
    // A video counts as kept only if the project returns this very object for its id; another
    // object under the same id does not save it.
    const auto gone = [this](const VideoPtr &video) {
        return project->get_video(video->id) != video;
    };
    selected_videos.erase(std::remove_if(selected_videos.begin(), selected_videos.end(), gone),
                          selected_videos.end());
    if (current_video && gone(current_video)) {
        // Edits of its areas would land in a record the case no longer holds.
        current_video.reset();
        // With a view selected, the areas on screen belong to that view and stay.
        if (!current_view)
            _clear_areas_shown();
    }
    // Footage that no longer belongs to the case must not stay on screen as if it did.
    if (const auto &shown = video_player_->video_path();
        shown && std::none_of(project->videos.begin(), project->videos.end(),
                              [&](const VideoPtr &v) { return _player_shows(*v, *shown); })) {
        // Reached only when no video in the project matches the open file. If the case holds the
        // same file twice and one record is removed, the picture stays.
        video_player_->unload_video();
        playback_controls_->reset();
    }
}

// ---- Views ------------------------------------------------------------------------------------

void MainWindow::_on_view_renamed(const ViewPtr &view)
{
    // The view already carries its new name when this runs, so what is left is to mark the case as
    // changed.
    if (project)
        project->is_modified = true;
    update_title();
    _show_status(tr("Renamed View to '%1'").arg(q(view->name)));
}

ViewPtr MainWindow::create_view(const std::vector<VideoPtr> &members)
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return nullptr;
    }
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr("New View"), tr("View name:"),
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return nullptr;
    const QString trimmed = text.trimmed();
    auto view = std::make_shared<View>();
    view->name = trimmed.isEmpty() ? std::string("View") : trimmed.toStdString();
    project->add_view(view);
    if (!members.empty()) {
        // A new view has no defaults yet, so its members keep their own areas and analytics.
        move_videos_to_view(members, view);
        _show_status(tr("Created View '%1' with %2 video(s)")
                         .arg(q(view->name), QString::number(members.size())));
        return view;
    }
    project_pane_->set_project(project);
    update_title();
    _show_status(tr("Created View '%1'").arg(q(view->name)));
    return view;
}

// A null view takes the videos out of the view they are in; they stay in the project.
void MainWindow::move_videos_to_view(const std::vector<VideoPtr> &videos, const ViewPtr &view)
{
    if (!project || videos.empty())
        return;
    // The namespace is spelled out because the bare name would find this member function and not
    // the free function that does the move.
    casemire::move_videos_to_view(*project, videos, view);
    project_pane_->set_project(project);
    update_title();
    if (view)
        _show_status(tr("Moved %1 video(s) to View '%2'")
                         .arg(QString::number(videos.size()), q(view->name)));
    else
        _show_status(tr("Removed %1 video(s) from their View").arg(videos.size()));
}

void MainWindow::remove_view(const ViewPtr &view, bool remove_videos)
{
    if (!project || !view)
        return;
    const std::size_t members = project->get_videos_in_view(view->id).size();
    if (remove_videos && members > 0) {
        const auto answer = QMessageBox::question(
            this, tr("Remove View"),
            tr("Remove View '%1' and remove its %2 video(s) from the project?\n\n"
               "Files on disk are not deleted.")
                .arg(q(view->name), QString::number(members)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    project->remove_view(view->id, remove_videos);
    _custody_forget_removed_videos();
    stop_runs_of_removed_videos();
    if (current_view && current_view->id == view->id) {
        current_view.reset();
        // Its defaults are no longer anyone's to edit, and its backdrop is no longer its picture.
        _clear_areas_shown();
        video_player_->unload_video();
        playback_controls_->reset();
    }
    _forget_removed_videos();
    project_pane_->set_project(project);
    update_title();
    _show_status(tr("Removed View '%1'").arg(q(view->name)));
}

// ---- The player's reports ---------------------------------------------------------------------

bool MainWindow::_player_shows(const VideoFile &video, const QString &path) const
{
    const QString stored = path_text(video.path);
    if (stored == path)
        return true;
    const QString canonical = QFileInfo(stored).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(path).canonicalFilePath();
}

bool MainWindow::_take_measured_facts(const QString &path)
{
    // Measured facts belong to the video being shown; a view's backdrop is not edited.
    const VideoInfo info = video_player_->get_video_info();
    if (!current_video || info.total_frames <= 0 || !_player_shows(*current_video, path))
        return false;
    logger()->info("_on_video_ready: updating video metadata: total_frames {} -> {}, fps {} -> {}",
                   current_video->total_frames, info.total_frames, real_text(current_video->fps),
                   real_text(info.fps));
    const VideoFile before = *current_video;
    current_video->fps = info.fps;
    current_video->total_frames = info.total_frames;
    if (info.duration > 0)
        current_video->duration = info.duration;
    current_video->resolution = {info.width, info.height};
    // Bookkeeping rather than the investigator's own change: the case is marked so that the
    // next save keeps the facts, and the title is left as it is. The same facts measured again
    // (the video opened once more, after a save) change nothing to save.
    if (before.fps != current_video->fps || before.total_frames != current_video->total_frames ||
        before.duration != current_video->duration ||
        before.resolution != current_video->resolution)
        project->is_modified = true;
    return true;
}

void MainWindow::_on_video_ready(const QString &path)
{
    const VideoInfo info = video_player_->get_video_info();
    playback_controls_->set_video_info(info.total_frames, info.fps, info.duration);
    playback_controls_->set_enabled(true);

    _take_measured_facts(path);
    // A view's backdrop keeps the view's own message.
    if (!current_view)
        _show_status(tr("Loaded: %1").arg(QFileInfo(path).fileName()));
}

void MainWindow::_on_video_load_failed(const QString &path)
{
    // The previous clip is closed: its times, count and size must not stay on the transport as
    // if they were this file's.
    playback_controls_->reset();
    if (current_video && _player_shows(*current_video, path)) {
        _show_status(tr("Failed to load: %1").arg(q(current_video->name)));
    } else if (current_view) {
        logger()->warn("Could not load View backdrop: the player refused {}", path_bytes(path));
    }
}

// Takes a frame count that arrives after loading and sizes the controls again with it. Unlike
// _on_video_ready, it leaves speed and direction alone, as the user may already be watching.
void MainWindow::_on_frame_count_updated(int total_frames)
{
    logger()->info("MainWindow._on_frame_count_updated called with {} frames", total_frames);
    const VideoInfo info = video_player_->get_video_info();
    logger()->info("Calling playback_controls.set_video_info({}, {}, duration={})", total_frames,
                   real_text(info.fps), real_text(info.duration));
    // The count comes from the signal, while rate and duration are read from the player.
    playback_controls_->set_video_info(total_frames, info.fps, info.duration);

    // The count is stored only if the player's file is the current video's, so a count for a
    // view's backdrop changes no record.
    if (current_video && total_frames > 0 && _player_shows(*current_video, info.path)) {
        current_video->fps = info.fps;
        current_video->total_frames = total_frames;
        current_video->duration = info.duration;
        project->is_modified = true;
        logger()->info("Cached video metadata: {} frames @ {} fps", total_frames,
                       real_text(info.fps));
    }
    _show_status(tr("Frame count complete: %1 frames").arg(total_frames));
}

// Any state other than PLAYING makes the button offer play.
void MainWindow::_on_playback_state_changed(casemire::PlaybackState state)
{
    playback_controls_->set_playing(state == PlaybackState::PLAYING);
}

// ---- Playback menu ----------------------------------------------------------------------------

void MainWindow::toggle_play_pause()
{
    // The play button is not touched here; it changes through _on_playback_state_changed.
    video_player_->toggle_play();
}

void MainWindow::stop_playback()
{
    video_player_->stop();
}

void MainWindow::step_forward()
{
    video_player_->step_forward();
}

void MainWindow::step_backward()
{
    video_player_->step_backward();
}

void MainWindow::set_reverse_mode(bool reverse)
{
    video_player_->set_reverse(reverse);
    // The R key, the menu entry and the transport's button are one switch and show one state.
    playback_controls_->set_reverse(reverse);
    {
        const QSignalBlocker quiet(menu_.reverse);
        menu_.reverse->setChecked(reverse);
    }
    // Asking for reverse is asking to see the footage run backwards, so it plays at once; turning
    // it off while playing carries on forwards, and Play keeps whichever direction is set.
    if (reverse && video_player_->video_path() && !video_player_->is_playing())
        video_player_->play();
}

void MainWindow::set_loop_mode(bool loop)
{
    video_player_->set_loop(loop);
    playback_controls_->set_loop(loop);
}

// The engine picks the next speed, and the value is read back from it so that the box shows what
// is in effect. A speed without a matching preset leaves the box as it was.
void MainWindow::speed_up()
{
    video_player_->engine()->increase_speed();
    playback_controls_->set_speed(video_player_->engine()->speed());
}

void MainWindow::speed_down()
{
    video_player_->engine()->decrease_speed();
    playback_controls_->set_speed(video_player_->engine()->speed());
}

bool MainWindow::show_video_at(const std::string &video_id, int frame)
{
    QTreeWidgetItem *item = project_pane_->find_video_item(video_id);
    if (!item)
        return false;
    VideoPlayerWidget *player = video_player_;
    const VideoPtr video = project->get_video(video_id);
    if (current_video && current_video->id == video_id) {
        player->seek_to_frame(frame);
    } else {
        // Once the player has the video open, it goes to the picture: after the first picture
        // the player shows on opening, and again after a count of the file's pictures, which
        // starts it over at the first picture.
        auto loaded = std::make_shared<QMetaObject::Connection>();
        auto counted = std::make_shared<QMetaObject::Connection>();
        const QString path = video ? q(video->path) : QString();
        auto seen = std::make_shared<bool>(false);
        // Both go with the next file the player opens.
        *loaded = connect(
            player, &VideoPlayerWidget::video_loaded, this,
            [this, player, frame, loaded, counted, path, seen](const QString &opened) {
                if (*seen || opened != path) {
                    QObject::disconnect(*loaded);
                    QObject::disconnect(*counted);
                    return;
                }
                *seen = true;
                QMetaObject::invokeMethod(
                    this, [player, frame] { player->seek_to_frame(frame); }, Qt::QueuedConnection);
            });
        *counted = connect(
            player, &VideoPlayerWidget::frame_count_updated, this, [this, player, frame, counted] {
                QObject::disconnect(*counted);
                QMetaObject::invokeMethod(
                    this, [player, frame] { player->seek_to_frame(frame); }, Qt::QueuedConnection);
            });
        project_pane_->tree()->setCurrentItem(item);
    }
    raise();
    activateWindow();
    return true;
}

} // namespace casemire::ui
