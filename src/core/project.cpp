#include "core/project.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <unordered_set>

#include "core/atomic_file.h"
#include "core/case_save.h"
#include "core/fingerprint.h"
#include "core/identity.h"
#include "utils/logging.h"

namespace casemire {
namespace fs = std::filesystem;

namespace {

// The static is created on the first call, so it does not depend on the order in which other
// source files initialise their globals.
auto logger()
{
    static auto l = logging::get_logger("core.project");
    return l;
}

// Never returns, so the code after a call may rely on the type having been right. The arguments "a
// video", "fps" and "a number" give the message: 'fps' of a video must be a number.
[[noreturn]] void type_error(const char *record, const std::string &key, const char *expected)
{
    throw JsonError("'" + key + "' of " + record + " must be " + expected);
}

// Readers for one field. A JSON null stands for the field's default; any other type mismatch
// refuses the file rather than guessing, so a damaged case is never silently rewritten.
void take_text(const Json &v, const char *record, const std::string &key, std::string &out)
{
    if (v.is_string())
        out = v.get<std::string>();
    else if (!v.is_null())
        type_error(record, key, "a string");
}

void take_real(const Json &v, const char *record, const std::string &key, double &out)
{
    if (v.is_number())
        out = v.get<double>();
    else if (!v.is_null())
        type_error(record, key, "a number");
}

void take_int(const Json &v, const char *record, const std::string &key, std::int64_t &out)
{
    // Integers are taken directly. Going through double, as the next branch does, would round
    // large values.
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // Accepts 30.0 as 30 and refuses 30.5. Up to 9.0e15 a double holds each whole number
        // exactly and the value fits in 64 bits, so the cast below loses nothing.
        if (std::floor(d) != d || std::abs(d) > 9.0e15)
            type_error(record, key, "a whole number");
        out = static_cast<std::int64_t>(d);
    } else if (!v.is_null()) {
        type_error(record, key, "a whole number");
    }
}

void take_bool(const Json &v, const char *record, const std::string &key, bool &out)
{
    if (v.is_boolean())
        out = v.get<bool>();
    else if (!v.is_null())
        type_error(record, key, "true or false");
}

// Unlike the readers above, null does not leave the target as it was but resets it to an empty
// object, so the target is an object whenever this returns.
void take_object(const Json &v, const char *record, const std::string &key, Json &out)
{
    if (v.is_object())
        out = v;
    else if (v.is_null())
        out = Json::object();
    else
        type_error(record, key, "an object");
}

// Chosen when the caller gives up its value. A large nested object is then moved rather than
// copied, and the source must not be read afterwards.
void take_object(Json &&v, const char *record, const std::string &key, Json &out)
{
    if (v.is_object())
        out = std::move(v);
    else if (v.is_null())
        out = Json::object();
    else
        type_error(record, key, "an object");
}

// Run before the fields of a record are read, so that an array or a bare number is refused instead
// of passing for a record in which each field is missing.
void require_object(const Json &v, const char *record)
{
    if (!v.is_object())
        throw JsonError(std::string(record) + " must be a JSON object");
}

// Null means that the key is absent. A key that is present with a JSON null still gives a pointer,
// so callers test is_null separately where the difference matters. The pointer refers into obj and
// lives no longer than that value.
const Json *field(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Null gives an empty list. One malformed polygon throws out of the whole read, so a partial list
// is never returned.
std::vector<Polygon> polygons_from(const Json &v, const char *record)
{
    std::vector<Polygon> out;
    if (v.is_null())
        return out;
    if (!v.is_array())
        type_error(record, "polygons", "an array");
    out.reserve(v.size());
    for (const auto &p : v)
        out.push_back(Polygon::from_dict(p));
    return out;
}

Json polygons_to(const std::vector<Polygon> &polygons)
{
    Json a = Json::array();
    for (const auto &p : polygons)
        a.push_back(p.to_dict());
    return a;
}

// The order of the pairs follows the iteration order of the JSON object. Null is fine for the
// whole map but not for a single entry, since AnalyticConfig::from_dict insists on an object.
AnalyticsConfigMap analytics_from(const Json &v, const char *record)
{
    AnalyticsConfigMap out;
    if (v.is_null())
        return out;
    if (!v.is_object())
        type_error(record, "analytics_config", "an object");
    for (auto it = v.begin(); it != v.end(); ++it)
        out.emplace_back(it.key(), AnalyticConfig::from_dict(it.value()));
    return out;
}

Json analytics_to(const AnalyticsConfigMap &map)
{
    Json o = Json::object();
    for (const auto &[key, cfg] : map)
        o[key] = cfg.to_dict();
    return o;
}

// Text of a camera-map entry: missing or null is empty; numbers are written as text.
std::string entry_text(const Json &camera, const char *key)
{
    auto it = camera.find(key);
    if (it == camera.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    // An id stored as the number 7 becomes the text 7, so it compares equal to the same id stored
    // as a string by another source.
    return it->dump();
}

std::string trimmed(std::string s)
{
    // The parameter is unsigned char because isspace is undefined for negative values, which a
    // plain char can have for bytes above 127, as in UTF-8 text.
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    // The reverse search stops at the last character that is not a space, and base() gives the
    // position just after it. Text made only of spaces is already empty by now, and erasing an
    // empty range is harmless.
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Lexical normalisation without a trailing separator ("a/b/" -> "a/b").
fs::path normalised(const fs::path &p)
{
    fs::path n = p.lexically_normal();
    // A trailing separator shows up as an empty filename. A bare root such as "/" has no filename
    // either, but it has no relative part, so it is kept as it is.
    if (!n.has_filename() && n.has_relative_path())
        n = n.parent_path();
    return n;
}

// Windows treats names that differ only in case as the same folder, so the comparison ignores case
// there and is exact elsewhere.
bool same_component(const fs::path &a, const fs::path &b)
{
#ifdef _WIN32
    return lower(a.string()) == lower(b.string());
#else
    return a == b;
#endif
}

} // namespace

// ---- Polygon ---------------------------------------------------------------------------------

Polygon::Polygon()
    : id(new_uuid())
{
}

Json Polygon::to_dict() const
{
    Json pts = Json::array();
    for (const auto &p : points)
        pts.push_back(Json::array({p[0], p[1]}));
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["points"] = std::move(pts);
    return d;
}

// Starts from a default polygon, so a missing or null id keeps the freshly generated one and a
// missing name keeps the default name.
Polygon Polygon::from_dict(const Json &data)
{
    require_object(data, "a polygon");
    Polygon p;
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string &k = it.key();
        const Json &v = it.value();
        if (k == "id") {
            take_text(v, "a polygon", k, p.id);
        } else if (k == "name") {
            take_text(v, "a polygon", k, p.name);
        } else if (k == "points") {
            // Null points leave the list empty, in the same way as a missing key.
            if (v.is_null())
                continue;
            if (!v.is_array())
                type_error("a polygon", k, "an array of [x, y] pairs");
            p.points.reserve(v.size());
            for (const auto &pt : v) {
                // The size is checked before the elements are read, so [0.5] or [0.1, 0.2, 0.3] is
                // refused. The 0..1 range is not checked here.
                if (!pt.is_array() || pt.size() != 2 || !pt[0].is_number() || !pt[1].is_number())
                    type_error("a polygon", k, "an array of [x, y] pairs");
                p.points.push_back({pt[0].get<double>(), pt[1].get<double>()});
            }
        } else {
            throw JsonError("unexpected key '" + k + "' in a polygon");
        }
    }
    return p;
}

// ---- AnalyticConfig --------------------------------------------------------------------------

Json AnalyticConfig::to_dict() const
{
    Json d = Json::object();
    d["enabled"] = enabled;
    d["threshold"] = threshold;
    d["properties"] = properties;
    return d;
}

// Reads strictly: a key outside the three known ones throws. Missing or null enabled and threshold
// keep the defaults of the struct.
AnalyticConfig AnalyticConfig::from_dict(const Json &data)
{
    require_object(data, "an analytic configuration");
    AnalyticConfig c;
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string &k = it.key();
        const Json &v = it.value();
        if (k == "enabled")
            take_bool(v, "an analytic configuration", k, c.enabled);
        else if (k == "threshold")
            take_int(v, "an analytic configuration", k, c.threshold);
        else if (k == "properties")
            take_object(v, "an analytic configuration", k, c.properties);
        else
            throw JsonError("unexpected key '" + k + "' in an analytic configuration");
    }
    return c;
}

// A linear search, as the map is a vector that preserves order. The returned pointer refers into
// that vector, so it becomes invalid once an entry is added or removed.
AnalyticConfig *find_analytic(AnalyticsConfigMap &map, const std::string &analytic)
{
    for (auto &[key, cfg] : map)
        if (key == analytic)
            return &cfg;
    return nullptr;
}

const AnalyticConfig *find_analytic(const AnalyticsConfigMap &map, const std::string &analytic)
{
    for (const auto &[key, cfg] : map)
        if (key == analytic)
            return &cfg;
    return nullptr;
}

// Looking first and appending only on a miss keeps one entry per analytic. The reference is good
// only until the next insertion, which may move the vector's storage.
AnalyticConfig &analytic_entry(AnalyticsConfigMap &map, const std::string &analytic)
{
    if (auto *c = find_analytic(map, analytic))
        return *c;
    map.emplace_back(analytic, AnalyticConfig{});
    return map.back().second;
}

// ---- VideoFile -------------------------------------------------------------------------------

VideoFile::VideoFile()
    : id(new_uuid())
    , added(utc_now_iso())
{
}

// Gives the path as held in memory. The text of a case file comes from write_video instead, where
// the path is converted first.
Json VideoFile::to_dict() const
{
    Json d = Json::object();
    d["id"] = id;
    d["path"] = path;
    d["name"] = name;
    d["added"] = added;
    d["duration"] = duration;
    d["fps"] = fps;
    d["total_frames"] = total_frames;
    d["resolution"] = Json::array({resolution[0], resolution[1]});
    d["polygons"] = polygons_to(polygons);
    d["analyzed"] = analyzed;
    d["analytics_config"] = analytics_to(analytics_config);
    return d;
}

// Looks fields up by name, so unknown keys are passed over, whereas Polygon, AnalyticConfig and
// Event refuse them. Fields that are absent keep the values set by the constructor.
VideoFile VideoFile::from_dict(const Json &data)
{
    static constexpr const char *R = "a video";
    require_object(data, R);
    VideoFile v;
    // A video without an id keeps the new one from the constructor, so that events and views can
    // still refer to it.
    if (const Json *f = field(data, "id"); f && !f->is_null())
        take_text(*f, R, "id", v.id);
    if (const Json *f = field(data, "path"))
        take_text(*f, R, "path", v.path);
    if (const Json *f = field(data, "name"))
        take_text(*f, R, "name", v.name);
    if (const Json *f = field(data, "added"); f && !f->is_null())
        take_text(*f, R, "added", v.added);
    if (const Json *f = field(data, "duration"))
        take_real(*f, R, "duration", v.duration);
    if (const Json *f = field(data, "fps"))
        take_real(*f, R, "fps", v.fps);
    if (const Json *f = field(data, "total_frames"))
        take_int(*f, R, "total_frames", v.total_frames);
    if (const Json *f = field(data, "resolution"); f && !f->is_null()) {
        // The size is checked before the two elements are indexed. A null element is let through
        // by take_int and leaves that side at 0, so [null, 1080] reads as 0 by 1080.
        if (!f->is_array() || f->size() != 2)
            type_error(R, "resolution", "an array of two whole numbers");
        take_int((*f)[0], R, "resolution", v.resolution[0]);
        take_int((*f)[1], R, "resolution", v.resolution[1]);
    }
    if (const Json *f = field(data, "polygons"))
        v.polygons = polygons_from(*f, R);
    if (const Json *f = field(data, "analyzed"))
        take_bool(*f, R, "analyzed", v.analyzed);
    if (const Json *f = field(data, "analytics_config"))
        v.analytics_config = analytics_from(*f, R);
    return v;
}

// ---- Event -----------------------------------------------------------------------------------

Event::Event()
    : id(new_uuid())
{
}

Json Event::to_dict() const
{
    Json d = Json::object();
    d["id"] = id;
    d["video_id"] = video_id;
    d["frame"] = frame;
    d["timestamp"] = timestamp;
    d["type"] = type;
    d["subtype"] = subtype;
    d["confidence"] = confidence;
    d["thumbnail"] = thumbnail;
    d["notes"] = notes;
    d["reviewed"] = reviewed;
    d["flagged"] = flagged;
    d["metadata"] = metadata;
    return d;
}

// Takes its argument by value so that it owns the tree and can move parts out of it. A caller that
// passes an rvalue avoids copying the metadata.
Event Event::from_dict(Json data)
{
    static constexpr const char *R = "an event";
    require_object(data, R);
    Event e;
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string &k = it.key();
        // A non-const reference, needed for the move of metadata below. Only the value is moved
        // from, so k stays usable.
        Json &v = it.value();
        if (k == "id")
            take_text(v, R, k, e.id);
        else if (k == "video_id")
            take_text(v, R, k, e.video_id);
        else if (k == "frame")
            take_int(v, R, k, e.frame);
        else if (k == "timestamp")
            take_real(v, R, k, e.timestamp);
        else if (k == "type")
            take_text(v, R, k, e.type);
        else if (k == "subtype")
            take_text(v, R, k, e.subtype);
        else if (k == "confidence")
            take_real(v, R, k, e.confidence);
        else if (k == "thumbnail")
            take_text(v, R, k, e.thumbnail);
        else if (k == "notes")
            take_text(v, R, k, e.notes);
        else if (k == "reviewed")
            take_bool(v, R, k, e.reviewed);
        else if (k == "flagged")
            take_bool(v, R, k, e.flagged);
        else if (k == "metadata")
            take_object(std::move(v), R, k, e.metadata);
        else
            throw JsonError("unexpected key '" + k + "' in an event");
    }
    return e;
}

