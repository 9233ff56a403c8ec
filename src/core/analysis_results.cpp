/*
 * Adds, swaps or drops one video's events in the in-memory case and works out which thumbnail
 * files that leaves without an owner. Replacing first removes the earlier events the new run does
 * not repeat, then goes through the same storing step as a plain store. Replacing and discarding
 * delete nothing on disk themselves: they return a cleanup that the caller has to run.
 */
#include "core/analysis_results.h"

#include <unordered_set>

namespace casemire {

void ThumbnailCleanup::run() const
{
    // empty() is also true without a thumbnail folder, so the dereference below always has a
    // value.
    if (!empty())
        delete_case_thumbnails(*thumbnails_dir, files);
}

int store_analysis_results(Project &project, const std::string &video_id,
                           const std::vector<Event> &events)
{
    std::unordered_set<std::string> known;
    for (const auto &e : project.events)
        known.insert(e->id);
    int appended = 0;
    for (const auto &e : events) {
        // Catches repeats within the run too: with a in the case, a, b, b appends only b and
        // returns 1.
        if (!known.insert(e.id).second)
            continue;
        project.events.push_back(std::make_shared<Event>(e));
        ++appended;
    }
    if (const VideoPtr video = project.get_video(video_id))
        video->analyzed = true;
    if (!events.empty())
        project.is_modified = true;
    return appended;
}

ThumbnailCleanup replace_analysis_results(Project &project, const std::string &video_id,
                                          const std::vector<Event> &events)
{
    ThumbnailCleanup cleanup;
    cleanup.thumbnails_dir = project.thumbnails_dir();
    // Taken before the erase below, because the thumbnail names are read from this list
    // afterwards.
    const std::vector<EventPtr> earlier = project.get_events_for_video(video_id);
    if (!earlier.empty()) {
        std::unordered_set<std::string> kept;
        for (const auto &e : events)
            kept.insert(e.id);
        std::unordered_set<std::string> in_use;
        for (const auto &e : events)
            in_use.insert(e.thumbnail);
        // The new run's events replace the earlier ones; an event delivered again (same id)
        // stays what it is.
        std::erase_if(project.events, [&](const EventPtr &e) {
            return e->video_id == video_id && !kept.count(e->id);
        });
        // With earlier a, b, c and new c, d, where d uses b's picture, only a's file is listed.
        for (const auto &e : earlier)
            if (!kept.count(e->id) && !e->thumbnail.empty() && !in_use.count(e->thumbnail))
                cleanup.files.push_back(e->thumbnail);
        project.is_modified = true;
    }
    store_analysis_results(project, video_id, events);
    return cleanup;
}

ThumbnailCleanup discard_analysis_results(Project &project, const std::string &video_id,
                                          const std::vector<Event> &events, bool clear_stored)
{
    ThumbnailCleanup cleanup;
    cleanup.thumbnails_dir = project.thumbnails_dir();
    if (clear_stored) {
        const std::vector<EventPtr> taken = project.take_events_for_video(video_id);
        cleanup.files = thumbnails_of(taken);
        // Left marked analysed with no events, it would read as examined with nothing found.
        if (const VideoPtr video = project.get_video(video_id); video && video->analyzed) {
            video->analyzed = false;
            project.is_modified = true;
        }
        // Checked apart from the flag above, since events may have been taken from a video not
        // marked analysed.
        if (!taken.empty())
            project.is_modified = true;
    }
    for (const auto &e : events)
        if (!e.thumbnail.empty())
            cleanup.files.push_back(e.thumbnail);
    return cleanup;
}

} // namespace casemire
