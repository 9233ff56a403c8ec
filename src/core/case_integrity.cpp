/*
 * Compares the video files of a case, the case file and the custody log with what that log
 * recorded, and turns the outcome into log records and reports. check_files() is the quick
 * comparison by size and modification time; verify_case_integrity() reads and hashes the files.
 * Both only gather results: record_file_problems() and record_verification() append them to the
 * log afterwards. Saving feeds the same check, as put_log_head() places the log's head in the case
 * settings and case_saved_details() describes the saved file, which a later verification compares.
 * The IntegrityReport methods at the end work from the stored results and read no files.
 */
#include "core/case_integrity.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/html_text.h"
#include "core/identity.h"
#include "utils/logging.h"

namespace casemire {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("core.case_integrity");
    return l;
}

// Sets the order of the counts in summary() and the keys that record_verification() writes. A
// state added to the enum but not here would be missing from both.
constexpr std::array ALL_STATES = {FileState::Unchanged, FileState::Changed, FileState::Missing,
                                   FileState::NotFingerprinted, FileState::Unreadable};

// A missing key and a value that is not text both give an empty string, so callers treat them
// alike.
std::string text_of(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// When both sides have an id it alone decides, so a record still matches after the video's path
// has changed. The path is compared only if one side lacks an id.
bool is_about(const CustodyRecord &record, const VideoRef &video)
{
    const std::string id = text_of(record.details, "video_id");
    if (!id.empty() && !video.video_id.empty())
        return id == video.video_id;
    return text_of(record.details, "path") == video.path;
}

// The log's latest word on the state of a video's file: a fingerprint, or a problem found.
const CustodyRecord *latest_state_record(const std::vector<CustodyRecord> &records,
                                         const VideoRef &video)
{
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const std::string &a = it->action;
        // A record of adding, fingerprinting or importing counts only if it carries a hash, since
        // without one it says nothing about the file's state.
        const bool state =
            a == custody_action::FILE_CHANGED || a == custody_action::FILE_MISSING ||
            ((a == custody_action::VIDEO_ADDED || a == custody_action::VIDEO_FINGERPRINTED ||
              a == custody_action::RECORDER_IMPORT) &&
             !text_of(it->details, "sha256").empty());
        if (state && is_about(*it, video))
            return &*it;
    }
    return nullptr;
}

// already_recorded() reads these keys back from the log, so the two must keep the same names. A
// hash that was not taken is left out, not written as empty text.
Json stat_json(const FileStat &stat, const std::string &sha256 = {})
{
    Json out = Json::object();
    out["size"] = stat.size;
    out["mtime"] = stat.mtime;
    if (!sha256.empty())
        out["sha256"] = sha256;
    return out;
}

// is_about() finds a video's records again by the "video_id" and "path" written here.
Json video_json(const VideoRef &video)
{
    Json out = Json::object();
    out["video_id"] = video.video_id;
    out["name"] = video.name;
    out["path"] = video.path;
    return out;
}

// Whether `record` already reports `check` in the same form.
bool already_recorded(const CustodyRecord *record, const FileCheck &check)
{
    if (!record)
        return false;
    // A missing file has no size or hash to compare, so a latest record that says missing is
    // enough.
    if (check.state == FileState::Missing)
        return record->action == custody_action::FILE_MISSING;
    if (record->action != custody_action::FILE_CHANGED || !check.found)
        return false;
    const auto found = record->details.find("found");
    if (found == record->details.end() || !found->is_object())
        return false;
    const auto size = found->find("size");
    // The type is tested before the value is read, so a record of another form counts as different
    // and does not throw. If a quick check recorded a change and a verification then adds the
    // hash, that is new; a quick check after a hashed record of the same size and time is not.
    const bool same_stat = size != found->end() && size->is_number_integer() &&
                           size->get<std::int64_t>() == check.found->size &&
                           text_of(*found, "mtime") == check.found->mtime;
    // A hash found later adds something the earlier, cheaper record did not know.
    return same_stat &&
           (check.found_sha256.empty() || text_of(*found, "sha256") == check.found_sha256);
}

