#pragma once

// A coarse named palette for describing people ("red top, blue trousers"): what an investigator
// types into a filter, and what survives CCTV's colour casts and compression better than any
// finer measure.

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/sightings.h"

namespace casemire {

inline constexpr std::array<const char *, 11> COLOUR_PALETTE = {"black",  "grey",   "white", "red",
                                                                "orange", "yellow", "green", "blue",
                                                                "purple", "pink",   "brown"};
// Upper body then lower body, one share per palette colour each.
inline constexpr std::size_t APPEARANCE_BINS = 2 * COLOUR_PALETTE.size();

// The palette index of one BGR colour.
std::size_t colour_index(const cv::Vec3b &bgr);
// Its name.
std::string colour_name(const cv::Vec3b &bgr);

// Measures an object on the picture it was found on (8-bit BGR, full size): its appearance and,
// for a person, the dominant colours of the upper body (below the head, above the waist) and the
// lower body (hips to ankles), each from the middle half of the box's width so that little of
// the background counts. A few hundred pixels are sampled per part.
void describe_sighting(const cv::Mat &picture, Sighting &sighting);

// How alike two appearances are: the Bhattacharyya coefficient averaged over the two parts, 1 for
// the same shares, 0 for nothing in common; 0.5 when either is not measured.
double appearance_similarity(const std::vector<float> &a, const std::vector<float> &b);

} // namespace casemire
