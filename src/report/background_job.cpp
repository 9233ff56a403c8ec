#include "report/background_job.h"

#include <QMetaObject>
#include <QtConcurrent>

namespace casemire::report {

BackgroundJob::BackgroundJob(Work work, QObject *parent)
    : QObject(parent)
    , work_(std::move(work))
{
    connect(&watcher_, &QFutureWatcher<void>::finished, this, [this] {
        running_ = false;
        emit finished(stop_.stop_requested());
    });
}

BackgroundJob::~BackgroundJob()
{
    cancel();
    watcher_.disconnect(this);
    watcher_.waitForFinished();
}

void BackgroundJob::start()
{
    if (started_)
        return;
    started_ = true;
    running_ = true;
    // Progress goes out at most once per thousandth of the work, so that a report of many pages
    // does not flood the window's event queue. The work ends before this object does (the
    // destructor waits for it), and a queued report that arrives after it is dropped by Qt.
    watcher_.setFuture(QtConcurrent::run([this, work = work_, token = stop_.get_token()] {
        int last_step = -1;
        const Progress progress = [this, &last_step](double fraction, const std::string &stage) {
            const int step = static_cast<int>(fraction * 1000.0);
            if (step == last_step)
                return;
            last_step = step;
            QMetaObject::invokeMethod(
                this,
                [this, fraction, stage = QString::fromStdString(stage)] {
                    emit this->progress(fraction, stage);
                },
                Qt::QueuedConnection);
        };
        work(token, progress);
    }));
}

void BackgroundJob::cancel()
{
    stop_.request_stop();
}

} // namespace casemire::report
