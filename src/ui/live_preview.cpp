#include "ui/live_preview.h"

#include <algorithm>

namespace casemire::ui {

void LivePreview::reset()
{
    waiting_.reset();
    detections_.clear();
    shown_number_ = -1;
}

bool LivePreview::waiting_has_detections() const
{
    return waiting_ && detections_.count(waiting_->number) > 0;
}

void LivePreview::offer(const cv::Mat &frame, std::int64_t number)
{
    if (waiting_) {
        ++dropped_count_;
        // An event's picture waits for its turn rather than go for a picture that shows none:
        // it is the only one its boxes may be drawn on.
        if (waiting_has_detections() && detections_.count(number) == 0)
            return;
    }
    waiting_ = Picture{frame, number, Json::object()};
}

void LivePreview::event_found(std::int64_t frame, const Json &detections)
{
    if (detections.is_object() && !detections.empty())
        detections_[frame] = detections;
}

std::optional<LivePreview::Picture> LivePreview::take()
{
    if (!waiting_)
        return std::nullopt;
    Picture picture = std::move(*waiting_);
    waiting_.reset();
    if (const auto found = detections_.find(picture.number); found != detections_.end())
        picture.detections = found->second;
    // Pictures come in reading order: those up to this one are past.
    detections_.erase(detections_.begin(), detections_.upper_bound(picture.number));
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
