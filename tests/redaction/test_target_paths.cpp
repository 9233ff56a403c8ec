#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "redaction/redaction_plan.h"
#include "redaction/target_paths.h"
#include "support/media_fixtures.h"
#include "support/redaction_scene.h"

using namespace casemire;
using namespace casemire::test;
namespace fs = std::filesystem;

namespace {

double overlap_share(const cv::Rect2d &box, const cv::Rect &truth)
{
    const cv::Rect2d t(truth);
    return (box & t).area() / t.area();
}

double centre_error(const cv::Rect2d &box, const cv::Rect &truth)
{
    const cv::Point2d a(box.x + box.width / 2, box.y + box.height / 2);
    const cv::Point2d b(truth.x + truth.width / 2.0, truth.y + truth.height / 2.0);
    return cv::norm(a - b);
}

class ScenePaths : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        clip_ = make_scene_clip(clip_cache_dir(), scene_, &error);
        ASSERT_FALSE(clip_.empty()) << error;
    }

    RedactionPlan plan() const
    {
        RedactionPlan p;
        p.source_path = clip_.string();
        p.first_frame = 0;
        p.last_frame = scene_.frame_count - 1;
        p.picture_size = scene_.size;
        return p;
    }

    // A drawn target over the whole range with one anchor: the shape's own box on `frame`.
    RedactionTarget drawn(const std::string &id, int shape, int frame, bool follow = true) const
    {
        RedactionTarget t;
        t.id = id;
        t.label = id;
        t.follow = follow;
        t.first_frame = 0;
        t.last_frame = scene_.frame_count - 1;
        t.set_anchor({frame, cv::Rect2d(scene_shape(scene_, shape, frame)), AnchorKind::Drawn});
        return t;
    }

    PathBuild compute(RedactionPlan &p)
    {
        const PathBuild build = compute_target_paths(p, {});
        EXPECT_TRUE(build.success) << build.error;
        EXPECT_EQ(apply_target_paths(p, build), static_cast<int>(build.targets.size()));
        return build;
    }

    RedactionScene scene_;
    fs::path clip_;
};

} // namespace

// A box drawn on a middle picture follows each shape forwards to the last picture and backwards
// to the first.
TEST_F(ScenePaths, ADrawnBoxFollowsItsShapeBothWaysToTheEndsOfTheRange)
{
    RedactionPlan p = plan();
    p.targets.push_back(drawn("T1", 0, 30));
    p.targets.push_back(drawn("T2", 1, 30));
    compute(p);
    for (int shape = 0; shape < 2; ++shape) {
        const RedactionTarget &t = p.targets[static_cast<std::size_t>(shape)];
        ASSERT_TRUE(t.has_path());
        ASSERT_EQ(t.path.size(), static_cast<std::size_t>(scene_.frame_count));
        // A picture or two the tracker was unsure of is marked for a look; the box still covers
        // the shape there.
        EXPECT_LE(t.lost_pictures(), 3);
        for (int n = 0; n < scene_.frame_count; ++n) {
            const auto box = t.box_at(n);
            ASSERT_TRUE(box) << "shape " << shape << " picture " << n;
            const cv::Rect truth = scene_shape(scene_, shape, n);
            EXPECT_GE(overlap_share(box->box, truth), 0.85)
                << "shape " << shape << " picture " << n;
            if (box->step != PathStep::Lost)
                EXPECT_LT(centre_error(box->box, truth), 6.0)
                    << "shape " << shape << " picture " << n;
            EXPECT_EQ(box->step == PathStep::Anchor, n == 30);
        }
    }
    // Nothing outside the range.
    EXPECT_FALSE(p.targets[0].box_at(-1));
    EXPECT_FALSE(p.targets[0].box_at(scene_.frame_count));
}

