#include "report/background_job.h"

#include <QMetaObject>

namespace casemire::report {

BackgroundJob::BackgroundJob(Work work, QObject *parent)
    : QObject(parent)
    , work_(std::move(work))
{
}

BackgroundJob::~BackgroundJob()
{
    cancel();
    if (thread_.joinable())
        thread_.join();
}

void BackgroundJob::start()
{
    if (running_ || thread_.joinable())
        return;
    running_ = true;
    thread_ = std::jthread([this](std::stop_token stop) {
        // Progress goes out at most once per hundredth of the work, so a report of many pages
        // does not flood the window's event queue.
        int last_step = -1;
        const Progress progress = [this, &last_step](double fraction, const std::string &stage) {
            const int step = static_cast<int>(fraction * 100.0);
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
        work_(stop, progress);
        const bool cancelled = stop.stop_requested();
        QMetaObject::invokeMethod(
            this,
            [this, cancelled] {
                running_ = false;
                emit finished(cancelled);
            },
            Qt::QueuedConnection);
    });
}

void BackgroundJob::cancel()
{
    thread_.request_stop();
}

} // namespace casemire::report
