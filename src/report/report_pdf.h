#pragma once

// The case report printed to PDF with Qt's own PDF writer (no browser): the report's HTML laid
// out on A4 pages, each with the case number and title at its head and "page N of M" at its foot.

#include <stop_token>
#include <string>

#include "disclosure/case_report.h"

namespace casemire::report {

struct PdfOutcome
{
    bool ok = false;
    bool cancelled = false;
    std::string error;
    std::string bytes; // the PDF file
    int pages = 0;
};

// Lays out and prints `report`. Runs on the caller's thread (a worker; a QGuiApplication must
// exist for the fonts). `progress` is called with the share of the pages printed. Stops soon
// after `stop` is requested.
PdfOutcome print_report_pdf(const disclosure::ReportDocument &report, std::stop_token stop = {},
                            const disclosure::ReportProgress &progress = {});

} // namespace casemire::report
