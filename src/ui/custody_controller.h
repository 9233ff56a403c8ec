#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>
#include <QString>
#include <QThread>

#include "core/case_integrity.h"
#include "core/fingerprint.h"
#include "core/json_format.h"

namespace casemire::ui {

// A finished fingerprint, with what the caller asked to be recorded when it finished.
struct FingerprintOutcome
{
    quint64 ticket = 0;
    VideoRef video;
    std::string action; // the case-log action it becomes
    Json extra = Json::object();
    FingerprintResult result;
};

// Hashes the case's footage on one background thread, one file after another, verifies a case's
// integrity there too, and writes the case log on a second thread, so the interface never waits
// for a disk (an fsync on a busy disk can take longer than a frame). Jobs run in the order they
// were asked for, and so do writes; a verification starts only once the writes asked for before
// it are on disk, so it sees their records. Everything reaches the interface thread through
// queued calls; a job that was cancelled (its video removed, the case closed, the user's Cancel)
// reports nothing at all. Both threads are stopped by quit and a wait when the controller goes,
// the log's thread after it has written everything it was given.
class CustodyController : public QObject
{
    Q_OBJECT

public:
    explicit CustodyController(QObject *parent = nullptr);
    ~CustodyController() override;

    // Queues the fingerprint of `video`'s file. `action` and `extra` are handed back with the
    // outcome, for the record that the owner writes.
    quint64 fingerprint(const VideoRef &video, const std::string &action,
                        const Json &extra = Json::object());
    // Queues a verification of the case log and every video of `request`.
    quint64 verify(IntegrityRequest request);

    // Runs `task` on the case log's thread after every task given before it; the function it
    // returns, if any, then runs on this object's thread (to report the outcome).
    using WriteTask = std::function<std::function<void()>()>;
    void write(WriteTask task);

    // Drops a queued job or stops the running one; nothing is reported for it.
    void cancel(quint64 ticket);
    // Every job that belongs to this video.
    void cancel_video(const std::string &video_id);
    // Every job (the case closes).
    void cancel_all();

    // A job is queued or running (a cancelled job that is still winding down does not count),
    // or a write has not been reported back yet.
    bool is_busy() const
    {
        return (running_.has_value() && !running_cancelled_) || !queue_.empty() ||
               pending_writes_ > 0;
    }
    // Jobs queued or running.
    int job_count() const
    {
        return static_cast<int>(queue_.size()) + (running_ && !running_cancelled_ ? 1 : 0);
    }
    // How many file reads the running job makes between two progress reports at most: progress
    // is reported in thousandths.
    static constexpr int PROGRESS_STEPS = 1000;

signals:
    // The running fingerprint has hashed `done` of `total` bytes.
    void fingerprint_progress(const QString &video_name, qint64 done, qint64 total);
    void fingerprint_finished(const casemire::ui::FingerprintOutcome &outcome);
    // The running verification is hashing file `file_index` of `file_count`.
    void verification_progress(const QString &video_name, int file_index, int file_count,
                               qint64 done, qint64 total);
    // Its findings are already in the case log (recording them is part of the job).
    void verification_finished(quint64 ticket, const casemire::IntegrityReport &report);
    // A record could not be written.
    void record_failed(const QString &error);
    // Work started or the last job ended.
    void busy_changed(bool busy);

private:
    struct Job
    {
        quint64 ticket = 0;
        bool verification = false;
        VideoRef video;
        std::string action;
        Json extra = Json::object();
        IntegrityRequest request;
    };

    void _dispatch();
    // Runs on the worker thread.
    void _run(const Job &job, std::stop_token stop);
    // Back on the interface thread.
    void _finished_fingerprint(quint64 ticket, const FingerprintResult &result);
    void _finished_verification(quint64 ticket, const IntegrityReport &report);
    void _job_done();
    void _update_busy();

    QThread thread_;
    // Lives on thread_; the jobs run as calls queued to it.
    QObject *worker_ = nullptr;
    QThread writer_thread_;
    QObject *writer_ = nullptr;
    int pending_writes_ = 0;
    std::deque<Job> queue_;
    std::optional<Job> running_;
    std::stop_source running_stop_;
    bool running_cancelled_ = false;
    bool busy_ = false;
    quint64 next_ticket_ = 1;
};

} // namespace casemire::ui

Q_DECLARE_METATYPE(casemire::ui::FingerprintOutcome)
Q_DECLARE_METATYPE(casemire::IntegrityReport)