std::string signer_text(const SignerKey &key, const std::string &examiner_key)
{
    std::string users;
    for (const std::string &user : key.users)
        users += (users.empty() ? "" : ", ") + user;
    return fmt::format("{} ({}; {} record{}, lines {} to {}){}; public key {}", key.fingerprint,
                       users, key.records, key.records == 1 ? "" : "s", key.first_line,
                       key.last_line,
                       key.fingerprint == examiner_key ? ", this computer's examiner key" : "",
                       base64_encode(key.public_key));
}

std::string describe_stat(const FileStat &stat)
{
    return fmt::format("{} bytes, modified {}", stat.size, stat.mtime);
}

} // namespace

VideoRef video_ref(const VideoFile &video)
{
    return {video.id, video.name, video.path};
}

std::vector<VideoRef> video_refs(const Project &project)
{
    std::vector<VideoRef> refs;
    refs.reserve(project.videos.size());
    for (const VideoPtr &video : project.videos)
        refs.push_back(video_ref(*video));
    return refs;
}

// These texts also become keys in the log: record_verification() replaces the blanks, so "not yet
// fingerprinted" is written as not_yet_fingerprinted. Rewording one here renames that key in new
// records.
const char *file_state_text(FileState state)
{
    switch (state) {
    case FileState::Unchanged:
        return "unchanged";
    case FileState::Changed:
        return "changed";
    case FileState::Missing:
        return "missing";
    case FileState::NotFingerprinted:
        return "not yet fingerprinted";
    case FileState::Unreadable:
        return "unreadable";
    }
    // Reached only by a value outside the enum; with no default case above, compilers can warn
    // when a new state is not handled.
    return "unknown";
}

// Reads no file content. A file with the same bytes but a new modification time is reported as
// changed here, while verify_case_integrity() calls it unchanged. The results are in the order of
// `videos`, one for each.
std::vector<FileCheck> check_files(const std::vector<CustodyRecord> &records,
                                   const std::vector<VideoRef> &videos)
{
    std::vector<FileCheck> checks;
    checks.reserve(videos.size());
    for (const VideoRef &video : videos) {
        FileCheck check;
        check.video = video;
        check.reference = CustodyLog::latest_fingerprint_in(records, video.path, video.video_id);
        check.found = stat_file(video.path);
        // The missing reference is tested first, so a file that was never fingerprinted gets that
        // state even if it is not on disk. The last two branches may use both values because the
        // first two rule out empty ones.
        if (!check.reference)
            check.state = FileState::NotFingerprinted;
        else if (!check.found)
            check.state = FileState::Missing;
        else if (*check.found != check.reference->stat())
            check.state = FileState::Changed;
        else
            check.state = FileState::Unchanged;
        checks.push_back(std::move(check));
    }
    return checks;
}

// The hash under "sha256" is what makes latest_state_record() accept the record as a statement
// about the file.
Json fingerprint_details(const VideoRef &video, const FileFingerprint &fingerprint)
{
    Json details = video_json(video);
    details["size"] = fingerprint.size;
    details["mtime"] = fingerprint.mtime;
    details["sha256"] = fingerprint.sha256;
    return details;
}

// Returns how many records were appended. It stops at the first failed append, and the records
// written before it stay in the log. `error` may be null and is set only on failure.
int record_file_problems(const CustodyLog &log, const std::vector<CustodyRecord> &records,
                         const std::vector<FileCheck> &checks, std::string_view detected_by,
                         std::string *error)
{
    int written = 0;
    for (const FileCheck &check : checks) {
        // A file that is unreadable or has no fingerprint yet is not a recorded problem here; such
        // states show up in the counts of the verification record.
        if (check.state != FileState::Changed && check.state != FileState::Missing)
            continue;
        // Without this test, each check of a file that stays changed or missing would add the same
        // record again.
        if (already_recorded(latest_state_record(records, check.video), check))
            continue;
        Json details = video_json(check.video);
        details["detected_by"] = std::string(detected_by);
        // A verification can find a file missing that never had a fingerprint; the record then has
        // no "recorded" part.
        if (check.reference)
            details["recorded"] = stat_json(check.reference->stat(), check.reference->sha256);
        if (check.state == FileState::Changed && check.found)
            details["found"] = stat_json(*check.found, check.found_sha256);
        const char *action = check.state == FileState::Missing ? custody_action::FILE_MISSING
                                                               : custody_action::FILE_CHANGED;
        const AppendResult appended = log.append(action, details);
        if (!appended.ok) {
            if (error)
                *error = appended.error;
            return written;
        }
        ++written;
    }
    return written;
}

