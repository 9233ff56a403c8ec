#include "core/analysis_results.h"

#include <unordered_set>

namespace casemire {

int store_analysis_results(Project &project, const std::string &video_id,
                           const std::vector<Event> &events)
{
    std::unordered_set<std::string> known;
    for (const auto &e : project.events)
        known.insert(e->id);
    int appended = 0;
    for (const auto &e : events) {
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

void discard_analysis_results(Project &project, const std::string &video_id,
                              const std::vector<Event> &events)
{
    // Listed for a moment so that the one rule that deletes thumbnails (only inside the case's
    // own folder) removes theirs as well.
    for (const auto &e : events) {
        auto copy = std::make_shared<Event>(e);
        copy->video_id = video_id;
        project.events.push_back(std::move(copy));
    }
    project.clear_events_for_video(video_id);
}

} // namespace casemire