// ---- View ------------------------------------------------------------------------------------

View::View()
    : id(new_uuid())
    , created(utc_now_iso())
{
}

Json View::to_dict() const
{
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["camera_source"] = camera_source;
    d["polygons"] = polygons_to(polygons);
    d["analytics_config"] = analytics_to(analytics_config);
    d["video_ids"] = video_ids;
    d["created"] = created;
    return d;
}

// Tolerates unknown keys as VideoFile::from_dict does. The video ids are not checked against the
// videos of the project, so code that follows them must cope with an id that has no video.
View View::from_dict(const Json &data)
{
    static constexpr const char *R = "a view";
    require_object(data, R);
    View v;
    if (const Json *f = field(data, "id"); f && !f->is_null())
        take_text(*f, R, "id", v.id);
    if (const Json *f = field(data, "name"); f && !f->is_null())
        take_text(*f, R, "name", v.name);
    if (const Json *f = field(data, "camera_source"))
        take_object(*f, R, "camera_source", v.camera_source);
    if (const Json *f = field(data, "polygons"))
        v.polygons = polygons_from(*f, R);
    if (const Json *f = field(data, "analytics_config"))
        v.analytics_config = analytics_from(*f, R);
    if (const Json *f = field(data, "video_ids"); f && !f->is_null()) {
        if (!f->is_array())
            type_error(R, "video_ids", "an array of strings");
        for (const auto &id : *f) {
            // Stricter than the scalar fields: a null inside the list is refused, because an id
            // has no default to fall back on.
            if (!id.is_string())
                type_error(R, "video_ids", "an array of strings");
            v.video_ids.push_back(id.get<std::string>());
        }
    }
    if (const Json *f = field(data, "created"); f && !f->is_null())
        take_text(*f, R, "created", v.created);
    return v;
}

