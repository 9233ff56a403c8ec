#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/synthetic_scene.h"
#include "vtstream/adaptive.h"
#include "vtstream/library.h"
#include "vtstream/motion.h"
#include "vtstream/triggerpipe.h"

namespace {

using casemire::test::render_scene;
using casemire::test::SceneSpec;
using casemire::test::top_strip_mask;

TEST(TriggerPipeline, MotionOnlyPipelineFiresWhenAnyMemberFires)
{
    auto motion = std::make_shared<vtstream::MotionDetector>();
    auto adaptive = std::make_shared<vtstream::MotionDetectorAdaptive>();
    vtstream::TriggerPipeline pipe({motion, adaptive});
    ASSERT_EQ(pipe.triggers.size(), 2u);
    EXPECT_FALSE(pipe.trigger());
    adaptive->triggered.set();
    EXPECT_TRUE(pipe.trigger());
    pipe.triggers[1].active = false; // an inactive member is not counted
    EXPECT_FALSE(pipe.trigger());
}

TEST(TriggerPipeline, ProcessSetsMemberFlagsFrameByFrame)
{
    SceneSpec spec;
    spec.object_frame = 4;
    auto motion = std::make_shared<vtstream::MotionDetector>();
    auto adaptive = std::make_shared<vtstream::MotionDetectorAdaptive>();
    vtstream::TriggerPipeline pipe({motion, adaptive});
    ASSERT_TRUE(pipe.init_analytics(render_scene(spec, 0), 250, top_strip_mask(spec.size), 10).ok);
    for (int n = 1; n < 4; ++n) {
        ASSERT_TRUE(pipe.process(render_scene(spec, n)).ok);
        EXPECT_FALSE(pipe.trigger()) << n;
    }
    ASSERT_TRUE(pipe.process(render_scene(spec, 4)).ok);
    EXPECT_TRUE(motion->triggered.is_set());
    EXPECT_TRUE(adaptive->triggered.is_set());
    EXPECT_TRUE(pipe.trigger());
}

// ---- The frame rule without an object detector --------------------------------------------------

struct StepCase
{
    std::optional<double> sample_fps;
    double fps;
    int step;
};

class SampleStep : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(SampleStep, IsTheFrameRateOverTheSamplingRateHalvesToEven)
{
    SceneSpec spec;
    vtstream::MotionDetector motion;
    motion.sample_fps = GetParam().sample_fps;
    ASSERT_TRUE(motion.init_analytics(render_scene(spec, 0), 250, cv::Mat(), GetParam().fps).ok);
    EXPECT_EQ(motion.sample_step(), GetParam().step);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SampleStep,
    ::testing::Values(StepCase{std::nullopt, 30.0, 1}, // no sampling rate: every frame
                      StepCase{1.0, 30.0, 30}, StepCase{1.0, 12.5, 12}, // 12.5 goes to 12
                      StepCase{2.0, 5.0, 2},                            // 2.5 goes to 2
                      StepCase{2.0, 7.5, 4},                            // 3.75 rounds to 4
                      StepCase{2.0, 11.0, 6},                           // 5.5 goes to 6
                      StepCase{40.0, 30.0, 1}, // faster than the video: every frame
                      StepCase{1.0, 0.0, 30},  // no frame rate: 30 frames per second
                      StepCase{0.0, 10.0, 10}, // a rate of 0: one frame per second
                      StepCase{-2.0, 10.0, 10}));

class ResolutionChange : public ::testing::TestWithParam<bool>
{
};

// Frames 1-9 at 320x240, then 640x480, a square moving from frame 2 on: the frame of the change
// and the next one are processed with their decisions held back, the third decides again.
TEST_P(ResolutionChange, HoldsBackTheDecisionOfTwoProcessedFramesForEveryMember)
{
    const bool as_pipeline = GetParam();
    SceneSpec small;
    small.object_frame = 2;
    SceneSpec large = small;
    large.size = {640, 480};
    auto motion = std::make_shared<vtstream::MotionDetector>();
    auto adaptive = std::make_shared<vtstream::MotionDetectorAdaptive>();
    vtstream::TriggerPipeline pipe({motion, adaptive});
    vtstream::TriggerBase &subject =
        as_pipeline ? static_cast<vtstream::TriggerBase &>(pipe) : *motion;
    ASSERT_TRUE(subject.init_analytics(render_scene(small, 0), 250, cv::Mat(), 10).ok);
    std::vector<vtstream::TriggerBase *> examined{motion.get()};
    if (as_pipeline)
        examined.push_back(adaptive.get());

    for (int n = 1; n <= 13; ++n) {
        const cv::Mat frame = n < 10 ? render_scene(small, n) : render_scene(large, n);
        vtstream::MatPicture picture(frame);
        vtstream::Examination answer;
        ASSERT_TRUE(subject.examine(picture, n, answer).ok) << n;
        const bool held_back = n == 10 || n == 11;
        EXPECT_EQ(answer.fired, n >= 2 && !held_back) << n;
        EXPECT_EQ(answer.credited != nullptr, answer.fired) << n;
        for (vtstream::TriggerBase *t : examined) {
            const vtstream::ExamineRecord &step = t->last_examined();
            EXPECT_EQ(step.frame_num, n);
            EXPECT_EQ(step.how,
                      held_back ? vtstream::Examined::warming_up : vtstream::Examined::decided)
                << t->class_name() << " frame " << n;
            // The first size a trigger sees is no change.
            EXPECT_EQ(step.resized_from,
                      n == 10 ? std::optional<cv::Size>(small.size) : std::nullopt)
                << t->class_name() << " frame " << n;
            if (held_back) {
                EXPECT_FALSE(t->triggered.is_set()) << t->class_name() << " frame " << n;
            }
        }
    }
    EXPECT_TRUE(motion->triggered.is_set()) << "the moving square fires again at 640x480";
}

INSTANTIATE_TEST_SUITE_P(AloneAndInAPipeline, ResolutionChange, ::testing::Bool());

TEST(AsyncMode, WorkerConsumesQueuedFramesAndPublishesFiringOnes)
{
    vtstream::MotionDetector::class_frame_queue().clear();
    vtstream::MotionDetector::class_triggered().clear();
    SceneSpec spec;
    spec.object_frame = 6;
    auto motion = std::make_shared<vtstream::MotionDetector>();
    ASSERT_TRUE(
        motion->init_analytics(render_scene(spec, 0), 250, top_strip_mask(spec.size), 10).ok);
    ASSERT_TRUE(motion->start().ok);
    EXPECT_TRUE(vtstream::TriggerBase::is_running().is_set());
    EXPECT_FALSE(motion->start().ok) << "a second worker must be refused";
    for (int n = 1; n <= 8; ++n)
        ASSERT_TRUE(motion->submit(render_scene(spec, n), n).ok);
    ASSERT_TRUE(vtstream::MotionDetector::class_triggered().wait(5.0));
    for (int i = 0; i < 100 && !motion->frame_queue.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    motion->stop();
    EXPECT_FALSE(motion->running());
    EXPECT_FALSE(vtstream::TriggerBase::is_running().is_set());
    EXPECT_TRUE(motion->async_error().empty()) << motion->async_error();
    EXPECT_GE(motion->triggered_frame_num(), 6);
    EXPECT_FALSE(motion->triggered_frame().empty());
    auto first = vtstream::MotionDetector::class_frame_queue().get_nowait();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->frame_num, 6);
}

TEST(AsyncMode, SubmitRefusesAFullQueueWithoutAWorkerInsteadOfBlocking)
{
    vtstream::MotionDetector motion;
    const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(50));
    for (size_t i = 0; i < motion.frame_queue.max_size(); ++i)
        ASSERT_TRUE(motion.submit(frame, static_cast<std::int64_t>(i)).ok);
    EXPECT_FALSE(motion.submit(frame, 99).ok);
}

