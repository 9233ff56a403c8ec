#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/project.h"

namespace casemire {

// Thumbnail files of events that left the case, to be deleted inside the case's own thumbnail
// folder. Made on the interface thread with the case; run() touches only the disk, so it can go
// to a worker: deleting the thumbnails of tens of thousands of events takes seconds.
struct ThumbnailCleanup
{
    std::optional<std::string> thumbnails_dir;
    std::vector<std::string> files;

    bool empty() const { return !thumbnails_dir || files.empty(); }
    void run() const;
};

// Stores the events of a finished analysis run of one video in the case: each event whose id the
// case does not hold yet is appended (a run's events never appear twice), and the video is marked
// analysed. The case is marked modified when the run delivered at least one event. Returns the
// number of events appended.
int store_analysis_results(Project &project, const std::string &video_id,
                           const std::vector<Event> &events);

// Stores the events of a completed run of one video in place of the video's earlier events (which
// stay in the case until the run has completed, so a run that fails or is refused loses nothing).
// Returns the thumbnails of the replaced events that the new ones do not use.
ThumbnailCleanup replace_analysis_results(Project &project, const std::string &video_id,
                                          const std::vector<Event> &events);

// Drops what a run that did not complete left: the given events of the run (never stored, but
// their thumbnails were written) and, with `clear_stored`, the video's events in the case (a run
// the user stopped leaves the video without results): the video is then no longer analysed, as
// nothing of an analysis is left, and the case is modified when it held events of it. Returns
// the thumbnails to delete.
ThumbnailCleanup discard_analysis_results(Project &project, const std::string &video_id,
                                          const std::vector<Event> &events, bool clear_stored);

} // namespace casemire