// ---- Project ---------------------------------------------------------------------------------

Project::Project()
    : created(utc_now_iso())
    , modified(created)
{
}

// Builds the whole tree in memory with video paths as they are held. Saving uses _to_file_text,
// which must keep to the same keys and order.
Json Project::to_dict() const
{
    Json d = Json::object();
    d["version"] = version;
    d["name"] = name;
    d["description"] = description;
    d["created"] = created;
    d["modified"] = modified;
    Json vids = Json::array();
    for (const auto &v : videos)
        vids.push_back(v->to_dict());
    d["videos"] = std::move(vids);
    Json evs = Json::array();
    for (const auto &e : events)
        evs.push_back(e->to_dict());
    d["events"] = std::move(evs);
    Json vws = Json::array();
    for (const auto &v : views)
        vws.push_back(v->to_dict());
    d["views"] = std::move(vws);
    d["settings"] = settings;
    return d;
}

// Builds the project from a tree it owns. Video paths stay in their stored form; load resolves
// them afterwards, because only it knows where the file lies.
std::unique_ptr<Project> Project::from_dict(Json data)
{
    static constexpr const char *R = "the project";
    require_object(data, R);
    auto p = std::make_unique<Project>();
    // A file that names no version counts as 1.0, not as the newer default given to a project
    // created in memory.
    p->version = "1.0";
    if (const Json *f = field(data, "version"))
        take_text(*f, R, "version", p->version);
    if (const Json *f = field(data, "name"))
        take_text(*f, R, "name", p->name);
    if (const Json *f = field(data, "description"))
        take_text(*f, R, "description", p->description);
    if (const Json *f = field(data, "created"); f && !f->is_null())
        take_text(*f, R, "created", p->created);
    if (const Json *f = field(data, "modified"); f && !f->is_null())
        take_text(*f, R, "modified", p->modified);

    // Finds an optional list: missing and null both give a null pointer and leave the member
    // empty, while any other type that is not an array throws.
    auto list = [&](const char *key) -> Json * {
        auto it = data.find(key);
        if (it == data.end() || it->is_null())
            return nullptr;
        if (!it->is_array())
            type_error(R, key, "an array");
        return &*it;
    };
    if (Json *a = list("videos")) {
        p->videos.reserve(a->size());
        for (const auto &v : *a)
            p->videos.push_back(std::make_shared<VideoFile>(VideoFile::from_dict(v)));
    }
    if (Json *a = list("events")) {
        p->events.reserve(a->size());
        // Iterates by non-const reference so that each event can be moved into Event::from_dict,
        // which spares a copy of its metadata.
        for (auto &e : *a)
            p->events.push_back(std::make_shared<Event>(Event::from_dict(std::move(e))));
    }
    if (Json *a = list("views")) {
        p->views.reserve(a->size());
        for (const auto &v : *a)
            p->views.push_back(std::make_shared<View>(View::from_dict(v)));
    }
    if (auto it = data.find("settings"); it != data.end())
        take_object(std::move(*it), R, "settings", p->settings);
    return p;
}

