// Image enhancement of the current frame: the dialog gets the player's picture for its preview (the
// frames to stack it reads from the file on its worker), each frame's own time, the source's
// fingerprint from the case log, and records each exported still there.

#include <QMessageBox>

#include "core/custody_log.h"
#include "playback/playback_engine.h"
#include "ui/dialogs/enhance_dialog.h"
#include "ui/dialogs/redaction_dialog.h"
#include "ui/main_window.h"
#include "ui/redaction_tool.h"
#include "ui/video_player.h"

namespace casemire::ui {

void MainWindow::enhance_image()
{
    VideoPlayerWidget *player = video_player_;
    if (!player || !player->is_video_loaded()) {
        QMessageBox::information(
            this, tr("No Video"),
            tr("Please open a video first to use the image enhancement feature."));
        return;
    }
    const QString path = player->video_path().value_or(QString());
    ImageEnhancementDialog dialog(
        player->current_frame(), player->total_frames(), path,
        [player](int n) { return player->get_frame_direct(n); }, this);
    dialog.set_frame_time_func([player](int n) -> std::optional<double> {
        const VideoMetadataPtr metadata = player->engine()->metadata();
        if (!metadata)
            return std::nullopt;
        return metadata->frame_to_time(n);
    });
    if (project && project->file_path) {
        // The case log is read when a still is exported, on the export's thread: a long log
        // takes longer than the interface may wait.
        dialog.set_source_sha256_lookup(
            [log = CustodyLog::for_project(*project->file_path), video = path.toStdString(),
             video_id = current_video ? current_video->id
                                      : std::string()]() -> std::optional<std::string> {
                if (const auto fingerprint = log.latest_fingerprint(video, video_id))
                    return fingerprint->sha256;
                return std::nullopt;
            });
    }
    if (project)
        if (const auto exports = project->exports_dir())
            dialog.set_export_directory(QString::fromStdString(*exports));
    dialog.set_export_recorder(
        [this](const Json &details) { record_custody(custody_action::STILL_EXPORTED, details); });
    dialog.set_redaction_setup([this](RedactionDialog &redaction) {
        redaction_tool_->prepare(redaction);
        redaction.set_export_recorder([this](const Json &details) {
            record_custody(custody_action::STILL_REDACTED, details);
        });
    });
    _show_status(tr("Image Enhancement: Draw on preview to select region"));
    dialog.exec();
    _show_status(tr("Ready"));
}

} // namespace casemire::ui
