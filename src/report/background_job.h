#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include <QFutureWatcher>
#include <QObject>
#include <QString>

namespace casemire::report {

// A report or a package made in the background (QtConcurrent, with a stop token checked in its
// loops), so that the window stays responsive, with progress and cancel like every long job. The
// work gets the token and a progress callback; it keeps its own result, which the owner reads
// once `finished` arrives. Reports arrive on the thread that created the job, as queued calls.
// Destroying the job cancels it and waits for the work to stop, which it does between two pages
// or two blocks of a copy.
class BackgroundJob : public QObject
{
    Q_OBJECT

public:
    using Progress = std::function<void(double fraction, const std::string &stage)>;
    using Work = std::function<void(std::stop_token stop, const Progress &progress)>;

    explicit BackgroundJob(Work work, QObject *parent = nullptr);
    ~BackgroundJob() override;

    void start();
    void cancel();
    bool is_running() const { return running_; }

signals:
    // `fraction` of the work done, 0 to 1, and what is under way.
    void progress(double fraction, const QString &stage);
    // The work returned, `cancelled` when a cancel had been asked for.
    void finished(bool cancelled);

private:
    Work work_;
    bool started_ = false;
    bool running_ = false;
    std::stop_source stop_;
    QFutureWatcher<void> watcher_;
};

} // namespace casemire::report
