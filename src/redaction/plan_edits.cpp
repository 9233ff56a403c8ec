/*
 * Edits a redaction plan in place: adds targets from detections, tracks or drawn boxes, moves
 * their boxes and spans, removes them, and changes the range of the plan itself. Detections and
 * tracks share one path that clips their boxes, skips objects already covered and gives each
 * person a second target for the head. Such a head has no anchors and follows its parent; an edit
 * to the parent's boxes or span therefore also raises the head's revision. Once a head has anchors
 * of its own, those edits leave it alone. Edits that can be refused make their checks before they
 * change anything.
 */
#include "redaction/plan_edits.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace casemire {

namespace {

// Both ends of the span are inclusive, so an anchor on the first or last picture stays.
void drop_anchors_outside(RedactionTarget &t)
{
    std::erase_if(t.anchors, [&t](const BoxAnchor &a) {
        return a.frame < t.first_frame || a.frame > t.last_frame;
    });
}

bool set_span(RedactionPlan &plan, const std::string &id, std::int64_t first, std::int64_t last)
{
    RedactionTarget *t = plan.find(id);
    if (!t || first > last)
        return false;
    first = std::max(first, plan.first_frame);
    last = std::min(last, plan.last_frame);
    if (first > last)
        return false;
    // A target with anchors must keep at least one, or it would have no box left to work from. A
    // target that never had any, such as a following head, passes.
    const bool keeps_anchor =
        t->anchors.empty() ||
        std::any_of(t->anchors.begin(), t->anchors.end(),
                    [&](const BoxAnchor &a) { return a.frame >= first && a.frame <= last; });
    if (!keeps_anchor)
        return false;
    t->first_frame = first;
    t->last_frame = last;
    drop_anchors_outside(*t);
    ++t->revision;
    // Heads that follow it take the new span with its path.
    for (RedactionTarget &h : plan.targets)
        if (h.parent_id == id && h.anchors.empty())
            ++h.revision;
    return true;
}

// Share of `box` that `other` covers.
double covered_share(const cv::Rect2d &box, const cv::Rect2d &other)
{
    const double area = box.area();
    return area > 0.0 ? (box & other).area() / area : 0.0;
}

// The box `t` has on `frame`: its path's, or the anchor's while the path is being worked out.
std::optional<cv::Rect2d> box_on(const RedactionTarget &t, std::int64_t frame)
{
    // The path comes first because it can answer for pictures between anchors; an anchor answers
    // only for its own picture.
    if (const auto on = t.box_at(frame))
        return on->box;
    if (const BoxAnchor *a = t.anchor_at(frame))
        return a->box;
    return std::nullopt;
}

// An object a target's box covers this much of is that target.
constexpr double ALREADY_COVERED = 0.6;

} // namespace