TEST(Library, EntryPointChecksTheInterfaceVersionAndBuildsByModuleAndClass)
{
    EXPECT_EQ(vtstream_library(vtstream::ABI_VERSION + 1), nullptr);
    const vtstream::Library *lib = vtstream_library(vtstream::ABI_VERSION);
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(lib->has_module("trigger.triggerpipe"));
    EXPECT_FALSE(lib->has_module("trigger.nothing"));
    EXPECT_TRUE(lib->has_class("trigger.motion", "MotionDetector"));
    EXPECT_FALSE(lib->has_class("trigger.motion", "RFDETRDetector"));

    auto made = lib->create_trigger("trigger.adaptivemog", "MotionDetectorAdaptiveMog", {});
    ASSERT_TRUE(made.trigger) << made.error;
    EXPECT_NE(made.trigger->as_adaptive_mog(), nullptr);
    EXPECT_NE(made.trigger->as_motion(), nullptr);
    EXPECT_EQ(made.trigger->as_detector(), nullptr);

    auto missing = lib->create_trigger("trigger.motion", "Nope", {});
    EXPECT_FALSE(missing.trigger);
    EXPECT_NE(missing.error.find("Nope"), std::string::npos);

    vtstream::TriggerOptions no_model;
    no_model.detector.model_dir = "/nonexistent";
    auto detector = lib->create_trigger("trigger.rfdetr", "RFDETRDetector", no_model);
    EXPECT_FALSE(detector.trigger);
    EXPECT_NE(detector.error.find("model not found"), std::string::npos) << detector.error;

    const vtstream::ClassState base = lib->class_state("TriggerBase");
    EXPECT_EQ(base.frame_queue, &vtstream::TriggerBase::class_frame_queue());
    EXPECT_EQ(lib->class_state("MotionDetector").triggered,
              &vtstream::MotionDetector::class_triggered());
}

} // namespace
