#pragma once

// What the case log says happened to a case, read into plain records for the case report and the
// disclosure package. One reader for every producer of these records and every form they had:
// fields added later (a clip's source range in seconds, the pictures that carry detections, a
// recorder's local time and zone, a partial download) are read when present and left absent
// otherwise, never guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/custody_log.h"
#include "core/json_format.h"

namespace casemire::disclosure {

// Where a record sits in the log: what the report cites for it.
struct RecordRef
{
    std::int64_t seq = 0;
    std::string time; // UTC, as recorded
    std::string user;
    std::string line_sha256;
};

// A video's fingerprint as the log last recorded it.
struct SourceFingerprint
{
    RecordRef record;
    std::string action; // video_added, video_fingerprinted, recorder_import
    std::string video_id;
    std::string path;
    std::int64_t size = -1;
    std::string mtime;
    std::string sha256;
    std::string source; // "file dialog", "drop", "recorder import", ... (empty when not said)
};

// A range of a recorder's footage: on the recorder's wall clock (with its zone), and the same in
// UTC when the record gives it.
struct RecorderRange
{
    std::string start;
    std::string end;
    std::string zone;
    std::string start_utc;
    std::string end_utc;
    std::optional<double> seconds; // measured by the file's own frame index (covered range)

    bool empty() const { return start.empty() && end.empty(); }
};

// Footage fetched from a recorder, with what the recorder said about it.
struct Acquisition
{
    RecordRef record;
    std::string video_id; // empty when the file was not kept in the case
    std::string path;
    std::string device_kind;
    std::string device_address; // never with credentials
    std::string device_model;
    std::string device_serial;
    std::string device_firmware;
    std::string camera_name;
    std::string camera_id;
    RecorderRange asked;
    RecorderRange covered;
    std::optional<bool> partial;
    std::string partial_reason;
    std::optional<double> clock_offset_ms; // the recorder's clock minus this computer's
    std::string offset_source;             // how the offset was measured
    std::string device_zone;               // the recorder's zone, when it named one
    std::string stream_end;                // "whole", "cut", "unchecked"
    std::string outcome;
    std::string error;
    std::int64_t bytes = -1;
    std::string sha256;
};

// One analysis run, made here or imported from the headless analyzer.
struct AnalysisRunEntry
{
    RecordRef record;
    bool imported = false;
    std::string video_id;
    std::string path;
    std::string sha256; // of the video analysed
    Json analytics = Json::array();
    Json parameters = Json::object();
    std::optional<std::int64_t> threshold;
    std::optional<double> trigger_fps;
    Json polygons = Json::array();
    std::string detector_library;
    std::string model_sha256;
    std::optional<std::int64_t> first_frame;
    std::optional<std::int64_t> last_frame;
    std::optional<std::int64_t> frames_examined;
    std::optional<std::int64_t> events;
    std::optional<std::int64_t> events_stored;
    std::string outcome;
    std::string error;
    std::string result_file; // an imported run: the result it came from
    std::string result_sha256;
    // Events derived from a motion index (a new area or threshold asked without decoding the
    // video again): the index they came from.
    bool derived = false;
    std::string index_file;
    std::string index_sha256;
    std::optional<double> threshold_share;
};

// A clip, a still, a redacted copy or a mosaic of several cameras written from the footage.
struct ExportEntry
{
    enum class Kind { Clip, Still, Redacted, Mosaic };

    // One tile of a mosaic: the video it shows and the pictures it took from it.
    struct Tile
    {
        std::int64_t tile = 0;
        std::string camera;
        std::string video_id;
        std::string path;
        std::string sha256;
        std::optional<std::int64_t> first_frame;
        std::optional<std::int64_t> last_frame;
    };