bool Project::save(const std::optional<std::string> &path, bool create_backup, int max_backups)
{
    const std::optional<std::string> target = path ? path : file_path;
    if (!target || target->empty())
        return false;
    const CaseSaveResult result =
        write_case_snapshot(*CaseSnapshot::take(*this), {*target, create_backup, max_backups});
    if (!result.ok()) {
        std::cout << "Error saving project: " << result.error << std::endl;
        return false;
    }
    file_path = *target;
    file_sha256 = result.sha256;
    if (!result.tracks_error.empty()) {
        std::cout << "Error saving incidents and tracks: " << result.tracks_error << std::endl;
        return false;
    }
    tracks_sha256 = result.tracks_sha256;
    is_modified = false;
    return true;
}

void Project::before_event_change(const Event &event)
{
    std::erase_if(snapshots_, [&](const std::weak_ptr<CaseSnapshot> &weak) {
        const std::shared_ptr<CaseSnapshot> snapshot = weak.lock();
        if (snapshot)
            snapshot->keep_before_change(event);
        return !snapshot;
    });
}

void Project::_watch_snapshot(const std::shared_ptr<CaseSnapshot> &snapshot)
{
    std::erase_if(snapshots_,
                  [](const std::weak_ptr<CaseSnapshot> &weak) { return weak.expired(); });
    snapshots_.push_back(snapshot);
}

