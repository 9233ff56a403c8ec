#pragma once

// What a run saw on each picture it examined, as plain values: the input of the incident and
// track logic, which is pure and needs no video (tests feed it made-up pictures).

#include <cstdint>
#include <string>
#include <vector>

#include "core/case_tracks.h"

namespace casemire {

// One object the detector found on one picture.
struct Sighting
{
    std::string class_name;
    float confidence = 0.0f;
    NormBox box;
    // People only: the dominant colours of the upper and lower body on this picture, from the
    // palette of colour_names.h ("" when not measured).
    std::string upper_colour;
    std::string lower_colour;
    // How the object looks, coarsely: the share of each palette colour over the upper and the
    // lower half of its middle (APPEARANCE_BINS values); empty when not measured. It keeps two
    // people apart where their paths cross.
    std::vector<float> appearance;
};

// One picture the run's triggers examined.
struct ExaminedPicture
{
    std::int64_t frame = 0;
    double seconds = 0.0; // the picture's own presentation time
    // Width over height of the picture: distances are judged in the picture's own proportions.
    double aspect = 4.0 / 3.0;
    // Whether the analytic that decides the run's answer looked at this picture: every picture a
    // motion-only run examines; with the object detector, the pictures of its sampling grid
    // (where it ran, or where the motion gate left it out because nothing moved).
    bool decided = true;
    bool fired = false;
    std::string credited; // the analytic credited when it fired
    // Whether the object detector ran on this picture: only then is an object's absence news.
    bool detector_ran = false;
    std::vector<Sighting> sightings;
};

} // namespace casemire
