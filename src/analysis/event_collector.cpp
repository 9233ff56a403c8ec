/*
 * Turns analysis hits into event records of one video while thinning out repeats. A hit first
 * passes the cooldown check of its type, then becomes an event with an id, a time, metadata and
 * possibly a thumbnail on disk; it is stored, moves the cooldown on and goes to the callback. The
 * event list and the map of last recorded frames per type are the shared state: the queries read
 * the list, the cooldown check reads the map. No lock guards either.
 */
#include "analysis/event_collector.h"

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/atomic_file.h"
#include "core/identity.h"
#include "utils/logging.h"

namespace casemire {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("analysis.event_collector");
    return l;
}

constexpr int THUMBNAIL_QUALITY = 85;

} // namespace

// A frame rate that is zero, negative or not a number becomes 30, so the division that gives an
// event its time stays defined. The body reads config_ because the parameter has been moved from
// by then.
EventCollector::EventCollector(const VideoFile &video, double fps, EventCollectorConfig config)
    : video_(video)
    , fps_(fps > 0 ? fps : 30.0)
    , config_(std::move(config))
{
    if (config_.generate_thumbnails && config_.thumbnail_dir && !config_.thumbnail_dir->empty())
        fs::create_directories(*config_.thumbnail_dir);
}

// With a distance of 30 and an event at frame 100, frame 129 is blocked and frame 130 passes. A
// type without an entry counts as last seen at -30, so frame 0 passes too: 0 + 30 is not below 30.
// A frame before the last recorded one gives a negative difference and is blocked as well.
bool EventCollector::is_blocked(std::int64_t frame_num, const std::string &trigger_type) const
{
    const auto it = _last_event_frame.find(trigger_type);
    const std::int64_t last =
        it != _last_event_frame.end() ? it->second : -config_.min_frames_between_events;
    return frame_num - last < config_.min_frames_between_events;
}

std::optional<Event>
EventCollector::collect_event(std::int64_t frame_num, const std::string &trigger_type,
                              double confidence, const std::optional<cv::Mat> &frame,
                              const std::string &subtype, const std::optional<Json> &metadata,
                              std::optional<double> timestamp)
{
    if (is_blocked(frame_num, trigger_type)) {
        logger()->debug("Event blocked by cooldown: frame {}, type {}", frame_num, trigger_type);
        return std::nullopt;
    }
    Event event;
    event.id = new_uuid();
    event.video_id = video_.id;
    event.frame = frame_num;
    event.timestamp = timestamp ? *timestamp : static_cast<double>(frame_num) / fps_;
    event.type = trigger_type;
    event.subtype = subtype;
    event.confidence = confidence;
    if (frame && !frame->empty() && config_.generate_thumbnails && config_.thumbnail_dir &&
        !config_.thumbnail_dir->empty())
        event.thumbnail = _save_thumbnail(*frame, event.id, frame_num);
    event.metadata = metadata && metadata->is_object() ? *metadata : Json::object();
    _events.push_back(event);
    // Blocked hits have returned before this point, so the distance is measured from the last
    // recorded event: with 30, hits on each frame from 0 give events at 0, 30 and 60.
    _last_event_frame[trigger_type] = frame_num;
    logger()->debug("Collected event: frame={}, type={}, confidence={:.2f}", frame_num,
                    trigger_type, confidence);
    // The list and the cooldown are already up to date here, so a callback that queries the
    // collector finds the new event.
    if (on_event)
        on_event(event);
    return event;
}

std::string EventCollector::_save_thumbnail(const cv::Mat &frame, const std::string &event_id,
                                            std::int64_t frame_num) const
{
    const fs::path path = fs::path(*config_.thumbnail_dir) /
                          ("event_" + event_id + "_" + std::to_string(frame_num) + ".jpg");
    // A failure to scale, encode or write ends in a warning and an empty path, so the event is
    // still recorded, without a picture.
    try {
        cv::Mat small;
        cv::resize(frame, small,
                   cv::Size(config_.thumbnail_size.first, config_.thumbnail_size.second), 0, 0,
                   cv::INTER_AREA);
        std::vector<uchar> bytes;
        if (!cv::imencode(".jpg", small, bytes, {cv::IMWRITE_JPEG_QUALITY, THUMBNAIL_QUALITY}))
            throw std::runtime_error("cannot encode the picture as JPEG");
        // Through a temporary file and a rename: a thumbnail is never left half-written.
        const std::string error = write_file_atomically(
            path.string(), std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        if (!error.empty())
            throw std::runtime_error(error);
        logger()->debug("Saved thumbnail: {}", path.string());
        return path.string();
    } catch (const std::exception &e) {
        logger()->warn("Failed to save thumbnail for frame {}: {}", frame_num, e.what());
        return {};
    }
}

void EventCollector::clear()
{
    _events.clear();
    _last_event_frame.clear();
    logger()->info("EventCollector cleared");
}

// Keeps the events, so the next hit of a type may be recorded closer to its last event than the
// configured distance.
void EventCollector::reset_cooldowns()
{
    _last_event_frame.clear();
}

std::vector<Event> EventCollector::get_events_by_type(const std::string &type) const
{
    std::vector<Event> out;
    for (const auto &e : _events)
        if (e.type == type)
            out.push_back(e);
    return out;
}

std::vector<Event> EventCollector::get_events_in_range(std::int64_t first, std::int64_t last) const
{
    std::vector<Event> out;
    for (const auto &e : _events)
        if (e.frame >= first && e.frame <= last)
            out.push_back(e);
    return out;
}

std::set<std::string> EventCollector::get_event_types() const
{
    std::set<std::string> out;
    for (const auto &e : _events)
        out.insert(e.type);
    return out;
}

Json EventCollector::get_statistics() const
{
    Json by_type = Json::object();
    for (const auto &e : _events)
        by_type[e.type] = by_type.value(e.type, 0) + 1;
    return Json{{"total_events", _events.size()},
                {"events_by_type", by_type},
                {"video_id", video_.id},
                {"video_name", video_.name}};
}

} // namespace casemire
