/*
 * Turns a case into its JSON text and writes it to disk away from the thread that owns the case.
 * CaseSnapshot::take copies the small parts and shares the events; write_case_snapshot makes the
 * text, replaces the case file and then sees to the tracks file; CaseSaver runs these writes one
 * at a time on its own thread. The events are what both threads touch, so the writer holds a mutex
 * while it writes one, and the case swaps in a copy under the same mutex before changing it.
 */
#include "core/case_save.h"

#include <filesystem>
#include <thread>
#include <utility>

#include <sys/resource.h>

#include "core/atomic_file.h"
#include "core/fingerprint.h"
#include "core/identity.h"

namespace casemire {
namespace fs = std::filesystem;

namespace {

// Streaming forms of the records; they must write exactly what dump_json(to_dict()) writes.
void write_polygons(JsonWriter &w, const std::vector<Polygon> &polygons)
{
    w.begin_array();
    for (const auto &p : polygons) {
        w.begin_object();
        w.key("id");
        w.value(p.id);
        w.key("name");
        w.value(p.name);
        w.key("points");
        w.begin_array();
        for (const auto &pt : p.points) {
            w.begin_array();
            w.value(pt[0]);
            w.value(pt[1]);
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
}

void write_analytics(JsonWriter &w, const AnalyticsConfigMap &map)
{
    w.begin_object();
    for (const auto &[key, cfg] : map) {
        w.key(key);
        w.begin_object();
        w.key("enabled");
        w.value(cfg.enabled);
        w.key("threshold");
        w.value(cfg.threshold);
        w.key("properties");
        w.value(cfg.properties);
        w.end_object();
    }
    w.end_object();
}

// The path comes in as a parameter because its stored form depends on the folder of the case file,
// which the record itself does not know.
void write_video(JsonWriter &w, const VideoFile &v, const std::string &stored_path)
{
    w.begin_object();
    w.key("id");
    w.value(v.id);
    w.key("path");
    w.value(stored_path);
    w.key("name");
    w.value(v.name);
    w.key("added");
    w.value(v.added);
    w.key("duration");
    w.value(v.duration);
    w.key("fps");
    w.value(v.fps);
    w.key("total_frames");
    w.value(v.total_frames);
    w.key("resolution");
    w.begin_array();
    w.value(v.resolution[0]);
    w.value(v.resolution[1]);
    w.end_array();
    w.key("polygons");
    write_polygons(w, v.polygons);
    w.key("analyzed");
    w.value(v.analyzed);
    w.key("analytics_config");
    write_analytics(w, v.analytics_config);
    w.end_object();
}

// `thumbnail` is the event's thumbnail path in its stored form (relative inside the case folder).
void write_event(JsonWriter &w, const Event &e, const std::string &thumbnail)
{
    w.begin_object();
    w.key("id");
    w.value(e.id);
    w.key("video_id");
    w.value(e.video_id);
    w.key("frame");
    w.value(e.frame);
    w.key("timestamp");
    w.value(e.timestamp);
    w.key("type");
    w.value(e.type);
    w.key("subtype");
    w.value(e.subtype);
    w.key("confidence");
    w.value(e.confidence);
    w.key("thumbnail");
    w.value(thumbnail);
    w.key("notes");
    w.value(e.notes);
    w.key("reviewed");
    w.value(e.reviewed);
    w.key("flagged");
    w.value(e.flagged);
    w.key("metadata");
    w.value(e.metadata);
    w.end_object();
}

void write_view(JsonWriter &w, const View &v)
{
    w.begin_object();
    w.key("id");
    w.value(v.id);
    w.key("name");
    w.value(v.name);
    w.key("camera_source");
    w.value(v.camera_source);
    w.key("polygons");
    write_polygons(w, v.polygons);
    w.key("analytics_config");
    write_analytics(w, v.analytics_config);
    w.key("video_ids");
    w.begin_array();
    for (const auto &id : v.video_ids)
        w.value(id);
    w.end_array();
    w.key("created");
    w.value(v.created);
    w.end_object();
}

} // namespace

// ---- CaseSnapshot ----------------------------------------------------------------------------

std::shared_ptr<CaseSnapshot> CaseSnapshot::take(Project &project)
{
    // Stamped before the fields are copied, so the case and the snapshot carry the same time.
    project.modified = utc_now_iso();
    std::shared_ptr<CaseSnapshot> s(new CaseSnapshot());
    s->version_ = project.version;
    s->name_ = project.name;
    s->description_ = project.description;
    s->created_ = project.created;
    s->modified_ = project.modified;
    s->videos_.reserve(project.videos.size());
    // The objects are copied, not the pointers, so later changes to a video do not show here. No
    // entry may be null.
    for (const auto &v : project.videos)
        s->videos_.push_back(*v);
    s->views_.reserve(project.views.size());
    for (const auto &v : project.views)
        s->views_.push_back(*v);
    s->settings_ = project.settings;
    // Only pointers are copied. The list is the snapshot's own, but its entries are still the
    // case's event objects until keep_before_change replaces one.
    s->events_.assign(project.events.begin(), project.events.end());
    // Copies the map, whose entries are shared pointers, so the track data itself is not
    // duplicated.
    s->tracks_ = project.tracks;
    s->write_tracks_ = project.tracks_problem.empty();
    // From here on the case can tell the snapshot about changes. Without this, an event changed in
    // place would show up in a file that is meant to hold the earlier state.
    project._watch_snapshot(s);
    return s;
}

void CaseSnapshot::keep_before_change(const Event &event)
{
    // Looks the event up by address, not by id, so the caller must pass the object the case holds,
    // still unchanged. After the first swap the address no longer matches: a second change to the
    // same event finds nothing and leaves the first copy in place, which is the state at the time
    // of the snapshot.
    std::lock_guard lock(events_mutex_);
    for (auto &e : events_) {
        if (e.get() == &event) {
            e = std::make_shared<const Event>(event);
            return;
        }
    }
}

std::string CaseSnapshot::file_text(const std::string &project_dir) const
{
    std::string out;
    // An estimate that spares regrowing the text: 1,000 events reserve 704,096 bytes. A longer
    // text still fits.
    out.reserve(4096 + events_.size() * 700);
    JsonWriter w(out);
    w.begin_object();
    w.key("version");
    w.value(version_);
    w.key("name");
    w.value(name_);
    w.key("description");
    w.value(description_);
    w.key("created");
    w.value(created_);
    w.key("modified");
    w.value(modified_);
    w.key("videos");
    w.begin_array();
    for (const auto &v : videos_)
        write_video(w, v, Project::_serialize_video_path(v.path, project_dir));
    w.end_array();
    w.key("events");
    w.begin_array();
    // The size is read without the mutex because the list keeps its length after take(); only its
    // pointers are swapped. Locking inside the loop lets the case change events between two writes
    // instead of waiting for the whole list.
    for (std::size_t i = 0; i < events_.size(); ++i) {
        // Held while the event is written: the case swaps in a copy before it changes one.
        // Thumbnails are stored like videos: relative when inside the case folder, so a moved
        // case folder keeps them.
        std::lock_guard lock(events_mutex_);
        write_event(w, *events_[i],
                    Project::_serialize_video_path(events_[i]->thumbnail, project_dir));
    }
    w.end_array();
    w.key("views");
    w.begin_array();
    for (const auto &v : views_)
        write_view(w, v);
    w.end_array();
    w.key("settings");
    w.value(settings_);
    w.end_object();
    return out;
}

// ---- Writing ---------------------------------------------------------------------------------

namespace {

std::string _write_tracks(const CaseSnapshot &snapshot, const std::string &case_path,
                          std::string &sha256)
{
    const std::string path = tracks_file_path(case_path);
    std::error_code ec;
    // With no tracks, a file is written only when one is already there, to replace its old
    // content. symlink_status does not follow links, so a link whose target is gone still counts
    // as there. An empty return means no error, also when nothing was written.
    if (!snapshot.writes_tracks() ||
        (snapshot.tracks().empty() && !fs::exists(fs::symlink_status(path, ec))))
        return {};
    const std::string text = tracks_file_text(snapshot.tracks());
    if (std::string error = write_file_atomically(path, text); !error.empty())
        return path + ": " + error;
    // Set only after the write succeeded, so an empty hash means no tracks file was written.
    sha256 = sha256_hex(text);
    remove_stale_temporaries(path);
    return {};
}

} // namespace

CaseSaveResult write_case_snapshot(const CaseSnapshot &snapshot, const CaseSaveTarget &target)
{
    CaseSaveResult result;
    result.path = target.path;
    result.modified = snapshot.modified();
    if (target.path.empty()) {
        result.error = "no file to save to";
        return result;
    }
    try {
        // Made absolute first: a bare name such as "a.json" has no parent folder, and that folder
        // is needed below for the relative paths.
        const fs::path abs_target = fs::absolute(fs::path(target.path));
        // Has to come before the write, which replaces the old content.
        if (target.create_backup && fs::exists(abs_target))
            Project::_create_backup(abs_target.string(), target.max_backups);
        const std::string text = snapshot.file_text(abs_target.parent_path().string());
        if (abs_target.has_parent_path())
            fs::create_directories(abs_target.parent_path());
        // The file's SHA-256 (for the case log) is taken from the same text while it is being
        // written, on a second thread: the save then takes as long as the longer of the two.
        std::string sha256;
        {
            // The closing brace joins the thread, also when the write throws, so `sha256` is
            // complete before it is read and `text` outlives its use.
            std::jthread hasher([&] { sha256 = sha256_hex(text); });
            result.error = write_file_atomically(abs_target.string(), text);
        }
        // The tracks follow only a case file that was written. Their failure goes to
        // `tracks_error` and leaves ok() true.
        if (result.ok()) {
            result.sha256 = std::move(sha256);
            remove_stale_temporaries(abs_target.string());
            result.tracks_error =
                _write_tracks(snapshot, abs_target.string(), result.tracks_sha256);
        }
    } catch (const std::exception &e) {
        // An exception leaving the saver's thread would end the program, so it becomes the
        // result's error instead.
        result.error = e.what();
    }
    return result;
}

// ---- CaseSaver -------------------------------------------------------------------------------

CaseSaver::CaseSaver()
    : worker_([this](std::stop_token stop) { _run(stop); })
{
}

CaseSaver::~CaseSaver()
{
    // Empties the queue first. The stop request then wakes the idle worker, and the jthread's own
    // destructor joins it.
    wait();
    worker_.request_stop();
    changed_.notify_all();
}

void CaseSaver::start(std::shared_ptr<const CaseSnapshot> snapshot, CaseSaveTarget target,
                      Done done)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(snapshot), std::move(target), std::move(done)});
    }
    // The worker and callers of wait() sleep on the same condition; waking just one could pick a
    // caller and leave the job lying.
    changed_.notify_all();
}

