// The case report and the disclosure package: File > "Export Case Report..." and "Export
// Disclosure Package...", each made on a worker with its progress and Cancel, and the window's
// answer when it is done.

#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFutureWatcher>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/identity.h"
#include "disclosure/case_report.h"
#include "report/background_job.h"
#include "report/disclosure_package.h"
#include "report/report_writer.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/disclosure_package.h"
#include "ui/main_window.h"

namespace casemire::ui {

namespace {

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// The bar counts in thousandths because the job reports a fraction as a double while QProgressBar
// takes whole numbers: 0.257 becomes 257, and 1.0 fills the bar.
constexpr int PROGRESS_STEPS = 1000;

} // namespace

// The report or package under way: its job, its progress window, and which case it is for.
class MainWindow::Disclosure : public QObject
{
public:
    explicit Disclosure(MainWindow *window)
        : QObject(window)
    {
    }

    // Guarded pointers: job and progress window are deleted through Qt's event loop, and these
    // turn null by themselves when that happens. Test them before use.
    QPointer<report::BackgroundJob> job;
    QPointer<QDialog> progress;
    // The label and the bar are children of the progress window, so they are valid only while
    // `progress` is not null.
    QLabel *progress_label = nullptr;
    QProgressBar *progress_bar = nullptr;
    // The candidates of a package being read before its dialog opens.
    QPointer<QObject> reading;
    // Goes up by one whenever the open case is replaced or closed. Work started for a case keeps
    // the number it saw: if that was 3 and it now reads 4, the result is for another case and is
    // dropped.
    int generation = 0;
};

void MainWindow::_disclosure_setup()
{
    // Must run before any other method here and before a case is installed, since they dereference
    // `disclosure_` without a null check. The window is its Qt parent and deletes it.
    disclosure_ = new Disclosure(this);
}

bool MainWindow::is_making_disclosure() const
{
    // True only once the job has started: one still waiting for the case log does not count, nor
    // does the reading of a package's candidates.
    return disclosure_->job && disclosure_->job->is_running();
}

QDialog *MainWindow::disclosure_progress() const
{
    return disclosure_->progress;
}

// Called by _install_project before `project` is exchanged, so nothing begun for the old case
// reports into the new one.
void MainWindow::_disclosure_case_closing()
{
    Disclosure &d = *disclosure_;
    // Raised even with no job under way: a read of package candidates may be in progress, and its
    // handler compares this number.
    ++d.generation;
    if (d.job) {
        // Its outcome belongs to the case being closed; a job under way winds down and deletes
        // itself, one still waiting for the case log goes at once.
        d.job->disconnect(this);
        // The window was disconnected first, so the finished handler of _run_disclosure_job, and
        // with it `done`, does not run for a case that is gone.
        d.job->cancel();
        if (d.job->is_running())
            connect(d.job.data(), &report::BackgroundJob::finished, d.job.data(),
                    &QObject::deleteLater);
        else
            d.job->deleteLater();
        // Cleared at once, as deleteLater has not deleted the job yet: the start callback queued
        // in the case log compares against this pointer and then leaves the job unstarted.
        d.job = nullptr;
    }
    // Closing a visible dialog rejects it, which calls cancel() on the job a second time. The job
    // still exists here because its deletion is deferred.
    if (d.progress)
        d.progress->close();
}

// The checks run from cheapest to most intrusive, and a false return has already told the user
// why, except after a declined or failed save or while candidates are being read.
bool MainWindow::_ready_for_disclosure(const QString &title)
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return false;
    }
    // Two phases block a second request: the running job and the earlier read of candidates. The
    // read has no progress window, so then there is nothing to raise.
    if (is_making_disclosure() || disclosure_->reading) {
        if (disclosure_->progress)
            disclosure_->progress->raise();
        return false;
    }
    // Comes before the offer to save, because save_project refuses a read-only case.
    if (read_only_) {
        QMessageBox::information(this, title,
                                 tr("This case is open in another window or program. Make the "
                                    "report or package there, where its case log is kept."));
        return false;
    }
    if (!project->file_path || project->file_path->empty() || project->is_modified) {
        const auto answer = QMessageBox::question(
            this, title,
            tr("The case has changes that are not saved. The report and the package describe the "
               "case as saved; save it now?"),
            QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Save);
        if (answer != QMessageBox::Save)
            return false;
        save_project();
        // save_project returns nothing, so its success is read off the case. It turns the event
        // loop while writing, and for a case without a file it becomes Save As, which can be
        // abandoned; hence `project` and its path are tested again too.
        if (!project || !project->file_path || project->is_modified)
            return false;
    }
    if (custody_controller()->job_count() > 0) {
        QMessageBox::information(this, title,
                                 tr("Videos are still being fingerprinted. Their hashes belong "
                                    "in the report; try again when the fingerprinting is done."));
        return false;
    }
    return true;
}

