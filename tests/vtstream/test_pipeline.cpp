#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "vtstream/adaptive.h"
#include "vtstream/library.h"
#include "vtstream/motion.h"
#include "support/synthetic_scene.h"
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

TEST(AsyncMode, WorkerConsumesQueuedFramesAndPublishesFiringOnes)
{
    vtstream::MotionDetector::class_frame_queue().clear();
    vtstream::MotionDetector::class_triggered().clear();
    SceneSpec spec;
    spec.object_frame = 6;
    auto motion = std::make_shared<vtstream::MotionDetector>();
    ASSERT_TRUE(motion->init_analytics(render_scene(spec, 0), 250, top_strip_mask(spec.size), 10).ok);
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
    EXPECT_GE(motion->_triggered_frame_num, 6);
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
