#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace casemire {

using NormalisedPolygon = std::vector<std::array<double, 2>>;

// An 8-bit single-channel mask (255 = examined) with the given polygons filled. Points are
// normalised; each is scaled to pixels and truncated towards zero. Polygons with fewer than three
// points are skipped; overlapping polygons give their union. With `invert` the polygons are
// excluded from an otherwise full mask.
cv::Mat create_mask_from_polygons(const std::vector<NormalisedPolygon> &polygons, int width,
                                  int height, bool invert = false);

// A mask with every pixel examined.
cv::Mat create_full_mask(int width, int height);

// Writes a mask as a picture (format from the extension), creating missing directories.
bool save_mask(const cv::Mat &mask, const std::string &path);

// Reads a picture as an 8-bit grey mask; empty when it cannot be read.
std::optional<cv::Mat> load_mask(const std::string &path);

} // namespace casemire
