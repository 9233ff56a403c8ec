#include "analysis/analysis_job_queue.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include "analysis/analysis_controller.h"
#include "analysis/run_tracking.h"
#include "core/analysis_import.h"
#include "core/analysis_results.h"
#include "core/custody_log.h"
#include "core/motion_index.h"
#include "utils/logging.h"

namespace casemire {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("analysis.job_queue");
    return l;
}

constexpr const char *ANALYZE_PROGRAM = "vtcasemire-analyze";

// What one run may hold: on 1080p footage a motion run peaks at about 240 MiB and one with the
// object detector at about 320 MiB (bench_analysis); twice that leaves room for larger pictures.
constexpr std::int64_t RUN_BYTES = std::int64_t(512) << 20;
constexpr std::int64_t DETECTOR_RUN_BYTES = std::int64_t(768) << 20;

// Cores this process may run on (a `taskset` or a container limits them).
int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

// The memory the system can give without swapping ("MemAvailable"); absent when unknown.
std::optional<std::int64_t> available_memory()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::int64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:")
            return kib * 1024;
    }
    return std::nullopt;
}

// The last lines a process wrote that are not progress: what it said when it refused or failed.
QString last_words(const QString &said)
{
    QStringList lines = said.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The usage text that follows a refusal is not the reason.
    const auto usage = std::find_if(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("Usage:"));
    });
    lines.erase(usage, lines.end());
    if (lines.isEmpty())
        return {};
    QString line = lines.last().trimmed();
    const QString prefix = QStringLiteral("vtcasemire-analyze: ");
    if (line.startsWith(prefix))
        line = line.mid(prefix.size());
    return line;
}

// Settings as the headless analyzer reads them: the enabled analytics, in their order.
Json config_file_of(const AnalyticsConfigMap &config, std::vector<std::string> &ids)
{
    Json out = Json::object();
    for (const auto &[id, cfg] : config) {
        if (!cfg.enabled)
            continue;
        ids.push_back(id);
        out[id] = cfg.to_dict();
    }
    return out;
}

bool write_text(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out.flush());
}

} // namespace

int automatic_batch_processes(bool uses_detector)
{
    int count = usable_cores();
    if (const auto memory = available_memory()) {
        const std::int64_t per_run = uses_detector ? DETECTOR_RUN_BYTES : RUN_BYTES;
        count = std::min<std::int64_t>(count, *memory / per_run);
    }
    return std::max(1, count);
}

std::string default_analyze_program()
{
    if (QCoreApplication::instance()) {
        const QString beside =
            QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(ANALYZE_PROGRAM));
        if (QFileInfo(beside).isExecutable())
            return beside.toStdString();
    }
    return QStandardPaths::findExecutable(QLatin1String(ANALYZE_PROGRAM)).toStdString();
}

// ---- A process under way and what it left ------------------------------------------------------

struct AnalysisJobQueue::Active
{
    std::size_t index = 0;
    VideoFile video;
    std::unique_ptr<QProcess> process;
    QString result_path;
    QString thumbnails_path;
    // Standard error that is not a progress line, for the error of a run that left no result.
    QString said;
    QByteArray partial_line;
    bool terminated = false;
    std::unique_ptr<QTimer> kill_timer;
};

struct AnalysisJobQueue::Ended
{
    std::size_t index = 0;
    std::string video_id;
    // "completed", "failed" or "cancelled".
    std::string outcome;
    std::string error;
    QString notes;
    // Events of a completed run that had no case to go to.
    int events = 0;
    std::optional<AnalysisImport> import;
    AnalysisRunSummary facts;
    // The run's case-log record, written once the queue has decided what it stores, and the log.
    Json record;
    std::optional<std::string> case_path;
};

