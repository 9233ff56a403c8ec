#pragma once

// File > "Export Case Report...": the report of a case written as HTML and PDF, each a record of
// the case log with its own SHA-256.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "disclosure/case_report.h"

namespace casemire::report {

struct ReportRequest
{
    disclosure::CaseFacts facts;
    std::string output_dir; // made when missing
    // The files' name without extension; empty: "<case name>_report_<UTC time>".
    std::string base_name;
};

struct WrittenFile
{
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
};

struct ReportOutcome
{
    enum class Status { Ok, Cancelled, Failed };

    Status status = Status::Failed;
    std::string error;
    WrittenFile html;
    WrittenFile pdf;
    int pages = 0;
    std::int64_t events_shown = 0;
    std::vector<disclosure::Citation> citations;
    // The case log as the report read it (its last record and that record's hash).
    std::int64_t log_records = 0;
    // The "report_exported" record.
    std::int64_t record_seq = 0;

    bool ok() const { return status == Status::Ok; }
};

// Reads the case log, composes the report, writes "<base>.html" (images embedded) and
// "<base>.pdf" into the output folder (never over a file already there) and appends a
// "report_exported" record naming both with their sizes and SHA-256. Runs on the caller's thread
// (a worker). A cancelled or failed report leaves no file and no record.
ReportOutcome write_case_report(const ReportRequest &request, std::stop_token stop = {},
                                const disclosure::ReportProgress &progress = {});

// "Harbour_Street_report_20250301T140509Z": a name made only of letters, digits, '-' and '_'.
std::string report_base_name(const std::string &case_name, const std::string &utc_time);

} // namespace casemire::report
