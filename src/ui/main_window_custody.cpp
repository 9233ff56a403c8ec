// Chain of custody: fingerprints of the footage taken in the background as it enters the case,
// the case log's records of what happens to the case, the check made when a case opens, and
// "Verify Case Integrity..." with its report.

#include <map>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "core/case_integrity.h"
#include "core/custody_log.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/integrity_report.h"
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

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// How long a message of the custody field in the status bar stays once the work is done.
constexpr int CUSTODY_MESSAGE_MS = 10000;

} // namespace

// What the window keeps for the chain of custody: the hashing controller, its field in the
// status bar, the verification's dialogs, and the videos the case log has been told about (so
// that a removal is recorded whichever command removed the video).
class MainWindow::Custody : public QObject
{
public:
    explicit Custody(MainWindow *window)
        : QObject(window)
    {
    }

    CustodyController *controller = nullptr;
    QLabel *label = nullptr;
    QProgressBar *bar = nullptr;
    QTimer *message_timer = nullptr;
    // The verification's progress. A dialog of our own: QProgressDialog runs a nested event loop
    // in setValue when it is modal, and our queued results would then arrive inside it.
    QPointer<QDialog> progress;
    QLabel *progress_label = nullptr;
    QProgressBar *progress_bar = nullptr;
    QPointer<IntegrityReportDialog> report;
    QPointer<QMessageBox> notice;
    quint64 verification = 0;
    std::map<std::string, VideoRef> videos;
    // Counts the cases opened: what the log's thread reports about a case that has been
    // replaced since is dropped.
    int generation = 0;
    bool holding = false;
    std::vector<FingerprintOutcome> held;
};

// ---- Set-up ---------------------------------------------------------------------------------

void MainWindow::_custody_setup()
{
    custody_ = new Custody(this);
    Custody &c = *custody_;
    c.controller = new CustodyController(custody_);

    // A field of its own at the right of the status bar: the hashing runs for minutes and must
    // not take over the messages of the commands the user goes on with.
    c.label = new QLabel(this);
    c.label->setObjectName(QStringLiteral("custody_status"));
    c.bar = new QProgressBar(this);
    c.bar->setObjectName(QStringLiteral("custody_progress"));
    c.bar->setRange(0, CustodyController::PROGRESS_STEPS);
    c.bar->setMaximumWidth(140);
    c.bar->setTextVisible(false);
    statusBar()->addPermanentWidget(c.label);
    statusBar()->addPermanentWidget(c.bar);
    c.label->hide();
    c.bar->hide();
    c.message_timer = new QTimer(custody_);
    c.message_timer->setSingleShot(true);
    connect(c.message_timer, &QTimer::timeout, this, [this] {
        if (!custody_->controller->is_busy())
            custody_->label->hide();
    });

    connect(
        c.controller, &CustodyController::fingerprint_progress, this,
        [this](const QString &name, qint64 done, qint64 total) {
            Custody &c = *custody_;
            const int queued = c.controller->job_count() - 1;
            c.label->setText(
                queued > 0
                    ? tr("Fingerprinting %1 (%2 more queued)").arg(name, QString::number(queued))
                    : tr("Fingerprinting %1").arg(name));
            c.bar->setValue(total > 0 ? static_cast<int>(done * c.bar->maximum() / total)
                                      : c.bar->maximum());
            c.label->show();
            c.bar->show();
        });
    connect(c.controller, &CustodyController::fingerprint_finished, this,
            [this](const FingerprintOutcome &outcome) {
                if (custody_->holding)
                    custody_->held.push_back(outcome);
                else
                    _custody_fingerprint_finished(outcome);
            });
    connect(c.controller, &CustodyController::verification_progress, this,
            [this](const QString &name, int file_index, int file_count, qint64 done, qint64 total) {
                Custody &c = *custody_;
                if (!c.progress)
                    return;
                if (file_index < file_count)
                    c.progress_label->setText(tr("Hashing %1 (%2 of %3)")
                                                  .arg(name, QString::number(file_index + 1),
                                                       QString::number(file_count)));
                c.progress_bar->setValue(
                    total > 0 ? static_cast<int>(done * c.progress_bar->maximum() / total) : 0);
            });
    connect(c.controller, &CustodyController::verification_finished, this,
            [this](quint64 ticket, const IntegrityReport &report) {
                _custody_verification_finished(ticket, report);
            });
    connect(c.controller, &CustodyController::record_failed, this, [this](const QString &error) {
        _show_custody_message(tr("Case log not written: %1").arg(error));
    });
    connect(c.controller, &CustodyController::busy_changed, this, [this](bool busy) {
        if (busy)
            return;
        custody_->bar->hide();
        if (!custody_->message_timer->isActive())
            custody_->label->hide();
    });
}

