#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include <QObject>
#include <QString>

namespace casemire::report {

// A report or a package made on a thread of its own, so that the window stays responsive, with
// progress and cancel like every long job. The work gets a stop token and a progress callback;
// it keeps its own result, which the owner reads once `finished` arrives. Reports arrive on the
// thread that created the job, as queued calls. Destroying the job cancels it and waits for its
// thread.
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
    bool running_ = false;
    std::jthread thread_;
};

} // namespace casemire::report
