/*
 * Combines several 8-bit pictures of one scene into one, and chooses and registers the pictures
 * for it. `stack_frames` clips the frames to the region, checks that they match and hands them to
 * the routine for the chosen method, which treats each channel of each pixel separately.
 * `align_frames` is a step of its own, to be called before it. Both clear the shared `cancelled_`
 * flag when they start work, so a caller that must not lose an early cancel has to keep its own
 * flag. The free functions measure movement and pick the picture numbers around a centre.
 */
#include "enhancement/frame_stacker.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/logging.h"

namespace casemire {

namespace {

auto logger()
{
    static auto log = logging::get_logger("enhancement.frame_stacker");
    return log;
}

// Read in both directions, so values and names must both be unique. A new method needs an entry
// here, a larger array size and a case in both switches of `stack_frames`.
constexpr std::array<std::pair<StackingMethod, const char *>, 6> METHOD_NAMES = {{
    {StackingMethod::MEAN, "MEAN"},
    {StackingMethod::MEDIAN, "MEDIAN"},
    {StackingMethod::WEIGHTED_CENTER, "WEIGHTED_CENTER"},
    {StackingMethod::SIGMA_CLIP, "SIGMA_CLIP"},
    {StackingMethod::MAX, "MAX"},
    {StackingMethod::MIN, "MIN"},
}};

// Floating-point results become 8 bits by truncation toward zero (OpenCV's convertTo rounds,
// which would lift a mean of 23.5 to 24).
template<typename T>
cv::Mat truncate_to_8u(const cv::Mat &values)
{
    cv::Mat out(values.size(), CV_MAKETYPE(CV_8U, values.channels()));
    const int row_len = values.cols * values.channels();
    for (int r = 0; r < values.rows; ++r) {
        const T *src = values.ptr<T>(r);
        uchar *dst = out.ptr<uchar>(r);
        // Clamped before the cast, because converting a floating-point value that does not fit
        // `uchar` is undefined; 254.9 becomes 254.
        for (int i = 0; i < row_len; ++i)
            dst[i] = static_cast<uchar>(std::clamp<T>(src[i], T(0), T(255)));
    }
    return out;
}

std::string shape_text(const cv::Mat &m)
{
    return fmt::format("({}, {}, {})", m.rows, m.cols, m.channels());
}

// Runs `per_value(values, n) -> result` over every sample of equally shaped 8-bit frames, with
// the frame values of one sample gathered into `values`. Rows are shared out between threads.
template<typename Fn>
cv::Mat per_sample(const std::vector<cv::Mat> &frames, Fn per_value)
{
    const cv::Mat &first = frames.front();
    cv::Mat out(first.size(), first.type());
    const int n = static_cast<int>(frames.size());
    const int row_len = first.cols * first.channels();
    // Each range of rows has its own buffers and writes only its own rows, so no lock is needed.
    // `per_value` runs on several threads at once and must not change shared state, but it may
    // reorder `values`, which is refilled for each sample.
    cv::parallel_for_(cv::Range(0, first.rows), [&](const cv::Range &rows) {
        std::vector<const uchar *> src(n);
        std::vector<uchar> values(n);
        for (int r = rows.start; r < rows.end; ++r) {
            for (int k = 0; k < n; ++k)
                src[k] = frames[k].ptr<uchar>(r);
            uchar *dst = out.ptr<uchar>(r);
            for (int i = 0; i < row_len; ++i) {
                for (int k = 0; k < n; ++k)
                    values[k] = src[k][i];
                dst[i] = per_value(values);
            }
        }
    });
    return out;
}

} // namespace

std::string stacking_method_name(StackingMethod method)
{
    for (const auto &[value, name] : METHOD_NAMES)
        if (value == method)
            return name;
    return "UNKNOWN";
}

std::optional<StackingMethod> stacking_method_from_name(const std::string &name)
{
    for (const auto &[value, text] : METHOD_NAMES)
        if (name == text)
            return value;
    return std::nullopt;
}

void FrameStacker::_report(int current, int total) const
{
    if (progress_)
        progress_(current, total);
}

std::optional<cv::Mat> FrameStacker::stack_frames(const std::vector<cv::Mat> &frames,
                                                  StackingMethod method,
                                                  std::optional<PixelRect> roi, double sigma)
{
    if (frames.empty()) {
        logger()->error("No frames provided for stacking");
        return std::nullopt;
    }
    cancelled_ = false;

    std::vector<cv::Mat> work;
    work.reserve(frames.size());
    for (const cv::Mat &frame : frames) {
        if (frame.empty() || frame.depth() != CV_8U) {
            logger()->error("Frames to stack must be 8-bit images");
            return std::nullopt;
        }
        if (!roi) {
            work.push_back(frame);
            continue;
        }
        // The region is cut to the frame: x 600 with width 100 in a frame 640 wide leaves 40
        // columns.
        const cv::Rect inside = *roi & cv::Rect(0, 0, frame.cols, frame.rows);
        if (inside.empty()) {
            logger()->error("Region ({}, {}) {}x{} lies outside the frames", roi->x, roi->y,
                            roi->width, roi->height);
            return std::nullopt;
        }
        // A view onto the frame's pixels, not a copy, so the stacking routines must not write into
        // their input.
        work.push_back(frame(inside));
    }

    // Compared after clipping, so frames of different sizes pass if the region cuts the same size
    // from each. The routines go by the first frame's rows and columns, so a smaller frame let
    // through here could be read out of bounds.
    const bool same_shape = std::all_of(work.begin(), work.end(), [&](const cv::Mat &m) {
        return m.size() == work.front().size() && m.type() == work.front().type();
    });
    if (!same_shape) {
        std::string shapes;
        for (const cv::Mat &m : work)
            shapes += (shapes.empty() ? "" : ", ") + shape_text(m);
        logger()->error("Inconsistent frame shapes: [{}]", shapes);
        return std::nullopt;
    }

    switch (method) {
    case StackingMethod::MEAN:
    case StackingMethod::MEDIAN:
    case StackingMethod::WEIGHTED_CENTER:
    case StackingMethod::SIGMA_CLIP:
    case StackingMethod::MAX:
    case StackingMethod::MIN:
        break;
    default:
        logger()->error("Unknown stacking method: {}", static_cast<int>(method));
        return std::nullopt;
    }
    logger()->info("Stacking {} frames using {} method", work.size(), stacking_method_name(method));

    switch (method) {
    case StackingMethod::MEAN:
        return _mean(work);
    case StackingMethod::MEDIAN:
        return _median(work);
    case StackingMethod::WEIGHTED_CENTER:
        return _weighted_center(work);
    case StackingMethod::SIGMA_CLIP:
        return _sigma_clip(work, sigma);
    case StackingMethod::MAX:
        return _extreme(work, true);
    case StackingMethod::MIN:
        return _extreme(work, false);
    }
    return std::nullopt;
}

std::optional<cv::Mat> FrameStacker::_mean(const std::vector<cv::Mat> &frames)
{
    _report(0, 1);
    cv::Mat sum;
    frames.front().convertTo(sum, CV_64F);
    cv::Mat as_double;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (cancelled_)
            return std::nullopt;
        frames[i].convertTo(as_double, CV_64F);
        sum += as_double;
    }
    sum /= static_cast<double>(frames.size());
    _report(1, 1);
    return truncate_to_8u<double>(sum);
}

