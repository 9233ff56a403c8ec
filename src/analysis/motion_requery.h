#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analyzer.h"
#include "core/json_format.h"
#include "core/motion_index.h"
#include "core/project.h"

namespace casemire {

// A new question asked of a motion index: areas, a threshold and the cooldown between events,
// as a run of the index's analytic would take them.
struct RequeryQuestion
{
    // Areas of interest (points normalised to the picture); none: the whole picture.
    std::vector<Polygon> areas;
    // Changed pixels (at the processing resolution) a picture must reach to fire, or, when
    // threshold_share is set, that share of the areas' pixels.
    std::int64_t threshold = 500;
    std::optional<double> threshold_share;
    std::int64_t min_frames_between_events = 30;
    // Frame numbers to answer for (both included); absent: the whole index.
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
};

// What a re-query found.
struct RequeryAnswer
{
    // Events of the index's video, marked as derived from the index (metadata "derived").
    std::vector<Event> events;
    std::int64_t pictures = 0;    // pictures of the index the answer looked at
    std::int64_t area_pixels = 0; // pixels of the areas at the processing resolution
    std::int64_t threshold = 0;   // the threshold in pixels
};

// The mask of the areas at the index's processing resolution, as a run of the analytic would
// make it (drawn at the picture's size, then scaled). Empty areas: every pixel.
cv::Mat requery_mask(const MotionIndex &index, const std::vector<Polygon> &areas);

// Answers a question from the index alone, without the footage. A picture fires when its
// changed pixels inside the areas, at most as many per cell as the cell has inside the areas
// and at most as many as the cell changed, reach the threshold: never fewer than a run over the
// same areas would count, so every event of such a run is found; the run's cooldown then turns
// the pictures into events. Throws MotionIndexError when the areas cover no pixel of the
// processing picture or the threshold share is not in (0, 1].
RequeryAnswer requery_motion_index(const MotionIndex &index, const RequeryQuestion &question);

// Whether an index may answer for a video whose analytic is now set to `parameters` and whose
// content has the SHA-256 `video_sha256` (empty: not known, not compared): empty when it may,
// else why not.
std::string requery_refusal(const MotionIndex &index, const Json &parameters,
                            const std::string &video_sha256);

// The case-log details of a re-query: the index (path, SHA-256), what it was made from, the
// question and what it found.
Json analysis_requery_record(const MotionIndex &index, const std::string &index_path,
                             const RequeryQuestion &question, const RequeryAnswer &answer);

// The subtype of every event a re-query derives: the events list shows it beside the type.
inline constexpr const char *DERIVED_EVENT_SUBTYPE = "from motion index";

// A re-query of a case video from the motion index the case keeps for it.
struct CaseRequery
{
    std::string analytic;   // whose index answered
    std::string index_path; // empty when the video has none
    std::optional<RequeryAnswer> answer;
    Json record = Json::object(); // the analysis_requery details, on success
    std::string error;            // why there is no answer
    double seconds = 0.0;         // reading the index and answering
};

// The analytic whose index answers for a video: the first motion analytic the video's settings
// enable whose index the case holds, else the first index the case holds; absent without one.
std::optional<std::string> case_requery_analytic(const std::string &case_file,
                                                 const VideoFile &video);

// Reads the video's index from the case folder (through the reader with limits), refuses it when
// it was made from other footage than the case log's fingerprint of the video or with other
// settings than the video's for that analytic now, and answers the question. The events carry
// DERIVED_EVENT_SUBTYPE and the index's SHA-256. Runs on a worker (the index and the case log are
// read whole).
CaseRequery requery_case_video(const std::string &case_file, const VideoFile &video,
                               const RequeryQuestion &question);

// Names the footage (its SHA-256) in each motion index of a completed run and writes it to
// `path_for(analytic)`. One entry per index, for the run's record: {"analytic", "path",
// "sha256", "bytes", "pictures"}, or {"analytic", "path", "error"} for one that could not be
// written.
Json store_motion_indexes(const AnalysisRunSummary &summary, const std::string &video_sha256,
                          const std::function<std::string(const std::string &)> &path_for);

} // namespace casemire