std::unique_ptr<Project> Project::load(const std::string &path)
{
    try {
        const std::string text = read_text_file(path);
        auto project = from_dict(parse_json(text));
        project->file_path = path;
        project->file_sha256 = sha256_hex(text);
        // Left by a save that was killed mid-way; the case file itself is whole.
        remove_stale_temporaries(path);
        for (auto &v : project->videos)
            if (!v->path.empty())
                v->path = _resolve_video_path(v->path, path);
        for (auto &e : project->events)
            if (!e->thumbnail.empty())
                e->thumbnail = _resolve_video_path(e->thumbnail, path);
        project->_load_tracks(tracks_file_path(path));
        project->is_modified = false;
        return project;
    } catch (const std::exception &e) {
        std::cout << "Error loading project: " << e.what() << std::endl;
        return nullptr;
    }
}

void Project::_load_tracks(const std::string &tracks_path)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(tracks_path, ec)))
        return;
    try {
        TracksFile file = read_tracks_file(tracks_path);
        tracks_sha256 = std::move(file.sha256);
        for (auto &[id, v] : file.tracks)
            if (get_video(id))
                tracks[id] = std::move(v);
    } catch (const std::exception &e) {
        tracks_problem = e.what();
        logger()->warn("Incidents and tracks not read: {}", tracks_problem);
    }
}

