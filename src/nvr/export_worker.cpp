#include "nvr/export_worker.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "utils/logging.h"
#include "vtcore/adapters/axis_nvr.h"
#include "vtcore/adapters/hikvision_nvr.h"

namespace casemire::nvr {
namespace {

std::shared_ptr<spdlog::logger> logger()
{
    return logging::get_logger("nvr.export_worker");
}

QString qs(const std::string &s)
{
    return QString::fromStdString(s);
}

std::string seconds_text(double s)
{
    return fmt::format("{:.1f}", s);
}

// The error code is dropped on purpose: a file that is already gone or cannot be deleted must not
// replace the outcome being reported for the job.
void remove_file(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

} // namespace

std::string ExportJob::filename() const
{
    return std::filesystem::path(output_path).filename().string();
}

double ExportJob::duration_seconds() const
{
    return std::chrono::duration<double>(end_time - start_time).count();
}

Coverage assess_coverage(const ExportJob &job, double covered_seconds, double tolerance_seconds)
{
    using namespace std::chrono;
    Coverage c;
    c.seconds = covered_seconds;
    // The recorder's footage in the range begins where its listing says; a file has no wall
    // clock of its own to tell.
    c.start = job.recorded.empty() ? job.start_time
                                   : std::max(job.start_time, job.recorded.front().start);
    const auto covered = duration_cast<milliseconds>(duration<double>(covered_seconds));
    c.end = c.start + covered;
    const double asked = job.duration_seconds();
    double listed = 0.0;
    for (const auto &r : job.recorded)
        listed += duration<double>(r.end - r.start).count();
    if (!job.recorded.empty()) {
        // A file may join the recorder's stretches of footage or keep the gaps in its timestamps;
        // either way, one that holds as much as the recorder listed reaches its last footage, and
        // a shorter one ends that far into the listed stretches.
        if (covered_seconds >= listed - tolerance_seconds) {
            c.end = std::max(c.start, job.recorded.back().end);
        } else {
            auto left = covered;
            for (const auto &r : job.recorded) {
                if (left <= r.end - r.start) {
                    c.end = r.start + left;
                    break;
                }
                left -= r.end - r.start;
            }
        }
    }
    if (job.stream_end == StreamEnd::Cut) {
        c.partial = true;
        c.reason = fmt::format("the connection was cut before the recorder finished (the file's "
                               "container declares more than arrived); it covers {} s of the {} s "
                               "asked",
                               seconds_text(covered_seconds), seconds_text(asked));
    } else if (covered_seconds < asked - tolerance_seconds) {
        c.partial = true;
        if (!job.recorded.empty() && listed < asked - tolerance_seconds)
            c.reason = fmt::format("the recorder holds footage for {} s of the {} s asked (gaps "
                                   "in its recording, or a range past its archive); the file "
                                   "covers {} s",
                                   seconds_text(listed), seconds_text(asked),
                                   seconds_text(covered_seconds));
        else
            c.reason = fmt::format("the recorder sent {} s of the {} s asked",
                                   seconds_text(covered_seconds), seconds_text(asked));
    }
    return c;
}

ExportWorker::ExportWorker(NVRConnection connection, QObject *parent)
    : QObject(parent)
    , connection_(std::move(connection))
{
    install_device_logging();
}

ExportWorker::~ExportWorker() = default;

std::vector<ExportJob> ExportWorker::jobs() const
{
    std::lock_guard lock(mutex_);
    return jobs_;
}

// Returns a copy of the first match, so ids should be unique: a later job with the same id cannot
// be reached here.
std::optional<ExportJob> ExportWorker::job(const std::string &id) const
{
    std::lock_guard lock(mutex_);
    for (const auto &j : jobs_)
        if (j.id == id)
            return j;
    return std::nullopt;
}

void ExportWorker::add_job(ExportJob job)
{
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

// Takes no lock, and run_job() calls `probe_` without one, so replacing it during a run would be a
// data race.
void ExportWorker::set_probe(ExportProbe probe)
{
    probe_ = std::move(probe);
}

void ExportWorker::cancel()
{
    cancelled_ = true;
    std::stop_source stop;
    {
        std::lock_guard lock(mutex_);
        stop = stop_;
    }
    // Outside the lock: the download's stop callback takes it.
    stop.request_stop();
}

void ExportWorker::skip_current()
{
    std::lock_guard lock(mutex_);
    job_stop_.request_stop();
}

int ExportWorker::progress_percent(double fraction)
{
    // Written as a negation so that NaN also gives 0. Otherwise 0.756 gives 75, and 1.2 is capped
    // at 100.
    if (!(fraction > 0))
        return 0;
    return std::min(100, static_cast<int>(std::floor(fraction * 100.0)));
}

// `change` runs with the mutex held, so it must stay short and must not call jobs(), job() or
// another member that locks: the mutex is not recursive. The index is not checked.
void ExportWorker::update(std::size_t index, const std::function<void(ExportJob &)> &change)
{
    std::lock_guard lock(mutex_);
    change(jobs_[index]);
}

std::pair<std::string, std::string> device_model_and_serial(NVRBase &adapter)
{
    try {
        if (auto *axis = dynamic_cast<vtcore::adapters::AxisCameraNVR *>(&adapter))
            return {axis->model(), axis->serial()};
        if (auto *hik = dynamic_cast<vtcore::adapters::HikvisionNVR *>(&adapter)) {
            const auto info = hik->client().get_device_info();
            std::string serial = info.child_text("serialNumber");
            if (serial.empty())
                serial = info.child_text("deviceID");
            return {info.child_text("model"), serial};
        }
    } catch (const std::exception &e) {
        logger()->warn("Could not read the recorder's model and serial number: {}", e.what());
    }
    return {};
}

void ExportWorker::run_job(NVRBase &adapter, std::size_t index, const RunContext &context,
                           int &successful, int &failed)
{
    ExportJob job;
    std::stop_token stop;
    {
        std::lock_guard lock(mutex_);
        ExportJob &j = jobs_[index];
        j.status = "downloading";
        j.device = connection_.server_url;
        j.device_model = context.model;
        j.device_serial = context.serial;
        // Measured now, nearer the download than the dialog's reading; a recorder that would not
        // tell now keeps what it told before.
        if (context.clock)
            j.clock = *context.clock;
        job = j;
        job_stop_ = std::stop_source();
        stop = job_stop_.get_token();
        if (stop_.stop_requested())
            job_stop_.request_stop();
    }
    // A cancel of the whole queue stops this download too.
    std::stop_callback follow_cancel(stop_.get_token(), [this] {
        std::lock_guard lock(mutex_);
        job_stop_.request_stop();
    });
    const QString id = qs(job.id);
    emit job_started(id);

    auto fail = [&](const std::string &message) {
        update(index, [&](ExportJob &j) {
            j.status = "failed";
            j.error = message;
        });
        ++failed;
        logger()->error("Export job {} failed: {}", job.id, message);
        emit job_failed(id, qs(message));
    };
    auto cancelled = [&] {
        update(index, [](ExportJob &j) { j.status = "cancelled"; });
        logger()->info("Export job {} cancelled", job.id);
        emit job_cancelled(id);
    };

    // The download is renamed over the output at its end: that must never replace a device, a
    // FIFO or a folder someone put at the name.
    if (const std::string refused = refuse_non_regular_target(job.output_path); !refused.empty())
        return fail("Cannot write the recording there: " + refused);

    try {
        ExportRequest request;
        request.camera = job.camera;
        request.start_time = job.start_time;
        request.end_time = job.end_time;
        request.output_path = job.output_path;
        request.format = job.format;
        const auto result = adapter.export_video_detailed(
            request,
            [&](double fraction) {
                const int percent = progress_percent(fraction);
                update(index, [&](ExportJob &j) { j.progress = percent; });
                emit job_progress(id, percent);
            },
            stop);
        // The adapter removed its partial file; whatever sits at the output path is not ours.
        if (result.cancelled || (!result.ok && (cancelled_ || stop.stop_requested())))
            return cancelled();
        if (!result.ok)
            return fail(result.error.empty() ? std::string(EXPORT_FAILED) : result.error);

        // A recorder's export has no length and ends when the connection closes, so a cut
        // connection looks like a finished file: only its content tells.
        const ProbeResult probe = probe_(job.output_path, cancelled_);
        if (cancelled_ || stop.stop_requested()) {
            remove_file(job.output_path);
            return cancelled();
        }
        if (!probe.is_video) {
            remove_file(job.output_path);
            return fail("The recorder's file for " + job.camera.name + " is not usable (" +
                        probe.error + "); nothing was kept");
        }
        // Real video is kept, whatever it covers: what the recorder did send is evidence.
        job.recorded = result.recorded;
        job.stream_end = result.stream_end;
        Coverage coverage = assess_coverage(job, probe.covered_seconds);
        if (coverage.partial && job.recorded.empty()) {
            // A short file: what the recorder holds of the range tells a gap in its recording
            // from a download that fell short (asked only now, as most files are whole).
            job.recorded = adapter.recorded_in(job.camera, job.start_time, job.end_time);
            if (!job.recorded.empty())
                coverage = assess_coverage(job, probe.covered_seconds);
        }
        update(index, [&](ExportJob &j) {
            j.status = coverage.partial ? "partial" : "complete";
            j.progress = 100;
            j.covered_seconds = coverage.seconds;
            j.covered_start = coverage.start;
            j.covered_end = coverage.end;
            j.recorded = job.recorded;
            j.stream_end = result.stream_end;
            j.partial_reason = coverage.reason;
            j.bytes = result.bytes;
            j.sha256 = result.sha256;
        });
        ++successful;
        if (!probe.indexed)
            logger()->warn("Export job {}: {}", job.id, probe.note);
        logger()->info("Export job {} {}: {} ({} bytes, {} s, {}, SHA-256 {}){}", job.id,
                       coverage.partial ? "partial" : "complete", job.output_path, result.bytes,
                       seconds_text(probe.covered_seconds),
                       vtcore::media::stream_end_name(result.stream_end), result.sha256,
                       coverage.partial ? " - " + coverage.reason : std::string());
        emit job_completed(id, qs(job.output_path));
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

void ExportWorker::run()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = false;
        stop_ = std::stop_source();
    }
    int successful = 0;
    int failed = 0;
    std::unique_ptr<NVRBase> adapter;
    std::size_t total = 0;
    try {
        adapter = create_nvr(connection_);
        adapter->connect();
        RunContext context;
        try {
            context.clock = adapter->read_clock();
        } catch (const std::exception &e) {
            logger()->warn("Could not read the recorder's clock: {}", e.what());
        }
        std::tie(context.model, context.serial) = device_model_and_serial(*adapter);
        {
            std::lock_guard lock(mutex_);
            total = jobs_.size();
        }
        for (std::size_t i = 0; i < total; ++i) {
            if (cancelled_) {
                update(i, [](ExportJob &j) { j.status = "cancelled"; });
                continue;
            }
            run_job(*adapter, i, context, successful, failed);
        }
    } catch (const std::exception &e) {
        const std::string message = e.what();
        logger()->error("Export worker error: {}", message);
        std::vector<std::string> pending;
        {
            std::lock_guard lock(mutex_);
            total = jobs_.size();
            for (auto &j : jobs_) {
                if (j.status == "pending") {
                    j.status = "failed";
                    j.error = message;
                    pending.push_back(j.id);
                }
            }
        }
        for (const auto &id : pending) {
            ++failed;
            emit job_failed(qs(id), qs(message));
        }
    }
    if (adapter)
        adapter->disconnect();
    emit all_completed(static_cast<int>(total), successful, failed);
}

ExportThread::ExportThread(ExportWorker *worker, QObject *parent)
    : QThread(parent)
    , worker_(worker)
{
}

// Runs the queue on the new thread without starting an event loop, so the thread ends when the
// queue does. The worker is not owned and must outlive the thread.
void ExportThread::run()
{
    worker_->run();
}

} // namespace casemire::nvr
