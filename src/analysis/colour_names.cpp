#include "analysis/colour_names.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace casemire {

namespace {

enum Colour : std::size_t {
    BLACK,
    GREY,
    WHITE,
    RED,
    ORANGE,
    YELLOW,
    GREEN,
    BLUE,
    PURPLE,
    PINK,
    BROWN,
};

// OpenCV's 8-bit HSV: hue 0..179 (degrees halved), saturation and value 0..255. The bounds are
// where people would start to use the next word; dark warm hues read as brown.
std::size_t index_of_hsv(int h, int s, int v)
{
    if (v < 60)
        return BLACK;
    if (s < 45)
        return v > 190 ? WHITE : GREY;
    if (h >= 170 || h < 5)
        return s < 110 && v > 170 ? PINK : (v < 100 ? BROWN : RED);
    if (h < 22)
        return v < 150 ? BROWN : ORANGE;
    if (h < 34)
        return v < 110 ? BROWN : YELLOW;
    if (h < 85)
        return GREEN;
    if (h < 130)
        return BLUE;
    if (h < 150)
        return PURPLE;
    return PINK;
}

// Sample size of one body part: averaging down to it first takes out noise and compression
// blocks, and keeps the cost per object to a few microseconds.
const cv::Size PART_SAMPLES{8, 12};

// The palette shares over one part of the picture; false when the part is empty.
bool part_shares(const cv::Mat &picture, cv::Rect part, float *shares)
{
    part &= cv::Rect(0, 0, picture.cols, picture.rows);
    if (part.width < 2 || part.height < 2)
        return false;
    cv::Mat small;
    cv::resize(picture(part), small, PART_SAMPLES, 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, small, cv::COLOR_BGR2HSV);
    std::fill(shares, shares + COLOUR_PALETTE.size(), 0.0f);
    const float one = 1.0f / static_cast<float>(small.total());
    for (int y = 0; y < small.rows; ++y)
        for (int x = 0; x < small.cols; ++x) {
            const cv::Vec3b &p = small.at<cv::Vec3b>(y, x);
            shares[index_of_hsv(p[0], p[1], p[2])] += one;
        }
    return true;
}

std::string dominant(const float *shares)
{
    const float *best = std::max_element(shares, shares + COLOUR_PALETTE.size());
    return COLOUR_PALETTE[static_cast<std::size_t>(best - shares)];
}

} // namespace

std::size_t colour_index(const cv::Vec3b &bgr)
{
    cv::Mat one(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
    cv::cvtColor(one, one, cv::COLOR_BGR2HSV);
    const cv::Vec3b hsv = one.at<cv::Vec3b>(0, 0);
    return index_of_hsv(hsv[0], hsv[1], hsv[2]);
}

std::string colour_name(const cv::Vec3b &bgr)
{
    return COLOUR_PALETTE[colour_index(bgr)];
}

void describe_sighting(const cv::Mat &picture, Sighting &sighting)
{
    if (picture.empty() || picture.type() != CV_8UC3)
        return;
    const double w = picture.cols;
    const double h = picture.rows;
    const NormBox &b = sighting.box;
    const double left = (b.left + 0.25 * b.width()) * w;
    const double width = 0.5 * b.width() * w;
    const auto rows = [&](double from, double to) {
        return cv::Rect(cv::Point(static_cast<int>(std::lround(left)),
                                  static_cast<int>(std::lround((b.top + from * b.height()) * h))),
                        cv::Point(static_cast<int>(std::lround(left + width)),
                                  static_cast<int>(std::lround((b.top + to * b.height()) * h))));
    };
    const bool person = sighting.class_name == "person";
    // A person's torso lies below the head (the top fifth) and above the waist; the legs from the
    // hips to above the feet. Any other object: its upper and lower middle.
    const cv::Rect upper = person ? rows(0.18, 0.5) : rows(0.2, 0.5);
    const cv::Rect lower = person ? rows(0.55, 0.92) : rows(0.5, 0.8);
    std::vector<float> appearance(APPEARANCE_BINS, 0.0f);
    if (!part_shares(picture, upper, appearance.data()) ||
        !part_shares(picture, lower, appearance.data() + COLOUR_PALETTE.size()))
        return;
    if (person) {
        sighting.upper_colour = dominant(appearance.data());
        sighting.lower_colour = dominant(appearance.data() + COLOUR_PALETTE.size());
    }
    sighting.appearance = std::move(appearance);
}

double appearance_similarity(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != APPEARANCE_BINS || b.size() != APPEARANCE_BINS)
        return 0.5;
    double sum = 0.0;
    for (std::size_t i = 0; i < APPEARANCE_BINS; ++i)
        sum += std::sqrt(static_cast<double>(a[i]) * b[i]);
    return sum / 2.0; // each part's shares add up to 1
}

} // namespace casemire