// A correction is an anchor: the box it sets is carried forward from its picture, the pictures
// before it keep covering what the tracker followed, and an edit makes the path stale until it is
// computed again.
TEST_F(ScenePaths, ACorrectionIsCarriedForwardFromItsPicture)
{
    RedactionPlan p = plan();
    p.targets.push_back(drawn("T1", 0, 0));
    compute(p);
    const std::vector<PathBox> before = p.targets[0].path;

    // The user widens the box by 10 pixels on every side at picture 40.
    const cv::Rect2d widened =
        cv::Rect2d(scene_shape(scene_, 0, 40)) + cv::Size2d(20, 20) - cv::Point2d(10, 10);
    p.targets[0].set_anchor({40, widened, AnchorKind::Correction});
    EXPECT_FALSE(p.targets[0].has_path());
    EXPECT_EQ(p.stale_targets(), std::vector<std::size_t>{0});
    compute(p);
    const RedactionTarget &t = p.targets[0];
    ASSERT_TRUE(t.has_path());
    EXPECT_EQ(t.box_at(40)->box, widened);
    for (int n = 41; n < scene_.frame_count; ++n) {
        const cv::Rect2d box = t.box_at(n)->box;
        EXPECT_NEAR(box.width, widened.width, 6.0) << n;
        EXPECT_NEAR(box.height, widened.height, 6.0) << n;
        EXPECT_LT(centre_error(box, scene_shape(scene_, 0, n)), 6.0) << n;
    }
    for (int n = 0; n < 40; ++n) {
        const cv::Rect2d box = t.box_at(n)->box;
        // What was covered before is still covered, and the shape with it.
        EXPECT_GE((box & before[static_cast<std::size_t>(n)].box).area(),
                  before[static_cast<std::size_t>(n)].box.area() * 0.999)
            << n;
        EXPECT_GE(overlap_share(box, scene_shape(scene_, 0, n)), 0.85) << n;
    }
}

// A target that does not follow moves in a straight line between its anchors and holds its
// first and last box; a correction between them is carried forward to the next anchor. No picture
// is decoded for it.
TEST_F(ScenePaths, AStraightLineTargetMovesBetweenItsAnchors)
{
    RedactionPlan p = plan();
    RedactionTarget t = drawn("T1", 0, 10, false);
    t.set_anchor({50, cv::Rect2d(100, 100, 40, 20), AnchorKind::Drawn});
    p.targets.push_back(t);
    PathBuild build = compute(p);
    EXPECT_EQ(build.pictures_decoded, 0);
    const cv::Rect2d first(scene_shape(scene_, 0, 10));
    EXPECT_EQ(p.targets[0].box_at(0)->box, first);
    EXPECT_EQ(p.targets[0].box_at(59)->box, cv::Rect2d(100, 100, 40, 20));
    const cv::Rect2d half = p.targets[0].box_at(30)->box;
    EXPECT_NEAR(half.x, (first.x + 100) / 2, 1e-9);
    EXPECT_NEAR(half.width, (first.width + 40) / 2, 1e-9);

    p.targets[0].set_anchor({30, cv::Rect2d(0, 0, 10, 10), AnchorKind::Correction});
    compute(p);
    EXPECT_EQ(p.targets[0].box_at(30)->box, cv::Rect2d(0, 0, 10, 10));
    const cv::Rect2d carried = p.targets[0].box_at(40)->box;
    EXPECT_NEAR(carried.x, 50.0, 1e-9);
    EXPECT_NEAR(carried.width, 25.0, 1e-9);
    EXPECT_EQ(p.targets[0].box_at(40)->step, PathStep::Interpolated);
}

// A head target follows its parent's box, and a target edited while its path was being computed
// keeps the newer edit (the late path is not taken).
TEST_F(ScenePaths, HeadsFollowTheirParentAndALatePathIsNotTaken)
{
    RedactionPlan p = plan();
    p.targets.push_back(drawn("T1", 1, 20));
    RedactionTarget head;
    head.id = "T2";
    head.origin = TargetOrigin::Head;
    head.parent_id = "T1";
    head.first_frame = 0;
    head.last_frame = scene_.frame_count - 1;
    p.targets.push_back(head);
    const PathBuild build = compute_target_paths(p, {});
    ASSERT_TRUE(build.success) << build.error;
    p.targets[0].set_anchor({25, cv::Rect2d(scene_shape(scene_, 1, 25)), AnchorKind::Correction});
    EXPECT_EQ(apply_target_paths(p, build), 1);
    EXPECT_FALSE(p.targets[0].has_path());
    ASSERT_TRUE(p.targets[1].has_path());
    for (int n = 0; n < scene_.frame_count; ++n)
        EXPECT_EQ(p.targets[1].box_at(n)->box,
                  head_region(build.targets[0].path[static_cast<std::size_t>(n)].box));
}
