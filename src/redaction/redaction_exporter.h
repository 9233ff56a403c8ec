#pragma once

// The redacted copy of a range of a video: an MP4 of every source picture of the range at its own
// time (the clip exporter's timing and writer) with the plan's regions hidden on each, its
// SHA-256, and the redaction log beside it, "<copy>.redaction.json": the source's SHA-256 and
// range, every target with its anchors and the region it hid on each picture (targets left
// visible too, marked so), the methods, who made it and when. The source file is only read.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <opencv2/core.hpp>

#include "core/json_format.h"
#include "redaction/redaction_plan.h"

namespace casemire {

inline constexpr const char *REDACTION_LOG_SUFFIX = ".redaction.json";

struct RedactionExportRequest
{
    RedactionPlan plan;
    std::string output_path;
    std::string video_id;
    // The source's SHA-256 as the case log recorded it when the video entered the case (absent:
    // never recorded). The source is hashed again for the log; a mismatch refuses the export.
    std::optional<std::string> recorded_source_sha256;
    std::string case_name;
    // Who makes the copy (the case log's user) and the application's version.
    std::string examiner;
    std::string application;
};

struct RedactionExportResult
{
    bool success = false;
    bool cancelled = false;
    std::string error;
    std::string output_path;
    std::string log_path;
    std::string output_sha256;
    std::int64_t output_size = 0;
    std::string log_sha256;
    std::string source_sha256;
    // Pictures written: every source picture of the range.
    std::int64_t pictures = 0;
    std::int64_t first_frame = -1;
    std::int64_t last_frame = -1;
    double first_seconds = 0.0;
    double last_seconds = 0.0;
    double duration = 0.0;
    int width = 0;
    int height = 0;
    int targets_hidden = 0;
    int targets_shown = 0;
    // Regions hidden over all pictures.
    std::int64_t regions = 0;
    std::string created_utc;

    // The case-log details of the export.
    Json custody_details(const RedactionExportRequest &request) const;
};

// (step, steps): the source's hash first, then the pictures written.
using RedactionProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Whether `output_path` may take a redacted copy of `source_path`: empty when it may, else why
// not (it is the source, or its log would be).
std::string refuse_redaction_target(const std::string &source_path, const std::string &output_path);

// Writes the copy and its log. Every target's path must be computed (see target_paths.h). Never
// throws; a failed or cancelled export leaves neither the copy nor its log behind, and the log of
// a copy it replaced goes with that copy. Runs on the caller's thread (a worker); stops soon after
// `stop` is requested.
RedactionExportResult export_redacted_clip(const RedactionExportRequest &request,
                                           const RedactionProgress &progress = {},
                                           std::stop_token stop = {});

// A target as the redaction log names it: id, label, class, origin (and what found it), whether
// it was hidden, the method, its span, its boxes as given and the pictures the tracker lost it on.
Json redaction_target_json(const RedactionTarget &target);

// What every redaction log opens with: its kind, when, who and with what it was made, the case,
// and the plan's margin and fill colour.
Json redaction_log_opening(const char *kind, const RedactionExportResult &result,
                           const std::string &examiner, const std::string &application,
                           const std::string &case_name, const RedactionPlan &plan);

// The redaction log's content for a plan, as export_redacted_clip writes it (`result` gives the
// output's facts).
Json redaction_log(const RedactionExportRequest &request, const RedactionExportResult &result);

} // namespace casemire
