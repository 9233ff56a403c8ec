#pragma once

// File > "Export Disclosure Package...": what an examiner hands over, in one folder (and one
// archive file when asked): the case report, the chosen clips and stills with their sidecars, the
// case file and its case log with the log's head, the originals only when asked (they are always
// listed with their hashes), and manifest.json listing every file with its size and SHA-256,
// signed with the examiner's key. The package is a record of the case log.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/examiner_key.h"
#include "disclosure/case_history.h"
#include "disclosure/case_report.h"
#include "report/report_writer.h"

namespace casemire::report {

struct PackageRequest
{
    disclosure::CaseFacts facts;
    // The package's folder, made here: it must not exist yet.
    std::string folder;
    // The clips and stills to put in, by the number of the case-log record of their export.
    std::vector<std::int64_t> exports;
    bool include_originals = false;
    bool make_archive = false;
    // The key that signs the manifest; null: the examiner key of the user (the one the case log's
    // records are signed with).
    std::shared_ptr<const ExaminerKey> key;
};

struct PackageOutcome
{
    enum class Status { Ok, Cancelled, Failed };

    Status status = Status::Failed;
    std::string error;
    std::string folder;
    std::string manifest_sha256;
    std::string key_fingerprint;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::string archive_path;
    std::string archive_sha256;
    std::int64_t archive_bytes = 0;
    ReportOutcome report;
    std::int64_t record_seq = 0; // the "package_exported" record

    bool ok() const { return status == Status::Ok; }
};

// Makes the package. Runs on the caller's thread (a worker; the report's PDF needs a
// QGuiApplication). A file to be copied that differs from what the case log recorded for it
// fails the package, naming it. A cancelled or failed package leaves nothing of itself behind but
// its case-log records: the report it wrote and a "package_exported" record saying how it ended.
PackageOutcome make_disclosure_package(const PackageRequest &request, std::stop_token stop = {},
                                       const disclosure::ReportProgress &progress = {});

// The exports a package can hold: every clip and still the case log records, newest last.
std::vector<disclosure::ExportEntry> package_candidates(const std::string &case_file);

// "<case name>_disclosure_<UTC time>": the default name of a package's folder.
std::string package_folder_name(const std::string &case_name, const std::string &utc_time);

} // namespace casemire::report