CustodyController *MainWindow::custody_controller() const
{
    return custody_->controller;
}

IntegrityReportDialog *MainWindow::integrity_report_dialog() const
{
    return custody_->report;
}

QMessageBox *MainWindow::custody_notice() const
{
    return custody_->notice;
}

void MainWindow::_show_custody_message(const QString &text)
{
    custody_->label->setText(text);
    custody_->label->show();
    custody_->message_timer->start(CUSTODY_MESSAGE_MS);
}

// ---- Records ----------------------------------------------------------------------------------

bool MainWindow::record_custody(std::string_view action, const Json &details)
{
    if (!project || !project->file_path || project->file_path->empty())
        return false;
    custody_->controller->write([this, log = CustodyLog::for_project(*project->file_path),
                                 action = std::string(action), details]() -> std::function<void()> {
        const AppendResult appended = log.append(action, details);
        if (appended.ok)
            return {};
        logger()->error("Case log not written ({}): {}", action, appended.error);
        return [this, error = appended.error] {
            _show_custody_message(tr("Case log not written: %1").arg(q(error)));
        };
    });
    return true;
}

void MainWindow::fingerprint_new_video(const VideoPtr &video, const std::string &action,
                                       const Json &extra)
{
    if (!project || !video)
        return;
    const VideoRef ref = video_ref(*video);
    custody_->videos[ref.video_id] = ref;
    custody_->controller->fingerprint(ref, action, extra);
}

void MainWindow::_custody_fingerprint_finished(const FingerprintOutcome &outcome)
{
    // Removed in the meantime, or the case was replaced: the job was cancelled, but a result
    // already on its way is dropped here as well.
    if (!project || !custody_->videos.contains(outcome.video.video_id))
        return;
    const QString name = q(outcome.video.name);
    Json details;
    if (outcome.result.ok()) {
        details = fingerprint_details(outcome.video, outcome.result.fingerprint);
    } else if (outcome.action == custody_action::VIDEO_FINGERPRINTED) {
        // A late fingerprint is tried again at the next opening; no record until it works.
        logger()->warn("Could not fingerprint {}: {}", outcome.video.path, outcome.result.error);
        _show_custody_message(
            tr("Could not fingerprint %1: %2").arg(name, q(outcome.result.error)));
        return;
    } else {
        // The video did enter the case: that is recorded, with the reason it has no fingerprint.
        details = Json{{"video_id", outcome.video.video_id},
                       {"name", outcome.video.name},
                       {"path", outcome.video.path},
                       {"error", outcome.result.error}};
        _show_custody_message(
            tr("Could not fingerprint %1: %2").arg(name, q(outcome.result.error)));
    }
    for (auto it = outcome.extra.begin(); it != outcome.extra.end(); ++it)
        if (!details.contains(it.key()))
            details[it.key()] = it.value();
    if (record_custody(outcome.action, details) && outcome.result.ok())
        _show_custody_message(tr("Fingerprinted %1").arg(name));
}

// ---- The case lifecycle -------------------------------------------------------------------------

void MainWindow::_custody_hold_fingerprints()
{
    custody_->holding = true;
}

void MainWindow::_custody_release_fingerprints(bool case_replaced)
{
    Custody &c = *custody_;
    c.holding = false;
    std::vector<FingerprintOutcome> held = std::move(c.held);
    c.held.clear();
    if (!case_replaced)
        for (const auto &outcome : held)
            _custody_fingerprint_finished(outcome);
}

void MainWindow::_custody_case_closing()
{
    Custody &c = *custody_;
    c.controller->cancel_all();
    c.videos.clear();
    ++c.generation;
    c.verification = 0;
    _custody_close_progress();
    if (c.notice)
        c.notice->close();
}

void MainWindow::_custody_case_created()
{
    if (!project)
        return;
    record_custody(custody_action::CASE_CREATED,
                   Json{{"name", project->name},
                        {"description", project->description},
                        {"case_file", project->file_path.value_or("")}});
}