namespace {

struct EndInput
{
    std::size_t index = 0;
    VideoFile video;
    std::string result_path;
    std::string process_error; // why the process left no usable result (empty: it did)
    bool discard = false;      // the batch no longer wants the run's results
    bool store = false;        // there is a case to store them in
    bool terminated = false;   // the queue stopped the process
    std::optional<std::string> case_path;
    std::optional<std::string> thumbnails_dir;
};

Json or_null(const Json &object, const char *key)
{
    return object.is_object() ? object.value(key, Json()) : Json();
}

template<typename T>
T value_or(const Json &object, const char *key, T otherwise)
{
    const Json v = or_null(object, key);
    try {
        return v.is_null() ? otherwise : v.get<T>();
    } catch (const std::exception &) {
        return otherwise;
    }
}

// On a worker: reads what a process left, imports it when wanted and records the run in the case
// log. Touches neither the case nor the queue.
template<typename EndedT>
EndedT read_ended(const EndInput &in)
{
    EndedT out;
    out.index = in.index;
    out.video_id = in.video.id;
    Json result;
    std::string error = in.process_error;
    if (error.empty()) {
        try {
            result = read_json_file(in.result_path, MAX_FILE_BYTES, MAX_VALUE_DEPTH);
        } catch (const std::exception &e) {
            error = std::string("the analysis left no readable result: ") + e.what();
        }
    }
    const std::string told = value_or<std::string>(result, "outcome", "failed");
    out.outcome = error.empty() ? told : "failed";
    out.error = error.empty() ? value_or<std::string>(result, "error", "") : error;
    if (out.outcome == "failed" && out.error.empty())
        out.error = "the analysis failed";

    QStringList notes;
    if (const std::string damage = value_or<std::string>(result, "damage", ""); !damage.empty())
        notes << QString::fromStdString(damage);
    for (const auto &w : or_null(result, "warnings"))
        if (w.is_string())
            notes << QString::fromStdString(w.get<std::string>());
    out.notes = notes.join(QLatin1Char('\n'));

    int events = 0;
    if (in.terminated || (out.outcome == "completed" && in.discard)) {
        // Stopped by the batch (cancelled, or its video left the case): nothing is stored, even
        // of a run that completed just before its stop arrived.
        out.outcome = "cancelled";
        out.error.clear();
    } else if (out.outcome == "completed" && !in.store) {
        events = int(or_null(result, "events").size());
        out.events = events;
    } else if (out.outcome == "completed") {
        // Matched to the case's video by its content: the process hashed it as it began, and the
        // file is taken for the same while its size and time are those it hashed.
        ImportCandidate candidate{in.video.id, in.video.path, std::nullopt};
        const Json video = or_null(result, "video");
        if (const auto stat = stat_file(in.video.path);
            stat && or_null(video, "sha256").is_string() &&
            value_or<std::int64_t>(video, "size", -1) == stat->size &&
            value_or<std::string>(video, "mtime", "") == stat->mtime)
            candidate.hashed = FileFingerprint{in.video.path, stat->size, stat->mtime,
                                               video["sha256"].get<std::string>()};
        std::vector<ImportCandidate> candidates{candidate};
        // The run's motion index comes into the case's folder with its events.
        const std::optional<std::string> index_dir =
            in.case_path ? std::optional(case_motion_index_dir(*in.case_path)) : std::nullopt;
        AnalysisImportRead read =
            read_analysis_result(in.result_path, candidates, in.thumbnails_dir, {}, index_dir);
        if (read.import) {
            events = int(read.import->events.size());
            // The events stand; an index that could not be taken is worth a look.
            for (const auto &problem : read.import->motion_index_problems)
                out.notes += (out.notes.isEmpty() ? QString() : QStringLiteral("\n")) +
                             QString::fromStdString(problem);
            out.import = std::move(read.import);
            out.facts.total_frames = value_or<std::int64_t>(video, "total_frames", 0);
            out.facts.fps = value_or<double>(video, "fps", 0.0);
            out.facts.duration = value_or<double>(video, "duration", 0.0);
            out.facts.width = value_or<int>(video, "width", 0);
            out.facts.height = value_or<int>(video, "height", 0);
        } else {
            out.outcome = "failed";
            out.error = read.error.empty() ? "the result could not be imported" : read.error;
        }
    }

    if (!in.case_path)
        return out;
    // The run's own record, as the process made it, for the case's video; a process that left
    // none gets one that says how it ended.
    Json record = or_null(result, "run");
    if (!record.is_object()) {
        AnalysisRunSummary summary;
        summary.outcome = out.outcome;
        summary.error = out.error;
        record = analysis_run_record(summary, std::nullopt);
    }
    record["video_id"] = in.video.id;
    record["path"] = in.video.path;
    if (out.import) {
        // What the import staged; the record keeps them only when the events are stored.
        record["motion_indexes"] = motion_index_list(*out.import);
        if (!out.import->motion_index_problems.empty())
            record["motion_index_problems"] = out.import->motion_index_problems;
    }
    record["separate_process"] = true;
    out.record = std::move(record);
    out.case_path = in.case_path;
    return out;
}

} // namespace

