#pragma once

// A redacted still: one picture (a frame, or a still made from frames) with the regions of its
// targets hidden, written as a PNG (lossless: what is not hidden stays as it was), and its
// redaction log beside it, "<image>.redaction.json": what the still was made from, the image's
// SHA-256, every target with its box and the region it hid (targets left visible too, marked so),
// the methods, who made it and when. The targets are a plan of one picture, number 0.

#include <string>

#include <opencv2/core.hpp>

#include "core/json_format.h"
#include "redaction/redaction_exporter.h"
#include "redaction/redaction_plan.h"

namespace casemire {

struct StillRedactionRequest
{
    // 8-bit BGR, the size of plan.picture_size.
    cv::Mat picture;
    // first_frame = last_frame = 0; every target's path computed (see
    // compute_path_without_pictures).
    RedactionPlan plan;
    // What the still was made from, as its provenance names it (the video and its SHA-256, the
    // frames used, the processing steps); written in the log as it is.
    Json source = Json::object();
    // The video the still came from: never written over.
    std::string source_video_path;
    std::string output_path;
    std::string case_name;
    std::string examiner;
    std::string application;
};

// Writes the image and its log. Never throws; a failure leaves neither behind (the log of an
// image it replaced goes with that image). `pictures` is 1 in the result.
RedactionExportResult export_redacted_still(const StillRedactionRequest &request);

// The redaction log's content (`result` gives the image's facts).
Json still_redaction_log(const StillRedactionRequest &request, const RedactionExportResult &result);

// The case-log details of a redacted still, in the form of a redacted copy's (the range: the
// source pictures the still was made from).
Json still_redaction_details(const StillRedactionRequest &request,
                             const RedactionExportResult &result);

} // namespace casemire
