/*
 * Keeps a plan's targets and turns their boxes into the pixel regions to hide. Adding or removing
 * an anchor raises the target's revision, which puts its computed path out of use: lookups on that
 * target then find no box and hidden_regions yields nothing for it. Paths therefore have to be
 * computed after the last anchor change and before regions are asked for. The key and JSON helpers
 * define the texts and numbers under which plans are written and read back.
 */
#include "redaction/redaction_plan.h"

#include <algorithm>
#include <cmath>

namespace casemire {

const char *redaction_method_key(RedactionMethod method)
{
    switch (method) {
    case RedactionMethod::Blur:
        return "blur";
    case RedactionMethod::Pixelate:
        return "pixelate";
    case RedactionMethod::Fill:
        return "fill";
    }
    return "blur";
}

// Matches against redaction_method_key itself, so reading and writing cannot disagree. The match
// is exact ("Blur" is refused), and a new method has to join this list to be readable.
std::optional<RedactionMethod> redaction_method_from_key(const std::string &key)
{
    for (RedactionMethod m :
         {RedactionMethod::Blur, RedactionMethod::Pixelate, RedactionMethod::Fill})
        if (key == redaction_method_key(m))
            return m;
    return std::nullopt;
}

const char *target_origin_key(TargetOrigin origin)
{
    switch (origin) {
    case TargetOrigin::Manual:
        return "drawn";
    case TargetOrigin::Detector:
        return "detector";
    case TargetOrigin::Head:
        return "head";
    }
    return "drawn";
}

const char *anchor_kind_key(AnchorKind kind)
{
    switch (kind) {
    case AnchorKind::Drawn:
        return "drawn";
    case AnchorKind::Correction:
        return "correction";
    case AnchorKind::Detected:
        return "detected";
    }
    return "drawn";
}

const char *path_step_key(PathStep step)
{
    switch (step) {
    case PathStep::Anchor:
        return "anchor";
    case PathStep::Tracked:
        return "tracked";
    case PathStep::Interpolated:
        return "interpolated";
    case PathStep::Lost:
        return "lost";
    }
    return "anchor";
}

// The path is indexed relative to first_frame: with a span starting at 100, picture 103 is
// path[3]. The revision check matters here, since widening the span backwards shifts that origin
// under an old path.
std::optional<PathBox> RedactionTarget::box_at(std::int64_t frame) const
{
    if (!has_path() || frame < first_frame || frame > last_frame)
        return std::nullopt;
    const auto i = static_cast<std::size_t>(frame - first_frame);
    // A path may hold fewer boxes than the span has pictures; those pictures count as having no
    // box.
    if (i >= path.size())
        return std::nullopt;
    return path[i];
}

// The binary search relies on the frame order that set_anchor keeps. The pointer goes into
// `anchors`, so adding or removing an anchor may invalidate it.
const BoxAnchor *RedactionTarget::anchor_at(std::int64_t frame) const
{
    const auto found =
        std::lower_bound(anchors.begin(), anchors.end(), frame,
                         [](const BoxAnchor &a, std::int64_t f) { return a.frame < f; });
    return found != anchors.end() && found->frame == frame ? &*found : nullptr;
}

void RedactionTarget::set_anchor(const BoxAnchor &anchor)
{
    // The first anchor not before the new one is either the one to replace or the place to insert:
    // with anchors on 10 and 30, picture 20 goes in front of 30.
    const auto found =
        std::lower_bound(anchors.begin(), anchors.end(), anchor.frame,
                         [](const BoxAnchor &a, std::int64_t f) { return a.frame < f; });
    if (found != anchors.end() && found->frame == anchor.frame)
        *found = anchor;
    else
        anchors.insert(found, anchor);
    first_frame = std::min(first_frame, anchor.frame);
    last_frame = std::max(last_frame, anchor.frame);
    ++revision;
}

bool RedactionTarget::remove_anchor(std::int64_t frame)
{
    const auto found = std::find_if(anchors.begin(), anchors.end(),
                                    [frame](const BoxAnchor &a) { return a.frame == frame; });
    if (found == anchors.end())
        return false;
    // The span stays as it was, even when the removed anchor was what had widened it.
    anchors.erase(found);
    ++revision;
    return true;
}

// A stale path counts as 0, so 0 means "none lost" only while has_path() holds.
std::int64_t RedactionTarget::lost_pictures() const
{
    if (!has_path())
        return 0;
    return std::count_if(path.begin(), path.end(),
                         [](const PathBox &b) { return b.step == PathStep::Lost; });
}

RedactionTarget *RedactionPlan::find(const std::string &id)
{
    for (RedactionTarget &t : targets)
        if (t.id == id)
            return &t;
    return nullptr;
}

const RedactionTarget *RedactionPlan::find(const std::string &id) const
{
    // Casting const away is sound because the other overload only reads, and its result becomes
    // const again on return.
    return const_cast<RedactionPlan *>(this)->find(id);
}

// Ids of another form are passed over: with "T2", "T7" and "Tx" the next is "T8", and a plan
// without targets starts at "T1".
std::string RedactionPlan::next_id() const
{
    int highest = 0;
    for (const RedactionTarget &t : targets) {
        if (t.id.size() > 1 && t.id[0] == 'T') {
            try {
                highest = std::max(highest, std::stoi(t.id.substr(1)));
            } catch (const std::exception &) {
            }
        }
    }
    return "T" + std::to_string(highest + 1);
}

// For example, x 101.5 and width 40 with margin 0.1 grow by 4 to 97.5..145.5, then outward to
// 96..146. floor and ceil keep the rounding outward for negative coordinates too, where a plain
// cast would go toward zero.
cv::Rect RedactionPlan::region_of(const cv::Rect2d &box) const
{
    const double grow_x = std::max(0.0, margin) * box.width;
    const double grow_y = std::max(0.0, margin) * box.height;
    // Outward to even pixels: a 2x2 block of the encoder's colour planes lies wholly inside or
    // wholly outside.
    const auto down_even = [](double v) { return static_cast<int>(std::floor(v / 2.0)) * 2; };
    const auto up_even = [](double v) { return static_cast<int>(std::ceil(v / 2.0)) * 2; };
    const int x0 = down_even(box.x - grow_x);
    const int y0 = down_even(box.y - grow_y);
    const int x1 = up_even(box.x + box.width + grow_x);
    const int y1 = up_even(box.y + box.height + grow_y);
    const cv::Rect grown(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
    // Clipping comes last; a box wholly off the picture ends as an empty rectangle, which
    // hidden_regions drops.
    return grown & cv::Rect(0, 0, picture_size.width, picture_size.height);
}

std::vector<HiddenRegion> RedactionPlan::hidden_regions(std::int64_t frame) const
{
    std::vector<HiddenRegion> out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const RedactionTarget &t = targets[i];
        if (!t.enabled)
            continue;
        const auto box = t.box_at(frame);
        if (!box)
            continue;
        const cv::Rect rect = region_of(box->box);
        // `i` is the place in `targets`, not in `out`: if target 0 is switched off, the first
        // region may carry index 1.
        if (rect.area() > 0)
            out.push_back({i, rect, t.method});
    }
    return out;
}

std::vector<std::size_t> RedactionPlan::stale_targets() const
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (!targets[i].has_path())
            out.push_back(i);
    return out;
}