namespace {

// A progress window of our own, as the integrity verification has: QProgressDialog runs a nested
// event loop when it is modal, and the job's queued reports would arrive inside it. Modal, so the
// case is not changed (or saved) while its report is made.
QDialog *job_progress(QWidget *parent, const QString &title, QLabel **label, QProgressBar **bar,
                      report::BackgroundJob *job)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("disclosure_progress"));
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(440);
    // The window deletes itself on closing, which also clears the guarded pointer in Disclosure.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(dialog);
    *label = new QLabel(QObject::tr("Waiting for the case log..."), dialog);
    layout->addWidget(*label);
    *bar = new QProgressBar(dialog);
    (*bar)->setRange(0, PROGRESS_STEPS);
    layout->addWidget(*bar);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttons);
    QLabel *shown = *label;
    // The Cancel button leaves the window open, with its buttons disabled, until the job has
    // finished and the finished handler closes it. Escape goes through the dialog's own rejected
    // signal and closes it at once.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [job, buttons, shown] {
        if (!job)
            return;
        buttons->setEnabled(false);
        shown->setText(QObject::tr("Cancelling..."));
        job->cancel();
    });
    // Escape and the window's close button cancel too.
    QObject::connect(dialog, &QDialog::rejected, job, &report::BackgroundJob::cancel);
    // The dialog is the context object, so reports stop reaching the label and bar once it is
    // deleted.
    QObject::connect(job, &report::BackgroundJob::progress, dialog,
                     [label = *label, bar = *bar](double fraction, const QString &stage) {
                         label->setText(stage);
                         bar->setValue(static_cast<int>(fraction * PROGRESS_STEPS));
                     });
    dialog->setModal(true);
    return dialog;
}

} // namespace

void MainWindow::_run_disclosure_job(const QString &title, report::BackgroundJob::Work work,
                                     std::function<void()> done)
{
    Disclosure &d = *disclosure_;
    auto *job = new report::BackgroundJob(std::move(work), this);
    d.job = job;
    d.progress = job_progress(this, title, &d.progress_label, &d.progress_bar, job);
    // open() returns at once, unlike exec(), so the connections and the queued start below are
    // made without a nested event loop.
    d.progress->open();
    connect(job, &report::BackgroundJob::finished, this, [this, job, done = std::move(done)] {
        job->deleteLater();
        // Closed before `done` runs, so the message box that `done` may show does not compete with
        // a modal progress window.
        if (disclosure_->progress)
            disclosure_->progress->close();
        done();
    });
    // The job starts once the case log holds every record asked for before it (the save's).
    custody_controller()->write([this, job = QPointer<report::BackgroundJob>(job)]() {
        // By the time this runs the job may have been deleted, or dropped because its case was
        // closed. It starts only if it is still the current one.
        return std::function<void()>([this, job] {
            if (job && job == disclosure_->job)
                job->start();
        });
    });
}

void MainWindow::export_case_report()
{
    const QString title = tr("Export Case Report");
    if (!_ready_for_disclosure(title))
        return;
    report::ReportRequest request;
    // The facts are collected here, on the window's thread, and moved into the work, so the worker
    // does not read the live case.
    request.facts = disclosure::case_facts(*project);
    request.output_dir = disclosure::reports_dir_of(*project->file_path);
    // Shared by both callbacks: the work fills it, and the second reads it only after the job has
    // finished.
    auto outcome = std::make_shared<report::ReportOutcome>();
    _run_disclosure_job(
        title,
        [request = std::move(request), outcome](std::stop_token stop,
                                                const report::BackgroundJob::Progress &progress) {
            *outcome = report::write_case_report(request, stop, progress);
        },
        [this, outcome, title] {
            // A cancel was the user's own choice and gets just a status line; a failure also gets
            // a message box.
            if (outcome->status == report::ReportOutcome::Status::Cancelled) {
                _show_status(tr("Case report cancelled"));
                return;
            }
            if (!outcome->ok()) {
                _show_status(tr("Case report not written"));
                QMessageBox::warning(
                    this, title, tr("The case report was not written: %1").arg(q(outcome->error)));
                return;
            }
            _show_status(tr("Case report written: %1 (%2 pages)")
                             .arg(q(outcome->pdf.path))
                             .arg(outcome->pages));
            // The four strings go into one arg() call, which fills %2 to %5 in a single pass, so a
            // path that itself contains "%4" is left intact.
            QMessageBox::information(
                this, title,
                tr("The case report was written to the case's reports folder and recorded in the "
                   "case log (record %1):\n\n%2\nSHA-256 %3\n\n%4\nSHA-256 %5")
                    .arg(outcome->record_seq)
                    .arg(q(outcome->pdf.path), q(outcome->pdf.sha256), q(outcome->html.path),
                         q(outcome->html.sha256)));
        });
    _show_status(tr("Writing the case report..."));
}

