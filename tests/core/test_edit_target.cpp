// The window's edit-target rule and the view cascade, on the model alone: where areas of interest
// land for each selection, that every member of a view gets a copy of its own, and what a video
// takes over from a view it moves into.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/edit_target.h"
#include "core/project.h"

using namespace casemire;

namespace {

Polygon polygon(const std::string &name, double x)
{
    Polygon p;
    p.name = name;
    p.points = {{x, 0.1}, {x + 0.2, 0.1}, {x + 0.1, 0.4}};
    return p;
}

std::vector<std::string> names(const std::vector<Polygon> &polygons)
{
    std::vector<std::string> out;
    for (const Polygon &p : polygons)
        out.push_back(p.name);
    return out;
}

// A case with view "Gate" (members a, b), view "Quay" (no members) and video c in no view.
struct Case
{
    Project project;
    VideoPtr a = std::make_shared<VideoFile>();
    VideoPtr b = std::make_shared<VideoFile>();
    VideoPtr c = std::make_shared<VideoFile>();
    ViewPtr gate = std::make_shared<View>();
    ViewPtr quay = std::make_shared<View>();

    Case()
    {
        for (const VideoPtr &v : {a, b, c})
            project.add_video(v);
        gate->name = "Gate";
        quay->name = "Quay";
        project.add_view(gate);
        project.add_view(quay);
        project.assign_video_to_view(a->id, gate->id);
        project.assign_video_to_view(b->id, gate->id);
        a->polygons = {polygon("own a", 0.0)};
        b->polygons = {polygon("own b", 0.0)};
        c->polygons = {polygon("own c", 0.0)};
        project.is_modified = false;
    }
};

} // namespace

struct TargetCase
{
    const char *name;
    bool view_selected;
    bool video_selected;
    // Polygon names of view Gate and videos a, b, c after storing {"new"}.
    std::vector<std::string> gate, a, b, c;
    bool stored;
};

class EditTargetTest : public ::testing::TestWithParam<TargetCase>
{
};

