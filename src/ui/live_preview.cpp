#include "ui/live_preview.h"

#include <algorithm>

namespace casemire::ui {

void LivePreview::reset()
{
    waiting_.reset();
    detections_ = Json::object();
    detections_frame_ = -1;
    shown_number_ = -1;
}

void LivePreview::offer(const cv::Mat &frame, std::int64_t number)
{
    if (waiting_)
        ++dropped_count_;
    waiting_ = Picture{frame, number, Json::object()};
}

void LivePreview::event_found(std::int64_t frame, const Json &detections)
{
    // An event without detections leaves those of the one before (they still show its picture).
    if (!(detections.is_object() && !detections.empty()))
        return;
    detections_ = detections;
    detections_frame_ = frame;
}

std::optional<LivePreview::Picture> LivePreview::take()
{
    if (!waiting_)
        return std::nullopt;
    Picture picture = std::move(*waiting_);
    waiting_.reset();
    if (detections_frame_ >= 0) {
        const std::int64_t after = picture.number - detections_frame_;
        if (after > OVERLAY_FRAMES) {
            // Past: later pictures are later still.
            detections_ = Json::object();
            detections_frame_ = -1;
        } else if (after >= 0) {
            picture.detections = detections_;
        }
    }
    shown_number_ = picture.number;
    ++shown_count_;
    return picture;
}

int LivePreview::delay_ms(std::int64_t since_last_ms)
{
    if (since_last_ms < 0)
        return 0;
    return static_cast<int>(
        std::clamp<std::int64_t>(MIN_INTERVAL_MS - since_last_ms, 0, MIN_INTERVAL_MS));
}

} // namespace casemire::ui
