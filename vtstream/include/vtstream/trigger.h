#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <opencv2/core.hpp>

#include "vtstream/export.h"
#include "vtstream/picture.h"
#include "vtstream/sync.h"

namespace vtstream {

class MotionDetector;
class MotionDetectorAdaptive;
class MotionDetectorAdaptiveMog;
class RFDETRDetector;
class TriggerBase;
class TriggerPipeline;

// Default processing resolution of every trigger.
inline constexpr int DEFAULT_SCALE_X = 320;
inline constexpr int DEFAULT_SCALE_Y = 240;
// Bound of each trigger's own asynchronous input queue and of the class-level result queues.
inline constexpr std::size_t ASYNC_QUEUE_SIZE = 32;
inline constexpr std::size_t CLASS_QUEUE_SIZE = 64;
// Processed frames whose decision the frame rule holds back after a trigger's frame size changes.
inline constexpr int RESOLUTION_WARMUP_FRAMES = 2;

// How the frame rule treated a trigger on the last frame it examined.
enum class Examined : std::uint8_t {
    not_yet,    // nothing examined since init_analytics
    gated,      // object detector left out: no motion trigger fired on the frame
    off_grid,   // object detector left out: the frame is not on its sampling grid
    warming_up, // processed, decision held back after a change of frame size
    decided,    // processed and decided: the triggered flag holds the decision
};

// What the frame rule did with one trigger on one frame.
struct ExamineRecord
{
    Examined how = Examined::not_yet;
    std::int64_t frame_num = -1;
    // On the frame where the picture size changed (the model was dropped): the size before.
    std::optional<cv::Size> resized_from;
};

// The frame rule's answer for one frame.
struct Examination
{
    bool fired = false;              // the combined decision
    TriggerBase *credited = nullptr; // the trigger the event belongs to; null when none fired
};

// The common face of every trigger (module "trigger.trigger").
//
// Synchronous use, one thread: init_analytics once, then examine every frame (a bare process and
// trigger leave the frame rule out, except on a pipeline).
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
    // Object detectors: frames per second of video the frame rule runs them on (absent: every
    // frame the gate lets through). Read by init_analytics, which turns it into sample_step().
    std::optional<double> sample_fps;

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

    // The frame rule, for one numbered frame (the asynchronous worker applies it too); every
    // examined trigger's flag and last_examined() tell what happened to it. Motion triggers are
    // processed on every frame; an object detector only where a motion trigger fired on the same
    // frame (on every frame when no motion trigger takes part) and only on its sampling grid, the
    // frame numbers divisible by sample_step() (numbers up to 0 lie on every grid). Behind a
    // motion gate a detector keeps only the objects the motion of that frame confirms (see
    // _confirm_by_motion): a parked car is no event because someone walked elsewhere. A trigger
    // whose picture size changes drops its model, and its decision is held back on the first
    // RESOLUTION_WARMUP_FRAMES frames it processes at the new size. The answer fires as the
    // detectors do when one takes part, else as the motion triggers do, and is credited to the
    // latest detector that fired, else to the latest motion trigger that fired (member order).
    // A single trigger examines itself under the same rule; a pipeline its active members.
    virtual Status examine(PictureSource &picture, std::int64_t frame_num,
                           Examination &out) noexcept;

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
    // Asynchronous mode: number and picture of the last frame that fired (read-only views).
    std::int64_t triggered_frame_num() const noexcept { return _triggered_frame_num; }
    const cv::Mat &triggered_frame() const noexcept { return _triggered_frame; }
    // Frames between two runs of an object detector under the frame rule (1 = every frame),
    // from sample_fps and the frame rate given to init_analytics.
    int sample_step() const noexcept { return sample_step_; }
    // How the frame rule treated this trigger on the last frame it examined.
    const ExamineRecord &last_examined() const noexcept { return examined_; }

    // Kind queries, so that a program loading the library at run time needs no RTTI across it.
    virtual MotionDetector *as_motion() noexcept { return nullptr; }
    virtual MotionDetectorAdaptive *as_adaptive() noexcept { return nullptr; }
    virtual MotionDetectorAdaptiveMog *as_adaptive_mog() noexcept { return nullptr; }
    virtual RFDETRDetector *as_detector() noexcept { return nullptr; }
    virtual TriggerPipeline *as_pipeline() noexcept { return nullptr; }

    // Held by the asynchronous worker while it works on a frame.
    std::mutex &result_mutex() const noexcept { return result_mutex_; }

protected:
    // Behind a motion gate, after process and before the decision: keeps only what the change
    // images of the motion triggers that fired on this frame confirm. Nothing to do for a
    // trigger that finds no objects (the default).
    virtual Status _confirm_by_motion(std::span<MotionDetector *const> fired) noexcept;
    // Works on one frame in the asynchronous worker (result_mutex() is held): process, decide,
    // record. The default suits a single trigger.
    virtual Status _handle_frame(const FrameRecord &record) noexcept;
    // Records a decision: this trigger's flag, and for a firing frame its number and picture.
    void _record_decision(bool fired, const FrameRecord &record);
    // Publishes a firing frame to the class-level state of the concrete class.
    virtual void _publish(const FrameRecord &record);
    // Ends the worker; every concrete destructor calls it before its members go.
    void _stop_worker() noexcept;
    // Every init_analytics calls this: a new video starts with no picture size seen, no
    // warm-up, and the sampling step of its frame rate (30 when not positive).
    void _begin_video(double fps) noexcept;
    // The frame rule over the given triggers in member order (see examine). From a pipeline's
    // worker, worker_record is the frame being worked on: each member is locked while it is
    // examined and a member that fires keeps that frame.
    static Status _examine_members(std::span<TriggerBase *const> members, PictureSource &picture,
                                   std::int64_t frame_num, const FrameRecord *worker_record,
                                   Examination &out) noexcept;
    // The combined decision over the members' flags as they stand: the detectors' when one
    // takes part, else the motion triggers'.
    static bool _combined_decision(std::span<TriggerBase *const> members) noexcept;

private:
    // One trigger's part of the frame rule. `gate`: whether motion triggers take part, and those
    // that fired on this frame (a detector behind a gate none of them opened is left out).
    Status _examine_one(PictureSource &picture, std::int64_t frame_num, bool gated,
                        std::span<MotionDetector *const> gate);
    void _worker_loop();

    // Frame rule state, kept per trigger for as long as one video lasts.
    int sample_step_ = 1;
    std::optional<cv::Size> last_picture_size_;
    int warmup_left_ = 0;
    ExamineRecord examined_;

    std::thread worker_;
    std::atomic<bool> worker_running_{false};
    std::atomic<bool> stop_requested_{false};
    mutable std::mutex result_mutex_;
    mutable std::mutex error_mutex_;
    std::string async_error_;
};

} // namespace vtstream
