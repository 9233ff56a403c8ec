#pragma once

#include <string>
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

// Members of `view` with areas of interest that differ from the view's defaults: their own, drawn
// while the member itself was selected or brought along when it joined a view without any. A
// change to the view's areas replaces them unless the change is told to keep them.
std::vector<VideoPtr> members_with_own_polygons(const Project &project, const View &view);
// The same for the analytics map; only enabled analytics count, as a disabled record changes
// nothing a run does.
std::vector<VideoPtr> members_with_own_analytics(const Project &project, const View &view);

// Stores `polygons` in the target. A view keeps them as its defaults and each of its member
// videos receives a separate copy, so a later change to one video leaves the others alone; with
// `keep_members_own`, the members whose areas differed from the view's keep theirs.
// Marks the project modified; false (and nothing changed) without a target.
bool store_polygons(Project &project, const EditTarget &target,
                    const std::vector<Polygon> &polygons, bool keep_members_own = false);

// Makes `config` the view's analytics map and copies it to its members (all of them, or with
// `keep_members_own` only those whose map was the view's). Returns the members that received it.
std::vector<VideoPtr> store_view_analytics(Project &project, View &view,
                                           const AnalyticsConfigMap &config,
                                           bool keep_members_own = false);
// The same for one analytic's record, leaving the rest of each map as it is.
std::vector<VideoPtr> store_view_analytic(Project &project, View &view,
                                          const std::string &analytic_id,
                                          const AnalyticConfig &record,
                                          bool keep_members_own = false);

// Moves `videos` into `view`, or out of every view when it is null. A video moving into a view
// takes over the view's defaults where the view has any: its polygons, and its whole analytics
// map (each video gets copies). Leaving all views keeps the video's own settings.
void move_videos_to_view(Project &project, const std::vector<VideoPtr> &videos,
                         const ViewPtr &view);

} // namespace casemire
