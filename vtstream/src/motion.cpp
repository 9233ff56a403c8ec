#include "vtstream/motion.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "lighting.h"

namespace vtstream {

namespace {

// A picture's own edge, reflected: never the pixels around it when it is part of a larger
// buffer.
constexpr int BLUR_BORDER = cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED;

// Specks of one or two pixels are sensor noise or compression, never an object.
const cv::Mat &opening_kernel()
{
    // Away from the picture's border, an opening erases any shape that does not hold a full 3x3
    // block, so a line two pixels wide vanishes however long it is.
    static const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    return k;
}

// Pixels inside the mask whose difference is at most `level`.
long count_at_most(const cv::Mat &diff16s, const cv::Mat &mask, int level)
{
    long count = 0;
    for (int y = 0; y < diff16s.rows; ++y) {
        const auto *d = diff16s.ptr<short>(y);
        const auto *m = mask.ptr<uchar>(y);
        int x = 0;
#if CV_SIMD128
        const cv::v_int16x8 bound = cv::v_setall_s16(static_cast<short>(level));
        const cv::v_uint8x16 zero = cv::v_setzero_u8();
        const cv::v_uint8x16 one = cv::v_setall_u8(1);
        for (; x + 16 <= diff16s.cols; x += 16) {
            const cv::v_int8x16 at_most =
                cv::v_pack(cv::v_load(d + x) <= bound, cv::v_load(d + x + 8) <= bound);
            const cv::v_uint8x16 inside = ~(cv::v_load(m + x) == zero);
            count += cv::v_reduce_sum(cv::v_reinterpret_as_u8(at_most) & inside & one);
        }
#endif
        for (; x < diff16s.cols; ++x)
            count += (m[x] != 0 && d[x] <= level) ? 1 : 0;
    }
    return count;
}

// Median of a CV_16S difference inside a mask, clamped to the 511 differences two 8-bit pictures
// can have: the lowest level at or below which half the pixels lie. Counting passes, each a
// vector compare over the picture, search outwards from no shift and then halve the interval:
// two passes when the picture has not shifted (nearly always), a dozen for a large shift.
int masked_median(const cv::Mat &diff16s, const cv::Mat &mask)
{
    const long total = cv::countNonZero(mask);
    if (total == 0)
        return 0;
    const auto half_at_most = [&](int level) {
        return 2 * count_at_most(diff16s, mask, level) >= total;
    };
    constexpr int LOWEST = -255;
    constexpr int HIGHEST = 255; // every pixel is at or below it once clamped
    // `high` always satisfies the test, `low` never does (LOWEST - 1 stands for "none below").
    int high, low;
    if (half_at_most(0)) {
        high = 0;
        low = LOWEST - 1;
        for (int step = 1;; step *= 2) {
            const int probe = std::max(LOWEST, high - step);
            if (!half_at_most(probe)) {
                low = probe;
                break;
            }
            high = probe;
            if (probe == LOWEST)
                break;
        }
    } else {
        low = 0;
        high = HIGHEST;
        for (int step = 1;; step *= 2) {
            const int probe = std::min(HIGHEST, low + step);
            if (probe == HIGHEST || half_at_most(probe)) {
                high = probe;
                break;
            }
            low = probe;
        }
    }
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        if (half_at_most(middle))
            high = middle;
        else
            low = middle;
    }
    return high;
}

// Pixels whose difference departs from `shift` by more than `level` (8-bit, 255 = changed).
cv::Mat thresholded(const cv::Mat &diff16s, int shift, int level)
{
    cv::Mat centred;
    if (shift != 0)
        cv::subtract(diff16s, cv::Scalar(shift), centred);
    else
        centred = diff16s;
    cv::Mat magnitude = cv::abs(centred);
    cv::Mat change;
    cv::compare(magnitude, cv::Scalar(level), change, cv::CMP_GT);
    return change;
}

} // namespace

MotionDetector::MotionDetector() = default;

MotionDetector::~MotionDetector()
{
    // Derived classes make this call in their own destructors too, because their members are gone
    // by the time this one runs. It must therefore tolerate being repeated.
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
    // The record is queued before the flag is set, so whoever reacts to the flag finds it there.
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
        if (threshold_share && !(*threshold_share > 0.0 && *threshold_share <= 1.0))
            return Status::failure(std::string(class_name()) +
                                   ": the threshold share must lie in (0, 1]");
        given_threshold_ = threshold;
        _min_threshold = threshold;
        fps_ = fps > 0 ? fps : 30.0;
        _begin_video(fps);
        debug_ = debug;
        mask_full_ = mask.empty() ? cv::Mat() : mask.clone();
        mask_scaled_.release();
        area_pixels_ = 0;
        seeded_ = false;
        current_nb = 0;
        lighting = {};
        triggered.clear();
        cv::Mat gray, small;
        Status status = _prepare(first_frame, gray, small);
        if (!status)
            return status;
        // An area that covers no pixel at the processing resolution can never fire: a run over
        // it would end "complete" with nothing found, which says nothing about the footage.
        if (area_pixels_ == 0)
            return Status::failure(std::string(class_name()) +
                                   ": the area of interest covers no pixel at the processing "
                                   "resolution " +
                                   std::to_string(scale_x) + "x" + std::to_string(scale_y));
        _seed(gray, small);
        seeded_ = true;
        change_ = cv::Mat::zeros(gray.size(), CV_8UC1);
        whole_change_ = change_;
        _expose(change_);
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string(class_name()) + ": " + e.what());
    }
}

