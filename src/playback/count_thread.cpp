#include "playback/count_thread.h"

#include <vector>

namespace casemire::detail {

FrameCountThread::~FrameCountThread()
{
    stop(std::chrono::milliseconds(0));
    // Runs that outlived their stop are cancelled and end at their next check; they are still
    // ours, so they are joined here rather than left to run past their owner.
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(mutex_);
        retired = std::move(retired_);
    }
    for (auto &t : retired) {
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach(); // this very thread, on its way out
        else
            t.join();
    }
}

void FrameCountThread::_keep(std::thread thread)
{
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(thread));
}

void FrameCountThread::start(std::function<void(const std::shared_ptr<FrameCountTask> &)> body,
                             bool counting)
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        retired_.push_back(std::move(thread_));
    auto task = std::make_shared<FrameCountTask>();
    task->counting = counting;
    task_ = task;
    thread_ = std::thread([task, body = std::move(body)] {
        try {
            body(task);
        } catch (...) {
            // Nothing may leave the counting thread; the body logs its own failures.
        }
        task->counting = false;
        {
            std::lock_guard done(task->mutex);
            task->finished = true;
        }
        task->finished_cv.notify_all();
    });
    task->thread_id = thread_.get_id();
}

void FrameCountThread::cancel()
{
    std::lock_guard lock(mutex_);
    if (task_)
        task_->cancelled = true;
}

void FrameCountThread::stop(std::chrono::milliseconds timeout)
{
    std::shared_ptr<FrameCountTask> task;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        task = std::move(task_);
        thread = std::move(thread_);
    }
    if (!task)
        return;
    task->cancelled = true;
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Closed from inside one of its own callbacks: the thread ends by itself right after.
        thread.detach();
        return;
    }
    bool finished;
    {
        std::unique_lock lock(task->mutex);
        finished = task->finished_cv.wait_for(lock, timeout, [&] { return task->finished; });
    }
    if (finished) {
        thread.join();
    } else {
        // Wait for a callback that is running right now, so none runs after we return; the
        // thread keeps its own references, stops at its next cancellation check, and is joined
        // when this object goes.
        std::lock_guard gate(task->callback_gate);
        _keep(std::move(thread));
    }
}

bool FrameCountThread::is_counting() const
{
    std::lock_guard lock(mutex_);
    return task_ && task_->counting && !task_->cancelled;
}

bool FrameCountThread::is_running() const
{
    std::shared_ptr<FrameCountTask> task;
    {
        std::lock_guard lock(mutex_);
        task = task_;
    }
    if (!task || task->cancelled)
        return false;
    std::lock_guard done(task->mutex);
    return !task->finished;
}

} // namespace casemire::detail
