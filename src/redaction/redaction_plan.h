#pragma once

// What a redacted copy hides: the targets (a bystander, a head, a plate, a screen), each with the
// boxes it was given on some pictures (anchors: drawn by the user, corrected by the user, or found
// by the object detector) and the box it has on every picture of its span once those anchors are
// carried across the pictures between them (see target_paths.h). Boxes are in the pixels of the
// upright source picture; frame numbers are the picture numbers of the file's frame index.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json_format.h"

namespace casemire {

enum class RedactionMethod { Blur, Pixelate, Fill };

// "blur", "pixelate", "fill": the keys of the redaction log.
const char *redaction_method_key(RedactionMethod method);
std::optional<RedactionMethod> redaction_method_from_key(const std::string &key);

// Where a target came from.
enum class TargetOrigin {
    // Drawn by the user.
    Manual,
    // A track of the object detector's boxes.
    Detector,
    // The head region of a person target (see head_region), its own target so that a face can be
    // hidden while the body stays visible.
    Head,
};
const char *target_origin_key(TargetOrigin origin);

// How an anchor's box was given.
enum class AnchorKind {
    Drawn,
    // The user moved or redrew the target's box on a picture where it had one: carried forward
    // from there.
    Correction,
    Detected,
};
const char *anchor_kind_key(AnchorKind kind);

struct BoxAnchor
{
    std::int64_t frame = 0;
    cv::Rect2d box;
    AnchorKind kind = AnchorKind::Drawn;
    // The detector's confidence (0..1) for a detected anchor; 0 otherwise.
    double confidence = 0.0;
};

// How the box of one picture of a target's path was obtained.
enum class PathStep : std::uint8_t {
    // The anchor's own box.
    Anchor,
    // Followed by the tracker from the anchor before (corrected toward the anchor after).
    Tracked,
    // Between two anchors without tracking, or derived from another target's box.
    Interpolated,
    // The tracker lost the object: the box is held from (or interpolated after) the last picture it
    // was followed on. Worth a look before export.
    Lost,
};
const char *path_step_key(PathStep step);

struct PathBox
{
    cv::Rect2d box;
    PathStep step = PathStep::Anchor;
};

struct RedactionTarget
{
    // Short, unique in the plan ("T3"); the redaction log names targets by it.
    std::string id;
    // What the list shows: "person 2", "head of person 2", "drawn 1".
    std::string label;
    // The detector's class ("person", "car", ...), "head", or empty for a drawn box.
    std::string class_name;
    TargetOrigin origin = TargetOrigin::Manual;
    // A head target follows this target's box while it has no anchors of its own.
    std::string parent_id;
    // A detector target: what found it (the detector library and its network's SHA-256).
    std::string detector;
    std::string detector_model_sha256;
    // Hidden in the copy; a target switched off stays in the log as shown, not hidden.
    bool enabled = true;
    RedactionMethod method = RedactionMethod::Blur;
    // Between anchors (and beyond the first and last one) the box follows the object with the
    // tracker; false: it moves in a straight line from one anchor to the next and is held
    // before the first and after the last (a screen, a parked car's plate).
    bool follow = true;
    // Sorted by frame, at most one per picture.
    std::vector<BoxAnchor> anchors;
    // Pictures (inclusive) the target is on; within the plan's range.
    std::int64_t first_frame = 0;
    std::int64_t last_frame = 0;
    // The box on each picture of the span, from first_frame on (empty until computed).
    std::vector<PathBox> path;
    // Raised by every change of anchors, span or follow mode: a path computed for an earlier
    // revision is stale.
    int revision = 0;
    // The revision `path` was computed for (-1: none).
    int path_revision = -1;

    // The path is computed for the target as it is now (empty when its span is empty).
    bool has_path() const { return path_revision == revision; }
    // The box on `frame`; absent outside the span or before the path is computed.
    std::optional<PathBox> box_at(std::int64_t frame) const;
    // The anchor on `frame`, if any.
    const BoxAnchor *anchor_at(std::int64_t frame) const;
    // Puts `anchor` in its place (replacing one on the same picture), widens the span to it and
    // marks the path stale.
    void set_anchor(const BoxAnchor &anchor);
    // False when there is no anchor on `frame`.
    bool remove_anchor(std::int64_t frame);
    // Pictures of the path whose box is PathStep::Lost.
    std::int64_t lost_pictures() const;
};

// Picture region (integer pixels) hidden for one target on one picture.
struct HiddenRegion
{
    std::size_t target = 0; // index into RedactionPlan::targets
    cv::Rect rect;
    RedactionMethod method = RedactionMethod::Blur;
};

struct RedactionPlan
{
    std::string source_path;
    // First and last picture (inclusive) of the copy.
    std::int64_t first_frame = 0;
    std::int64_t last_frame = 0;
    // Upright size of the source's pictures.
    cv::Size picture_size;
    // Each box is grown by this share of its width (left and right) and height (top and bottom)
    // before it is hidden, so that a box a little off the object still covers it.
    double margin = 0.1;
    // The fill colour of RedactionMethod::Fill (BGR).
    cv::Scalar fill_color{0, 0, 0};
    std::vector<RedactionTarget> targets;

    RedactionTarget *find(const std::string &id);
    const RedactionTarget *find(const std::string &id) const;
    // "T<n>" with n one above every number in use.
    std::string next_id() const;
    // The regions hidden on `frame`: every enabled target with a box there, grown by the margin,
    // rounded outward to even pixels (the encoder keeps colour per 2x2 block) and clipped to the
    // picture. In target order.
    std::vector<HiddenRegion> hidden_regions(std::int64_t frame) const;
    // The region `box` hides on a picture of this plan.
    cv::Rect region_of(const cv::Rect2d &box) const;
    // Targets whose path is missing or stale (enabled or not: the log names every box).
    std::vector<std::size_t> stale_targets() const;
};

// The head of a standing person inside a person box: the top fifth of its height, a little more
// than half its width, centred (generous: a redaction that misses an ear has failed).
cv::Rect2d head_region(const cv::Rect2d &person);

// The box's place as the log writes it: [x, y, width, height] in pixels, two decimals.
Json box_json(const cv::Rect2d &box);
// An anchor as the log and the case write it: frame, box, kind (and a detection's confidence).
Json anchor_json(const BoxAnchor &anchor);
// A box written by box_json; absent when `value` is not one.
std::optional<cv::Rect2d> box_from_json(const Json &value);

} // namespace casemire