int remove_stale_exports(const std::string &case_path, const std::vector<CustodyRecord> &records)
{
    std::error_code ec;
    // The path is made absolute first, since a bare file name has an empty parent path. The set
    // starts with the case's own folder and has each folder once, however many clips went there.
    std::set<std::string> folders{fs::absolute(case_path, ec).parent_path().string()};
    for (const CustodyRecord &record : records)
        if (record.action == custody_action::CLIP_EXPORTED)
            if (const std::string output = text_of(record.details, "output_path"); !output.empty())
                folders.insert(fs::path(output).parent_path().string());
    int removed = 0;
    for (const std::string &folder : folders)
        removed += remove_stale_part_files(folder);
    if (removed > 0)
        logger()->info("Case {}: removed {} unfinished clip file(s) of exports that were cut short",
                       case_path, removed);
    return removed;
}

// Changes the settings in memory only, so it must run before the case is written for the head to
// reach the file. An empty path changes nothing.
void put_log_head(Project &project, const std::string &log_case_path)
{
    // Only a head whose signature holds: a bad one would be no anchor. Without one (a new case),
    // the head of an earlier save stays, an older anchor but still a true one.
    if (log_case_path.empty())
        return;
    const std::optional<CustodyHead> head = CustodyLog::for_project(log_case_path).read_head();
    if (head && head->signature_valid)
        project.settings[CASE_FILE_HEAD_KEY] = head->source;
}

// To be called after the save: size and modification time are read from the file on disk, while
// the hash is taken from the project and not computed here.
Json case_saved_details(const Project &project, const std::string &path, std::string_view how)
{
    std::error_code ec;
    Json details = Json::object();
    details["path"] = fs::absolute(path, ec).string();
    const auto stat = stat_file(path);
    // If the file cannot be examined, the keys are still written, with null values, so that the
    // record keeps its form.
    details["size"] = stat ? Json(stat->size) : Json();
    details["mtime"] = stat ? Json(stat->mtime) : Json();
    details["sha256"] = project.file_sha256;
    details["how"] = std::string(how);
    const auto head = project.settings.find(CASE_FILE_HEAD_KEY);
    // The head is parsed again and not copied as it stands, so a setting that does not parse as a
    // head is recorded as null.
    const auto parsed =
        head != project.settings.end() ? CustodyHead::from_json(*head) : std::nullopt;
    details["head_in_file"] = parsed ? parsed->to_json() : Json();
    // The incidents and tracks beside the case, as this save wrote them (or as they were read).
    if (!project.tracks_sha256.empty())
        details["tracks_file"] = {{"path", fs::absolute(tracks_file_path(path), ec).string()},
                                  {"sha256", project.tracks_sha256}};
    return details;
}

std::string CaseFileCheck::describe() const
{
    // Built before the switch but used only by the two states that rest on a save record; the
    // others have no line or time to name.
    const std::string record = "record " + std::to_string(record_line) + ", " + saved_at;
    switch (state) {
    case State::AsSaved:
        return "as last saved by the application (" + record + ")";
    case State::Changed:
        return "CHANGED since the application last saved it (" + record + "): SHA-256 recorded " +
               recorded_sha256 + ", found " + found_sha256;
    case State::Missing:
        return "missing or unreadable";
    case State::NotRecorded:
        break;
    }
    return "no save of it recorded in the case log yet";
}

