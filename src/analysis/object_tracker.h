#pragma once

// Following objects across the pictures the object detector examined. Each object of a class is
// carried from one examined picture to the next by where its motion predicts it (a Kalman filter
// on its position, from OpenCV's video module), by how far it could have gone in the time
// between, and by how it looks (its palette shares), and the sightings are assigned to the
// objects all at once (the assignment that costs least in all), so that two people whose paths
// cross keep their identities. Pictures the detector did not examine are not evidence that an
// object left: behind a motion gate a person who stands still is not looked for, and is picked up
// again where they stood. Pure: it sees only the pictures it is given, so it serves a run as it
// goes and anything that has per-picture boxes (a redaction carrying its targets).

#include <memory>
#include <string>
#include <vector>

#include "analysis/sightings.h"
#include "core/case_tracks.h"
#include "core/project.h"

namespace casemire {

struct TrackerSettings
{
    // Sightings a track needs to be kept: one sighting alone may be a false detection.
    int min_sightings = 2;
    // A track ends once the detector has run this many times without finding it and at least
    // `max_hidden_s` have passed since it was last seen (a crossing hides one person for a moment).
    int max_misses = 3;
    double max_hidden_s = 2.0;
    // Furthest the last speed is carried past the last sighting: someone who stopped where the
    // detector was not looking is not predicted to have walked on.
    double max_extrapolation_s = 1.0;
    // How fast an object goes before it has been seen twice (the spread of its unknown speed),
    // in its own heights per second: a walker covers about one. How much its speed changes, in
    // heights per second squared. Together with a box's jitter they give the ellipse around the
    // prediction where a sighting may still be it, never wider than `max_gate_heights`.
    double speed_heights_per_s = 1.0;
    double accel_heights_per_s2 = 1.0;
    double max_gate_heights = 3.0;
    // Weight of looks against position in the assignment.
    double appearance_weight = 1.0;
};

// What the tracker follows now: a confirmed track seen on the last picture it was given.
struct FollowedObject
{
    std::string track_id;
    std::string class_name;
    NormBox box;
};

class ObjectTracker
{
public:
    explicit ObjectTracker(TrackerSettings settings = {});
    ~ObjectTracker();
    ObjectTracker(ObjectTracker &&) noexcept;
    ObjectTracker &operator=(ObjectTracker &&) noexcept;

    // One examined picture, in picture order; only pictures where the detector ran move tracks.
    void update(const ExaminedPicture &picture);
    // The confirmed tracks found on the last picture the detector ran on.
    std::vector<FollowedObject> followed() const;
    // Ends every track and gives those kept, numbered in order of first sighting, each with its
    // class (the one most of its sightings had), its stays in `areas`, its direction and, for a
    // person, the colours most of its sightings had.
    std::vector<Track> finish(const std::vector<Polygon> &areas);

private:
    struct Live;

    TrackerSettings settings_;
    std::vector<std::unique_ptr<Live>> live_;
    std::vector<std::unique_ptr<Live>> ended_;
    double aspect_ = 4.0 / 3.0;
    std::int64_t last_frame_ = -1;
};

// Where a track's feet were inside each area, picture by picture: one visit per stay, entered
// on the first sighting inside, left on the first sighting outside again.
std::vector<AreaVisit> area_visits(const std::vector<TrackPoint> &points,
                                   const std::vector<Polygon> &areas);
// The way a track went from its first sighting to its last, in the picture's terms: along the
// axis it moved most, or stationary when its feet moved less than half its height and less than
// a twentieth of the picture. `aspect` is the picture's width over its height.
std::string travel_direction(const std::vector<TrackPoint> &points, double aspect);

} // namespace casemire
