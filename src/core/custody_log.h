#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/examiner_key.h"
#include "core/fingerprint.h"
#include "core/json_format.h"

namespace casemire {

// The case log lives beside the case file: "<case>.vtvproj" + this suffix.
inline constexpr const char *CUSTODY_LOG_SUFFIX = ".custody.jsonl";
// The head kept beside the log: "<case>.vtvproj" + this suffix (see CustodyHead).
inline constexpr const char *CUSTODY_HEAD_SUFFIX = ".custody.head.json";
// The key of the case file's "settings" under which each save keeps the log's head.
inline constexpr const char *CASE_FILE_HEAD_KEY = "custody_head";
// The most one record may carry: its details are cut down to this (see CustodyLog::append), so
// that no record grows the log by megabytes or makes its end slow to read.
inline constexpr std::size_t MAX_RECORD_BYTES = 256 * 1024;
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
// The log compared with a head an examiner wrote down earlier.
inline constexpr const char *HEAD_COMPARED = "head_compared";
// The case file written by the application: its path, size and SHA-256, so that a change made
// to it outside the application is found.
inline constexpr const char *CASE_SAVED = "case_saved";
// Filled in by the features that do these things: an analysis run; a clip or still written
// (output path and its sha256, source sha256, frame range); footage fetched from a recorder
// (device, camera, asked range, bytes, and the file's path, size, mtime and sha256).
inline constexpr const char *ANALYSIS_RUN = "analysis_run";
// Events of a run made elsewhere (the headless analyzer) brought into the case.
inline constexpr const char *ANALYSIS_IMPORTED = "analysis_imported";
// Events derived from a motion index (a new area or threshold asked of an analysed video without
// decoding it): the index's path and SHA-256, the question and what it found.
inline constexpr const char *ANALYSIS_REQUERY = "analysis_requery";
inline constexpr const char *CLIP_EXPORTED = "clip_exported";
inline constexpr const char *STILL_EXPORTED = "still_exported";
inline constexpr const char *RECORDER_IMPORT = "recorder_import";
// A video's wall-clock start set or changed (source, offset, drift): it moves every corrected
// time shown for that video.
inline constexpr const char *VIDEO_CLOCK_SET = "video_clock_set";
// A mosaic of several cameras on one wall clock written (each source's sha256, range, offset).
inline constexpr const char *SYNC_CLIP_EXPORTED = "sync_clip_exported";
// A case report written (each file's path, size and sha256), and a disclosure package made (its
// folder, the manifest's sha256 and signing key, the files it holds, the archive when made).
inline constexpr const char *REPORT_EXPORTED = "report_exported";
inline constexpr const char *PACKAGE_EXPORTED = "package_exported";
// The settings that make firing pictures into incidents changed (minimum length, merge gap): every
// incident's start, end and duration follow from them.
inline constexpr const char *INCIDENT_SETTINGS_SET = "incident_settings_set";
// A redacted copy written for disclosure: the source's sha256 and range, the copy's and its
// redaction log's paths and sha256, the targets hidden and left visible.
inline constexpr const char *REDACTION_EXPORTED = "redaction_exported";
// A redacted still written: what it was made from, the image's and its redaction log's paths and
// sha256, the targets hidden and left visible.
inline constexpr const char *STILL_REDACTED = "still_redacted";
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
    // The signer's key fingerprint and the record's signature (raw bytes); empty on a record
    // written before records were signed.
    std::string key;
    std::string public_key; // raw, on the records that bring a key into the log
    std::string signature;
    std::string signed_text; // the bytes the signature covers
};

// Where a log ended at some moment: how many records it held and the SHA-256 of the last one's
// line. The log keeps one beside the case (written after each record), each save puts one into
// the case file, and an examiner may write one down: a log that later lost or changed records
// at its end no longer matches it. The one beside the case is signed by the examiner key that
// wrote it, so it cannot be moved back by someone without that key.
struct CustodyHead
{
    std::int64_t records = 0;
    std::string sha256{};
    std::int64_t log_bytes = -1; // the log's size just after that record; -1 when unknown
    std::string time{};
    std::string key{};        // fingerprint of the key that signed the head
    std::string public_key{}; // raw
    bool signature_valid = false;
    // The head as it was read, its signature included (what a save puts into the case file).
    Json source = Json::object();

    // "record 57, SHA-256 3f2a...": what an examiner writes down.
    std::string text() const;
    Json to_json() const;
    // A head as the head file or a case file holds it; absent when it is not one.
    static std::optional<CustodyHead> from_json(const Json &value);
    // A head as an examiner typed it: a record number and a 64-digit SHA-256, in any form
    // ("57 3f2a...", "record 57, SHA-256 3f2a..."). Absent when either is missing.
    static std::optional<CustodyHead> parse_text(std::string_view text);
};

// A head held against the log, and what came of it.
struct HeadCheck
{
    std::string source; // "the head beside the case", "the head in the case file", ...
    CustodyHead head;
    bool matches = false;
    int bad_line = 0; // the line that differs, or the first one lost; 0 when it matches
    std::string problem;
    std::int64_t later_records = 0; // records the log holds after the head's, when it matches

