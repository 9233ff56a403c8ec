/*
 * Opens a modal redaction dialog on the video in the player and carries its outcome back into the
 * case. redact() works out a starting range, hands the dialog the stored plan and the callbacks it
 * needs, and waits in exec(); the plan is stored after that. prepare() does the part of the setup
 * that depends on the window and not on a video.
 */
#include "ui/redaction_tool.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QMenu>
#include <QMessageBox>

#include "analysis/analysis_controller.h"
#include "core/custody_log.h"
#include "playback/playback_engine.h"
#include "redaction/stored_plans.h"
#include "ui/dialogs/redaction_dialog.h"
#include "ui/main_window.h"
#include "ui/video_player.h"

namespace casemire::ui {

RedactionTool::RedactionTool(MainWindow *window, QMenu *menu)
    : QObject(window)
    , window_(window)
{
    // The menu owns the action; the tool itself is a child of the window.
    action_ = menu->addAction(tr("&Redact..."), this, &RedactionTool::redact);
    action_->setShortcut(QKeySequence(tr("Ctrl+Shift+R")));
    action_->setToolTip(tr("A redacted copy of a range of the video, for disclosure"));
}

RedactionDialog *RedactionTool::dialog() const
{
    return dialog_;
}

void RedactionTool::prepare(RedactionDialog &dialog) const
{
    dialog.set_theme(window_->theme());
    if (const auto &project = window_->current_project())
        dialog.set_case_name(project->name);
    // Checks the controller afresh on each call, so a run started after this setup counts too. The
    // result is empty when no analysis runs, otherwise the reason to show. The QPointer turns null
    // if the window is destroyed first, and the function then returns the empty string.
    dialog.set_detector_gate([window = QPointer<MainWindow>(window_)]() -> QString {
        const AnalysisController *runs = window ? window->analysis_controller() : nullptr;
        return runs && runs->is_running()
                   ? tr("An analysis is running and has the object detector: find objects once it "
                        "has finished, or draw the boxes.")
                   : QString();
    });
}

void RedactionTool::redact()
{
    VideoPlayerWidget *player = window_->video_player();
    const auto &project = window_->current_project();
    const VideoPtr video = window_->get_current_video();
    if (!player || !player->is_video_loaded() || !project || !video) {
        QMessageBox::information(window_, tr("Redact"),
                                 tr("Select a video of the case first: the redacted copy is made "
                                    "from the video in the player."));
        return;
    }
    const QString path = player->video_path().value_or(QString());
    const std::int64_t current = std::max(0, player->current_frame());
    // With no pictures counted this is 0, not -1.
    const std::int64_t last_picture = std::max(0, player->total_frames() - 1);
    const VideoMetadataPtr meta = player->engine()->metadata();
    // Nominal estimate, used when there is no frame index: from picture 100 at 25 fps, ten seconds
    // end at picture 350. An unknown rate counts as 30 fps.
    double fps = meta && meta->fps > 0 ? meta->fps : 30.0;
    std::int64_t last =
        current + static_cast<std::int64_t>(std::lround(DEFAULT_RANGE_SECONDS * fps));
    if (meta && meta->frame_index) {
        // Ten seconds of the pictures' own times, not of a nominal rate.
        const double from = meta->frame_to_time(static_cast<int>(current));
        last = meta->time_to_frame(from + DEFAULT_RANGE_SECONDS);
    }
    // Near the end the range is cut short: in a video of 1000 pictures, an end of 1150 becomes
    // 999. The constructor call below also keeps the end from falling before the current picture.
    last = std::min(last, last_picture);

    RedactionDialog dialog(path, QString::fromStdString(video->name), current, current,
                           std::max(current, last), window_);
    dialog_ = &dialog;
    dialog.set_video_id(video->id);
    if (const auto exports = project->exports_dir())
        dialog.set_export_directory(QString::fromStdString(*exports));
    if (const auto stored =
            stored_redaction_plan(*project, video->id, path.toStdString(),
                                  cv::Size(meta ? meta->width : 0, meta ? meta->height : 0)))
        dialog.set_plan(*stored);
    if (project->file_path) {
        // Copied into the lookup by value, so it does not depend on the project object. A case
        // without a file path gets no lookup.
        const std::string case_file = *project->file_path;
        const std::string source = path.toStdString();
        const std::string id = video->id;
        dialog.set_fingerprint_lookup([case_file, source, id]() -> std::optional<std::string> {
            if (const auto f = CustodyLog::for_project(case_file).latest_fingerprint(source, id))
                return f->sha256;
            return std::nullopt;
        });
    }
    prepare(dialog);
    dialog.set_export_recorder([this](const Json &details) {
        window_->record_custody(custody_action::REDACTION_EXPORTED, details);
    });
    // Blocks until the dialog closes, so all setup has to come before it. The result code is
    // ignored: the plan is read from the dialog and offered to the case however it was closed.
    dialog.exec();
    dialog_ = nullptr;
    // The dialog is modal: the case and its video are the ones it was opened on.
    if (window_->current_project() == project && project->get_video(video->id) &&
        store_redaction_plan(*project, video->id, dialog.plan()))
        window_->update_title();
}

} // namespace casemire::ui
