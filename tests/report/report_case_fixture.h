#pragma once

// A whole case made at test time for the case report and the disclosure package: real footage
// (generated clips) fingerprinted into a real case log, one video fetched from a recorder, analysis
// runs, events with thumbnails (some flagged, reviewed, with notes), exported clips and a still
// with its sidecar (and redacted copies with their redaction logs and mosaics when asked), and
// a last integrity verification; the records in the forms the application writes them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/project.h"

namespace casemire::test {

struct ReportCaseSpec
{
    std::string name = "Harbour Street";
    int videos = 3;
    int runs = 2;
    int events = 40;
    int flagged = 10;
    int reviewed = 4;
    int clips = 2;
    int stills = 1;
    int redacted = 0; // redacted copies of the first video, each with its redaction log
    int mosaics = 0;  // mosaics of the first two videos on one wall clock, with their sidecars
    // Pictures of each generated video.
    int video_frames = 90;
};

struct ReportCase
{
    std::filesystem::path dir; // the case folder
    std::string case_file;
    std::unique_ptr<Project> project;
    std::vector<std::string> videos; // in the case folder
    std::vector<std::string> clips;  // exported, outside the case folder as a user may put them
    std::vector<std::string> stills;
    std::vector<std::string> sidecars;
    std::vector<std::string> redacted;
    std::vector<std::string> redaction_logs;
    std::vector<std::string> mosaics;
};

// Builds the case in `dir`/case (its footage in footage/, its thumbnails in thumbnails/) and the
// exported clips and stills in `dir`/exports. Fails the calling test (ADD_FAILURE) and returns
// a case without a file when a piece cannot be made.
ReportCase make_report_case(const std::filesystem::path &dir, const ReportCaseSpec &spec = {});

} // namespace casemire::test
