#pragma once

// From firing pictures to incidents. A run examines picture after picture; the pictures the
// deciding analytic fired on come in runs (someone walking through fires on every picture), and
// those runs, merged across short gaps, are the incidents: when something happened and for how
// long. Pure functions of what the run saw; no video.

#include <cstdint>
#include <vector>

#include "analysis/sightings.h"
#include "core/case_tracks.h"

namespace casemire {

// Gathers the firing spans of a run picture by picture. A span is consecutive decided pictures
// that fired; it ends at the next decided picture that did not (its time is the span's end).
class FiringSpanBuilder
{
public:
    // Pictures must come in picture order; those not `decided` are passed over.
    void add(const ExaminedPicture &picture);
    // The spans so far; one still open at the end of the run ends one typical interval between
    // decided pictures after its last picture.
    std::vector<FiringSpan> finish() const;

private:
    std::vector<FiringSpan> spans_;
    bool open_ = false;
    std::int64_t decided_ = 0;
    double first_decided_s_ = 0.0;
    double last_decided_s_ = 0.0;
};

// The incidents of one video: spans at most `merge_gap_s` apart (from the end of one to the start
// of the next) are merged, and merged stretches shorter than `min_length_s` are dropped. Each
// incident's key frames are the `event_frames` inside it (its first picture when none is), and
// it names the tracks seen during it (by overlap of picture ranges) and every class found on its
// pictures or by those tracks. Numbered 1, 2, ... in order.
std::vector<Incident> build_incidents(const std::vector<FiringSpan> &spans,
                                      const IncidentSettings &settings,
                                      const std::vector<std::int64_t> &event_frames,
                                      const std::vector<Track> &tracks);

} // namespace casemire