std::optional<cv::Mat> FrameStacker::_median(const std::vector<cv::Mat> &frames)
{
    _report(0, 1);
    const std::size_t n = frames.size();
    const std::size_t mid = n / 2;
    cv::Mat result = per_sample(frames, [n, mid](std::vector<uchar> &values) -> uchar {
        // nth_element puts the upper middle value at `mid` with nothing larger before it, so for
        // an even count the largest of the front part is the lower middle one. For 41, 10, 30, 20,
        // `mid` is 2, `upper` is 30, `lower` is 20 and the result 25.
        std::nth_element(values.begin(), values.begin() + mid, values.end());
        const int upper = values[mid];
        if (n % 2 == 1)
            return static_cast<uchar>(upper);
        const int lower = *std::max_element(values.begin(), values.begin() + mid);
        return static_cast<uchar>((lower + upper) / 2); // the mean, truncated
    });
    _report(1, 1);
    return result;
}

std::optional<cv::Mat> FrameStacker::_weighted_center(const std::vector<cv::Mat> &frames)
{
    const int n = static_cast<int>(frames.size());
    // The weights form a Gaussian around frame n/2 with a spread of a quarter of the count. For 4
    // frames the centre is 2, the spread 1 and the weights about 0.14, 0.61, 1 and 0.61; a single
    // frame has distance 0 and weight 1.
    const int center = n / 2;
    const double spread = n / 4.0;
    std::vector<double> weights(n);
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = (i - center) / spread;
        weights[i] = std::exp(-0.5 * d * d);
        total += weights[i];
    }
    _report(0, n);
    // Accumulated in double precision: the normalised weights do not sum to exactly 1, and in
    // 32-bit floats identical frames of value v came out as v - 0.00001, truncated to v - 1. The
    // small allowance before truncation absorbs the same representation error in doubles.
    cv::Mat acc =
        cv::Mat::zeros(frames.front().size(), CV_MAKETYPE(CV_64F, frames.front().channels()));
    cv::Mat scaled;
    for (int i = 0; i < n; ++i) {
        if (cancelled_)
            return std::nullopt;
        frames[i].convertTo(scaled, CV_64F, weights[i] / total);
        acc += scaled;
        _report(i + 1, n);
    }
    acc += cv::Scalar::all(1e-9);
    return truncate_to_8u<double>(acc);
}

