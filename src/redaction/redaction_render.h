#pragma once

// Hides regions of a picture. Each method works from the region's own pixels only, so nothing
// outside a region changes and nothing outside leaks in; each is strong enough that the region's
// detail is gone at any size (the strength grows with the region).

#include <vector>

#include <opencv2/core.hpp>

#include "redaction/redaction_plan.h"

namespace casemire {

// Least side, in pixels, of a pixelation cell, and the cells across the longer side of a region.
inline constexpr int MIN_PIXELATE_CELL = 6;
inline constexpr int PIXELATE_CELLS = 10;
// A blurred region keeps this many pixels of detail across its longer side.
inline constexpr double BLUR_SPAN = 6.0;

// Hides `region` of the 8-bit BGR `picture` in place (clipped to the picture).
void redact_region(cv::Mat &picture, const cv::Rect &region, RedactionMethod method,
                   const cv::Scalar &fill_color = {0, 0, 0});

// Hides every region, in order (a region overlapping an earlier one works on its result).
void redact_picture(cv::Mat &picture, const std::vector<HiddenRegion> &regions,
                    const cv::Scalar &fill_color = {0, 0, 0});

} // namespace casemire
