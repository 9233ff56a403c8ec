#pragma once

#include <optional>
#include <string>
#include <tuple>

#include <opencv2/core.hpp>

#include "core/json_format.h"

namespace casemire {

// A rectangle in video pixels with an identity and a label.
struct ROIData
{
    std::string id; // a new random UUID unless given
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string name;

    ROIData();
    ROIData(int x, int y, int width, int height, std::string name = {});

    bool is_valid() const { return width > 0 && height > 0; }
    std::tuple<int, int, int, int> as_tuple() const { return {x, y, width, height}; }
    // Rows y..y+height-1 and columns x..x+width-1, as OpenCV ranges.
    std::pair<cv::Range, cv::Range> as_slice() const
    {
        return {cv::Range(y, y + height), cv::Range(x, x + width)};
    }
    cv::Rect rect() const { return {x, y, width, height}; }
    cv::Point center() const { return {x + width / 2, y + height / 2}; }
    long long area() const { return static_cast<long long>(width) * height; }

    // The right and bottom edges lie outside.
    bool contains_point(int px, int py) const
    {
        return x <= px && px < x + width && y <= py && py < y + height;
    }
    // A negative width or height is turned round (x or y moves by it).
    void normalize();
    // Keeps the rectangle inside a max_width x max_height picture.
    void clamp(int max_width, int max_height);
    static ROIData from_points(cv::Point p1, cv::Point p2);

    // {"id", "x", "y", "width", "height", "name"}; a missing key takes its default.
    Json to_dict() const;
    static ROIData from_dict(const Json &data);
};

// Follows a press-drag-release gesture in video pixels, validates and clamps the rectangle,
// draws the selection on a BGR frame, and crops frames or builds masks from it. No toolkit.
class ROISelector
{
public:
    inline static const cv::Scalar COLOR_SELECTING{0, 255, 255};
    inline static const cv::Scalar COLOR_SELECTED{0, 255, 0};
    inline static const cv::Scalar COLOR_HANDLE{255, 255, 255};
    static constexpr int HANDLE_SIZE = 8;
    static constexpr int MIN_SIZE = 10;

    void set_video_size(int width, int height);
    void start_selection(int x, int y);
    void update_selection(int x, int y);
    // The finished rectangle, or absent when no drag was under way or it is under 10 x 10.
    std::optional<ROIData> finish_selection(int x, int y);
    void cancel_selection();
    void clear_selection();
    void set_roi(const ROIData &roi);
    std::optional<ROIData> get_current_rect() const;

    cv::Mat draw_selection(const cv::Mat &frame) const;
    std::optional<cv::Mat> extract_roi(const cv::Mat &frame) const;
    cv::Mat create_mask(int width, int height) const;

    bool is_selecting() const { return selecting_; }
    bool has_selection() const { return roi_ && roi_->is_valid(); }
    const std::optional<ROIData> &roi() const { return roi_; }

private:
    bool selecting_ = false;
    std::optional<cv::Point> start_;
    std::optional<cv::Point> current_;
    std::optional<ROIData> roi_;
    cv::Size video_size_{0, 0};
};

} // namespace casemire
