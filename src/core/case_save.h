#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_format.h"
#include "core/project.h"

namespace casemire {

// A case as its file holds it at one moment, to be written on another thread while the case goes
// on changing. Videos, views and settings are copied (they are few and small); the events, tens
// of thousands of them, are shared with the case instead, which makes taking a snapshot cheap
// enough for the interface thread. In return the case copies an event into its open snapshots
// before changing it in place (Project::before_event_change), so a snapshot never sees a change
// made after it was taken. Events added to or removed from the case afterwards do not touch it.
class CaseSnapshot
{
public:
    // Stamps the case's modification time and takes it with everything the file holds. On the
    // thread that owns the case.
    static std::shared_ptr<CaseSnapshot> take(Project &project);

    // The case file's text, video paths stored relative to `project_dir` where they lie inside
    // it. Any thread.
    std::string file_text(const std::string &project_dir) const;

    // Keeps this snapshot's view of `event` (one of the case's own) as it is now; called by the
    // case before the event changes in place.
    void keep_before_change(const Event &event);

    const std::string &modified() const { return modified_; }
    // The incidents and tracks written beside the case file, and whether they are written at all
    // (not while the file there could not be read: see Project::tracks_problem).
    const CaseTracks &tracks() const { return tracks_; }
    bool writes_tracks() const { return write_tracks_; }

private:
    CaseSnapshot() = default;

    std::string version_, name_, description_, created_, modified_;
    std::vector<VideoFile> videos_;
    std::vector<View> views_;
    Json settings_;
    mutable std::mutex events_mutex_; // the writer reads an event under it, the case swaps one
    std::vector<std::shared_ptr<const Event>> events_;
    CaseTracks tracks_;
    bool write_tracks_ = true;
};

// Where and how a snapshot is written.
struct CaseSaveTarget
{
    std::string path;
    bool create_backup = false; // numbered copies of the file being replaced, first
    int max_backups = 5;
};

struct CaseSaveResult
{
    std::string path;     // as given
    std::string modified; // the snapshot's modification stamp
    std::string sha256;   // of the file written, for the case log
    // Of the incidents and tracks file written beside it; empty when none was written.
    std::string tracks_sha256;
    std::string error; // empty when the file was written
    // Why the incidents and tracks could not be written beside a case file that was.
    std::string tracks_error;
    bool ok() const { return error.empty(); }
};

// Writes a snapshot to its file through a temporary file and a rename (never a half-written
// case), with numbered backups first when asked; then its incidents and tracks beside it in the
// same way, when it has any or a tracks file is already there (so that it never describes
// runs the case no longer holds).
CaseSaveResult write_case_snapshot(const CaseSnapshot &snapshot, const CaseSaveTarget &target);

// Writes snapshots on a thread of its own (at this niceness, below the interface), one after the
// other in the order given. `done` is
// called on that thread when a write has finished; a caller with an event loop posts it on.
class CaseSaver
{
public:
    static constexpr int BACKGROUND_NICE = 10;
    using Done = std::function<void(const CaseSaveResult &)>;

    CaseSaver();
    // Finishes the writes given: none is cut off half-way or dropped.
    ~CaseSaver();
    CaseSaver(const CaseSaver &) = delete;
    CaseSaver &operator=(const CaseSaver &) = delete;

    // Queues a write behind those under way.
    void start(std::shared_ptr<const CaseSnapshot> snapshot, CaseSaveTarget target, Done done);
    // True while a write is queued or under way.
    bool busy() const;
    // Until every write given so far has finished and its `done` has returned.
    void wait();

private:
    struct Job
    {
        std::shared_ptr<const CaseSnapshot> snapshot;
        CaseSaveTarget target;
        Done done;
    };
    void _run(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Job> jobs_;
    bool writing_ = false;
    std::jthread worker_; // last: started once the rest exists, stopped first
};

} // namespace casemire
