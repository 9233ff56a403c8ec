/*
 * Feeds the pictures of a run to a firing-span builder and, when the detector ran on them, to the
 * object tracker, then turns both into one VideoTracks at the end. Incidents are derived from the
 * firing spans, the tracks and the event frames, all of which can be had again later, so they can
 * be rebuilt without the pictures. remake_incidents relies on this to bring a case's stored result
 * in line with its present settings and events.
 */
#include "analysis/run_tracking.h"

#include <algorithm>

#include "core/custody_log.h"
#include "core/identity.h"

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
    // Spans and tracks both have to be in place before build_incidents below, which reads them
    // from `out`.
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

Json run_tracks_source(const AnalysisRunSummary &summary)
{
    // Values that are not known are written as null: the frame range when first_frame is negative,
    // the hash when it is empty.
    return {{"made_by", "analysis_run"},
            {"analytics", summary.analytics},
            {"parameters", summary.parameters},
            {"frame_range", summary.first_frame >= 0
                                ? Json::array({summary.first_frame, summary.last_frame})
                                : Json()},
            {"frames_read", summary.frames_read},
            {"detector_model_sha256",
             summary.detector_model_sha256.empty() ? Json() : Json(summary.detector_model_sha256)},
            {"made", utc_now_iso()},
            {"app_version", CustodyLog::app_version()}};
}

IncidentSettings case_incident_settings(const Project &project)
{
    const auto it = project.settings.find(INCIDENT_SETTINGS_KEY);
    return it == project.settings.end() ? IncidentSettings{} : IncidentSettings::from_json(*it);
}

bool remake_incidents(Project &project, const std::string &video_id)
{
    const auto it = project.tracks.find(video_id);
    // An entry may be present and still hold a null pointer; both cases count as having no tracks.
    if (it == project.tracks.end() || !it->second)
        return false;
    const IncidentSettings settings = case_incident_settings(project);
    const std::vector<std::int64_t> frames = event_frames_of(project, video_id);
    VideoTracks remade = with_incidents(*it->second, settings, frames);
    // With both end iterators std::equal compares the lengths too, so an added or dropped incident
    // counts as a change.
    const auto same = [](const std::vector<Incident> &a, const std::vector<Incident> &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
            return x.start_frame == y.start_frame && x.end_frame == y.end_frame &&
                   x.key_frames == y.key_frames;
        });
    };
    if (remade.settings == it->second->settings && same(remade.incidents, it->second->incidents))
        return true;
    // A new object replaces the old one, so code still holding the earlier pointer goes on reading
    // unchanged data.
    it->second = std::make_shared<const VideoTracks>(std::move(remade));
    project.is_modified = true;
    return true;
}

std::vector<std::int64_t> event_frames_of(const Project &project, const std::string &video_id)
{
    std::vector<std::int64_t> out;
    for (const auto &e : project.events)
        if (e->video_id == video_id)
            out.push_back(e->frame);
    // Frames are sorted by number whatever order the events have; two events on one frame give it
    // twice.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace casemire
