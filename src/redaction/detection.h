#pragma once

// The object detector's look at a picture to redact: the people, vehicles and screens it finds,
// in the picture's own pixels, as proposals for targets (see add_detected_targets). Through the
// analysis library's trigger adapter, like every run of the detector: the detector library keeps
// state of its own for the whole process, so a caller never runs this while an analysis runs.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/case_tracks.h"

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

using PictureDetector = std::function<PictureDetection(const cv::Mat &, const DetectionOptions &)>;

struct RangeDetection
{
    bool success = false;
    bool cancelled = false;
    std::string error;
    // The objects found, linked across the pictures examined by the analysis library's tracker:
    // one track per object, a sighting on each picture it was found on (boxes normalised to the
    // picture).
    std::vector<Track> tracks;
    // The pictures examined, in order: the range's first, the first at or after each
    // 1/per_second of its own time, and its last.
    std::vector<std::int64_t> examined;
    cv::Size picture_size;
    std::string detector;
    std::string model_sha256;
};

// (pictures examined, pictures to examine, roughly).
using DetectionProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// The detector over pictures `first_frame` to `last_frame` of `path`, `per_second` pictures a
// second of the footage's own time, what it finds linked into tracks. Runs on the caller's thread
// (a worker); stops soon after `stop` is requested. Never throws.
RangeDetection detect_over_range(const std::string &path, std::int64_t first_frame,
                                 std::int64_t last_frame, const DetectionOptions &options,
                                 double per_second, const PictureDetector &detector,
                                 const DetectionProgress &progress = {}, std::stop_token stop = {});

} // namespace casemire
