/*
 * Turns the custody log's records into the typed lists of a CaseHistory, and record details into
 * readable text. read_case_history walks the records once and picks a reader by action; the
 * readers pull fields from the JSON through small accessors that treat a missing, null or mistyped
 * value as absent. read_redaction and read_mosaic start from read_export, and read_requery from
 * read_run, then replace what their records say differently. The lists are only appended to, so
 * they keep the order of the records passed in, and the lookups depend on that to find the first
 * or the latest entry.
 */
#include "disclosure/case_history.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace casemire::disclosure {

// The pointer leads into `object` itself, so it must not outlive it: don't pass a temporary and
// keep the result. JSON null counts as absent, which leaves callers a single null check.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Numbers and booleans are not converted. A caller can't tell a missing text from an empty one, so
// the fallbacks in the readers test empty() alone.
std::string text(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

namespace {

// The first of several names a field had in the forms a record took.
std::string text_of_any(const Json &object, std::initializer_list<const char *> keys)
{
    // The order of the keys is their precedence. An empty text under an earlier name does not end
    // the search, so {"output_path": "", "path": "/a.mp4"} still gives "/a.mp4".
    for (const char *key : keys)
        if (std::string found = text(object, key); !found.empty())
            return found;
    return {};
}

// Some numbers may be stored as floating point; these are rounded to the nearest integer, halves
// away from zero: 12.5 gives 13. A number written as text, "12", counts as absent.
std::optional<std::int64_t> integer(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer())
        return v->get<std::int64_t>();
    // The finite check has to come before llround, whose result is unspecified for a NaN or an
    // infinity.
    if (v->is_number_float() && std::isfinite(v->get<double>()))
        return static_cast<std::int64_t>(std::llround(v->get<double>()));
    return std::nullopt;
}

// Integers are accepted too, so 25 reads as 25.0. A result that is present is a finite number, and
// callers can format it without another check.
std::optional<double> real(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v || !v->is_number())
        return std::nullopt;
    const double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// Three answers: true, false and not said. Callers that care about the difference, such as the
// "imported" test in read_case_history, must compare with false and not negate the result. A 0 or
// a "false" text counts as not said.
std::optional<bool> boolean(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

// A pair [first, last] of picture numbers, or of seconds.
template<typename T>
std::optional<std::pair<T, T>> pair_of(const Json *v)
{
    // Exactly two numbers, or nothing: there is no half-filled pair. The order is not checked, so
    // [9, 3] comes back as it stands, and with an integer T a fraction is cut off, where integer()
    // would round it.
    if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_number() || !(*v)[1].is_number())
        return std::nullopt;
    return std::pair<T, T>((*v)[0].get<T>(), (*v)[1].get<T>());
}

// Items that are not integers are skipped, so the result can be shorter than the array and
// positions need not correspond: [10, "x", 14] gives 10 and 14.
std::vector<std::int64_t> integers(const Json *v)
{
    std::vector<std::int64_t> out;
    if (!v || !v->is_array())
        return out;
    for (const Json &item : *v)
        if (item.is_number_integer())
            out.push_back(item.get<std::int64_t>());
    return out;
}

// Filled by position: the order here must follow the order of the members in RecordRef. Time, user
// and hash are all texts, so swapping two of them there would still compile.
RecordRef ref_of(const CustodyRecord &record)
{
    return {record.seq, record.time, record.user, record.line_sha256};
}

// When both sides have an id, the ids alone decide, even if the paths are equal: "v1" and "v2" at
// /a.mp4 are two videos. Paths count only when one side lacks an id, and an empty path matches
// nothing, so entries with neither id nor path are not taken for one another.
bool same_video(const std::string &id, const std::string &path, const std::string &record_id,
                const std::string &record_path)
{
    if (!id.empty() && !record_id.empty())
        return id == record_id;
    return !path.empty() && path == record_path;
}

} // namespace