// ---- AnalysisJobQueue
// -----------------------------------------------------------------------------

AnalysisJobQueue::AnalysisJobQueue(QObject *parent)
    : QObject(parent)
    , program_(default_analyze_program())
{
}

AnalysisJobQueue::~AnalysisJobQueue()
{
    running_ = false;
    for (auto &active : active_) {
        active->process->disconnect(this);
        if (active->process->state() == QProcess::NotRunning)
            continue;
        active->process->terminate();
    }
    // Bounded: a process that does not end its run in time is killed.
    for (auto &active : active_) {
        if (active->process->state() == QProcess::NotRunning)
            continue;
        if (!active->process->waitForFinished(TERMINATE_WAIT_MS)) {
            active->process->kill();
            active->process->waitForFinished(TERMINATE_WAIT_MS);
        }
    }
    // Readers still at work hold copies; they must be done before the work folder goes.
    for (auto *watcher : findChildren<QFutureWatcher<Ended> *>())
        watcher->waitForFinished();
    for (auto *watcher : findChildren<QFutureWatcher<void> *>())
        watcher->waitForFinished();
}

void AnalysisJobQueue::set_project(Project *project)
{
    project_ = project;
}

void AnalysisJobQueue::queue_video(const VideoFile &video,
                                   const AnalyticsConfigMap &analytics_config,
                                   const std::optional<std::vector<Polygon>> &polygons)
{
    logger()->info("Queuing video '{}' with {} polygons", video.name,
                   polygons ? polygons->size() : 0);
    jobs_.push_back({video, analytics_config, polygons});
}

void AnalysisJobQueue::start_queue()
{
    if (is_running() || jobs_.empty())
        return;
    running_ = true;
    stopping_ = false;
    next_job_ = 0;
    jobs_done_ = 0;
    total_events_ = 0;
    succeeded_ = 0;
    failed_ = 0;
    skipped_ = 0;
    const bool detector = std::any_of(jobs_.begin(), jobs_.end(), [](const Job &job) {
        const AnalyticConfig *entry = find_analytic(job.config, "rfdetr");
        return entry && entry->enabled;
    });
    processes_ = max_processes_ > 0 ? max_processes_ : automatic_batch_processes(detector);
    // Results and thumbnails are written beside the case (or, for a case not saved yet, in the
    // temporary folder) and go once the batch has filed them.
    const QString base =
        project_ && project_->file_path
            ? QFileInfo(QString::fromStdString(*project_->file_path)).absolutePath()
            : QDir::tempPath();
    work_dir_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/.vtcasemire-batch-XXXXXX"));
    logger()->info("Batch of {} videos, {} at a time", jobs_.size(), processes_);
    _start_more();
    _check_all_done();
}

void AnalysisJobQueue::_start_more()
{
    while (running_ && !stopping_ && int(active_.size()) < processes_ && next_job_ < jobs_.size()) {
        const std::size_t index = next_job_++;
        if (!_start_job(index)) {
            // Ended at once (refused or removed): the next one takes its place.
            ++jobs_done_;
            emit queue_progress(jobs_done_, int(jobs_.size()));
        }
    }
}

