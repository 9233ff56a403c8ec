/*
 * Checks a disclosure package, given as a folder or an archive, against its own manifest and
 * renders the outcome as text and an exit code. verify_package turns the input into a folder,
 * unpacking an archive into a scratch folder, and runs a Verifier over it. The Verifier's checks
 * run in a fixed order and share its members, later ones using the file results and log records
 * that earlier ones stored. Findings are collected in `problems` so that one run reports as many
 * as it can; an empty list means the package is verified. Input that is no package at all is kept
 * apart as BadInput.
 */
#include "disclosure/package_verifier.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/examiner_key.h"
#include "core/fingerprint.h"
#include "disclosure/citations.h"
#include "disclosure/package_archive.h"

namespace casemire::disclosure {
namespace fs = std::filesystem;

namespace {

// The report is read whole to find its citations; one of ours with every thumbnail embedded stays
// far below this.
constexpr std::int64_t MAX_REPORT_BYTES = std::int64_t(1) << 30;

// A private folder removed with everything in it when the object goes.
class ScratchDir
{
public:
    // mkdtemp creates the folder for this user alone and replaces the X's in the pattern in place.
    // If it fails, path_ stays empty, which the caller must test before using the folder.
    ScratchDir()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            (fs::path(tmp && *tmp ? tmp : "/tmp") / "vtcasemire-verify-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchDir()
    {
        // The error code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind.
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

const char *file_state_word(FileResult::State state)
{
    switch (state) {
    case FileResult::State::Ok:
        return "ok";
    case FileResult::State::Changed:
        return "CHANGED";
    case FileResult::State::Missing:
        return "MISSING";
    case FileResult::State::NotRegular:
        return "NOT A FILE";
    }
    return "?";
}

// NotChecked reads "listed" because the original was only named in the manifest; to_text shows
// "included" instead when the package holds a copy.
const char *source_state_word(SourceResult::State state)
{
    switch (state) {
    case SourceResult::State::NotChecked:
        return "listed";
    case SourceResult::State::Ok:
        return "ok";
    case SourceResult::State::Changed:
        return "CHANGED";
    case SourceResult::State::NotFound:
        return "NOT FOUND";
    case SourceResult::State::Unreadable:
        return "UNREADABLE";
    }
    return "?";
}

// One run over one unpacked package. It holds references to the options and the result, so both
// must outlive it.
class Verifier
{
public:
    Verifier(const fs::path &root, const VerifyOptions &options, PackageVerification &out)
        : root_(root)
        , options_(options)
        , out_(out)
    {
    }

    void run()
    {
        // A folder without a manifest is not a damaged package but no package, hence BadInput and
        // no entry in `problems`. A manifest that exists but is a link or a folder is a problem of
        // the package instead.
        const fs::path manifest_path = root_ / MANIFEST_FILE;
        std::error_code ec;
        const auto status = fs::symlink_status(manifest_path, ec);
        if (!fs::exists(status)) {
            out_.outcome = PackageVerification::Outcome::BadInput;
            out_.input_error = "not a disclosure package: there is no " +
                               std::string(MANIFEST_FILE) + " in '" + root_.string() + "'";
            return;
        }
        // Must come first: the signature and file checks look names up in the sets it fills.
        walk();
        if (!fs::is_regular_file(status)) {
            problem(MANIFEST_FILE, "is not a regular file");
            return;
        }
        std::string bytes;
        try {
            // The raw bytes are kept beside the parsed manifest because the signature covers the
            // text exactly as it lies on disk; serialising the parsed form again might differ in a
            // space and fail.
            bytes = read_text_file(manifest_path.string());
            if (bytes.size() > MAX_MANIFEST_BYTES)
                throw JsonError("it is larger than any manifest this program writes");
            out_.manifest = Manifest::parse(bytes);
        } catch (const std::exception &e) {
            problem(MANIFEST_FILE, std::string("cannot be read: ") + e.what() +
                                       "; nothing else in the package can be checked");
            return;
        }
        // The order matters. check_files fills out_.files, which the case log and citation checks
        // search; check_case_log fills the chain, the records and the line hashes, which the
        // signer and citation checks need. The signer check also needs the signature's result. No
        // check stops the ones after it.
        check_signature(bytes);
        check_files();
        check_case_log();
        check_signer_kept_the_log();
        check_citations();
        check_sources();
    }

private:
    // Each entry added here makes the final outcome Failed, so it is only for findings that must
    // not pass, not for remarks.
    void problem(const std::string &file, const std::string &text)
    {
        out_.problems.push_back({file, text});
    }

    // Every entry of the package, without following links.
    void walk()
    {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root_, fs::directory_options::none, ec), end;
             !ec && it != end; it.increment(ec)) {
            const auto status = it->symlink_status(ec);
            const std::string rel = fs::relative(it->path(), root_, ec).generic_string();
            // Folders are passed over, so an empty added folder is not reported.
            if (fs::is_directory(status))
                continue;
            if (fs::is_regular_file(status))
                present_.insert(rel);
            else
                not_regular_.insert(rel);
        }
        // An error ends the walk early and leaves the sets incomplete. The problem recorded here
        // ensures that the package cannot pass on a partial listing.
        if (ec)
            problem(".", "the package's folder cannot be read whole: " + ec.message());
    }

    // Goes from cheap checks of form to the signature itself and stops at the first failure.
    // signature_valid is set only at the end, so every early return leaves it unset.
    void check_signature(const std::string &manifest_bytes)
    {
        if (!present_.count(SIGNATURE_FILE)) {
            out_.signature_note = "not signed";
            problem(MANIFEST_FILE,
                    std::string("is not signed (there is no ") + SIGNATURE_FILE + ")");
            return;
        }
        ManifestSignature signature;
        try {
            signature = ManifestSignature::parse(read_text_file((root_ / SIGNATURE_FILE).string()));
        } catch (const std::exception &e) {
            out_.signature_note = "unreadable";
            problem(SIGNATURE_FILE, std::string("cannot be read: ") + e.what());
            return;
        }
        // Stored before anything is checked, so that the text can name the claimed key even when
        // the signature turns out not valid.
        out_.signing_key = signature.fingerprint;
        const auto bad = [&](const std::string &file, const std::string &why) {
            out_.signature_note = "NOT VALID";
            problem(file, why);
        };
        if (signature.algorithm != SIGNATURE_ALGORITHM)
            return bad(SIGNATURE_FILE,
                       "uses " + signature.algorithm + ", not " + SIGNATURE_ALGORITHM);
        const auto public_key = base64_decode(signature.public_key_base64);
        const auto value = base64_decode(signature.signature_base64);
        // A raw Ed25519 public key is 32 bytes long and a signature 64.
        if (!public_key || public_key->size() != 32 || !value || value->size() != 64)
            return bad(SIGNATURE_FILE, "does not hold an Ed25519 public key and signature");
        // The fingerprint is worked out from the key and not taken from the file, since the later
        // comparisons and the output identify the key by it.
        if (ExaminerKey::fingerprint_of(*public_key) != signature.fingerprint)
            return bad(SIGNATURE_FILE, "names a fingerprint that is not its public key's");
        // The manifest names its signer too, so neither file can be swapped on its own.
        const Manifest &m = *out_.manifest;
        if (!m.signer || m.signer->public_key_base64 != signature.public_key_base64 ||
            m.signer->fingerprint != signature.fingerprint)
            return bad(MANIFEST_FILE,
                       "names another signing key than " + std::string(SIGNATURE_FILE) + " holds");
        if (!ExaminerKey::verify(*public_key, manifest_bytes, *value))
            return bad(MANIFEST_FILE,
                       "does not match its signature: it was changed after it was signed");
        // A valid signature alone shows only that some key signed the manifest; the expected
        // fingerprint ties it to one particular key. It is lowered first, so that "AB12" matches
        // "ab12". The cast to unsigned char matters because std::tolower is undefined for negative
        // values.
        if (options_.expected_key) {
            std::string expected = *options_.expected_key;
            std::transform(expected.begin(), expected.end(), expected.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (expected != signature.fingerprint)
                return bad(MANIFEST_FILE, "is signed by key " + signature.fingerprint +
                                              ", not by the key " + expected + " asked for");
        }
        out_.signature_valid = true;
        out_.signature_note = "valid";
    }

    // The package must be signed by a key that signed the case log it holds: another key made
    // the package than the one that kept the case.
    void check_signer_kept_the_log()
    {
        // Without a valid signature there is no signer to compare, and a broken chain gives no
        // reliable list of keys. Both cases are already reported.
        if (!out_.signature_valid || !out_.chain || !out_.chain->intact())
            return;
        const auto &keys = out_.chain->keys;
        const bool known = std::any_of(keys.begin(), keys.end(), [&](const SignerKey &k) {
            return k.fingerprint == out_.signing_key;
        });
        if (!known) {
            // Takes back the verdict of check_signature: the mathematics held, but the key has no
            // part in the case's history. One record signed by the key is enough to pass.
            out_.signature_valid = false;
            out_.signature_note = "NOT the case's key";
            problem(MANIFEST_FILE, "is signed by key " + out_.signing_key +
                                       ", which signed no record of the case log");
        }
    }

    // Compares in both directions: every listed file must be there unchanged, and every file there
    // must be listed. The results follow the manifest's order.
    void check_files()
    {
        const Manifest &m = *out_.manifest;
        std::int64_t listed_bytes = 0;
        for (const ManifestFile &f : m.files)
            listed_bytes += f.size;
        std::set<std::string> listed;
        for (const ManifestFile &f : m.files) {
            listed.insert(f.path);
            // The state is assigned only when something is wrong; a file whose size and hash both
            // match keeps the initial one.
            FileResult r;
            r.path = f.path;
            r.role = f.role;
            if (not_regular_.count(f.path)) {
                r.state = FileResult::State::NotRegular;
                problem(f.path, "is not a regular file (a link or a device)");
            } else if (!present_.count(f.path)) {
                r.state = FileResult::State::Missing;
                problem(f.path, "is missing");
            } else {
                const FingerprintResult hashed = fingerprint_file((root_ / f.path).string());
                if (!hashed.ok()) {
                    // A file that is there but cannot be read counts as changed, since its content
                    // cannot be confirmed; the problem text gives the real cause.
                    r.state = FileResult::State::Changed;
                    problem(f.path, "cannot be read: " + hashed.error);
                } else {
                    r.size = hashed.fingerprint.size;
                    r.sha256 = hashed.fingerprint.sha256;
                    // The size is compared first only for a clearer message; a file of the right
                    // size still has to match by hash.
                    if (r.size != f.size) {
                        r.state = FileResult::State::Changed;
                        problem(f.path, fmt::format("has changed: {} bytes, the manifest lists "
                                                    "{}",
                                                    r.size, f.size));
                    } else if (r.sha256 != f.sha256) {
                        r.state = FileResult::State::Changed;
                        problem(f.path, "has changed: SHA-256 " + r.sha256 +
                                            ", the manifest lists " + f.sha256);
                    }
                }
            }
            out_.files.push_back(std::move(r));
        }
        // The manifest cannot list its own hash, nor that of a signature made from it afterwards,
        // so these two names are exempt.
        for (const std::string &path : present_)
            if (!listed.count(path) && path != MANIFEST_FILE && path != SIGNATURE_FILE) {
                out_.unlisted.push_back(path);
                problem(path, "was added: the manifest does not list it");
            }
        for (const std::string &path : not_regular_)
            if (!listed.count(path)) {
                out_.unlisted.push_back(path);
                problem(path, "was added, and is not a regular file (a link or a device)");
            }
    }

    // Returns null for a path the manifest does not list. The pointer leads into out_.files, which
    // no longer grows once check_files is done.
    const FileResult *result_of(const std::string &path) const
    {
        for (const FileResult &r : out_.files)
            if (r.path == path)
                return &r;
        return nullptr;
    }

    void check_case_log()
    {
        const Manifest &m = *out_.manifest;
        const FileResult *listed = result_of(m.case_log);
        if (!listed) {
            problem(m.case_log, "is named as the case log but the manifest does not list it");
            return;
        }
        // A log whose state is Changed goes on: the chain check can then tell more than that the
        // hash differs.
        if (listed->state == FileResult::State::Missing ||
            listed->state == FileResult::State::NotRegular)
            return; // already reported
        // The head the manifest names is held against the log as well as the head beside it: a
        // log cut or changed at its end, with its head file to match, is found all the same.
        const CustodyLog log((root_ / m.case_log).string());
        CustodyHead manifest_head;
        manifest_head.records = m.log_records;
        manifest_head.sha256 = m.log_head_sha256;
        // Each head is compared separately. If the last 3 of 10 records are cut and the head file
        // is rewritten to say 7, the manifest's head still says 10 and does not match.
        const ChainReport chain = log.verify({{"the head in the manifest", manifest_head}});
        out_.chain = chain;
        if (!chain.all_clear())
            problem(m.case_log, chain.intact() ? chain.describe() : "chain " + chain.describe());
        for (const HeadCheck &head : chain.heads)
            if (!head.matches)
                problem(m.case_log, head.source + ": " + head.describe());
        // Records of a broken chain are not loaded. Later checks see the empty members, or ask the
        // chain itself, and skip the comparisons that would only repeat this failure.
        if (!chain.intact())
            return;
        records_ = log.read();
        // Maps each log line's hash to its record number, so that a citation can be checked for
        // both.
        for (const CustodyRecord &r : records_)
            line_hashes_[r.line_sha256] = r.seq;
    }

    // Works from two sides: what the manifest claims about each citation is tested against its
    // file list and the log, then the hashes found in the report's own text are tested against the
    // manifest and the log.
    void check_citations()
    {
        const Manifest &m = *out_.manifest;
        // Every hash the report's body may cite: those of package files, of originals, and of the
        // citations listed on their own, such as log records.
        std::set<std::string> known;
        for (const ManifestFile &f : m.files)
            known.insert(f.sha256);
        for (const ManifestSource &s : m.sources)
            if (!s.sha256.empty())
                known.insert(s.sha256);
        for (const ManifestCitation &c : m.cited)
            known.insert(c.sha256);

        // What the manifest says each citation is must hold in the package.
        for (const ManifestCitation &c : m.cited) {
            if (!c.file.empty()) {
                const ManifestFile *f = m.file(c.file);
                if (!f)
                    problem(c.file, "is named for the cited " + c.what +
                                        " but the manifest does not list it");
                else if (f->sha256 != c.sha256)
                    problem(c.file, "is named for the cited " + c.what + " (SHA-256 " + c.sha256 +
                                        ") but the manifest lists it with SHA-256 " + f->sha256);
            }
            // With a broken chain line_hashes_ is empty, and each cited record would be reported
            // as not held.
            if (c.kind == cited::LOG_RECORD && out_.chain && out_.chain->intact()) {
                const auto it = line_hashes_.find(c.sha256);
                if (it == line_hashes_.end())
                    problem(m.case_log, "holds no record with SHA-256 " + c.sha256 + " (the " +
                                            c.what + " the report cites)");
                else if (c.seq > 0 && it->second != c.seq)
                    problem(m.case_log, fmt::format("holds the cited {} as record {}, not {}",
                                                    c.what, it->second, c.seq));
            }
        }

        const FileResult *report = result_of(m.report_html);
        if (!report) {
            problem(m.report_html, "is named as the report but the manifest does not list it");
            return;
        }
        // A report marked Changed is still read, so its citations are checked as they stand now.
        if (report->state == FileResult::State::Missing ||
            report->state == FileResult::State::NotRegular)
            return;
        std::string html;
        try {
            // The size is tested before the read, so that a huge file is not first loaded into
            // memory.
            const auto stat = stat_file((root_ / m.report_html).string());
            if (!stat || stat->size > MAX_REPORT_BYTES)
                throw JsonError("it is larger than any report this program writes");
            html = read_text_file((root_ / m.report_html).string());
        } catch (const std::exception &e) {
            problem(m.report_html, std::string("cannot be read: ") + e.what());
            return;
        }
        // Body and appendix are kept apart because they answer to different sources: the body to
        // the manifest, the appendix to the case log.
        const CitedTokens tokens = cited_tokens(html);
        out_.citations_checked = static_cast<std::int64_t>(tokens.body.size());
        for (const std::string &token : tokens.body)
            if (!known.count(token))
                problem(m.report_html,
                        "cites SHA-256 " + token + ", which the manifest does not list");
        // The appendix quotes the case log: each hash in it must be in the log.
        if (!records_.empty()) {
            // The log is searched as plain text, so a hash counts wherever it stands in a line. If
            // the read fails, log_text stays empty and each appendix hash is reported, so the
            // failure does not pass unnoticed.
            std::string log_text;
            try {
                log_text = read_text_file((root_ / m.case_log).string());
            } catch (const std::exception &) {
            }
            for (const std::string &token : tokens.appendix)
                if (log_text.find(token) == std::string::npos)
                    problem(m.report_html, "quotes SHA-256 " + token +
                                               " in its appendix, which the case log does not "
                                               "hold");
        }
    }

    // Originals are compared only when a folder of them was given; otherwise each one is just
    // carried into the result with its recorded hash.
    void check_sources()
    {
        const Manifest &m = *out_.manifest;
        for (const ManifestSource &s : m.sources) {
            SourceResult r;
            r.name = s.name;
            r.expected_sha256 = s.sha256;
            if (options_.sources_dir) {
                // Only the file name is used, as the examiner's folders need not exist here:
                // "/footage/day1/cam.mp4" is looked for as "cam.mp4" directly in the given folder,
                // not in its subfolders.
                const std::string file_name =
                    fs::path(s.original_path.empty() ? s.name : s.original_path)
                        .filename()
                        .string();
                const fs::path candidate = fs::path(*options_.sources_dir) / file_name;
                std::error_code ec;
                if (!fs::is_regular_file(candidate, ec)) {
                    r.state = SourceResult::State::NotFound;
                    problem(s.name, "was not found in " + *options_.sources_dir);
                } else {
                    r.found_path = candidate.string();
                    const FingerprintResult hashed = fingerprint_file(candidate.string());
                    if (!hashed.ok()) {
                        r.state = SourceResult::State::Unreadable;
                        problem(s.name, "cannot be read: " + hashed.error);
                    } else {
                        r.found_sha256 = hashed.fingerprint.sha256;
                        // Without a recorded hash nothing can be confirmed, so the original counts
                        // as a problem and not as a pass.
                        if (s.sha256.empty()) {
                            r.state = SourceResult::State::Changed;
                            problem(s.name, "has no recorded SHA-256 to compare with");
                        } else if (r.found_sha256 != s.sha256) {
                            r.state = SourceResult::State::Changed;
                            problem(s.name, "differs from the original: SHA-256 " + r.found_sha256 +
                                                ", the manifest lists " + s.sha256);
                        } else {
                            r.state = SourceResult::State::Ok;
                        }
                    }
                }
            }
            // One result is added for each source, in the manifest's order; to_text relies on
            // equal positions in both lists.
            out_.sources.push_back(std::move(r));
        }
    }

    fs::path root_;
    const VerifyOptions &options_;
    PackageVerification &out_;
    // Paths relative to the package, '/'-separated like those in the manifest, so the two can be
    // compared directly.
    std::set<std::string> present_;
    std::set<std::string> not_regular_;
    // Stays empty unless the log's chain is intact.
    std::vector<CustodyRecord> records_;
    std::map<std::string, std::int64_t> line_hashes_;
};

} // namespace

// Scripts can tell a package that failed its checks (1) from input that could not be checked at
// all (2).
int PackageVerification::exit_code() const
{
    switch (outcome) {
    case Outcome::Verified:
        return 0;
    case Outcome::Failed:
        return 1;
    case Outcome::BadInput:
        return 2;
    }
    return 2;
}

// Builds the report from whatever was filled in. After an unreadable manifest the file, log and
// source parts are left out, but the signature line and the result are still printed.
std::string PackageVerification::to_text() const
{
    std::string out = "Veltrane Casemire disclosure package verification\n";
    out += fmt::format("Package: {}\n", package);
    if (outcome == Outcome::BadInput) {
        out += fmt::format("Cannot verify: {}\n", input_error);
        return out;
    }
    if (manifest) {
        const Manifest &m = *manifest;
        out += fmt::format("Case: {}{}\n", m.case_name,
                           m.case_number.empty() ? "" : " (case number " + m.case_number + ")");
        out += fmt::format("Made: {} by {} with {}\n", m.created, m.created_by, m.application);
    }
    // A manifest that cannot be read leaves the signature unchecked: say so, not nothing.
    const std::string signature_text = signature_valid          ? "valid"
                                       : signature_note.empty() ? "not checked"
                                                                : signature_note;
    out += fmt::format("Signature: {}{}\n", signature_text,
                       signing_key.empty() ? "" : ", Ed25519 key " + signing_key);
    if (!files.empty()) {
        out += fmt::format("Files ({}):\n", files.size());
        for (const FileResult &f : files)
            out += fmt::format("  {:<10} {}\n", file_state_word(f.state), f.path);
    }
    // Added files have no FileResult, as the manifest does not list them, so they get lines of
    // their own in the same column layout.
    for (const std::string &path : unlisted)
        out += fmt::format("  {:<10} {}\n", "ADDED", path);
    if (chain && manifest) {
        out += fmt::format("Case log: {}: {}\n", manifest->case_log, chain->describe());
        out +=
            fmt::format("  head: record {}, SHA-256 {}\n", chain->head.records, chain->head.sha256);
        for (const SignerKey &key : chain->keys)
            out += fmt::format("  signed by key {} ({} record{})\n", key.fingerprint, key.records,
                               key.records == 1 ? "" : "s");
    }
    if (manifest)
        out += fmt::format("Report: {} cites {} hash{}\n", manifest->report_html, citations_checked,
                           citations_checked == 1 ? "" : "es");
    if (!sources.empty() && manifest) {
        out += fmt::format("Originals ({}):\n", sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const SourceResult &s = sources[i];
            // Safe to index only because sources holds one entry per source of the manifest, in
            // the same order.
            const std::string &included = manifest->sources[i].included;
            out += fmt::format(
                "  {:<10} {}  {}{}\n",
                s.state == SourceResult::State::NotChecked && !included.empty()
                    ? "included"
                    : source_state_word(s.state),
                s.name, s.expected_sha256.empty() ? "(no SHA-256 recorded)" : s.expected_sha256,
                included.empty() ? "" : "  as " + included);
        }
    }
    // The same test that decides the outcome in verify_package, so the text and the exit code
    // agree.
    if (problems.empty()) {
        out += "Result: VERIFIED: every check passed\n";
    } else {
        out += fmt::format("Result: NOT VERIFIED: {} problem{}\n", problems.size(),
                           problems.size() == 1 ? "" : "s");
        for (const PackageProblem &p : problems)
            out += fmt::format("  {}: {}\n", p.file, p.text);
    }
    return out;
}

PackageVerification verify_package(const std::string &package, const VerifyOptions &options)
{
    PackageVerification out;
    out.package = package;
    std::error_code ec;
    // Follows links, so the package itself may be named through one; links inside it are not
    // accepted.
    const auto status = fs::status(package, ec);
    if (!fs::exists(status)) {
        out.input_error = "'" + package + "' does not exist";
        return out;
    }
    // Tested before any unpacking or hashing, so that a mistyped folder is reported at once and
    // not as a list of missing originals.
    if (options.sources_dir && !fs::is_directory(*options.sources_dir, ec)) {
        out.input_error = "the folder of originals '" + *options.sources_dir + "' does not exist";
        return out;
    }
    // Lives until the function returns, because the Verifier reads the unpacked files from it. The
    // result must therefore hold no path that is expected to work afterwards.
    ScratchDir scratch;
    fs::path root = package;
    if (fs::is_regular_file(status)) {
        if (scratch.path().empty()) {
            out.input_error = "no temporary folder to unpack the archive into";
            return out;
        }
        const ExtractResult extracted = extract_package_archive(package, scratch.path());
        if (!extracted.ok) {
            out.input_error = extracted.error;
            return out;
        }
        // A refused entry becomes a problem even if the rest checks out, so an archive with a link
        // in it cannot be verified.
        for (const auto &[name, reason] : extracted.refused)
            out.problems.push_back({name, "was not unpacked: " + reason});
        root = extracted.root;
    } else if (!fs::is_directory(status)) {
        out.input_error = "'" + package + "' is neither a folder nor an archive file";
        return out;
    }
    Verifier(root, options, out).run();
    // The Verifier found no manifest. Returning here keeps BadInput from being overwritten by the
    // verdict below.
    if (out.outcome == PackageVerification::Outcome::BadInput && !out.input_error.empty())
        return out;
    out.outcome = out.problems.empty() ? PackageVerification::Outcome::Verified
                                       : PackageVerification::Outcome::Failed;
    return out;
}

} // namespace casemire::disclosure
