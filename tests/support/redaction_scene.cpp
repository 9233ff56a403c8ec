#include "redaction_scene.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "media_fixtures.h"
#include "picture_clips.h"

namespace casemire::test {

namespace {

PictureClipSpec clip_spec(const RedactionScene &scene)
{
    PictureClipSpec spec;
    spec.file_name = scene.file_name();
    spec.size = scene.size;
    spec.fps = scene.fps;
    spec.frame_count = scene.frame_count;
    spec.slow_from = scene.slow_from;
    return spec;
}

} // namespace

std::string RedactionScene::file_name() const
{
    return fmt::format("redaction_{}x{}_{}f_{}fps{}_v5.mp4", size.width, size.height, frame_count,
                       fps, slow_from >= 0 ? fmt::format("_slow{}", slow_from) : "");
}

cv::Rect scene_shape(const RedactionScene &scene, int shape, int n)
{
    const double sx = scene.size.width / 320.0;
    const double sy = scene.size.height / 240.0;
    // Paths fitted to 60 pictures; longer clips go back and forth.
    const int period = 118;
    int k = n % period;
    if (k >= 59)
        k = period - k;
    if (shape == 0) {
        const double x = 20 + 4.0 * k;
        const double y = 160 + 10.0 * std::sin(k / 8.0);
        return {static_cast<int>(std::lround(x * sx)), static_cast<int>(std::lround(y * sy)),
                static_cast<int>(std::lround(40 * sx)), static_cast<int>(std::lround(40 * sy))};
    }
    const double x = 260 - 3.0 * k;
    const double y = 72 + 0.5 * k;
    return {static_cast<int>(std::lround(x * sx)), static_cast<int>(std::lround(y * sy)),
            static_cast<int>(std::lround(30 * sx)), static_cast<int>(std::lround(48 * sy))};
}

namespace {

// A shape's texture: four quadrants of distinct colours, so that the shape has one place to be
// found at and no period a tracker could slip by, each with a checkerboard of 2-pixel squares a
// long way above and below its colour, so that every pixel lies far from the average of any
// cell around it.
void draw_shape(cv::Mat &picture, const cv::Rect &rect, int shape)
{
    static const cv::Vec3i colours[2][4] = {
        {{90, 90, 170}, {90, 170, 90}, {170, 90, 90}, {90, 170, 170}},
        {{170, 90, 170}, {170, 170, 90}, {90, 130, 170}, {150, 90, 120}}};
    constexpr int SWING = 80;
    for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, picture.rows); ++y)
        for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.width, picture.cols); ++x) {
            const int u = x - rect.x;
            const int v = y - rect.y;
            const int q = (u >= rect.width / 2 ? 1 : 0) + (v >= rect.height / 2 ? 2 : 0);
            const int swing = ((u / 2) + (v / 2)) % 2 == 0 ? SWING : -SWING;
            const cv::Vec3i c = colours[shape][q];
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[0] + swing),
                                                    cv::saturate_cast<uchar>(c[1] + swing),
                                                    cv::saturate_cast<uchar>(c[2] + swing));
        }
}

} // namespace

cv::Mat scene_picture(const RedactionScene &scene, int n)
{
    cv::Mat picture(scene.size, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x) {
            const bool light = ((x / 4) + (y / 4)) % 2 == 0;
            picture.at<cv::Vec3b>(y, x) = light ? cv::Vec3b(200, 200, 200) : cv::Vec3b(60, 60, 60);
        }
    burn_frame_number(picture, n);
    draw_shape(picture, scene_shape(scene, 0, n), 0);
    draw_shape(picture, scene_shape(scene, 1, n), 1);
    return picture;
}

std::filesystem::path make_scene_clip(const std::filesystem::path &dir, const RedactionScene &scene,
                                      std::string *error)
{
    return encode_picture_clip(
        dir, clip_spec(scene), [&scene](int n) { return scene_picture(scene, n); }, error);
}

double scene_time(const RedactionScene &scene, int n)
{
    return picture_clip_time(clip_spec(scene), n);
}

} // namespace casemire::test