    RecordRef record;
    Kind kind = Kind::Clip;
    std::string path;
    std::string sha256;
    std::int64_t size = -1;
    // Its provenance file: a still's sidecar, a redacted copy's redaction log.
    std::string sidecar;
    std::string sidecar_sha256;
    std::string video_id;
    std::string source_path;
    std::string source_sha256;
    // The pictures taken from the source, inclusive, and their file times when recorded.
    std::optional<std::int64_t> first_frame;
    std::optional<std::int64_t> last_frame;
    std::optional<double> start_seconds;
    std::optional<double> end_seconds;
    std::vector<std::int64_t> frames; // a still's stacked pictures
    std::vector<std::int64_t> detection_frames;
    std::string event_id;
    std::optional<std::int64_t> event_frame;
    // What was done to the pictures, in order: one short text per step.
    std::vector<std::string> steps;
    // A mosaic's range on the wall clock, in UTC, with the zone it was shown in, and its tiles.
    std::string start_utc;
    std::string end_utc;
    std::string zone;
    std::vector<Tile> tiles;
};

// What an export is, for headings and messages: "clip", "still", "redacted copy", "mosaic".
const char *export_kind_text(ExportEntry::Kind kind);

// An integrity verification as the log recorded it.
struct VerificationEntry
{
    RecordRef record;
    std::optional<std::int64_t> files;
    std::vector<std::pair<std::string, std::int64_t>> file_counts; // "unchanged" -> 3, ...
    std::string chain;
    std::optional<bool> chain_intact;
    // The log's head that the verification saw, when the record names it.
    std::optional<std::int64_t> head_records;
    std::string head_sha256;
    // The key that signed the verification's record, and every key the log's records were
    // signed with as the verification found them.
    std::string key_fingerprint;
    std::vector<std::string> signing_keys;
    std::string case_file; // how the case file compared with its last recorded save
};

// A save of the case file by the application.
struct CaseSave
{
    RecordRef record;
    std::string path;
    std::int64_t size = -1;
    std::string sha256;
};

// A report or a disclosure package made from the case.
struct OutputEntry
{
    RecordRef record;
    std::string action;
    std::vector<std::pair<std::string, std::string>> files; // path -> sha256
};

struct CaseHistory
{
    std::vector<SourceFingerprint> fingerprints; // in log order
    std::vector<Acquisition> acquisitions;
    std::vector<AnalysisRunEntry> runs;
    std::vector<ExportEntry> exports;
    std::vector<VerificationEntry> verifications;
    std::vector<OutputEntry> outputs;
    std::vector<CaseSave> saves;
    // Fingerprints of the keys that signed the log's records, in the order they first appear.
    std::vector<std::string> signing_keys;

    // The last fingerprint of a video: by id when the record names one, else by path.
    const SourceFingerprint *fingerprint_of(const std::string &video_id,
                                            const std::string &path) const;
    // The first fingerprint of a video (how it entered the case).
    const SourceFingerprint *first_fingerprint_of(const std::string &video_id,
                                                  const std::string &path) const;
    // The acquisition that brought a video into the case; null for a file added by hand.
    const Acquisition *acquisition_of(const std::string &video_id, const std::string &path) const;
    const VerificationEntry *last_verification() const;
    // The last save recorded of the case file at `path`; null when none is.
    const CaseSave *last_save_of(const std::string &path) const;
};

CaseHistory read_case_history(const std::vector<CustodyRecord> &records);

// A record's field as the readers take it: null when the object lacks it or holds null; a text,
// or empty when the field is missing or not a text.
const Json *member(const Json &object, const char *key);
std::string text(const Json &object, const char *key);

// A record's details as a reader sees them: "path: /cases/a.mp4; size: 1200; sha256: ...".
// Nested values are flattened with dots ("device.model"); texts are shown as they are.
std::string readable_details(const Json &details);
// The same, one line per top-level field: {"device", "kind: hikvision; model: DS-7608"}, ...
std::vector<std::pair<std::string, std::string>> readable_fields(const Json &details);

// A processing step as a sidecar or a record lists it ({"step": "upscale", "factor": 2}), as one
// line: "upscale (factor 2)".
std::string processing_step_text(const Json &step);

// "frame 12", "frames 10 to 250".
std::string frame_range_text(std::optional<std::int64_t> first, std::optional<std::int64_t> last);

} // namespace casemire::disclosure
