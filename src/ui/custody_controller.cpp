#include "ui/custody_controller.h"

#include <algorithm>

#include <sys/resource.h>

#include <QDeadlineTimer>
#include <QMetaObject>

#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    static auto l = logging::get_logger("ui.custody_controller");
    return l;
}

// A read of one chunk ends within milliseconds on a local disk; a share that stopped answering
// can hold it much longer, and then the window's closing says so in the log.
constexpr int THREAD_STOP_TIMEOUT_MS = 5000;

// The hashing thread's nice value: below the interface, above nothing else of ours.
constexpr int HASH_NICE = 10;

// Reports progress only when the thousandth changes: a 100 GB file would otherwise post a
// hundred thousand events.
class Throttle
{
public:
    bool step(std::int64_t done, std::int64_t total)
    {
        const std::int64_t step = total > 0 ? done * CustodyController::PROGRESS_STEPS / total : 0;
        if (step == last_)
            return false;
        last_ = step;
        return true;
    }

private:
    std::int64_t last_ = -1;
};

} // namespace

CustodyController::CustodyController(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<casemire::ui::FingerprintOutcome>();
    qRegisterMetaType<casemire::IntegrityReport>();
    thread_.setObjectName(QStringLiteral("custody"));
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    // Hashing takes a whole core for as long as it runs; on a machine with few cores the
    // interface thread must still get its turn at once. Thread priorities mean nothing to the
    // Linux scheduler, a nice value set from inside the thread does.
    connect(
        &thread_, &QThread::started, worker_, [] { ::setpriority(PRIO_PROCESS, 0, HASH_NICE); },
        Qt::DirectConnection);
    thread_.start(QThread::LowPriority);

    writer_thread_.setObjectName(QStringLiteral("custody log"));
    writer_ = new QObject;
    writer_->moveToThread(&writer_thread_);
    connect(&writer_thread_, &QThread::finished, writer_, &QObject::deleteLater);
    writer_thread_.start();
}

CustodyController::~CustodyController()
{
    // Whoever listens may be half destroyed already (a window deleting its children).
    blockSignals(true);
    cancel_all();
    // Records already handed over are written: the quit is queued behind them.
    QMetaObject::invokeMethod(
        writer_, [thread = &writer_thread_] { thread->quit(); }, Qt::QueuedConnection);
    thread_.quit();
    for (QThread *thread : {&thread_, &writer_thread_}) {
        if (thread->wait(QDeadlineTimer(THREAD_STOP_TIMEOUT_MS)))
            continue;
        // Still inside a read or a write. Leaving the thread behind would let it post into
        // freed memory, so we wait for the call to return: nothing long follows it.
        logger()->warn("Thread '{}' did not stop within {} ms; waiting for its disk access to "
                       "return",
                       thread->objectName().toStdString(), THREAD_STOP_TIMEOUT_MS);
        thread->wait();
    }
}

