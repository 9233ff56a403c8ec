// Importing analysis results: result files of the headless analyzer, made on other machines, are
// matched to the case's videos by their content and stored as runs through the controller are.
// Reading, matching (which may hash a video) and copying thumbnails run on a worker under a
// progress window that can cancel; the case itself is changed on the interface thread.

#include <memory>
#include <stop_token>

#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QProgressDialog>
#include <QtConcurrent/QtConcurrent>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "analysis/run_tracking.h"
#include "core/analysis_import.h"
#include "core/custody_log.h"
#include "core/motion_index.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    static auto l = logging::get_logger("ui.main_window");
    return l;
}

struct ImportWork
{
    std::vector<AnalysisImportRead> reads;
    QStringList files; // the file of each read
};

// Runs on the worker with copies: the case log is read there, since it may be long.
ImportWork read_results(const QStringList &files, const std::vector<ImportCandidate> &videos,
                        const std::optional<std::string> &case_path,
                        const std::optional<std::string> &thumbnails_dir, std::stop_token stop)
{
    std::vector<ImportCandidate> candidates = videos;
    if (case_path) {
        const auto records = CustodyLog::for_project(*case_path).read();
        for (auto &c : candidates)
            c.recorded = CustodyLog::latest_fingerprint_in(records, c.path, c.video_id);
    }
    // Motion indexes beside the results come into the case's own folder with them.
    const std::optional<std::string> index_dir =
        case_path ? std::optional(case_motion_index_dir(*case_path)) : std::nullopt;
    ImportWork work;
    for (const QString &file : files) {
        if (stop.stop_requested())
            break;
        work.files << file;
        work.reads.push_back(
            read_analysis_result(file.toStdString(), candidates, thumbnails_dir, stop, index_dir));
    }
    return work;
}

} // namespace

bool MainWindow::is_importing_results() const
{
    return import_watcher_ != nullptr;
}

void MainWindow::import_analysis_results()
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return;
    }
    const QStringList files = QFileDialog::getOpenFileNames(
        this, tr("Import Analysis Results"), QDir::homePath(),
        tr("Analysis Results (*.json);;All Files (*)"), nullptr, QFileDialog::DontUseNativeDialog);
    if (!files.isEmpty())
        import_analysis_results_from(files);
}

void MainWindow::import_analysis_results_from(const QStringList &files)
{
    if (!project || files.isEmpty() || import_watcher_)
        return;
    // A run clears and refills its video's events: an import beside it would be lost or mixed.
    if (_analysis_controller->is_running() || _job_queue->is_running()) {
        QMessageBox::information(this, tr("Analysis Running"),
                                 tr("Please wait for the analysis under way to finish, or stop it, "
                                    "before importing results."));
        return;
    }
    std::vector<ImportCandidate> videos;
    for (const VideoPtr &video : project->videos)
        videos.push_back({video->id, video->path, std::nullopt});
    const std::optional<std::string> case_path = project->file_path;
    const std::optional<std::string> thumbnails = project->thumbnails_dir();
    const Project *case_shown = project.get();

    auto stop = std::make_shared<std::stop_source>();
    auto *watcher = new QFutureWatcher<ImportWork>(this);
    import_watcher_ = watcher;
    auto *progress =
        new QProgressDialog(tr("Importing analysis results..."), tr("Cancel"), 0, 0, this);
    progress->setWindowTitle(tr("Import Analysis Results"));
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    connect(progress, &QProgressDialog::canceled, this, [stop] { stop->request_stop(); });

    connect(
        watcher, &QFutureWatcherBase::finished, this, [this, watcher, progress, stop, case_shown] {
            const ImportWork work = watcher->result();
            const bool cancelled = stop->stop_requested();
            watcher->deleteLater();
            import_watcher_ = nullptr;
            // Closing a progress window reports a cancel: it is no longer asked.
            progress->disconnect(this);
            progress->close();
            progress->deleteLater();
            _finish_results_import(work.reads, work.files, cancelled, case_shown == project.get());
        });
    watcher->setFuture(QtConcurrent::run([files, videos, case_path, thumbnails, stop] {
        return read_results(files, videos, case_path, thumbnails, stop->get_token());
    }));
    progress->show();
    _show_status(tr("Importing analysis results..."));
}

void MainWindow::_finish_results_import(const std::vector<AnalysisImportRead> &reads,
                                        const QStringList &files, bool cancelled, bool same_case)
{
    // Another case was opened meanwhile, or the user cancelled: nothing is stored, and what the
    // reads copied goes.
    if (!same_case || cancelled || !project) {
        for (const auto &read : reads)
            if (read.import)
                discard_analysis_import(*read.import);
        _show_status(tr("Import of analysis results cancelled"));
        return;
    }
    int events = 0;
    int imported = 0;
    QStringList problems;
    bool current_changed = false;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const AnalysisImportRead &read = reads[i];
        if (!read.import) {
            problems << QString::fromStdString(read.error);
            continue;
        }
        if (!project->get_video(read.import->video_id)) {
            discard_analysis_import(*read.import);
            problems << tr("%1: its video left the case during the import.")
                            .arg(QFileInfo(files[i]).fileName());
            continue;
        }
        const int stored = store_analysis_import(*project, *read.import);
        Json record = analysis_import_record(*read.import, stored);
        // The incidents of the case's own settings, from the result's firing pictures.
        if (remake_incidents(*project, read.import->video_id))
            record["incidents"] = project->tracks.at(read.import->video_id)->incidents.size();
        record_custody(custody_action::ANALYSIS_IMPORTED, record);
        logger()->info("Imported {} events for {} from {}", stored, read.import->video_path,
                       read.import->result_path);
        events += stored;
        ++imported;
        if (current_video && current_video->id == read.import->video_id)
            current_changed = true;
    }
    if (imported > 0) {
        project_pane_->refresh();
        update_title();
    }
    if (current_changed) {
        _show_video_events(current_video);
        hotframes_graph_->set_analysis_complete(true);
    }
    _show_status(tr("Imported %1 events from %2 of %3 result files")
                     .arg(events)
                     .arg(imported)
                     .arg(reads.size()));
    if (!problems.isEmpty())
        QMessageBox::warning(this, tr("Import Analysis Results"),
                             (imported > 0 ? tr("Some result files were not imported:")
                                           : tr("No result file was imported:")) +
                                 "\n\n" + problems.join("\n\n"));
}

} // namespace casemire::ui
