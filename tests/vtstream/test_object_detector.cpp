/*
 * Tests the RF-DETR object detector on four frames of real footage, alone and combined with a
 * motion detector. The first part initialises a detector with a threshold in percent, processes a
 * frame and checks the classes, confidences and boxes it reports. The second part runs examine on
 * a pipeline of both triggers, or on the detector alone, and checks when the detector is run, who
 * gets the credit and which objects the motion confirms. Tests built on the ObjectDetector fixture
 * are skipped when the model or the footage is absent. The last tests need no model: one checks
 * lighting changes on the same footage, the other the list of class names.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "support/synthetic_scene.h"
#include "support/test_support.h"
#include "vtstream/adaptive.h"
#include "vtstream/motion.h"
#include "vtstream/rfdetr.h"
#include "vtstream/triggerpipe.h"

namespace {

namespace fs = std::filesystem;
using casemire::test::render_scene;
using casemire::test::SceneSpec;

// A few frames of the real footage, read once for the whole suite.
const std::map<int, cv::Mat> &vtest_frames()
{
    // Filled on the first call and kept for the life of the process. If the video is missing or
    // too short the map holds fewer than four frames, which is what callers test for before they
    // use at().
    static const std::map<int, cv::Mat> frames = [] {
        std::map<int, cv::Mat> out;
        const fs::path dir = casemire::test::media_dir();
        cv::VideoCapture cap((dir / "vtest.avi").string());
        cv::Mat f;
        // Frames are read one after another up to 700, so that the numbers are true positions in
        // the clip. The clone is needed because read() may reuse the buffer of f, and the entries
        // of the map would then share their pixels.
        for (int n = 0; n <= 700 && cap.read(f); ++n)
            if (n == 99 || n == 100 || n == 500 || n == 700)
                out[n] = f.clone();
        return out;
    }();
    return frames;
}

class ObjectDetector : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests can rely on
        // model_dir_ and on all four frames being there.
        model_dir_ = casemire::test::detector_model_dir();
        if (model_dir_.empty())
            GTEST_SKIP() << "detector model missing: run scripts/fetch_models.sh";
        if (vtest_frames().size() != 4)
            GTEST_SKIP() << "vtest.avi not available";
    }

    // Builds a new detector from the given options. Without classes the detector's own default
    // list applies, and an empty dir means the shared model directory. The constructor throws on
    // options it cannot meet, so a bad argument surfaces here and not at init_analytics.
    std::unique_ptr<vtstream::RFDETRDetector>
    make(std::optional<std::vector<std::string>> classes = std::nullopt, std::string size = "base",
         std::string dir = {})
    {
        vtstream::DetectorOptions o;
        o.model_dir = dir.empty() ? model_dir_ : dir;
        o.model_size = size;
        o.classes = std::move(classes);
        return std::make_unique<vtstream::RFDETRDetector>(o);
    }

    std::string model_dir_;
};

// Overlap of two boxes given as left, top, right, bottom: shared area over joint area. Boxes
// 0,0,10,10 and 5,0,15,10 share 50 of 150, which gives 0.33.
double iou(const std::array<float, 4> &a, const std::array<float, 4> &b)
{
    // Clamped at 0, because boxes that lie apart give a negative width, and two negative sides
    // would multiply to a positive area.
    const double w = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const double h = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const double inter = w * h;
    const double ua = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
    // Two boxes without any area would divide by zero, so they count as not overlapping.
    return ua > 0 ? inter / ua : 0.0;
}

TEST_F(ObjectDetector, FindsThePedestriansOfTheRealFootageWhereTheyWalk)
{
    auto d = make();
    const cv::Mat &f100 = vtest_frames().at(100);
    // The threshold is a percentage here, not a pixel count: 50 stands for a confidence of 0.5,
    // which is checked below.
    ASSERT_TRUE(d->init_analytics(f100, 50, cv::Mat(), 10).ok);
    ASSERT_TRUE(d->process(f100).ok);
    ASSERT_TRUE(d->trigger());
    // Checked by eye on the frame: people at these places (320x240 processing resolution).
    const std::vector<std::array<float, 4>> people = {
        {244.2f, 65.9f, 258.1f, 98.2f},  // walking on the right, near the lamp post
        {144.0f, 84.7f, 158.1f, 114.1f}, // the dark coat left of the sign
        {204.6f, 63.0f, 217.8f, 91.4f},  // the pair on the crossing
    };
    for (const auto &p : people) {
        // The class must match as well as the place. An overlap above 0.6 allows a box to differ
        // by a pixel or two but not to sit on a neighbour.
        const auto hit = std::find_if(d->detections.begin(), d->detections.end(), [&](auto &det) {
            return det.class_id == 0 && iou(det.xyxy, p) > 0.6;
        });
        EXPECT_NE(hit, d->detections.end()) << "no person near " << p[0] << "," << p[1];
    }
    for (const auto &det : d->detections) {
        EXPECT_GE(det.confidence, 0.5f);
        EXPECT_TRUE(
            std::count(d->_detect_class_ids.begin(), d->_detect_class_ids.end(), det.class_id))
            << "class outside the configured list: " << d->_class_names[det.class_id];
        // Boxes are in processing pixels, 320x240, not in pixels of the video frame, and must not
        // reach over its edges.
        EXPECT_GE(det.xyxy[0], 0.0f);
        EXPECT_LE(det.xyxy[2], 320.0f);
        EXPECT_LE(det.xyxy[3], 240.0f);
    }
    ASSERT_TRUE(d->current_conf.has_value());
    // The confidence reported for the frame is that of the first detection in the list.
    EXPECT_FLOAT_EQ(*d->current_conf, d->detections.front().confidence);
}

TEST_F(ObjectDetector, ReportsOnlyTheConfiguredClassesAboveTheThreshold)
{
    // The capital letter is deliberate: names are matched without regard to case and come back in
    // lower case.
    auto cars = make(std::vector<std::string>{"car", "Truck"});
    const cv::Mat &f = vtest_frames().at(700);
    ASSERT_TRUE(cars->init_analytics(f, 30, cv::Mat(), 10).ok);
    ASSERT_TRUE(cars->process(f).ok);
    ASSERT_FALSE(cars->detections.empty());
    for (const auto &det : cars->detections) {
        const std::string name = cars->_class_names[det.class_id];
        EXPECT_TRUE(name == "car" || name == "truck") << name;
        EXPECT_GE(det.confidence, 0.3f);
    }
    // The parked car and van stand in the top right corner.
    EXPECT_GT(cars->detections.front().xyxy[0], 250.0f);
    EXPECT_LT(cars->detections.front().xyxy[3], 50.0f);

    // A second init_analytics on the same detector replaces the threshold, so the model need not
    // be loaded again.
    ASSERT_TRUE(cars->init_analytics(f, 90, cv::Mat(), 10).ok);
    ASSERT_TRUE(cars->process(f).ok);
    EXPECT_FALSE(cars->trigger()) << "nothing in this footage reaches 90%";
}

TEST_F(ObjectDetector, KeepsOnlyObjectsInsideTheMask)
{
    auto d = make();
    const cv::Mat &f = vtest_frames().at(700);
    // The mask is made at the size of the video frame, while the boxes come back in processing
    // pixels. Its left half therefore ends at 160 of 320, and the check on the box centre adds one
    // pixel for rounding.
    const cv::Mat left = casemire::test::left_part_mask(f.size(), 0.5);
    ASSERT_TRUE(d->init_analytics(f, 50, left, 10).ok);
    ASSERT_TRUE(d->process(f).ok);
    ASSERT_FALSE(d->detections.empty());
    for (const auto &det : d->detections)
        EXPECT_LT((det.xyxy[0] + det.xyxy[2]) / 2, 160.0f + 1.0f);
}

TEST_F(ObjectDetector, LargeAddsTilesAndFindsAtLeastWhatBaseFinds)
{
    auto base = make(std::nullopt, "base");
    auto large = make(std::nullopt, "large");
    const cv::Mat &f = vtest_frames().at(500);
    // Each pass is one rectangle of the frame given to the model: one for base, three for medium
    // and five for large.
    EXPECT_EQ(base->passes(f.size()).size(), 1u);
    EXPECT_EQ(make(std::nullopt, "medium")->passes(f.size()).size(), 3u);
    const auto tiles = large->passes(f.size());
    ASSERT_EQ(tiles.size(), 5u);
    // The intersection with the full frame equals the tile only if the tile lies wholly inside it.
    // One reaching over the edge would come out smaller.
    for (const auto &t : tiles)
        EXPECT_EQ(t & cv::Rect(cv::Point(), f.size()), t);
    ASSERT_TRUE(base->init_analytics(f, 50, cv::Mat(), 10).ok);
    ASSERT_TRUE(large->init_analytics(f, 50, cv::Mat(), 10).ok);
    ASSERT_TRUE(base->process(f).ok);
    ASSERT_TRUE(large->process(f).ok);
    // Checked in one direction only: large may report more than base, but nothing base reports may
    // be absent. The boxes need not be equal, an overlap above one half is enough.
    for (const auto &b : base->detections) {
        const bool found = std::any_of(large->detections.begin(), large->detections.end(),
                                       [&](auto &l) { return iou(l.xyxy, b.xyxy) > 0.5; });
        EXPECT_TRUE(found) << "large lost an object that base found";
    }
}

TEST_F(ObjectDetector, RefusesWhatItCannotHonour)
{
    // An unknown class name is refused outright, not dropped from the list. Otherwise a detector
    // asked only for that class would stay silent for good.
    EXPECT_THROW(make(std::vector<std::string>{"tank"}), std::runtime_error);
    EXPECT_THROW(make(std::nullopt, "xl"), std::runtime_error);
    casemire::test::TempDir empty;
    // Caught by hand because the message matters too. EXPECT_THROW would check only the type.
    try {
        make(std::nullopt, "base", empty.str());
        FAIL() << "a missing model must not construct";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("model not found"), std::string::npos) << e.what();
    }
    auto d = make();
    const cv::Mat &f = vtest_frames().at(100);
    // Thresholds of 0 and 2000 are no usable percentages. The second could be a pixel count meant
    // for a motion detector.
    EXPECT_FALSE(d->init_analytics(f, 0, cv::Mat(), 10).ok);
    EXPECT_FALSE(d->init_analytics(f, 2000, cv::Mat(), 10).ok);
    ASSERT_TRUE(d->init_analytics(f, 50, cv::Mat(), 10).ok);
    EXPECT_FALSE(d->process(cv::Mat()).ok);
}

TEST_F(ObjectDetector, OurConversionDetectsWhatTheReferenceConversionDetects)
{
    const fs::path our_dir = casemire::test::source_dir() / "resources" / "models" / "detector";
    const fs::path reference_dir = casemire::test::reference_model_dir();
    // The directory is tested for emptiness before it is joined to the file name, since an empty
    // one would leave a relative path that is looked up in the working directory.
    if (!fs::exists(our_dir / vtstream::DETECTOR_MODEL_FILE) || reference_dir.empty() ||
        !fs::exists(reference_dir / vtstream::DETECTOR_MODEL_FILE))
        GTEST_SKIP() << "needs both our converted model and the reference conversion";
    auto a = make(std::nullopt, "base", our_dir.string());
    auto b = make(std::nullopt, "base", reference_dir.string());
    const cv::Mat &f = vtest_frames().at(700);
    ASSERT_TRUE(a->init_analytics(f, 30, cv::Mat(), 10).ok);
    ASSERT_TRUE(b->init_analytics(f, 30, cv::Mat(), 10).ok);
    ASSERT_TRUE(a->process(f).ok);
    ASSERT_TRUE(b->process(f).ok);
    // Must be fatal, as the loop indexes both lists with the same i. Pairing by position also
    // requires both models to report in the same order.
    ASSERT_EQ(a->detections.size(), b->detections.size());
    for (size_t i = 0; i < a->detections.size(); ++i) {
        EXPECT_EQ(a->detections[i].class_id, b->detections[i].class_id);
        EXPECT_NEAR(a->detections[i].confidence, b->detections[i].confidence, 1e-3);
        EXPECT_GT(iou(a->detections[i].xyxy, b->detections[i].xyxy), 0.98);
    }
}

// Boxes are decoded from each heatmap cell's top-left corner. Whether the corner or the cell's
// centre is the origin of the extents shows when a frame is mirrored: with the right origin the
// boxes of the mirrored frame mirror back onto the original ones; with the wrong one they land
// two input pixels (half a cell) off on each side, four apart. Measured on this footage the corner
// gives a mean horizontal difference of -0.5 processing pixels, the centre +2.0.
TEST_F(ObjectDetector, BoxesOfAMirroredFrameMirrorBackOntoTheOriginalOnes)
{
    // Limited to people, so that a box is never paired with an object of another class.
    auto det = make(std::vector<std::string>{"person"});
    double sum = 0;
    int pairs = 0;
    for (const auto &[n, frame] : vtest_frames()) {
        cv::Mat mirrored;
        cv::flip(frame, mirrored, 1);
        ASSERT_TRUE(det->init_analytics(frame, 30, cv::Mat(), 10).ok);
        ASSERT_TRUE(det->process(frame).ok);
        // A copy, not a reference: the next process call replaces the detections with those of the
        // mirrored frame.
        const vtstream::Detections original = det->detections;
        ASSERT_TRUE(det->process(mirrored).ok);
        for (const auto &a : original) {
            double best = 0;
            double diff = 0;
            for (const auto &b : det->detections) {
                // Mirroring turns x into width minus x, so left and right swap roles. A box from
                // 290 to 310 in the mirrored frame comes back as 10 to 30 at a width of 320.
                const std::array<float, 4> back = {det->scale_x - b.xyxy[2], b.xyxy[1],
                                                   det->scale_x - b.xyxy[0], b.xyxy[3]};
                const double overlap = iou(a.xyxy, back);
                if (overlap > best) {
                    best = overlap;
                    // Signed distance between the two box centres. The sign is kept so that random
                    // differences cancel in the mean while a constant shift remains.
                    diff = (a.xyxy[0] + a.xyxy[2]) / 2.0 - (back[0] + back[2]) / 2.0;
                }
            }
            // People found in only one of the two frames have no real partner and are left out, as
            // they would distort the mean.
            if (best > 0.5) {
                sum += diff;
                ++pairs;
            }
        }
    }
    // Needs enough pairs for the mean to say something, and keeps the division below from being by
    // zero.
    ASSERT_GE(pairs, 10);
    // Half a cell each way would put the mean 2.5 processing pixels away from zero.
    EXPECT_LT(std::abs(sum / pairs), 1.25) << "mean horizontal difference " << sum / pairs;
}

// ---- The frame rule with the object detector taking part ----------------------------------------

// Member orders: "motion" and "detector" in the order the pipeline gets them; the detector alone
// is examined by itself.
class FrameRule : public ObjectDetector,
                  public ::testing::WithParamInterface<std::vector<std::string>>
{
protected:
    // The triggers of one test and what joins them. The members are shared with the pipeline, so a
    // test can look into each one after the pipeline has run it.
    struct Members
    {
        std::shared_ptr<vtstream::MotionDetector> motion;
        std::shared_ptr<vtstream::RFDETRDetector> detector;
        std::unique_ptr<vtstream::TriggerPipeline> pipe;
        // Lets the tests call examine the same way with or without a pipeline. The cast gives both
        // branches of the conditional one common type.
        vtstream::TriggerBase &subject() const
        {
            return pipe ? static_cast<vtstream::TriggerBase &>(*pipe) : *detector;
        }
    };

    Members build(std::optional<std::vector<std::string>> classes = std::nullopt)
    {
        Members m;
        m.detector = make(std::move(classes));
        std::vector<std::shared_ptr<vtstream::TriggerBase>> order;
        // The order of the parameter is the order in the pipeline. The motion detector is created,
        // kept in m and added in a single step.
        for (const auto &name : GetParam()) {
            if (name == "motion")
                order.push_back(m.motion = std::make_shared<vtstream::MotionDetector>());
            else
                order.push_back(m.detector);
        }
        // Without a motion detector pipe stays null, which is how subject() knows to return the
        // detector itself.
        if (m.motion)
            m.pipe = std::make_unique<vtstream::TriggerPipeline>(order);
        return m;
    }
};

// A grey square appears at frame 9 and moves on; at 5 fps and one sample per second the
// detector's grid is every 5th frame. Frame 0 lies on every grid.
TEST_P(FrameRule, RunsTheDetectorWhereMotionFiredAndOnItsGridOnly)
{
    SceneSpec spec;
    spec.object_frame = 9;
    Members m = build();
    // Set before init_analytics, which works out the step from it: 5 frames a second over 1 sample
    // a second is every 5th frame.
    m.detector->sample_fps = 1.0;
    const cv::Mat mask = casemire::test::top_strip_mask(spec.size);
    if (m.motion) {
        ASSERT_TRUE(m.motion->init_analytics(render_scene(spec, 0), 250, mask, 5.0).ok);
    }
    ASSERT_TRUE(m.detector->init_analytics(render_scene(spec, 0), 50, mask, 5.0).ok);
    EXPECT_EQ(m.detector->sample_step(), 5);

    std::vector<int> ran;
    for (int n = 0; n <= 20; ++n) {
        const cv::Mat frame = render_scene(spec, n);
        vtstream::MatPicture picture(frame);
        vtstream::Examination answer;
        ASSERT_TRUE(m.subject().examine(picture, n, answer).ok) << n;
        const bool motion_fired = m.motion && m.motion->triggered.is_set();
        if (m.motion) {
            // The square keeps moving, so motion is expected in every frame from 9 to 20, not just
            // in the one where it appears.
            EXPECT_EQ(motion_fired, n >= 9) << n;
            // Motion examines each frame in both orders, even when it is listed after the
            // detector.
            EXPECT_EQ(m.motion->last_examined().how, vtstream::Examined::decided) << n;
        }
        // The gate is asked before the grid. With motion in the pipeline frame 5 is gated although
        // it lies on the grid, frame 11 is off the grid and frame 10 is decided. Alone, the
        // detector decides frame 5 as well.
        const vtstream::Examined expected = m.motion && !motion_fired ? vtstream::Examined::gated
                                            : n % 5 != 0              ? vtstream::Examined::off_grid
                                                                      : vtstream::Examined::decided;
        EXPECT_EQ(m.detector->last_examined().how, expected) << n;
        if (m.detector->last_examined().how == vtstream::Examined::decided)
            ran.push_back(n);
        // A grey square is no object: with a detector taking part, motion alone never fires.
        EXPECT_FALSE(answer.fired) << n;
        EXPECT_EQ(answer.credited, nullptr) << n;
        EXPECT_FALSE(m.detector->triggered.is_set()) << n;
    }
    // Behind the gate, grid frames 0 and 5 drop out because motion starts at 9, and frame 9 itself
    // is off the grid.
    EXPECT_EQ(ran,
              m.motion ? std::vector<int>({10, 15, 20}) : std::vector<int>({0, 5, 10, 15, 20}));
}

// Frame 100 of the real footage after frame 99: people walk (motion fires) and are found.
TEST_P(FrameRule, CreditsTheDetectorThatConfirmedTheMotionWhateverTheOrder)
{
    Members m = build(std::vector<std::string>{"person"});
    const cv::Mat &f99 = vtest_frames().at(99);
    const cv::Mat &f100 = vtest_frames().at(100);
    if (m.motion) {
        // Members are initialised one by one, not through the pipeline, since their thresholds
        // differ in kind: 200 changed pixels here, 50 percent confidence for the detector.
        ASSERT_TRUE(m.motion->init_analytics(f99, 200, cv::Mat(), 10.0).ok);
    }
    ASSERT_TRUE(m.detector->init_analytics(f99, 50, cv::Mat(), 10.0).ok);
    vtstream::MatPicture picture(f100);
    vtstream::Examination answer;
    ASSERT_TRUE(m.subject().examine(picture, 100, answer).ok);
    if (m.motion) {
        EXPECT_TRUE(m.motion->triggered.is_set()) << "both fired: the credit is a choice";
    }
    EXPECT_EQ(m.detector->last_examined().how, vtstream::Examined::decided);
    EXPECT_TRUE(m.detector->triggered.is_set());
    EXPECT_FALSE(m.detector->detections.empty());
    EXPECT_TRUE(answer.fired);
    // The credit goes to the detector although motion fired too, and although motion comes first
    // in one of the orders.
    EXPECT_EQ(answer.credited, m.detector.get());
    // Behind the gate each person found is one the motion of this frame confirms.
    for (const auto &d : m.detector->detections) {
        if (!m.motion) {
            EXPECT_EQ(d.confirmed_by, nullptr);
            continue;
        }
        EXPECT_EQ(d.confirmed_by, m.motion.get());
        // The person's box is widened by 4.5 pixels on each side before the comparison, so motion
        // 4 pixels beside the person still counts as theirs and motion 5 pixels away does not.
        const std::array<float, 4> grown = {d.xyxy[0] - 4.5f, d.xyxy[1] - 4.5f, d.xyxy[2] + 4.5f,
                                            d.xyxy[3] + 4.5f};
        EXPECT_GT(iou(d.motion_xyxy, grown), 0.0) << "the motion that confirmed it is elsewhere";
    }
}

// The parked van and car in the corner of the real footage while people walk elsewhere: behind
// the gate they are no event (the motion of the frame is not theirs); the detector alone still
// reports them.
TEST_P(FrameRule, AParkedCarIsNoEventBecauseSomeoneWalkedElsewhere)
{
    Members m = build(std::vector<std::string>{"car", "truck"});
    const cv::Mat &f99 = vtest_frames().at(99);
    const cv::Mat &f100 = vtest_frames().at(100);
    if (m.motion) {
        ASSERT_TRUE(m.motion->init_analytics(f99, 200, cv::Mat(), 10.0).ok);
    }
    ASSERT_TRUE(m.detector->init_analytics(f99, 30, cv::Mat(), 10.0).ok);
    vtstream::MatPicture picture(f100);
    vtstream::Examination answer;
    ASSERT_TRUE(m.subject().examine(picture, 100, answer).ok);
    EXPECT_EQ(m.detector->last_examined().how, vtstream::Examined::decided);
    if (m.motion) {
        EXPECT_TRUE(m.motion->triggered.is_set()) << "people walk: the gate is open";
        // The detector did look at the frame, as the check above shows, but it drops what no
        // motion confirms. That leaves the list empty and the answer not fired, even though the
        // motion trigger itself is set.
        EXPECT_TRUE(m.detector->detections.empty());
        EXPECT_FALSE(answer.fired);
    } else {
        ASSERT_FALSE(m.detector->detections.empty());
        EXPECT_GT(m.detector->detections.front().xyxy[0], 250.0f); // in the top right corner
        EXPECT_TRUE(answer.fired);
    }
}

// Both orders of the pair must behave alike, and the third entry runs the detector without a
// pipeline.
INSTANTIATE_TEST_SUITE_P(MemberOrders, FrameRule,
                         ::testing::Values(std::vector<std::string>{"motion", "detector"},
                                           std::vector<std::string>{"detector", "motion"},
                                           std::vector<std::string>{"detector"}));

// ---- Lighting on real footage
// ---------------------------------------------------------------------

// The real footage's own picture darkened and brightened as a camera's exposure would: the same
// picture again is no motion, the next picture (people walking) still is, and the trigger says
// what it discounted.
TEST(RealFootageLighting, AnExposureChangeIsNotMotionAndHidesNoWalker)
{
    if (vtest_frames().size() != 4)
        GTEST_SKIP() << "vtest.avi not available";
    const cv::Mat &f99 = vtest_frames().at(99);
    const cv::Mat &f100 = vtest_frames().at(100);
    // Scales every channel and keeps the 8-bit depth. Values that go past 255 are held there: at a
    // gain of 1.3 that is everything from 197 up, so the brightest parts lose their detail.
    const auto exposed = [](const cv::Mat &frame, double gain) {
        cv::Mat out;
        frame.convertTo(out, -1, gain, 0.0);
        return out;
    };
    for (const double gain : {0.5, 0.6, 0.8, 1.3}) {
        for (const auto &make :
             std::vector<std::function<std::unique_ptr<vtstream::MotionDetector>()>>{
                 [] { return std::make_unique<vtstream::MotionDetector>(); },
                 [] { return std::make_unique<vtstream::MotionDetectorAdaptive>(); }}) {
            auto still = make();
            // The limit is 500 changed pixels for the unchanged scene and 200 for the walkers.
            ASSERT_TRUE(still->init_analytics(f99, 500, cv::Mat(), 10.0).ok);
            ASSERT_TRUE(still->process(exposed(f99, gain)).ok);
            EXPECT_FALSE(still->trigger())
                << still->class_name() << " x" << gain << ": " << still->current_nb;

            auto walking = make();
            ASSERT_TRUE(walking->init_analytics(f99, 200, cv::Mat(), 10.0).ok);
            ASSERT_TRUE(walking->process(exposed(f100, gain)).ok);
            EXPECT_TRUE(walking->trigger()) << walking->class_name() << " x" << gain;
            EXPECT_TRUE(walking->lighting.discounted()) << walking->class_name() << " x" << gain;
            // Checked at mid-grey: with a gain of 0.5 a level of 128 has to come out at 64, give
            // or take 8.
            EXPECT_NEAR(walking->lighting.gain * 128 + walking->lighting.offset, gain * 128, 8.0)
                << walking->class_name() << " x" << gain;
        }
    }
}

TEST(CocoNames, MatchTheClassListShippedWithTheReferenceModel)
{
    const fs::path names = casemire::test::reference_model_dir() / "coco80.names";
    // Emptiness is tested as well, because an empty directory would turn the path into a bare file
    // name in the working directory.
    if (casemire::test::reference_model_dir().empty() || !fs::exists(names))
        GTEST_SKIP() << "reference class list not present";
    std::istringstream in(casemire::test::read_file(names));
    std::vector<std::string> listed;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            listed.push_back(line);
    // Order and length count, not just the names: a detection's class_id is an index into such a
    // list, so one name out of place would mislabel objects.
    EXPECT_EQ(listed, vtstream::coco_class_names());
}

} // namespace
