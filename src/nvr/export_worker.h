#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QThread>

#include "nvr/export_probe.h"
#include "nvr/nvr.h"

namespace casemire::nvr {

// One camera and one time range to export to one file, with what the case log needs once done.
struct ExportJob
{
    std::string id;
    NVRCamera camera;
    // The range asked, on the recorder's clock (see RecorderClock for its wall clock and for
    // this computer's).
    DeviceTime start_time;
    DeviceTime end_time;
    std::string output_path;
    std::string format = "mkv";
    // "pending", "downloading", "complete", "partial" (kept, but covering less of the range
    // than asked), "failed" or "cancelled".
    std::string status = "pending";
    // Percent done, 0 to 100.
    int progress = 0;
    std::string error;

    // The recorder's clock the range was read in: its zone and its offset from this computer.
    // The dialog fills it from its connection; the worker measures it again when it runs.
    RecorderClock clock;

    // Filled when the job ends.
    // Address of the recorder (never with credentials).
    std::string device;
    // The recorder's model and serial number as it reported them; empty when it does not tell.
    std::string device_model;
    std::string device_serial;
    // What the kept file covers on the recorder's clock: from where the recorder's footage in the
    // range begins (its listing; else the start asked) for the length the file's own frame index
    // measures. Absent unless the file was kept.
    std::optional<DeviceTime> covered_start;
    std::optional<DeviceTime> covered_end;
    double covered_seconds = 0.0;
    // What the recorder listed as recorded inside the range (empty when it does not list).
    std::vector<DeviceRange> recorded;
    // How the download ended, as far as the file's container tells.
    StreamEnd stream_end = StreamEnd::Unchecked;
    // Why a kept file is "partial"; empty otherwise.
    std::string partial_reason;
    std::uint64_t bytes = 0;
    // Lower-case hexadecimal SHA-256 of the file, computed while it downloaded.
    std::string sha256;

    // Last component of output_path.
    std::string filename() const;
    // Length of the range asked, in seconds with fractions.
    double duration_seconds() const;
    // True for a file that was kept ("complete" or "partial").
    bool kept() const { return status == "complete" || status == "partial"; }
};

// What a kept file covers of its job's range.
struct Coverage
{
    DeviceTime start;
    DeviceTime end;
    double seconds = 0.0;
    bool partial = false;
    std::string reason;
};

// The coverage of a file whose frame index measures `covered_seconds`, for a job whose recorded
// periods and stream end are filled. It starts where the recorder's footage in the range starts;
// through the listed stretches, it ends as far in as the file's length reaches (at the last
// listed footage when the file holds all of it). Partial when the connection was cut, or when the
// file covers less of the range than asked by more than the tolerance (saying whether the
// recorder's own listing holds less).
Coverage assess_coverage(const ExportJob &job, double covered_seconds,
                         double tolerance_seconds = 3.0);

// Runs a queue of recorder exports one after another on the thread that calls run(), with its
// own adapter built from the connection. Every download is checked with the probe afterwards: an
// empty or non-video file fails its job and is removed; real video is kept, and a file that
// covers less of the range than asked (a recording gap, a range past the archive, a connection
// cut) makes the job "partial" with the reason. Cancel stops the download under way (removing its
// partial file) and every job after it.
class ExportWorker : public QObject
{
    Q_OBJECT

public:
    // A file covering less than the range asked by more than this is "partial": recorders start
    // an export at a keyframe and cut it at whole seconds.
    static constexpr double SHORT_TOLERANCE_SECONDS = 3.0;
    // Message of a job whose adapter failed without saying why.
    static constexpr const char *EXPORT_FAILED = "Export failed - check logs";

    explicit ExportWorker(NVRConnection connection, QObject *parent = nullptr);
    ~ExportWorker() override;

    // A snapshot of the queue in order (the records are updated by the export thread).
    std::vector<ExportJob> jobs() const;
    std::optional<ExportJob> job(const std::string &id) const;
    // Appends a job; only before the run starts.
    void add_job(ExportJob job);
    // Replaces the check made after each download (before the run starts).
    void set_probe(ExportProbe probe);
    // Stops the download under way and every job after it. Safe from any thread.
    void cancel();
    // Stops only the download under way (its partial file is removed, the job is "cancelled");
    // the queue goes on with the next job. Safe from any thread; nothing happens between jobs.
    void skip_current();
    bool is_cancelled() const { return cancelled_; }
    // Runs the whole queue on the calling thread; never throws; all_completed comes last.
    void run();

    // Fraction of the adapter to the percent reported: times 100, fraction dropped, 0 to 100.
    static int progress_percent(double fraction);

signals:
    void job_started(const QString &job_id);
    void job_progress(const QString &job_id, int percent);
    void job_completed(const QString &job_id, const QString &output_path);
    void job_failed(const QString &job_id, const QString &error);
    // The download under way was stopped by cancel().
    void job_cancelled(const QString &job_id);
    // `successful` counts the kept files, "partial" ones included.
    void all_completed(int total, int successful, int failed);

private:
    void update(std::size_t index, const std::function<void(ExportJob &)> &change);
    struct RunContext
    {
        std::optional<RecorderClock> clock;
        std::string model;
        std::string serial;
    };
    void run_job(NVRBase &adapter, std::size_t index, const RunContext &context, int &successful,
                 int &failed);

    NVRConnection connection_;
    mutable std::mutex mutex_;
    std::vector<ExportJob> jobs_;
    ExportProbe probe_ = probe_export;
    std::atomic<bool> cancelled_{false};
    std::stop_source stop_;
    std::stop_source job_stop_;
};

// The model and serial number a connected adapter's recorder reports (Axis: the camera's;
// Hikvision: the recorder's device information; Nx: none, its cameras carry their server's id).
// Empty texts when the recorder does not tell; never throws.
std::pair<std::string, std::string> device_model_and_serial(NVRBase &adapter);

// A thread whose body runs one worker's queue.
class ExportThread : public QThread
{
    Q_OBJECT

public:
    explicit ExportThread(ExportWorker *worker, QObject *parent = nullptr);

protected:
    void run() override;

private:
    ExportWorker *worker_;
};

} // namespace casemire::nvr
