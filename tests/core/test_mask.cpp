#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/mask.h"
#include "support/test_support.h"

using namespace casemire;

namespace {
// The cast forces floating-point division; with integers any partly filled mask would give 0. An
// empty matrix would divide zero by zero.
double share(const cv::Mat &m)
{
    return static_cast<double>(cv::countNonZero(m)) / m.total();
}
} // namespace

TEST(Mask, EmptyListFullAndInverted)
{
    const cv::Mat none = create_mask_from_polygons({}, 64, 48);
    EXPECT_EQ(none.type(), CV_8UC1);
    EXPECT_EQ(none.rows, 48);
    EXPECT_EQ(none.cols, 64);
    EXPECT_EQ(cv::countNonZero(none), 0);
    EXPECT_EQ(cv::countNonZero(create_mask_from_polygons({}, 64, 48, true)), 64 * 48);
    EXPECT_EQ(cv::countNonZero(create_full_mask(64, 48)), 64 * 48);

    // A corner at 1.0 scales to 64 on a width of 64, one past the last column 63, yet the count
    // must be exactly 3072.
    const NormalisedPolygon whole = {{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}};
    EXPECT_EQ(cv::countNonZero(create_mask_from_polygons({whole}, 64, 48)), 64 * 48);
    EXPECT_EQ(cv::countNonZero(create_mask_from_polygons({whole}, 64, 48, true)), 0);
}

TEST(Mask, TwoPointPolygonIgnoredTriangleFilledWithTruncatedCorners)
{
    const NormalisedPolygon line = {{0.1, 0.1}, {0.9, 0.9}};
    EXPECT_EQ(cv::countNonZero(create_mask_from_polygons({line}, 100, 100)), 0);
    const NormalisedPolygon tri = {{0.0, 0.0}, {0.9999, 0.0}, {0.0, 0.9999}};
    const cv::Mat m = create_mask_from_polygons({tri}, 640, 480);
    EXPECT_EQ(m.at<uchar>(0, 639), 255); // 0.9999 * 640 = 639.936 -> 639
    EXPECT_EQ(m.at<uchar>(479, 0), 255);
    EXPECT_EQ(m.at<uchar>(479, 639), 0);
    EXPECT_NEAR(share(m), 0.5, 0.01);
}

TEST(Mask, OverlappingPolygonsGiveTheirUnion)
{
    // The shapes share the band from x = 40 to x = 60. Filling both in one even-odd pass would
    // leave that band empty, so the full count of 5000 proves a union.
    const NormalisedPolygon a = {{0.0, 0.0}, {0.6, 0.0}, {0.6, 1.0}, {0.0, 1.0}};
    const NormalisedPolygon b = {{0.4, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.4, 1.0}};
    const cv::Mat m = create_mask_from_polygons({a, b}, 100, 50);
    EXPECT_EQ(cv::countNonZero(m), 100 * 50);
    EXPECT_EQ(cv::countNonZero(create_mask_from_polygons({a, b}, 100, 50, true)), 0);
}

// Points come from the case file: huge or non-finite values must neither reach the integer
// conversion (undefined behaviour) nor the filler. Far-out points cover what the picture's edge
// would; a polygon left with fewer than three usable points is ignored.
TEST(Mask, OutOfRangePointsAreClampedNotConverted)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const NormalisedPolygon huge = {
        {-1e300, -1e300}, {1e300, -1e300}, {1e300, 1e300}, {-1e300, 1e300}};
    EXPECT_EQ(cv::countNonZero(create_mask_from_polygons({huge}, 64, 48)), 64 * 48);
    const NormalisedPolygon left_half = {{-1e300, 0.0}, {0.5, 0.0}, {0.5, 1.0}, {-1e300, 1.0}};
    EXPECT_NEAR(share(create_mask_from_polygons({left_half}, 64, 48)), 0.5, 0.03);
    const NormalisedPolygon broken = {{0.1, 0.1}, {nan, 0.5}, {inf, 0.9}, {0.1, 0.9}};
    EXPECT_EQ(cv::countNonZero(create_mask_from_polygons({broken}, 64, 48)), 0);
}

TEST(Mask, SameShareOfPictureAcrossResolutions)
{
    const NormalisedPolygon p = {{0.12, 0.2}, {0.7, 0.15}, {0.8, 0.85}, {0.3, 0.7}};
    const double big = share(create_mask_from_polygons({p}, 1920, 1080));
    const double small = share(create_mask_from_polygons({p}, 640, 360));
    // Without this lower bound, two empty masks would agree and the comparison below would pass.
    EXPECT_GT(big, 0.2);
    EXPECT_NEAR(big, small, 0.01);
}

TEST(Mask, SaveCreatesDirectoriesAndLoadReadsBack)
{
    test::TempDir dir;
    const NormalisedPolygon p = {{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}};
    const cv::Mat m = create_mask_from_polygons({p}, 80, 60);
    const std::string path = (dir / "deep" / "er" / "mask.png").string();
    ASSERT_TRUE(save_mask(m, path));
    const auto back = load_mask(path);
    ASSERT_TRUE(back.has_value());
    // The largest pixel difference must be zero, which holds because PNG is lossless.
    EXPECT_EQ(cv::norm(*back, m, cv::NORM_INF), 0.0);
    EXPECT_FALSE(load_mask((dir / "missing.png").string()).has_value());
    test::write_file(dir / "junk.png", "not a picture");
    EXPECT_FALSE(load_mask((dir / "junk.png").string()).has_value());
    // A plain file cannot act as a parent directory, so the save below fails even for root.
    test::write_file(dir / "blocker", "file");
    test::CaptureStdout out;
    EXPECT_FALSE(save_mask(m, (dir / "blocker" / "m.png").string()));
    EXPECT_EQ(out.text().rfind("Error saving mask: ", 0), 0u);
}
