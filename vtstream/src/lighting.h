#pragma once

#include <optional>

#include <opencv2/core.hpp>

// How the motion triggers tell a change of lighting from motion: a frame-wide change of
// brightness (a camera's automatic gain or exposure, lights switched, an infrared filter) moves
// every still pixel along one line, current = gain x reference + offset, while a moving object
// departs from that line wherever it is. Internal to the library.
namespace vtstream::lighting {

// current ~ gain x reference + offset (grey levels), for most of the picture.
struct Fit
{
    double gain = 1.0;
    double offset = 0.0;
};

// The tone line that carries the still part of `reference` onto `current` (8-bit grey, same
// size) inside `mask` (255 = analysed), found robustly from a sample of the pixels: the median
// current level of each band of reference levels, then the weighted median of the slopes between
// those medians (an object covering a few bands cannot tilt it) and the weighted median of the
// offsets. Absent when the picture has too few distinct levels to tell a gain from an offset (a
// flat wall), or when no sensible line comes out.
std::optional<Fit> fit(const cv::Mat &current, const cv::Mat &reference, const cv::Mat &mask);

// The tone line of a gain change between `reference` and `current` when it explains the
// picture better than a plain shift of every level by `shift` (current = reference + shift):
// it departs materially from the shift, and it carries clearly more of the sampled pixels onto
// the current picture to within a few grey levels. Absent when the shift is as good (the usual
// case: nothing changed, or lights that add a constant) or no line can be found. A moving
// object is unexplained by either and does not sway the choice; the still background decides.
std::optional<Fit> line_better_than_shift(const cv::Mat &current, const cv::Mat &reference,
                                          const cv::Mat &mask, double shift);

} // namespace vtstream::lighting
