#include "analysis/run_tracking.h"

#include <algorithm>

namespace casemire {

RunTracking::RunTracking(std::vector<Polygon> areas, TrackerSettings tracker)
    : areas_(std::move(areas))
    , tracker_(tracker)
{
}

void RunTracking::add(const ExaminedPicture &picture)
{
    spans_.add(picture);
    if (picture.detector_ran) {
        detector_ran_ = true;
        tracker_.update(picture);
    }
}

VideoTracks RunTracking::finish(const std::string &video_id,
                                const std::vector<std::int64_t> &event_frames,
                                const IncidentSettings &settings, Json source)
{
    VideoTracks out;
    out.video_id = video_id;
    out.source = std::move(source);
    out.detector_ran = detector_ran_;
    out.firing = spans_.finish();
    out.tracks = tracker_.finish(areas_);
    out.settings = settings;
    out.incidents = build_incidents(out.firing, settings, event_frames, out.tracks);
    return out;
}

VideoTracks with_incidents(const VideoTracks &tracks, const IncidentSettings &settings,
                           const std::vector<std::int64_t> &event_frames)
{
    VideoTracks out = tracks;
    out.settings = settings;
    out.incidents = build_incidents(out.firing, settings, event_frames, out.tracks);
    return out;
}

IncidentSettings case_incident_settings(const Project &project)
{
    const auto it = project.settings.find(INCIDENT_SETTINGS_KEY);
    return it == project.settings.end() ? IncidentSettings{} : IncidentSettings::from_json(*it);
}

std::vector<std::int64_t> event_frames_of(const Project &project, const std::string &video_id)
{
    std::vector<std::int64_t> out;
    for (const auto &e : project.events)
        if (e->video_id == video_id)
            out.push_back(e->frame);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace casemire