// Shifts the numbered copies up by one and puts the current file in at number 1. With max_backups
// 5, .bak5 and higher are deleted, .bak4 becomes .bak5, and so on down to .bak1 becoming .bak2. A
// failed rename or copy is logged and does not stop the save.
void Project::_create_backup(const std::string &target, int max_backups)
{
    const fs::path f(target);
    const fs::path dir = f.parent_path();
    const std::string prefix = f.filename().string() + ".bak";

    // The matches are gathered before any renaming, so the directory is not changed while it is
    // being iterated.
    std::vector<std::pair<long long, fs::path>> existing;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string n = entry.path().filename().string();
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = n.substr(prefix.size());
        // At most nine digits, so stoll cannot overflow. Names such as case.vtvproj.bak_old have
        // other characters after the prefix and are left alone.
        if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            continue;
        existing.emplace_back(std::stoll(digits), entry.path());
    }
    // Highest number first, so that each target name has been vacated before it is needed. In
    // ascending order, moving 1 to 2 would destroy the old 2 before it could become 3.
    std::sort(existing.begin(), existing.end(), [](auto &a, auto &b) { return a.first > b.first; });

    for (const auto &[number, backup] : existing) {
        try {
            if (number >= max_backups) {
                fs::remove(backup);
            } else {
                const fs::path next = dir / (prefix + std::to_string(number + 1));
                if (fs::exists(next))
                    fs::remove(next);
                fs::rename(backup, next);
            }
        } catch (const std::exception &e) {
            logger()->warn("Error rotating backup {}: {}", backup.string(), e.what());
        }
    }

    const fs::path first = dir / (prefix + "1");
    try {
        // Copied rather than renamed, so the case file stays in place should the write that
        // follows fail.
        fs::copy_file(f, first, fs::copy_options::overwrite_existing);
        // Gives the copy the time of the original, so the backup shows when its content was saved
        // and not when it was rotated.
        fs::last_write_time(first, fs::last_write_time(f));
        logger()->info("Created backup: {}", first.string());
    } catch (const std::exception &e) {
        logger()->warn("Error creating backup: {}", e.what());
    }
}

std::string Project::_serialize_video_path(const std::string &path, const std::string &project_dir)
{
    if (path.empty())
        return path;
    std::error_code ec;
    const fs::path abs_path = normalised(fs::absolute(fs::path(path), ec));
    // Normalising also drops a trailing separator, which would otherwise add an empty last
    // component that no component of the video path matches.
    const fs::path abs_dir = normalised(fs::absolute(fs::path(project_dir), ec));
    if (ec)
        return path;

    // Longest common leading path, component by component; it must be the whole project dir.
    auto pi = abs_path.begin();
    auto di = abs_dir.begin();
    for (; di != abs_dir.end(); ++di, ++pi) {
        if (pi == abs_path.end() || !same_component(*pi, *di))
            return path;
    }
    fs::path rel;
    for (; pi != abs_path.end(); ++pi)
        rel /= *pi;
    // The path is the project folder itself. The "." resolves back to that folder on load.
    if (rel.empty())
        return ".";
    // Forward slashes on each platform; _resolve_video_path turns them back on Windows.
    return rel.generic_string();
}

std::string Project::_resolve_video_path(const std::string &stored, const std::string &project_file)
{
#ifdef _WIN32
    std::string s = stored;
    std::replace(s.begin(), s.end(), '/', '\\');
#else
    const std::string &s = stored;
#endif
    const fs::path p(s);
    if (p.is_absolute())
        return normalised(p).string();
    std::error_code ec;
    const fs::path base = fs::absolute(fs::path(project_file), ec).parent_path();
    return normalised(base / p).string();
}

// The pointer must not be null, as its name is logged before it is moved into the list. Ids are
// not checked for duplicates.
void Project::add_video(VideoPtr video)
{
    logger()->info("Project.add_video: Adding '{}', videos list id={}", video->name,
                   static_cast<const void *>(&videos));
    videos.push_back(std::move(video));
    is_modified = true;
    logger()->info("Project.add_video: Now have {} videos", videos.size());
}

// Returns the first match in list order, or null. The result shares ownership, so it stays usable
// after the video is removed from the project.
VideoPtr Project::get_video(const std::string &id) const
{
    for (const auto &v : videos)
        if (v->id == id)
            return v;
    return nullptr;
}

std::optional<std::string> Project::thumbnails_dir() const
{
    if (!file_path || file_path->empty())
        return std::nullopt;
    return (fs::absolute(fs::path(*file_path)).parent_path() / "thumbnails").string();
}