bool AnalysisJobQueue::_start_job(std::size_t index)
{
    const Job job = jobs_[index];
    const QString id = QString::fromStdString(job.video.id);
    const int count = int(jobs_.size());
    logger()->info("Starting job {}/{}: '{}'", index + 1, count, job.video.name);
    // A handler of job_started may remove the video from the case.
    starting_removed_ = false;
    starting_video_ = job.video.id;
    emit job_started(id, int(index) + 1, count);
    starting_video_.clear();
    if (starting_removed_) {
        ++skipped_;
        emit job_skipped(id, QStringLiteral("Removed from the case"));
        return false;
    }
    std::error_code ec;
    if (job.video.path.empty() || !fs::exists(job.video.path, ec)) {
        ++failed_;
        emit job_failed(id, QString::fromStdString("Video file not found: " + job.video.path));
        return false;
    }
    if (program_.empty() || !work_dir_ || !work_dir_->isValid()) {
        ++failed_;
        emit job_failed(id, program_.empty()
                                ? QStringLiteral("The headless analyzer (vtcasemire-analyze) "
                                                 "was not found")
                                : QStringLiteral("No folder for the analysis results: %1")
                                      .arg(work_dir_ ? work_dir_->errorString() : QString()));
        return false;
    }

    const fs::path dir = work_dir_->path().toStdString();
    const std::string stem = std::to_string(index + 1);
    std::vector<std::string> ids;
    const Json config = config_file_of(job.config, ids);
    std::string joined;
    for (const auto &analytic : ids)
        joined += (joined.empty() ? "" : ",") + analytic;
    QStringList args{QString::fromStdString(job.video.path), QStringLiteral("--analytics"),
                     QString::fromStdString(joined)};
    const fs::path config_path = dir / (stem + ".config.json");
    bool written = write_text(config_path, dump_json(config));
    args << QStringLiteral("--config") << QString::fromStdString(config_path.string());
    if (job.polygons && !job.polygons->empty()) {
        Json list = Json::array();
        for (const auto &p : *job.polygons)
            list.push_back(p.to_dict());
        const fs::path aoi_path = dir / (stem + ".aoi.json");
        written = written && write_text(aoi_path, dump_json(list));
        args << QStringLiteral("--aoi") << QString::fromStdString(aoi_path.string());
    }
    if (!written) {
        ++failed_;
        emit job_failed(
            id, QStringLiteral("Cannot write the run's settings in %1").arg(work_dir_->path()));
        return false;
    }
    auto active = std::make_unique<Active>();
    active->index = index;
    active->video = job.video;
    active->result_path = QString::fromStdString((dir / (stem + ".json")).string());
    args << QStringLiteral("--out") << active->result_path;
    // Thumbnails only for a case with a folder to keep them in.
    if (project_ && project_->thumbnails_dir()) {
        active->thumbnails_path = QString::fromStdString((dir / (stem + "-thumbnails")).string());
        args << QStringLiteral("--thumbnails") << active->thumbnails_path;
    }
    args << QStringLiteral("--progress-step") << QStringLiteral("1");

    active->process = std::make_unique<QProcess>();
    QProcess *process = active->process.get();
    process->setProgram(QString::fromStdString(program_));
    process->setArguments(args);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setChildProcessModifier([] {
        // Behind the interface, and never outliving the window that started it.
        ::setpriority(PRIO_PROCESS, 0, PROCESS_NICE);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    Active *raw = active.get();
    connect(process, &QProcess::readyReadStandardError, this, [this, raw] { _on_output(*raw); });
    connect(process, &QProcess::finished, this, [this, raw] { _on_process_ended(raw); });
    connect(process, &QProcess::errorOccurred, this, [this, raw](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            _on_process_ended(raw);
    });
    active_.push_back(std::move(active));
    process->start();
    return true;
}

void AnalysisJobQueue::_on_output(Active &active)
{
    active.partial_line += active.process->readAllStandardError();
    qsizetype end = 0;
    while ((end = active.partial_line.indexOf('\n')) >= 0) {
        const QByteArray line = active.partial_line.left(end);
        active.partial_line.remove(0, end + 1);
        int percent = 0;
        long long frame = 0;
        long long frames = 0;
        int events = 0;
        if (std::sscanf(line.constData(), "progress: %d%% (frame %lld of %lld, %d events)",
                        &percent, &frame, &frames, &events) == 4) {
            if (!stopping_ && running_)
                emit job_progress(QString::fromStdString(active.video.id), double(percent), events);
            continue;
        }
        // Kept short: only the last lines say why a run ended.
        active.said += QString::fromUtf8(line) + QLatin1Char('\n');
        if (active.said.size() > 8192)
            active.said = active.said.right(4096);
    }
}

AnalysisJobQueue::Active *AnalysisJobQueue::_active_of(const std::string &video_id)
{
    for (auto &active : active_)
        if (active->video.id == video_id)
            return active.get();
    return nullptr;
}

void AnalysisJobQueue::_on_process_ended(Active *ended)
{
    const auto it = std::find_if(active_.begin(), active_.end(),
                                 [&](const auto &a) { return a.get() == ended; });
    if (it == active_.end())
        return;
    std::unique_ptr<Active> active = std::move(*it);
    active_.erase(it);
    _on_output(*active);
    QProcess &process = *active->process;
    process.disconnect(this);

    EndInput in;
    in.index = active->index;
    in.video = active->video;
    in.result_path = active->result_path.toStdString();
    const bool removed = removed_.count(active->video.id) > 0;
    in.discard = stopping_ || removed;
    in.store = project_ != nullptr;
    in.terminated = active->terminated;
    in.case_path = project_ ? project_->file_path : std::nullopt;
    in.thumbnails_dir = project_ ? project_->thumbnails_dir() : std::nullopt;
    std::error_code ec;
    if (process.error() == QProcess::FailedToStart)
        in.process_error =
            "the headless analyzer could not be started: " + process.errorString().toStdString();
    else if (!fs::exists(in.result_path, ec)) {
        const QString said = last_words(active->said);
        in.process_error = process.exitStatus() == QProcess::CrashExit
                               ? "the analysis process ended abnormally"
                           : said.isEmpty() ? "the analysis left no result"
                                            : said.toStdString();
    }
    // The process object goes once its signals are done with.
    active->process.release()->deleteLater();

    ++reading_;
    auto *watcher = new QFutureWatcher<Ended>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        --reading_;
        const Ended ended = watcher->result();
        watcher->deleteLater();
        _finish_job(ended);
    });
    watcher->setFuture(QtConcurrent::run([in] { return read_ended<Ended>(in); }));
}

