/*
 * Combines several triggers into one. Each frame goes to the active motion members first, and to
 * the detectors only if one of those fired or no motion member is active. Each member's verdict is
 * left in its triggered flag, which trigger() then folds into one answer, so the members must run
 * before it is called. Direct callers use process() and then trigger(), while the base worker goes
 * through _handle_frame(), which also locks members, stamps the frame on them and publishes it.
 */
#include "vtstream/triggerpipe.h"

#include <exception>
#include <mutex>
#include <optional>

namespace vtstream {

TriggerPipeline::TriggerPipeline(std::vector<std::shared_ptr<TriggerBase>> members)
{
    // Null members are dropped here, so the later loops can dereference every entry without
    // checking.
    for (auto &m : members)
        if (m)
            triggers.push_back({std::move(m), true});
}

TriggerPipeline::~TriggerPipeline()
{
    // Join before triggers is destroyed: the base destructor also joins, but only after this
    // class's fields are gone, while the worker may still be using them.
    _stop_worker();
}

Status TriggerPipeline::init_analytics(const cv::Mat &first_frame, int threshold,
                                       const cv::Mat &mask, double fps, bool debug) noexcept
{
    for (auto &entry : triggers) {
        Status status = entry.trigger->init_analytics(first_frame, threshold, mask, fps, debug);
        if (!status)
            return status;
    }
    triggered.clear();
    return Status::success();
}

Status TriggerPipeline::_run_members(const cv::Mat &frame, bool lock_members)
{
    bool has_motion = false;
    for (const auto &entry : triggers)
        has_motion |= entry.active && entry.trigger->as_detector() == nullptr;

    bool motion_fired = false;
    // Motion members first: detectors run only where one of them saw something.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto &entry : triggers) {
            TriggerBase &t = *entry.trigger;
            const bool detector = t.as_detector() != nullptr;
            if (!entry.active || detector != (pass == 1))
                continue;
            // Owns nothing unless lock_members is set; otherwise it holds the member's mutex until
            // the end of this iteration.
            std::unique_lock<std::mutex> lock;
            if (lock_members)
                lock = std::unique_lock(t.result_mutex());
            if (detector && has_motion && !motion_fired) {
                // A skipped detector must not keep its verdict from an earlier frame, because
                // trigger() reads this flag.
                t.triggered.clear();
                continue;
            }
            Status status = t.process(frame);
            if (!status)
                return status;
            if (t.trigger()) {
                t.triggered.set();
                motion_fired |= !detector;
            } else {
                t.triggered.clear();
            }
        }
    }
    return Status::success();
}

Status TriggerPipeline::process(const cv::Mat &frame) noexcept
{
    try {
        return _run_members(frame, false);
    } catch (const std::exception &e) {
        return Status::failure(std::string("TriggerPipeline: ") + e.what());
    }
}

bool TriggerPipeline::trigger() noexcept
{
    bool has_detector = false;
    bool detector_fired = false;
    bool motion_fired = false;
    for (const auto &entry : triggers) {
        if (!entry.active)
            continue;
        const bool fired = entry.trigger->triggered.is_set();
        if (entry.trigger->as_detector()) {
            has_detector = true;
            detector_fired |= fired;
        } else {
            motion_fired |= fired;
        }
    }
    // With an active detector, motion alone is not enough: motion true and detector false gives
    // false.
    return has_detector ? detector_fired : motion_fired;
}

void TriggerPipeline::reset_state() noexcept
{
    for (auto &entry : triggers)
        entry.trigger->reset_state();
}

Status TriggerPipeline::_handle_frame(const FrameRecord &record) noexcept
{
    try {
        Status status = _run_members(record.frame, true);
        if (!status)
            return status;
        for (auto &entry : triggers) {
            if (entry.trigger->triggered.is_set()) {
                std::lock_guard lock(entry.trigger->result_mutex());
                entry.trigger->_triggered_frame_num = record.frame_num;
                // cv::Mat assignment shares the pixels, so this copies no image data.
                entry.trigger->_triggered_frame = record.frame;
            }
        }
        const bool fired = trigger();
        _record_decision(fired, record);
        if (fired)
            _publish(record);
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string("TriggerPipeline: ") + e.what());
    }
}

} // namespace vtstream
