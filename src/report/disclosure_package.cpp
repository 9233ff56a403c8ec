/*
 * Builds a disclosure package in a new folder, using one Builder object per call. The report is
 * written first; the chosen exports, any originals and the case file are then copied and hashed,
 * followed by a verified copy of the case log. Each file put in adds an entry to files_, which
 * becomes the signed manifest's list, so the manifest has to come after them. An optional archive
 * follows, and the record in the live case log comes last. Failure and cancellation go through
 * end(), which deletes the folder made here.
 */
#include "report/disclosure_package.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/identity.h"
#include "core/unique_fd.h"
#include "disclosure/manifest.h"
#include "disclosure/package_archive.h"
#include "report/file_names.h"
#include "utils/logging.h"

namespace casemire::report {
namespace fs = std::filesystem;
using namespace disclosure;

namespace {

auto logger()
{
    static auto l = logging::get_logger("report.package");
    return l;
}

// Share of the progress range given to writing the report; copying and the optional archive divide
// the rest.
constexpr double REPORT_SHARE = 0.3;
// Bytes per read (1,048,576), and so also how often a copy looks for a stop request and reports
// progress.
constexpr std::size_t COPY_BLOCK = 1 << 20;

// A cancelled copy leaves `error` empty too, so callers must test `cancelled` before taking an
// empty error as success. The digest is set only once the whole file is copied and flushed.
struct Copied
{
    std::string error; // empty when copied
    bool cancelled = false;
    std::int64_t size = 0;
    std::string sha256;
};

// Copies a regular file into the package (never over a file there), hashing what it reads.
Copied copy_hashed(const std::string &from, const fs::path &to, const std::stop_token &stop,
                   const std::function<void(std::int64_t)> &advanced)
{
    Copied c;
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {
    };
    // fstat() looks at the open descriptor rather than the path, so the type check below applies
    // to the very file that is read.
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        c.error = "cannot read '" + from + "': " + std::strerror(errno);
        return c;
    }
    if (!S_ISREG(st.st_mode)) {
        c.error = "'" + from + "' is not a regular file";
        return c;
    }
    // The result is not looked at here: if the folder is missing, the open() below fails and
    // supplies the message.
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    // O_EXCL makes this fail when the name is already taken, so one piece cannot overwrite
    // another.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        c.error = "cannot write '" + to.string() + "': " + std::strerror(errno);
        return c;
    }
    Sha256 hash;
    std::string block(COPY_BLOCK, '\0');
    for (;;) {
        // The partly written file stays behind here; run() answers a cancelled copy by removing
        // the whole folder.
        if (stop.stop_requested()) {
            c.cancelled = true;
            return c;
        }
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            c.error = "cannot read '" + from + "': " + std::strerror(errno);
            return c;
        }
        if (n == 0)
            break;
        // write() may take less than it is offered: if 1,000,000 of 1,048,576 bytes go out, the
        // next turn offers the remaining 48,576.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                ::write(out.get(), block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            // A return of zero counts as a failure, since retrying without progress could loop
            // forever.
            if (w <= 0) {
                c.error = "cannot write '" + to.string() + "': " + std::strerror(errno);
                return c;
            }
            done += w;
        }
        // Hashing the same buffer that was written ties the digest to the copied bytes, without a
        // second read of a source that might change in between.
        hash.update(block.data(), static_cast<std::size_t>(n));
        c.size += n;
        if (advanced)
            advanced(n);
    }
    if (::fsync(out.get()) != 0) {
        c.error = "cannot flush '" + to.string() + "': " + std::strerror(errno);
        return c;
    }
    c.sha256 = hash.hex_digest();
    return c;
}

// What the package is being made of, and where each piece goes.
struct Piece
{
    std::string from;
    std::string to; // relative to the package
    std::string role;
    std::string expected_sha256; // as the case log recorded it; empty when it records none
    std::string what;            // for messages: "clip frame_120.mp4"
};

