/*
 * Exports one case report as an HTML and PDF pair and records the export in the case log. The log
 * is read and verified first, the composed document then feeds both the PDF printer and the
 * standalone HTML, and nothing is put on disk until both are complete in memory. The log record
 * comes last because it carries the names, sizes and hashes of the written files; if it cannot be
 * appended, the pair is removed again. A stop request is honoured up to the point where writing
 * begins.
 */
#include "report/report_writer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/fingerprint.h"
#include "core/identity.h"
#include "report/file_names.h"
#include "report/report_pdf.h"
#include "utils/logging.h"

namespace casemire::report {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("report.writer");
    return l;
}

// The share of the work each stage takes, for one progress bar over all of it.
constexpr double COMPOSE_SHARE = 0.45;
// The two shares add up to 0.95, which leaves 0.05 for writing the files and the log record.
// Printing that is half done shows as 0.45 + 0.5 * 0.5 = 0.70.
constexpr double PRINT_SHARE = 0.5;

// Looks at the directory entry itself, so a symbolic link counts as taken even when its target is
// gone.
bool taken(const fs::path &path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

std::string report_base_name(const std::string &case_name, const std::string &utc_time)
{
    std::string name = safe_file_name(case_name);
    // A dot still in the name would read as the start of an extension, so "v1.2" goes on as
    // "v1_2".
    std::replace(name.begin(), name.end(), '.', '_');
    return (name == "file" ? "case" : name) + "_report_" + file_time_stamp(utc_time);
}

ReportOutcome write_case_report(const ReportRequest &request, std::stop_token stop,
                                const disclosure::ReportProgress &progress)
{
    ReportOutcome outcome;
    const auto cancelled = [&] {
        outcome.status = ReportOutcome::Status::Cancelled;
        return outcome;
    };
    // Marks and logs the failure but deletes nothing, so a step that already has files on disk
    // must remove them before calling this.
    const auto failed = [&](std::string error) {
        outcome.status = ReportOutcome::Status::Failed;
        outcome.error = std::move(error);
        logger()->error("Case report of {} not written: {}", request.facts.case_file,
                        outcome.error);
        return outcome;
    };
    const auto report = [&](double fraction, const std::string &stage) {
        if (progress)
            progress(std::clamp(fraction, 0.0, 1.0), stage);
    };
    // The case log is located through the case file's path, so without one there is nothing to
    // read or append to.
    if (request.facts.case_file.empty())
        return failed("the case has not been saved yet");

    disclosure::ReportInput input;
    input.facts = request.facts;
    const CustodyLog log = CustodyLog::for_project(request.facts.case_file);
    report(0.0, "Reading the case log");
    input.records = log.read();
    input.chain = log.verify();
    // This one time goes into the report and, through report_base_name, into the default file
    // name, so the two agree.
    input.made_at = utc_now_iso();
    input.made_by = CustodyLog::current_user();
    input.app_version = CustodyLog::app_version();
    // Counted before this export appends its own record, which is therefore not included.
    outcome.log_records = static_cast<std::int64_t>(input.records.size());
    if (stop.stop_requested())
        return cancelled();

    const disclosure::ReportDocument doc = disclosure::compose_case_report(
        input, stop, [&](double f, const std::string &stage) { report(f * COMPOSE_SHARE, stage); });
    // A document cancelled without a stop request is reported as a failure, so that the caller
    // gets an error text.
    if (doc.cancelled)
        return stop.stop_requested() ? cancelled() : failed("the report could not be composed");

    const PdfOutcome pdf = print_report_pdf(doc, stop, [&](double f, const std::string &stage) {
        report(COMPOSE_SHARE + f * PRINT_SHARE, stage);
    });
    if (pdf.cancelled)
        return cancelled();
    if (!pdf.ok)
        return failed("the PDF could not be printed: " + pdf.error);
    const std::string html = disclosure::standalone_html(doc);
    // The last look at the stop request: from here the export runs on to success or failure, so a
    // late stop cannot split the pair.
    if (stop.stop_requested())
        return cancelled();

    report(COMPOSE_SHARE + PRINT_SHARE, "Writing the report");
    std::error_code ec;
    const fs::path dir(request.output_dir);
    fs::create_directories(dir, ec);
    if (ec)
        return failed("cannot make the folder '" + dir.string() + "': " + ec.message());
    const std::string stem = request.base_name.empty()
                                 ? report_base_name(request.facts.name, input.made_at)
                                 : request.base_name;
    // Two reports in the same second get names of their own; no report replaces another.
    std::string base = stem;
    // Both extensions are tested together so that the pair shares one base: with "x.pdf" present
    // and "x.html" free, the files become "x_2.html" and "x_2.pdf".
    for (int n = 2; taken(dir / (base + ".html")) || taken(dir / (base + ".pdf")); ++n)
        base = stem + "_" + std::to_string(n);
    // Size and hash are taken from the same bytes that are handed to the writer below, not by
    // reading the file back.
    outcome.html = {(dir / (base + ".html")).string(), static_cast<std::int64_t>(html.size()),
                    sha256_hex(html)};
    outcome.pdf = {(dir / (base + ".pdf")).string(), static_cast<std::int64_t>(pdf.bytes.size()),
                   sha256_hex(pdf.bytes)};
    if (std::string error = write_file_atomically(outcome.html.path, html); !error.empty())
        return failed(error);
    if (std::string error = write_file_atomically(outcome.pdf.path, pdf.bytes); !error.empty()) {
        fs::remove(outcome.html.path, ec);
        return failed(error);
    }

    Json files = Json::array();
    for (const auto &[file, format] :
         {std::pair{&outcome.html, "html"}, std::pair{&outcome.pdf, "pdf"}})
        files.push_back(Json{{"path", file->path},
                             {"format", format},
                             {"size", file->size},
                             {"sha256", file->sha256}});
    Json details = Json::object();
    details["files"] = std::move(files);
    details["pages"] = pdf.pages;
    details["events_shown"] = doc.events_shown;
    details["hashes_cited"] = static_cast<std::int64_t>(doc.citations.size());
    details["log_records_read"] = outcome.log_records;
    const AppendResult appended = log.append(custody_action::REPORT_EXPORTED, details);
    if (!appended.ok) {
        // A report the case log does not know of is not handed out.
        fs::remove(outcome.html.path, ec);
        fs::remove(outcome.pdf.path, ec);
        return failed("the case log could not record the report: " + appended.error);
    }
    outcome.record_seq = appended.seq;
    outcome.pages = pdf.pages;
    outcome.events_shown = doc.events_shown;
    outcome.citations = doc.citations;
    // The status starts as Failed and turns to Ok only here, once the log has accepted the record.
    outcome.status = ReportOutcome::Status::Ok;
    report(1.0, "Report written");
    logger()->info("Case report written: {} and {} ({} pages)", outcome.html.path, outcome.pdf.path,
                   pdf.pages);
    return outcome;
}

} // namespace casemire::report
