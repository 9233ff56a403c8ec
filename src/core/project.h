#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/case_tracks.h"
#include "core/json_format.h"

namespace casemire {

inline constexpr const char *PROJECT_EXTENSION = ".vtvproj";

// An area of interest; points are normalised to 0..1 of the frame, origin top-left, closed
// implicitly from the last point to the first.
struct Polygon
{
    std::string id;
    std::string name = "Area of Interest";
    std::vector<std::array<double, 2>> points;

    Polygon();
    Json to_dict() const;
    // Unknown keys or values of the wrong type throw JsonError.
    static Polygon from_dict(const Json &data);
};

// The settings of one analytic on one video or view.
struct AnalyticConfig
{
    bool enabled = false;
    std::int64_t threshold = 2000;
    Json properties = Json::object();

    Json to_dict() const;
    static AnalyticConfig from_dict(const Json &data);
};

// Analytic identifier -> settings, kept in insertion order like the file.
using AnalyticsConfigMap = std::vector<std::pair<std::string, AnalyticConfig>>;

// Finds the entry of an analytic, or null.
AnalyticConfig *find_analytic(AnalyticsConfigMap &map, const std::string &analytic);
const AnalyticConfig *find_analytic(const AnalyticsConfigMap &map, const std::string &analytic);
// The entry of an analytic, inserted with defaults at the end when missing.
AnalyticConfig &analytic_entry(AnalyticsConfigMap &map, const std::string &analytic);

struct VideoFile
{
    std::string id;
    std::string path; // absolute in memory; stored relative below the project folder
    std::string name;
    std::string added;
    double duration = 0.0;
    double fps = 30.0;
    std::int64_t total_frames = 0;
    std::array<std::int64_t, 2> resolution{0, 0};
    std::vector<Polygon> polygons;
    bool analyzed = false;
    AnalyticsConfigMap analytics_config;

    VideoFile();
    Json to_dict() const;
    static VideoFile from_dict(const Json &data);
};

struct Event
{
    std::string id;
    std::string video_id;
    std::int64_t frame = 0;
    double timestamp = 0.0;
    std::string type;
    std::string subtype;
    double confidence = 0.0;
    std::string thumbnail;
    std::string notes;
    bool reviewed = false;
    bool flagged = false;
    Json metadata = Json::object();

    Event();
    Json to_dict() const;
    static Event from_dict(Json data);
};

// One physical camera: groups its videos and holds defaults copied onto them.
struct View
{
    std::string id;
    std::string name = "View";
    Json camera_source = Json::object();
    std::vector<Polygon> polygons;
    AnalyticsConfigMap analytics_config;
    std::vector<std::string> video_ids;
    std::string created;

    View();
    Json to_dict() const;
    static View from_dict(const Json &data);
};

using VideoPtr = std::shared_ptr<VideoFile>;
using EventPtr = std::shared_ptr<Event>;
using ViewPtr = std::shared_ptr<View>;

// One investigation case. Records are held by shared pointer so that panes and the window can
// keep a handle on a video or event while the lists grow. Every mutating operation sets
// `is_modified`. Not thread-safe: the GUI thread owns it; workers get copies.
class CaseSnapshot;

class Project
{
public:
    std::string version = "1.1";
    std::string name = "Untitled Project";
    std::string description;
    std::string created;
    std::string modified;
    std::vector<VideoPtr> videos;
    std::vector<EventPtr> events;
    std::vector<ViewPtr> views;
    Json settings = Json::object();
    std::optional<std::string> file_path;
    bool is_modified = false;
    // SHA-256 of the file's bytes as this object last saved or loaded them (not stored): what the
    // case log records of each save, so that a change made to the file outside the application
    // is found.
    std::string file_sha256;
    // Incidents and tracks of the case's videos, kept in their own file beside the case file
    // (see case_tracks.h) and written with it.
    CaseTracks tracks;
    // SHA-256 of that file as this object last saved or loaded it (not stored); empty when there
    // is none.
    std::string tracks_sha256;
    // Why the tracks file beside the case could not be read when the case was opened (empty when
    // it could). While set, saves leave that file as it is rather than replace what could not be
    // read.
    std::string tracks_problem;

    Project();

    Json to_dict() const;
    static std::unique_ptr<Project> from_dict(Json data);

