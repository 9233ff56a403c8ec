#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>

#include "export/clip_exporter.h"

namespace casemire::ui {

// One clip of an export job, and what became of it.
struct ClipJobItem
{
    ClipExportRequest request;
    std::int64_t event_frame = 0;
    std::string event_id;
};

// Where the clips of a job are cut from, for their records: the case whose log holds the source
// video's fingerprint (empty: none), and the video.
struct ClipJobSource
{
    std::string case_file;
    std::string video_path;
    std::string video_id;
};

struct ClipJobOutcome
{
    ClipJobItem item;
    ClipExportResult result;
    // SHA-256 of the written clip (empty unless it was written and could be read back).
    std::string sha256;
    std::int64_t size = 0;
    // The source video's SHA-256 as the case log last recorded it (absent: the log holds none).
    std::optional<std::string> source_sha256;
};

// The details of the case-log record of a clip written (source, output and its SHA-256, the
// source range in pictures and seconds, the timing, the pictures that carry detections and, with
// tracks burned in, the tracks and the pictures that carry their boxes).
Json clip_export_details(const ClipJobOutcome &outcome, const std::string &video_id,
                         const std::string &source_path);

// Cuts the clips of one export, one after another, on a thread of its own, so the window stays
// responsive; reports on the thread that created it. Cancelling stops the clip being written
// (which then leaves no file) and skips the rest. Destroying the job cancels it and waits for
// its thread.
class ClipExportJob : public QObject
{
    Q_OBJECT

public:
    // The case log is read for the source's fingerprint on the job's thread: a long log takes
    // longer to read than the interface may wait.
    ClipExportJob(std::vector<ClipJobItem> items, ClipJobSource source, QObject *parent = nullptr);
    ~ClipExportJob() override;

    void start();
    void cancel();
    bool is_running() const { return running_; }
    int item_count() const { return static_cast<int>(items_.size()); }

signals:
    // `written` pictures of `total` in clip `index` (0-based) of the job.
    void progress(int index, qint64 written, qint64 total);
    void item_finished(int index, const casemire::ui::ClipJobOutcome &outcome);
    void finished(bool cancelled);

private:
    void _run(std::stop_token stop);

    std::vector<ClipJobItem> items_;
    ClipJobSource source_;
    bool running_ = false;
    std::jthread thread_;
};

} // namespace casemire::ui