void CustodyController::write(WriteTask task)
{
    ++pending_writes_;
    QMetaObject::invokeMethod(
        writer_,
        [this, task = std::move(task)] {
            std::function<void()> then = task();
            QMetaObject::invokeMethod(
                this,
                [this, then = std::move(then)] {
                    --pending_writes_;
                    if (then)
                        then();
                    // A verification may have been waiting for this record.
                    _dispatch();
                    _update_busy();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    _update_busy();
}

quint64 CustodyController::fingerprint(const VideoRef &video, const std::string &action,
                                       const Json &extra)
{
    Job job;
    job.ticket = next_ticket_++;
    job.video = video;
    job.action = action;
    job.extra = extra.is_object() ? extra : Json::object();
    queue_.push_back(std::move(job));
    const quint64 ticket = queue_.back().ticket;
    _dispatch();
    return ticket;
}

quint64 CustodyController::verify(IntegrityRequest request)
{
    Job job;
    job.ticket = next_ticket_++;
    job.verification = true;
    job.request = std::move(request);
    queue_.push_back(std::move(job));
    const quint64 ticket = queue_.back().ticket;
    _dispatch();
    return ticket;
}

void CustodyController::cancel(quint64 ticket)
{
    std::erase_if(queue_, [ticket](const Job &job) { return job.ticket == ticket; });
    if (running_ && running_->ticket == ticket) {
        running_cancelled_ = true;
        running_stop_.request_stop();
    }
    _update_busy();
}

void CustodyController::cancel_video(const std::string &video_id)
{
    std::erase_if(queue_, [&](const Job &job) {
        return !job.verification && job.video.video_id == video_id;
    });
    if (running_ && !running_->verification && running_->video.video_id == video_id) {
        running_cancelled_ = true;
        running_stop_.request_stop();
    }
    _update_busy();
}

void CustodyController::cancel_all()
{
    queue_.clear();
    if (running_) {
        running_cancelled_ = true;
        running_stop_.request_stop();
    }
    _update_busy();
}

void CustodyController::_update_busy()
{
    if (busy_ == is_busy())
        return;
    busy_ = is_busy();
    emit busy_changed(busy_);
}

void CustodyController::_dispatch()
{
    if (running_ || queue_.empty())
        return;
    // A verification reads the log: what was handed to the log's thread goes there first.
    if (queue_.front().verification && pending_writes_ > 0)
        return;
    running_ = std::move(queue_.front());
    queue_.pop_front();
    running_stop_ = std::stop_source();
    running_cancelled_ = false;
    // The worker gets its own copy of the job; it never sees this object's state.
    QMetaObject::invokeMethod(
        worker_, [this, job = *running_, stop = running_stop_.get_token()] { _run(job, stop); },
        Qt::QueuedConnection);
    _update_busy();
}

void CustodyController::_run(const Job &job, std::stop_token stop)
{
    const quint64 ticket = job.ticket;
    if (!job.verification) {
        const QString name = QString::fromStdString(job.video.name);
        Throttle throttle;
        FingerprintResult result =
            fingerprint_file(job.video.path, stop, [&](std::int64_t done, std::int64_t total) {
                if (throttle.step(done, total))
                    QMetaObject::invokeMethod(
                        this,
                        [this, ticket, name, done, total] {
                            if (running_ && running_->ticket == ticket && !running_cancelled_)
                                emit fingerprint_progress(name, done, total);
                        },
                        Qt::QueuedConnection);
            });
        QMetaObject::invokeMethod(
            this,
            [this, ticket, result = std::move(result)] { _finished_fingerprint(ticket, result); },
            Qt::QueuedConnection);
        return;
    }

    Throttle throttle;
    int last_file = -1;
    IntegrityReport report = verify_case_integrity(
        job.request, stop,
        [&](int file_index, int file_count, std::int64_t done, std::int64_t total) {
            if (!throttle.step(done, total) && file_index == last_file)
                return;
            last_file = file_index;
            const QString name = file_index < file_count
                                     ? QString::fromStdString(job.request.videos[file_index].name)
                                     : QString();
            QMetaObject::invokeMethod(
                this,
                [=, this] {
                    if (running_ && running_->ticket == ticket && !running_cancelled_)
                        emit verification_progress(name, file_index, file_count, done, total);
                },
                Qt::QueuedConnection);
        });
    // What was found goes into the log before anyone is told: the report then stands on record.
    // (Nothing else writes meanwhile: the log's thread had nothing queued when this started, and
    // the owner keeps the case still while it verifies.)
    std::string record_error;
    if (!report.cancelled && !stop.stop_requested() && job.request.record_findings)
        record_verification(CustodyLog::for_project(job.request.case_path), report, &record_error);
    QMetaObject::invokeMethod(
        this,
        [this, ticket, report = std::move(report), record_error] {
            if (!record_error.empty())
                emit record_failed(QString::fromStdString(record_error));
            _finished_verification(ticket, report);
        },
        Qt::QueuedConnection);
}

void CustodyController::_finished_fingerprint(quint64 ticket, const FingerprintResult &result)
{
    if (!running_ || running_->ticket != ticket)
        return;
    if (!running_cancelled_ && !result.cancelled()) {
        FingerprintOutcome outcome;
        outcome.ticket = ticket;
        outcome.video = running_->video;
        outcome.action = running_->action;
        outcome.extra = running_->extra;
        outcome.result = result;
        // Handlers run now, before the next job starts: a verification queued behind this
        // fingerprint then finds its record in the log.
        emit fingerprint_finished(outcome);
    }
    _job_done();
}

void CustodyController::_finished_verification(quint64 ticket, const IntegrityReport &report)
{
    if (!running_ || running_->ticket != ticket)
        return;
    if (!running_cancelled_ && !report.cancelled)
        emit verification_finished(ticket, report);
    _job_done();
}

void CustodyController::_job_done()
{
    running_.reset();
    _dispatch();
    _update_busy();
}

} // namespace casemire::ui