bool CaseSaver::busy() const
{
    std::lock_guard lock(mutex_);
    return writing_ || !jobs_.empty();
}

// Must not be called from a `done`: `writing_` stays true until that returns, so the saver's
// thread would wait for itself.
void CaseSaver::wait()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !writing_ && jobs_.empty(); });
}

// On Linux, setpriority with 0 changes only the calling thread, so the rest of the program keeps
// its priority.
void CaseSaver::_run(std::stop_token stop)
{
    // Below the interface thread, as the footage hashing is: on a machine with few cores the
    // window gets its turn first while a large case is written.
    ::setpriority(PRIO_PROCESS, 0, BACKGROUND_NICE);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Gives the predicate's value even after a stop request, so jobs still queued are written
        // before the thread ends.
        if (!changed_.wait(lock, stop, [&] { return !jobs_.empty(); }))
            return; // stopped with nothing left to write
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock as the pop. Otherwise busy() and wait() could find an empty
        // queue and report idle with a job in hand.
        writing_ = true;
        // Unlocked during the write and the callback, so start() and busy() are not held up and a
        // `done` may itself queue another save.
        lock.unlock();
        const CaseSaveResult result = write_case_snapshot(*job.snapshot, job.target);
        if (job.done)
            job.done(result);
        job = {}; // the snapshot goes before the saver says it is idle
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

} // namespace casemire