void MainWindow::_custody_case_opened()
{
    if (!project || !project->file_path || project->videos.empty())
        return;
    Custody &c = *custody_;
    const std::vector<VideoRef> refs = video_refs(*project);
    for (const VideoRef &ref : refs)
        c.videos[ref.video_id] = ref;
    // Reading the log and looking at every file is disk work: the log's thread does it, and
    // also records what differs there.
    // A window that has the case read-only looks but leaves the log to the window that holds it.
    c.controller->write([this, log = CustodyLog::for_project(*project->file_path), refs,
                         log_case = project->file_path, read_only = read_only_,
                         generation = c.generation]() -> std::function<void()> {
        log.remove_stale_files();
        const std::vector<CustodyRecord> records = log.read();
        // Unfinished clips of exports that were killed; left to the window that holds the case
        // when this one has it read-only.
        if (!read_only)
            remove_stale_exports(*log_case, records);
        std::vector<FileCheck> checks = check_files(records, refs);
        std::string error;
        if (!read_only)
            record_file_problems(log, records, checks, "case_opened", &error);
        if (!error.empty())
            logger()->error("Case log not written: {}", error);
        return [this, checks = std::move(checks), error, generation] {
            if (generation != custody_->generation)
                return;
            Custody &c = *custody_;
            if (!error.empty())
                _show_custody_message(tr("Case log not written: %1").arg(q(error)));
            QStringList problems;
            for (const FileCheck &check : checks) {
                if (check.state == FileState::Changed) {
                    problems << tr("%1: changed (its size or modification time differs from its "
                                   "fingerprint)")
                                    .arg(q(check.video.name));
                    project_pane_->set_file_problem(
                        check.video.video_id,
                        tr("changed (its size or modification time differs from its "
                           "fingerprint)"));
                } else if (check.state == FileState::Missing) {
                    problems
                        << tr("%1: missing (%2)").arg(q(check.video.name), q(check.video.path));
                    project_pane_->set_file_problem(check.video.video_id, tr("missing"));
                } else if (check.state == FileState::NotFingerprinted && check.found &&
                           !read_only_ && c.videos.contains(check.video.video_id))
                    // Added before fingerprints were taken, or its hashing was cut short. (A case
                    // open read-only is being worked on elsewhere, and fingerprinted there.)
                    c.controller->fingerprint(
                        check.video, custody_action::VIDEO_FINGERPRINTED,
                        Json{{"reason", "first fingerprint, taken when the case was opened"}});
            }
            if (problems.isEmpty())
                return;
            logger()->warn("Case {}: {} video(s) differ from their fingerprints",
                           project->file_path.value_or(""), problems.size());
            // Said once, without stopping the user: the box is not modal.
            auto *box =
                new QMessageBox(QMessageBox::Warning, tr("Case Integrity"),
                                tr("Some videos of this case are not as they were "
                                   "fingerprinted:\n\n%1\n\nThis has been recorded in the case "
                                   "log. File > Verify Case Integrity... re-hashes the footage "
                                   "and checks the log.")
                                    .arg(problems.join(QLatin1Char('\n'))),
                                QMessageBox::Ok, this);
            box->setWindowModality(Qt::NonModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->show();
            c.notice = box;
        };
    });
}

void MainWindow::_custody_case_saved_as(const std::optional<std::string> &previous_path)
{
    if (!project || !project->file_path || !previous_path || previous_path->empty())
        return;
    // Queued like every record, so the log is copied with all records given before the save,
    // and the records that follow land in the copy.
    custody_->controller->write([this, from = CustodyLog::for_project(*previous_path),
                                 to = *project->file_path]() -> std::function<void()> {
        const std::string error = from.carry_to(to);
        if (error.empty())
            return {};
        logger()->error("Case log not carried to {}: {}", to, error);
        return [this, error] {
            _show_custody_message(tr("Case log not carried along: %1").arg(q(error)));
        };
    });
}

bool MainWindow::_save_case(const std::optional<std::string> &path, bool backup, int max_backups,
                            const std::string &log_case, const char *how)
{
    // The head is read on this thread: a small file, and the anchor must be the log as it is
    // at this save (records still queued on the log's thread come after it).
    put_log_head(*project, log_case);
    const std::shared_ptr<Project> saving = project;
    if (!_write_case(
            {path.value_or(project->file_path.value_or(std::string())), backup, max_backups}))
        return false;
    // Recorded in the log of the case saved, unless another case was opened meanwhile.
    if (std::string(how) != "save_as" && project == saving)
        _custody_case_saved(how);
    return true;
}

void MainWindow::_custody_case_saved(const char *how)
{
    if (!project || !project->file_path)
        return;
    record_custody(custody_action::CASE_SAVED,
                   case_saved_details(*project, *project->file_path, how));
}

void MainWindow::_custody_forget_removed_videos()
{
    if (!project)
        return;
    Custody &c = *custody_;
    for (auto it = c.videos.begin(); it != c.videos.end();) {
        if (project->get_video(it->first)) {
            ++it;
            continue;
        }
        const VideoRef &gone = it->second;
        c.controller->cancel_video(gone.video_id);
        record_custody(custody_action::VIDEO_REMOVED,
                       Json{{"video_id", gone.video_id}, {"name", gone.name}, {"path", gone.path}});
        it = c.videos.erase(it);
    }
}

// ---- Verify Case Integrity ----------------------------------------------------------------------

void MainWindow::verify_case_integrity()
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return;
    }
    if (!project->file_path || project->file_path->empty()) {
        QMessageBox::information(this, tr("Verify Case Integrity"),
                                 tr("The case has no file yet. Save it first."));
        return;
    }
    Custody &c = *custody_;
    if (c.progress) {
        c.progress->raise();
        return;
    }
    IntegrityRequest request{project->name, *project->file_path, video_refs(*project)};
    request.case_properties = case_properties(*project);
    request.record_findings = !read_only_;
    const quint64 ticket = c.controller->verify(std::move(request));
    c.verification = ticket;

    auto *progress = new QDialog(this);
    progress->setObjectName(QStringLiteral("integrity_progress"));
    progress->setWindowTitle(tr("Verify Case Integrity"));
    progress->setMinimumWidth(420);
    auto *layout = new QVBoxLayout(progress);
    // Fingerprints still being taken run first, so that the verification sees their records.
    c.progress_label =
        new QLabel(c.controller->job_count() > 1 ? tr("Waiting for the fingerprints under way...")
                                                 : tr("Checking the case log..."),
                   progress);
    layout->addWidget(c.progress_label);
    c.progress_bar = new QProgressBar(progress);
    c.progress_bar->setRange(0, CustodyController::PROGRESS_STEPS);
    layout->addWidget(c.progress_bar);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, progress);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, progress, &QDialog::reject);
    // Cancel, Escape and closing the dialog all end up here.
    connect(progress, &QDialog::rejected, this, [this, ticket] {
        if (custody_->verification != ticket)
            return;
        custody_->verification = 0;
        custody_->controller->cancel(ticket);
        _custody_close_progress();
        _show_status(tr("Integrity verification cancelled"));
    });
    c.progress = progress;
    progress->open();
}