namespace {

// The case file now, against the last save the log records; and the head it carries.
CaseFileCheck check_case_file(const std::string &case_path,
                              const std::vector<CustodyRecord> &records,
                              std::optional<CustodyHead> &head_in_file)
{
    CaseFileCheck check;
    std::string text;
    // Any failure to read ends the check as missing, which is why describe() says "missing or
    // unreadable".
    try {
        text = read_text_file(case_path);
    } catch (const std::exception &) {
        check.state = CaseFileCheck::State::Missing;
        return check;
    }
    // Hash and size come from the same text that is parsed below, so they describe one reading of
    // the file.
    check.found_sha256 = sha256_hex(text);
    check.found_size = static_cast<std::int64_t>(text.size());
    // Has its own try block so that a damaged case file still keeps its hash and is compared with
    // the last save. In that case head_in_file stays empty and no head from the file is checked.
    try {
        const Json data = parse_json(text);
        if (const auto settings = data.find("settings");
            settings != data.end() && settings->is_object())
            if (const auto head = settings->find(CASE_FILE_HEAD_KEY); head != settings->end())
                head_in_file = CustodyHead::from_json(*head);
    } catch (const std::exception &) {
        // Not readable as a case: its hash still says whether it is the file last saved.
    }
    // The newest save record decides alone; a file put back to an older saved state counts as
    // changed. If the log has no save, the loop leaves the state as it was.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->action != custody_action::CASE_SAVED)
            continue;
        check.record_line = it->line;
        check.saved_at = it->time;
        check.recorded_sha256 = text_of(it->details, "sha256");
        // A save record without a hash gives empty text, which equals no computed hash, so the
        // file counts as changed.
        check.state = check.recorded_sha256 == check.found_sha256 ? CaseFileCheck::State::AsSaved
                                                                  : CaseFileCheck::State::Changed;
        break;
    }
    return check;
}

// Keys for the log, kept apart from describe() so that the wording of the report can change
// without altering the records.
const char *case_file_state_key(CaseFileCheck::State state)
{
    switch (state) {
    case CaseFileCheck::State::AsSaved:
        return "as_saved";
    case CaseFileCheck::State::Changed:
        return "changed";
    case CaseFileCheck::State::Missing:
        return "missing";
    case CaseFileCheck::State::NotRecorded:
        break;
    }
    return "not_recorded";
}

} // namespace

