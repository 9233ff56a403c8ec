#include "redaction/redaction_render.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace casemire {

namespace {

// Cells across a side of `length` pixels when the longer side gets PIXELATE_CELLS of them and no
// cell is smaller than MIN_PIXELATE_CELL.
int cells_across(int length, int longer)
{
    const int cell = std::max(MIN_PIXELATE_CELL, longer / PIXELATE_CELLS);
    return std::max(1, length / cell);
}

void pixelate(cv::Mat &roi)
{
    const int longer = std::max(roi.cols, roi.rows);
    cv::Mat small;
    // Area averaging over cells of equal size (the division of the side is spread over all
    // cells, so no sliver of a cell at the edge keeps its own pixels).
    cv::resize(roi, small, cv::Size(cells_across(roi.cols, longer), cells_across(roi.rows, longer)),
               0, 0, cv::INTER_AREA);
    cv::resize(small, roi, roi.size(), 0, 0, cv::INTER_NEAREST);
}

void blur(cv::Mat &roi)
{
    // Down to BLUR_SPAN pixels across the longer side and back up smoothly: every pixel becomes a
    // mixture of at least a sixth of the region around it, however large the region is, at the
    // cost of two small resizes.
    const double longer = std::max(roi.cols, roi.rows);
    // A small region keeps fewer pixels still: none of them stands for less than a pixelation
    // cell.
    const double span = std::clamp(longer / MIN_PIXELATE_CELL, 1.0, BLUR_SPAN);
    const double scale = span / longer;
    const cv::Size small_size(std::max(1, static_cast<int>(std::lround(roi.cols * scale))),
                              std::max(1, static_cast<int>(std::lround(roi.rows * scale))));
    cv::Mat small;
    cv::resize(roi, small, small_size, 0, 0, cv::INTER_AREA);
    if (small.cols >= 3 && small.rows >= 3)
        cv::GaussianBlur(small, small, cv::Size(3, 3), 0.0, 0.0, cv::BORDER_REPLICATE);
    cv::Mat back;
    cv::resize(small, back, roi.size(), 0, 0, cv::INTER_LINEAR);
    back.copyTo(roi);
}

} // namespace

void redact_region(cv::Mat &picture, const cv::Rect &region, RedactionMethod method,
                   const cv::Scalar &fill_color)
{
    const cv::Rect inside = region & cv::Rect(0, 0, picture.cols, picture.rows);
    if (inside.area() <= 0)
        return;
    cv::Mat roi = picture(inside);
    switch (method) {
    case RedactionMethod::Blur:
        blur(roi);
        break;
    case RedactionMethod::Pixelate:
        pixelate(roi);
        break;
    case RedactionMethod::Fill:
        roi.setTo(fill_color);
        break;
    }
}

void redact_picture(cv::Mat &picture, const std::vector<HiddenRegion> &regions,
                    const cv::Scalar &fill_color)
{
    for (const HiddenRegion &r : regions)
        redact_region(picture, r.rect, r.method, fill_color);
}

} // namespace casemire
