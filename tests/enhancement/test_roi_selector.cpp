/*
 * Checks how a rectangle is dragged out, stored and applied to pictures. A drag opens with
 * start_selection, moves with update_selection and closes with finish_selection, which either
 * stores a region or drops it; set_roi stores one without a drag. create_mask, extract_roi and
 * draw_selection work from that stored state, so their tests set it first. ROIData is tested apart
 * for its edge rules and its passage through Json.
 */
#include <gtest/gtest.h>

#include "enhancement/roi_selector.h"

using namespace casemire;

TEST(ROISelector, DragIsNormalisedFromEitherCorner)
{
    ROISelector selector;
    selector.start_selection(100, 100);
    EXPECT_TRUE(selector.is_selecting());
    selector.update_selection(60, 80);
    const auto live = selector.get_current_rect();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->as_tuple(), std::make_tuple(60, 80, 40, 20));
    // finish_selection goes by its own point, not by the last update: from the anchor (100, 100)
    // to (40, 70) the width is 100 - 40 = 60 and the height 100 - 70 = 30.
    const auto roi = selector.finish_selection(40, 70);
    ASSERT_TRUE(roi);
    EXPECT_EQ(roi->as_tuple(), std::make_tuple(40, 70, 60, 30));
    EXPECT_TRUE(selector.has_selection());
    EXPECT_FALSE(selector.get_current_rect());
}

TEST(ROISelector, TooSmallSelectionIsDropped)
{
    ROISelector selector;
    selector.set_roi(ROIData(1, 1, 50, 50));
    // Starting the drag already discards the 50 x 50 region, so the rejected drag leaves nothing
    // to fall back on.
    selector.start_selection(10, 10);
    EXPECT_FALSE(selector.finish_selection(19, 210)); // 9 x 200
    EXPECT_FALSE(selector.has_selection());
    EXPECT_FALSE(selector.roi());
    EXPECT_FALSE(selector.finish_selection(50, 50)); // no drag under way
}

TEST(ROISelector, SelectionIsClampedToTheVideo)
{
    ROISelector selector;
    selector.set_video_size(640, 480);
    selector.start_selection(600, 400);
    const auto roi = selector.finish_selection(700, 500);
    ASSERT_TRUE(roi);
    EXPECT_EQ(roi->as_tuple(), std::make_tuple(600, 400, 40, 80));
    // The left edge moves to 0 but the width stays 100 rather than losing the 20 pixels outside;
    // the height is cut to 480 - 470 = 10.
    selector.set_roi(ROIData(-20, 470, 100, 100));
    EXPECT_EQ(selector.roi()->as_tuple(), std::make_tuple(0, 470, 100, 10));
}

TEST(ROISelector, CancelKeepsAnEarlierSelection)
{
    ROISelector selector;
    selector.set_roi(ROIData(5, 5, 20, 20));
    selector.start_selection(0, 0); // a new drag clears it ...
    EXPECT_FALSE(selector.has_selection());
    // Set while the drag is still open, so that cancelling has both a drag to end and a region to
    // keep.
    selector.set_roi(ROIData(5, 5, 20, 20));
    selector.cancel_selection(); // ... but cancelling keeps what is there
    EXPECT_FALSE(selector.is_selecting());
    EXPECT_TRUE(selector.has_selection());
    selector.clear_selection();
    EXPECT_FALSE(selector.has_selection());
}

TEST(ROIData, DerivedValuesAndContainment)
{
    const ROIData roi(10, 20, 30, 41);
    // Right and bottom edges are exclusive: 10 + 30 = 40 and 20 + 41 = 61 lie outside. The odd
    // height rounds the centre down, 20 + 41 / 2 = 40.
    EXPECT_TRUE(roi.contains_point(10, 20));
    EXPECT_FALSE(roi.contains_point(40, 20));
    EXPECT_FALSE(roi.contains_point(10, 61));
    EXPECT_EQ(roi.center(), cv::Point(25, 40));
    EXPECT_EQ(roi.area(), 30 * 41);
    EXPECT_EQ(roi.as_slice().first, cv::Range(20, 61));
    EXPECT_EQ(roi.as_slice().second, cv::Range(10, 40));
    EXPECT_FALSE(ROIData().is_valid());
    EXPECT_NE(ROIData().id, ROIData().id);
}

TEST(ROIData, MapWithoutIdGetsAFreshOneAndRoundTrips)
{
    const Json partial = {{"x", 3}, {"width", 12}, {"name", "plate"}};
    const ROIData roi = ROIData::from_dict(partial);
    EXPECT_EQ(roi.id.size(), 36u);
    EXPECT_EQ(roi.as_tuple(), std::make_tuple(3, 0, 12, 0));
    const Json back = roi.to_dict();
    std::vector<std::string> keys;
    for (const auto &item : back.items())
        keys.push_back(item.key());
    // The order counts too: sorted keys would put height first.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "x", "y", "width", "height", "name"}));
    const ROIData again = ROIData::from_dict(back);
    EXPECT_EQ(again.id, roi.id);
    EXPECT_EQ(again.name, "plate");
}

TEST(ROISelector, MaskAndCrop)
{
    ROISelector selector;
    const cv::Mat none = selector.create_mask(10, 10);
    EXPECT_EQ(cv::countNonZero(none), 0);
    selector.set_roi(ROIData(2, 3, 4, 5));
    const cv::Mat mask = selector.create_mask(10, 10);
    EXPECT_EQ(cv::countNonZero(mask), 20);
    // Indices are row, then column: (3, 2) is the region's top left pixel, and row 3 + 5 = 8 is
    // the first one below it.
    EXPECT_EQ(mask.at<uchar>(3, 2), 255);
    EXPECT_EQ(mask.at<uchar>(8, 2), 0);

    cv::Mat frame(10, 10, CV_8UC3);
    cv::randu(frame, 0, 255);
    const auto part = selector.extract_roi(frame);
    ASSERT_TRUE(part);
    EXPECT_EQ(cv::norm(*part, frame(cv::Rect(2, 3, 4, 5)), cv::NORM_INF), 0.0);
}

TEST(ROISelector, DrawingLightensOnlyOutsideTheSelection)
{
    const cv::Mat frame(200, 200, CV_8UC3, cv::Scalar(100, 100, 100));
    ROISelector selector;
    EXPECT_EQ(cv::norm(selector.draw_selection(frame), frame, cv::NORM_INF), 0.0);
    selector.set_roi(ROIData(50, 50, 100, 100));
    const cv::Mat drawn = selector.draw_selection(frame);
    EXPECT_EQ(drawn.at<cv::Vec3b>(10, 10), cv::Vec3b(138, 138, 138)); // 100 + 38.4, rounded
    EXPECT_EQ(drawn.at<cv::Vec3b>(100, 100), cv::Vec3b(100, 100, 100));
    EXPECT_EQ(drawn.at<cv::Vec3b>(50, 100), cv::Vec3b(0, 255, 0));    // the outline
    EXPECT_EQ(drawn.at<cv::Vec3b>(50, 50), cv::Vec3b(255, 255, 255)); // a corner handle
    EXPECT_EQ(frame.at<cv::Vec3b>(10, 10), cv::Vec3b(100, 100, 100)); // the input is untouched

    selector.start_selection(20, 20);
    selector.update_selection(80, 60);
    const cv::Mat dragging = selector.draw_selection(frame);
    // Row 20 is the top edge of the rectangle being dragged, yellow in BGR order where a finished
    // one is green.
    EXPECT_EQ(dragging.at<cv::Vec3b>(20, 50), cv::Vec3b(0, 255, 255));
}