void AnalysisJobQueue::_finish_job(const Ended &ended)
{
    const QString id = QString::fromStdString(ended.video_id);
    const bool removed =
        removed_.count(ended.video_id) > 0 || (project_ && !project_->get_video(ended.video_id));
    const bool stored = ended.import && !stopping_ && running_ && !removed && project_;
    if (ended.import && !stored)
        discard_analysis_import(*ended.import);
    // What the record says is what the case now holds: a run the batch stopped or no longer
    // wanted stored nothing, even one that completed just before.
    std::string outcome = ended.outcome;
    if (!stored && (stopping_ || !running_ || removed) && outcome != "failed")
        outcome = "cancelled";
    else if (!stored && ended.outcome == "completed" && project_)
        outcome = "failed";
    _record(ended, outcome, stored ? int(ended.import->events.size()) : 0);
    if (stopping_ || !running_) {
        _check_all_done();
        return;
    }
    if (removed) {
        ++skipped_;
        emit job_skipped(id, QStringLiteral("Removed from the case"));
    } else if (stored) {
        delete_thumbnails_in_background(
            replace_analysis_results(*project_, ended.video_id, ended.import->events));
        // Its incidents (made again with the case's settings), tracks and motion indexes, as a
        // run in the window or an imported result leaves them.
        store_import_tracks_and_indexes(*project_, *ended.import);
        remake_incidents(*project_, ended.video_id);
        AnalysisRunSummary facts = ended.facts;
        facts.video_id = ended.video_id;
        store_video_facts(*project_, facts);
        const int events = int(ended.import->events.size());
        ++succeeded_;
        total_events_ += events;
        emit job_completed(id, events, ended.notes);
    } else if (ended.outcome == "completed" && !project_) {
        // Nowhere to store them: the run still completed.
        ++succeeded_;
        total_events_ += ended.events;
        emit job_completed(id, ended.events, ended.notes);
    } else {
        ++failed_;
        emit job_failed(id,
                        QString::fromStdString(ended.error.empty() ? ended.outcome : ended.error));
    }
    _job_done();
}