// A step that is already a text passes through unchanged, and any other value that is not an
// object is shown as its JSON.
std::string processing_step_text(const Json &step)
{
    if (step.is_string())
        return step.get<std::string>();
    if (!step.is_object())
        return step.dump();
    std::string name = text_of_any(step, {"step", "name", "operation"});
    std::string settings;
    // Whatever is not a name key becomes a setting, joined with commas: a step "crop" with
    // "height" 90 and "width" 160 reads "crop (height 90, width 160)". All three name keys are
    // skipped here, not only the one that supplied the name.
    for (const auto &[key, value] : step.items()) {
        if (key == "step" || key == "name" || key == "operation")
            continue;
        settings += fmt::format("{}{} {}", settings.empty() ? "" : ", ", key,
                                value.is_string() ? value.get<std::string>() : value.dump());
    }
    // Without a name the settings stand alone, without brackets: {"factor": 2} gives "factor 2",
    // and an empty object gives an empty text.
    if (name.empty())
        return settings;
    return settings.empty() ? name : name + " (" + settings + ")";
}

const char *export_kind_text(ExportEntry::Kind kind)
{
    switch (kind) {
    case ExportEntry::Kind::Clip:
        return "clip";
    case ExportEntry::Kind::Still:
        return "still";
    case ExportEntry::Kind::Redacted:
        return "redacted copy";
    case ExportEntry::Kind::Mosaic:
        return "mosaic";
    }
    // Reached only for a value outside the enumerators. With no default label in the switch, a
    // compiler can still warn when a new Kind lacks its case.
    return "export";
}

