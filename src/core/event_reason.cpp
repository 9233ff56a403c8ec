/*
 * Turns the JSON metadata of an event into short sentences that explain it. The type field picks
 * the path: motion regions give a change line and perhaps a lighting line, while detections give a
 * line per item with confirming motion, followed by the reasons of the gate. Values are read
 * through helpers that treat missing, null or mistyped fields as absent, so incomplete metadata
 * leads to a default, a shorter line or no line.
 */
#include "core/event_reason.h"

#include <cmath>

#include "utils/logging.h"

namespace casemire {

namespace {

// Null for a non-object, a missing key and a JSON null alike, so callers can look into array items
// without checking them first. The pointer refers into `object` and is valid only as long as that
// is.
const Json *_field(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Nothing is converted: a number stored as a string yields `otherwise`.
double _number(const Json &object, const char *key, double otherwise = 0.0)
{
    const Json *v = _field(object, key);
    return v && v->is_number() ? v->get<double>() : otherwise;
}

std::string _percent(double share)
{
    return fmt::format("{:.1f}%", share * 100.0);
}

// Starts with a space so it can be appended as it is: [320, 240] gives " at 320x240", and anything
// but two numbers gives an empty string.
std::string _scale_text(const Json &reason)
{
    const Json *scale = _field(reason, "scale");
    if (!scale || !scale->is_array() || scale->size() != 2 || !(*scale)[0].is_number() ||
        !(*scale)[1].is_number())
        return {};
    return fmt::format(" at {}x{}", (*scale)[0].get<long long>(), (*scale)[1].get<long long>());
}

// "3.2% of the area changed (2,458 of 76,800 pixels at 320x240); threshold 0.7% (500 pixels)",
// or the counts alone when the area is not recorded.
std::string _change_line(const Json &reason)
{
    const auto changed = static_cast<long long>(_number(reason, "pixel_count"));
    const auto threshold = static_cast<long long>(_number(reason, "threshold"));
    const Json *area = _field(reason, "area_pixels");
    // An area of zero or less is treated as not recorded, since a share of it would mean nothing.
    if (!area || !area->is_number() || area->get<double>() <= 0)
        return fmt::format("{} pixels changed (threshold {} pixels)", changed, threshold);
    // The shares are printed as recorded, not worked out from the counts: a changed_share of 0.032
    // reads 3.2%, and a missing one reads 0.0%.
    return fmt::format("{} of the area changed ({} of {} pixels{}); threshold {} ({} pixels)",
                       _percent(_number(reason, "changed_share")), changed,
                       static_cast<long long>(area->get<double>()), _scale_text(reason),
                       _percent(_number(reason, "threshold_share")), threshold);
}

// What the lighting record says was discounted, when it is recorded.
std::string _lighting_line(const Json &reason)
{
    const Json *lighting = _field(reason, "lighting");
    if (!lighting || !lighting->is_object())
        return {};
    const Json *discounted = _field(*lighting, "discounted");
    // A lighting record without a true `discounted` flag still yields a sentence; only a missing
    // record yields the empty string that callers leave out.
    if (!discounted || !discounted->is_boolean() || !discounted->get<bool>())
        return "No frame-wide lighting change";
    // The defaults stand for no change, a gain of 1 and an offset of 0, which print as x1.000 and
    // +0.0.
    std::string line =
        fmt::format("A frame-wide lighting change was discounted (gain x{:.3f}, offset {:+.1f} "
                    "grey levels)",
                    _number(*lighting, "gain", 1.0), _number(*lighting, "offset"));
    if (_field(*lighting, "undiscounted_share"))
        line += fmt::format("; alone it would have changed {} of the area",
                            _percent(_number(*lighting, "undiscounted_share")));
    return line;
}

} // namespace

std::vector<std::string> event_reason_lines(const Json &metadata)
{
    std::vector<std::string> lines;
    const Json *type = _field(metadata, "type");
    if (!type || !type->is_string())
        return lines;
    if (*type == "motion_regions") {
        lines.push_back("Why: " + _change_line(metadata));
        if (const std::string light = _lighting_line(metadata); !light.empty())
            lines.push_back(light);
        return lines;
    }
    if (*type != "detections")
        return lines;
    const Json *items = _field(metadata, "items");
    if (items && items->is_array()) {
        for (const Json &item : *items) {
            const Json *by = _field(item, "confirmed_by");
            const Json *moved = _field(item, "motion_xyxy");
            // An item lacking the confirming analytic or a four-element box has no motion to
            // explain it and gets no line.
            if (!by || !by->is_string() || !moved || !moved->is_array() || moved->size() != 4)
                continue;
            const Json *name = _field(item, "class_name");
            // Corners are stored as x, y, x, y but printed as ranges, hence the order 0, 2, 1, 3
            // below: [10, 20, 50, 80] reads x 10-50, y 20-80. An element that is not a number
            // reads 0.
            const auto at = [&](std::size_t i) {
                return (*moved)[i].is_number() ? (*moved)[i].get<double>() : 0.0;
            };
            lines.push_back(fmt::format(
                "Why: {} {:.0f}% moved: {} changed pixels over it (x {:.0f}-{:.0f}, y "
                "{:.0f}-{:.0f}{})",
                name && name->is_string() ? name->get<std::string>() : std::string("object"),
                _number(item, "confidence") * 100.0, by->get<std::string>(), at(0), at(2), at(1),
                at(3), _scale_text(metadata)));
        }
    }
    const Json *gate = _field(metadata, "gate");
    if (gate && gate->is_array()) {
        // A gate reason is read with the same keys as motion_regions metadata, so both share the
        // line helpers. Its lighting line has no label of its own and must directly follow its
        // gate line.
        for (const Json &reason : *gate) {
            const Json *analytic = _field(reason, "analytic");
            lines.push_back(fmt::format("Gate: {}, {}",
                                        analytic && analytic->is_string()
                                            ? analytic->get<std::string>()
                                            : std::string("motion"),
                                        _change_line(reason)));
            if (const std::string light = _lighting_line(reason); !light.empty())
                lines.push_back(light);
        }
    }
    return lines;
}

} // namespace casemire
