/*
 * Redacts one region of a generated scene picture per case and compares the result with the
 * untouched picture, pixel by pixel. The table at the end feeds method and region to a single test
 * body, so covering another shape or position takes only a new row.
 */
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "redaction/redaction_render.h"
#include "support/redaction_scene.h"

using namespace casemire;
using namespace casemire::test;

namespace {

struct RenderCase
{
    const char *name;
    RedactionMethod method;
    cv::Rect region;
};

class RenderMethods : public ::testing::TestWithParam<RenderCase>
{
};

} // namespace

// Every pixel of a hidden region changes, however small or large the region and wherever it lies
// (clipped at the picture's edge), and no pixel outside it does.
TEST_P(RenderMethods, EveryPixelInsideChangesAndNothingOutside)
{
    const RenderCase &c = GetParam();
    RedactionScene scene;
    const cv::Mat source = scene_picture(scene, 12);
    // A plain cv::Mat copy shares its pixels, so without the clone the source would change as well
    // and the difference would be zero everywhere.
    cv::Mat picture = source.clone();
    redact_region(picture, c.region, c.method);
    const cv::Rect inside = c.region & cv::Rect(0, 0, source.cols, source.rows);
    cv::Mat diff;
    cv::absdiff(picture, source, diff);
    int unchanged_inside = 0;
    int changed_outside = 0;
    for (int y = 0; y < source.rows; ++y)
        for (int x = 0; x < source.cols; ++x) {
            const cv::Vec3b d = diff.at<cv::Vec3b>(y, x);
            // The channel that moved most decides: inside, a change of 29 still counts as
            // unchanged, while outside a change of 1 is already too much.
            const int largest = std::max({d[0], d[1], d[2]});
            if (inside.contains({x, y}))
                unchanged_inside += largest < 30 ? 1 : 0;
            else
                changed_outside += largest != 0 ? 1 : 0;
        }
    EXPECT_EQ(unchanged_inside, 0);
    EXPECT_EQ(changed_outside, 0);
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Regions, RenderMethods,
    ::testing::Values(RenderCase{"blur_small", RedactionMethod::Blur, {100, 100, 12, 10}},
                      RenderCase{"blur_large", RedactionMethod::Blur, {10, 70, 260, 150}},
                      RenderCase{"blur_edge", RedactionMethod::Blur, {290, 200, 80, 80}},
                      RenderCase{"pixelate_small", RedactionMethod::Pixelate, {100, 100, 12, 10}},
                      RenderCase{"pixelate_odd", RedactionMethod::Pixelate, {33, 81, 67, 45}},
                      RenderCase{"pixelate_edge", RedactionMethod::Pixelate, {280, 190, 70, 90}},
                      RenderCase{"fill", RedactionMethod::Fill, {50, 120, 100, 60}}),
    [](const ::testing::TestParamInfo<RenderCase> &info) { return std::string(info.param.name); });