void MotionDetector::_settle_threshold()
{
    if (!threshold_share) {
        _min_threshold = given_threshold_;
        return;
    }
    // The smallest whole count that is at least the share (a hair below a whole number is that
    // number: 0.02 of 2200 is 44, not 45).
    const double pixels = *threshold_share * static_cast<double>(area_pixels_);
    _min_threshold = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(pixels - 1e-9)));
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
    // be the caller's picture, and may be a part of a larger buffer, whose rows beyond the
    // picture the blur must not read (they hold whatever the caller left there).
    if (small.channels() == 1) {
        cv::GaussianBlur(small, gray, cv::Size(5, 5), 0, 0, BLUR_BORDER);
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
        area_pixels_ = cv::countNonZero(mask_scaled_);
        _settle_threshold();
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
        lighting = {};
        if (!seeded_) {
            // First frame after a reset (or without init_analytics): it only seeds the model.
            _seed(gray, small);
            seeded_ = true;
            current_nb = 0;
            change_ = cv::Mat::zeros(gray.size(), CV_8UC1);
            whole_change_ = change_;
            _expose(change_);
            return Status::success();
        }
        change_ = _detect(gray, small);
        if (lighting.discounted() && trigger() && !compared_gray_.empty()) {
            // What the discount took away, for whoever explains why this frame fired.
            cv::Mat plain;
            cv::absdiff(compared_gray_, compared_reference_, plain);
            cv::compare(plain, cv::Scalar(pixel_threshold), plain, cv::CMP_GT);
            cv::bitwise_and(plain, scaled_mask(), plain);
            lighting.undiscounted_pixels = cv::countNonZero(plain);
        }
        compared_gray_.release();
        compared_reference_.release();
        _expose(change_);
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string(class_name()) + ": " + e.what());
    }
}

bool MotionDetector::trigger() noexcept
{
    // The test against zero matters when the threshold is 0: one changed pixel then fires, but a
    // still picture does not.
    return seeded_ && current_nb > 0 && current_nb >= _min_threshold;
}

void MotionDetector::reset_state() noexcept
{
    seeded_ = false;
    current_nb = 0;
    lighting = {};
    previous_.release();
}

void MotionDetector::_seed(const cv::Mat &gray, const cv::Mat &)
{
    previous_ = gray.clone();
}

cv::Mat MotionDetector::_detect(const cv::Mat &gray, const cv::Mat &)
{
    cv::Mat change = _change_against(gray, previous_);
    previous_ = gray.clone();
    return change;
}

cv::Mat MotionDetector::_finish(cv::Mat change)
{
    cv::morphologyEx(change, change, cv::MORPH_OPEN, opening_kernel());
    whole_change_ = change;
    // Without an area the whole picture is the area: nothing to copy.
    if (area_pixels_ == static_cast<std::int64_t>(change.total()))
        return change;
    cv::Mat inside;
    cv::bitwise_and(change, scaled_mask(), inside);
    return inside;
}

void MotionDetector::_remember_comparison(const cv::Mat &gray, const cv::Mat &reference)
{
    compared_gray_ = gray;
    compared_reference_ = reference;
}

cv::Mat MotionDetector::_change_against(const cv::Mat &gray, const cv::Mat &reference)
{
    _remember_comparison(gray, reference);
    // Lights switched on shift every pixel alike: the median difference inside the mask
    // measures that shift, and only what departs from it is change.
    cv::Mat diff;
    cv::subtract(gray, reference, diff, cv::noArray(), CV_16S);
    const int shift = masked_median(diff, scaled_mask());
    cv::Mat change = _finish(thresholded(diff, shift, pixel_threshold));
    current_nb = cv::countNonZero(change);
    lighting.offset = shift;

    // A camera's gain or exposure scales the levels instead, so a shift leaves the bright and
    // the dark parts of the picture changed. The fit is worth it only when the median level
    // moved: a gain moves it by (gain - 1) times that level, so one that leaves it in place is
    // too close to 1 to matter. The tone line of the change then replaces the shift where it
    // explains the still picture better (also where the shift leaves too little to fire: behind
    // the line an object is seen at the reference's exposure, see below).
    if (shift == 0)
        return change;
    const std::optional<lighting::Fit> line =
        lighting::line_better_than_shift(gray, reference, scaled_mask(), shift);
    if (!line)
        return change;
    cv::Mat predicted;
    reference.convertTo(predicted, CV_8U, line->gain, line->offset);
    cv::subtract(gray, predicted, diff, cv::noArray(), CV_16S);
    // Measured at the reference's exposure: at half the light an object shows half its contrast,
    // and the change threshold scales with it, so someone walking in as the light halves is seen
    // as in steady light.
    const int level = static_cast<int>(std::floor(pixel_threshold * line->gain));
    change = _finish(thresholded(diff, 0, level));
    current_nb = cv::countNonZero(change);
    lighting.gain = line->gain;
    lighting.offset = line->offset;
    return change;
}

void MotionDetector::_expose(const cv::Mat &change)
{
    res = change;
}

} // namespace vtstream
