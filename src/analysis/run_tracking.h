#pragma once

// The incidents and tracks of one run, gathered picture by picture as the run examines them
// (from the analyzer's worker thread, through Analyzer::on_examined) and made at its end.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/incidents.h"
#include "analysis/object_tracker.h"
#include "core/case_tracks.h"
#include "core/project.h"

namespace casemire {

class RunTracking
{
public:
    // `areas`: the areas of interest of the run, whose visits each track records.
    explicit RunTracking(std::vector<Polygon> areas = {}, TrackerSettings tracker = {});

    // Pictures in picture order.
    void add(const ExaminedPicture &picture);
    // Whether any picture the detector ran on was added.
    bool detector_ran() const { return detector_ran_; }

    // The video's incidents and tracks: the events' pictures become the incidents' key frames;
    // `source` says what they were made from.
    VideoTracks finish(const std::string &video_id, const std::vector<std::int64_t> &event_frames,
                       const IncidentSettings &settings, Json source = Json::object());

private:
    std::vector<Polygon> areas_;
    FiringSpanBuilder spans_;
    ObjectTracker tracker_;
    bool detector_ran_ = false;
};

// The same incidents made again with other settings (or other events), tracks unchanged.
VideoTracks with_incidents(const VideoTracks &tracks, const IncidentSettings &settings,
                           const std::vector<std::int64_t> &event_frames);

// What a run's incidents and tracks were made from, for their file: the analytics and their
// parameters, the pictures read, the detector's network, when and by which version.
Json run_tracks_source(const AnalysisRunSummary &summary);

// The incident settings of a case (its "settings", INCIDENT_SETTINGS_KEY), defaults when unset.
IncidentSettings case_incident_settings(const Project &project);
// Makes a video's incidents again with the case's settings and its events in the case (after an
// import, or when the settings changed); marks the case modified when they changed. False when
// the video has no incidents and tracks.
bool remake_incidents(Project &project, const std::string &video_id);

// The frames of a video's events in the case, in order.
std::vector<std::int64_t> event_frames_of(const Project &project, const std::string &video_id);

} // namespace casemire
