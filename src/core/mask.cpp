#include "core/mask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace casemire {

namespace {

// A point scaled to pixels and kept within a few frame sizes of the picture: the values come from
// a case file, and a huge or non-finite one must not reach the integer conversion (undefined
// behaviour) or the filler. Points that far out cover the same pixels as points at the bound.
std::optional<cv::Point> to_pixel(const std::array<double, 2> &p, int width, int height)
{
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
        return std::nullopt;
    const auto clamp = [](double v, int size) {
        const double bound = 4.0 * std::max(size, 1);
        return static_cast<int>(std::clamp(v * size, -bound, bound + size));
    };
    return cv::Point(clamp(p[0], width), clamp(p[1], height));
}

} // namespace

cv::Mat create_mask_from_polygons(const std::vector<NormalisedPolygon> &polygons, int width,
                                  int height, bool invert)
{
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(invert ? 255 : 0));
    const cv::Scalar fill(invert ? 0 : 255);
    std::vector<cv::Point> pts;
    for (const auto &poly : polygons) {
        if (poly.size() < 3)
            continue;
        pts.clear();
        for (const auto &p : poly)
            if (auto px = to_pixel(p, width, height))
                pts.push_back(*px);
        if (pts.size() < 3)
            continue;
        // One fill per polygon: a single call with several contours would apply the even-odd
        // rule and punch holes where areas overlap.
        const cv::Point *data = pts.data();
        const int n = static_cast<int>(pts.size());
        cv::fillPoly(mask, &data, &n, 1, fill, cv::LINE_8, 0);
    }
    return mask;
}

cv::Mat create_full_mask(int width, int height)
{
    return cv::Mat(height, width, CV_8UC1, cv::Scalar(255));
}

bool save_mask(const cv::Mat &mask, const std::string &path)
{
    try {
        const std::filesystem::path p(path);
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path());
        return cv::imwrite(path, mask);
    } catch (const std::exception &e) {
        std::cout << "Error saving mask: " << e.what() << std::endl;
        return false;
    }
}

std::optional<cv::Mat> load_mask(const std::string &path)
{
    try {
        cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
        if (m.empty())
            return std::nullopt;
        return m;
    } catch (const std::exception &e) {
        std::cout << "Error loading mask: " << e.what() << std::endl;
        return std::nullopt;
    }
}

} // namespace casemire
