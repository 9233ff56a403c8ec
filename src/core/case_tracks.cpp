/*
 * Converts the tracks, firing spans and incidents of each video to and from the JSON file kept
 * beside a case, and answers where a track is at a given frame. Reading goes from read_tracks_file
 * through tracks_from_json down to the from_json of the records, which fetch required fields
 * through helpers that throw JsonError naming the field and the record. Incident settings are read
 * leniently instead and keep their defaults. Reading also enforces that a track has points and
 * that their frames strictly rise, which the binary searches and the interpolation rely on.
 */
#include "core/case_tracks.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/fingerprint.h"

namespace casemire {

namespace {

// A field of a record: `what` names the record in the error.
const Json &member(const Json &object, const char *key, const char *what)
{
    // Returns a reference into `object`, valid only as long as that lives. A key that is present
    // but null passes, which the reading of area visits uses to recognise a visit without an end.
    if (!object.is_object())
        throw JsonError(std::string(what) + " must be an object");
    const auto it = object.find(key);
    if (it == object.end())
        throw JsonError(std::string(what) + " has no '" + key + "'");
    return *it;
}

double real(const Json &object, const char *key, const char *what)
{
    const Json &v = member(object, key, what);
    // Whole numbers pass too: 3 reads as 3.0.
    if (!v.is_number() || !std::isfinite(v.get<double>()))
        throw JsonError(fmt::format("'{}' of {} must be a number", key, what));
    return v.get<double>();
}

std::int64_t whole(const Json &object, const char *key, const char *what)
{
    const Json &v = member(object, key, what);
    // Nothing is rounded: 3.0 is a floating-point value in JSON terms here and is refused.
    if (!v.is_number_integer())
        throw JsonError(fmt::format("'{}' of {} must be a whole number", key, what));
    return v.get<std::int64_t>();
}

std::string text(const Json &object, const char *key, const char *what)
{
    const Json &v = member(object, key, what);
    if (!v.is_string())
        throw JsonError(fmt::format("'{}' of {} must be a text", key, what));
    return v.get<std::string>();
}

// An optional text: missing or null is empty.
std::string text_or_empty(const Json &object, const char *key, const char *what)
{
    // Callers read a required field first, so `object` is known to be an object by the time this
    // looks for an optional one.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return text(object, key, what);
}

std::vector<std::string> texts(const Json &object, const char *key, const char *what)
{
    std::vector<std::string> out;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return out;
    // Only a missing or null list reads as empty. One entry of another type refuses the whole
    // list, so nothing is silently left out.
    if (!it->is_array())
        throw JsonError(fmt::format("'{}' of {} must be a list of texts", key, what));
    for (const auto &v : *it) {
        if (!v.is_string())
            throw JsonError(fmt::format("'{}' of {} must be a list of texts", key, what));
        out.push_back(v.get<std::string>());
    }
    return out;
}

const Json &array(const Json &object, const char *key, const char *what)
{
    const Json &v = member(object, key, what);
    if (!v.is_array())
        throw JsonError(fmt::format("'{}' of {} must be a list", key, what));
    return v;
}

// Coordinates to 1/10,000 of the picture (a third of a pixel at 4K): the file stays small and
// reads back to the same value.
double rounded(double v, double unit = 1e-4)
{
    // With the default unit 0.123456 becomes 1234.56 units, then 1235, then 0.1235. Confidences
    // use 1e-3, so 0.8764 becomes 0.876.
    return std::round(v / unit) * unit;
}

// Also reads a point's confidence, the last of its seven numbers.
float coordinate(const Json &v)
{
    if (!v.is_number() || !std::isfinite(v.get<double>()))
        throw JsonError("a track point's box must be numbers");
    return static_cast<float>(v.get<double>());
}

} // namespace

// ---- Track -----------------------------------------------------------------------------------

double Track::dwell_in(const std::string &area_id) const
{
    // Adds up separate visits: 4 s and later 6 s in the same area give 10. An area never visited
    // gives 0.
    double total = 0.0;
    for (const auto &v : visits)
        if (v.area_id == area_id)
            total += v.dwell_s;
    return total;
}

double Track::longest_dwell() const
{
    // Compares totals per area, not single visits: A for 4 s, B for 7 s and A again for 6 s give
    // 10, not 7. The total is summed anew for each visit, so the cost grows with the square of
    // their number.
    double best = 0.0;
    for (const auto &v : visits)
        best = std::max(best, dwell_in(v.area_id));
    return best;
}

const TrackPoint *Track::point_on(std::int64_t frame) const
{
    // Finds the first point not before `frame`, which is the wanted one only if the frames are
    // equal. Between two sightings the result is null. The pointer leads into `points` and does
    // not survive a change to that list.
    const auto it =
        std::lower_bound(points.begin(), points.end(), frame,
                         [](const TrackPoint &p, std::int64_t f) { return p.frame < f; });
    return it != points.end() && it->frame == frame ? &*it : nullptr;
}

std::optional<NormBox> Track::box_at(std::int64_t frame) const
{
    // These bounds keep the iterators below valid: a frame not past the last point means `after`
    // is never end(), and one not before the first means a point precedes `after` when the match
    // is not exact.
    if (points.empty() || frame < first_frame() || frame > last_frame())
        return std::nullopt;
    const auto after =
        std::lower_bound(points.begin(), points.end(), frame,
                         [](const TrackPoint &p, std::int64_t f) { return p.frame < f; });
    if (after->frame == frame)
        return after->box;
    const TrackPoint &a = *(after - 1);
    const TrackPoint &b = *after;
    // Straight-line interpolation: with points at frames 10 and 20, frame 15 gives t = 0.5, and a
    // left edge going from 0.2 to 0.4 lies at 0.3. The divisor is not zero because frames strictly
    // rise.
    const float t = static_cast<float>(frame - a.frame) / static_cast<float>(b.frame - a.frame);
    const auto mix = [t](float x, float y) { return x + (y - x) * t; };
    return NormBox{mix(a.box.left, b.box.left), mix(a.box.top, b.box.top),
                   mix(a.box.right, b.box.right), mix(a.box.bottom, b.box.bottom)};
}

std::optional<TrackMarks> track_marks(const Track &track, std::int64_t frame, bool whole_path)
{
    if (track.points.empty() || frame < track.first_frame() || frame > track.last_frame())
        return std::nullopt;
    TrackMarks marks;
    // `path` and `path_frames` grow together, so the same index in both belongs to one sighting.
    // Stopping at the first later frame is enough because the points are in frame order.
    for (const auto &p : track.points) {
        if (!whole_path && p.frame > frame)
            break;
        marks.path.push_back(p.box.foot());
        marks.path_frames.push_back(p.frame);
    }
    // The box is set only on a frame with a real sighting. Unlike box_at, nothing is interpolated
    // here, so between sightings the marks carry a path without a box.
    if (const TrackPoint *seen = track.point_on(frame))
        marks.box = seen->box;
    return marks;
}

std::string Track::label() const
{
    return fmt::format("Track {} ({})", number, class_name);
}

Json Track::to_json() const
{
    // from_json reads these arrays by position, so the order and the count of seven must change in
    // both places together. The time is written unrounded, unlike the box and the confidence.
    Json pts = Json::array();
    for (const auto &p : points)
        pts.push_back(Json::array({p.frame, p.seconds, rounded(p.box.left), rounded(p.box.top),
                                   rounded(p.box.right), rounded(p.box.bottom),
                                   rounded(p.confidence, 1e-3)}));
    Json vs = Json::array();
    for (const auto &v : visits) {
        Json o = Json::object();
        o["area_id"] = v.area_id;
        o["area"] = v.area_name;
        o["entered_frame"] = v.entered_frame;
        o["entered_s"] = v.entered_s;
        // An end that is not set is written as null, not left out: from_json requires the key and
        // reads null as a visit without an end.
        o["left_frame"] = v.left_frame ? Json(*v.left_frame) : Json();
        o["left_s"] = v.left_s ? Json(*v.left_s) : Json();
        o["dwell_s"] = v.dwell_s;
        vs.push_back(std::move(o));
    }
    Json o = Json::object();
    o["id"] = id;
    o["number"] = number;
    o["class"] = class_name;
    // The first and last frames and times are written for whoever reads the file; from_json
    // ignores them and relies on the points.
    o["first_frame"] = first_frame();
    o["first_s"] = first_s();
    o["last_frame"] = last_frame();
    o["last_s"] = last_s();
    o["direction"] = direction;
    o["upper_colour"] = upper_colour;
    o["lower_colour"] = lower_colour;
    o["visits"] = std::move(vs);
    // [frame, seconds, left, top, right, bottom, confidence] per sighting.
    o["points"] = std::move(pts);
    return o;
}

Track Track::from_json(const Json &value)
{
    constexpr const char *what = "a track";
    Track t;
    t.id = text(value, "id", what);
    t.number = static_cast<int>(whole(value, "number", what));
    t.class_name = text(value, "class", what);
    t.direction = text_or_empty(value, "direction", what);
    t.upper_colour = text_or_empty(value, "upper_colour", what);
    t.lower_colour = text_or_empty(value, "lower_colour", what);
    for (const auto &p : array(value, "points", what)) {
        // The length is tested before any index is used. A frame has to be an integer, since it is
        // compared exactly in the lookups.
        if (!p.is_array() || p.size() != 7 || !p[0].is_number_integer())
            throw JsonError("a track point must be [frame, seconds, left, top, right, bottom, "
                            "confidence]");
        TrackPoint point;
        point.frame = p[0].get<std::int64_t>();
        if (!p[1].is_number() || !std::isfinite(p[1].get<double>()))
            throw JsonError("a track point's time must be a number");
        point.seconds = p[1].get<double>();
        point.box = {coordinate(p[2]), coordinate(p[3]), coordinate(p[4]), coordinate(p[5])};
        point.confidence = coordinate(p[6]);
        // Equal frames are refused as well: 5, 9, 9 fails at the third point. A repeated frame
        // would make box_at divide by zero.
        if (!t.points.empty() && point.frame <= t.points.back().frame)
            throw JsonError("a track's points must be in picture order");
        t.points.push_back(point);
    }
    // The first and last frame of a track come from its points, so one without any has no place in
    // time.
    if (t.points.empty())
        throw JsonError("a track has no points");
    for (const auto &v : array(value, "visits", "a track")) {
        constexpr const char *visit = "an area visit";
        AreaVisit a;
        a.area_id = text(v, "area_id", visit);
        a.area_name = text_or_empty(v, "area", visit);
        a.entered_frame = whole(v, "entered_frame", visit);
        a.entered_s = real(v, "entered_s", visit);
        // `left_frame` decides for both fields: when it is null `left_s` is not looked at,
        // otherwise both must be numbers. A missing key is an error.
        if (!member(v, "left_frame", visit).is_null()) {
            a.left_frame = whole(v, "left_frame", visit);
            a.left_s = real(v, "left_s", visit);
        }
        a.dwell_s = real(v, "dwell_s", visit);
        t.visits.push_back(std::move(a));
    }
    return t;
}

// ---- Incidents ------------------------------------------------------------------------------

Json IncidentSettings::to_json() const
{
    return Json{{"min_length_s", min_length_s}, {"merge_gap_s", merge_gap_s}};
}

IncidentSettings IncidentSettings::from_json(const Json &value)
{
    IncidentSettings s;
    if (!value.is_object())
        return s;
    // Each value is judged on its own: a negative, non-finite or non-numeric one leaves that
    // default and does not affect the other.
    const auto take = [&](const char *key, double &out) {
        const auto it = value.find(key);
        if (it != value.end() && it->is_number() && std::isfinite(it->get<double>()) &&
            it->get<double>() >= 0.0)
            out = it->get<double>();
    };
    take("min_length_s", s.min_length_s);
    take("merge_gap_s", s.merge_gap_s);
    return s;
}

Json Incident::to_json() const
{
    Json o = Json::object();
    o["id"] = id;
    o["number"] = number;
    o["start_frame"] = start_frame;
    o["start_s"] = start_s;
    o["end_frame"] = end_frame;
    o["end_s"] = end_s;
    // Derived from the start and end; from_json does not read it back.
    o["duration_s"] = duration_s();
    o["key_frames"] = key_frames;
    o["types"] = types;
    o["classes"] = classes;
    o["track_ids"] = track_ids;
    return o;
}

Incident Incident::from_json(const Json &value)
{
    constexpr const char *what = "an incident";
    Incident i;
    i.id = text(value, "id", what);
    i.number = static_cast<int>(whole(value, "number", what));
    i.start_frame = whole(value, "start_frame", what);
    i.start_s = real(value, "start_s", what);
    i.end_frame = whole(value, "end_frame", what);
    i.end_s = real(value, "end_s", what);
    // Equal values pass, so an incident of a single picture, starting and ending at frame 40, is
    // valid.
    if (i.end_frame < i.start_frame || i.end_s < i.start_s)
        throw JsonError("an incident ends before it starts");
    for (const auto &f : array(value, "key_frames", what)) {
        if (!f.is_number_integer())
            throw JsonError("an incident's key frames must be picture numbers");
        i.key_frames.push_back(f.get<std::int64_t>());
    }
    i.types = texts(value, "types", what);
    i.classes = texts(value, "classes", what);
    i.track_ids = texts(value, "track_ids", what);
    return i;
}

// ---- One video -------------------------------------------------------------------------------

const Track *VideoTracks::track(const std::string &id) const
{
    // Null when no track has the id. The pointer leads into `tracks` and is good only while that
    // list stays unchanged.
    for (const auto &t : tracks)
        if (t.id == id)
            return &t;
    return nullptr;
}

Json VideoTracks::to_json() const
{
    Json spans = Json::array();
    for (const auto &s : firing)
        spans.push_back(Json{{"first_frame", s.first_frame},
                             {"first_s", s.first_s},
                             {"last_frame", s.last_frame},
                             {"last_s", s.last_s},
                             {"end_s", s.end_s},
                             {"types", s.types},
                             {"classes", s.classes}});
    Json incident_list = Json::array();
    for (const auto &i : incidents)
        incident_list.push_back(i.to_json());
    Json track_list = Json::array();
    for (const auto &t : tracks)
        track_list.push_back(t.to_json());
    Json o = Json::object();
    o["video_id"] = video_id;
    o["source"] = source;
    o["detector_ran"] = detector_ran;
    o["settings"] = settings.to_json();
    o["firing"] = std::move(spans);
    o["incidents"] = std::move(incident_list);
    o["tracks"] = std::move(track_list);
    return o;
}

VideoTracks VideoTracks::from_json(const Json &value)
{
    constexpr const char *what = "a video's tracks";
    VideoTracks v;
    v.video_id = text(value, "video_id", what);
    // The source, the detector flag and the settings may be missing or of the wrong type and then
    // keep their defaults. The three lists below must be there, though each may be empty.
    if (const auto it = value.find("source"); it != value.end() && it->is_object())
        v.source = *it;
    if (const auto it = value.find("detector_ran"); it != value.end() && it->is_boolean())
        v.detector_ran = it->get<bool>();
    if (const auto it = value.find("settings"); it != value.end())
        v.settings = IncidentSettings::from_json(*it);
    for (const auto &s : array(value, "firing", what)) {
        constexpr const char *span = "a firing span";
        FiringSpan f;
        f.first_frame = whole(s, "first_frame", span);
        f.first_s = real(s, "first_s", span);
        f.last_frame = whole(s, "last_frame", span);
        f.last_s = real(s, "last_s", span);
        f.end_s = real(s, "end_s", span);
        f.types = texts(s, "types", span);
        f.classes = texts(s, "classes", span);
        if (f.last_frame < f.first_frame || f.end_s < f.first_s)
            throw JsonError("a firing span ends before it starts");
        v.firing.push_back(std::move(f));
    }
    for (const auto &i : array(value, "incidents", what))
        v.incidents.push_back(Incident::from_json(i));
    for (const auto &t : array(value, "tracks", what))
        v.tracks.push_back(Track::from_json(t));
    return v;
}

// ---- The file --------------------------------------------------------------------------------

std::string tracks_file_path(const std::string &case_path)
{
    // Added to the whole name, extension included, so two cases differing only in their extension
    // get separate files.
    return case_path + TRACKS_FILE_SUFFIX;
}

std::string tracks_file_text(const CaseTracks &tracks)
{
    Json videos = Json::object();
    // Entries without data are left out, so they are absent after the file is read back.
    for (const auto &[id, v] : tracks)
        if (v)
            videos[id] = v->to_json();
    const Json file = {{"format", TRACKS_FORMAT}, {"version", TRACKS_VERSION}, {"videos", videos}};
    return dump_json(file, -1) + "\n";
}

CaseTracks tracks_from_json(const Json &videos)
{
    if (!videos.is_object())
        throw JsonError("'videos' must be an object keyed by video id");
    CaseTracks out;
    for (auto it = videos.begin(); it != videos.end(); ++it) {
        auto v = std::make_shared<VideoTracks>(VideoTracks::from_json(it.value()));
        // The id stands both in the key and in the record. Refusing a mismatch keeps tracks from
        // being attached to the wrong video.
        if (v->video_id != it.key())
            throw JsonError("the tracks under '" + it.key() + "' name another video");
        out[it.key()] = std::move(v);
    }
    return out;
}

TracksFile read_tracks_file(const std::string &path)
{
    const std::string bytes = read_text_file(path, MAX_TRACKS_FILE_BYTES);
    TracksFile out;
    // Taken from the bytes as read, before parsing, to match the hash a save takes of the text it
    // writes.
    out.sha256 = sha256_hex(bytes);
    const Json file = parse_json(bytes, MAX_VALUE_DEPTH);
    // For anything but an object this is only a placeholder: the test below checks the type first
    // and never reads it.
    const auto format = file.is_object() ? file.find("format") : file.end();
    if (!file.is_object() || format == file.end() || *format != TRACKS_FORMAT)
        throw JsonError(path + " is not a tracks file");
    const auto version = file.find("version");
    // Older versions are accepted and only a higher number is refused, so a change of format must
    // raise the version or keep old files readable here.
    if (version == file.end() || !version->is_number_integer() ||
        version->get<int>() > TRACKS_VERSION)
        throw JsonError(path + " is of a tracks file version this program does not read");
    const auto videos = file.find("videos");
    if (videos == file.end())
        throw JsonError(path + " has no 'videos'");
    // The record readers do not know which file they are in, so the path is put in front of their
    // message here.
    try {
        out.tracks = tracks_from_json(*videos);
    } catch (const JsonError &e) {
        throw JsonError(path + ": " + e.what());
    }
    return out;
}

} // namespace casemire
