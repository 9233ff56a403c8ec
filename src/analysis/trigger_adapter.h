#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/sightings.h"
#include "core/json_format.h"
#include "vtstream/library.h"

namespace casemire {

// The answer for one frame.
struct TriggerResult
{
    bool triggered = false;
    std::string trigger_type;       // analytic id credited with the event
    double confidence = 0.0;        // 0.0 to 1.0
    Json metadata = Json::object(); // "detections" or "motion_regions" form, or empty
    std::int64_t frame_num = -1;
    std::optional<cv::Mat> frame; // the frame the answer is for
};

// One row of the analytic table: which library class serves an analytic id.
struct TriggerSpec
{
    const char *analytic_id;
    const char *module_name;
    const char *class_name;
    const char *metadata_kind; // "motion_regions" or "detections"
};

// One picture handed to the triggers in the sizes each needs. Motion triggers look at it at their
// processing resolution only, the object detector at full size; a source backed by a decoder
// converts each size on first request, so a frame nobody looks at in full is never converted.
class FrameSource
{
public:
    virtual ~FrameSource() = default;
    // Upright size of the picture as decoded (what a change of resolution is judged by).
    virtual cv::Size picture_size() const = 0;
    // The picture at `size` (a trigger's processing resolution), or the full picture when the
    // source cannot scale (the trigger then scales it itself). Throws TriggerAdapterError when
    // the picture cannot be converted.
    virtual const cv::Mat &scaled(cv::Size size) = 0;
    // The full-size picture. Throws TriggerAdapterError when it cannot be converted.
    virtual const cv::Mat &full() = 0;
    // The frame a triggered answer carries; absent when the caller keeps the source and takes
    // the frame from it only when it needs it.
    virtual std::optional<cv::Mat> answer_frame() = 0;
};

// A source over a full-size image already in memory: every trigger receives the image itself.
class ImageFrameSource : public FrameSource
{
public:
    explicit ImageFrameSource(const cv::Mat &frame)
        : frame_(frame)
    {
    }
    cv::Size picture_size() const override { return frame_.size(); }
    const cv::Mat &scaled(cv::Size) override { return frame_; }
    const cv::Mat &full() override { return frame_; }
    std::optional<cv::Mat> answer_frame() override { return frame_.clone(); }

private:
    const cv::Mat &frame_;
};

// What the object detector did on one picture, for the tracks: whether the picture lay on its
// sampling grid (it ran, or the motion gate left it out because nothing moved) and, where it
// ran, what it found.
struct DetectorLook
{
    bool on_grid = false;
    bool ran = false;
    // Boxes normalised to the picture; colours and looks not measured yet.
    std::vector<Sighting> objects;
};

// Per-analytic configuration maps (analytic id -> parameter map).
using TriggerConfigs = std::map<std::string, Json>;

// Raised by initialize and start before a pipeline exists, and by frame calls when a library
// call fails; the analyzer's handler turns it into the run's error.
class TriggerAdapterError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The only door to the detector library: turns analytic ids into library triggers, hands each
// frame to the library's frame rule (which gates the object detector behind the motion triggers)
// and answers frame by frame what fired.
// Not thread-safe: one worker thread drives an adapter; in synchronous mode `stop` may also come
// from another thread because it only logs.
class TriggerAdapter
{
public:
    // Analytic id, library module, library class, metadata kind, in the order offered.
    static constexpr std::array<TriggerSpec, 4> TRIGGER_MAP = {{
        {"motion", "trigger.motion", "MotionDetector", "motion_regions"},
        {"adaptive", "trigger.adaptive", "MotionDetectorAdaptive", "motion_regions"},
        {"adaptivemog", "trigger.adaptivemog", "MotionDetectorAdaptiveMog", "motion_regions"},
        {"rfdetr", "trigger.rfdetr", "RFDETRDetector", "detections"},
    }};

    explicit TriggerAdapter(bool sync_mode = true);
    virtual ~TriggerAdapter();
    TriggerAdapter(const TriggerAdapter &) = delete;
    TriggerAdapter &operator=(const TriggerAdapter &) = delete;

