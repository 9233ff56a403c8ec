#pragma once

// Turns an investigator's choice of where a video's wall clock comes from into the clock: reads
// the case log for the video's acquisition record, the file for its creation time, and the frame
// indexes for the file times of the pictures typed or marked. Touches files: run it on a worker.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/wall_clock.h"

namespace casemire {

struct ClockRequest
{
    ClockSource source = ClockSource::Typed;
    std::string video_id;
    std::string path;
    // The case file, whose log holds the recorder import records.
    std::string case_file;
    // The clock the video has now, if any: its camera reading is kept for the offset.
    std::optional<VideoClock> current;

    // Typed: the wall-clock text of picture `frame`, in `zone`.
    std::string typed_text;
    std::string zone;
    int frame = 0;

    // Reference event: the video whose clock is set, and one or two marks of the same moment as
    // (picture of the reference, picture of this video).
    std::string reference_path;
    std::optional<VideoClock> reference;
    std::vector<std::pair<int, int>> marks;
};

ClockReading resolve_clock(const ClockRequest &request);

// File time (seconds from the first picture) of picture `frame` of `path`, from its frame index;
// absent when the file cannot be indexed or has no such picture.
std::optional<double> picture_seconds(const std::string &path, int frame);

} // namespace casemire
