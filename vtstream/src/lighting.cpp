#include "lighting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace vtstream::lighting {

namespace {

// Every fourth pixel of every fourth row: a tone line has two unknowns, and a sixteenth of a
// 320x240 picture still gives thousands of samples, at a cost a firing frame hardly notices.
constexpr int SAMPLE_STEP = 4;
// Bands of 8 reference levels: 32 points on the line.
constexpr int BAND_SHIFT = 3;
constexpr int BANDS = 256 >> BAND_SHIFT;
// Levels near black and white are clipped by the camera: they do not follow the line.
constexpr int CLIP_LOW = 4;
constexpr int CLIP_HIGH = 251;
// A band speaks for the line only with enough pixels behind it.
constexpr int MIN_BAND_PIXELS = 16;
// Bands closer than this in mean level give slopes dominated by noise.
constexpr double MIN_SLOPE_SPAN = 6.0;
// The bands used must span this many levels for a gain to be told from an offset.
constexpr double MIN_LEVEL_SPAN = 12.0;
// Gains outside this range are no camera's exposure step.
constexpr double MIN_GAIN = 0.2;
constexpr double MAX_GAIN = 5.0;
// A line within this many levels of the shift over 0..255 discounts the same as the shift.
constexpr double MATERIAL_LEVELS = 4.0;
// A pixel agrees with a model when the model carries its reference level to within a few noise
// deviations of its current level (the change threshold is far coarser than that).
constexpr double AGREEMENT_LEVELS = 4.0;
// The line replaces the shift only when it explains at least this much more of the picture.
constexpr double MIN_BETTER_AGREEMENT = 0.02;

// Calls visit(current level, reference level) for every sampled pixel inside the mask.
template<typename Visit>
void for_each_sample(const cv::Mat &current, const cv::Mat &reference, const cv::Mat &mask,
                     Visit &&visit)
{
    for (int y = 0; y < current.rows; y += SAMPLE_STEP) {
        const uchar *c = current.ptr<uchar>(y);
        const uchar *r = reference.ptr<uchar>(y);
        const uchar *m = mask.ptr<uchar>(y);
        for (int x = 0; x < current.cols; x += SAMPLE_STEP)
            if (m[x])
                visit(c[x], r[x]);
    }
}

struct Weighted
{
    double value;
    double weight;
};

// The value at which half the total weight lies at or below (the list is reordered).
double weighted_median(std::vector<Weighted> &items)
{
    std::sort(items.begin(), items.end(),
              [](const Weighted &a, const Weighted &b) { return a.value < b.value; });
    double total = 0.0;
    for (const Weighted &w : items)
        total += w.weight;
    double seen = 0.0;
    for (const Weighted &w : items) {
        seen += w.weight;
        if (2.0 * seen >= total)
            return w.value;
    }
    return items.back().value;
}

// Band statistics of one direction: for each band of `by` levels, how often each level of the
// other picture occurs, and the mean `by` level of the band.
struct Bands
{
    std::array<std::array<int, 256>, BANDS> levels{};
    std::array<long, BANDS> level_sum{};
    std::array<int, BANDS> count{};