void MainWindow::_custody_compare_head(const QPointer<IntegrityReportDialog> &dialog,
                                       const CustodyHead &head)
{
    if (!project || !project->file_path)
        return;
    // On the log's thread: after the records asked for before, reading a log that may be long.
    // A window that has the case read-only compares but leaves the log to the window that
    // holds the case.
    custody_->controller->write(
        [this, dialog, head, log = CustodyLog::for_project(*project->file_path),
         read_only = read_only_, generation = custody_->generation]() -> std::function<void()> {
            const HeadCheck check = log.compare_head(WRITTEN_HEAD_SOURCE, head);
            AppendResult appended;
            if (!read_only) {
                Json details = head.to_json();
                details["matches"] = check.matches;
                if (!check.matches)
                    details["problem"] = check.problem;
                appended = log.append(custody_action::HEAD_COMPARED, details);
                if (!appended.ok)
                    logger()->error("Case log not written (head compared): {}", appended.error);
            }
            return [this, dialog, check, generation, error = appended.error] {
                if (generation != custody_->generation)
                    return;
                if (!error.empty())
                    _show_custody_message(tr("Case log not written: %1").arg(q(error)));
                if (dialog)
                    dialog->show_head_check(check);
            };
        });
}

void MainWindow::_custody_close_progress()
{
    if (QDialog *progress = custody_->progress) {
        custody_->progress = nullptr;
        // Hidden without a close: closing would count as a Cancel.
        progress->hide();
        progress->deleteLater();
    }
}

void MainWindow::_custody_verification_finished(quint64 ticket, const IntegrityReport &report)
{
    Custody &c = *custody_;
    if (ticket != c.verification || !project || !project->file_path)
        return;
    c.verification = 0;
    _custody_close_progress();

    logger()->info("Case integrity verified: {}", report.summary());
    _show_status(q(report.summary()));
    for (const FileCheck &check : report.files) {
        switch (check.state) {
        case FileState::Unchanged:
            project_pane_->set_file_problem(check.video.video_id, {});
            break;
        case FileState::Changed:
            project_pane_->set_file_problem(
                check.video.video_id,
                tr("failed its verification: its SHA-256 differs from its fingerprint"));
            break;
        case FileState::Missing:
            project_pane_->set_file_problem(check.video.video_id, tr("missing"));
            break;
        case FileState::Unreadable:
            project_pane_->set_file_problem(check.video.video_id,
                                            tr("unreadable (%1)").arg(q(check.note)));
            break;
        case FileState::NotFingerprinted:
            break;
        }
    }

    if (c.report)
        c.report->close();
    auto *dialog =
        new IntegrityReportDialog(report, this, QFileInfo(q(*project->file_path)).absolutePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    c.report = dialog;
    connect(dialog, &IntegrityReportDialog::head_comparison_requested, this,
            [this, dialog = QPointer<IntegrityReportDialog>(dialog)](const CustodyHead &head) {
                _custody_compare_head(dialog, head);
            });
    dialog->open();
}

} // namespace casemire::ui
