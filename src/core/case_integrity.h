#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/case_properties.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/project.h"

namespace casemire {

// What the checks need of a video: a copy, so a worker never touches the case.
struct VideoRef
{
    std::string video_id;
    std::string name;
    std::string path;
};

VideoRef video_ref(const VideoFile &video);
std::vector<VideoRef> video_refs(const Project &project);

enum class FileState { Unchanged, Changed, Missing, NotFingerprinted, Unreadable };

// "unchanged", "changed", "missing", "not yet fingerprinted", "unreadable".
const char *file_state_text(FileState state);

// One video against its last fingerprint.
struct FileCheck
{
    VideoRef video;
    FileState state = FileState::NotFingerprinted;
    std::optional<FileFingerprint> reference; // the last fingerprint on record
    std::optional<FileStat> found;            // absent when the file is missing
    std::string found_sha256;                 // only when the file was hashed
    std::string note;                         // a detail worth showing, or why it was unreadable
};

// The cheap check made when a case opens: size and modification time against the last
// fingerprint, no hashing. A video without a fingerprint is NotFingerprinted whatever its file.
std::vector<FileCheck> check_files(const std::vector<CustodyRecord> &records,
                                   const std::vector<VideoRef> &videos);

// Details of a record that fingerprints a video (path, size, mtime, sha256 and who it is).
Json fingerprint_details(const VideoRef &video, const FileFingerprint &fingerprint);

// Appends "file_changed" or "file_missing" for each check that found one, unless the log's
// latest word on that video already says the same (so reopening a case with a file still
// missing does not add a record each time). `detected_by` names the occasion ("case_opened",
// "verification"). Returns the number of records written; a failure to write goes to `error`.
int record_file_problems(const CustodyLog &log, const std::vector<CustodyRecord> &records,
                         const std::vector<FileCheck> &checks, std::string_view detected_by,
                         std::string *error = nullptr);

// Removes what clip exports killed mid-way left (atomic_file.h, remove_stale_part_files) in the
// case's own folders: the case file's folder and every folder the log records a clip exported
// to. Returns how many files were removed.
int remove_stale_exports(const std::string &case_path, const std::vector<CustodyRecord> &records);

// Puts the head of the case log into the case's "settings" (CASE_FILE_HEAD_KEY) before a save
// to `log_case_path`'s log, so the case file carries an anchor of the log as it was at that save.
// Nothing is put there while the case has no log yet.
void put_log_head(Project &project, const std::string &log_case_path);

// The details of the "case_saved" record of a save just made to `path`: the file's path, size and
// SHA-256 (as the save wrote it) and the log head it carries. `how` names the command ("save",
// "auto_save", "save_as", "created").
Json case_saved_details(const Project &project, const std::string &path, std::string_view how);

// The case file against the last save the log records of it.
struct CaseFileCheck
{
    enum class State { AsSaved, Changed, NotRecorded, Missing };

    State state = State::NotRecorded;
    int record_line = 0; // the "case_saved" record compared with
    std::string saved_at;
    std::string recorded_sha256;
    std::string found_sha256;
    std::int64_t found_size = -1;

    // "as last saved by the application (record 41, 2025-...)", ...
    std::string describe() const;
};

struct IntegrityRequest
{
    std::string case_name;
    std::string case_path; // the case file; its log is beside it
    std::vector<VideoRef> videos;
    // A head of the log an examiner wrote down earlier, held against the log as well.
    std::optional<CustodyHead> written_head{};
    // Shown at the head of the report.
    CaseProperties case_properties{};
    // Whether the findings go into the case log. A window that has the case open read-only
    // (another holds it) verifies without writing into the other's log.
    bool record_findings = true;
};

// How a head given by the examiner is named in reports.
inline constexpr const char *WRITTEN_HEAD_SOURCE = "the head written down earlier";
inline constexpr const char *CASE_FILE_HEAD_SOURCE = "the head in the case file";

struct IntegrityReport
{
    std::string case_name;
    CaseProperties case_properties;
    std::string case_path;
    std::string log_path;
    std::string verified_at; // UTC
    std::string user;
    std::string app_version;
    ChainReport chain;
    CaseFileCheck case_file;
    std::vector<FileCheck> files;
    // The fingerprint of this computer's examiner key (the key the verification's own record is
    // signed with); empty when it cannot be had.
    std::string examiner_key;
    bool cancelled = false;
    // False when the findings were not written into the case log (see record_findings).
    bool recorded = true;

    int count(FileState state) const;
    // The chain is intact and fully signed, every head matches, the case file is as last saved,
    // and every file is as fingerprinted.
    bool all_clear() const;
    // Adds a head held against the log after the verification (one written down earlier).
    void add_head_check(const HeadCheck &check);
    // "3 files: 2 unchanged, 1 changed; case log intact (12 records)"
    std::string summary() const;
    std::string to_text() const;
    // A standalone HTML page (UTF-8), every text from the case escaped.
    std::string to_html() const;
};

// Called with the file being hashed (0-based, of `file_count`) and the bytes hashed so far of
// all files' bytes.
using VerifyProgress =
    std::function<void(int file_index, int file_count, std::int64_t done, std::int64_t total)>;

// Checks the case log's chain and re-hashes every video against its last fingerprint. Runs on
// the caller's thread (call it from a worker); returns with `cancelled` set soon after `stop`
// is requested. Writes nothing: record_verification() does that on the owner's side.
IntegrityReport verify_case_integrity(const IntegrityRequest &request, std::stop_token stop = {},
                                      const VerifyProgress &progress = {});

// Writes what a finished verification found into the log: changed and missing files (as
// record_file_problems), a first fingerprint for files that had none, a fresh one for files
// whose content proved unchanged although their times changed, and one "integrity_verified"
// record with the totals. Returns the number of records written.
int record_verification(const CustodyLog &log, const IntegrityReport &report,
                        std::string *error = nullptr);

} // namespace casemire
