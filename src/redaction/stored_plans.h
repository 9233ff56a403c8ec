#pragma once

// Redaction plans kept in the case, so that the boxes an examiner placed are there when the
// dialog opens again (and saved, backed up and restored with the case): the case file's
// "settings" hold them under REDACTION_PLANS_KEY, one per video, without their computed paths
// (those are worked out again from the anchors).

#include <optional>
#include <string>

#include "core/json_format.h"
#include "core/project.h"
#include "redaction/redaction_plan.h"

namespace casemire {

inline constexpr const char *REDACTION_PLANS_KEY = "redaction_plans";
// Bounds on what a stored plan may hold: a case file from elsewhere is read with care.
inline constexpr std::size_t MAX_STORED_TARGETS = 2000;
inline constexpr std::size_t MAX_STORED_ANCHORS = 100000;

// The plan as the case keeps it: range, margin, fill colour and every target with its anchors.
Json plan_to_json(const RedactionPlan &plan);
// A plan read back for `source_path` of `picture_size`; absent when `value` is not a plan or
// breaks its bounds. Targets and anchors that do not read are left out.
std::optional<RedactionPlan> plan_from_json(const Json &value, const std::string &source_path,
                                            cv::Size picture_size);

std::optional<RedactionPlan> stored_redaction_plan(const Project &project,
                                                   const std::string &video_id,
                                                   const std::string &source_path,
                                                   cv::Size picture_size);
// Stores (or, for a plan without targets, forgets) the video's plan; true and the case marked
// modified when that changed what the case holds.
bool store_redaction_plan(Project &project, const std::string &video_id, const RedactionPlan &plan);

} // namespace casemire
