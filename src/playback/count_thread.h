#pragma once

// The background thread of a frame reader that indexes (and, for files without a usable count,
// counts) the file, with cancellation that never lets a callback run after the reader let go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace casemire::detail {

// One run of background frame counting. The counting thread owns a reference, so the run
// outlives a reader that was closed or destroyed while the thread was still busy.
struct FrameCountTask
{
    std::atomic<bool> cancelled{false};
    // True from the start until the count is published (or the run gives up); false from the
    // start for a run that only indexes a file whose count is already known.
    std::atomic<bool> counting{true};
    // Held while a callback of this run executes, and by a reader that gives up waiting for the
    // thread; a callback checks `cancelled` under it, so none starts after the reader let go.
    std::recursive_mutex callback_gate;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::thread::id thread_id;
};

// Starts, cancels and waits for the counting thread of a reader. Not thread-safe by itself: the
// reader calls it from its own open/close/cancel paths, which its owner serialises.
class FrameCountThread
{
public:
    ~FrameCountThread();
    // Runs `body` on a new thread; the previous run must have been stopped. `counting`: the run
    // counts frames (see FrameCountTask::counting).
    void start(std::function<void(const std::shared_ptr<FrameCountTask> &)> body,
               bool counting = true);
    // Asks the current run to stop.
    void cancel();
    // Cancels and waits up to `timeout` for the thread. A thread that does not finish in time
    // ends at its next cancellation check; it stays owned here and is joined on destruction.
    void stop(std::chrono::milliseconds timeout);
    bool is_counting() const;
    // A run has started and neither finished nor been cancelled.
    bool is_running() const;

private:
    void _keep(std::thread thread);

    mutable std::mutex mutex_;
    std::shared_ptr<FrameCountTask> task_;
    std::thread thread_;
    // Cancelled runs that had not finished when stopped.
    std::vector<std::thread> retired_;
};

// Calls `fn` under the run's callback gate unless the run was cancelled; a failure it raises is
// passed to `on_error` and never reaches the counting loop.
template<typename Fn, typename OnError>
bool invoke_count_callback(FrameCountTask &task, Fn &&fn, OnError &&on_error)
{
    std::lock_guard gate(task.callback_gate);
    if (task.cancelled.load())
        return false;
    try {
        fn();
    } catch (const std::exception &e) {
        on_error(e.what());
    } catch (...) {
        on_error("unknown error");
    }
    return true;
}

} // namespace casemire::detail