    // "matches record 57, the last one" / "matches record 57; 3 later records follow it" / the
    // problem.
    std::string describe() const;
};

// A key that signed records of the log.
struct SignerKey
{
    std::string fingerprint;
    std::string public_key; // raw
    int first_line = 0;
    int last_line = 0;
    int records = 0;
    std::vector<std::string> users;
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
    // Bytes of the log read to find its end: small whatever the length of its last line, once
    // the head beside it matches the file.
    std::int64_t tail_bytes_read = 0;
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
    // The last record is whole but its line break is missing (a write cut just before it, or a
    // byte removed); it is part of the chain, and the next record written ends its line first.
    bool last_line_break_missing = false;

    // Records before the first signed one, written before records were signed: their chain is
    // checked, but someone without the key could have computed it again.
    int unsigned_records = 0;
    std::vector<SignerKey> keys;
    // A user whose records are signed by another key from a line on (a new computer, a lost
    // key folder, or records signed again by someone else): "line 41: alice ...".
    std::vector<std::string> key_changes;
    // The log's own head: its last record.
    CustodyHead head;
    // Each head held against the log: the one beside the case and those given to verify().
    std::vector<HeadCheck> heads;

    bool intact() const { return status == Status::Intact; }
    // Intact, every record signed (or only an early part written before signing), no change of
    // key by a user, and no interrupted line at the end.
    bool all_clear() const;
    // "intact (12 records)", "broken at line 4: ...", "no case log", ...
    std::string describe() const;
};

// The append-only, hash-chained log of what happened to a case and its evidence, one JSON object
// per line. Every record carries its number, the UTC time, the user, the application version,
// the SHA-256 of the previous line and the fingerprint of the examiner key that signed it, and
// ends in that key's Ed25519 signature of everything before it, so an edited, removed or
// reordered line breaks the chain, and a chain computed again without the key does not verify.
// A record that brings a key into the log carries its public key. After each record the log's
// head (count and last hash, signed) is written beside it, so that records lost or changed at the
// end are found too.
//
// Writing appends one line and flushes it to disk before returning; earlier lines are never
// rewritten. Appends from several threads or processes are serialised by a lock on the file.
// A crash can lose only the record being written: its fragment is detected and removed (and
// noted) by the next append; a whole record is never removed. Cheap to construct; holds the path
// and the key.
class CustodyLog
{
public:
    // `key` signs the records; null takes the examiner key of the user (ExaminerKey::for_user),
    // loaded or created at the first append.
    explicit CustodyLog(std::string log_path, std::shared_ptr<const ExaminerKey> key = nullptr);

    // The log of the case file at `project_path`.
    static CustodyLog for_project(const std::string &project_path);
    static std::string log_path_for(const std::string &project_path);

    const std::string &path() const { return path_; }
    // The head file beside the log.
    std::string head_path() const;
    bool exists() const;

    // Appends one record: {"seq", "time", "user", "app_version", "action", "details", "prev",
    // "key", ["public_key",] "sig"}. `details` must be a JSON object; what it holds beyond
    // MAX_VALUE_DEPTH levels, or beyond MAX_RECORD_BYTES in all, is replaced by a note with the
    // size and SHA-256 of what was left out. Creates the log when it does not exist yet. Fails
    // (writing nothing) when the examiner key cannot be loaded.
    AppendResult append(std::string_view action, const Json &details = Json::object()) const;

    // The head beside the log (signature checked); absent when there is none that reads.
    std::optional<CustodyHead> read_head() const;

    // Every complete line that reads as a record, in file order; others are skipped (verify()
    // says where they are). Empty when there is no log.
    std::vector<CustodyRecord> read() const;

    // Checks every line, its signature and the chain between them, then the head beside the log
    // and each of `heads` (source and head) against the lines; names the first line that fails.
    // A given head that carries a signature (the case file's copy) must verify as well.
    ChainReport verify(const std::vector<std::pair<std::string, CustodyHead>> &heads = {}) const;
    // Holds one head against the log as it is now.
    HeadCheck compare_head(const std::string &source, const CustodyHead &head) const;

    // Removes what a write of the head killed mid-way left beside the log.
    void remove_stale_files() const;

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

    // The log's bytes and its head file's (empty when there is none), read together under the
    // log's lock, so that no record lands between the two: a copy of the log that its head
    // describes. Absent, and the reason in `error`, when the log cannot be read.
    struct Snapshot
    {
        std::string log;
        std::string head;
    };
    std::optional<Snapshot> snapshot(std::string *error = nullptr) const;

    // The identity stamped on records.
    static std::string current_user();
    static std::string app_version();

    // The key that signs this log's records (loading or creating it); null and `error` when
    // it cannot be had.
    std::shared_ptr<const ExaminerKey> signing_key(std::string *error = nullptr) const;

private:
    std::string path_;
    std::shared_ptr<const ExaminerKey> key_;
};

} // namespace casemire
