/*
 * Combines several triggers into one that examines a picture with its active members and reports a
 * joint result. Direct calls go through examine, while _handle_frame takes a recorded frame and
 * also records the decision and publishes when it fired. Both build a fresh list of active members
 * per call and turn standard exceptions into failure statuses.
 */
#include "vtstream/triggerpipe.h"

#include <exception>

namespace vtstream {

TriggerPipeline::TriggerPipeline(std::vector<std::shared_ptr<TriggerBase>> members)
{
    // Null pointers are dropped here, so later loops dereference entries unchecked; order and
    // duplicates are kept.
    for (auto &m : members)
        if (m)
            triggers.push_back({std::move(m), true});
}

TriggerPipeline::~TriggerPipeline()
{
    // Members are destroyed only after this body, so the trigger list still exists during the
    // stop.
    _stop_worker();
}

Status TriggerPipeline::init_analytics(const cv::Mat &first_frame, int threshold,
                                       const cv::Mat &mask, double fps, bool debug) noexcept
{
    // Inactive members are initialised too. If the second of three fails, the third is not reached
    // and triggered keeps its old contents.
    for (auto &entry : triggers) {
        Status status = entry.trigger->init_analytics(first_frame, threshold, mask, fps, debug);
        if (!status)
            return status;
    }
    triggered.clear();
    return Status::success();
}

std::vector<TriggerBase *> TriggerPipeline::_active_members() const
{
    // Borrowed pointers, valid only while the entries keep their shared ownership.
    std::vector<TriggerBase *> members;
    members.reserve(triggers.size());
    for (const auto &entry : triggers)
        if (entry.active)
            members.push_back(entry.trigger.get());
    return members;
}

Status TriggerPipeline::examine(PictureSource &picture, std::int64_t frame_num,
                                Examination &out) noexcept
{
    try {
        return _examine_members(_active_members(), picture, frame_num, nullptr, out);
    } catch (const std::exception &e) {
        // Discards any partly filled result.
        out = {};
        return Status::failure(std::string("TriggerPipeline: ") + e.what());
    }
}

Status TriggerPipeline::process(const cv::Mat &frame) noexcept
{
    MatPicture picture(frame);
    Examination ignored;
    return examine(picture, -1, ignored);
}

bool TriggerPipeline::trigger() noexcept
{
    try {
        return _combined_decision(_active_members());
    } catch (const std::exception &) {
        return false; // no memory for the member list: nothing can be said to have fired
    }
}

void TriggerPipeline::reset_state() noexcept
{
    for (auto &entry : triggers)
        entry.trigger->reset_state();
}

Status TriggerPipeline::_handle_frame(const FrameRecord &record) noexcept
{
    try {
        MatPicture picture(record.frame);
        Examination examination;
        Status status =
            _examine_members(_active_members(), picture, record.frame_num, &record, examination);
        if (!status)
            return status;
        // Non-firing frames are recorded too, but a failed examination has already returned.
        _record_decision(examination.fired, record);
        if (examination.fired)
            _publish(record);
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string("TriggerPipeline: ") + e.what());
    }
}

} // namespace vtstream
