/*
 * Exports a list of clips in the background and builds the log details of a written clip. start()
 * launches the thread, _run() works through the items there, and its reports travel back as queued
 * calls, so running_ is changed and the signals are emitted only on the object's own thread.
 * items_ and source_ are not changed after construction, which is why the thread reads them
 * without a lock. clip_export_details() stands apart: it turns one outcome into JSON and needs no
 * job.
 */
#include "ui/clip_export_job.h"

#include <QMetaObject>

#include "core/custody_log.h"
#include "core/fingerprint.h"

namespace casemire::ui {

ClipExportJob::ClipExportJob(std::vector<ClipJobItem> items, ClipJobSource source, QObject *parent)
    : QObject(parent)
    , items_(std::move(items))
    , source_(std::move(source))
{
}

ClipExportJob::~ClipExportJob()
{
    // The thread uses this object's members, so it must have ended before they go. For a job never
    // started the stop request does nothing and there is nothing to join.
    cancel();
    if (thread_.joinable())
        thread_.join();
}

void ClipExportJob::start()
{
    // A job runs once: thread_ stays joinable after _run() has returned, so a second start() does
    // nothing even when running_ is false again.
    if (running_ || thread_.joinable())
        return;
    running_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
}

void ClipExportJob::cancel()
{
    thread_.request_stop();
}

void ClipExportJob::_run(std::stop_token stop)
{
    // Reports go to this object's thread as queued calls; a job destroyed first drops them.
    std::optional<std::string> source_sha256;
    if (!source_.case_file.empty()) {
        if (const auto print = CustodyLog::for_project(source_.case_file)
                                   .latest_fingerprint(source_.video_path, source_.video_id))
            source_sha256 = print->sha256;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const int index = static_cast<int>(i);
        // Checked between clips: the items left get no item_finished, while a clip stopped midway
        // still gets one, with whatever result export_clip returned.
        if (stop.stop_requested())
            break;
        ClipJobOutcome outcome;
        outcome.item = items_[i];
        outcome.source_sha256 = source_sha256;
        outcome.result = export_clip(
            items_[i].request,
            [this, index](std::int64_t written, std::int64_t total) {
                QMetaObject::invokeMethod(
                    this, [this, index, written, total] { emit progress(index, written, total); },
                    Qt::QueuedConnection);
            },
            stop);
        if (outcome.result.success) {
            // The clip's own fingerprint goes into the case log: hashed here, off the window.
            const FingerprintResult hashed = fingerprint_file(outcome.result.output_path);
            if (hashed.ok()) {
                outcome.sha256 = hashed.fingerprint.sha256;
                outcome.size = hashed.fingerprint.size;
            }
        }
        QMetaObject::invokeMethod(
            this, [this, index, outcome] { emit item_finished(index, outcome); },
            Qt::QueuedConnection);
    }
    // Read after the loop, so a stop requested during the last clip also counts as cancelled.
    const bool cancelled = stop.stop_requested();
    QMetaObject::invokeMethod(
        this,
        [this, cancelled] {
            // Cleared before the signal, so a handler of finished already sees is_running() false.
            // Queued calls arrive in the order they were posted, so the item_finished signals have
            // come before this.
            running_ = false;
            emit finished(cancelled);
        },
        Qt::QueuedConnection);
}

Json clip_export_details(const ClipJobOutcome &outcome, const std::string &video_id,
                         const std::string &source_path)
{
    const ClipExportResult &result = outcome.result;
    Json details = Json::object();
    details["video_id"] = video_id;
    details["source_path"] = source_path;
    // Looked up in the case log by the export's thread.
    details["source_sha256"] = outcome.source_sha256 ? Json(*outcome.source_sha256) : Json(nullptr);
    details["output_path"] = result.output_path;
    details["sha256"] = outcome.sha256;
    details["size"] = outcome.size;
    details["event_id"] = outcome.item.event_id;
    details["event_frame"] = outcome.item.event_frame;
    if (const auto &around = outcome.item.request.around) {
        details["seconds_before"] = around->seconds_before;
        details["seconds_after"] = around->seconds_after;
    }
    // The source range the clip holds, in pictures and in the pictures' own times.
    details["start_frame"] = result.first_source_frame;
    details["end_frame"] = result.last_source_frame;
    details["first_source_frame"] = result.first_source_frame;
    details["last_source_frame"] = result.last_source_frame;
    details["start_seconds"] = result.first_source_seconds;
    details["end_seconds"] = result.last_source_seconds;
    details["duration"] = result.duration;
    details["frames"] = result.frames_written;
    details["timing"] = result.every_picture ? "every source picture at its own time"
                                             : "fewer pictures, each at its own time";
    // A requested rate of 0 or less becomes null; the key itself is there either way.
    details["requested_fps"] =
        outcome.item.request.fps > 0 ? Json(outcome.item.request.fps) : Json(nullptr);
    details["fps"] = result.clip_fps;
    details["frame_step"] = result.frame_step;
    details["width"] = result.clip_width;
    details["height"] = result.clip_height;
    details["overlays"] = outcome.item.request.overlay.has_value();
    details["detection_frames"] = result.detection_frames;
    // An overlay without tracks leaves both track keys out, whereas an empty track list still
    // gives an empty track_ids array.
    if (outcome.item.request.overlay && outcome.item.request.overlay->tracks) {
        Json ids = Json::array();
        for (const Track &t : *outcome.item.request.overlay->tracks)
            ids.push_back(t.id);
        details["track_ids"] = ids;
        details["track_frames"] = result.track_frames;
    }
    return details;
}

} // namespace casemire::ui
