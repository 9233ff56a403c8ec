#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json_format.h"
#include "core/project.h"

namespace casemire {

struct EventCollectorConfig
{
    // Least distance in frame numbers between two recorded events of the same type.
    std::int64_t min_frames_between_events = 30;
    bool generate_thumbnails = true;
    // Width and height of each thumbnail in pixels.
    std::pair<int, int> thumbnail_size{160, 90};
    // No thumbnails without a folder.
    std::optional<std::string> thumbnail_dir;
};

// Turns the hits of one analysis run into events of one video: a cooldown per event type, a JPEG
// thumbnail per event beside the case, and a callback per recorded event. Used from one thread
// (the analyzer's worker); the callback runs there too.
class EventCollector
{
public:
    // Creates the thumbnail folder (with its parents) when one is set and thumbnails are on;
    // throws std::filesystem::filesystem_error when it cannot be made.
    EventCollector(const VideoFile &video, double fps, EventCollectorConfig config = {});

    // Records a hit as an event, or gives absent when the cooldown of its type blocks it.
    // Without a timestamp the event's time is the frame number divided by the frame rate.
    std::optional<Event> collect_event(std::int64_t frame_num, const std::string &trigger_type,
                                       double confidence = 0.0,
                                       const std::optional<cv::Mat> &frame = std::nullopt,
                                       const std::string &subtype = {},
                                       const std::optional<Json> &metadata = std::nullopt,
                                       std::optional<double> timestamp = std::nullopt);

    // True when a hit of this type at this frame would be dropped by the cooldown: lets a caller
    // skip making the frame of a hit that will not be recorded.
    bool is_blocked(std::int64_t frame_num, const std::string &trigger_type) const;

    std::vector<Event> events() const { return _events; }
    int event_count() const { return static_cast<int>(_events.size()); }
    void clear();
    void reset_cooldowns();
    std::vector<Event> get_events_by_type(const std::string &type) const;
    std::vector<Event> get_events_in_range(std::int64_t first, std::int64_t last) const;
    std::set<std::string> get_event_types() const;
    Json get_statistics() const;

    const VideoFile &video() const { return video_; }
    double fps() const { return fps_; }
    const EventCollectorConfig &config() const { return config_; }

    std::function<void(const Event &)> on_event;

private:
    std::string _save_thumbnail(const cv::Mat &frame, const std::string &event_id,
                                std::int64_t frame_num) const;

    VideoFile video_;
    double fps_;
    EventCollectorConfig config_;
    std::vector<Event> _events;
    std::map<std::string, std::int64_t> _last_event_frame;
};

} // namespace casemire