// Hashes the files one after another and returns the report without appending to the log. After a
// stop the report is marked cancelled and holds only the files finished until then.
IntegrityReport verify_case_integrity(const IntegrityRequest &request, std::stop_token stop,
                                      const VerifyProgress &progress)
{
    const CustodyLog log = CustodyLog::for_project(request.case_path);
    IntegrityReport report;
    report.case_name = request.case_name;
    report.case_properties = request.case_properties;
    // Only passed on to the report, whose text then says whether the findings go into the log;
    // nothing in this function depends on it.
    report.recorded = request.record_findings;
    report.case_path = request.case_path;
    report.log_path = log.path();
    report.verified_at = utc_now_iso();
    report.user = CustodyLog::current_user();
    report.app_version = CustodyLog::app_version();
    if (const auto key = log.signing_key())
        report.examiner_key = key->fingerprint();
    // The reference is the log's latest fingerprint, also when the chain is broken: the report
    // then says both, and the examiner decides what the broken part means.
    const std::vector<CustodyRecord> records = log.read();
    // A head kept outside the log can show that records were cut off or rewritten, which the log's
    // own chain may not reveal. One comes from the case file, another from the request if the
    // examiner wrote it down.
    std::optional<CustodyHead> head_in_file;
    report.case_file = check_case_file(request.case_path, records, head_in_file);
    std::vector<std::pair<std::string, CustodyHead>> heads;
    if (head_in_file)
        heads.emplace_back(CASE_FILE_HEAD_SOURCE, *head_in_file);
    if (request.written_head)
        heads.emplace_back(WRITTEN_HEAD_SOURCE, *request.written_head);
    report.chain = log.verify(heads);

    // All sizes are collected before the first file is hashed because progress needs the total
    // from the start. A file that cannot be examined adds nothing and is reported as missing
    // below.
    std::int64_t total = 0;
    std::vector<std::optional<FileStat>> sizes;
    sizes.reserve(request.videos.size());
    for (const VideoRef &video : request.videos) {
        sizes.push_back(stat_file(video.path));
        if (sizes.back())
            total += sizes.back()->size;
    }

    const int file_count = static_cast<int>(request.videos.size());
    std::int64_t done_before = 0;
    for (int i = 0; i < file_count; ++i) {
        const VideoRef &video = request.videos[i];
        FileCheck check;
        check.video = video;
        check.reference = CustodyLog::latest_fingerprint_in(records, video.path, video.video_id);
        if (!sizes[i]) {
            check.state = FileState::Missing;
            report.files.push_back(std::move(check));
            continue;
        }
        if (progress)
            progress(i, file_count, done_before, total);
        // Progress counts bytes over all files: with files of 100 and 300 bytes, the middle of the
        // second is reported as 100 + 150 = 250 of 400. The callback's own total covers one file
        // and is ignored.
        const FingerprintResult hashed =
            fingerprint_file(video.path, stop, [&](std::int64_t done, std::int64_t) {
                if (progress)
                    progress(i, file_count, done_before + done, total);
            });
        // The stop is also tested after a completed hash, so a request that arrives at the very
        // end still ends the run and drops this file's result.
        if (hashed.cancelled() || stop.stop_requested()) {
            report.cancelled = true;
            return report;
        }
        // Adds the size from the listing, also when the hashing failed, so that the next file
        // starts at the right point of the total.
        done_before += sizes[i]->size;
        if (!hashed.ok()) {
            // Gone between the listing and the read, or not readable by us.
            check.found = stat_file(video.path);
            // The file is examined again to tell the cases apart: still there means unreadable,
            // otherwise it is missing. The error text goes into the note.
            check.state = check.found ? FileState::Unreadable : FileState::Missing;
            check.note = hashed.error;
            report.files.push_back(std::move(check));
            continue;
        }
        // Size and time come from the hashing itself and not from the earlier listing, so they
        // belong to the content that was hashed.
        check.found = hashed.fingerprint.stat();
        check.found_sha256 = hashed.fingerprint.sha256;
        // Here the hash decides. A different modification time with the same content leaves the
        // file unchanged and only adds a note; record_verification() then stores a fresh
        // fingerprint.
        if (!check.reference) {
            check.state = FileState::NotFingerprinted;
        } else if (check.reference->sha256 == check.found_sha256) {
            check.state = FileState::Unchanged;
            if (*check.found != check.reference->stat())
                check.note = "content identical; the modification time differs from the "
                             "fingerprint's";
        } else {
            check.state = FileState::Changed;
        }
        report.files.push_back(std::move(check));
    }
    // The index equals the file count here, one past the last file, and the byte count is set to
    // the total whatever the files yielded.
    if (progress)
        progress(file_count, file_count, total, total);
    return report;
}

