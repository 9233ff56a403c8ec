#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fingerprint.h"
#include "core/json_format.h"

namespace casemire {

// The case log lives beside the case file: "<case>.vtvproj" + this suffix.
inline constexpr const char *CUSTODY_LOG_SUFFIX = ".custody.jsonl";
// The "prev" of the first record: there is no line before it.
inline constexpr const char *CUSTODY_GENESIS_HASH =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The actions recorded in the case log. Records that describe a video carry "video_id" and
// "path" in their details; records that fingerprint one also carry "size", "mtime" and "sha256".
namespace custody_action {
inline constexpr const char *CASE_CREATED = "case_created";
inline constexpr const char *CASE_SAVED_AS = "case_saved_as";
// A video entered the case (dialog, drop) and was hashed.
inline constexpr const char *VIDEO_ADDED = "video_added";
// A video was hashed later than its arrival: a case made before fingerprints were taken, a
// hash that did not finish before the case closed, or a file whose times changed while its
// content was verified to be the same.
inline constexpr const char *VIDEO_FINGERPRINTED = "video_fingerprinted";
inline constexpr const char *VIDEO_REMOVED = "video_removed";
inline constexpr const char *FILE_CHANGED = "file_changed";
inline constexpr const char *FILE_MISSING = "file_missing";
inline constexpr const char *INTEGRITY_VERIFIED = "integrity_verified";
// Filled in by the features that do these things: an analysis run; a clip or still written
// (output path and its sha256, source sha256, frame range); footage fetched from a recorder
// (device, camera, asked range, bytes, and the file's path, size, mtime and sha256).
inline constexpr const char *ANALYSIS_RUN = "analysis_run";
// Events of a run made elsewhere (the headless analyzer) brought into the case.
inline constexpr const char *ANALYSIS_IMPORTED = "analysis_imported";
inline constexpr const char *CLIP_EXPORTED = "clip_exported";
inline constexpr const char *STILL_EXPORTED = "still_exported";
inline constexpr const char *RECORDER_IMPORT = "recorder_import";
// A case report written (each file's path, size and sha256), and a disclosure package made (its
// folder, the manifest's sha256 and signing key, the files it holds, the archive when made).
inline constexpr const char *REPORT_EXPORTED = "report_exported";
inline constexpr const char *PACKAGE_EXPORTED = "package_exported";
} // namespace custody_action

// One line of the log as read back.
struct CustodyRecord
{
    int line = 0; // 1-based line number in the file
    std::int64_t seq = 0;
    std::string time;
    std::string user;
    std::string app_version;
    std::string action;
    Json details = Json::object();
    std::string prev;
    std::string line_sha256; // hash of this line's bytes, the next record's "prev"
};

struct AppendResult
{
    bool ok = false;
    std::string error; // why nothing (or nothing durable) was written
    std::int64_t seq = 0;
    std::string line_sha256;
    // Bytes of a record cut short by an earlier crash that were removed before this one was
    // written (also noted inside the new record).
    std::int64_t discarded_fragment_bytes = 0;
};

// What checking the hash chain found.
struct ChainReport
{
    enum class Status { Intact, Broken, NoLog, Unreadable };

    Status status = Status::NoLog;
    int records = 0;        // complete lines in the file
    int first_bad_line = 0; // 1-based; 0 unless Broken
    std::string problem;    // one sentence naming the line; empty when intact
    // The file ends in a line without its line break: a write interrupted by a crash. It is not
    // part of the chain and the next record written replaces it.
    bool incomplete_tail = false;
    std::int64_t incomplete_tail_bytes = 0;

    bool intact() const { return status == Status::Intact; }
    // "intact (12 records)", "broken at line 4: ...", "no case log", ...
    std::string describe() const;
};

// The append-only, hash-chained log of what happened to a case and its evidence, one JSON object
// per line. Every record carries its number, the UTC time, the user, the application version and
// the SHA-256 of the previous line, so an edited, removed or reordered line breaks the chain.
//
// Writing appends one line and flushes it to disk before returning; earlier lines are never
// rewritten. Appends from several threads or processes are serialised by a lock on the file.
// A crash can lose only the record being written: its fragment is detected and removed (and
// noted) by the next append. Cheap to construct; holds only the path.
class CustodyLog
{
public:
    explicit CustodyLog(std::string log_path);

    // The log of the case file at `project_path`.
    static CustodyLog for_project(const std::string &project_path);
    static std::string log_path_for(const std::string &project_path);

    const std::string &path() const { return path_; }
    bool exists() const;

    // Appends one record: {"seq", "time", "user", "app_version", "action", "details", "prev"}.
    // `details` must be a JSON object. Creates the log when it does not exist yet.
    AppendResult append(std::string_view action, const Json &details = Json::object()) const;

    // Every complete line that reads as a record, in file order; others are skipped (verify()
    // says where they are). Empty when there is no log.
    std::vector<CustodyRecord> read() const;

    // Checks every line and the chain between them; names the first line that fails.
    ChainReport verify() const;

    // The most recent fingerprint recorded for a video: matched by `video_id` when given, or by
    // its path. Absent when the video was never fingerprinted.
    std::optional<FileFingerprint> latest_fingerprint(const std::string &path,
                                                      const std::string &video_id = {}) const;
    static std::optional<FileFingerprint>
    latest_fingerprint_in(const std::vector<CustodyRecord> &records, const std::string &path,
                          const std::string &video_id = {});

    // Copies this log, byte for byte, to the log of `new_project_path` and appends a
    // "case_saved_as" record there; this log is left as it was. Nothing happens when this log
    // does not exist or already is that log. A log already at the target (a case file being
    // replaced) is kept under a ".superseded-<time>" name rather than overwritten. Returns an
    // empty text on success, else the reason.
    std::string carry_to(const std::string &new_project_path) const;

    // The identity stamped on records.
    static std::string current_user();
    static std::string app_version();

private:
    std::string path_;
};

} // namespace casemire