// Good for one run() only: the lists of pieces, names and files grow as it works and are never
// reset.
class Builder
{
public:
    // The request and the progress callback are kept by reference, so both must outlive the
    // Builder.
    Builder(const PackageRequest &request, std::stop_token stop,
            const disclosure::ReportProgress &progress)
        : req_(request)
        , root_(request.folder)
        , stop_(std::move(stop))
        , progress_(progress)
    {
    }

    // Runs the steps in order and leaves at the first failure. Exits before the report is complete
    // write no end record to the case log; those after it pass true to fail() or cancelled(),
    // except when the log itself refuses the final record.
    PackageOutcome run()
    {
        out_.folder = root_.string();
        std::error_code ec;
        if (req_.facts.case_file.empty())
            return fail("the case has not been saved yet");
        // symlink_status() does not follow links, so even a dangling link at this path counts as
        // existing.
        if (fs::exists(fs::symlink_status(root_, ec)))
            return fail("'" + root_.string() +
                        "' exists already; a package goes into a new folder");
        std::string key_error;
        // The key is obtained before anything is created, so a missing key leaves no folder to
        // clean up.
        key_ = req_.key ? req_.key : ExaminerKey::for_user(&key_error);
        if (!key_)
            return fail("the examiner key cannot be loaded: " + key_error);
        out_.key_fingerprint = key_->fingerprint();
        // create_directories() returns false when the folder is already there, so one that
        // appeared since the check above is refused as well.
        if (!fs::create_directories(root_, ec) || ec)
            return fail("cannot make the folder '" + root_.string() + "': " + ec.message());
        // Set only after this run has created the folder; remove_made() relies on it to never
        // delete someone else's.
        made_folder_ = true;

        // 1. The report, made for this package (it names what the case log says now).
        ReportRequest report;
        report.facts = req_.facts;
        report.output_dir = (root_ / "report").string();
        report.base_name = "case_report";
        // The writer's own 0 to 1 is squeezed into the report's share: its halfway point shows as
        // 0.5 * 0.3 = 0.15.
        out_.report = write_case_report(report, stop_, [&](double f, const std::string &stage) {
            tell(f * REPORT_SHARE, stage);
        });
        if (out_.report.status == ReportOutcome::Status::Cancelled)
            return cancelled(false);
        if (!out_.report.ok())
            return fail("the report could not be written: " + out_.report.error);
        // These relative paths must agree with output_dir and base_name above and with the report
        // paths in write_manifest().
        files_.push_back({"report/case_report.html", out_.report.html.size, out_.report.html.sha256,
                          role::REPORT_HTML});
        files_.push_back({"report/case_report.pdf", out_.report.pdf.size, out_.report.pdf.sha256,
                          role::REPORT_PDF});

        // 2. What goes in, checked against the case log as it is copied.
        const CustodyLog log = CustodyLog::for_project(req_.facts.case_file);
        const CaseHistory history = read_case_history(log.read());
        // The whole selection is resolved before the first copy, so an unknown record number fails
        // without copying gigabytes first.
        if (std::string error = plan(history); !error.empty())
            return fail(error, true);
        // Used only to scale the progress shown; the sizes in the manifest come from the bytes
        // actually copied.
        std::int64_t total = 0;
        for (const Piece &p : pieces_)
            total += static_cast<std::int64_t>(fs::file_size(p.from, ec));
        std::int64_t done = 0;
        // With an archive, copying runs from 0.3 to 0.9 and leaves 0.1 for archiving; without one
        // it runs to 1.0. Halfway through the bytes, that gives 0.6 or 0.65.
        const double copy_share = req_.make_archive ? 0.6 : 1.0 - REPORT_SHARE;
        for (const Piece &p : pieces_) {
            const Copied c = copy_hashed(p.from, root_ / p.to, stop_, [&](std::int64_t n) {
                done += n;
                tell(REPORT_SHARE + copy_share * static_cast<double>(done) /
                                        static_cast<double>(std::max<std::int64_t>(1, total)),
                     "Copying " + fs::path(p.to).filename().string());
            });
            if (c.cancelled)
                return cancelled(true);
            if (!c.error.empty())
                return fail(p.what + ": " + c.error, true);
            // Compared after copying, using the digest of the copied bytes, so there is no gap
            // between check and copy. An empty expected hash means the log has none to compare
            // with, and the file goes in unchecked.
            if (!p.expected_sha256.empty() && c.sha256 != p.expected_sha256)
                return fail(fmt::format("{} ({}) has changed since the case log recorded it: its "
                                        "SHA-256 is {}, the case log recorded {}",
                                        p.what, p.from, c.sha256, p.expected_sha256),
                            true);
            // files_ feeds the manifest and the case-log record; copied_ lets write_manifest()
            // find where an original went.
            files_.push_back({p.to, c.size, c.sha256, p.role});
            copied_[p.from] = p.to;
        }

        // 3. The case log and its head, as one snapshot, after the report's record.
        if (std::string error = copy_case_log(log); !error.empty())
            return fail(error, true);
        // Copying the log does not look for a stop request, so it is checked here. After this
        // point only the archive writer still reacts to one.
        if (stop_.stop_requested())
            return cancelled(true);

        // 4. The manifest and its signature.
        if (std::string error = write_manifest(history); !error.empty())
            return fail(error, true);

        // 5. The archive, beside the folder.
        if (req_.make_archive) {
            out_.archive_path = root_.string() + ARCHIVE_EXTENSION;
            const ArchiveResult archive = write_package_archive(
                root_.string(), out_.archive_path, stop_, [&](std::int64_t d, std::int64_t t) {
                    // Continues where copying ended: 0.9 plus up to 0.1. The max() avoids dividing
                    // by zero when the total is 0.
                    tell(REPORT_SHARE + copy_share +
                             (1.0 - REPORT_SHARE - copy_share) * static_cast<double>(d) /
                                 static_cast<double>(std::max<std::int64_t>(1, t)),
                         "Writing the archive");
                });
            if (archive.cancelled)
                return cancelled(true);
            if (!archive.ok)
                return fail("the archive could not be written: " + archive.error, true);
            out_.archive_sha256 = archive.sha256;
            out_.archive_bytes = archive.bytes;
        }

        // 6. The package's own record.
        const AppendResult appended =
            log.append(custody_action::PACKAGE_EXPORTED, record("complete"));
        // This record comes after the log snapshot, so the packaged log does not contain it. It
        // has to wait, because it carries the manifest's and the archive's hashes.
        if (!appended.ok) {
            // A package the case log does not know of is not handed out.
            remove_made();
            return fail("the case log could not record the package: " + appended.error);
        }
        out_.record_seq = appended.seq;
        out_.status = PackageOutcome::Status::Ok;
        tell(1.0, "Package made");
        logger()->info("Disclosure package made: {} ({} files, {} bytes, manifest {})",
                       root_.string(), out_.files, out_.bytes, out_.manifest_sha256);
        return out_;
    }

private:
    // Clamped because a source that grows while it is copied can push the byte count past the
    // total measured beforehand.
    void tell(double fraction, const std::string &stage) const
    {
        if (progress_)
            progress_(std::clamp(fraction, 0.0, 1.0), stage);
    }

