/*
 * Converts redaction plans to JSON and back, and keeps them in the project's settings under the
 * video's id. Reading is strict about the plan's frame range and its bounds, where a failure
 * refuses the whole plan, but lenient below that: a target or anchor that does not read is
 * dropped, and optional values fall back to their defaults. Source path and picture size are not
 * stored, so the caller supplies them on reading. Targets come back without a path, which has to
 * be computed before the plan hides anything.
 */
#include "redaction/stored_plans.h"

#include <algorithm>
#include <cmath>

namespace casemire {

namespace {

// Absent, negative and non-integer values all give nullopt; 0 is a valid frame, while 3.0 is
// refused because it is stored as a floating-point number.
std::optional<std::int64_t> frame_of(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    const auto value = found->get<std::int64_t>();
    return value >= 0 ? std::optional(value) : std::nullopt;
}

// A missing or non-string entry reads as empty text, so callers treat it like an empty one: an
// empty id refuses the target, and an empty origin or method matches no key.
std::string text_of(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<AnchorKind> anchor_kind_from_key(const std::string &key)
{
    for (AnchorKind k : {AnchorKind::Drawn, AnchorKind::Correction, AnchorKind::Detected})
        if (key == anchor_kind_key(k))
            return k;
    return std::nullopt;
}

std::optional<TargetOrigin> origin_from_key(const std::string &key)
{
    for (TargetOrigin o : {TargetOrigin::Manual, TargetOrigin::Detector, TargetOrigin::Head})
        if (key == target_origin_key(o))
            return o;
    return std::nullopt;
}

// Reads one target, taking each anchor it accepts off `anchors_left`, the budget shared by all
// targets of the plan. Id, origin, method and an ordered span are required; without them the
// target is absent.
std::optional<RedactionTarget> target_from_json(const Json &value, std::size_t &anchors_left)
{
    if (!value.is_object())
        return std::nullopt;
    RedactionTarget t;
    t.id = text_of(value, "id");
    const auto origin = origin_from_key(text_of(value, "origin"));
    const auto method = redaction_method_from_key(text_of(value, "method"));
    const auto first = frame_of(value, "first_frame");
    const auto last = frame_of(value, "last_frame");
    if (t.id.empty() || !origin || !method || !first || !last || *last < *first)
        return std::nullopt;
    t.origin = *origin;
    t.method = *method;
    t.label = text_of(value, "label");
    t.class_name = text_of(value, "class");
    t.parent_id = text_of(value, "parent");
    t.detector = text_of(value, "detector");
    t.detector_model_sha256 = text_of(value, "detector_network_sha256");
    t.first_frame = *first;
    t.last_frame = *last;
    const auto enabled = value.find("hidden");
    // Anything but an explicit false leaves the target hidden, so a damaged entry cannot uncover
    // it. `follow` defaults to true in the same way.
    t.enabled = enabled == value.end() || !enabled->is_boolean() || enabled->get<bool>();
    const auto follow = value.find("follows");
    t.follow = follow == value.end() || !follow->is_boolean() || follow->get<bool>();
    const auto anchors = value.find("anchors");
    if (anchors != value.end() && anchors->is_array()) {
        for (const Json &a : *anchors) {
            // With the budget spent the target is given up, and plan_from_json, seeing 0 as well,
            // refuses the plan.
            if (anchors_left == 0)
                return std::nullopt;
            if (!a.is_object())
                continue;
            const auto frame = frame_of(a, "frame");
            // A missing "box" becomes a null value, which box_from_json refuses, so the anchor is
            // skipped below.
            const auto box = box_from_json(a.value("box", Json()));
            const auto kind = anchor_kind_from_key(text_of(a, "kind"));
            if (!frame || !box || !kind)
                continue;
            BoxAnchor anchor{*frame, *box, *kind, 0.0};
            const auto confidence = a.find("confidence");
            if (confidence != a.end() && confidence->is_number())
                anchor.confidence = std::clamp(confidence->get<double>(), 0.0, 1.0);
            // Going through set_anchor restores frame order whatever the stored order was; of two
            // anchors on one picture the later one stays, though both count against the budget.
            t.set_anchor(anchor);
            --anchors_left;
        }
    }
    // set_anchor widened the span to the anchors read; it is the stored one.
    t.first_frame = *first;
    t.last_frame = *last;
    // set_anchor raised the revision for each anchor. Back at 0 it still differs from
    // path_revision (-1), so has_path() is false until a path is computed.
    t.revision = 0;
    return t;
}

} // namespace

// Boxes are written to two decimals and confidences to three through anchor_json, so a plan read
// back can differ slightly from the one in memory. The keys here must match those target_from_json
// and plan_from_json look up.
Json plan_to_json(const RedactionPlan &plan)
{
    Json targets = Json::array();
    for (const RedactionTarget &t : plan.targets) {
        Json anchors = Json::array();
        for (const BoxAnchor &a : t.anchors)
            anchors.push_back(anchor_json(a));
        targets.push_back({{"id", t.id},
                           {"label", t.label},
                           {"class", t.class_name},
                           {"origin", target_origin_key(t.origin)},
                           {"parent", t.parent_id},
                           {"detector", t.detector},
                           {"detector_network_sha256", t.detector_model_sha256},
                           {"hidden", t.enabled},
                           {"method", redaction_method_key(t.method)},
                           {"follows", t.follow},
                           {"first_frame", t.first_frame},
                           {"last_frame", t.last_frame},
                           {"anchors", std::move(anchors)}});
    }
    return {{"first_frame", plan.first_frame},
            {"last_frame", plan.last_frame},
            {"margin", plan.margin},
            {"fill_color_bgr",
             Json::array({plan.fill_color[0], plan.fill_color[1], plan.fill_color[2]})},
            {"targets", std::move(targets)}};
}

std::optional<RedactionPlan> plan_from_json(const Json &value, const std::string &source_path,
                                            cv::Size picture_size)
{
    if (!value.is_object())
        return std::nullopt;
    const auto first = frame_of(value, "first_frame");
    const auto last = frame_of(value, "last_frame");
    const auto targets = value.find("targets");
    // The target count is checked before any target is read, so an oversized list costs no
    // parsing.
    if (!first || !last || *last < *first || targets == value.end() || !targets->is_array() ||
        targets->size() > MAX_STORED_TARGETS)
        return std::nullopt;
    RedactionPlan plan;
    plan.source_path = source_path;
    plan.picture_size = picture_size;
    plan.first_frame = *first;
    plan.last_frame = *last;
    const auto margin = value.find("margin");
    // Out-of-range margins are pulled in, not refused: 3.5 becomes 1.0. A missing or non-numeric
    // one keeps the plan's default.
    if (margin != value.end() && margin->is_number() && std::isfinite(margin->get<double>()))
        plan.margin = std::clamp(margin->get<double>(), 0.0, 1.0);
    const auto fill = value.find("fill_color_bgr");
    // The colour is taken whole or not at all: one non-numeric entry leaves the default fill.
    // Numbers are limited to the 8-bit range, so 300 becomes 255.
    if (fill != value.end() && fill->is_array() && fill->size() == 3 &&
        std::all_of(fill->begin(), fill->end(), [](const Json &c) { return c.is_number(); }))
        plan.fill_color = cv::Scalar(std::clamp((*fill)[0].get<double>(), 0.0, 255.0),
                                     std::clamp((*fill)[1].get<double>(), 0.0, 255.0),
                                     std::clamp((*fill)[2].get<double>(), 0.0, 255.0));
    std::size_t anchors_left = MAX_STORED_ANCHORS;
    for (const Json &t : *targets) {
        auto target = target_from_json(t, anchors_left);
        // Ids must stay unique because find() returns the first match; a later target with an id
        // already taken is dropped, yet its anchors have been counted.
        if (target && !plan.find(target->id))
            plan.targets.push_back(std::move(*target));
        // A budget brought to 0 refuses the plan instead of returning it with anchors cut off,
        // which would leave pictures with the wrong boxes.
        if (anchors_left == 0)
            return std::nullopt;
    }
    return plan;
}

// Absent when the project holds no plan for this video, or when what it holds is refused by
// plan_from_json.
std::optional<RedactionPlan> stored_redaction_plan(const Project &project,
                                                   const std::string &video_id,
                                                   const std::string &source_path,
                                                   cv::Size picture_size)
{
    if (!project.settings.is_object())
        return std::nullopt;
    const auto plans = project.settings.find(REDACTION_PLANS_KEY);
    if (plans == project.settings.end() || !plans->is_object())
        return std::nullopt;
    const auto plan = plans->find(video_id);
    if (plan == plans->end())
        return std::nullopt;
    return plan_from_json(*plan, source_path, picture_size);
}

bool store_redaction_plan(Project &project, const std::string &video_id, const RedactionPlan &plan)
{
    // Keyed access below works on an object, so settings of any other kind are replaced by an
    // empty one first.
    if (!project.settings.is_object())
        project.settings = Json::object();
    Json &settings = project.settings;
    const auto plans = settings.find(REDACTION_PLANS_KEY);
    const bool has = plans != settings.end() && plans->is_object() && plans->contains(video_id);
    if (plan.targets.empty()) {
        if (!has)
            return false;
        (*plans).erase(video_id);
        // Forgetting the last plan removes the holder too, so the settings look as if none had
        // been stored.
        if (plans->empty())
            settings.erase(REDACTION_PLANS_KEY);
        project.is_modified = true;
        return true;
    }
    Json value = plan_to_json(plan);
    // Compares the JSON forms, after rounding: moving a box from x 10.001 to 10.002 writes 10.0
    // both times and does not mark the project modified. `has` is tested first because `plans` may
    // be end().
    if (has && (*plans)[video_id] == value)
        return false;
    if (plans == settings.end() || !plans->is_object())
        settings[REDACTION_PLANS_KEY] = Json::object();
    // Goes by key again, since `plans` may still be the end() found before the holder was created.
    settings[REDACTION_PLANS_KEY][video_id] = std::move(value);
    project.is_modified = true;
    return true;
}

} // namespace casemire
