#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <opencv2/core.hpp>

#include "core/json_format.h"

namespace casemire::ui {

// The live preview of an analysis run, between the run's reports and the player. It keeps the
// newest preview picture not shown yet (older ones are dropped when the interface falls behind
// the worker) and the detections of the events found, which are drawn over each event's own
// picture only: on any other picture, earlier or later, its objects were elsewhere. The run
// previews every event's picture after the event; such a picture is not dropped for a later one
// without detections before it was shown. No widget: the window shows what take() hands it.
class LivePreview
{
public:
    // At most one picture every this many milliseconds: a preview of a run going many times
    // faster than real time needs no more, and the interface thread keeps its turns for the
    // events, the graph and the user.
    static constexpr int MIN_INTERVAL_MS = 40;

    struct Picture
    {
        cv::Mat frame;
        std::int64_t number = -1;
        // The detections to draw over it; an empty object when none.
        Json detections = Json::object();
    };

    // Forgets the waiting picture and the detections (a new run, or the end of one).
    void reset();
    // A preview picture from the run; it replaces one still waiting.
    void offer(const cv::Mat &frame, std::int64_t number);
    // An event of the video shown; its detections (when it has any) wait for its picture.
    void event_found(std::int64_t frame, const Json &detections);
    bool has_waiting() const { return waiting_.has_value(); }
    // The waiting picture with the detections to draw over it; none when nothing waits.
    std::optional<Picture> take();
    // How long to wait before showing the next picture, `since_last_ms` after the last one was
    // shown (negative: none shown yet).
    static int delay_ms(std::int64_t since_last_ms);

    // Number of the picture shown last (-1: none since the reset).
    std::int64_t shown_number() const { return shown_number_; }
    std::int64_t shown_count() const { return shown_count_; }
    std::int64_t dropped_count() const { return dropped_count_; }

private:
    bool waiting_has_detections() const;

    std::optional<Picture> waiting_;
    // Detections by the number of the picture they were found on, for pictures not shown yet.
    std::map<std::int64_t, Json> detections_;
    std::int64_t shown_number_ = -1;
    std::int64_t shown_count_ = 0;
    std::int64_t dropped_count_ = 0;
};

} // namespace casemire::ui
