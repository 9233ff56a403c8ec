/*
 * Hides the targets' regions on one picture held in memory, writes the result as a PNG with a JSON
 * log beside it, and builds the content of that log and of the case-log entry. The export goes
 * through `run`, which checks the request, paints a copy, fills in the result and only then builds
 * the log, because the log quotes the image's hash and size from that result. The log's own hash
 * is taken last, so it can appear in the case-log details but not in the log itself. Frame 0 of
 * the plan stands for the still throughout.
 */
#include "redaction/redacted_still.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/atomic_file.h"
#include "core/fingerprint.h"
#include "core/identity.h"
#include "redaction/redaction_render.h"
#include "utils/logging.h"

namespace casemire {

namespace {

auto logger()
{
    static auto l = logging::get_logger("redaction.still");
    return l;
}

// Takes the result by value, so what was filled in before the failure (paths, time, hashes) goes
// back to the caller together with the error.
RedactionExportResult failed(RedactionExportResult result, std::string error)
{
    result.success = false;
    result.error = std::move(error);
    logger()->warn("Redacted still not written: {}", result.error);
    return result;
}

// The regions the target hides (or, left visible, would hide) on the still.
Json regions_of(const RedactionPlan &plan, const RedactionTarget &target)
{
    Json rows = Json::array();
    // Rows here have four numbers and no frame, as there is only picture 0. A target without a
    // box, or whose region has no area, yields an empty array, so its log entry still has a
    // "regions" key.
    if (const auto box = target.box_at(0)) {
        const cv::Rect r = plan.region_of(box->box);
        if (r.area() > 0)
            rows.push_back(Json::array({r.x, r.y, r.width, r.height}));
    }
    return rows;
}

RedactionExportResult run(const StillRedactionRequest &request)
{
    RedactionExportResult result;
    result.output_path = request.output_path;
    result.log_path = request.output_path + REDACTION_LOG_SUFFIX;
    result.created_utc = utc_now_iso();
    const RedactionPlan &plan = request.plan;
    const cv::Mat &picture = request.picture;
    if (picture.empty() || picture.type() != CV_8UC3)
        return failed(result, "There is no picture to redact.");
    // Nothing is scaled here, unlike in the clip export, so the sizes must match exactly: a plan
    // made for 1920x1080 is refused on a 1280x720 picture.
    if (plan.first_frame != 0 || plan.last_frame != 0 || plan.picture_size != picture.size())
        return failed(result, "The targets are not placed on this picture.");
    // A stale path may still hold boxes from before an edit, and painting those would hide the
    // wrong place.
    if (!plan.stale_targets().empty())
        return failed(result, "The boxes of some targets are not worked out yet.");
    if (std::string refused =
            refuse_redaction_target(request.source_video_path, request.output_path);
        !refused.empty())
        return failed(result, refused);
    // Both paths are checked before anything is touched, since the steps further down remove the
    // old log and replace the image.
    for (const std::string &path : {result.output_path, result.log_path})
        if (std::string refused = refuse_non_regular_target(path); !refused.empty())
            return failed(result, refused);

    // Copying a cv::Mat shares its pixels; without the clone the painting would alter the caller's
    // picture.
    cv::Mat redacted = picture.clone();
    const std::vector<HiddenRegion> regions = plan.hidden_regions(0);
    redact_picture(redacted, regions, plan.fill_color);
    std::vector<uchar> png;
    if (!cv::imencode(".png", redacted, png))
        return failed(result, "The picture could not be encoded as PNG.");
    // The same buffer is hashed here and written below, so the recorded SHA-256 is that of the
    // bytes handed to the writer. `png` must not change while this view is in use.
    const std::string_view bytes(reinterpret_cast<const char *>(png.data()), png.size());
    result.output_sha256 = sha256_hex(bytes);
    result.output_size = static_cast<std::int64_t>(png.size());
    result.pictures = 1;
    result.first_frame = 0;
    result.last_frame = 0;
    result.width = redacted.cols;
    result.height = redacted.rows;
    result.regions = static_cast<std::int64_t>(regions.size());
    // The conditional yields the counter itself: of three targets with one disabled, 2 count as
    // hidden and 1 as shown. The switch alone decides, even if a target's region on the still is
    // empty.
    for (const RedactionTarget &t : plan.targets)
        (t.enabled ? result.targets_hidden : result.targets_shown) += 1;
    // The source is not hashed here; its hash is taken over from the provenance. A missing or
    // non-text value leaves the field as it was instead of throwing.
    if (const auto sha = request.source.find("source_sha256");
        sha != request.source.end() && sha->is_string())
        result.source_sha256 = sha->get<std::string>();

    // The log of an image this one replaces would name another picture: it goes first, then
    // the image, then the new log; a failure on the way takes the new image away again.
    std::error_code ec;
    std::filesystem::remove(result.log_path, ec);
    if (std::string error = write_file_atomically(result.output_path, bytes); !error.empty())
        return failed(result,
                      "Cannot write the redacted still " + result.output_path + ": " + error);
    const std::string text = dump_json(still_redaction_log(request, result), 2);
    if (std::string error = write_file_atomically(result.log_path, text); !error.empty()) {
        std::filesystem::remove(result.output_path, ec);
        return failed(result, "Cannot write the redaction log " + result.log_path + ": " + error);
    }
    result.log_sha256 = sha256_hex(text);
    result.success = true;
    logger()->info("Redacted still {}: {} targets hidden, {} left visible", result.output_path,
                   result.targets_hidden, result.targets_shown);
    return result;
}

} // namespace

Json still_redaction_log(const StillRedactionRequest &request, const RedactionExportResult &result)
{
    const RedactionPlan &plan = request.plan;
    Json log = redaction_log_opening("redacted_still", result, request.examiner,
                                     request.application, request.case_name, plan);
    log["source"] = request.source;
    log["output"] = {{"path", result.output_path},
                     {"sha256", result.output_sha256},
                     {"bytes", result.output_size},
                     {"format", "png"},
                     {"size", Json::array({result.width, result.height})}};
    log["regions_format"] = "[x, y, width, height]: the region of the picture hidden (for a target "
                            "left visible: the region it would have hidden)";
    Json targets = Json::array();
    for (const RedactionTarget &t : plan.targets) {
        Json target = redaction_target_json(t);
        target["regions"] = regions_of(plan, t);
        targets.push_back(std::move(target));
    }
    log["targets"] = std::move(targets);
    return log;
}

Json still_redaction_details(const StillRedactionRequest &request,
                             const RedactionExportResult &result)
{
    // Only enabled targets are listed by id; one left visible shows up just in the `targets_shown`
    // count.
    Json methods = Json::object();
    for (const RedactionTarget &t : request.plan.targets)
        if (t.enabled)
            methods[t.id] = redaction_method_key(t.method);
    // The source pictures the still was made from, when its provenance names them.
    std::optional<std::int64_t> first;
    // Unset means that no source picture was named, and is written as null below, so that it
    // cannot be read as frame 0.
    std::optional<std::int64_t> last;
    if (const auto used = request.source.find("frames_used");
        used != request.source.end() && used->is_array())
        for (const Json &f : *used)
            if (const auto n = f.find("frame_number"); n != f.end() && n->is_number_integer()) {
                // The first number found seeds both ends and later ones widen them, whatever their
                // order: 120, 118, 125 gives 118 to 125.
                const auto frame = n->get<std::int64_t>();
                first = std::min(first.value_or(frame), frame);
                last = std::max(last.value_or(frame), frame);
            }
    return Json{{"source_path", request.source_video_path},
                {"first_frame", first ? Json(*first) : Json()},
                {"last_frame", last ? Json(*last) : Json()},
                {"pictures", 1},
                {"source_sha256", result.source_sha256},
                {"source", request.source},
                {"output_path", result.output_path},
                {"sha256", result.output_sha256},
                {"size", result.output_size},
                {"log_path", result.log_path},
                {"log_sha256", result.log_sha256},
                {"targets_hidden", result.targets_hidden},
                {"targets_shown", result.targets_shown},
                {"regions", result.regions},
                {"methods", std::move(methods)}};
}

RedactionExportResult export_redacted_still(const StillRedactionRequest &request)
{
    try {
        return run(request);
    } catch (const std::exception &e) {
        // The result that `run` was filling is lost when the exception unwinds it, so only the
        // output path and the error are reported.
        RedactionExportResult result;
        result.output_path = request.output_path;
        return failed(result, std::string("Redacted still failed: ") + e.what());
    }
}

} // namespace casemire
