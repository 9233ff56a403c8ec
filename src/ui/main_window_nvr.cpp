// Recorder import: runs the import dialog, files each recording under its camera's view and
// writes one acquisition record per download in the case log.

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include "core/custody_log.h"
#include "core/edit_target.h"
#include "core/fingerprint.h"
#include "nvr/acquisition.h"
#include "ui/dialogs/nvr_import.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "utils/logging.h"

namespace casemire::ui {
namespace {

std::shared_ptr<spdlog::logger> nvr_logger()
{
    return logging::get_logger("ui.main_window.nvr");
}

QString qstr(const std::string &s)
{
    return QString::fromStdString(s);
}

std::string text_entry(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

void MainWindow::import_from_nvr()
{
    if (!project) {
        QMessageBox::information(this, tr("No Project"),
                                 tr("Please create or open a project first."));
        return;
    }
    // Beside the case's other footage, never loose in the case's root folder.
    QString output_dir;
    if (const auto dir = project->recordings_dir())
        output_dir = qstr(*dir);
    else
        output_dir = qstr(settings.last_video_directory);

    NVRImportDialog dialog(this, output_dir, project);
    const bool accepted = dialog.exec() == QDialog::Accepted;

    // Results whose file exists: structured ones, else the plain list of files.
    std::vector<Json> results;
    if (accepted) {
        results = dialog.get_export_results();
        if (results.empty())
            for (const QString &path : dialog.get_exported_files())
                results.push_back(Json{
                    {"path", path.toStdString()}, {"nvr_type", ""}, {"camera", Json::object()}});
    }

    // The videos added, by the output path of their download.
    std::map<std::string, VideoPtr> added;
    for (const Json &result : results) {
        const std::string path = text_entry(result, "path");
        if (path.empty() || !QFileInfo(qstr(path)).isFile())
            continue;
        const std::string kind = text_entry(result, "nvr_type");
        const auto camera_it = result.find("camera");
        const Json camera =
            camera_it != result.end() && camera_it->is_object() ? *camera_it : Json::object();

        auto video = std::make_shared<VideoFile>();
        video->path = QFileInfo(qstr(path)).absoluteFilePath().toStdString();
        video->name = QFileInfo(qstr(path)).fileName().toStdString();
        project->add_video(video);
        added[path] = video;

        if (kind.empty() || camera.empty())
            continue;
        ViewPtr view = project->find_view_by_camera(kind, camera);
        if (!view) {
            view = std::make_shared<View>();
            const std::string name = text_entry(camera, "name");
            view->name = name.empty() ? "View" : name;
            view->camera_source = camera;
            view->camera_source["nvr_type"] = kind;
            project->add_view(view);
        }
        // Takes over the view's areas of interest and analytics settings where it has any.
        casemire::move_videos_to_view(*project, {video}, view);
    }

    // One acquisition record per download, kept or not. A kept file's record is also its
    // fingerprint: the hash was taken while it streamed to disk.
    if (const auto &session = dialog.session()) {
        for (const auto &job : session->jobs) {
            if (job.status == "pending")
                continue;
            Json details = nvr::acquisition_details(job, session->nvr_type_value);
            const auto video = added.find(job.output_path);
            if (video != added.end()) {
                details["video_id"] = video->second->id;
                details["name"] = video->second->name;
                details["path"] = video->second->path;
                if (const auto stat = stat_file(video->second->path)) {
                    details["size"] = stat->size;
                    details["mtime"] = stat->mtime;
                }
                details["imported"] = true;
            } else {
                details["imported"] = false;
            }
            record_custody(custody_action::RECORDER_IMPORT, details);
            // A file whose streamed hash is missing is fingerprinted the usual way.
            if (video != added.end() && job.sha256.empty())
                fingerprint_new_video(video->second, custody_action::VIDEO_FINGERPRINTED,
                                      Json{{"source", "recorder import"}});
        }
    }

    if (added.empty())
        return;
    project_pane_->set_project(project);
    update_title();
    _show_status(tr("Imported %1 video(s) from NVR").arg(added.size()));
    nvr_logger()->info("Imported {} videos from NVR", added.size());
}

} // namespace casemire::ui