    // The folder and archive go; the case log keeps its report record and says how the package
    // ended, so that it never names a report the examiner cannot find without a word.
    PackageOutcome end(PackageOutcome::Status status, std::string error, bool record_end)
    {
        remove_made();
        out_.status = status;
        out_.error = std::move(error);
        if (record_end) {
            // record() uses whatever was completed: a failure while archiving still names the
            // manifest hash, although the folder is already gone.
            Json details =
                record(status == PackageOutcome::Status::Cancelled ? "cancelled" : "failed");
            if (!out_.error.empty())
                details["error"] = out_.error;
            const CustodyLog log = CustodyLog::for_project(req_.facts.case_file);
            // A failure to record the end is only logged; the caller still gets the original error
            // or cancellation.
            if (const AppendResult a = log.append(custody_action::PACKAGE_EXPORTED, details); !a.ok)
                logger()->error("Cannot record the end of the package: {}", a.error);
        }
        if (status == PackageOutcome::Status::Failed)
            logger()->error("Disclosure package {} not made: {}", root_.string(), out_.error);
        return out_;
    }
    PackageOutcome fail(std::string error, bool record_end = false)
    {
        return end(PackageOutcome::Status::Failed, std::move(error), record_end);
    }
    PackageOutcome cancelled(bool record_end)
    {
        return end(PackageOutcome::Status::Cancelled, {}, record_end);
    }