namespace {

// The common part of all four kinds of export. Fields a record lacks keep their empty defaults,
// which is what lets read_redaction and read_mosaic call this first and then replace only some of
// them.
ExportEntry read_export(const CustodyRecord &record, ExportEntry::Kind kind)
{
    const Json &d = record.details;
    ExportEntry e;
    e.record = ref_of(record);
    e.kind = kind;
    e.path = text_of_any(d, {"output_path", "path"});
    e.sha256 = text(d, "sha256");
    // -1 stands for "not recorded", so that 0 can still mean an empty file.
    e.size = integer(d, "size").value_or(-1);
    e.sidecar = text_of_any(d, {"sidecar", "sidecar_path"});
    e.sidecar_sha256 = text(d, "sidecar_sha256");
    e.video_id = text(d, "video_id");
    e.source_path = text(d, "source_path");
    e.source_sha256 = text(d, "source_sha256");
    e.event_id = text(d, "event_id");
    e.event_frame = integer(d, "event_frame");

    // The source range: a "source_range" object ({"frames": [a, b], "seconds": [s, t]}) in the
    // records that carry both; first/last source frame, else the range asked, in older ones.
    if (const Json *range = member(d, "source_range"); range && range->is_object()) {
        // Pictures and seconds are read independently: a "source_range" with only one of them
        // leaves the other to the fallbacks below.
        if (const auto frames = pair_of<std::int64_t>(member(*range, "frames"))) {
            e.first_frame = frames->first;
            e.last_frame = frames->second;
        }
        if (const auto seconds = pair_of<double>(member(*range, "seconds"))) {
            e.start_seconds = seconds->first;
            e.end_seconds = seconds->second;
        }
    }
    // Tried in order, and only when "source_range" gave no pictures. Both ends come from the same
    // source, so the range is not pieced together from two forms.
    if (!e.first_frame) {
        const auto first = integer(d, "first_source_frame");
        const auto last = integer(d, "last_source_frame");
        // A negative number in either field rejects the pair. With first_source_frame -1 and a
        // "frame_range" of [100, 250], the range becomes 100 to 250.
        if (first && *first >= 0 && last && *last >= 0) {
            e.first_frame = first;
            e.last_frame = last;
        } else if (const auto range = pair_of<std::int64_t>(member(d, "frame_range"))) {
            e.first_frame = range->first;
            e.last_frame = range->second;
        } else if (integer(d, "start_frame") && integer(d, "end_frame")) {
            e.first_frame = integer(d, "start_frame");
            e.last_frame = integer(d, "end_frame");
        }
    }
    // Tests the start only, and then takes both ends from the flat fields; either may still end up
    // absent.
    if (!e.start_seconds) {
        e.start_seconds = real(d, "start_seconds");
        e.end_seconds = real(d, "end_seconds");
    }
    e.frames = integers(member(d, "frames"));
    e.detection_frames = integers(member(d, "detection_frames"));
    // An empty "detection_frames" leads to the other name just as a missing one does.
    if (e.detection_frames.empty())
        e.detection_frames = integers(member(d, "frames_with_detections"));

    // A "processing_steps" array is taken as complete even when it is empty; the text built from
    // settings is only for clips whose record has no such array.
    if (const Json *steps = member(d, "processing_steps"); steps && steps->is_array()) {
        for (const Json &step : *steps)
            e.steps.push_back(processing_step_text(step));
    } else if (kind == ExportEntry::Kind::Clip) {
        // Older clip records name the settings rather than list steps.
        const auto fps = real(d, "fps");
        const auto step = integer(d, "frame_step");
        const auto width = integer(d, "width");
        const auto height = integer(d, "height");
        // Grows by the settings that are present: 1280 by 720, fps 25 and frame_step 5 give
        // "encode H.264 MP4, 1280x720, 25.000 fps, every 5th picture". Width and height are shown
        // only together, and a frame_step of 1 is left out because no picture was skipped.
        std::string encode = "encode H.264 MP4";
        if (width && height)
            encode += fmt::format(", {}x{}", *width, *height);
        if (fps)
            encode += fmt::format(", {:.3f} fps", *fps);
        if (step && *step > 1)
            encode += fmt::format(", every {}th picture", *step);
        if (const std::string timing = text(d, "timing"); !timing.empty())
            encode += "; " + timing;
        // Pushed before the encode step because the steps are listed in the order they were
        // applied, and overlays are drawn into the pictures before these are encoded.
        if (const auto overlays = boolean(d, "overlays"); overlays && *overlays)
            e.steps.emplace_back(
                "overlays burned in (detections, file name, frame number and time)");
        e.steps.push_back(encode);
    }
    return e;
}

// A redacted copy: its range in pictures and seconds, its redaction log beside it, and what was
// hidden as its one processing step.
ExportEntry read_redaction(const CustodyRecord &record)
{
    const Json &d = record.details;
    // Must come first: the assignments below replace what it read, and calling it later would undo
    // them.
    ExportEntry e = read_export(record, ExportEntry::Kind::Redacted);
    // Replaced without a condition: the file beside a redacted copy is its log, so a record
    // without "log_path" leaves the sidecar empty, whatever read_export found.
    e.sidecar = text(d, "log_path");
    e.sidecar_sha256 = text(d, "log_sha256");
    const auto first = integer(d, "first_frame");
    const auto last = integer(d, "last_frame");
    // Replaces the range only with one that is whole and in order; otherwise the range read_export
    // found stays.
    if (first && last && *first >= 0 && *last >= *first) {
        e.first_frame = first;
        e.last_frame = last;
    }
    // Unlike the pictures, the seconds are replaced in any case: a record without these two fields
    // ends up with no times.
    e.start_seconds = real(d, "first_seconds");
    e.end_seconds = real(d, "last_seconds");
    // A set, so that a method used on several targets is named once, in sorted order: blur, box
    // and blur give "blur, box".
    std::set<std::string> methods;
    if (const Json *m = member(d, "methods"); m && m->is_object())
        for (const auto &[target, method] : m->items())
            if (method.is_string())
                methods.insert(method.get<std::string>());
    std::string list;
    for (const std::string &m : methods)
        list += (list.empty() ? "" : ", ") + m;
    const auto hidden = integer(d, "targets_hidden").value_or(0);
    const auto shown = integer(d, "targets_shown").value_or(0);
    // Two targets hidden by blur, 3 regions, 120 pictures and one target shown give "redact: 2
    // targets hidden (blur), 3 regions over 120 pictures; 1 target left visible". A missing count
    // of hidden targets reads as 0, while regions and pictures appear only when both are recorded.
    std::string step = fmt::format("redact: {} target{} hidden", hidden, hidden == 1 ? "" : "s");
    if (!list.empty())
        step += " (" + list + ")";
    const auto regions = integer(d, "regions");
    const auto pictures = integer(d, "pictures");
    if (regions && pictures)
        step += fmt::format(", {} region{} over {} picture{}", *regions, *regions == 1 ? "" : "s",
                            *pictures, *pictures == 1 ? "" : "s");
    if (shown > 0)
        step += fmt::format("; {} target{} left visible", shown, shown == 1 ? "" : "s");
    e.steps = {step};
    return e;
}

// A mosaic of several cameras on one wall clock: its range in UTC, each tile's video with its
// hash and pictures, and the grid it was composed into as its one step. Its "size" is the
// picture's width and height, not the file's bytes, which the record does not give.
ExportEntry read_mosaic(const CustodyRecord &record)
{
    const Json &d = record.details;
    ExportEntry e = read_export(record, ExportEntry::Kind::Mosaic);
    // "output_sha256" goes first, and "sha256", which read_export has already looked at, is the
    // fallback.
    e.sha256 = text_of_any(d, {"output_sha256", "sha256"});
    e.size = -1;
    if (const Json *range = member(d, "range"); range && range->is_object()) {
        e.start_utc = text(*range, "start_utc");
        e.end_utc = text(*range, "end_utc");
        e.zone = text(*range, "zone");
    }
    if (const Json *sources = member(d, "sources"); sources && sources->is_array())
        for (const Json &s : *sources) {
            if (!s.is_object())
                continue;
            ExportEntry::Tile t;
            // 0 also stands for a tile number the record does not give.
            t.tile = integer(s, "tile").value_or(0);
            // The camera may be recorded as a number or as a text; both end up as text, so 3 and
            // "3" look the same to the report.
            if (const auto camera = integer(s, "camera"))
                t.camera = std::to_string(*camera);
            else
                t.camera = text(s, "camera");
            t.video_id = text(s, "video_id");
            t.path = text(s, "path");
            t.sha256 = text(s, "sha256");
            const auto first = integer(s, "first_frame");
            const auto last = integer(s, "last_frame");
            // A tile has both ends of its range or neither: a missing, negative or reversed pair
            // leaves them absent.
            if (first && last && *first >= 0 && *last >= *first) {
                t.first_frame = first;
                t.last_frame = last;
            }
            e.tiles.push_back(std::move(t));
        }
    // Each part is added only when recorded. With all of them the step reads "compose a grid of 2
    // by 2, 1920x1080, 25.000 fps, 1500 pictures on one wall clock"; with none, "compose on one
    // wall clock".
    std::string step = "compose";
    if (const auto grid = pair_of<std::int64_t>(member(d, "grid")))
        step += fmt::format(" a grid of {} by {}", grid->first, grid->second);
    if (const auto size = pair_of<std::int64_t>(member(d, "size")))
        step += fmt::format(", {}x{}", size->first, size->second);
    if (const auto fps = real(d, "fps"))
        step += fmt::format(", {:.3f} fps", *fps);
    if (const auto pictures = integer(d, "pictures"))
        step += fmt::format(", {} pictures", *pictures);
    e.steps = {step + " on one wall clock"};
    return e;
}

// A range in the form of either generation of the record: {start, end} on the recorder's wall
// clock, to which later records add its zone and the same instants in UTC.
RecorderRange read_range(const Json *range)
{
    // Null and non-objects give an empty range, so callers can hand over the result of member()
    // unchecked.
    RecorderRange r;
    if (!range || !range->is_object())
        return r;
    r.start = text(*range, "start");
    r.end = text(*range, "end");
    r.zone = text(*range, "zone");
    r.start_utc = text(*range, "start_utc");
    r.end_utc = text(*range, "end_utc");
    r.seconds = real(*range, "seconds");
    return r;
}

Acquisition read_acquisition(const CustodyRecord &record)
{
    const Json &d = record.details;
    Acquisition a;
    a.record = ref_of(record);
    a.video_id = text(d, "video_id");
    a.path = text_of_any(d, {"path", "output_path"});
    if (const Json *device = member(d, "device"); device && device->is_object()) {
        a.device_kind = text(*device, "kind");
        a.device_address = text(*device, "address");
        a.device_model = text(*device, "model");
        a.device_serial = text(*device, "serial");
        a.device_firmware = text_of_any(*device, {"firmware", "firmware_version"});
    }
    if (const Json *camera = member(d, "camera"); camera && camera->is_object()) {
        a.camera_name = text(*camera, "name");
        a.camera_id = text(*camera, "id");
    }
    // Both ranges must be read before the zone fallback below, which borrows from them.
    a.asked = read_range(member(d, "asked"));
    a.covered = read_range(member(d, "covered"));
    if (const Json *clock = member(d, "clock"); clock && clock->is_object()) {
        a.device_zone = text(*clock, "zone");
        a.clock_offset_ms = real(*clock, "offset_ms");
        a.offset_source = text(*clock, "offset_source");
    }
    // Tests whether an offset is present, not its value: an offset of 0 in "clock" is a
    // measurement and is not replaced by the flat field.
    if (!a.clock_offset_ms)
        a.clock_offset_ms = real(d, "clock_offset_ms");
    // The clock's own zone wins, then that of the range asked, then that of the range covered; it
    // stays empty when none is named.
    if (a.device_zone.empty())
        a.device_zone = !a.asked.zone.empty() ? a.asked.zone : a.covered.zone;
    // Only the exact words "partial" and "complete" settle `partial`. With another outcome, or
    // none, it stays absent, which means unknown and not "complete".
    a.outcome = text(d, "outcome");
    a.partial_reason = text(d, "partial_reason");
    // Records that say "partial" in their outcome; older ones only knew complete downloads.
    if (a.outcome == "partial")
        a.partial = true;
    else if (a.outcome == "complete")
        a.partial = false;
    a.stream_end = text(d, "stream_end");
    a.error = text(d, "error");
    a.bytes = integer(d, "bytes").value_or(-1);
    a.sha256 = text(d, "sha256");
    return a;
}

// `imported` comes from the caller because the record's action tells it, not its details.
AnalysisRunEntry read_run(const CustodyRecord &record, bool imported)
{
    const Json &d = record.details;
    AnalysisRunEntry r;
    r.record = ref_of(record);
    r.imported = imported;
    r.video_id = text(d, "video_id");
    r.path = text(d, "path");
    r.sha256 = text(d, "sha256");
    // Copied as they are, whatever their JSON type. A missing or null field keeps the default of
    // the entry: an empty array for analytics and polygons, an empty object for parameters.
    if (const Json *a = member(d, "analytics"))
        r.analytics = *a;
    if (const Json *p = member(d, "parameters"))
        r.parameters = *p;
    r.threshold = integer(d, "threshold");
    r.trigger_fps = real(d, "trigger_fps");
    if (const Json *p = member(d, "polygons"))
        r.polygons = *p;
    r.detector_library = text(d, "detector_library");
    r.model_sha256 = text(d, "detector_model_sha256");
    if (const auto range = pair_of<std::int64_t>(member(d, "frame_range"))) {
        r.first_frame = range->first;
        r.last_frame = range->second;
    }
    // "frames_read" has precedence; "frames_examined" is looked at only when it is absent, so a
    // recorded 0 is kept.
    r.frames_examined = integer(d, "frames_read");
    if (!r.frames_examined)
        r.frames_examined = integer(d, "frames_examined");
    r.events = integer(d, "events");
    r.events_stored = integer(d, "events_stored");
    r.outcome = text(d, "outcome");
    r.error = text(d, "error");
    r.result_file = text(d, "result_path");
    r.result_sha256 = text(d, "result_sha256");
    return r;
}

// Events derived from a motion index: the analytic and parameters of the run that made the index,
// the areas and threshold asked, the pictures the index holds, and the index's hash.
AnalysisRunEntry read_requery(const CustodyRecord &record)
{
    const Json &d = record.details;
    // Reads the fields both kinds of record share; the lines below then fill gaps or replace
    // values, so they have to follow it.
    AnalysisRunEntry r = read_run(record, false);
    r.derived = true;
    // Wraps the single name in an array, so that consumers find the same shape as in other runs:
    // "motion" becomes ["motion"].
    if (const std::string analytic = text(d, "analytic"); !analytic.empty())
        r.analytics = Json::array({analytic});
    if (const Json *areas = member(d, "areas"))
        r.polygons = *areas;
    // A "threshold" already read by read_run is kept; "threshold_pixels" only fills the gap.
    if (!r.threshold)
        r.threshold = integer(d, "threshold_pixels");
    r.threshold_share = real(d, "threshold_share");
    if (!r.frames_examined)
        r.frames_examined = integer(d, "pictures");
    // Supplied only when the record states no outcome of its own.
    if (r.outcome.empty())
        r.outcome = "derived from the motion index";
    r.index_file = text(d, "index_path");
    r.index_sha256 = text(d, "index_sha256");
    return r;
}

VerificationEntry read_verification(const CustodyRecord &record)
{
    const Json &d = record.details;
    VerificationEntry v;
    v.record = ref_of(record);
    v.files = integer(d, "files");
    // Fixes the order of the counts, and drops those that are zero: unchanged 3, changed 0 and
    // missing 1 leave two entries. A state that is not listed was therefore either zero or not
    // recorded.
    for (const char *state :
         {"unchanged", "changed", "missing", "not_yet_fingerprinted", "unreadable"})
        if (const auto n = integer(d, state); n && *n > 0)
            v.file_counts.emplace_back(state, *n);
    v.chain = text(d, "chain");
    v.chain_intact = boolean(d, "chain_intact");
    if (const Json *head = member(d, "head"); head && head->is_object()) {
        v.head_records = integer(*head, "records");
        v.head_sha256 = text(*head, "sha256");
    }
    // Taken from the record itself, while signing_keys comes from its details, so the two can
    // differ.
    v.key_fingerprint = record.key;
    if (const Json *keys = member(d, "signing_keys"); keys && keys->is_array())
        for (const Json &key : *keys)
            if (key.is_string())
                v.signing_keys.push_back(key.get<std::string>());
    v.case_file = text(d, "case_file");
    return v;
}

// Appends "key: value" pairs to `out`, which all levels of the recursion share; the separator
// depends on whether `out` is still empty, so callers must start with an empty text. With the
// prefix "device", {"model": "X", "ports": [80, 443]} adds "device.model: X; device.ports: [80,
// 443]".
void flatten(const std::string &prefix, const Json &value, std::string &out)
{
    const auto add = [&](const std::string &key, const std::string &shown) {
        out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", key, shown);
    };
    // Empty objects and arrays skip all the branches and reach the last line, where they show as
    // {} or []. Recursing into them would add nothing, and the field would vanish from the text.
    if (value.is_object() && !value.empty()) {
        for (const auto &[key, item] : value.items())
            flatten(prefix.empty() ? key : prefix + "." + key, item, out);
        return;
    }
    // An array of plain values stays on one line in brackets. One nested item is enough to send
    // the whole array to the numbered form below.
    if (value.is_array() && !value.empty() &&
        std::all_of(value.begin(), value.end(), [](const Json &v) { return v.is_primitive(); })) {
        std::string list;
        for (const Json &item : value)
            list += (list.empty() ? "" : ", ") +
                    (item.is_string() ? item.get<std::string>() : item.dump());
        add(prefix, "[" + list + "]");
        return;
    }
    if (value.is_array() && !value.empty()) {
        // Items are numbered from 1 for the reader: the first item's path under "files" becomes
        // "files[1].path".
        for (std::size_t i = 0; i < value.size(); ++i)
            flatten(fmt::format("{}[{}]", prefix, i + 1), value[i], out);
        return;
    }
    add(prefix, value.is_string() ? value.get<std::string>() : value.dump());
}

} // namespace