std::optional<std::string> Project::exports_dir() const
{
    if (!file_path || file_path->empty())
        return std::nullopt;
    const fs::path dir = fs::absolute(fs::path(*file_path)).parent_path() / "exports";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
        return std::nullopt;
    return dir.string();
}

std::optional<std::string> Project::recordings_dir() const
{
    if (!file_path || file_path->empty())
        return std::nullopt;
    const fs::path case_dir = fs::absolute(fs::path(*file_path)).parent_path().lexically_normal();
    std::map<fs::path, int> counts;
    for (const auto &v : videos) {
        if (!v || v->path.empty())
            continue;
        const fs::path folder = fs::absolute(fs::path(v->path)).parent_path().lexically_normal();
        const auto inside = folder.lexically_relative(case_dir);
        if (!inside.empty() && *inside.begin() != "..")
            ++counts[folder];
    }
    const auto most =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto &a, const auto &b) { return a.second < b.second; });
    if (most != counts.end())
        return most->first.string();
    return (case_dir / "recordings").string();
}

std::optional<std::string> own_thumbnail(const std::string &thumbnails_dir,
                                         const std::string &stored)
{
    const std::string thumb = trimmed(stored);
    std::error_code ec;
    const fs::path own = fs::canonical(thumbnails_dir, ec);
    if (ec || thumb.empty())
        return std::nullopt;
    fs::path named(thumb);
    if (named.is_relative())
        named = own.parent_path() / named;
    const fs::path real = fs::canonical(named, ec);
    if (ec || !fs::is_regular_file(real, ec) || real.parent_path() != own)
        return std::nullopt;
    return real.string();
}

void delete_case_thumbnails(const std::string &thumbnails_dir,
                            const std::vector<std::string> &thumbnails)
{
    std::error_code ec;
    if (!fs::is_directory(thumbnails_dir, ec))
        return;
    for (const auto &name : thumbnails) {
        if (trimmed(name).empty())
            continue;
        const auto real = own_thumbnail(thumbnails_dir, name);
        if (!real) {
            logger()->warn("Thumbnail {} is outside the case's thumbnail folder; not deleted",
                           name);
            continue;
        }
        if (!fs::remove(*real, ec) && ec)
            logger()->warn("Failed to delete thumbnail {}: {}", *real, ec.message());
    }
}

std::vector<std::string> thumbnails_of(const std::vector<EventPtr> &events)
{
    std::vector<std::string> out;
    for (const auto &e : events)
        if (e && !e->thumbnail.empty())
            out.push_back(e->thumbnail);
    return out;
}

void Project::_delete_thumbnails(const std::vector<EventPtr> &events) const
{
    if (const auto dir = thumbnails_dir())
        delete_case_thumbnails(*dir, thumbnails_of(events));
}

bool Project::remove_video(const std::string &id)
{
    auto it =
        std::find_if(videos.begin(), videos.end(), [&](const VideoPtr &v) { return v->id == id; });
    if (it == videos.end())
        return false;
    for (auto &view : views)
        std::erase(view->video_ids, id);
    clear_events_for_video(id);
    tracks.erase(id);
    videos.erase(it);
    is_modified = true;
    return true;
}

void Project::add_event(EventPtr event)
{
    events.push_back(std::move(event));
    is_modified = true;
}

std::vector<EventPtr> Project::get_events_for_video(const std::string &video_id) const
{
    std::vector<EventPtr> out;
    for (const auto &e : events)
        if (e->video_id == video_id)
            out.push_back(e);
    return out;
}

void Project::clear_events_for_video(const std::string &video_id)
{
    _delete_thumbnails(take_events_for_video(video_id));
}

std::vector<EventPtr> Project::take_events_for_video(const std::string &video_id)
{
    std::vector<EventPtr> taken = get_events_for_video(video_id);
    std::erase_if(events, [&](const EventPtr &e) { return e->video_id == video_id; });
    is_modified = true;
    return taken;
}

void Project::add_view(ViewPtr view)
{
    views.push_back(std::move(view));
    is_modified = true;
}

bool Project::remove_view(const std::string &id, bool delete_videos)
{
    auto it =
        std::find_if(views.begin(), views.end(), [&](const ViewPtr &v) { return v->id == id; });
    if (it == views.end())
        return false;
    ViewPtr view = *it;
    if (delete_videos) {
        const std::vector<std::string> members = view->video_ids;
        for (const auto &vid : members)
            remove_video(vid);
    }
    std::erase(views, view);
    is_modified = true;
    return true;
}

