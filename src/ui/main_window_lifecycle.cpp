// The case lifecycle of the main window: new, open, recent, save, save as, properties, auto-save
// and closing.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include <sys/resource.h>

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "ui/dialogs/new_project.h"
#include "ui/dialogs/project_properties.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"
#include "utils/logging.h"

namespace casemire::ui {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("ui.main_window");
    return l;
}

QString directory_of(const QString &file_path)
{
    return QFileInfo(file_path).absolutePath();
}

// Where the open and save dialogs start: the last case directory, or home before there is one
// (the process's working directory means nothing to a user who started us from a desktop).
QString dialog_directory(const Settings &settings)
{
    return settings.last_project_directory.empty()
               ? QDir::homePath()
               : QString::fromStdString(settings.last_project_directory);
}

// Runs `work` on a thread of its own and turns this thread's event loop until it has returned,
// so that the window stays live meanwhile; returns what `work` returned.
template<class Work>
std::invoke_result_t<Work> while_turning(Work work)
{
    std::optional<std::invoke_result_t<Work>> result;
    QEventLoop loop;
    bool finished = false;
    {
        std::jthread worker([&] {
            result.emplace(work());
            // The loop's own thread sees `result` once this call reaches it.
            QMetaObject::invokeMethod(
                &loop,
                [&] {
                    finished = true;
                    loop.quit();
                },
                Qt::QueuedConnection);
        });
        // `finished` is set by the call queued above, from inside loop.exec().
        while (!finished) // NOLINT(bugprone-infinite-loop)
            loop.exec();
    }
    return std::move(*result);
}

// Removes a folder only if it is still an empty directory; anything else is left alone.
void remove_if_empty_directory(const QString &folder)
{
    const fs::path path(folder.toStdU16String());
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec)
        fs::remove(path, ec);
}

} // namespace

