#pragma once

// The object detector's look at a picture to redact: the people, vehicles and screens it finds,
// in the picture's own pixels, as proposals for targets (see add_detected_targets). Through the
// analysis library's trigger adapter, like every run of the detector: the detector library keeps
// state of its own for the whole process, so a caller never runs this while an analysis runs.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace casemire {

// Groups of the detector's classes a user chooses from (COCO names).
namespace redaction_classes {
inline const std::vector<std::string> PEOPLE = {"person"};
inline const std::vector<std::string> VEHICLES = {"bicycle", "car",   "motorcycle", "bus",
                                                  "truck",   "train", "boat"};
inline const std::vector<std::string> SCREENS = {"tv", "laptop", "cell phone"};
} // namespace redaction_classes

struct DetectionOptions
{
    // COCO class names to propose.
    std::vector<std::string> classes = redaction_classes::PEOPLE;
    // Least confidence, in percent (1..100). Lower than an analysis's: a bystander missed is a
    // redaction failed, a false box only hides a little more.
    int threshold = 30;
    // Views of each picture the network sees ("base": the whole; "medium": the whole and two
    // halves, which find the small, far people of wide pictures).
    std::string passes = "medium";
};

struct DetectedObject
{
    std::string class_name;
    // 0..1.
    double confidence = 0.0;
    // Pixels of the picture looked at.
    cv::Rect2d box;
};

struct PictureDetection
{
    bool success = false;
    std::string error;
    // Best first.
    std::vector<DetectedObject> objects;
    // What looked: the detector library and its network's SHA-256.
    std::string detector;
    std::string model_sha256;
};

// The detector on one 8-bit BGR picture. Never throws: a detector that cannot be loaded, or that
// fails on the picture, is an error (never "nothing found").
PictureDetection detect_on_picture(const cv::Mat &picture, const DetectionOptions &options);

} // namespace casemire