cv::Rect2d head_region(const cv::Rect2d &person)
{
    const double height = person.height * 0.2;
    // The second term keeps a narrow box from giving too thin a head: a person 40 by 300 gets a
    // height of 60 and a width of max(22, 48) = 48, so the region reaches 4 pixels past the box on
    // each side.
    const double width = std::max(person.width * 0.55, height * 0.8);
    return {person.x + (person.width - width) / 2.0, person.y, width, height};
}

Json box_json(const cv::Rect2d &box)
{
    const auto two = [](double v) { return std::round(v * 100.0) / 100.0; };
    return Json::array({two(box.x), two(box.y), two(box.width), two(box.height)});
}

Json anchor_json(const BoxAnchor &anchor)
{
    Json out = {{"frame", anchor.frame},
                {"box", box_json(anchor.box)},
                {"kind", anchor_kind_key(anchor.kind)}};
    if (anchor.kind == AnchorKind::Detected)
        out["confidence"] = std::round(anchor.confidence * 1000.0) / 1000.0;
    return out;
}

std::optional<cv::Rect2d> box_from_json(const Json &value)
{
    if (!value.is_array() || value.size() != 4)
        return std::nullopt;
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number())
            return std::nullopt;
        v[i] = value[i].get<double>();
        // Has to come before the size test: NaN compares false with everything and would pass `<=
        // 0`.
        if (!std::isfinite(v[i]))
            return std::nullopt;
    }
    // Only the size must be positive; x and y may be negative, as region_of clips to the picture.
    if (v[2] <= 0 || v[3] <= 0)
        return std::nullopt;
    return cv::Rect2d(v[0], v[1], v[2], v[3]);
}

} // namespace casemire