    void add(int by, int other)
    {
        if (by < CLIP_LOW || by > CLIP_HIGH)
            return;
        const int band = by >> BAND_SHIFT;
        ++levels[band][other];
        level_sum[band] += by;
        ++count[band];
    }
};

// The lowest level at or below which half of `total` counts lie.
int median_level(const std::array<int, 256> &histogram, long total)
{
    long seen = 0;
    for (int level = 0; level < 256; ++level) {
        seen += histogram[level];
        if (2 * seen >= total)
            return level;
    }
    return 255;
}

// The slope of the other picture's level against the banded one: the median other level of each
// band, then the weighted median of the slopes between those medians. Absent without enough
// distinct levels.
std::optional<double> band_slope(const Bands &bands)
{
    struct Point
    {
        double level;
        double median;
        int pixels;
    };
    std::vector<Point> points;
    for (int band = 0; band < BANDS; ++band) {
        if (bands.count[band] < MIN_BAND_PIXELS)
            continue;
        const int median = median_level(bands.levels[band], bands.count[band]);
        // A band whose pixels went to black or white says nothing of the line.
        if (median < CLIP_LOW || median > CLIP_HIGH)
            continue;
        points.push_back({static_cast<double>(bands.level_sum[band]) / bands.count[band],
                          static_cast<double>(median), bands.count[band]});
    }
    if (points.size() < 3 || points.back().level - points.front().level < MIN_LEVEL_SPAN)
        return std::nullopt;
    std::vector<Weighted> slopes;
    slopes.reserve(points.size() * (points.size() - 1) / 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            const double span = points[j].level - points[i].level;
            if (span < MIN_SLOPE_SPAN)
                continue;
            slopes.push_back({(points[j].median - points[i].median) / span,
                              static_cast<double>(points[i].pixels) * points[j].pixels});
        }
    }
    if (slopes.empty())
        return std::nullopt;
    return weighted_median(slopes);
}

} // namespace

std::optional<Fit> fit(const cv::Mat &current, const cv::Mat &reference, const cv::Mat &mask)
{
    CV_Assert(current.type() == CV_8UC1 && reference.type() == CV_8UC1 && mask.type() == CV_8UC1 &&
              current.size() == reference.size() && current.size() == mask.size());
    // Both directions: noise in the banded picture pulls each band's median of the other towards
    // the middle (a slope below the true one whichever way it is taken), by about the same
    // factor both ways, so the geometric mean of the two slopes cancels it.
    Bands by_reference;
    Bands by_current;
    std::array<int, 256> reference_levels{};
    std::array<int, 256> current_levels{};
    long total = 0;
    for_each_sample(current, reference, mask, [&](int c, int r) {
        by_reference.add(r, c);
        by_current.add(c, r);
        ++reference_levels[r];
        ++current_levels[c];
        ++total;
    });
    if (total == 0)
        return std::nullopt;
    const std::optional<double> forward = band_slope(by_reference);
    const std::optional<double> backward = band_slope(by_current);
    if (!forward || !backward || !(*forward > 0.0) || !(*backward > 0.0))
        return std::nullopt;
    Fit out;
    out.gain = std::sqrt(*forward / *backward);
    if (!(out.gain >= MIN_GAIN && out.gain <= MAX_GAIN))
        return std::nullopt;
    // Through the middle of both pictures: the medians carry the still majority.
    out.offset =
        median_level(current_levels, total) - out.gain * median_level(reference_levels, total);
    return out;
}

std::optional<Fit> line_better_than_shift(const cv::Mat &current, const cv::Mat &reference,
                                          const cv::Mat &mask, double shift)
{
    const std::optional<Fit> line = fit(current, reference, mask);
    if (!line)
        return std::nullopt;
    // A line's largest departure from the shift is at one end of the levels a picture can have;
    // lines within a few levels of it discount the same.
    const double at_black = std::abs(line->offset - shift);
    const double at_white = std::abs((line->gain - 1.0) * 255.0 + line->offset - shift);
    if (std::max(at_black, at_white) <= MATERIAL_LEVELS)
        return std::nullopt;

    long sampled = 0;
    long with_line = 0;
    long with_shift = 0;
    for_each_sample(current, reference, mask, [&](int c, int r) {
        ++sampled;
        const double by_line = std::clamp(line->gain * r + line->offset, 0.0, 255.0);
        with_line += std::abs(c - by_line) <= AGREEMENT_LEVELS ? 1 : 0;
        const double by_shift = std::clamp(r + shift, 0.0, 255.0);
        with_shift += std::abs(c - by_shift) <= AGREEMENT_LEVELS ? 1 : 0;
    });
    if (sampled == 0 ||
        static_cast<double>(with_line - with_shift) / sampled <= MIN_BETTER_AGREEMENT)
        return std::nullopt;
    return line;
}

} // namespace vtstream::lighting
