#include "vtstream/trigger.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "vtstream/motion.h"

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

void TriggerBase::_begin_video(double fps) noexcept
{
    const double rate = fps > 0 ? fps : 30.0;
    sample_step_ = 1;
    if (sample_fps) {
        // A rate of 0 would divide by zero; fall back to one frame per second of video.
        const double per_second = *sample_fps > 0 && std::isfinite(*sample_fps) ? *sample_fps : 1.0;
        // Nearest whole number, an exact half to the even neighbour (the default rounding).
        const double step = std::nearbyint(rate / per_second);
        sample_step_ = step >= 1.0 ? static_cast<int>(std::min(step, 1e9)) : 1;
    }
    last_picture_size_.reset();
    warmup_left_ = 0;
    examined_ = {};
}

Status TriggerBase::examine(PictureSource &picture, std::int64_t frame_num,
                            Examination &out) noexcept
{
    TriggerBase *const self = this;
    return _examine_members({&self, 1}, picture, frame_num, nullptr, out);
}

Status TriggerBase::_confirm_by_motion(std::span<MotionDetector *const>) noexcept
{
    return Status::success();
}

Status TriggerBase::_examine_one(PictureSource &picture, std::int64_t frame_num, bool gated,
                                 std::span<MotionDetector *const> gate)
{
    examined_ = {Examined::not_yet, frame_num, std::nullopt};
    const bool detector = as_detector() != nullptr;
    if (detector && gated && gate.empty()) {
        triggered.clear();
        examined_.how = Examined::gated;
        return Status::success();
    }
    if (detector && frame_num > 0 && frame_num % sample_step_ != 0) {
        triggered.clear();
        examined_.how = Examined::off_grid;
        return Status::success();
    }

    // A new picture size invalidates the background model built at the old one.
    const cv::Size size = picture.picture_size();
    if (last_picture_size_ && *last_picture_size_ != size) {
        examined_.resized_from = *last_picture_size_;
        reset_state();
        warmup_left_ = RESOLUTION_WARMUP_FRAMES;
        triggered.clear();
    }
    last_picture_size_ = size;

    // Motion triggers look at the picture at their processing resolution; the object detector
    // needs all of it.
    const cv::Mat *input = detector ? picture.full() : picture.scaled(cv::Size(scale_x, scale_y));
    if (!input)
        return Status::failure(std::string(class_name()) + ": the picture cannot be converted");
    Status status = process(*input);
    if (!status)
        return status;
    if (detector && gated) {
        status = _confirm_by_motion(gate);
        if (!status)
            return status;
    }

    if (warmup_left_ > 0) {
        --warmup_left_;
        triggered.clear();
        examined_.how = Examined::warming_up;
        return Status::success();
    }
    if (trigger())
        triggered.set();
    else
        triggered.clear();
    examined_.how = Examined::decided;
    return Status::success();
}

Status TriggerBase::_examine_members(std::span<TriggerBase *const> members, PictureSource &picture,
                                     std::int64_t frame_num, const FrameRecord *worker_record,
                                     Examination &out) noexcept
{
    out = {};
    try {
        const bool has_motion = std::any_of(members.begin(), members.end(),
                                            [](TriggerBase *t) { return !t->as_detector(); });
        // The motion triggers that fired on this frame: the gate, and what confirms an object.
        std::vector<MotionDetector *> fired_motion;
        // Motion triggers first, whatever the member order: a detector is gated by the motion
        // of this very frame.
        for (const bool detectors : {false, true}) {
            for (TriggerBase *t : members) {
                if ((t->as_detector() != nullptr) != detectors)
                    continue;
                std::unique_lock<std::mutex> lock;
                if (worker_record)
                    lock = std::unique_lock(t->result_mutex_);
                Status status = t->_examine_one(picture, frame_num, has_motion, fired_motion);
                if (!status)
                    return status;
                if (!t->triggered.is_set())
                    continue;
                if (!detectors)
                    if (MotionDetector *motion = t->as_motion())
                        fired_motion.push_back(motion);
                if (worker_record) {
                    t->_triggered_frame_num = worker_record->frame_num;
                    t->_triggered_frame = worker_record->frame;
                }
            }
        }

        out.fired = _combined_decision(members);
        if (!out.fired)
            return Status::success();
        for (TriggerBase *t : members) {
            if (!t->triggered.is_set())
                continue;
            // A detector that fired has confirmed the motion: the event is the detector's (with
            // its boxes) even when a motion trigger comes after it.
            if (out.credited && out.credited->as_detector() && !t->as_detector())
                continue;
            out.credited = t;
        }
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string("frame rule: ") + e.what());
    }
}

bool TriggerBase::_combined_decision(std::span<TriggerBase *const> members) noexcept
{
    bool has_detector = false;
    bool detector_fired = false;
    bool motion_fired = false;
    for (TriggerBase *t : members) {
        const bool fired = t->triggered.is_set();
        if (t->as_detector()) {
            has_detector = true;
            detector_fired |= fired;
        } else {
            motion_fired |= fired;
        }
    }
    return has_detector ? detector_fired : motion_fired;
}

Status TriggerBase::_handle_frame(const FrameRecord &record) noexcept
{
    MatPicture picture(record.frame);
    Examination examination;
    Status status = examine(picture, record.frame_num, examination);
    if (!status)
        return status;
    _record_decision(examination.fired, record);
    if (examination.fired)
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
