// Writes the case report of a generated case (three videos, two runs, ten flagged events, two
// clips and a still) into a folder, and a disclosure package of it (folder and archive) beside:
// the README shows a page of the PDF and the verifier's report (scripts/screenshots.sh).
//   report_sample OUT_DIR [EVENTS FLAGGED [REDACTED MOSAICS]]   (a larger case to look at:
//   report_sample /tmp/r 5000 500; with a redacted copy and a mosaic: report_sample /tmp/r 40 10 1
//   1)

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "disclosure/case_report.h"
#include "report/disclosure_package.h"
#include "report/report_writer.h"
#include "report_case_fixture.h"

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 4 && argc != 6) {
        std::cerr << "usage: report_sample OUT_DIR [EVENTS FLAGGED [REDACTED MOSAICS]]\n";
        return 2;
    }
    casemire::test::ReportCaseSpec spec;
    if (argc >= 4) {
        spec.events = std::atoi(argv[2]);
        spec.flagged = std::atoi(argv[3]);
    }
    if (argc == 6) {
        spec.redacted = std::atoi(argv[4]);
        spec.mosaics = std::atoi(argv[5]);
    }
    namespace fs = std::filesystem;
    const fs::path out = fs::absolute(argv[1]);
    fs::remove_all(out / "case");
    fs::remove_all(out / "exports");
    fs::remove_all(out / "package");
    fs::create_directories(out);
    const casemire::test::ReportCase made = casemire::test::make_report_case(out, spec);
    if (made.case_file.empty() || !made.project)
        return 1;
    casemire::report::ReportRequest request;
    request.facts = casemire::disclosure::case_facts(*made.project);
    request.output_dir = casemire::disclosure::reports_dir_of(made.case_file);
    request.base_name = "case_report";
    const auto outcome = casemire::report::write_case_report(request);
    if (!outcome.ok()) {
        std::cerr << "report_sample: " << outcome.error << "\n";
        return 1;
    }
    std::cout << outcome.pdf.path << "\n" << outcome.html.path << "\n";

    casemire::report::PackageRequest package;
    package.facts = request.facts;
    package.folder = (out / "package").string();
    fs::remove_all(package.folder);
    fs::remove(package.folder + ".zip");
    for (const auto &x : casemire::report::package_candidates(made.case_file))
        package.exports.push_back(x.record.seq);
    package.make_archive = true;
    const auto made_package = casemire::report::make_disclosure_package(package);
    if (!made_package.ok()) {
        std::cerr << "report_sample: " << made_package.error << "\n";
        return 1;
    }
    std::cout << made_package.folder << "\n" << made_package.archive_path << "\n";
    return 0;
}