    // Clearing the flag makes a second call harmless, which happens when the final append fails:
    // run() calls this, then end() does again.
    void remove_made()
    {
        std::error_code ec;
        if (made_folder_)
            fs::remove_all(root_, ec);
        made_folder_ = false;
    }

    // A name of its own in `folder` of the package.
    std::string place(const std::string &folder, const std::string &path)
    {
        // Two sources with the same file name get different names: a second clip.mp4 becomes
        // clips/clip_2.mp4, a third clips/clip_3.mp4. The numbering is per folder, because the
        // folder is part of the name checked.
        const fs::path name(safe_file_name(fs::path(path).filename().string()));
        std::string rel = folder + "/" + name.string();
        for (int n = 2; taken_.count(rel); ++n)
            rel = fmt::format("{}/{}_{}{}", folder, name.stem().string(), n,
                              name.extension().string());
        taken_.insert(rel);
        return rel;
    }

    // Fills pieces_ without copying anything and returns an empty string on success. Pieces are
    // queued as exports with their sidecars, then originals, then the case file, which is also the
    // order they take in the manifest.
    std::string plan(const CaseHistory &history)
    {
        for (const std::int64_t seq : req_.exports) {
            // The request names exports by case-log record number; a number belonging to another
            // sort of record is not found here and fails the package.
            const auto it = std::find_if(history.exports.begin(), history.exports.end(),
                                         [&](const ExportEntry &x) { return x.record.seq == seq; });
            if (it == history.exports.end())
                return fmt::format("record {} of the case log is not an exported clip, still, "
                                   "redacted copy or mosaic",
                                   seq);
            // Mosaic is the fallback in both chains below, so a new kind must be added to each or
            // it lands among the mosaics.
            const ExportEntry::Kind kind = it->kind;
            const std::string name = fs::path(it->path).filename().string();
            const std::string folder = kind == ExportEntry::Kind::Clip       ? "clips"
                                       : kind == ExportEntry::Kind::Still    ? "stills"
                                       : kind == ExportEntry::Kind::Redacted ? "redacted"
                                                                             : "mosaics";
            const char *file_role = kind == ExportEntry::Kind::Clip       ? role::CLIP
                                    : kind == ExportEntry::Kind::Still    ? role::STILL
                                    : kind == ExportEntry::Kind::Redacted ? role::REDACTED
                                                                          : role::MOSAIC;
            pieces_.push_back({it->path, place(folder, it->path), file_role, it->sha256,
                               std::string(export_kind_text(kind)) + " " + name});
            // A still's or a mosaic's sidecar, a redacted copy's redaction log: beside it in the
            // package.
            if (!it->sidecar.empty())
                pieces_.push_back(
                    {it->sidecar, place(folder, it->sidecar), role::SIDECAR, it->sidecar_sha256,
                     std::string(kind == ExportEntry::Kind::Redacted ? "redaction log of "
                                                                     : "sidecar of ") +
                         name});
        }
        if (req_.include_originals)
            for (const VideoFile &v : req_.facts.videos) {
                // The recorded fingerprint is the hash the copy is checked against, so a video
                // without one cannot go in. This applies only when originals are included.
                const SourceFingerprint *f = history.fingerprint_of(v.id, v.path);
                if (!f)
                    return "video " + v.name + " was never fingerprinted; verify the case first";
                pieces_.push_back({v.path, place("originals", v.path), role::ORIGINAL, f->sha256,
                                   "video " + v.name});
            }
        // The case file as last saved: one changed outside the application is not handed out.
        case_file_to_ = place("case", req_.facts.case_file);
        // Without a recorded save the expected hash is empty, and the case file is copied with no
        // comparison.
        const CaseSave *save = history.last_save_of(req_.facts.case_file);
        pieces_.push_back({req_.facts.case_file, case_file_to_, role::CASE_FILE,
                           save ? save->sha256 : std::string(), "the case file"});
        return {};
    }