void MainWindow::_show_package_outcome(const QString &title, const report::PackageOutcome &outcome)
{
    if (outcome.status == report::PackageOutcome::Status::Cancelled) {
        _show_status(tr("Disclosure package cancelled"));
        return;
    }
    if (!outcome.ok()) {
        _show_status(tr("Disclosure package not made"));
        QMessageBox::warning(this, title,
                             tr("The disclosure package was not made: %1").arg(q(outcome.error)));
        return;
    }
    _show_status(tr("Disclosure package made: %1").arg(q(outcome.folder)));
    QString text = tr("The disclosure package was made and recorded in the case log (record "
                      "%1).\n\nFolder: %2\n%3 files, %4\nManifest SHA-256 %5\nSigned with the "
                      "examiner key %6")
                       .arg(outcome.record_seq)
                       .arg(q(outcome.folder))
                       .arg(outcome.files)
                       .arg(QLocale().formattedDataSize(outcome.bytes))
                       .arg(q(outcome.manifest_sha256), q(outcome.key_fingerprint));
    if (!outcome.archive_path.empty())
        text += tr("\n\nArchive: %1\nSHA-256 %2")
                    .arg(q(outcome.archive_path), q(outcome.archive_sha256));
    text += tr("\n\nAnyone can check it with: vtcasemire-verify \"%1\"").arg(q(outcome.folder));
    QMessageBox::information(this, title, text);
}

void MainWindow::export_disclosure_package()
{
    const QString title = tr("Export Disclosure Package");
    if (!_ready_for_disclosure(title))
        return;
    // What can go in is read off the case log and the disk on a worker; the dialog opens then.
    struct Read
    {
        std::vector<DisclosurePackageDialog::Candidate> candidates;
        std::int64_t original_bytes = 0;
    };
    const std::string case_file = *project->file_path;
    std::vector<std::string> originals;
    // Only the paths are copied, so the worker does not touch the case's video list while the
    // window stays usable.
    for (const VideoPtr &v : project->videos)
        originals.push_back(v->path);
    auto *watcher = new QFutureWatcher<Read>(this);
    disclosure_->reading = watcher;
    const int generation = disclosure_->generation;
    connect(watcher, &QFutureWatcher<Read>::finished, this,
            [this, watcher, generation, title, count = originals.size()] {
                // Deletion waits until control returns to the event loop that called this handler.
                // The watcher is therefore still valid for result() below, and `reading` keeps
                // blocking a second export while the dialog is open.
                watcher->deleteLater();
                if (generation != disclosure_->generation || !project || !project->file_path)
                    return;
                Read read = watcher->result();
                const std::string case_file = *project->file_path;
                const QString parent =
                    QDir(q(std::filesystem::path(case_file).parent_path().string()))
                        .filePath(QStringLiteral("disclosure"));
                const QString name = q(report::package_folder_name(project->name, utc_now_iso()));
                // The count covers all videos of the case, but the bytes cover only files found on
                // disk: three videos of 2 GB with one missing show as 3 and 4 GB.
                DisclosurePackageDialog dialog(this, std::move(read.candidates),
                                               static_cast<int>(count), read.original_bytes, parent,
                                               name);
                // exec() turns the event loop, so the case is checked again before its facts are
                // read.
                if (dialog.exec() != QDialog::Accepted || !project ||
                    generation != disclosure_->generation)
                    return;
                report::PackageRequest request;
                request.facts = disclosure::case_facts(*project);
                request.folder = dialog.package_folder().toStdString();
                request.exports = dialog.chosen_exports();
                request.include_originals = dialog.include_originals();
                request.make_archive = dialog.make_archive();
                // The error_code overload keeps a failure from throwing out of this handler. Only
                // the parent is created here, not the package folder itself.
                std::error_code ec;
                std::filesystem::create_directories(
                    std::filesystem::path(request.folder).parent_path(), ec);
                auto outcome = std::make_shared<report::PackageOutcome>();
                _run_disclosure_job(
                    title,
                    [request = std::move(request), outcome](
                        std::stop_token stop, const report::BackgroundJob::Progress &progress) {
                        *outcome = report::make_disclosure_package(request, stop, progress);
                    },
                    [this, outcome, title] { _show_package_outcome(title, *outcome); });
                _show_status(tr("Making the disclosure package..."));
            });
    // Set after the connection above, so the finished signal cannot be missed. Both captures are
    // copies owned by the worker.
    watcher->setFuture(QtConcurrent::run([case_file, originals] {
        Read read;
        // Each candidate is paired with whether its file is still on disk; missing ones are passed
        // to the dialog too, not left out.
        for (const disclosure::ExportEntry &x : report::package_candidates(case_file))
            read.candidates.push_back({x, stat_file(x.path).has_value()});
        for (const std::string &path : originals)
            if (const auto stat = stat_file(path))
                read.original_bytes += stat->size;
        return read;
    }));
}

} // namespace casemire::ui