void AnalysisJobQueue::_record(const Ended &ended, const std::string &outcome, int stored)
{
    if (!ended.case_path || !ended.record.is_object())
        return;
    Json record = ended.record;
    record["outcome"] = outcome;
    if (outcome == "cancelled")
        record.erase("error");
    else if (!ended.error.empty())
        record["error"] = ended.error;
    record["events_stored"] = stored;
    if (outcome != "completed")
        record.erase("motion_indexes");
    // On a worker: the log's append waits for the disk, which the interface must not. The batch
    // ends once it is written.
    ++reading_;
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        --reading_;
        watcher->deleteLater();
        _check_all_done();
    });
    watcher->setFuture(QtConcurrent::run([path = *ended.case_path, record = std::move(record)] {
        const AppendResult appended =
            CustodyLog::for_project(path).append(custody_action::ANALYSIS_RUN, record);
        if (!appended.ok)
            logger()->error("Cannot record the analysis run in the case log: {}", appended.error);
    }));
}

void AnalysisJobQueue::_job_done()
{
    ++jobs_done_;
    emit queue_progress(jobs_done_, int(jobs_.size()));
    _start_more();
    _check_all_done();
}

void AnalysisJobQueue::_check_all_done()
{
    if (!active_.empty() || reading_ > 0)
        return;
    if (stopping_) {
        stopping_ = false;
        running_ = false;
        processes_ = 0;
        removed_.clear();
        work_dir_.reset();
        emit queue_stopped();
        return;
    }
    if (!running_ || next_job_ < jobs_.size())
        return;
    running_ = false;
    processes_ = 0;
    removed_.clear();
    work_dir_.reset();
    emit all_jobs_completed(total_events_);
}

void AnalysisJobQueue::remove_video(const std::string &video_id)
{
    if (!is_running()) {
        std::erase_if(jobs_, [&](const Job &j) { return j.video.id == video_id; });
        return;
    }
    // Jobs not started yet go; those done keep their places.
    for (std::size_t i = jobs_.size(); i-- > next_job_;)
        if (jobs_[i].video.id == video_id)
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    removed_.insert(video_id);
    if (video_id == starting_video_)
        starting_removed_ = true;
    if (Active *active = _active_of(video_id))
        _terminate(*active);
}

void AnalysisJobQueue::_terminate(Active &active)
{
    if (active.terminated || active.process->state() == QProcess::NotRunning)
        return;
    active.terminated = true;
    logger()->info("Stopping the analysis of '{}'", active.video.name);
    active.process->terminate();
    // A run that does not end in time is killed: it leaves no result, and nothing is stored.
    active.kill_timer = std::make_unique<QTimer>();
    active.kill_timer->setSingleShot(true);
    QProcess *process = active.process.get();
    connect(active.kill_timer.get(), &QTimer::timeout, process, [process] { process->kill(); });
    active.kill_timer->start(TERMINATE_WAIT_MS);
}

void AnalysisJobQueue::stop_queue()
{
    if (!is_running())
        return;
    logger()->info("Stopping the batch: {} analyses under way", active_.size());
    stopping_ = true;
    // The jobs not started are dropped.
    jobs_.resize(std::min(jobs_.size(), next_job_));
    for (auto &active : active_)
        _terminate(*active);
    _check_all_done();
}

void AnalysisJobQueue::clear_queue()
{
    if (!is_running()) {
        jobs_.clear();
        return;
    }
    jobs_.resize(std::min(jobs_.size(), next_job_));
    _check_all_done();
}

std::vector<VideoFile> AnalysisJobQueue::queued_videos() const
{
    std::vector<VideoFile> out;
    for (const auto &job : jobs_)
        out.push_back(job.video);
    return out;
}

} // namespace casemire
