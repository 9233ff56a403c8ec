/*
 * Decides whether an edit lands on a view or on a single video, and writes polygons and analytics
 * settings there. A view's settings are defaults that are copied into its member videos, so the
 * store functions first gather the members to reach by comparing them with the view, then
 * overwrite the view, then those members. No flag records that a member has settings of its own;
 * it is worked out each time by comparing serialised values. Stores that change something, and
 * moves between views, end by marking the project modified.
 */
#include "core/edit_target.h"

#include <algorithm>

namespace casemire {

// At most one half of the result is set, and with both arguments null the target converts to
// false.
EditTarget edit_target_for(const ViewPtr &current_view, const VideoPtr &current_video)
{
    if (current_view)
        return {current_view, nullptr};
    return {nullptr, current_video};
}

namespace {

// Settings compare by what the case file would hold for them.
bool same_polygons(const std::vector<Polygon> &a, const std::vector<Polygon> &b)
{
    // The four-iterator form also compares lengths, so a list that merely begins like the other is
    // not equal. Order counts: the same areas in another order are different.
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const Polygon &x, const Polygon &y) { return x.to_dict() == y.to_dict(); });
}

// Only what a run would do counts: a disabled record (one whose form was merely opened) is no
// setting of the video's own.
bool same_analytics(const AnalyticsConfigMap &a, const AnalyticsConfigMap &b)
{
    // Reduces a map to the ids and serialised records of its enabled entries, so {A on, B off}
    // equals {A on}.
    const auto enabled = [](const AnalyticsConfigMap &map) {
        std::vector<std::pair<std::string, Json>> out;
        for (const auto &[id, record] : map)
            if (record.enabled)
                out.emplace_back(id, record.to_dict());
        return out;
    };
    return enabled(a) == enabled(b);
}

template<typename Differs>
std::vector<VideoPtr> members_where(const Project &project, const View &view, Differs &&differs)
{
    std::vector<VideoPtr> out;
    for (const VideoPtr &member : project.get_videos_in_view(view.id))
        if (differs(*member))
            out.push_back(member);
    return out;
}

// The members a change of the view reaches: all, or those that hold the view's settings.
template<typename Own>
std::vector<VideoPtr> reached_members(const Project &project, const View &view, bool keep_own,
                                      Own &&own)
{
    std::vector<VideoPtr> out;
    // Without `keep_own` the predicate is not even called and each member is taken. With it,
    // members that have nothing set are still taken, as the own_ predicates answer false for them.
    for (const VideoPtr &member : project.get_videos_in_view(view.id))
        if (!keep_own || !own(*member))
            out.push_back(member);
    return out;
}

// A member with no areas (or no enabled analytic) has nothing a change of the view could take.
bool own_polygons(const VideoFile &member, const View &view)
{
    return !member.polygons.empty() && !same_polygons(member.polygons, view.polygons);
}

bool own_analytics(const VideoFile &member, const View &view)
{
    // Comparing with an empty map asks whether anything is enabled. A member holding only disabled
    // records therefore has no settings of its own, and a store to the view replaces its map.
    return !same_analytics(member.analytics_config, {}) &&
           !same_analytics(member.analytics_config, view.analytics_config);
}

} // namespace

std::vector<VideoPtr> members_with_own_polygons(const Project &project, const View &view)
{
    return members_where(project, view,
                         [&](const VideoFile &member) { return own_polygons(member, view); });
}

std::vector<VideoPtr> members_with_own_analytics(const Project &project, const View &view)
{
    return members_where(project, view,
                         [&](const VideoFile &member) { return own_analytics(member, view); });
}

std::vector<VideoPtr> store_view_analytics(Project &project, View &view,
                                           const AnalyticsConfigMap &config, bool keep_members_own)
{
    // Must come before the view is overwritten: own_analytics compares with the view's current
    // map, so afterwards members still on the old defaults would look like owners and be skipped.
    std::vector<VideoPtr> reached =
        reached_members(project, view, keep_members_own,
                        [&](const VideoFile &member) { return own_analytics(member, view); });
    view.analytics_config = config;
    for (const VideoPtr &member : reached)
        member->analytics_config = config;
    project.is_modified = true;
    return reached;
}

std::vector<VideoPtr> store_view_analytic(Project &project, View &view,
                                          const std::string &analytic_id,
                                          const AnalyticConfig &record, bool keep_members_own)
{
    // Ownership is judged on the whole map, not on this analytic: with `keep_members_own`, a
    // member that differs from the view in another analytic is passed over even if its record for
    // this id matches.
    std::vector<VideoPtr> reached =
        reached_members(project, view, keep_members_own,
                        [&](const VideoFile &member) { return own_analytics(member, view); });
    analytic_entry(view.analytics_config, analytic_id) = record;
    for (const VideoPtr &member : reached)
        analytic_entry(member->analytics_config, analytic_id) = record;
    project.is_modified = true;
    return reached;
}

bool store_polygons(Project &project, const EditTarget &target,
                    const std::vector<Polygon> &polygons, bool keep_members_own)
{
    if (target.view) {
        // Gathered while the view still holds its old polygons. With a view on P and members on P,
        // none and Q, storing R gives R, R, Q when members keep their own, and R for all three
        // otherwise.
        const std::vector<VideoPtr> reached =
            reached_members(project, *target.view, keep_members_own, [&](const VideoFile &member) {
                return own_polygons(member, *target.view);
            });
        target.view->polygons = polygons;
        // Polygons are values: each assignment is a copy of its own, never a shared list.
        for (const VideoPtr &member : reached)
            member->polygons = polygons;
    } else if (target.video) {
        target.video->polygons = polygons;
    } else {
        return false;
    }
    project.is_modified = true;
    return true;
}

void move_videos_to_view(Project &project, const std::vector<VideoPtr> &videos, const ViewPtr &view)
{
    for (const VideoPtr &video : videos) {
        project.assign_video_to_view(video->id, view ? std::optional(view->id) : std::nullopt);
        if (!view)
            continue;
        // An empty default is not copied, so a video joining a view without polygons keeps the
        // ones it brought.
        if (!view->polygons.empty())
            video->polygons = view->polygons;
        // Emptiness here counts records, enabled or not, unlike the comparison in same_analytics.
        if (!view->analytics_config.empty())
            video->analytics_config = view->analytics_config;
    }
    project.is_modified = true;
}

} // namespace casemire
