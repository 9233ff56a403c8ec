#pragma once

#include <vector>

#include "core/project.h"

namespace casemire {

// Where the window's edits of areas of interest (and analytics settings) land. With a single view
// selected the view's defaults are edited and every member video receives its own copy; with a
// video shown (and no view) the video itself; with neither, edits change nothing.
struct EditTarget
{
    ViewPtr view;
    VideoPtr video;

    explicit operator bool() const { return view || video; }
};

// The target for the window's selection: the view wins over the video.
EditTarget edit_target_for(const ViewPtr &current_view, const VideoPtr &current_video);

// Stores `polygons` in the target. A view keeps them as its defaults and each of its member
// videos receives a separate copy, so a later change to one video leaves the others alone.
// Marks the project modified; false (and nothing changed) without a target.
bool store_polygons(Project &project, const EditTarget &target,
                    const std::vector<Polygon> &polygons);

// Moves `videos` into `view`, or out of every view when it is null. A video moving into a view
// takes over the view's defaults where the view has any: its polygons, and its whole analytics
// map (each video gets copies). Leaving all views keeps the video's own settings.
void move_videos_to_view(Project &project, const std::vector<VideoPtr> &videos,
                         const ViewPtr &view);

} // namespace casemire