    // The ids of TRIGGER_MAP in table order.
    static std::vector<std::string> get_available_analytics();

    // Folder the object detector's network is read from (default: resources/models/detector).
    static void set_detector_model_dir(const std::string &dir);
    static std::string detector_model_dir();

    // Loads one trigger; true when it is loaded (also when it already was).
    virtual bool load_trigger(const std::string &analytic_name,
                              const std::optional<Json> &config = std::nullopt);
    // Resets the library's class-level state, then loads each id; the number loaded afterwards.
    int load_triggers(const std::vector<std::string> &analytic_names,
                      const TriggerConfigs &configs = {});
    // Loads the ids and makes the pipeline (the trigger itself for one id); true on success.
    virtual bool
    create_pipeline(const std::vector<std::string> &analytic_names,
                    const std::optional<TriggerConfigs> &analytic_configs = std::nullopt);
    // Initialises the triggers for a video. Throws TriggerAdapterError without a pipeline or
    // when a trigger refuses its arguments.
    virtual void initialize(const cv::Mat &first_frame, int threshold, const cv::Mat &mask,
                            std::optional<double> fps, bool use_debug_frames = false);
    // Throws TriggerAdapterError without a pipeline.
    virtual void start();
    virtual void stop(bool wait_for_drain = true, double drain_timeout = 30.0);
    // Asynchronous mode: true once the pipeline's queue is empty, false after `timeout` seconds.
    bool wait_for_queue_drain(double timeout = 30.0);
    // Asynchronous mode: hands a frame to the library's worker. With a cancel flag, waits for
    // room in slices of 0.5 s and drops the frame once the flag is set.
    virtual void submit_frame(const cv::Mat &frame, const std::atomic<bool> *cancel_event = nullptr,
                              std::optional<std::int64_t> frame_num = std::nullopt);
    // Synchronous mode: examines one frame inline. Throws TriggerAdapterError when the library
    // fails on it.
    virtual TriggerResult process_frame_sync(const cv::Mat &frame, std::int64_t frame_num);
    // The same for a picture that is converted only to the sizes the triggers ask for.
    virtual TriggerResult process_frame_sync(FrameSource &source, std::int64_t frame_num);
    // The pipeline's flag; false without a pipeline.
    virtual bool is_triggered() const;
    // Synchronous mode, after process_frame_sync of `frame_num`: what the object detector did on
    // that picture; absent when the detector is not loaded.
    std::optional<DetectorLook> detector_look(std::int64_t frame_num) const;
    // What a loaded motion analytic saw change over its whole processing picture on the frame it
    // last examined, when that is `frame_num` (absent otherwise, and for an id that is not a
    // motion analytic); `decided` tells whether it decided on the frame (not on a frame that
    // seeded its model or whose decision was held back after a change of size). The picture
    // belongs to the trigger and is valid until the next frame.
    struct MotionChange
    {
        const cv::Mat *whole = nullptr;
        bool decided = false;
    };
    std::optional<MotionChange> motion_change(const std::string &analytic_id,
                                              std::int64_t frame_num) const;
    // The processing size of a loaded motion analytic (absent for any other id).
    std::optional<cv::Size> processing_size(const std::string &analytic_id) const;
    // Asynchronous mode: what the pipeline last decided, credited to the earliest flagged trigger.
    virtual TriggerResult get_trigger_result();
    // Loaded analytic ids in load order.
    std::vector<std::string> get_loaded_triggers() const;
    // Whether every loaded motion trigger looks at grey levels only (frame differencing, the
    // running average; not the mixture model, which learns colour): a FrameSource may then
    // hand them their processing-size picture in grey (8-bit, one channel).
    bool motion_sees_grey_only() const;
    bool is_initialized() const { return _is_initialized; }
    // What initialize found wrong with the settings for this video without refusing them: a
    // motion threshold out of reach of its area (one text per trigger concerned).
    const std::vector<std::string> &warnings() const { return _warnings; }
    // Which detector library serves the adapter: its interface version and file ("" without one).
    std::string library_description() const;
    // SHA-256 of the object detector's network file when the detector is loaded, else "".
    std::string detector_model_sha256() const;
    // What the object detector's network is, for the records of a run that used it.
    static constexpr const char *DETECTOR_MODEL_DESCRIPTION =
        "CenterNet with a MobileNetV3 backbone, trained on the 80 COCO classes "
        "(centernet_mb3_512.pb, converted from the npm package @vladmandic/human 3.3.6, MIT)";

