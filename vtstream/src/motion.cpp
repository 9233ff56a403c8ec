#include "vtstream/motion.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include <opencv2/imgproc.hpp>

namespace vtstream {

namespace {

// Specks of one or two pixels are sensor noise or compression, never an object.
const cv::Mat &opening_kernel()
{
    static const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    return k;
}

// Median of a CV_16S difference inside a mask, from a histogram of the 511 possible values.
int masked_median(const cv::Mat &diff16s, const cv::Mat &mask)
{
    // Most differences fall in the same few bins: four histograms, filled in turn, keep each
    // count from waiting on the one before it. Pixels outside the mask count for nothing.
    std::array<std::array<int, 511>, 4> hist{};
    long total = 0;
    for (int y = 0; y < diff16s.rows; ++y) {
        const auto *d = diff16s.ptr<short>(y);
        const auto *m = mask.ptr<uchar>(y);
        for (int x = 0; x < diff16s.cols; ++x) {
            const int inside = m[x] != 0;
            hist[static_cast<size_t>(x & 3)]
                [static_cast<size_t>(std::clamp<int>(d[x], -255, 255) + 255)] += inside;
            total += inside;
        }
    }
    if (total == 0)
        return 0;
    long seen = 0;
    for (size_t i = 0; i < hist[0].size(); ++i) {
        seen += hist[0][i] + hist[1][i] + hist[2][i] + hist[3][i];
        if (seen * 2 >= total)
            return static_cast<int>(i) - 255;
    }
    return 0;
}

} // namespace

MotionDetector::MotionDetector() = default;

MotionDetector::~MotionDetector()
{
    _stop_worker();
}

FrameQueue &MotionDetector::class_frame_queue()
{
    static FrameQueue queue(CLASS_QUEUE_SIZE);
    return queue;
}

Flag &MotionDetector::class_triggered()
{
    static Flag flag;
    return flag;
}

void MotionDetector::_publish(const FrameRecord &record)
{
    class_frame_queue().put_dropping_oldest(record);
    class_triggered().set();
}

Status MotionDetector::init_analytics(const cv::Mat &first_frame, int threshold,
                                      const cv::Mat &mask, double fps, bool debug) noexcept
{
    try {
        if (first_frame.empty())
            return Status::failure(std::string(class_name()) + ": empty first frame");
        if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != first_frame.size()))
            return Status::failure(std::string(class_name()) +
                                   ": mask must be 8-bit single-channel at the frame size");
        if (threshold < 0)
            return Status::failure(std::string(class_name()) + ": negative threshold");
        _min_threshold = threshold;
        fps_ = fps > 0 ? fps : 30.0;
        _begin_video(fps);
        debug_ = debug;
        mask_full_ = mask.empty() ? cv::Mat() : mask.clone();
        mask_scaled_.release();
        seeded_ = false;
        current_nb = 0;
        triggered.clear();
        cv::Mat gray, small;
        Status status = _prepare(first_frame, gray, small);
        if (!status)
            return status;
        _seed(gray, small);
        seeded_ = true;
        _expose(cv::Mat::zeros(gray.size(), CV_8UC1));
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string(class_name()) + ": " + e.what());
    }
}

Status MotionDetector::_prepare(const cv::Mat &frame, cv::Mat &gray, cv::Mat &small)
{
    if (frame.empty())
        return Status::failure(std::string(class_name()) + ": empty frame");
    if (frame.depth() != CV_8U || (frame.channels() != 3 && frame.channels() != 1))
        return Status::failure(std::string(class_name()) + ": frame must be 8-bit BGR or grey");
    if (scale_x < 8 || scale_y < 8)
        return Status::failure(std::string(class_name()) + ": processing resolution " +
                               std::to_string(scale_x) + "x" + std::to_string(scale_y) +
                               " is too small");
    const cv::Size size(scale_x, scale_y);
    // INTER_AREA averages the pixels it drops, which already quietens sensor noise.
    if (frame.size() == size)
        small = frame;
    else
        cv::resize(frame, small, size, 0, 0, cv::INTER_AREA);
    // A grey picture is its own grey image; `small` then stays grey too, and a model that wants
    // colour spreads it over the three channels itself. The blur writes a new image: `small` may
    // be the caller's picture.
    if (small.channels() == 1) {
        cv::GaussianBlur(small, gray, cv::Size(5, 5), 0);
    } else {
        cv::cvtColor(small, gray, cv::COLOR_BGR2GRAY);
        cv::GaussianBlur(gray, gray, cv::Size(5, 5), 0);
    }

    // The processing resolution may change between calls; the mask follows it.
    if (mask_scaled_.size() != size) {
        if (mask_full_.empty()) {
            mask_scaled_ = cv::Mat(size, CV_8UC1, cv::Scalar(255));
        } else {
            cv::resize(mask_full_, mask_scaled_, size, 0, 0, cv::INTER_NEAREST);
            cv::threshold(mask_scaled_, mask_scaled_, 127, 255, cv::THRESH_BINARY);
        }
    }
    return Status::success();
}

Status MotionDetector::process(const cv::Mat &frame) noexcept
{
    try {
        cv::Mat gray, small;
        Status status = _prepare(frame, gray, small);
        if (!status)
            return status;
        if (!seeded_) {
            // First frame after a reset (or without init_analytics): it only seeds the model.
            _seed(gray, small);
            seeded_ = true;
            current_nb = 0;
            _expose(cv::Mat::zeros(gray.size(), CV_8UC1));
            return Status::success();
        }
        cv::Mat change = _detect(gray, small);
        cv::morphologyEx(change, change, cv::MORPH_OPEN, opening_kernel());
        cv::bitwise_and(change, scaled_mask(), change);
        current_nb = cv::countNonZero(change);
        _expose(change);
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string(class_name()) + ": " + e.what());
    }
}

bool MotionDetector::trigger() noexcept
{
    return seeded_ && current_nb > 0 && current_nb >= _min_threshold;
}

void MotionDetector::reset_state() noexcept
{
    seeded_ = false;
    current_nb = 0;
    previous_.release();
}

void MotionDetector::_seed(const cv::Mat &gray, const cv::Mat &)
{
    previous_ = gray.clone();
}

cv::Mat MotionDetector::_detect(const cv::Mat &gray, const cv::Mat &)
{
    cv::Mat diff;
    cv::subtract(gray, previous_, diff, cv::noArray(), CV_16S);
    previous_ = gray.clone();
    return _change_from_difference(diff);
}

cv::Mat MotionDetector::_change_from_difference(const cv::Mat &diff16s) const
{
    // A camera's automatic gain or a light switched on shifts every pixel alike: the median
    // difference inside the mask measures that shift, and only what departs from it is change.
    const int shift = masked_median(diff16s, scaled_mask());
    cv::Mat centred;
    if (shift != 0)
        cv::subtract(diff16s, cv::Scalar(shift), centred);
    else
        centred = diff16s;
    cv::Mat magnitude = cv::abs(centred);
    cv::Mat change;
    cv::compare(magnitude, cv::Scalar(pixel_threshold), change, cv::CMP_GT);
    return change;
}

void MotionDetector::_expose(const cv::Mat &change)
{
    res = change;
}

} // namespace vtstream
