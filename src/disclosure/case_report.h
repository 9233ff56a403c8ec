#pragma once

// The case report: what was examined, what was done with it and what was found, from the case and
// its case log. Every SHA-256 the report shows in its body is a citation, kept with what it names,
// so that a disclosure package can list each one and a verifier can check that nothing the report
// refers to is missing from the package.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/case_properties.h"
#include "core/custody_log.h"
#include "core/json_format.h"
#include "core/project.h"
#include "core/wall_clock.h"
#include "disclosure/citations.h"

namespace casemire::disclosure {

// What a report needs of a case, copied on the thread that owns the case so that the report can be
// made on a worker.
struct CaseFacts
{
    std::string name;
    std::string description;
    std::string created;
    std::string modified;
    std::string case_file; // absolute; empty for a case never saved
    Json settings = Json::object();
    CaseProperties properties;
    // Each video's wall clock (by video id), and the zone the case shows wall-clock times in.
    std::map<std::string, VideoClock> clocks;
    std::string clock_zone;
    std::vector<VideoFile> videos;
    std::vector<View> views;
    // Only the events the examiner flagged or reviewed are copied; the others are counted.
    std::vector<Event> marked_events;
    std::int64_t event_count = 0;
    std::map<std::string, std::int64_t> events_per_video;
};

CaseFacts case_facts(const Project &project);

struct Citation
{
    std::string sha256;
    std::string kind; // one of cited::
    std::string what; // "video camera1.mp4", "clip frame_120.mp4", ...
    std::string path; // the file it names, when it names one
    std::int64_t size = -1;
    std::int64_t seq = 0; // for a case-log record: its number
};

struct ReportImage
{
    std::string name;  // "report-image:3"
    std::string bytes; // the picture file as stored (JPEG or PNG)
    std::string mime;  // "image/jpeg", "image/png"
    int width = 0;
    int height = 0;
};

struct ReportInput
{
    CaseFacts facts;
    std::vector<CustodyRecord> records; // the case log, in file order
    ChainReport chain;                  // the log as checked just before the report
    std::string made_at;                // UTC
    std::string made_by;
    std::string app_version;
};

// The report ready to be written: one HTML page whose images are named `report-image:<n>`, the
// images, every hash the body cites, and the texts of the page header and footer of the PDF.
struct ReportDocument
{
    std::string title;
    std::string case_number;
    std::string header;
    std::string footer;
    std::string html;
    std::vector<ReportImage> images;
    std::vector<Citation> citations;
    std::int64_t events_shown = 0;
    bool cancelled = false;
};

// Called with the share of the work done (0..1) and what is being done.
using ReportProgress = std::function<void(double fraction, const std::string &stage)>;

// Assembles the report. Reads the events' thumbnails (only those inside the case's own thumbnail
// folder) and the stills' sidecars; writes nothing. Stops with `cancelled` set soon after `stop`
// is requested.
ReportDocument compose_case_report(const ReportInput &input, std::stop_token stop = {},
                                   const ReportProgress &progress = {});

// The HTML with every image embedded as a data: address, a single file a browser shows as it is.
std::string standalone_html(const ReportDocument &report);

// "<case folder>/reports": where reports of a case are written.
std::string reports_dir_of(const std::string &case_file);

} // namespace casemire::disclosure
