#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/trigger_adapter.h"
#include "redaction/detection.h"
#include "redaction/plan_edits.h"
#include "redaction/target_paths.h"
#include "support/media_fixtures.h"
#include "support/redaction_scene.h"
#include "support/synthetic_scene.h"
#include "support/test_support.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::test;
namespace fs = std::filesystem;

namespace {

RedactionPlan empty_plan(const std::string &source, cv::Size size, std::int64_t last)
{
    RedactionPlan p;
    p.source_path = source;
    p.picture_size = size;
    p.first_frame = 0;
    p.last_frame = last;
    return p;
}

// Share of `truth` that `box` covers.
double covered(const cv::Rect2d &box, const cv::Rect2d &truth)
{
    return (box & truth).area() / truth.area();
}

} // namespace

// What the detector found on a picture becomes targets over the range: a person with the head
// region as its own target after it, a car; an object already under a target's box on that
// picture (a box drawn before, or the same object found again) is not proposed twice, and a box
// reaching out of the picture is clipped to it.
TEST(DetectedTargets, APersonBringsItsHeadAndNothingIsProposedTwice)
{
    RedactionPlan p = empty_plan("/footage/street.mp4", {640, 360}, 99);
    const std::string drawn = add_drawn_target(p, 40, {400, 100, 80, 120});
    PictureDetection found;
    found.success = true;
    found.detector = "vtstream ABI 1 (libvtstream.so)";
    found.model_sha256 = std::string(64, 'b');
    found.objects = {
        {"person", 0.72, {100, 50, 40, 120}},
        {"car", 0.55, {560, 250, 120, 80}},    // reaches 40 pixels out on the right
        {"person", 0.41, {410, 110, 50, 100}}, // under the drawn box
    };
    const std::vector<std::string> ids =
        add_detected_targets(p, 40, found, RedactionMethod::Pixelate);
    ASSERT_EQ(ids.size(), 3u);

    const RedactionTarget *person = p.find(ids[0]);
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(person->label, "person 1");
    EXPECT_EQ(person->origin, TargetOrigin::Detector);
    EXPECT_EQ(person->method, RedactionMethod::Pixelate);
    EXPECT_EQ(person->first_frame, 0);
    EXPECT_EQ(person->last_frame, 99);
    ASSERT_EQ(person->anchors.size(), 1u);
    EXPECT_EQ(person->anchors[0].kind, AnchorKind::Detected);
    EXPECT_EQ(person->anchors[0].frame, 40);
    EXPECT_DOUBLE_EQ(person->anchors[0].confidence, 0.72);
    EXPECT_EQ(person->detector, found.detector);
    EXPECT_EQ(person->detector_model_sha256, found.model_sha256);

    const RedactionTarget *head = p.find(ids[1]);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->origin, TargetOrigin::Head);
    EXPECT_EQ(head->parent_id, person->id);
    EXPECT_EQ(head->label, "head of person 1");
    EXPECT_TRUE(head->anchors.empty());

    const RedactionTarget *car = p.find(ids[2]);
    ASSERT_NE(car, nullptr);
    EXPECT_EQ(car->label, "car 1");
    EXPECT_EQ(car->anchors[0].box, cv::Rect2d(560, 250, 80, 80));

    // The same picture looked at again proposes nothing new; a later picture numbers on.
    EXPECT_TRUE(add_detected_targets(p, 40, found).empty());
    PictureDetection one = found;
    one.objects.resize(1);
    const std::vector<std::string> later = add_detected_targets(p, 60, one);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(p.find(later[0])->label, "person 2");
    EXPECT_EQ(p.targets.size(), 6u);
    EXPECT_NE(p.find(drawn), nullptr);

    // Outside the range, or from a look that failed, nothing is added.
    EXPECT_TRUE(add_detected_targets(p, 100, found).empty());
    PictureDetection failed = found;
    failed.success = false;
    EXPECT_TRUE(add_detected_targets(p, 80, failed).empty());
}

