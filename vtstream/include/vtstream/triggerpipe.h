#pragma once

#include <memory>
#include <vector>

#include "vtstream/trigger.h"

namespace vtstream {

// One member of a pipeline. An inactive member is neither run nor counted.
struct PipelineEntry
{
    std::shared_ptr<TriggerBase> trigger;
    bool active = true;
};

// Several triggers acting as one (module "trigger.triggerpipe").
//
// Motion triggers gate, object detectors confirm: the active members are run under the frame
// rule of TriggerBase::examine, which every way of feeding the pipeline (examine, process, the
// asynchronous worker) goes through. The pipeline fires when an active detector member's flag
// is set; a pipeline without detectors fires when any active motion member's flag is set.
class VTSTREAM_API TriggerPipeline : public TriggerBase
{
public:
    explicit TriggerPipeline(std::vector<std::shared_ptr<TriggerBase>> members);
    ~TriggerPipeline() override;

    std::vector<PipelineEntry> triggers;

    const char *class_name() const noexcept override { return "TriggerPipeline"; }
    // Initialises every member with the same arguments; stops at the first failure.
    Status init_analytics(const cv::Mat &first_frame, int threshold, const cv::Mat &mask,
                          double fps, bool debug = false) noexcept override;
    // Examines a frame without a number (on every sampling grid) under the frame rule.
    Status process(const cv::Mat &frame) noexcept override;
    // The combined decision over the members' flags as they stand.
    bool trigger() noexcept override;
    void reset_state() noexcept override;
    // The frame rule over the active members, in member order.
    Status examine(PictureSource &picture, std::int64_t frame_num,
                   Examination &out) noexcept override;
    TriggerPipeline *as_pipeline() noexcept override { return this; }

protected:
    Status _handle_frame(const FrameRecord &record) noexcept override;

private:
    std::vector<TriggerBase *> _active_members() const;
};

} // namespace vtstream
