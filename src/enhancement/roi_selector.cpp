/*
 * Turns mouse positions in video pixels into a stored rectangle, then uses it to highlight, crop
 * or mask frames. A drag passes through start, update and finish; finish orders the corners,
 * clamps to the video size when that is known, and stores only a large enough result. A stored
 * rectangle can still be larger than a given frame, so the cropping, masking and lightening steps
 * intersect it with the picture first. Drawing prefers a running drag over the stored rectangle.
 */
#include "enhancement/roi_selector.h"

#include <algorithm>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "core/identity.h"
#include "utils/logging.h"

namespace casemire {

namespace {

auto logger()
{
    static auto log = logging::get_logger("enhancement.roi_selector");
    return log;
}

void draw_size_text(cv::Mat &image, int w, int h, cv::Point origin, const cv::Scalar &colour)
{
    cv::putText(image, std::to_string(w) + " x " + std::to_string(h), origin,
                cv::FONT_HERSHEY_SIMPLEX, 0.5, colour, 1);
}

} // namespace

// The fresh id also serves from_dict as the fallback when the data carries none.
ROIData::ROIData()
    : id(new_uuid())
{
}

ROIData::ROIData(int x_, int y_, int width_, int height_, std::string name_)
    : id(new_uuid())
    , x(x_)
    , y(y_)
    , width(width_)
    , height(height_)
    , name(std::move(name_))
{
}

void ROIData::normalize()
{
    // Turns the rectangle round without moving it: x = 50 with width -20 becomes x = 30 with width
    // 20.
    if (width < 0) {
        x += width;
        width = -width;
    }
    if (height < 0) {
        y += height;
        height = -height;
    }
}

void ROIData::clamp(int max_width, int max_height)
{
    // The origin moves first because the size is cut against it: x = 90, width 30 in a
    // 100-pixel-wide picture leaves width 10. The inner max keeps the upper bound from falling
    // below 0, which std::clamp requires.
    x = std::clamp(x, 0, std::max(max_width - 1, 0));
    y = std::clamp(y, 0, std::max(max_height - 1, 0));
    width = std::min(width, max_width - x);
    height = std::min(height, max_height - y);
}

ROIData ROIData::from_points(cv::Point p1, cv::Point p2)
{
    return ROIData(std::min(p1.x, p2.x), std::min(p1.y, p2.y), std::abs(p2.x - p1.x),
                   std::abs(p2.y - p1.y));
}

Json ROIData::to_dict() const
{
    Json out = Json::object();
    out["id"] = id;
    out["x"] = x;
    out["y"] = y;
    out["width"] = width;
    out["height"] = height;
    out["name"] = name;
    return out;
}

ROIData ROIData::from_dict(const Json &data)
{
    ROIData roi;
    if (!data.is_object())
        return roi;
    auto integer = [&](const char *key, int fallback) {
        const auto it = data.find(key);
        // Any JSON number is accepted, so a fractional value loses its fraction; a value of
        // another type counts as missing.
        return it != data.end() && it->is_number() ? it->get<int>() : fallback;
    };
    auto text = [&](const char *key, const std::string &fallback) {
        const auto it = data.find(key);
        return it != data.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    roi.id = text("id", roi.id);
    roi.x = integer("x", 0);
    roi.y = integer("y", 0);
    roi.width = integer("width", 0);
    roi.height = integer("height", 0);
    roi.name = text("name", "");
    return roi;
}

void ROISelector::set_video_size(int width, int height)
{
    video_size_ = cv::Size(width, height);
}

void ROISelector::start_selection(int x, int y)
{
    selecting_ = true;
    start_ = cv::Point(x, y);
    current_ = start_;
    // The previous rectangle is gone as soon as a new drag starts, so cancelling that drag does
    // not bring it back.
    roi_.reset();
    logger()->debug("Started ROI selection at ({}, {})", x, y);
}

void ROISelector::update_selection(int x, int y)
{
    if (selecting_)
        current_ = cv::Point(x, y);
}

std::optional<ROIData> ROISelector::finish_selection(int x, int y)
{
    if (!selecting_ || !start_)
        return std::nullopt;
    selecting_ = false;
    current_ = cv::Point(x, y);
    ROIData roi = ROIData::from_points(*start_, *current_);
    roi.normalize();
    // Clamping comes before the size test, so only the visible part counts: a drag from x = 95 to
    // 140 in a 100-pixel-wide video shrinks from 45 to 5 columns and is rejected. A zero video
    // size means no limit is known.
    if (video_size_.width > 0 && video_size_.height > 0)
        roi.clamp(video_size_.width, video_size_.height);
    if (roi.width < MIN_SIZE || roi.height < MIN_SIZE) {
        logger()->debug("Selection too small, clearing");
        roi_.reset();
        return std::nullopt;
    }
    roi_ = roi;
    logger()->info("ROI selected: ({}, {}) {}x{}", roi.x, roi.y, roi.width, roi.height);
    return roi;
}

// Ends the drag but leaves roi_ alone, unlike clear_selection.
void ROISelector::cancel_selection()
{
    selecting_ = false;
    start_.reset();
    current_.reset();
    logger()->debug("ROI selection cancelled");
}

void ROISelector::clear_selection()
{
    selecting_ = false;
    start_.reset();
    current_.reset();
    roi_.reset();
}

// Takes a rectangle without a drag. MIN_SIZE is not applied here; has_selection later ignores one
// without a positive width and height.
void ROISelector::set_roi(const ROIData &roi)
{
    ROIData stored = roi;
    if (video_size_.width > 0 && video_size_.height > 0)
        stored.clamp(video_size_.width, video_size_.height);
    roi_ = stored;
}

// The live rectangle is not clamped, so it may reach past the picture while the drag runs.
std::optional<ROIData> ROISelector::get_current_rect() const
{
    if (!selecting_ || !start_ || !current_)
        return std::nullopt;
    ROIData rect = ROIData::from_points(*start_, *current_);
    rect.normalize();
    return rect;
}

cv::Mat ROISelector::draw_selection(const cv::Mat &frame) const
{
    // Drawing goes to a copy, so the caller's frame keeps its pixels.
    cv::Mat out = frame.clone();
    if (out.empty())
        return out;
    if (selecting_ && start_ && current_) {
        const cv::Point a = *start_, b = *current_;
        cv::rectangle(out, a, b, COLOR_SELECTING, 2);
        cv::line(out, {a.x - 10, a.y}, {a.x + 10, a.y}, COLOR_SELECTING, 1);
        cv::line(out, {a.x, a.y - 10}, {a.x, a.y + 10}, COLOR_SELECTING, 1);
        draw_size_text(out, std::abs(b.x - a.x), std::abs(b.y - a.y),
                       {std::min(a.x, b.x) + 5, std::max(a.y, b.y) - 5}, COLOR_SELECTING);
        return out;
    }
    if (!has_selection())
        return out;

    const ROIData &roi = *roi_;
    // Everything outside the selection is lightened so the chosen part stands out.
    cv::Mat lightened;
    // Adds 38.4 to each channel and saturates: in an 8-bit frame 100 becomes 138 and 240 becomes
    // 255.
    frame.convertTo(lightened, -1, 1.0, 0.3 * 128);
    // The intersection is needed because cv::Mat throws on a region that leaves the frame.
    const cv::Rect inside = roi.rect() & cv::Rect(0, 0, frame.cols, frame.rows);
    if (!inside.empty())
        frame(inside).copyTo(lightened(inside));
    out = lightened;

    cv::rectangle(out, roi.rect(), COLOR_SELECTED, 2);
    const int half = HANDLE_SIZE / 2;
    for (const cv::Point corner :
         {cv::Point(roi.x, roi.y), cv::Point(roi.x + roi.width, roi.y),
          cv::Point(roi.x, roi.y + roi.height), cv::Point(roi.x + roi.width, roi.y + roi.height)}) {
        const cv::Point low(corner.x - half, corner.y - half);
        const cv::Point high(corner.x + half, corner.y + half);
        cv::rectangle(out, low, high, COLOR_HANDLE, cv::FILLED);
        cv::rectangle(out, low, high, COLOR_SELECTED, 1);
    }
    draw_size_text(out, roi.width, roi.height, {roi.x + 5, roi.y + roi.height - 5}, COLOR_SELECTED);
    return out;
}

std::optional<cv::Mat> ROISelector::extract_roi(const cv::Mat &frame) const
{
    if (!has_selection() || frame.empty())
        return std::nullopt;
    const cv::Rect inside = roi_->rect() & cv::Rect(0, 0, frame.cols, frame.rows);
    if (inside.empty())
        return std::nullopt;
    // The clone gives the crop its own pixels, independent of the frame's buffer.
    return frame(inside).clone();
}

cv::Mat ROISelector::create_mask(int width, int height) const
{
    // Negative sizes become 0 and give an empty mask; otherwise 255 marks the selection and 0 the
    // rest.
    cv::Mat mask = cv::Mat::zeros(std::max(height, 0), std::max(width, 0), CV_8UC1);
    if (has_selection() && !mask.empty()) {
        const cv::Rect inside = roi_->rect() & cv::Rect(0, 0, mask.cols, mask.rows);
        if (!inside.empty())
            mask(inside).setTo(255);
    }
    return mask;
}

} // namespace casemire