// ---- CaseHistory ------------------------------------------------------------------------------

const SourceFingerprint *CaseHistory::fingerprint_of(const std::string &video_id,
                                                     const std::string &path) const
{
    // Walks from the back, so a video fingerprinted again yields its newest entry. The pointer
    // leads into the vector and is invalid once the vector grows.
    for (auto it = fingerprints.rbegin(); it != fingerprints.rend(); ++it)
        if (same_video(video_id, path, it->video_id, it->path))
            return &*it;
    return nullptr;
}

const SourceFingerprint *CaseHistory::first_fingerprint_of(const std::string &video_id,
                                                           const std::string &path) const
{
    // Walks from the front, the counterpart of fingerprint_of: for a video with one fingerprint
    // both return the same entry.
    for (const SourceFingerprint &f : fingerprints)
        if (same_video(video_id, path, f.video_id, f.path))
            return &f;
    return nullptr;
}

const Acquisition *CaseHistory::acquisition_of(const std::string &video_id,
                                               const std::string &path) const
{
    // A video acquired more than once yields the latest acquisition. The list also holds downloads
    // that were not kept, so a match by path can be one of those.
    for (auto it = acquisitions.rbegin(); it != acquisitions.rend(); ++it)
        if (same_video(video_id, path, it->video_id, it->path))
            return &*it;
    return nullptr;
}