// Targets proposed on a middle picture of a clip of moving shapes are followed to both ends of
// the range; the head stays at the top of its person on every picture.
TEST(DetectedTargets, AreFollowedAcrossTheRangeFromTheirPicture)
{
    const RedactionScene scene;
    std::string error;
    const fs::path clip = make_scene_clip(clip_cache_dir(), scene, &error);
    ASSERT_FALSE(clip.empty()) << error;
    RedactionPlan p = empty_plan(clip.string(), scene.size, scene.frame_count - 1);
    const int at = 25;
    PictureDetection found;
    found.success = true;
    found.objects = {{"person", 0.8, cv::Rect2d(scene_shape(scene, 1, at))},
                     {"car", 0.6, cv::Rect2d(scene_shape(scene, 0, at))}};
    const std::vector<std::string> ids = add_detected_targets(p, at, found);
    ASSERT_EQ(ids.size(), 3u);

    const PathBuild build = compute_target_paths(p, {});
    ASSERT_TRUE(build.success) << build.error;
    ASSERT_EQ(apply_target_paths(p, build), 3);
    const RedactionTarget &person = *p.find(ids[0]);
    const RedactionTarget &head = *p.find(ids[1]);
    const RedactionTarget &car = *p.find(ids[2]);
    for (int n = 0; n < scene.frame_count; ++n) {
        const auto person_box = person.box_at(n);
        const auto head_box = head.box_at(n);
        const auto car_box = car.box_at(n);
        ASSERT_TRUE(person_box && head_box && car_box) << n;
        EXPECT_GE(covered(person_box->box, scene_shape(scene, 1, n)), 0.85) << n;
        EXPECT_GE(covered(car_box->box, scene_shape(scene, 0, n)), 0.85) << n;
        // With the margin, what is hidden holds the whole object.
        EXPECT_EQ(covered(p.region_of(person_box->box), scene_shape(scene, 1, n)), 1.0) << n;
        EXPECT_EQ(covered(p.region_of(car_box->box), scene_shape(scene, 0, n)), 1.0) << n;
        EXPECT_EQ(head_box->box, head_region(person_box->box)) << n;
    }
}

// Over a range of a clip of moving shapes, a detector that finds the two shapes (seen once more
// by a third "person" on one picture only) is run twice a second of the footage's own time, the
// first and last picture included; the tracker links each shape's sightings into one track, and
// each track becomes one target with a detected box on every picture it was found on, followed
// between them so that its box covers the shape on every picture of the range.
TEST(DetectedTargets, OverARangeEachObjectIsOneTargetCoveredOnEveryPicture)
{
    const RedactionScene scene;
    std::string error;
    const fs::path clip = make_scene_clip(clip_cache_dir(), scene, &error);
    ASSERT_FALSE(clip.empty()) << error;
    std::vector<int> looked_at;
    const PictureDetector fake = [&](const cv::Mat &picture, const DetectionOptions &) {
        const int n = burned_frame_number(picture);
        looked_at.push_back(n);
        PictureDetection found;
        found.success = true;
        found.detector = "fake detector";
        found.objects = {{"person", 0.8, cv::Rect2d(scene_shape(scene, 1, n))},
                         {"car", 0.6, cv::Rect2d(scene_shape(scene, 0, n))}};
        if (n == 35)
            found.objects.push_back({"person", 0.4, {10, 190, 20, 40}});
        return found;
    };
    const RangeDetection run =
        detect_over_range(clip.string(), 5, 54, DetectionOptions{}, 2.0, fake);
    ASSERT_TRUE(run.success) << run.error;
    // Pictures 5, 20, 35 and 50 (every 15 pictures at 30 a second) and the last, 54.
    EXPECT_EQ(looked_at, (std::vector<int>{5, 20, 35, 50, 54}));
    EXPECT_EQ(run.examined, (std::vector<std::int64_t>{5, 20, 35, 50, 54}));
    EXPECT_EQ(run.picture_size, scene.size);

    RedactionPlan p = empty_plan(clip.string(), scene.size, scene.frame_count - 1);
    p.first_frame = 5;
    p.last_frame = 54;
    const std::vector<std::string> ids = add_tracked_targets(p, run);
    ASSERT_EQ(ids.size(), 5u) << "two people with their heads, and a car";
    const auto find = [&](const std::string &class_name, std::size_t anchors) {
        for (const RedactionTarget &t : p.targets)
            if (t.class_name == class_name && t.anchors.size() == anchors)
                return &t;
        return static_cast<const RedactionTarget *>(nullptr);
    };
    ASSERT_TRUE(find("person", 5) && find("car", 5) && find("person", 1));
    const RedactionTarget &person = *find("person", 5);
    const RedactionTarget &car = *find("car", 5);
    // Seen once on 35: from the picture examined before to the one after.
    EXPECT_EQ(find("person", 1)->first_frame, 20);
    EXPECT_EQ(find("person", 1)->last_frame, 50);
    EXPECT_EQ(
        std::count_if(p.targets.begin(), p.targets.end(),
                      [](const RedactionTarget &t) { return t.origin == TargetOrigin::Head; }),
        2);
    for (const BoxAnchor &a : person.anchors) {
        EXPECT_EQ(a.kind, AnchorKind::Detected);
        EXPECT_LT(cv::norm(a.box.tl() -
                           cv::Point2d(scene_shape(scene, 1, static_cast<int>(a.frame)).tl())),
                  0.5);
    }
    const PathBuild build = compute_target_paths(p, {});
    ASSERT_TRUE(build.success) << build.error;
    apply_target_paths(p, build);
    for (int n = 5; n <= 54; ++n) {
        const auto person_box = person.box_at(n);
        const auto car_box = car.box_at(n);
        ASSERT_TRUE(person_box && car_box) << n;
        EXPECT_EQ(covered(p.region_of(person_box->box), scene_shape(scene, 1, n)), 1.0) << n;
        EXPECT_EQ(covered(p.region_of(car_box->box), scene_shape(scene, 0, n)), 1.0) << n;
    }
    // Found again, nothing is added twice.
    EXPECT_TRUE(add_tracked_targets(p, run).empty());

    std::stop_source stop;
    stop.request_stop();
    const RangeDetection stopped = detect_over_range(clip.string(), 5, 54, DetectionOptions{}, 2.0,
                                                     fake, {}, stop.get_token());
    EXPECT_FALSE(stopped.success);
    EXPECT_TRUE(stopped.cancelled);
}

