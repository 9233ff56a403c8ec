#include "core/case_integrity.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/html_text.h"
#include "core/identity.h"
#include "utils/logging.h"

namespace casemire {

namespace {

auto logger()
{
    static auto l = logging::get_logger("core.case_integrity");
    return l;
}

constexpr std::array ALL_STATES = {FileState::Unchanged, FileState::Changed, FileState::Missing,
                                   FileState::NotFingerprinted, FileState::Unreadable};

std::string text_of(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

Json stat_json(const FileStat &stat, const std::string &sha256 = {})
{
    Json out = Json::object();
    out["size"] = stat.size;
    out["mtime"] = stat.mtime;
    if (!sha256.empty())
        out["sha256"] = sha256;
    return out;
}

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
    if (check.state == FileState::Missing)
        return record->action == custody_action::FILE_MISSING;
    if (record->action != custody_action::FILE_CHANGED || !check.found)
        return false;
    const auto found = record->details.find("found");
    if (found == record->details.end() || !found->is_object())
        return false;
    const auto size = found->find("size");
    const bool same_stat = size != found->end() && size->is_number_integer() &&
                           size->get<std::int64_t>() == check.found->size &&
                           text_of(*found, "mtime") == check.found->mtime;
    // A hash found later adds something the earlier, cheaper record did not know.
    return same_stat &&
           (check.found_sha256.empty() || text_of(*found, "sha256") == check.found_sha256);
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
    return "unknown";
}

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

Json fingerprint_details(const VideoRef &video, const FileFingerprint &fingerprint)
{
    Json details = video_json(video);
    details["size"] = fingerprint.size;
    details["mtime"] = fingerprint.mtime;
    details["sha256"] = fingerprint.sha256;
    return details;
}

int record_file_problems(const CustodyLog &log, const std::vector<CustodyRecord> &records,
                         const std::vector<FileCheck> &checks, std::string_view detected_by,
                         std::string *error)
{
    int written = 0;
    for (const FileCheck &check : checks) {
        if (check.state != FileState::Changed && check.state != FileState::Missing)
            continue;
        if (already_recorded(latest_state_record(records, check.video), check))
            continue;
        Json details = video_json(check.video);
        details["detected_by"] = std::string(detected_by);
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

IntegrityReport verify_case_integrity(const IntegrityRequest &request, std::stop_token stop,
                                      const VerifyProgress &progress)
{
    const CustodyLog log = CustodyLog::for_project(request.case_path);
    IntegrityReport report;
    report.case_name = request.case_name;
    report.case_path = request.case_path;
    report.log_path = log.path();
    report.verified_at = utc_now_iso();
    report.user = CustodyLog::current_user();
    report.app_version = CustodyLog::app_version();
    report.chain = log.verify();
    // The reference is the log's latest fingerprint, also when the chain is broken: the report
    // then says both, and the examiner decides what the broken part means.
    const std::vector<CustodyRecord> records = log.read();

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
        const FingerprintResult hashed =
            fingerprint_file(video.path, stop, [&](std::int64_t done, std::int64_t) {
                if (progress)
                    progress(i, file_count, done_before + done, total);
            });
        if (hashed.cancelled() || stop.stop_requested()) {
            report.cancelled = true;
            return report;
        }
        done_before += sizes[i]->size;
        if (!hashed.ok()) {
            // Gone between the listing and the read, or not readable by us.
            check.found = stat_file(video.path);
            check.state = check.found ? FileState::Unreadable : FileState::Missing;
            check.note = hashed.error;
            report.files.push_back(std::move(check));
            continue;
        }
        check.found = hashed.fingerprint.stat();
        check.found_sha256 = hashed.fingerprint.sha256;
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
    if (progress)
        progress(file_count, file_count, total, total);
    return report;
}

int record_verification(const CustodyLog &log, const IntegrityReport &report, std::string *error)
{
    if (report.cancelled)
        return 0;
    const std::vector<CustodyRecord> records = log.read();
    int written = record_file_problems(log, records, report.files, "verification", error);

    for (const FileCheck &check : report.files) {
        if (!check.found || check.found_sha256.empty())
            continue;
        std::string reason;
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
    for (const FileState state : ALL_STATES) {
        std::string key = file_state_text(state);
        std::replace(key.begin(), key.end(), ' ', '_');
        details[key] = report.count(state);
    }
    details["chain"] = report.chain.describe();
    details["chain_intact"] = report.chain.intact();
    if (report.chain.status == ChainReport::Status::Broken)
        details["first_broken_line"] = report.chain.first_bad_line;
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

bool IntegrityReport::all_clear() const
{
    return chain.intact() && !chain.incomplete_tail &&
           count(FileState::Unchanged) == static_cast<int>(files.size());
}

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
    return text + "; case log " + chain.describe();
}

std::string IntegrityReport::to_text() const
{
    std::string out;
    out += "Case Integrity Report\n";
    out += "=====================\n\n";
    out += fmt::format("Case:      {}\n", case_name);
    out += fmt::format("Case file: {}\n", case_path);
    out += fmt::format("Case log:  {}\n", log_path);
    out += fmt::format("Verified:  {} by {} (Veltrane Casemire {})\n\n", verified_at, user,
                       app_version);
    out += fmt::format("Result:    {}\n\n",
                       all_clear() ? "everything as recorded" : "DIFFERENCES FOUND");
    out += fmt::format("Case log chain: {}\n\n", chain.describe());
    out += fmt::format("Files: {}\n", summary().substr(0, summary().find(';')));
    for (const FileCheck &check : files) {
        out += fmt::format("\n  [{}] {}\n", file_state_text(check.state), check.video.name);
        out += fmt::format("      path:     {}\n", check.video.path);
        if (check.reference)
            out += fmt::format("      recorded: SHA-256 {}, {}\n", check.reference->sha256,
                               describe_stat(check.reference->stat()));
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

std::string IntegrityReport::to_html() const
{
    const auto e = [](std::string_view text) { return html_escape(text); };
    std::string out;
    out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n";
    out += fmt::format("<title>Case Integrity Report: {}</title>\n", e(case_name));
    out += "<style>\n"
           "body{font-family:sans-serif;margin:1.5em;}\n"
           "table{border-collapse:collapse;}\n"
           "td,th{border:1px solid #999;padding:4px 8px;text-align:left;vertical-align:top;}\n"
           "th{background:#e8e8e8;}\n"
           ".hash{font-family:monospace;font-size:90%;}\n"
           ".nowrap{white-space:nowrap;}\n"
           ".ok{color:#1a7f37;font-weight:bold;}\n"
           ".bad{color:#c62828;font-weight:bold;}\n"
           ".warn{color:#9a6700;font-weight:bold;}\n"
           "</style></head><body>\n";
    out += "<h1>Case Integrity Report</h1>\n<table>\n";
    out += fmt::format("<tr><th>Case</th><td>{}</td></tr>\n", e(case_name));
    out += fmt::format("<tr><th>Case file</th><td>{}</td></tr>\n", e(case_path));
    out += fmt::format("<tr><th>Case log</th><td>{}</td></tr>\n", e(log_path));
    out += fmt::format("<tr><th>Verified</th><td>{} by {} (Veltrane Casemire {})</td></tr>\n",
                       e(verified_at), e(user), e(app_version));
    out += fmt::format("<tr><th>Result</th><td class=\"{}\">{}</td></tr>\n",
                       all_clear() ? "ok" : "bad",
                       all_clear() ? "everything as recorded" : "differences found");
    out +=
        fmt::format("<tr><th>Case log chain</th><td class=\"{}\">{}</td></tr>\n",
                    chain.intact() && !chain.incomplete_tail ? "ok" : "bad", e(chain.describe()));
    out += "</table>\n";
    out += fmt::format("<h2>Files</h2>\n<p>{}</p>\n", e(summary().substr(0, summary().find(';'))));
    // Hashes stay whole on one line each (an examiner compares or copies them as they are), so
    // the recorded and the found state go one under the other in a single column.
    out += "<table>\n<tr><th>Status</th><th>Video</th><th>Fingerprint</th></tr>\n";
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
        std::string cell = state_lines(
            "recorded", check.reference ? check.reference->sha256 : std::string(),
            check.reference ? std::optional<FileStat>(check.reference->stat()) : std::nullopt);
        cell += "<br>" + state_lines("found", check.found_sha256, check.found);
        if (!check.note.empty())
            cell += "<br><i>" + e(check.note) + "</i>";
        out += fmt::format("<tr><td class=\"{}\">{}</td><td>{}<br><small>{}</small></td>"
                           "<td class=\"nowrap\">{}</td></tr>\n",
                           css, e(file_state_text(check.state)), e(check.video.name),
                           e(check.video.path), cell);
    }
    out += "</table>\n</body></html>\n";
    return out;
}

} // namespace casemire
