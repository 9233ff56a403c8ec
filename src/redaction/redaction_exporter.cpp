/*
 * Writes a range of a video as a new file with the targets' regions painted over, checks that the
 * copy is complete, and logs what was hidden on which picture. The export hashes the source first,
 * then hands `export_clip` a callback that paints each picture and notes its regions, and finally
 * hashes the copy and writes the log. Log rows of enabled targets come from what the callback
 * noted, while those of targets left visible are worked out from the plan afterwards. The path
 * check, the target description and the log opening also serve the still export.
 */
#include "redaction/redaction_exporter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/fingerprint.h"
#include "core/identity.h"
#include "export/clip_exporter.h"
#include "redaction/redaction_render.h"
#include "utils/logging.h"

namespace casemire {

namespace {

namespace fs = std::filesystem;

auto logger()
{
    static auto l = logging::get_logger("redaction.exporter");
    return l;
}

// Bytes of the source hashed per progress step.
constexpr std::int64_t HASH_STEP_BYTES = 64ll << 20;

// Two tests, because the output often does not exist yet. When both files exist, `equivalent`
// recognises one file behind two names, such as a link; otherwise the resolved paths are compared.
bool same_file(const std::string &a, const std::string &b)
{
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec))
        return true;
    // `weakly_canonical` resolves the part of the path that exists and normalises the rest, so
    // "/v/./a.mp4" and "/v/a.mp4" compare equal even when there is no such file.
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    // A path that could not be resolved is empty; without this test two failures would pass for
    // the same file.
    return !ca.empty() && ca == cb;
}

RedactionExportResult failed(RedactionExportResult result, std::string error)
{
    result.success = false;
    result.error = std::move(error);
    return result;
}

