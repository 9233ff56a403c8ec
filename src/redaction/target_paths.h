#pragma once

// A target's box on each picture: its anchors carried across the pictures of its span.
//
// - A following target (RedactionTarget::follow) is followed by OpenCV's CSRT tracker from each
//   anchor to the next; where the tracker arrives off the next anchor's box, the pictures between
//   take the union of what it followed and that path shifted gradually onto the next anchor, so a
//   correction moves the boxes before it toward itself without uncovering what the tracker saw.
//   After the last anchor the tracker carries the box on to the end of the span, and before the
//   first one it follows the object backwards to the span's start. A correction is an anchor like
//   any other, so what it sets is carried forward from its picture.
// - Where the tracker loses the object the box is held (or moved in a straight line to the next
//   anchor), and those pictures are marked PathStep::Lost.
// - A target that does not follow moves in a straight line between its anchors and holds the first
//   and last anchor's box to the span's ends.
// - A head target without anchors of its own is the head region of its parent's box.
//
// Tracking works on pictures scaled down to `tracking_side` pixels on their longer side; boxes are
// in the source picture's pixels.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "redaction/redaction_plan.h"

namespace casemire {

struct PathOptions
{
    int tracking_side = 960;
    // Pictures held at once while a span is followed backwards (memory: this many pictures at the
    // tracking size).
    int backward_chunk = 32;
};

struct PathBuild
{
    bool success = false;
    bool cancelled = false;
    std::string error;
    // The targets asked for, with `path` and `path_revision` set (in the order asked).
    std::vector<RedactionTarget> targets;
    // Pictures decoded for tracking.
    std::int64_t pictures_decoded = 0;
};

// (pictures done, pictures in all).
using PathProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Computes the paths of the plan's targets named by `ids` (all stale ones when empty). A head
// target whose parent is computed too is derived after it. Runs on the caller's thread (a worker);
// stops soon after `stop` is requested. Never throws.
PathBuild compute_target_paths(const RedactionPlan &plan, const std::vector<std::string> &ids,
                               const PathOptions &options = {}, const PathProgress &progress = {},
                               std::stop_token stop = {});

// Puts the computed targets of `build` back into `plan`, each only when its revision is still the
// one it was computed for (a target edited meanwhile stays stale). Returns how many were taken.
int apply_target_paths(RedactionPlan &plan, const PathBuild &build);

// The path of a target that does not follow, and of a derived head target, need no pictures:
// computed at once. False when `target` needs the tracker (or its parent has no path).
bool compute_path_without_pictures(const RedactionPlan &plan, RedactionTarget &target);

} // namespace casemire
