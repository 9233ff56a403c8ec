#pragma once

// Tracks' paths burned into pictures: into an evidential clip (the path so far on each picture of
// a track's span, its box only on the pictures the detector found it on) and into a track still
// (a track's first picture with every position it was seen at marked and numbered).

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "core/case_tracks.h"

namespace casemire {

// The colour of the n-th track of an overlay (BGR).
cv::Scalar track_colour(std::size_t n);

// Draws one track's marks for a picture (see track_marks) onto `image` (BGR, any size: the marks
// are normalised). With `numbered`, each sighting of the path gets its number (1, 2, ...).
void draw_track_marks(cv::Mat &image, const Track &track, const TrackMarks &marks,
                      const cv::Scalar &colour, bool numbered = false);

// Draws the tracks over one picture of a clip; true when a track was seen on that very picture
// (its box drawn).
bool burn_track_paths(cv::Mat &image, const std::vector<Track> &tracks, std::int64_t frame);

// A track still: `picture` (the track's first picture) with the whole path, every sighting
// numbered, the first box and a caption naming the track and the pictures it spans.
cv::Mat track_still(const cv::Mat &picture, const Track &track);

} // namespace casemire