// The error is dropped on purpose: a file that is not there is a normal case, and the overload
// with an error code suits the call from a destructor.
void remove_file(const std::string &path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// Takes the copy away again unless the export completes, whatever ends it.
class PlacedCopy
{
public:
    explicit PlacedCopy(std::string path)
        : path_(std::move(path))
    {
    }
    // Acts only between `placed()` and `keep()`, so an early return or an exception in that
    // stretch removes the copy, while a completed export keeps it.
    ~PlacedCopy()
    {
        if (placed_ && !kept_)
            remove_file(path_);
    }
    // A second guard on the same path could delete a file that the first one was told to keep.
    PlacedCopy(const PlacedCopy &) = delete;
    PlacedCopy &operator=(const PlacedCopy &) = delete;
    void placed() { placed_ = true; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool placed_ = false;
    bool kept_ = false;
};

// The regions one target hid (or, left visible, would have hidden), as log rows
// [frame, x, y, width, height].
using RegionRows = std::vector<std::array<int, 5>>;

RegionRows rows_of(const RedactionPlan &plan, const RedactionTarget &target)
{
    RegionRows rows;
    // A target's span may reach past the plan's range, so only the overlap is walked: a span of 50
    // to 200 in a range of 100 to 150 gives pictures 100 to 150. Without an overlap the loop does
    // not run.
    for (std::int64_t f = std::max(target.first_frame, plan.first_frame);
         f <= std::min(target.last_frame, plan.last_frame); ++f) {
        const auto box = target.box_at(f);
        if (!box)
            continue;
        // Pictures without a box or with an empty region get no row, so the frame numbers in the
        // list may have gaps.
        const cv::Rect r = plan.region_of(box->box);
        if (r.area() > 0)
            rows.push_back({static_cast<int>(f), r.x, r.y, r.width, r.height});
    }
    return rows;
}

// What the export hid, picture by picture, as the pictures went through it.
struct HiddenRecord
{
    // Keyed by the target's index in `plan.targets`. A target that hid nothing has no entry, which
    // `run` turns into an empty list.
    std::map<std::size_t, RegionRows> by_target;
    std::int64_t pictures = 0;
    std::int64_t regions = 0;
    std::int64_t first = -1;
    std::int64_t last = -1;
};

// Log rows on one line each: the log stays readable with thousands of them.
std::string log_text(const Json &log, const std::vector<RegionRows> &rows)
{
    // An indented dump would put each number on a line of its own. So each target first gets a
    // unique placeholder text, the log is dumped, and the placeholders are then replaced by lists
    // formatted by hand. `rows` must be in the order of the log's targets.
    Json shell = log;
    for (std::size_t i = 0; i < shell["targets"].size(); ++i)
        shell["targets"][i]["regions"] = fmt::format("@regions-{}@", i);
    std::string text = dump_json(shell, 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The quotes belong to the marker, so that replacing it turns a JSON string into an array.
        // The closing "@" keeps the marker of target 1 from matching that of target 10.
        const std::string marker = fmt::format("\"@regions-{}@\"", i);
        const std::size_t at = text.find(marker);
        if (at == std::string::npos)
            continue;
        std::string list;
        if (rows[i].empty()) {
            list = "[]";
        } else {
            list = "[\n";
            for (std::size_t k = 0; k < rows[i].size(); ++k) {
                const auto &r = rows[i][k];
                // JSON allows no comma after the last element, so each row but the last gets one.
                list += fmt::format("        [{}, {}, {}, {}, {}]{}\n", r[0], r[1], r[2], r[3],
                                    r[4], k + 1 < rows[i].size() ? "," : "");
            }
            list += "      ]";
        }
        text.replace(at, marker.size(), list);
    }
    return text;
}

RedactionExportResult run(const RedactionExportRequest &request, const RedactionProgress &progress,
                          const std::stop_token &stop)
{
    RedactionExportResult result;
    result.output_path = request.output_path;
    result.log_path = request.output_path + REDACTION_LOG_SUFFIX;
    result.created_utc = utc_now_iso();
    const RedactionPlan &plan = request.plan;
    // Both ends belong to the range, so equal first and last frames are a valid range of one
    // picture.
    if (plan.last_frame < plan.first_frame || plan.first_frame < 0)
        return failed(result, "The range to redact is empty.");
    if (!plan.stale_targets().empty())
        return failed(result, "The boxes of some targets are not worked out yet.");
    if (std::string refused = refuse_redaction_target(plan.source_path, request.output_path);
        !refused.empty())
        return failed(result, refused);

    const std::int64_t range = plan.last_frame - plan.first_frame + 1;
    std::error_code ec;
    const auto source_size = static_cast<std::int64_t>(fs::file_size(plan.source_path, ec));
    // Hashing and writing share one progress scale. A source of 200 MiB gives 1 + 3 = 4 hash
    // steps, and with pictures 100 to 150 (51 of them) the total is 55. If the size cannot be
    // read, hashing counts as one step.
    const std::int64_t hash_steps = ec ? 1 : 1 + source_size / HASH_STEP_BYTES;
    const std::int64_t total = hash_steps + range;

    // The source as it is now, named in the log; it must be what entered the case.
    const FingerprintResult source =
        fingerprint_file(plan.source_path, stop, [&](std::int64_t done, std::int64_t) {
            // The cap keeps hashing within its share of the scale, also when the size was unknown
            // and `hash_steps` is just 1.
            if (progress)
                progress(std::min(hash_steps, done / HASH_STEP_BYTES), total);
        });
    if (source.cancelled()) {
        result.cancelled = true;
        return failed(result, "Export cancelled");
    }
    if (!source.ok())
        return failed(result, "Cannot read the source video: " + source.error);
    result.source_sha256 = source.fingerprint.sha256;
    // Without a recorded hash there is nothing to compare, and the export goes on with the hash
    // just computed. A mismatch ends the run before any picture is written.
    if (request.recorded_source_sha256 && !request.recorded_source_sha256->empty() &&
        *request.recorded_source_sha256 != result.source_sha256)
        return failed(result, "The source video is not the file that entered the case (its "
                              "SHA-256 differs from the case log's); nothing was exported.");

    HiddenRecord record;
    ClipExportRequest clip;
    clip.source_path = plan.source_path;
    clip.output_path = request.output_path;
    clip.start_frame = plan.first_frame;
    clip.end_frame = plan.last_frame;
    clip.fps = 0.0; // every source picture at its own time
    // Holds `plan` and `record` by reference; both outlive the `export_clip` call that uses it.
    clip.edit = [&](cv::Mat &picture, std::int64_t frame) {
        std::vector<HiddenRegion> regions = plan.hidden_regions(frame);
        // Noted before the scaling below, so the log gives coordinates in the source picture, as
        // its "regions_format" text says.
        for (const HiddenRegion &r : regions)
            record.by_target[r.target].push_back(
                {static_cast<int>(frame), r.rect.x, r.rect.y, r.rect.width, r.rect.height});
        // A source of odd size is written a pixel smaller: the regions follow the picture.
        if (picture.size() != plan.picture_size && plan.picture_size.area() > 0) {
            const double sx = static_cast<double>(picture.cols) / plan.picture_size.width;
            const double sy = static_cast<double>(picture.rows) / plan.picture_size.height;
            for (HiddenRegion &r : regions) {
                // Start corners round down and end corners round up, so a scaled region never
                // loses an edge. From 1921 to 1920 pixels wide, x 101 with width 50 runs from
                // 100.95 to 150.92 and becomes 100 to 151. Rounding x and width separately could
                // leave a strip uncovered.
                const int x0 = static_cast<int>(std::floor(r.rect.x * sx));
                const int y0 = static_cast<int>(std::floor(r.rect.y * sy));
                const int x1 = static_cast<int>(std::ceil((r.rect.x + r.rect.width) * sx));
                const int y1 = static_cast<int>(std::ceil((r.rect.y + r.rect.height) * sy));
                r.rect = cv::Rect(x0, y0, x1 - x0, y1 - y0);
            }
        }
        redact_picture(picture, regions, plan.fill_color);
        record.regions += static_cast<std::int64_t>(regions.size());
        if (record.first < 0)
            record.first = frame;
        record.last = frame;
        // Counts the pictures that really went through this edit. It is compared with the number
        // written and with the range after the export, so a picture written without being edited
        // shows up as a difference.
        ++record.pictures;
    };
    // Its progress continues where hashing ended: after 4 hash steps, the tenth picture is
    // reported as 14.
    const ClipExportResult written = export_clip(
        clip,
        [&](std::int64_t done, std::int64_t) {
            if (progress)
                progress(hash_steps + done, total);
        },
        stop);
    if (!written.success) {
        // Passed on so that the caller can tell a stop it asked for from an error.
        result.cancelled = written.cancelled;
        return failed(result, written.cancelled ? "Export cancelled" : written.error);
    }
    // From here to `keep()` each early return removes the copy again, so a copy that is
    // incomplete, cannot be hashed or has no log does not stay behind.
    PlacedCopy copy(request.output_path);
    copy.placed();
    // The log of a copy this one replaced would name another file.
    remove_file(result.log_path);
    // Every picture of the range, each edited once: anything less is not the copy asked for.
    if (written.first_source_frame != plan.first_frame ||
        written.last_source_frame != plan.last_frame || !written.every_picture ||
        written.frames_written != range || record.pictures != range) {
        return failed(result, fmt::format("Only pictures {} to {} of the source could be read; the "
                                          "range {} to {} was asked for. Nothing was exported.",
                                          written.first_source_frame, written.last_source_frame,
                                          plan.first_frame, plan.last_frame));
    }
    result.pictures = written.frames_written;
    result.first_frame = written.first_source_frame;
    result.last_frame = written.last_source_frame;
    result.first_seconds = written.first_source_seconds;
    result.last_seconds = written.last_source_seconds;
    result.duration = written.duration;
    result.width = written.clip_width;
    result.height = written.clip_height;
    result.regions = record.regions;
    for (const RedactionTarget &t : plan.targets)
        (t.enabled ? result.targets_hidden : result.targets_shown) += 1;

    // Hashes the finished file as read back from disk. The stop token is not passed on, so a stop
    // requested after the pictures are written no longer ends the export.
    const FingerprintResult output = fingerprint_file(request.output_path);
    if (!output.ok()) {
        return failed(result, "Cannot hash the redacted copy: " + output.error);
    }
    result.output_sha256 = output.fingerprint.sha256;
    result.output_size = output.fingerprint.size;

    std::vector<RegionRows> rows;
    for (std::size_t i = 0; i < plan.targets.size(); ++i) {
        const auto found = record.by_target.find(i);
        // One list per target, even an empty one, keeps the indexes in step with the log's
        // targets. Enabled targets get what was recorded during the export; for the others the
        // regions are computed now, since they were left visible.
        rows.push_back(plan.targets[i].enabled
                           ? (found != record.by_target.end() ? found->second : RegionRows{})
                           : rows_of(plan, plan.targets[i]));
    }
    const std::string text = log_text(redaction_log(request, result), rows);
    if (std::string error = write_file_atomically(result.log_path, text); !error.empty()) {
        return failed(result, "Cannot write the redaction log " + result.log_path + ": " + error);
    }
    // Hashes the text handed to the writer, region lists included.
    result.log_sha256 = sha256_hex(text);
    // Only now, with the log written, may the copy stay.
    copy.keep();
    result.success = true;
    logger()->info("Redacted copy {}: pictures {}-{} of {}, {} targets hidden, {} regions",
                   request.output_path, result.first_frame, result.last_frame, plan.source_path,
                   result.targets_hidden, result.regions);
    return result;
}

} // namespace

Json redaction_target_json(const RedactionTarget &t)
{
    Json anchors = Json::array();
    for (const BoxAnchor &a : t.anchors)
        anchors.push_back(anchor_json(a));
    Json lost = Json::array();
    // Entry i of the path belongs to picture `first_frame` + i: in a span starting at 100, a
    // `Lost` step at index 7 is logged as 107.
    for (std::size_t i = 0; i < t.path.size(); ++i)
        if (t.path[i].step == PathStep::Lost)
            lost.push_back(t.first_frame + static_cast<std::int64_t>(i));
    Json out = Json::object();
    out["id"] = t.id;
    out["label"] = t.label;
    out["class"] = t.class_name;
    out["origin"] = target_origin_key(t.origin);
    // Null rather than a missing key when the target has no parent.
    out["parent"] = t.parent_id.empty() ? Json() : Json(t.parent_id);
    if (t.origin == TargetOrigin::Detector)
        out["found_by"] = {{"detector", t.detector}, {"network_sha256", t.detector_model_sha256}};
    out["hidden"] = t.enabled;
    out["method"] = redaction_method_key(t.method);
    out["follows"] = t.follow;
    out["first_frame"] = t.first_frame;
    out["last_frame"] = t.last_frame;
    out["anchors"] = std::move(anchors);
    out["lost_frames"] = std::move(lost);
    return out;
}

// Returns the reason for refusing, or an empty string when the path may be used, so callers must
// stop on a non-empty answer. Both exporters call it before they write anything.
std::string refuse_redaction_target(const std::string &source_path, const std::string &output_path)
{
    if (output_path.empty())
        return "No file was chosen for the redacted copy.";
    if (same_file(source_path, output_path))
        return "The redacted copy cannot replace the original video.";
    // The log's name is derived from the output path, so it can hit the source even when the
    // output path itself differs from it.
    if (same_file(source_path, output_path + REDACTION_LOG_SUFFIX))
        return "The redaction log would replace the original video.";
    return {};
}

// Holds the keys that the clip log and the still log have in common; `kind` tells the two apart.
// The time comes from the result, so it must be set before the log is built.
Json redaction_log_opening(const char *kind, const RedactionExportResult &result,
                           const std::string &examiner, const std::string &application,
                           const std::string &case_name, const RedactionPlan &plan)
{
    Json log = Json::object();
    log["kind"] = kind;
    log["created_utc"] = result.created_utc;
    log["examiner"] = examiner;
    log["application"] = application;
    log["case"] = case_name;
    log["margin"] = plan.margin;
    log["fill_color_bgr"] =
        Json::array({plan.fill_color[0], plan.fill_color[1], plan.fill_color[2]});
    return log;
}

// Expects a result already filled in by the export, as the hashes, frames and times are copied
// from it. The targets carry no "regions" here; `log_text` adds them.
Json redaction_log(const RedactionExportRequest &request, const RedactionExportResult &result)
{
    const RedactionPlan &plan = request.plan;
    Json log = redaction_log_opening("redacted_clip", result, request.examiner, request.application,
                                     request.case_name, plan);
    log["source"] = {{"video_id", request.video_id},
                     {"path", plan.source_path},
                     {"sha256", result.source_sha256},
                     {"first_frame", result.first_frame},
                     {"last_frame", result.last_frame},
                     {"first_seconds", result.first_seconds},
                     {"last_seconds", result.last_seconds},
                     {"pictures", result.pictures},
                     {"size", Json::array({plan.picture_size.width, plan.picture_size.height})}};
    // This size can differ from the source size above, because a source of odd size is written a
    // pixel smaller. The logged regions refer to the source size.
    log["output"] = {{"path", result.output_path},
                     {"sha256", result.output_sha256},
                     {"bytes", result.output_size},
                     {"pictures", result.pictures},
                     {"duration_seconds", result.duration},
                     {"timing", "every source picture at its own time"},
                     {"size", Json::array({result.width, result.height})}};
    log["regions_format"] =
        "[frame, x, y, width, height]: the region of the source picture hidden on that picture "
        "(for a target left visible: the region it would have hidden)";
    Json targets = Json::array();
    for (const RedactionTarget &t : plan.targets)
        targets.push_back(redaction_target_json(t));
    log["targets"] = std::move(targets);
    return log;
}

// Complete only after a successful export, since the log's hash is filled in near the end of
// `run`. Enabled targets are listed with their method, the others are only counted.
Json RedactionExportResult::custody_details(const RedactionExportRequest &request) const
{
    Json methods = Json::object();
    for (const RedactionTarget &t : request.plan.targets)
        if (t.enabled)
            methods[t.id] = redaction_method_key(t.method);
    return Json{{"video_id", request.video_id},
                {"source_path", request.plan.source_path},
                {"source_sha256", source_sha256},
                {"first_frame", first_frame},
                {"last_frame", last_frame},
                {"first_seconds", first_seconds},
                {"last_seconds", last_seconds},
                {"pictures", pictures},
                {"output_path", output_path},
                {"sha256", output_sha256},
                {"size", output_size},
                {"log_path", log_path},
                {"log_sha256", log_sha256},
                {"targets_hidden", targets_hidden},
                {"targets_shown", targets_shown},
                {"regions", regions},
                {"methods", std::move(methods)}};
}

RedactionExportResult export_redacted_clip(const RedactionExportRequest &request,
                                           const RedactionProgress &progress, std::stop_token stop)
{
    try {
        return run(request, progress, stop);
    } catch (const std::exception &e) {
        logger()->error("Redacted copy failed: {}", e.what());
        // Built anew because the one inside `run` is gone after the exception. `cancelled` is not
        // set, so this reads as a failure and not as a stop.
        RedactionExportResult result;
        result.output_path = request.output_path;
        result.error = std::string("Redacted copy failed: ") + e.what();
        return result;
    }
}

} // namespace casemire