    // Writes the file (to `path`, else `file_path`) through a temporary file and a rename, with
    // numbered backups first when asked. False and a printed line on failure.
    bool save(const std::optional<std::string> &path = std::nullopt, bool create_backup = false,
              int max_backups = 5);
    // Reads a project file and resolves its video paths; null and a printed line on failure.
    static std::unique_ptr<Project> load(const std::string &path);

    void add_video(VideoPtr video);
    VideoPtr get_video(const std::string &id) const;
    bool remove_video(const std::string &id);

    // The folder beside the case file where event thumbnails are written ("thumbnails"); absent
    // for a case that has no file yet.
    std::optional<std::string> thumbnails_dir() const;
    // The folder beside the case file where exports (clips, stills) are offered first
    // ("exports"), created when missing; absent for a case without a file or when it cannot be
    // made. The user may still choose any other place.
    std::optional<std::string> exports_dir() const;
    // Where recorder imports land, beside the case's other footage: the folder inside the case's
    // folder that holds most of its videos (the case folder itself only when the videos lie
    // there), else "recordings" beside the case file; absent for a case that has no file yet.
    std::optional<std::string> recordings_dir() const;

    void add_event(EventPtr event);
    std::vector<EventPtr> get_events_for_video(const std::string &video_id) const;
    // Removes the video's events and deletes their thumbnail files (see delete_case_thumbnails).
    void clear_events_for_video(const std::string &video_id);
    // Takes the video's events out of the case and returns them; their thumbnail files stay for
    // the caller to delete with delete_case_thumbnails, off the interface thread when they are
    // many.
    std::vector<EventPtr> take_events_for_video(const std::string &video_id);

    void add_view(ViewPtr view);
    bool remove_view(const std::string &id, bool delete_videos = false);
    ViewPtr get_view(const std::string &id) const;
    ViewPtr get_view_for_video(const std::string &video_id) const;
    std::vector<VideoPtr> get_videos_in_view(const std::string &view_id) const;
    std::vector<VideoPtr> get_unassigned_videos() const;
    void assign_video_to_view(const std::string &video_id,
                              const std::optional<std::string> &view_id);

    // Identity keys of a recorder camera, most specific first; each key starts with the
    // recorder kind so cameras of different kinds never match. A camera whose recorder is named
    // (server_id) is never matched by its bare channel id, nor a Hikvision camera by its
    // address alone: those repeat from recorder to recorder.
    static std::vector<std::vector<std::string>> camera_match_keys(const std::string &nvr_type,
                                                                   const Json &camera);
    ViewPtr find_view_by_camera(const std::string &nvr_type, const Json &camera) const;

    // To be called before an event of this case is changed in place: snapshots of the case still
    // being written keep the event as it was (see CaseSnapshot).
    void before_event_change(const Event &event);

    static std::string _serialize_video_path(const std::string &path,
                                             const std::string &project_dir);
    static std::string _resolve_video_path(const std::string &stored,
                                           const std::string &project_file);
    static void _create_backup(const std::string &target, int max_backups);
    // Reads the incidents and tracks file of a case being loaded (see tracks_problem).
    void _load_tracks(const std::string &tracks_path);
    // Remembers a snapshot just taken of this case, for before_event_change.
    void _watch_snapshot(const std::shared_ptr<CaseSnapshot> &snapshot);

private:
    std::vector<std::weak_ptr<CaseSnapshot>> snapshots_;

    // Deletes the events' thumbnail files that lie inside this case's own thumbnail folder; a path
    // pointing anywhere else (a copied case, a crafted file) is left alone.
    void _delete_thumbnails(const std::vector<EventPtr> &events) const;
};

// Deletes those of `thumbnails` that lie inside the case's own thumbnail folder `thumbnails_dir`
// (links resolved; a relative name is taken from the case folder); any other path is left alone,
// so a copied case or a crafted file never makes the program delete a file elsewhere. Touches
// only the disk: safe on any thread.
void delete_case_thumbnails(const std::string &thumbnails_dir,
                            const std::vector<std::string> &thumbnails);

// The real path of a thumbnail as an event stores it, when it is a regular file inside the case's
// own thumbnail folder `thumbnails_dir` (links resolved, so neither "..", nor a link inside the
// folder, leads out of it; a relative name is taken from the case folder, never from the working
// directory); absent for anything else, so that no file outside the case is read or removed.
std::optional<std::string> own_thumbnail(const std::string &thumbnails_dir,
                                         const std::string &stored);

// The thumbnail paths of `events` (those that have one).
std::vector<std::string> thumbnails_of(const std::vector<EventPtr> &events);

} // namespace casemire