// Appends problems first, then new fingerprints, then one closing record of the whole run, and
// returns the number written. A cancelled report writes nothing, as its counts would cover only
// part of the files.
int record_verification(const CustodyLog &log, const IntegrityReport &report, std::string *error)
{
    if (report.cancelled)
        return 0;
    // The log is read again because it may have grown during the hashing, and already_recorded()
    // must see the latest records.
    const std::vector<CustodyRecord> records = log.read();
    int written = record_file_problems(log, records, report.files, "verification", error);

    for (const FileCheck &check : report.files) {
        if (!check.found || check.found_sha256.empty())
            continue;
        // Two cases get a new fingerprint: a file that had none, and one with the same content but
        // another modification time. A changed file gets none, so its new content does not become
        // the reference.
        std::string reason;
        // The reference is read only in the second case, where the unchanged state of a
        // verification implies that there is one.
        if (check.state == FileState::NotFingerprinted)
            reason = "first fingerprint, taken by an integrity verification";
        else if (check.state == FileState::Unchanged && *check.found != check.reference->stat())
            reason = "content verified unchanged; the file's modification time had changed";
        else
            continue;
        FileFingerprint fingerprint;
        fingerprint.path = check.video.path;
        fingerprint.size = check.found->size;
        fingerprint.mtime = check.found->mtime;
        fingerprint.sha256 = check.found_sha256;
        Json details = fingerprint_details(check.video, fingerprint);
        details["reason"] = reason;
        const AppendResult appended = log.append(custody_action::VIDEO_FINGERPRINTED, details);
        if (!appended.ok) {
            if (error)
                *error = appended.error;
            return written;
        }
        ++written;
    }

    Json details = Json::object();
    details["files"] = static_cast<std::int64_t>(report.files.size());
    // Each state gets its key, also with a count of 0, so the records of different runs can be
    // compared key by key.
    for (const FileState state : ALL_STATES) {
        std::string key = file_state_text(state);
        std::replace(key.begin(), key.end(), ' ', '_');
        details[key] = report.count(state);
    }
    // The chain was examined before this call appended anything, so its text and head describe the
    // log as verified, without the records just added.
    details["chain"] = report.chain.describe();
    details["chain_intact"] = report.chain.intact();
    // The line number is written for a broken chain only; in other states there is no such line to
    // point at.
    if (report.chain.status == ChainReport::Status::Broken)
        details["first_broken_line"] = report.chain.first_bad_line;
    details["head"] = report.chain.head.to_json();
    Json heads = Json::array();
    for (const HeadCheck &check : report.chain.heads)
        heads.push_back(Json{{"source", check.source},
                             {"records", check.head.records},
                             {"sha256", check.head.sha256},
                             {"matches", check.matches}});
    details["heads_checked"] = heads;
    Json keys = Json::array();
    for (const SignerKey &key : report.chain.keys)
        keys.push_back(key.fingerprint);
    details["signing_keys"] = keys;
    details["case_file"] = case_file_state_key(report.case_file.state);
    if (!report.case_file.found_sha256.empty())
        details["case_file_sha256"] = report.case_file.found_sha256;
    // Written last, so its presence shows that the run got through the steps before it. If this
    // append fails, the records above remain and their number is returned.
    const AppendResult appended = log.append(custody_action::INTEGRITY_VERIFIED, details);
    if (!appended.ok) {
        if (error)
            *error = appended.error;
        logger()->error("Could not record the integrity verification: {}", appended.error);
        return written;
    }
    return written + 1;
}

// ---- IntegrityReport -----------------------------------------------------------------------

int IntegrityReport::count(FileState state) const
{
    int n = 0;
    for (const FileCheck &check : files)
        n += check.state == state ? 1 : 0;
    return n;
}

// A file without a fingerprint is enough to prevent a clear result, while a case file whose save
// was never recorded is not. With no files, 0 equals 0 and the chain and case file decide.
bool IntegrityReport::all_clear() const
{
    return chain.all_clear() && case_file.state != CaseFileCheck::State::Changed &&
           case_file.state != CaseFileCheck::State::Missing &&
           count(FileState::Unchanged) == static_cast<int>(files.size());
}

// Adds the result of a head checked after the verification. The first mismatch marks an intact
// chain as broken; later ones are listed but do not replace the line and problem already noted.
void IntegrityReport::add_head_check(const HeadCheck &check)
{
    chain.heads.push_back(check);
    if (!check.matches && chain.intact()) {
        chain.status = ChainReport::Status::Broken;
        chain.first_bad_line = check.bad_line;
        chain.problem = check.problem;
    }
}

// Three files may give "3 files: 2 unchanged, 1 missing; case log ..." with states of count 0 left
// out. The reports cut this text at its first semicolon to get the file counts alone, so no
// semicolon may appear before the case log part.
std::string IntegrityReport::summary() const
{
    std::string text = fmt::format("{} file{}", files.size(), files.size() == 1 ? "" : "s");
    std::string parts;
    for (const FileState state : ALL_STATES) {
        if (const int n = count(state); n > 0)
            parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", n, file_state_text(state));
    }
    if (!parts.empty())
        text += ": " + parts;
    text += "; case log " + chain.describe();
    if (case_file.state == CaseFileCheck::State::Changed)
        text += "; the case file was changed outside the application since its last save";
    else if (case_file.state == CaseFileCheck::State::Missing)
        text += "; the case file is missing or unreadable";
    return text;
}