namespace {

// A detected target (and a person's head after it) over `first`..`last` with `anchors`; absent
// when a target already covers its first box.
std::vector<std::string> add_detected(RedactionPlan &plan, const std::string &class_name,
                                      std::vector<BoxAnchor> anchors, std::int64_t first,
                                      std::int64_t last, const std::string &detector,
                                      const std::string &model_sha256, RedactionMethod method)
{
    // Anchors are cut to the picture, so x -20 with width 100 becomes 0 with width 80, and a box
    // wholly outside ends with no area and is dropped. With no picture size in the plan, boxes
    // stay uncut.
    const cv::Rect2d picture(0, 0, plan.picture_size.width, plan.picture_size.height);
    std::erase_if(anchors, [&](BoxAnchor &a) {
        if (plan.picture_size.area() > 0)
            a.box &= picture;
        return a.box.area() <= 0.0 || a.frame < plan.first_frame || a.frame > plan.last_frame;
    });
    if (anchors.empty())
        return {};
    // Anchors are expected in picture order: the front one decides whether the object is already
    // covered, and front and back bound the span further down.
    const BoxAnchor &seen = anchors.front();
    const bool covered =
        std::any_of(plan.targets.begin(), plan.targets.end(), [&](const RedactionTarget &t) {
            // A head's box is no evidence that the object is already a target, so heads are passed
            // over. With 0.6 as the limit, a seen box of 100x200 overlapped by 100x130 has a share
            // of 0.65 and is not added again.
            const auto on = t.origin == TargetOrigin::Head ? std::nullopt : box_on(t, seen.frame);
            return on && covered_share(seen.box, *on) >= ALREADY_COVERED;
        });
    if (covered)
        return {};
    // Numbers run per class and count detector targets only: with two of class person in the plan,
    // the next is labelled "person 3".
    const auto count =
        std::count_if(plan.targets.begin(), plan.targets.end(), [&](const RedactionTarget &t) {
            return t.origin == TargetOrigin::Detector && t.class_name == class_name;
        });
    RedactionTarget t;
    t.id = plan.next_id();
    t.label = class_name + " " + std::to_string(count + 1);
    t.class_name = class_name;
    t.origin = TargetOrigin::Detector;
    t.detector = detector;
    t.detector_model_sha256 = model_sha256;
    t.method = method;
    for (const BoxAnchor &a : anchors)
        t.set_anchor(a);
    // The span is widened to take in the outermost anchors, then held to the plan: a first of 90
    // in a plan starting at 100 becomes 100.
    t.first_frame =
        std::clamp(std::min(first, anchors.front().frame), plan.first_frame, plan.last_frame);
    t.last_frame =
        std::clamp(std::max(last, anchors.back().frame), plan.first_frame, plan.last_frame);
    plan.targets.push_back(t);
    std::vector<std::string> added{t.id};
    if (class_name != "person")
        return added;
    // The head gets no anchors, which is what marks it as following parent_id in the other edits
    // here.
    RedactionTarget head;
    head.id = plan.next_id();
    head.label = "head of " + t.label;
    head.class_name = "head";
    head.origin = TargetOrigin::Head;
    head.parent_id = t.id;
    head.method = method;
    head.first_frame = t.first_frame;
    head.last_frame = t.last_frame;
    plan.targets.push_back(head);
    added.push_back(head.id);
    return added;
}

} // namespace

// One sighting makes a target over the whole plan range. Objects are added in turn, so each is
// also compared with those added just before it: of two boxes on the same person, the later is
// dropped if the earlier covers enough of it.
std::vector<std::string> add_detected_targets(RedactionPlan &plan, std::int64_t frame,
                                              const PictureDetection &found, RedactionMethod method)
{
    std::vector<std::string> added;
    if (!found.success || frame < plan.first_frame || frame > plan.last_frame)
        return added;
    for (const DetectedObject &object : found.objects) {
        const auto ids = add_detected(
            plan, object.class_name, {{frame, object.box, AnchorKind::Detected, object.confidence}},
            plan.first_frame, plan.last_frame, found.detector, found.model_sha256, method);
        added.insert(added.end(), ids.begin(), ids.end());
    }
    return added;
}

std::vector<std::string> add_tracked_targets(RedactionPlan &plan, const RangeDetection &found,
                                             RedactionMethod method)
{
    std::vector<std::string> added;
    // Without a picture size the tracks' fractions cannot be turned into pixels.
    if (!found.success || found.picture_size.area() <= 0)
        return added;
    const double w = found.picture_size.width;
    const double h = found.picture_size.height;
    // The detector did not look between examined pictures, so an object may have been there since
    // just after the previous one. With 0, 15, 30 and 45 examined and a track seen on 15 to 30,
    // the span becomes 0 to 45. A track seen on the first or last examined picture reaches to the
    // plan's own edge.
    const auto examined_before = [&](std::int64_t frame) {
        const auto it = std::lower_bound(found.examined.begin(), found.examined.end(), frame);
        return it == found.examined.begin() ? plan.first_frame : *std::prev(it);
    };
    const auto examined_after = [&](std::int64_t frame) {
        const auto it = std::upper_bound(found.examined.begin(), found.examined.end(), frame);
        return it == found.examined.end() ? plan.last_frame : *it;
    };
    for (const Track &track : found.tracks) {
        if (track.points.empty())
            continue;
        std::vector<BoxAnchor> anchors;
        for (const TrackPoint &p : track.points)
            anchors.push_back(
                {p.frame,
                 cv::Rect2d(p.box.left * w, p.box.top * h, p.box.width() * w, p.box.height() * h),
                 AnchorKind::Detected, p.confidence});
        const auto ids = add_detected(
            plan, track.class_name, std::move(anchors), examined_before(track.first_frame()),
            examined_after(track.last_frame()), found.detector, found.model_sha256, method);
        added.insert(added.end(), ids.begin(), ids.end());
    }
    return added;
}

