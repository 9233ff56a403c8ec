#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>

#include "vtstream/export.h"
#include "vtstream/sync.h"

namespace vtstream {

class MotionDetector;
class MotionDetectorAdaptive;
class MotionDetectorAdaptiveMog;
class RFDETRDetector;
class TriggerPipeline;

// Default processing resolution of every trigger.
inline constexpr int DEFAULT_SCALE_X = 320;
inline constexpr int DEFAULT_SCALE_Y = 240;
// Bound of each trigger's own asynchronous input queue and of the class-level result queues.
inline constexpr std::size_t ASYNC_QUEUE_SIZE = 32;
inline constexpr std::size_t CLASS_QUEUE_SIZE = 64;

// The common face of every trigger (module "trigger.trigger").
//
// Synchronous use, one thread: init_analytics once, then process and trigger for every frame.
// Asynchronous use: start, submit frames, read the flags, stop; the worker thread holds
// result_mutex() while it processes a frame, so readers take it to see consistent results.
// Every virtual call is noexcept: failures come back as a Status, never as an exception.
class VTSTREAM_API TriggerBase
{
public:
    TriggerBase();
    virtual ~TriggerBase();
    TriggerBase(const TriggerBase &) = delete;
    TriggerBase &operator=(const TriggerBase &) = delete;

    // Processing resolution; set before init_analytics. Every exposed coordinate is in it.
    int scale_x = DEFAULT_SCALE_X;
    int scale_y = DEFAULT_SCALE_Y;

    // This trigger's own decision flag (set by whoever asks trigger(): the caller, or the worker).
    Flag triggered;
    // Optional confidence 0..1 of the last processed frame.
    std::optional<double> current_conf;
    // Asynchronous mode: frames waiting for this trigger's worker.
    FrameQueue frame_queue{ASYNC_QUEUE_SIZE};
    // Asynchronous mode: number and picture of the last frame that fired (-1 and empty before).
    std::int64_t _triggered_frame_num = -1;
    cv::Mat _triggered_frame;

    // Class-level state shared by every trigger in the process: frames that fired in asynchronous
    // mode (bounded; the oldest is dropped), a flag set whenever one fired, and a flag set while
    // any asynchronous worker runs. Consumers empty and clear them between analyses.
    static FrameQueue &class_frame_queue();
    static Flag &class_triggered();
    static Flag &is_running();

    // Name of the concrete class ("MotionDetector", ...).
    virtual const char *class_name() const noexcept = 0;
    // Prepares for one video: first BGR frame, threshold, mask (8-bit at full frame size,
    // 255 = analysed; empty = everything), frame rate and debug flag.
    virtual Status init_analytics(const cv::Mat &first_frame, int threshold, const cv::Mat &mask,
                                  double fps, bool debug = false) noexcept = 0;
    // Analyses one full-size BGR frame.
    virtual Status process(const cv::Mat &frame) noexcept = 0;
    // True when the last processed frame fires.
    virtual bool trigger() noexcept = 0;
    // Drops the background model; the next processed frame seeds a new one and fires nothing.
    virtual void reset_state() noexcept = 0;

    // Starts the asynchronous worker that consumes frame_queue; fails when it already runs.
    virtual Status start() noexcept;
    // Stops the worker after the frame it is on; frames still queued stay queued.
    virtual void stop() noexcept;
    // Queues a frame for the worker, waiting for room while the worker runs; fails when the
    // queue is full and no worker runs.
    virtual Status submit(const cv::Mat &frame, std::int64_t frame_num) noexcept;
    // True while the asynchronous worker runs.
    bool running() const noexcept { return worker_running_.load(); }
    // Last failure of the asynchronous worker (empty when none).
    std::string async_error() const;

    // Kind queries, so that a program loading the library at run time needs no RTTI across it.
    virtual MotionDetector *as_motion() noexcept { return nullptr; }
    virtual MotionDetectorAdaptive *as_adaptive() noexcept { return nullptr; }
    virtual MotionDetectorAdaptiveMog *as_adaptive_mog() noexcept { return nullptr; }
    virtual RFDETRDetector *as_detector() noexcept { return nullptr; }
    virtual TriggerPipeline *as_pipeline() noexcept { return nullptr; }

    // Held by the asynchronous worker while it works on a frame.
    std::mutex &result_mutex() const noexcept { return result_mutex_; }

protected:
    // Works on one frame in the asynchronous worker (result_mutex() is held): process, decide,
    // record. The default suits a single trigger.
    virtual Status _handle_frame(const FrameRecord &record) noexcept;
    // Records a decision: this trigger's flag, and for a firing frame its number and picture.
    void _record_decision(bool fired, const FrameRecord &record);
    // Publishes a firing frame to the class-level state of the concrete class.
    virtual void _publish(const FrameRecord &record);
    // Ends the worker; every concrete destructor calls it before its members go.
    void _stop_worker() noexcept;

private:
    void _worker_loop();

    std::thread worker_;
    std::atomic<bool> worker_running_{false};
    std::atomic<bool> stop_requested_{false};
    mutable std::mutex result_mutex_;
    mutable std::mutex error_mutex_;
    std::string async_error_;
};

} // namespace vtstream