bool MainWindow::ask_discard_changes()
{
    if (!project || !project->is_modified)
        return true;
    return QMessageBox::question(this, tr("Unsaved Changes"),
                                 tr("The current project has unsaved changes.\n"
                                    "Do you want to discard them?"),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void MainWindow::_install_project(std::shared_ptr<Project> new_project)
{
    _custody_case_closing();
    _disclosure_case_closing();
    // Kept until the panes hold the new case (see _free_replaced_case).
    replaced_case_ = std::exchange(project, std::move(new_project));
    // The old case's records must not stay selected: later edits would land in a case that is
    // no longer open; nor may its footage stay in the player.
    current_video.reset();
    selected_videos.clear();
    current_view.reset();
    video_player_->unload_video();
    // Nor its areas of interest: with nothing selected the pane shows none.
    _clear_areas_shown();
    if (!project) {
        case_lock_.reset();
        read_only_ = false;
    }
}

void MainWindow::_free_replaced_case()
{
    // Freeing a large case (tens of thousands of events) takes longer than a frame. Once the
    // panes have let go of it, the last reference is dropped on the window's release thread (not
    // the global pool: Qt's image scaling on this thread waits for that one).
    if (replaced_case_)
        (void)QtConcurrent::run(&case_release_pool_,
                                [old = std::move(replaced_case_)]() mutable { old.reset(); });
}

bool MainWindow::_lock_case_file(const QString &file_path)
{
    // Our own lock on the same file would count as another holder: let it go first.
    case_lock_.reset();
    std::string error;
    case_lock_ = CaseLock::acquire(file_path.toStdString(), &error);
    if (case_lock_)
        return true;
    if (!error.empty()) {
        // No lock can be kept beside this case (a read-only folder, say): nothing can be saved
        // there either, and the save itself will say so. Not a sign of another holder.
        logger()->warn("Could not lock {}: {}", file_path.toStdString(), error);
        return true;
    }
    return false;
}

QString MainWindow::_save_as_file_name(const QString &typed)
{
    const QString extension = QString::fromUtf8(PROJECT_EXTENSION);
    return typed.endsWith(extension, Qt::CaseSensitive) ? typed : typed + extension;
}

void MainWindow::_remember_project_file(const QString &file_path)
{
    settings.add_recent_project(file_path.toStdString());
    save_settings();
    update_recent_menu();
}

void MainWindow::update_recent_menu()
{
    QMenu *menu = menu_.recent_projects;
    // Rebuilt from inside an entry's own trigger (opening a recent case): the old entries are
    // deleted later, not under the signal that is still being delivered.
    for (QAction *old : menu->actions()) {
        menu->removeAction(old);
        old->deleteLater();
    }
    for (const std::string &stored : settings.recent_projects) {
        const QString path = QString::fromStdString(stored);
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
        // A "&" in a file name would otherwise turn into a mnemonic and vanish from the label.
        QString label = info.fileName();
        label.replace(QLatin1Char('&'), QLatin1String("&&"));
        QAction *entry = menu->addAction(label);
        entry->setData(path);
        entry->setStatusTip(path);
        entry->setToolTip(path);
        connect(entry, &QAction::triggered, this, [this, path] { open_recent_project(path); });
    }
    if (settings.recent_projects.empty())
        menu->addAction(tr("(No recent projects)"))->setEnabled(false);
}

void MainWindow::new_project()
{
    if (!ask_discard_changes())
        return;

    NewProjectDialog dialog(this, QString::fromStdString(settings.last_project_directory));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const NewProjectDialog::ProjectInfo info = dialog.get_project_info();

    auto created = std::make_shared<Project>();
    created->name = info.name.toStdString();
    created->description = info.description.toStdString();
    created->file_path = info.file_path.toStdString();

    if (!created->save(std::nullopt, false)) {
        // Nothing is open afterwards, and the window shows that rather than the old case.
        _install_project(nullptr);
        project_pane_->set_project(nullptr);
        events_pane_->clear();
        hotframes_graph_->clear();
        _free_replaced_case();
        update_title();
        QMessageBox::critical(this, tr("Error"),
                              tr("Failed to create project file:\n%1").arg(info.file_path));
        // Only a folder this dialog made is taken back; a reused folder was the user's.
        if (!dialog.created_folder().isEmpty())
            remove_if_empty_directory(dialog.created_folder());
        return;
    }

    _install_project(created);
    read_only_ = !_lock_case_file(info.file_path);
    // The case lives in its own folder, so the next case starts beside it, not inside it.
    settings.last_project_directory = directory_of(directory_of(info.file_path)).toStdString();
    _remember_project_file(info.file_path);
    emit project_changed(project);
    project_pane_->set_project(project);
    events_pane_->clear();
    hotframes_graph_->clear();
    _free_replaced_case();
    update_title();
    _show_status(tr("Created: %1").arg(info.file_path));
    _custody_case_created();
    _custody_case_saved("created");
    logger()->info("New project created: {}", info.file_path.toStdString());
}

void MainWindow::open_project()
{
    if (!ask_discard_changes())
        return;
    const QString file_path =
        QFileDialog::getOpenFileName(this, tr("Open Project"), dialog_directory(settings),
                                     tr("%1;;All Files (*)").arg(QString::fromUtf8(PROJECT_FILTER)),
                                     nullptr, QFileDialog::DontUseNativeDialog);
    if (file_path.isEmpty())
        return;
    open_project_file(file_path);
}

bool MainWindow::open_project_file(const QString &file_path)
{
    // One case is opened at a time; the window is live while the file is read.
    if (opening_case_)
        return false;
    ++case_io_;
    opening_case_ = true;
    _custody_hold_fingerprints();
    std::unique_ptr<Project> loaded = while_turning([path = file_path.toStdString()] {
        // Below the interface thread, as the saver's is.
        ::setpriority(PRIO_PROCESS, 0, CaseSaver::BACKGROUND_NICE);
        return Project::load(path);
    });
    opening_case_ = false;
    --case_io_;
    const bool replacing = loaded && !close_when_idle_;
    _custody_release_fingerprints(replacing);
    if (close_when_idle_) {
        _after_case_io();
        return false;
    }
    if (!loaded) {
        QMessageBox::critical(this, tr("Error"), tr("Failed to open project:\n%1").arg(file_path));
        return false;
    }
    _install_project(std::shared_ptr<Project>(std::move(loaded)));
    read_only_ = !_lock_case_file(file_path);
    emit project_changed(project);
    project_pane_->set_project(project);
    events_pane_->clear();
    hotframes_graph_->clear();
    _free_replaced_case();
    settings.last_project_directory = directory_of(file_path).toStdString();
    _remember_project_file(file_path);
    update_title();
    _show_status(tr("Opened: %1").arg(file_path));
    logger()->info("Opened project: {}{}", file_path.toStdString(),
                   read_only_ ? " (read-only)" : "");
    _custody_case_opened();
    if (!project->tracks_problem.empty()) {
        QMessageBox::warning(
            this, tr("Incidents and Tracks Not Read"),
            tr("The incidents and tracks kept beside this case could not be read:\n%1\n\n"
               "The case is open without them. Their file is left as it is: saving this case "
               "does not replace it, so incidents and tracks of new runs are not kept.")
                .arg(QString::fromStdString(project->tracks_problem)));
    }
    if (read_only_) {
        QMessageBox::information(
            this, tr("Case In Use"),
            tr("This case is open in another window or program:\n%1\n\n"
               "It is opened read-only, so that neither copy overwrites the other's work. "
               "Changes cannot be saved to it; use Save As to keep them in another file.")
                .arg(file_path));
    }
    return true;
}

void MainWindow::open_recent_project(const QString &file_path)
{
    if (!QFileInfo(file_path).isFile())
        return;
    if (!ask_discard_changes())
        return;
    open_project_file(file_path);
}

void MainWindow::save_project()
{
    if (!project)
        return;
    if (!project->file_path || project->file_path->empty()) {
        save_project_as();
        return;
    }
    if (read_only_) {
        QMessageBox::warning(this, tr("Case In Use"),
                             tr("This case is open in another window or program and was opened "
                                "read-only. Use Save As to keep your changes in another file."));
        return;
    }
    const QString file_path = QString::fromStdString(*project->file_path);
    if (_save_case(std::nullopt, settings.backup_on_save, settings.max_backups, *project->file_path,
                   "save"))
        _show_status(tr("Saved: %1").arg(file_path));
    else
        QMessageBox::critical(this, tr("Error"), tr("Failed to save project"));
    _after_case_io();
}

bool MainWindow::_write_case(const CaseSaveTarget &target)
{
    const std::shared_ptr<Project> saving = project;
    // Taken here, in one go: the case may change while its file is written.
    std::shared_ptr<const CaseSnapshot> snapshot = CaseSnapshot::take(*saving);
    // Changes made from now on mark the case modified again.
    saving->is_modified = false;
    ++case_io_;
    QEventLoop loop;
    bool finished = false;
    CaseSaveResult result;
    case_saver_.start(std::move(snapshot), target, [&](const CaseSaveResult &written) {
        QMetaObject::invokeMethod(
            &loop,
            [&, written] {
                result = written;
                finished = true;
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    while (!finished)
        loop.exec();
    --case_io_;
    if (!result.ok()) {
        logger()->warn("Could not save {}: {}", target.path, result.error);
        saving->is_modified = true;
        return false;
    }
    saving->file_path = target.path;
    saving->file_sha256 = result.sha256;
    if (!result.tracks_error.empty()) {
        // The case file itself was written (and is recorded as such); the case stays modified so
        // the next save tries the incidents and tracks again.
        logger()->warn("Incidents and tracks not saved: {}", result.tracks_error);
        saving->is_modified = true;
        _show_status(tr("The case was saved, but not its incidents and tracks: %1")
                         .arg(QString::fromStdString(result.tracks_error)));
    } else if (!result.tracks_sha256.empty()) {
        saving->tracks_sha256 = result.tracks_sha256;
    }
    if (saving == project)
        update_title();
    return true;
}

void MainWindow::_after_case_io()
{
    if (case_io_ == 0 && close_when_idle_) {
        close_when_idle_ = false;
        // Unless the close that was under way meanwhile has closed the window already.
        QTimer::singleShot(0, this, [this] {
            if (isVisible())
                close();
        });
    }
}

void MainWindow::save_project_as()
{
    if (!project)
        return;
    QFileDialog dialog(this, tr("Save Project As"), dialog_directory(settings),
                       QString::fromUtf8(PROJECT_FILTER));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The dialog's own overwrite question is not used: it asks about the name as typed, and Qt
    // adds the default suffix only to names without a dot, so "Case 2024.03.01" would replace
    // "Case 2024.03.01.vtvproj" unasked. The final name is worked out first and asked about here.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString typed = dialog.selectedFiles().constFirst();
    if (typed.isEmpty())
        return;
    const QString file_path = _save_as_file_name(typed);
    const bool same_file =
        project->file_path &&
        QFileInfo(QString::fromStdString(*project->file_path)).canonicalFilePath() ==
            QFileInfo(file_path).canonicalFilePath();
    const bool replacing = QFileInfo::exists(file_path) && !same_file;
    if (replacing && QMessageBox::question(
                         this, tr("Replace Case"),
                         tr("%1 already exists.\nDo you want to replace it?\n\n"
                            "Its current content is kept as a numbered backup beside it.")
                             .arg(file_path),
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    // The file written must not be a case open elsewhere.
    std::unique_ptr<CaseLock> target_lock;
    if (!same_file) {
        std::string error;
        target_lock = CaseLock::acquire(file_path.toStdString(), &error);
        if (!target_lock && error.empty()) {
            QMessageBox::critical(this, tr("Error"),
                                  tr("%1 is open in another window or program and cannot be "
                                     "replaced.")
                                      .arg(file_path));
            return;
        }
    }

    const std::optional<std::string> saved_from = project->file_path; // its case log goes along
    const std::shared_ptr<Project> saving = project;
    // A case that is replaced is backed up first, whatever the backup setting says.
    // The head is the log's that goes along (the one of the file saved from).
    const bool written =
        _save_case(file_path.toStdString(), replacing, std::max(1, settings.max_backups),
                   saved_from.value_or(std::string()), "save_as");
    if (project != saving) {
        // Another case was opened meanwhile; this one was written (or not) for itself.
        _after_case_io();
        return;
    }
    if (!written) {
        QMessageBox::critical(this, tr("Error"), tr("Failed to save project"));
        _after_case_io();
        return;
    }
    if (!same_file) {
        case_lock_ = std::move(target_lock);
        read_only_ = false;
    }
    settings.last_project_directory = directory_of(file_path).toStdString();
    _remember_project_file(file_path);
    update_title();
    _show_status(tr("Saved: %1").arg(file_path));
    _custody_case_saved_as(saved_from);
    // Queued after the log is carried: the record lands in the new case's log.
    _custody_case_saved("save_as");
    _after_case_io();
}

void MainWindow::show_project_properties()
{
    if (!project)
        return;
    ProjectPropertiesDialog dialog(this, QString::fromStdString(project->name),
                                   QString::fromStdString(project->description),
                                   case_properties(*project));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const ProjectPropertiesDialog::ProjectInfo info = dialog.get_project_info();
    const std::string name = info.name.toStdString();
    const std::string description = info.description.toStdString();
    const bool properties_changed = set_case_properties(*project, info.properties);
    if (name == project->name && description == project->description && !properties_changed)
        return;
    project->name = name;
    project->description = description;
    project->is_modified = true;
    emit project_changed(project);
    // The tree's root shows the case's name.
    project_pane_->set_project(project);
    update_title();
    _show_status(tr("Project properties updated"));
}

void MainWindow::close_project()
{
    if (!project)
        return;
    if (_analysis_controller->is_running() || _job_queue->is_running()) {
        _show_status(tr("Stop the analysis before closing the case"));
        return;
    }
    if (!ask_discard_changes())
        return;
    const std::string name = project->name;
    _install_project(nullptr);
    emit project_changed(nullptr);
    project_pane_->set_project(nullptr);
    events_pane_->clear();
    hotframes_graph_->clear();
    _free_replaced_case();
    playback_controls_->reset();
    update_title();
    _show_status(tr("Closed case '%1'").arg(QString::fromStdString(name)));
    logger()->info("Closed case {}", name);
}

void MainWindow::auto_save()
{
    if (!project || !project->is_modified || !project->file_path || project->file_path->empty() ||
        read_only_)
        return;
    // Workers report events into the case while a run is under way; writing it then could
    // store a half-finished run.
    if (_analysis_controller->is_running() || _job_queue->is_running()) {
        logger()->debug("Skipping auto-save during analysis");
        return;
    }
    // A package holds the case file as the case log last recorded it: not while one is made.
    if (is_making_disclosure()) {
        logger()->debug("Skipping auto-save while a report or package is made");
        return;
    }
    // A save still being written is not followed by another of the same changes.
    if (case_io_ > 0)
        return;
    const std::string file_path = *project->file_path;
    if (_save_case(std::nullopt, settings.backup_on_save, settings.max_backups, file_path,
                   "auto_save")) {
        _show_status(tr("Auto-saved"), AUTO_SAVED_MESSAGE_MS);
        logger()->info("Auto-saved: {}", file_path);
    } else {
        logger()->warn("Auto-save failed");
    }
    _after_case_io();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A case file being read or written is finished first; the window closes right after.
    if (case_io_ > 0) {
        close_when_idle_ = true;
        event->ignore();
        return;
    }
    if (project && project->is_modified) {
        const auto answer = QMessageBox::question(
            this, tr("Unsaved Changes"),
            tr("The current project has unsaved changes.\nDo you want to save before closing?"),
            QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
        if (answer == QMessageBox::Save) {
            save_project();
            // A failed or abandoned save leaves the changes unsaved: closing now would lose
            // them, so the window stays open (the save has already said why).
            if (project && project->is_modified) {
                event->ignore();
                return;
            }
        } else if (answer != QMessageBox::Discard) {
            event->ignore();
            return;
        }
    }
    _save_window_state();
    video_player_->cleanup();
    event->accept();
}

} // namespace casemire::ui