class RealDetector : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model_dir_ = detector_model_dir();
        if (model_dir_.empty())
            GTEST_SKIP() << "detector model missing: run scripts/fetch_models.sh";
        const fs::path media = media_dir();
        cv::VideoCapture cap((media / "vtest.avi").string());
        for (int n = 0; n <= 100 && cap.read(picture_); ++n) {
        }
        if (picture_.empty())
            GTEST_SKIP() << "vtest.avi not available";
        prepend_library_search_dir(VT_VTSTREAM_DIR);
        previous_dir_ = TriggerAdapter::detector_model_dir();
        TriggerAdapter::set_detector_model_dir(model_dir_);
    }
    void TearDown() override
    {
        if (!previous_dir_.empty())
            TriggerAdapter::set_detector_model_dir(previous_dir_);
    }

    std::string model_dir_;
    std::string previous_dir_;
    cv::Mat picture_;
};

// On real footage the detector finds the pedestrians, in the picture's own pixels, with what
// looked; without its network, or with nothing to look for, it says so and finds nothing.
TEST_F(RealDetector, FindsThePeopleOfRealFootageOrSaysWhyNot)
{
    DetectionOptions options;
    const PictureDetection run = detect_on_picture(picture_, options);
    ASSERT_TRUE(run.success) << run.error;
    EXPECT_EQ(run.model_sha256.size(), 64u);
    EXPECT_FALSE(run.detector.empty());
    const cv::Rect2d whole(0, 0, picture_.cols, picture_.rows);
    int walkers = 0;
    for (const DetectedObject &o : run.objects) {
        EXPECT_EQ(o.class_name, "person");
        EXPECT_GE(o.confidence, options.threshold / 100.0);
        EXPECT_EQ((o.box & whole), o.box);
        // The confident ones are the pedestrians of this camera: standing, taller than wide,
        // far smaller than the picture.
        if (o.confidence >= 0.5) {
            ++walkers;
            EXPECT_GT(o.box.height, 1.5 * o.box.width);
            EXPECT_LT(o.box.height, picture_.rows * 0.6);
        }
    }
    EXPECT_GE(walkers, 2);
    for (std::size_t i = 1; i < run.objects.size(); ++i)
        EXPECT_GE(run.objects[i - 1].confidence, run.objects[i].confidence);

    // The same picture twice as wide: the boxes are twice as wide, in that picture's pixels.
    cv::Mat wide;
    cv::resize(picture_, wide, {picture_.cols * 2, picture_.rows});
    options.passes = "base";
    const PictureDetection base = detect_on_picture(picture_, options);
    const PictureDetection doubled = detect_on_picture(wide, options);
    ASSERT_TRUE(base.success && doubled.success);
    ASSERT_FALSE(base.objects.empty());
    ASSERT_EQ(base.objects.size(), doubled.objects.size());
    EXPECT_NEAR(doubled.objects[0].box.x, 2 * base.objects[0].box.x, 2.0);
    EXPECT_NEAR(doubled.objects[0].box.width, 2 * base.objects[0].box.width, 2.0);
    EXPECT_NEAR(doubled.objects[0].box.y, base.objects[0].box.y, 1.0);

    DetectionOptions nothing;
    nothing.classes.clear();
    const PictureDetection none = detect_on_picture(picture_, nothing);
    EXPECT_FALSE(none.success);
    EXPECT_FALSE(none.error.empty());

    const TempDir empty;
    TriggerAdapter::set_detector_model_dir(empty.path().string());
    const PictureDetection missing = detect_on_picture(picture_, options);
    EXPECT_FALSE(missing.success);
    EXPECT_NE(missing.error.find("missing"), std::string::npos) << missing.error;
    EXPECT_TRUE(missing.objects.empty());
}