TEST_P(EditTargetTest, PolygonsLandWhereTheSelectionSays)
{
    const TargetCase &tc = GetParam();
    Case k;
    // Video a is "shown" in every case that has a video; a view selection wins over it.
    const EditTarget target =
        edit_target_for(tc.view_selected ? k.gate : nullptr, tc.video_selected ? k.a : nullptr);
    EXPECT_EQ(static_cast<bool>(target), tc.stored);

    EXPECT_EQ(store_polygons(k.project, target, {polygon("new", 0.5)}), tc.stored);
    EXPECT_EQ(names(k.gate->polygons), tc.gate);
    EXPECT_EQ(names(k.a->polygons), tc.a);
    EXPECT_EQ(names(k.b->polygons), tc.b);
    EXPECT_EQ(names(k.c->polygons), tc.c);
    EXPECT_EQ(k.project.is_modified, tc.stored);
    EXPECT_TRUE(k.quay->polygons.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Selections, EditTargetTest,
    ::testing::Values(
        TargetCase{"view", true, false, {"new"}, {"new"}, {"new"}, {"own c"}, true},
        TargetCase{"view_over_video", true, true, {"new"}, {"new"}, {"new"}, {"own c"}, true},
        TargetCase{"video", false, true, {}, {"new"}, {"own b"}, {"own c"}, true},
        TargetCase{"nothing", false, false, {}, {"own a"}, {"own b"}, {"own c"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ViewCascade, EveryMemberGetsACopyOfItsOwn)
{
    Case k;
    ASSERT_TRUE(store_polygons(k.project, {k.gate, nullptr}, {polygon("door", 0.3)}));
    // A later change to one member (its own edit as the current video) ...
    k.a->polygons[0].points[0] = {0.9, 0.9};
    k.a->polygons[0].name = "moved";
    ASSERT_TRUE(store_polygons(k.project, {nullptr, k.a}, k.a->polygons));
    // ... leaves the view and the other member as they were.
    EXPECT_EQ(k.b->polygons[0].name, "door");
    EXPECT_DOUBLE_EQ(k.b->polygons[0].points[0][0], 0.3);
    EXPECT_EQ(k.gate->polygons[0].name, "door");
    EXPECT_DOUBLE_EQ(k.gate->polygons[0].points[0][0], 0.3);
    // Same identity everywhere: the copies are one area of interest, held three times.
    EXPECT_EQ(k.a->polygons[0].id, k.gate->polygons[0].id);
}

TEST(ViewCascade, AVideoThatLeftTheViewNoLongerFollowsIt)
{
    Case k;
    move_videos_to_view(k.project, {k.b}, nullptr);
    store_polygons(k.project, {k.gate, nullptr}, {polygon("door", 0.3)});
    EXPECT_EQ(names(k.a->polygons), std::vector<std::string>{"door"});
    EXPECT_EQ(names(k.b->polygons), std::vector<std::string>{"own b"});
}

struct MoveCase
{
    const char *name;
    // Where video c goes: into a view, or out of every view.
    enum class To { Gate, Quay, Nowhere } to;
    bool view_has_polygons;
    bool view_has_analytics;
    std::vector<std::string> polygons_of_c;
    bool c_has_view_analytics;
};

class MoveTest : public ::testing::TestWithParam<MoveCase>
{
};

TEST_P(MoveTest, MovedVideosTakeOverTheViewsDefaults)
{
    const MoveCase &mc = GetParam();
    Case k;
    AnalyticConfig own;
    own.enabled = false;
    own.threshold = 111;
    k.c->analytics_config = {{"adaptive", own}};
    const ViewPtr view = mc.to == MoveCase::To::Gate   ? k.gate
                         : mc.to == MoveCase::To::Quay ? k.quay
                                                       : nullptr;
    if (view && mc.view_has_polygons)
        view->polygons = {polygon("view default", 0.2)};
    if (view && mc.view_has_analytics) {
        AnalyticConfig motion;
        motion.enabled = true;
        motion.threshold = 4500;
        motion.properties = {{"min_area", 40}};
        view->analytics_config = {{"motion", motion}};
    }

    move_videos_to_view(k.project, {k.c}, view);
    EXPECT_TRUE(k.project.is_modified);
    const ViewPtr now = k.project.get_view_for_video(k.c->id);
    EXPECT_EQ(now, view);
    EXPECT_EQ(names(k.c->polygons), mc.polygons_of_c);
    if (mc.c_has_view_analytics) {
        ASSERT_EQ(k.c->analytics_config.size(), 1u);
        EXPECT_EQ(k.c->analytics_config[0].first, "motion");
        EXPECT_EQ(k.c->analytics_config[0].second.threshold, 4500);
        // A copy: the view's defaults change later without the video following.
        view->analytics_config[0].second.threshold = 9000;
        view->analytics_config[0].second.properties["min_area"] = 80;
        EXPECT_EQ(k.c->analytics_config[0].second.threshold, 4500);
        EXPECT_EQ(k.c->analytics_config[0].second.properties["min_area"], 40);
    } else {
        ASSERT_EQ(k.c->analytics_config.size(), 1u);
        EXPECT_EQ(k.c->analytics_config[0].first, "adaptive");
    }
    if (view && mc.view_has_polygons) {
        view->polygons[0].name = "changed later";
        EXPECT_EQ(names(k.c->polygons), mc.polygons_of_c);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MoveTest,
    ::testing::Values(
        MoveCase{
            "into_view_with_polygons", MoveCase::To::Quay, true, false, {"view default"}, false},
        MoveCase{"into_view_without_polygons", MoveCase::To::Quay, false, false, {"own c"}, false},
        MoveCase{"into_view_with_analytics", MoveCase::To::Gate, false, true, {"own c"}, true},
        MoveCase{"into_view_with_both", MoveCase::To::Gate, true, true, {"view default"}, true},
        MoveCase{"out_of_every_view", MoveCase::To::Nowhere, false, false, {"own c"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ViewMoves, FromOneViewToAnother)
{
    Case k;
    k.quay->polygons = {polygon("quay default", 0.1)};
    move_videos_to_view(k.project, {k.a, k.b}, k.quay);
    EXPECT_TRUE(k.gate->video_ids.empty());
    EXPECT_EQ(k.quay->video_ids, (std::vector<std::string>{k.a->id, k.b->id}));
    EXPECT_EQ(names(k.a->polygons), std::vector<std::string>{"quay default"});
    // Leaving every view keeps what the video had.
    move_videos_to_view(k.project, {k.a}, nullptr);
    EXPECT_EQ(k.project.get_view_for_video(k.a->id), nullptr);
    EXPECT_EQ(names(k.a->polygons), std::vector<std::string>{"quay default"});
}

// A member's own settings (drawn while it was selected) and what a change to its view does with
// them: found, replaced when the change says so, kept when it says to keep them.
TEST(ViewCascade, MembersOwnSettingsAreFoundAndKeptOrReplaced)
{
    Case k;
    ASSERT_TRUE(store_polygons(k.project, {k.gate, nullptr}, {polygon("door", 0.3)}));
    EXPECT_TRUE(members_with_own_polygons(k.project, *k.gate).empty());
    // Member a gets its own area while it alone is selected.
    ASSERT_TRUE(store_polygons(k.project, {nullptr, k.a}, {polygon("till", 0.6)}));
    const auto own = members_with_own_polygons(k.project, *k.gate);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], k.a);

    ASSERT_TRUE(store_polygons(k.project, {k.gate, nullptr}, {polygon("gate 2", 0.1)}, true));
    EXPECT_EQ(names(k.a->polygons), std::vector<std::string>{"till"});
    EXPECT_EQ(names(k.b->polygons), std::vector<std::string>{"gate 2"});
    ASSERT_TRUE(store_polygons(k.project, {k.gate, nullptr}, {polygon("gate 3", 0.1)}, false));
    EXPECT_EQ(names(k.a->polygons), std::vector<std::string>{"gate 3"});
    EXPECT_TRUE(members_with_own_polygons(k.project, *k.gate).empty());

    // Analytics alike, for the whole map and for one analytic's record.
    AnalyticConfig motion;
    motion.enabled = true;
    store_view_analytics(k.project, *k.gate, {{"motion", motion}});
    AnalyticConfig own_motion = motion;
    own_motion.threshold = 77;
    k.b->analytics_config = {{"motion", own_motion}};
    ASSERT_EQ(members_with_own_analytics(k.project, *k.gate), std::vector<VideoPtr>{k.b});
    AnalyticConfig detector;
    detector.enabled = true;
    const auto reached = store_view_analytic(k.project, *k.gate, "rfdetr", detector, true);
    EXPECT_EQ(reached, std::vector<VideoPtr>{k.a});
    EXPECT_EQ(k.a->analytics_config.size(), 2u);
    ASSERT_EQ(k.b->analytics_config.size(), 1u);
    EXPECT_EQ(k.b->analytics_config[0].second.threshold, 77);
    EXPECT_EQ(store_view_analytics(k.project, *k.gate, {}, false).size(), 2u);
    EXPECT_TRUE(k.b->analytics_config.empty());
}