// The labels take 11 columns: "Case:" is followed by 6 blanks, and the case properties are padded
// to the same width.
std::string IntegrityReport::to_text() const
{
    std::string out;
    out += "Case Integrity Report\n";
    out += "=====================\n\n";
    out += fmt::format("Case:      {}\n", case_name);
    for (const auto &[label, value] : case_properties.labelled())
        out += fmt::format("{:<11}{}\n", label + ":", value);
    out += fmt::format("Case file: {}\n", case_path);
    out += fmt::format("Case log:  {}\n", log_path);
    out += fmt::format("Verified:  {} by {} (Veltrane Casemire {})\n\n", verified_at, user,
                       app_version);
    out += fmt::format("Result:    {}\n\n",
                       all_clear() ? "everything as recorded" : "DIFFERENCES FOUND");
    if (!recorded)
        out += "Not recorded: the case was open read-only; its log was left as it was.\n\n";
    out += fmt::format("Case log chain: {}\n", chain.describe());
    // A log without records has no head worth writing down, so the line is left out.
    if (chain.head.records > 0)
        out += fmt::format("Head:      {}\n"
                           "           (write it down: a later verification checks the log "
                           "against it)\n",
                           chain.head.text());
    for (const SignerKey &key : chain.keys)
        out += fmt::format("Signed by: {}\n", signer_text(key, examiner_key));
    if (!examiner_key.empty())
        out += fmt::format("This computer's examiner key: {}\n", examiner_key);
    for (const HeadCheck &check : chain.heads)
        out += fmt::format("Checked against {}: {}\n", check.source, check.describe());
    out += fmt::format("Case file: {}\n\n", case_file.describe());
    out += fmt::format("Files: {}\n", summary().substr(0, summary().find(';')));
    for (const FileCheck &check : files) {
        out += fmt::format("\n  [{}] {}\n", file_state_text(check.state), check.video.name);
        out += fmt::format("      path:     {}\n", check.video.path);
        if (check.reference)
            out += fmt::format("      recorded: SHA-256 {}, {}\n", check.reference->sha256,
                               describe_stat(check.reference->stat()));
        // An unreadable file was examined but not hashed, so its line has size and time without a
        // hash.
        if (check.found)
            out += fmt::format("      found:    {}{}\n",
                               check.found_sha256.empty() ? ""
                                                          : "SHA-256 " + check.found_sha256 + ", ",
                               describe_stat(*check.found));
        if (!check.note.empty())
            out += fmt::format("      note:     {}\n", check.note);
    }
    return out;
}