const VerificationEntry *CaseHistory::last_verification() const
{
    return verifications.empty() ? nullptr : &verifications.back();
}

const CaseSave *CaseHistory::last_save_of(const std::string &path) const
{
    // Paths are compared as texts, so another spelling of the same file does not match.
    for (auto it = saves.rbegin(); it != saves.rend(); ++it)
        if (it->path == path)
            return &*it;
    return nullptr;
}

// Expects the records in log order and does not sort them by seq or time. An action without a
// branch below adds no entry.
CaseHistory read_case_history(const std::vector<CustodyRecord> &records)
{
    namespace a = custody_action;
    CaseHistory h;
    for (const CustodyRecord &record : records) {
        const std::string &action = record.action;
        const Json &d = record.details;
        // Runs before the action is looked at, so the key of a record that yields no entry is
        // still listed. The search keeps each key once, at its first appearance.
        if (!record.key.empty() && std::find(h.signing_keys.begin(), h.signing_keys.end(),
                                             record.key) == h.signing_keys.end())
            h.signing_keys.push_back(record.key);
        // A recorder import can yield two entries: an acquisition, and a fingerprint when the file
        // has a hash and was kept. The acquisition is pushed before the `continue`, so a download
        // that failed or was not kept still shows in the history.
        if (action == a::VIDEO_ADDED || action == a::VIDEO_FINGERPRINTED ||
            action == a::RECORDER_IMPORT) {
            const std::string sha = text(d, "sha256");
            if (action == a::RECORDER_IMPORT)
                h.acquisitions.push_back(read_acquisition(record));
            // An acquisition of a file that was not kept fingerprints nothing in the case.
            if (sha.empty() || (action == a::RECORDER_IMPORT && boolean(d, "imported") == false))
                continue;
            // An import whose record does not say whether the file was kept also gets here: only
            // an explicit "imported": false is turned away.
            SourceFingerprint f;
            f.record = ref_of(record);
            f.action = action;
            f.video_id = text(d, "video_id");
            f.path = text(d, "path");
            f.size = integer(d, "size").value_or(-1);
            f.mtime = text(d, "mtime");
            f.sha256 = sha;
            f.source = action == a::RECORDER_IMPORT ? "recorder import" : text(d, "source");
            h.fingerprints.push_back(std::move(f));
        } else if (action == a::ANALYSIS_RUN || action == a::ANALYSIS_IMPORTED) {
            // Runs made here, imported runs and requeries share one list, so their order relative
            // to each other is kept.
            h.runs.push_back(read_run(record, action == a::ANALYSIS_IMPORTED));
        } else if (action == a::ANALYSIS_REQUERY) {
            h.runs.push_back(read_requery(record));
        } else if (action == a::CLIP_EXPORTED) {
            h.exports.push_back(read_export(record, ExportEntry::Kind::Clip));
        } else if (action == a::STILL_EXPORTED) {
            h.exports.push_back(read_export(record, ExportEntry::Kind::Still));
        } else if (action == a::REDACTION_EXPORTED || action == a::STILL_REDACTED) {
            h.exports.push_back(read_redaction(record));
        } else if (action == a::SYNC_CLIP_EXPORTED) {
            h.exports.push_back(read_mosaic(record));
        } else if (action == a::INTEGRITY_VERIFIED) {
            h.verifications.push_back(read_verification(record));
        } else if (action == a::CASE_SAVED) {
            CaseSave save;
            save.record = ref_of(record);
            save.path = text(d, "path");
            save.size = integer(d, "size").value_or(-1);
            save.sha256 = text(d, "sha256");
            h.saves.push_back(std::move(save));
        } else if (action == a::REPORT_EXPORTED || action == a::PACKAGE_EXPORTED) {
            OutputEntry o;
            o.record = ref_of(record);
            o.action = action;
            // An item that is not an object gives a pair of empty texts, because text() accepts
            // any value; the number of pairs matches the array.
            if (const Json *files = member(d, "files"); files && files->is_array())
                for (const Json &f : *files)
                    o.files.emplace_back(text(f, "path"), text(f, "sha256"));
            h.outputs.push_back(std::move(o));
        }
    }
    return h;
}