std::optional<cv::Mat> FrameStacker::_sigma_clip(const std::vector<cv::Mat> &frames, double sigma)
{
    // The statistics are taken per sample straight from the 8-bit frames, in double precision:
    // the same numbers as a stack of 64-bit copies, without holding eight bytes per sample of
    // every frame at once.
    _report(0, 3);
    _report(1, 3);
    const double n = static_cast<double>(frames.size());
    cv::Mat result = per_sample(frames, [n, sigma](std::vector<uchar> &values) -> uchar {
        double sum = 0.0;
        for (uchar v : values)
            sum += v;
        const double mean = sum / n;
        double sq = 0.0;
        for (uchar v : values)
            sq += (v - mean) * (v - mean);
        const double deviation = std::sqrt(sq / n);
        const double low = mean - sigma * deviation;
        const double high = mean + sigma * deviation;
        double kept_sum = 0.0;
        int kept = 0;
        for (uchar v : values) {
            // The limits are inclusive, so identical values, with deviation 0, are all kept. With
            // sigma 2, five values of 10 and one of 100 have mean 25 and deviation about 33.5; the
            // upper limit is about 92, so 100 is dropped and the result is 10. With four 10s and
            // one 100 the limit is exactly 100, so that value stays and the result is 28.
            if (v >= low && v <= high) {
                kept_sum += v;
                ++kept;
            }
        }
        // If a small sigma leaves nothing between the limits, the divisor 1 avoids dividing by
        // zero and the sample becomes 0.
        return static_cast<uchar>(std::clamp(kept_sum / std::max(kept, 1), 0.0, 255.0));
    });
    _report(2, 3);
    _report(3, 3);
    return result;
}

std::optional<cv::Mat> FrameStacker::_extreme(const std::vector<cv::Mat> &frames, bool maximum)
{
    _report(0, 1);
    // A copy, because the loop writes into it and the first frame shares its pixels with the
    // caller's.
    cv::Mat result = frames.front().clone();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (cancelled_)
            return std::nullopt;
        if (maximum)
            cv::max(result, frames[i], result);
        else
            cv::min(result, frames[i], result);
    }
    _report(1, 1);
    return result;
}

