/*
 * Applies edits of areas of interest to the selected view or video, and passes a view's defaults
 * on to videos that join it.
 */
#include "core/edit_target.h"

namespace casemire {

EditTarget edit_target_for(const ViewPtr &current_view, const VideoPtr &current_video)
{
    if (current_view)
        return {current_view, nullptr};
    return {nullptr, current_video};
}

bool store_polygons(Project &project, const EditTarget &target,
                    const std::vector<Polygon> &polygons)
{
    // With both pointers set only this branch runs, and the target's video changes only if it
    // belongs to the view.
    if (target.view) {
        target.view->polygons = polygons;
        // Polygons are values: each assignment is a copy of its own, never a shared list.
        for (const VideoPtr &member : project.get_videos_in_view(target.view->id))
            member->polygons = polygons;
    } else if (target.video) {
        target.video->polygons = polygons;
    } else {
        return false;
    }
    // Reached only after a write, since the branch without a target has already returned.
    project.is_modified = true;
    return true;
}

void move_videos_to_view(Project &project, const std::vector<VideoPtr> &videos, const ViewPtr &view)
{
    for (const VideoPtr &video : videos) {
        project.assign_video_to_view(video->id, view ? std::optional(view->id) : std::nullopt);
        if (!view)
            continue;
        // An empty default is skipped, so a video joining such a view keeps its own polygons.
        if (!view->polygons.empty())
            video->polygons = view->polygons;
        if (!view->analytics_config.empty())
            video->analytics_config = view->analytics_config;
    }
    project.is_modified = true;
}

} // namespace casemire
