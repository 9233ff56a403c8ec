#pragma once

// The edits a user makes to a redaction plan, as the dialog offers them: each keeps the plan
// consistent (spans inside the range, anchors inside spans, heads with their person) and marks the
// paths it changes stale.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "redaction/detection.h"
#include "redaction/redaction_plan.h"

namespace casemire {

// A target drawn on `frame`, over the whole range, following the object; its id.
std::string add_drawn_target(RedactionPlan &plan, std::int64_t frame, const cv::Rect2d &box,
                             RedactionMethod method = RedactionMethod::Blur);

// The objects the detector found on `frame` (a successful look) as targets over the whole range,
// each followed from its detected box, with its confidence: a person, and the head region of that
// person as a target of its own (so that a face can be hidden while the body stays visible); a
// vehicle or a screen. An object that a target's box there already covers for the most part is left
// out (found again on a later picture, or drawn by hand before). The ids added, in the order found.
std::vector<std::string> add_detected_targets(RedactionPlan &plan, std::int64_t frame,
                                              const PictureDetection &found,
                                              RedactionMethod method = RedactionMethod::Blur);

// The objects the detector found over the range, as targets: one per track, with a detected box on
// each picture it was found on (followed between them), over the pictures from the examined
// picture before its first sighting to the one after its last (it may have come in or gone out
// between them), a person with its head as a target of its own. A track whose first box a
// target there already covers for the most part is left out. The ids added.
std::vector<std::string> add_tracked_targets(RedactionPlan &plan, const RangeDetection &found,
                                             RedactionMethod method = RedactionMethod::Blur);

// Puts the target's box on `frame`: a correction where it already had a box there (carried
// forward from that picture), else a drawn anchor that widens its span to the picture. A head
// corrected by hand follows its own boxes from then on. False for an unknown target.
bool place_target_box(RedactionPlan &plan, const std::string &id, std::int64_t frame,
                      const cv::Rect2d &box);

// The target's span starts (or ends) at `frame`; its anchors outside are dropped. A span that
// would hold none of its anchors (or, for a head, none of its person's pictures) is refused.
bool set_target_start(RedactionPlan &plan, const std::string &id, std::int64_t frame);
bool set_target_end(RedactionPlan &plan, const std::string &id, std::int64_t frame);

// Removes the target, and the heads that follow it without boxes of their own.
bool remove_target(RedactionPlan &plan, const std::string &id);

// Moves the plan to another range of the same video: spans are clipped to it (targets left
// without a picture in it are kept, with nothing to hide) and every path is computed again.
void set_plan_range(RedactionPlan &plan, std::int64_t first_frame, std::int64_t last_frame);

} // namespace casemire