    // Writes generated content and adds it to files_, so it is listed in the manifest. Returns an
    // empty string on success.
    std::string write_file(const std::string &rel, const std::string &data, const char *role)
    {
        const fs::path target = root_ / rel;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (std::string error = write_file_atomically(target.string(), data); !error.empty())
            return error;
        files_.push_back(
            {rel, static_cast<std::int64_t>(data.size()), sha256_hex(data), std::string(role)});
        return {};
    }

    std::string copy_case_log(const CustodyLog &log)
    {
        std::string error;
        const auto snapshot = log.snapshot(&error);
        if (!snapshot)
            return error;
        // The log and its head are named after the case file's name in the package, which place()
        // may have altered, so the three stay together.
        const std::string case_name = fs::path(case_file_to_).filename().string();
        log_to_ = "case/" + case_name + CUSTODY_LOG_SUFFIX;
        if (std::string e = write_file(log_to_, snapshot->log, role::CASE_LOG); !e.empty())
            return e;
        if (!snapshot->head.empty())
            if (std::string e = write_file("case/" + case_name + CUSTODY_HEAD_SUFFIX,
                                           snapshot->head, role::CASE_LOG_HEAD);
                !e.empty())
                return e;
        // The copy must verify as it is: a package whose log does not is not made.
        const CustodyLog copy((root_ / log_to_).string());
        const ChainReport chain = copy.verify();
        if (!chain.intact())
            return "the case log does not verify (" + chain.describe() +
                   "); verify the case's integrity before making a package";
        const auto records = copy.read();
        // The count and the head hash are taken from the copy, not the live log, so the manifest
        // describes exactly the log that is handed over even if the live one has grown.
        log_records_ = static_cast<std::int64_t>(records.size());
        log_head_ = records.empty() ? std::string() : records.back().line_sha256;
        return {};
    }

    // Must run after everything else has been added to files_. The manifest and signature are
    // written directly rather than with write_file(), because a manifest cannot list its own hash.
    std::string write_manifest(const CaseHistory &history)
    {
        Manifest m;
        m.created = utc_now_iso();
        m.created_by = CustodyLog::current_user();
        m.application = "Veltrane Casemire " + CustodyLog::app_version();
        m.case_name = req_.facts.name;
        m.case_number = req_.facts.properties.case_number;
        m.case_file = case_file_to_;
        m.case_log = log_to_;
        m.log_records = log_records_;
        m.log_head_sha256 = log_head_;
        m.report_html = "report/case_report.html";
        m.report_pdf = "report/case_report.pdf";
        for (const ManifestFile &f : files_)
            m.files.push_back(f);
        // emplace() keeps the first path for a hash, so when identical files are packaged twice,
        // citations point to the one added first.
        std::map<std::string, std::string> packaged_by_hash;
        for (const ManifestFile &f : files_)
            packaged_by_hash.emplace(f.sha256, f.path);
        // Videos are listed whether or not they were copied: the package path is empty for one
        // left out, and a size of -1 marks one with no fingerprint.
        for (const VideoFile &v : req_.facts.videos) {
            const SourceFingerprint *f = history.fingerprint_of(v.id, v.path);
            const auto copy = copied_.find(v.path);
            m.sources.push_back({v.name, v.path, f ? f->size : -1, f ? f->sha256 : std::string(),
                                 copy != copied_.end() ? copy->second : std::string()});
        }
        // Cited files are matched by hash, not by path, since a packaged copy has a different path
        // from its source. No match leaves the packaged path empty.
        for (const Citation &c : out_.report.citations) {
            const auto packaged = packaged_by_hash.find(c.sha256);
            m.cited.push_back(
                {c.sha256, c.kind, c.what, c.path, c.seq,
                 packaged != packaged_by_hash.end() ? packaged->second : std::string()});
        }
        // The signer is part of the text that gets signed, so it has to be set before to_text().
        m.signer =
            ManifestSigner{SIGNATURE_ALGORITHM, key_->public_key_base64(), key_->fingerprint()};
        // This one string is written, signed and hashed; the signature is over these exact bytes.
        const std::string text = m.to_text();
        if (std::string error = write_file_atomically((root_ / MANIFEST_FILE).string(), text);
            !error.empty())
            return error;
        ManifestSignature signature;
        signature.public_key_base64 = key_->public_key_base64();
        signature.fingerprint = key_->fingerprint();
        signature.signature_base64 = base64_encode(key_->sign(text));
        if (std::string error =
                write_file_atomically((root_ / SIGNATURE_FILE).string(), signature.to_text());
            !error.empty())
            return error;
        // Setting this also switches on the manifest details in record(). The count and byte total
        // below leave out the manifest and the signature, which are not in files_.
        out_.manifest_sha256 = sha256_hex(text);
        out_.files = static_cast<std::int64_t>(files_.size());
        out_.bytes = 0;
        for (const ManifestFile &f : files_)
            out_.bytes += f.size;
        return {};
    }