// Unlike a detection, a drawn box is neither cut to the picture nor compared with existing
// targets, so it is added even on top of another. The label counts manual targets in the plan.
std::string add_drawn_target(RedactionPlan &plan, std::int64_t frame, const cv::Rect2d &box,
                             RedactionMethod method)
{
    int drawn = 0;
    for (const RedactionTarget &t : plan.targets)
        drawn += t.origin == TargetOrigin::Manual ? 1 : 0;
    RedactionTarget t;
    t.id = plan.next_id();
    t.label = "Box " + std::to_string(drawn + 1);
    t.origin = TargetOrigin::Manual;
    t.method = method;
    t.first_frame = plan.first_frame;
    t.last_frame = plan.last_frame;
    t.set_anchor({frame, box, AnchorKind::Drawn});
    plan.targets.push_back(t);
    return plan.targets.back().id;
}

bool place_target_box(RedactionPlan &plan, const std::string &id, std::int64_t frame,
                      const cv::Rect2d &box)
{
    RedactionTarget *t = plan.find(id);
    if (!t || frame < plan.first_frame || frame > plan.last_frame)
        return false;
    // A head given a box of its own follows its own boxes from then on, over the pictures its
    // person had.
    const bool had_box = t->box_at(frame).has_value() || t->anchor_at(frame) != nullptr;
    t->set_anchor({frame, box, had_box ? AnchorKind::Correction : AnchorKind::Drawn});
    for (RedactionTarget &h : plan.targets)
        if (h.parent_id == id && h.anchors.empty())
            ++h.revision;
    return true;
}

// The other end stays as it is, so a start after the target's end is refused by set_span.
bool set_target_start(RedactionPlan &plan, const std::string &id, std::int64_t frame)
{
    const RedactionTarget *t = plan.find(id);
    return t && set_span(plan, id, frame, t->last_frame);
}

bool set_target_end(RedactionPlan &plan, const std::string &id, std::int64_t frame)
{
    const RedactionTarget *t = plan.find(id);
    return t && set_span(plan, id, t->first_frame, frame);
}

// Heads that only follow the target go with it, as they have no boxes of their own. A head with
// anchors stays and becomes independent: its parent_id is cleared so that it does not point at a
// target that is gone.
bool remove_target(RedactionPlan &plan, const std::string &id)
{
    const auto before = plan.targets.size();
    std::erase_if(plan.targets, [&id](const RedactionTarget &t) {
        return t.id == id || (t.parent_id == id && t.anchors.empty());
    });
    for (RedactionTarget &t : plan.targets)
        if (t.parent_id == id)
            t.parent_id.clear();
    return plan.targets.size() != before;
}

void set_plan_range(RedactionPlan &plan, std::int64_t first_frame, std::int64_t last_frame)
{
    // The old ends are kept before they are overwritten, since the loop needs them to tell which
    // spans reached the edge of the old range.
    const std::int64_t old_first = plan.first_frame;
    const std::int64_t old_last = plan.last_frame;
    plan.first_frame = first_frame;
    // Keeps the range at one picture or more, which std::clamp below relies on: its lower bound
    // must not exceed the upper.
    plan.last_frame = std::max(first_frame, last_frame);
    for (RedactionTarget &t : plan.targets) {
        // A span that covered the old range covers the new one.
        if (t.first_frame <= old_first)
            t.first_frame = plan.first_frame;
        if (t.last_frame >= old_last)
            t.last_frame = plan.last_frame;
        // From 0..99 to 50..199, a span of 0..99 has become 50..199 above, and one of 20..60 is
        // cut here to 50..60. Anchors are not dropped, unlike in set_span.
        t.first_frame = std::clamp(t.first_frame, plan.first_frame, plan.last_frame);
        t.last_frame = std::clamp(t.last_frame, plan.first_frame, plan.last_frame);
        ++t.revision;
    }
}

} // namespace casemire
