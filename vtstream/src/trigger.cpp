#include "vtstream/trigger.h"

#include <exception>

namespace vtstream {

namespace {

// How long the worker waits for a frame before looking at its stop request again.
constexpr double WORKER_POLL_S = 0.05;

std::atomic<int> g_running_workers{0};

} // namespace

TriggerBase::TriggerBase() = default;

TriggerBase::~TriggerBase()
{
    _stop_worker();
}

FrameQueue &TriggerBase::class_frame_queue()
{
    static FrameQueue queue(CLASS_QUEUE_SIZE);
    return queue;
}

Flag &TriggerBase::class_triggered()
{
    static Flag flag;
    return flag;
}

Flag &TriggerBase::is_running()
{
    static Flag flag;
    return flag;
}

Status TriggerBase::start() noexcept
{
    try {
        if (worker_running_.load())
            return Status::failure(std::string(class_name()) + " is already running");
        if (worker_.joinable())
            worker_.join();
        stop_requested_ = false;
        worker_running_ = true;
        if (g_running_workers.fetch_add(1) == 0)
            is_running().set();
        worker_ = std::thread([this] { _worker_loop(); });
        return Status::success();
    } catch (const std::exception &e) {
        worker_running_ = false;
        if (g_running_workers.fetch_sub(1) == 1)
            is_running().clear();
        return Status::failure(std::string("cannot start worker: ") + e.what());
    }
}

void TriggerBase::stop() noexcept
{
    _stop_worker();
}

void TriggerBase::_stop_worker() noexcept
{
    stop_requested_ = true;
    if (worker_.joinable()) {
        try {
            worker_.join();
        } catch (...) {
            // join only fails on a detached or self-joined thread; nothing left to wait for
        }
    }
    if (worker_running_.exchange(false) && g_running_workers.fetch_sub(1) == 1)
        is_running().clear();
}

Status TriggerBase::submit(const cv::Mat &frame, std::int64_t frame_num) noexcept
{
    try {
        if (frame.empty())
            return Status::failure("empty frame");
        FrameRecord record{frame.clone(), frame_num};
        // Wait for room in short slices while a worker drains the queue; without a worker a
        // full queue would never empty, so refuse instead of blocking forever.
        while (!frame_queue.put(record, 0.1)) {
            if (!worker_running_.load())
                return Status::failure("frame queue is full and no worker runs");
        }
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(e.what());
    }
}

std::string TriggerBase::async_error() const
{
    std::lock_guard lock(error_mutex_);
    return async_error_;
}

Status TriggerBase::_handle_frame(const FrameRecord &record) noexcept
{
    Status status = process(record.frame);
    if (!status)
        return status;
    const bool fired = trigger();
    _record_decision(fired, record);
    if (fired)
        _publish(record);
    return status;
}

void TriggerBase::_record_decision(bool fired, const FrameRecord &record)
{
    if (fired) {
        triggered.set();
        _triggered_frame_num = record.frame_num;
        _triggered_frame = record.frame;
    } else {
        triggered.clear();
    }
}

void TriggerBase::_publish(const FrameRecord &record)
{
    class_frame_queue().put_dropping_oldest(record);
    class_triggered().set();
}

void TriggerBase::_worker_loop()
{
    while (!stop_requested_.load()) {
        std::optional<FrameRecord> record;
        try {
            record = frame_queue.get(WORKER_POLL_S);
        } catch (...) {
            record.reset();
        }
        if (!record)
            continue;
        try {
            Status status;
            {
                std::lock_guard lock(result_mutex_);
                status = _handle_frame(*record);
            }
            if (!status) {
                std::lock_guard lock(error_mutex_);
                async_error_ = "frame " + std::to_string(record->frame_num) + ": " + status.error;
            }
        } catch (...) {
            // Nothing may leave the worker thread; the frame is lost, the worker goes on.
        }
    }
}

} // namespace vtstream