// Compares each frame with the one before, not with the first, so a slow drift that stays within
// `threshold` at each step does not count. Fewer than two comparable frames give 0.
double moving_fraction(const std::vector<cv::Mat> &frames, std::optional<PixelRect> roi,
                       int threshold)
{
    double worst = 0.0;
    cv::Mat previous;
    for (const cv::Mat &frame : frames) {
        if (frame.empty())
            continue;
        cv::Rect area(0, 0, frame.cols, frame.rows);
        if (roi)
            area &= *roi;
        if (area.empty())
            continue;
        cv::Mat grey;
        const cv::Mat part = frame(area);
        if (part.channels() == 1)
            grey = part.clone();
        else
            cv::cvtColor(part, grey,
                         part.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
        if (!previous.empty() && previous.size() == grey.size()) {
            cv::Mat diff;
            cv::absdiff(grey, previous, diff);
            // An aligned frame is black where its warp left the picture: no movement there.
            const cv::Mat both = (grey > 0) & (previous > 0);
            // Pixels that are 0 in either frame are left out of both counts: with 1000 pixels, 200
            // of them black in one frame and 40 of the rest moving, the share is 40 / 800 = 0.05.
            const double seen = cv::countNonZero(both);
            if (seen > 0) {
                const double moving = cv::countNonZero((diff > threshold) & both);
                worst = std::max(worst, moving / seen);
            }
        }
        previous = grey;
    }
    return worst;
}

// Returns as many pictures as it was given, in the same order. A frame that cannot be registered
// stays in its place unwarped; without features in the reference, or on a cancel, the whole input
// comes back.
std::vector<cv::Mat> FrameStacker::align_frames(const std::vector<cv::Mat> &frames,
                                                std::optional<int> reference_index)
{
    if (frames.empty())
        return frames;
    cancelled_ = false;
    const int count = static_cast<int>(frames.size());
    const int ref_index = std::clamp(reference_index.value_or(count / 2), 0, count - 1);
    const cv::Mat &reference = frames[ref_index];

    auto to_grey = [](const cv::Mat &m) {
        cv::Mat grey;
        if (m.channels() == 3)
            cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
        else if (m.channels() == 4)
            cv::cvtColor(m, grey, cv::COLOR_BGRA2GRAY);
        else
            grey = m;
        return grey;
    };

    auto orb = cv::ORB::create(1000);
    std::vector<cv::KeyPoint> ref_points;
    cv::Mat ref_descriptors;
    if (!reference.empty())
        orb->detectAndCompute(to_grey(reference), cv::noArray(), ref_points, ref_descriptors);
    if (ref_descriptors.empty()) {
        logger()->warn("Could not detect features in reference frame, returning unaligned");
        return frames;
    }
    // ORB descriptors are bit strings, hence the Hamming distance. The `true` keeps a pair only if
    // each point is the other's best match, so there can be fewer matches than points.
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);

    std::vector<cv::Mat> aligned;
    aligned.reserve(frames.size());
    for (int i = 0; i < count; ++i) {
        // Reported before the flag is read, so a cancel made in the progress callback stops the
        // work at this frame.
        _report(i, count);
        if (i == ref_index) {
            aligned.push_back(frames[i]);
            continue;
        }
        if (cancelled_)
            return frames;
        const cv::Mat &frame = frames[i];
        std::vector<cv::KeyPoint> points;
        cv::Mat descriptors;
        if (!frame.empty())
            orb->detectAndCompute(to_grey(frame), cv::noArray(), points, descriptors);
        // A homography needs at least four point pairs; the matches are counted again below for
        // the same reason.
        if (descriptors.empty() || points.size() < 4) {
            logger()->warn("Insufficient features in frame {}, using unaligned", i);
            aligned.push_back(frame);
            continue;
        }
        std::vector<cv::DMatch> matches;
        matcher.match(ref_descriptors, descriptors, matches);
        // Sorted closest first, so that the cut to 50 keeps the best matches.
        std::sort(matches.begin(), matches.end(),
                  [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        if (matches.size() > 50)
            matches.resize(50);
        if (matches.size() < 4) {
            aligned.push_back(frame);
            continue;
        }
        std::vector<cv::Point2f> from, to;
        for (const cv::DMatch &m : matches) {
            // The reference was the query side of the match, so `queryIdx` belongs to it. The
            // mapping must run from the frame to the reference; swapped, the warp would push
            // frames further off.
            to.push_back(ref_points[m.queryIdx].pt);
            from.push_back(points[m.trainIdx].pt);
        }
        // RANSAC leaves out pairs that miss the common mapping by more than 5 pixels, such as
        // points on things that moved by themselves.
        const cv::Mat homography = cv::findHomography(from, to, cv::RANSAC, 5.0);
        if (homography.empty()) {
            aligned.push_back(frame);
            continue;
        }
        cv::Mat warped;
        cv::warpPerspective(frame, warped, homography, reference.size());
        aligned.push_back(warped);
    }
    _report(count, count);
    return aligned;
}

// Gives the range of `count` picture numbers around the centre, end excluded, moved rather than
// shortened at either end of the video. Out of 100 with count 5, centre 50 gives 48 to 53, centre
// 1 gives 0 to 5 and centre 99 gives 95 to 100. An even count has one more picture before the
// centre than after it: 4 around 50 gives 48 to 52. A video shorter than `count` gives at most
// what it has.
std::pair<int, int> frame_window(int center_frame, int count, int total_frames)
{
    count = std::max(count, 0);
    total_frames = std::max(total_frames, 0);
    const int half = count / 2;
    int start = std::max(0, center_frame - half);
    int end = std::min(total_frames, center_frame + half + count % 2);
    if (start == 0)
        end = std::min(total_frames, count);
    else if (end == total_frames)
        start = std::max(0, total_frames - count);
    return {start, std::max(start, end)};
}

std::vector<CollectedFrame> collect_numbered_frames_around(const FrameGetter &get_frame,
                                                           int center_frame, int count,
                                                           int total_frames)
{
    std::vector<CollectedFrame> collected;
    if (!get_frame)
        return collected;
    const auto [start, end] = frame_window(center_frame, count, total_frames);
    for (int n = start; n < end; ++n) {
        // A picture that cannot be had is skipped and not replaced, so the list may be shorter
        // than `count`; the number stored with each picture shows where the gaps are.
        std::optional<cv::Mat> frame = get_frame(n);
        if (frame && !frame->empty())
            collected.push_back({n, std::move(*frame)});
    }
    return collected;
}

std::vector<cv::Mat> collect_frames_around(const FrameGetter &get_frame, int center_frame,
                                           int count, int total_frames)
{
    std::vector<cv::Mat> frames;
    for (CollectedFrame &f :
         collect_numbered_frames_around(get_frame, center_frame, count, total_frames))
        frames.push_back(std::move(f.image));
    return frames;
}

} // namespace casemire