ViewPtr Project::get_view(const std::string &id) const
{
    for (const auto &v : views)
        if (v->id == id)
            return v;
    return nullptr;
}

// Searches the views in order and returns the first that lists the video, or null for an
// unassigned one.
ViewPtr Project::get_view_for_video(const std::string &video_id) const
{
    for (const auto &v : views)
        if (std::find(v->video_ids.begin(), v->video_ids.end(), video_id) != v->video_ids.end())
            return v;
    return nullptr;
}

// Follows the order of the view's own id list. Ids with no video are skipped, and an unknown view
// gives an empty list.
std::vector<VideoPtr> Project::get_videos_in_view(const std::string &view_id) const
{
    std::vector<VideoPtr> out;
    const ViewPtr view = get_view(view_id);
    if (!view)
        return out;
    for (const auto &vid : view->video_ids)
        if (auto v = get_video(vid))
            out.push_back(v);
    return out;
}

std::vector<VideoPtr> Project::get_unassigned_videos() const
{
    // Collecting the assigned ids once gives a single lookup per video instead of a search through
    // all the views each time.
    std::unordered_set<std::string> assigned;
    for (const auto &view : views)
        assigned.insert(view->video_ids.begin(), view->video_ids.end());
    std::vector<VideoPtr> out;
    for (const auto &v : videos)
        if (!assigned.count(v->id))
            out.push_back(v);
    return out;
}

void Project::assign_video_to_view(const std::string &video_id,
                                   const std::optional<std::string> &view_id)
{
    for (auto &view : views)
        std::erase(view->video_ids, video_id);
    if (view_id) {
        if (ViewPtr view = get_view(*view_id))
            view->video_ids.push_back(video_id);
    }
    is_modified = true;
}

std::vector<std::vector<std::string>> Project::camera_match_keys(const std::string &nvr_type,
                                                                 const Json &camera)
{
    std::vector<std::vector<std::string>> keys;
    if (!camera.is_object())
        return keys;
    const std::string kind = trimmed(nvr_type);
    const std::string mac = trimmed(entry_text(camera, "mac"));
    if (!mac.empty())
        keys.push_back({kind, "mac", lower(mac)});
    const std::string server = trimmed(entry_text(camera, "server_id"));
    const std::string physical = trimmed(entry_text(camera, "physical_id"));
    if (!physical.empty()) {
        // A Hikvision recorder names its cameras by their address on its own camera network,
        // and every recorder of a model hands out the same addresses (192.168.254.2, ...): that
        // identity holds only together with the recorder's.
        if (kind == "hikvision" && !server.empty())
            keys.push_back({kind, "server_physical_id", server, physical});
        else
            keys.push_back({kind, "physical_id", physical});
    }
    std::string camera_id = entry_text(camera, "id");
    if (camera_id.empty())
        camera_id = entry_text(camera, "camera_id");
    camera_id = trimmed(camera_id);
    // Channel and source numbers repeat on every recorder ("1", "2", ...; "0" on every Axis
    // camera): alone they identify a camera only when no recorder is named at all. An Axis
    // camera is its own recorder, named by its serial number (physical_id).
    const bool recorder_named = !server.empty() || (kind == "axis_camera" && !physical.empty());
    if (!camera_id.empty()) {
        if (!server.empty())
            keys.push_back({kind, "server_camera", server, camera_id});
        else if (!recorder_named)
            keys.push_back({kind, "camera_id", camera_id});
    }
    return keys;
}

ViewPtr Project::find_view_by_camera(const std::string &nvr_type, const Json &camera) const
{
    if (nvr_type.empty() || !camera.is_object() || camera.empty())
        return nullptr;
    const auto wanted = camera_match_keys(nvr_type, camera);
    if (wanted.empty())
        return nullptr;
    for (const auto &view : views) {
        if (!view->camera_source.is_object() || view->camera_source.empty())
            continue;
        const auto keys =
            camera_match_keys(entry_text(view->camera_source, "nvr_type"), view->camera_source);
        for (const auto &k : keys)
            if (std::find(wanted.begin(), wanted.end(), k) != wanted.end())
                return view;
    }
    return nullptr;
}

} // namespace casemire