std::string readable_details(const Json &details)
{
    std::string out;
    // Details that are not an object give an empty text.
    if (details.is_object())
        for (const auto &[key, value] : details.items())
            flatten(key, value, out);
    return out;
}

std::vector<std::pair<std::string, std::string>> readable_fields(const Json &details)
{
    std::vector<std::pair<std::string, std::string>> fields;
    if (!details.is_object())
        return fields;
    for (const auto &[key, value] : details.items()) {
        std::string text;
        // The field's name is already the first half of the pair, so flattening starts from the
        // inner keys: "model: X" and not "device.model: X".
        if (value.is_object() && !value.empty()) {
            for (const auto &[inner, item] : value.items())
                flatten(inner, item, text);
        } else {
            // With no prefix a plain value comes out as ": 1200", and the leading ": " is cut
            // below. An array of objects starts with "[1]." instead and keeps its labels.
            flatten("", value, text);
            // A plain value needs no name of its own: "": "x" reads as "x".
            if (text.rfind(": ", 0) == 0)
                text.erase(0, 2);
        }
        fields.emplace_back(key, std::move(text));
    }
    return fields;
}

std::string frame_range_text(std::optional<std::int64_t> first, std::optional<std::int64_t> last)
{
    // Without a first frame the range counts as not recorded, even if a last one is given.
    if (!first)
        return "not recorded";
    // The test of `last` must come before it is dereferenced. A range of 12 to 12 reads "frame
    // 12", as does a 12 with no last frame.
    if (!last || *last == *first)
        return fmt::format("frame {}", *first);
    return fmt::format("frames {} to {}", *first, *last);
}

} // namespace casemire::disclosure
