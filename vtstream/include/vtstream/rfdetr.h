#pragma once

#include <array>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vtstream/trigger.h"

namespace vtstream {

// One object found in a frame.
struct Detection
{
    int class_id = 0;
    float confidence = 0.0f;
    std::array<float, 4> xyxy{}; // left, top, right, bottom at processing resolution
    // Behind a motion gate: the motion trigger whose change confirmed the object, and the box
    // of the changed pixels it found over it (left, top, right, bottom at this detector's
    // processing resolution). Null and zero without a gate.
    const MotionDetector *confirmed_by = nullptr;
    std::array<float, 4> motion_xyxy{};
};
using Detections = std::vector<Detection>;

// The model sizes a configuration may name, and the file of the one network behind them.
inline constexpr const char *MODEL_SIZES[] = {"nano", "small", "medium", "large", "base"};
inline constexpr const char *DETECTOR_MODEL_FILE = "centernet_mb3_512.pb";
inline constexpr int DETECTOR_INPUT_SIZE = 512;
// Classes detected when none are configured.
inline const std::vector<std::string> DEFAULT_DETECTOR_CLASSES = {"person", "car", "motorcycle",
                                                                  "bus", "truck"};

// Construction options of the object detector.
struct DetectorOptions
{
    // "nano", "small", "medium", "large" or "base"; absent = "base". Sizes differ by how many
    // views of the frame the network sees (see passes()), never by network.
    std::optional<std::string> model_size;
    // Class names to report (COCO names such as "person", "car"); absent = the defaults.
    std::optional<std::vector<std::string>> classes;
    // Folder holding DETECTOR_MODEL_FILE.
    std::string model_dir;
};

// How far around an object, in pixels at the motion trigger's processing resolution, the changed
// pixels that confirm it may lie: a box is drawn tight, and a walker's change is at its edges.
inline constexpr int GATE_MARGIN = 4;

// Object detector (module "trigger.rfdetr"): a CenterNet network with a MobileNetV3 backbone,
// trained on the 80 COCO classes, run on the CPU through OpenCV's dnn module. A frame fires when
// an object of a configured class is found with a confidence of at least the threshold (1..100,
// in percent) and its centre or foot point lies inside the mask. Behind a motion gate only an
// object that moved counts: changed pixels of a motion trigger that fired on the frame lie over
// its box, widened by GATE_MARGIN.
class VTSTREAM_API RFDETRDetector : public TriggerBase
{
public:
    // Loads the network; throws std::runtime_error with a readable message when the model file
    // is missing or unreadable, the size is unknown or a class name is not a COCO class.
    explicit RFDETRDetector(const DetectorOptions &options);
    ~RFDETRDetector() override;

    // Objects of the configured classes found in the last processed frame, best first.
    Detections detections;
    // Class id to name, for every class the network knows.
    std::map<int, std::string> _class_names;
    // Ids of the configured classes.
    std::vector<int> _detect_class_ids;
    // Confidence threshold in percent (1..100), from init_analytics.
    int _threshold = 50;

    // The effective model size.
    const std::string &model_size() const { return model_size_; }
    // Read-only views of the fields above, for callers that only look.
    const std::map<int, std::string> &class_names() const { return _class_names; }
    const std::vector<int> &detect_class_ids() const { return _detect_class_ids; }
    int threshold() const { return _threshold; }
    // Regions of a frame of this size fed to the network, whole frame first.
    std::vector<cv::Rect> passes(const cv::Size &frame_size) const;

    const char *class_name() const noexcept override { return "RFDETRDetector"; }
    // The threshold must lie in 1..100; the mask keeps detections whose centre or foot is in it.
    Status init_analytics(const cv::Mat &first_frame, int threshold, const cv::Mat &mask,
                          double fps, bool debug = false) noexcept override;
    Status process(const cv::Mat &frame) noexcept override;
    bool trigger() noexcept override;
    // The detector keeps no background; nothing to drop.
    void reset_state() noexcept override {}
    RFDETRDetector *as_detector() noexcept override { return this; }

protected:
    // Keeps the detections whose box the change of a fired motion trigger covers.
    Status _confirm_by_motion(std::span<MotionDetector *const> fired) noexcept override;

private:
    // The failure of a frame: nothing found, and why.
    Status _failed(const std::exception &e) noexcept;

    struct Network;
    std::unique_ptr<Network> net_;
    std::string model_size_;
    cv::Mat mask_full_;
};

// The 80 COCO class names in the network's class-id order.
VTSTREAM_API const std::vector<std::string> &coco_class_names();

} // namespace vtstream