    // Details for the case log, used for finished, failed and cancelled packages alike. The
    // manifest and archive parts appear only if those steps completed, as shown by their hashes
    // being set.
    Json record(const char *outcome) const
    {
        Json details = Json::object();
        details["folder"] = root_.string();
        details["outcome"] = outcome;
        details["report_record"] = out_.report.record_seq;
        if (!out_.manifest_sha256.empty()) {
            details["manifest_sha256"] = out_.manifest_sha256;
            details["key"] = out_.key_fingerprint;
            Json files = Json::array();
            for (const ManifestFile &f : files_)
                files.push_back(Json{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
            details["files"] = std::move(files);
            details["bytes"] = out_.bytes;
            details["originals_included"] = req_.include_originals;
        }
        if (!out_.archive_sha256.empty())
            details["archive"] = Json{{"path", out_.archive_path},
                                      {"size", out_.archive_bytes},
                                      {"sha256", out_.archive_sha256}};
        return details;
    }

    const PackageRequest &req_;
    fs::path root_;
    std::stop_token stop_;
    const disclosure::ReportProgress &progress_;
    std::shared_ptr<const ExaminerKey> key_;
    PackageOutcome out_;
    bool made_folder_ = false;
    std::vector<Piece> pieces_;
    // Package paths already given out by place().
    std::set<std::string> taken_;
    std::vector<ManifestFile> files_;
    std::map<std::string, std::string> copied_; // source path -> package path
    std::string case_file_to_;
    std::string log_to_;
    std::int64_t log_records_ = 0;
    std::string log_head_;
};

} // namespace

// The Builder lives only for this expression, so the references it holds to the arguments stay
// valid throughout.
PackageOutcome make_disclosure_package(const PackageRequest &request, std::stop_token stop,
                                       const disclosure::ReportProgress &progress)
{
    return Builder(request, std::move(stop), progress).run();
}

// The record number of each entry returned is what PackageRequest::exports expects.
std::vector<ExportEntry> package_candidates(const std::string &case_file)
{
    return read_case_history(CustodyLog::for_project(case_file).read()).exports;
}

std::string package_folder_name(const std::string &case_name, const std::string &utc_time)
{
    std::string name = safe_file_name(case_name);
    // Dots go too, so no part of the name reads as an extension: "Harbour St./No 5" becomes
    // "Harbour_St__No_5". The "file" that safe_file_name() gives for an unusable name is replaced
    // by "case" below.
    std::replace(name.begin(), name.end(), '.', '_');
    return (name == "file" ? "case" : name) + "_disclosure_" + file_time_stamp(utc_time);
}

} // namespace casemire::report
