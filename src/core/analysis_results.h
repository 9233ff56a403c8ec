#pragma once

#include <string>
#include <vector>

#include "core/project.h"

namespace casemire {

// Stores the events of a finished analysis run of one video in the case: each event whose id the
// case does not hold yet is appended (a run's events never appear twice), and the video is marked
// analysed. The case is marked modified when the run delivered at least one event. Returns the
// number of events appended. The video's earlier events are cleared when the run starts, not here.
int store_analysis_results(Project &project, const std::string &video_id,
                           const std::vector<Event> &events);

// Drops what a cancelled run of one video left: the video's events in the case and the given
// events of the run (never stored, but their thumbnails were written), with their thumbnail files
// inside the case's own thumbnail folder.
void discard_analysis_results(Project &project, const std::string &video_id,
                              const std::vector<Event> &events);

} // namespace casemire