// Gives the same content as to_text(), as a page with its styles inside. Names, paths and other
// texts from the case go through e(), so characters such as < and & appear as text and do not
// break the page.
std::string IntegrityReport::to_html() const
{
    const auto e = [](std::string_view text) { return html_escape(text); };
    std::string out;
    out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n";
    out += fmt::format("<title>Case Integrity Report: {}</title>\n", e(case_name));
    out += "<style>\n"
           "body{font-family:sans-serif;margin:1.5em;color:#000;background:#fff;}\n"
           "table{border-collapse:collapse;}\n"
           "td,th{border:1px solid #999;padding:4px 8px;text-align:left;vertical-align:top;}\n"
           "th{background:#e8e8e8;color:#000;}\n"
           ".hash{font-family:monospace;font-size:90%;}\n"
           ".nowrap{white-space:nowrap;}\n"
           ".ok{color:#1a7f37;font-weight:bold;}\n"
           ".bad{color:#c62828;font-weight:bold;}\n"
           ".warn{color:#9a6700;font-weight:bold;}\n"
           "</style></head><body>\n";
    out += "<h1>Case Integrity Report</h1>\n<table>\n";
    out += fmt::format("<tr><th>Case</th><td>{}</td></tr>\n", e(case_name));
    for (const auto &[label, value] : case_properties.labelled())
        out += fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", e(label), e(value));
    out += fmt::format("<tr><th>Case file</th><td>{}</td></tr>\n", e(case_path));
    out += fmt::format("<tr><th>Case log</th><td>{}</td></tr>\n", e(log_path));
    out += fmt::format("<tr><th>Verified</th><td>{} by {} (Veltrane Casemire {})</td></tr>\n",
                       e(verified_at), e(user), e(app_version));
    out += fmt::format("<tr><th>Result</th><td class=\"{}\">{}</td></tr>\n",
                       all_clear() ? "ok" : "bad",
                       all_clear() ? "everything as recorded" : "differences found");
    out += fmt::format("<tr><th>Case log chain</th><td class=\"{}\">{}</td></tr>\n",
                       chain.all_clear() ? "ok" : "bad", e(chain.describe()));
    if (chain.head.records > 0)
        out += fmt::format("<tr><th>Head</th><td>record {}, SHA-256 <span class=\"hash\">{}"
                           "</span><br><small>Write it down: a later verification checks the "
                           "log against it.</small></td></tr>\n",
                           chain.head.records, e(chain.head.sha256));
    for (const SignerKey &key : chain.keys)
        out += fmt::format("<tr><th>Signed by</th><td class=\"hash\">{}</td></tr>\n",
                           e(signer_text(key, examiner_key)));
    if (!examiner_key.empty())
        out += fmt::format("<tr><th>This computer's examiner key</th><td class=\"hash\">{}"
                           "</td></tr>\n",
                           e(examiner_key));
    for (const HeadCheck &check : chain.heads)
        out += fmt::format("<tr><th>Checked against {}</th><td class=\"{}\">{}</td></tr>\n",
                           e(check.source), check.matches ? "ok" : "bad", e(check.describe()));
    // A case file without a recorded save gets the warning colour and not the bad one, in line
    // with all_clear(), which does not count it as a difference.
    out += fmt::format("<tr><th>Case file</th><td class=\"{}\">{}</td></tr>\n",
                       case_file.state == CaseFileCheck::State::AsSaved       ? "ok"
                       : case_file.state == CaseFileCheck::State::NotRecorded ? "warn"
                                                                              : "bad",
                       e(case_file.describe()));
    out += "</table>\n";
    out += fmt::format("<h2>Files</h2>\n<p>{}</p>\n", e(summary().substr(0, summary().find(';'))));
    // Hashes stay whole on one line each (an examiner compares or copies them as they are), so
    // the recorded and the found state go one under the other in a single column.
    out += "<table>\n<tr><th>Status</th><th>Video</th><th>Fingerprint</th></tr>\n";
    // Returns finished markup: the hash and the size text are escaped inside, and the label is
    // inserted as it is, so it must be a fixed text. Without a stat the line is just the label and
    // a dash.
    const auto state_lines = [&](const char *label, const std::string &sha256,
                                 const std::optional<FileStat> &stat) {
        if (!stat)
            return fmt::format("<b>{}</b> &mdash;", label);
        std::string lines = fmt::format("<b>{}</b>", label);
        if (!sha256.empty())
            lines += fmt::format(" <span class=\"hash\">{}</span>", e(sha256));
        return lines + fmt::format("<br><small>{}</small>", e(describe_stat(*stat)));
    };
    for (const FileCheck &check : files) {
        const char *css = check.state == FileState::Unchanged          ? "ok"
                          : check.state == FileState::NotFingerprinted ? "warn"
                                                                       : "bad";
        // Without a reference an empty stat is passed, so the line shows a dash and not an
        // invented size of 0.
        std::string cell = state_lines(
            "recorded", check.reference ? check.reference->sha256 : std::string(),
            check.reference ? std::optional<FileStat>(check.reference->stat()) : std::nullopt);
        cell += "<br>" + state_lines("found", check.found_sha256, check.found);
        if (!check.note.empty())
            cell += "<br><i>" + e(check.note) + "</i>";
        // The cell goes in without e() because state_lines() and the note have already escaped
        // their parts; escaping it again would show the tags as text.
        out += fmt::format("<tr><td class=\"{}\">{}</td><td>{}<br><small>{}</small></td>"
                           "<td class=\"nowrap\">{}</td></tr>\n",
                           css, e(file_state_text(check.state)), e(check.video.name),
                           e(check.video.path), cell);
    }
    out += "</table>\n</body></html>\n";
    return out;
}

} // namespace casemire