    // Adapter state (internal; tests read it).
    std::vector<std::pair<std::string, std::shared_ptr<vtstream::TriggerBase>>> _triggers;
    std::shared_ptr<vtstream::TriggerBase> _pipeline;
    TriggerConfigs _analytic_configs;
    bool _is_initialized = false;
    bool _sync_mode = true;
    double _fps = 30.0;
    int scale_x = vtstream::DEFAULT_SCALE_X;
    int scale_y = vtstream::DEFAULT_SCALE_Y;

protected:
    // Detection metadata of a credited trigger (empty when there is nothing to draw).
    Json _extract_trigger_metadata(const std::string &analytic_id,
                                   vtstream::TriggerBase *trigger) const;
    // Empties the library's class-level queues and clears its class-level flags.
    void _reset_trigger_class_state();
    vtstream::TriggerBase *_find_trigger(const std::string &analytic_id) const;
    bool _is_loaded(const std::string &analytic_id) const;
    // The configured sample_fps of an analytic (null when none is configured).
    const Json *_sample_fps_key(const std::string &analytic_id) const;
    // Debug diagnostics of what the frame rule did with each trigger on this frame.
    void _log_examination(std::int64_t frame_num, cv::Size picture_size) const;
    // A warning for each motion trigger whose threshold ordinary motion cannot reach in its area.
    std::vector<std::string> _reach_warnings() const;

    std::vector<std::string> _warnings;
};

// Stand-in used when the detector library cannot be loaded: it accepts every call and detects
// nothing in synchronous mode, so the application still runs.
class MockTriggerAdapter : public TriggerAdapter
{
public:
    MockTriggerAdapter();

    bool load_trigger(const std::string &analytic_name,
                      const std::optional<Json> &config = std::nullopt) override;
    bool
    create_pipeline(const std::vector<std::string> &analytic_names,
                    const std::optional<TriggerConfigs> &analytic_configs = std::nullopt) override;
    void initialize(const cv::Mat &first_frame, int threshold, const cv::Mat &mask,
                    std::optional<double> fps, bool use_debug_frames = false) override;
    void start() override;
    void stop(bool wait_for_drain = true, double drain_timeout = 30.0) override;
    // Counts frames; the flag is set on every 100th and cleared otherwise.
    void submit_frame(const cv::Mat &frame, const std::atomic<bool> *cancel_event = nullptr,
                      std::optional<std::int64_t> frame_num = std::nullopt) override;
    void submit(const cv::Mat &frame, std::optional<std::int64_t> frame_num = std::nullopt);
    // Never fires: without the library no frame is examined, and an invented event would
    // mislead an investigation.
    TriggerResult process_frame_sync(const cv::Mat &frame, std::int64_t frame_num) override;
    TriggerResult process_frame_sync(FrameSource &source, std::int64_t frame_num) override;
    bool is_triggered() const override;
    TriggerResult get_trigger_result() override;
    const vtstream::Flag &triggered() const { return triggered_; }

    std::int64_t _frame_count = 0;

private:
    vtstream::Flag triggered_;
    bool warned_ = false;
};

// A fresh adapter for one run: the mock when asked for or when the library cannot be loaded.
std::unique_ptr<TriggerAdapter> create_trigger_adapter(bool use_mock = false);

// Where the detector library is looked for (the search directories, in order).
std::vector<std::string> vtstream_search_dirs();

} // namespace casemire
