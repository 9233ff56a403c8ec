#include <gtest/gtest.h>

#include "analysis/trigger_adapter.h"
#include "support/test_support.h"

namespace {

using casemire::MockTriggerAdapter;

// This binary never adds the build tree's library folder, and <exe>/../vtstream/src does not
// exist beside it, so the library is missing as on a machine without it.
TEST(TriggerAdapterWithoutLibrary, FactoryFallsBackToTheMockWithAWarning)
{
    casemire::test::LogCapture log;
    auto adapter = casemire::create_trigger_adapter();
    ASSERT_NE(dynamic_cast<MockTriggerAdapter *>(adapter.get()), nullptr);
    EXPECT_TRUE(log.contains("WARNING - vtstream not available, using mock adapter"));

    // A real adapter in the same process cannot import its modules either.
    casemire::TriggerAdapter real;
    EXPECT_FALSE(real.create_pipeline({"motion"}));
    EXPECT_TRUE(log.contains("ERROR - Failed to import trigger.motion: "));
}

TEST(TriggerAdapterWithoutLibrary, MockAcceptsTheRunAndInventsNoEvents)
{
    casemire::test::LogCapture log;
    MockTriggerAdapter mock;
    ASSERT_TRUE(mock.create_pipeline({"motion", "rfdetr"}));
    EXPECT_EQ(mock.get_loaded_triggers(), (std::vector<std::string>{"motion", "rfdetr"}));
    const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(0));
    mock.initialize(frame, 500, cv::Mat(), 25.0);
    EXPECT_TRUE(mock.is_initialized());
    mock.start();
    for (int n = 1; n < 50; ++n)
        EXPECT_FALSE(mock.process_frame_sync(frame, n).triggered);
    mock.stop();
    EXPECT_TRUE(log.contains("[MOCK] Loaded trigger: rfdetr"));
    EXPECT_TRUE(log.contains("[MOCK] Initialized (threshold=500, fps=25.0)"));
    EXPECT_TRUE(log.contains("[MOCK] Pipeline started"));
    EXPECT_TRUE(log.contains("[MOCK] Pipeline stopped"));
}

TEST(TriggerAdapterWithoutLibrary, MockFlagSetsOnEveryHundredthSubmittedFrame)
{
    MockTriggerAdapter mock;
    const cv::Mat frame(8, 8, CV_8UC3);
    for (int n = 1; n <= 99; ++n)
        mock.submit_frame(frame);
    EXPECT_FALSE(mock.is_triggered());
    mock.submit(frame);
    EXPECT_TRUE(mock.is_triggered());
    EXPECT_TRUE(mock.triggered().is_set());
    mock.submit_frame(frame);
    EXPECT_FALSE(mock.is_triggered());
    EXPECT_EQ(mock._frame_count, 101);
}

} // namespace
