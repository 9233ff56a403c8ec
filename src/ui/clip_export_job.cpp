#include "ui/clip_export_job.h"

#include <QMetaObject>

#include "core/custody_log.h"
#include "core/fingerprint.h"

namespace casemire::ui {

ClipExportJob::ClipExportJob(std::vector<ClipJobItem> items, ClipJobSource source,
                             QObject *parent)
    : QObject(parent)
    , items_(std::move(items))
    , source_(std::move(source))
{
}

ClipExportJob::~ClipExportJob()
{
    cancel();
    if (thread_.joinable())
        thread_.join();
}

void ClipExportJob::start()
{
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
    const bool cancelled = stop.stop_requested();
    QMetaObject::invokeMethod(
        this,
        [this, cancelled] {
            running_ = false;
            emit finished(cancelled);
        },
        Qt::QueuedConnection);
}

} // namespace casemire::ui
