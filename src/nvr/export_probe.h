#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace casemire::nvr {

// What a downloaded file holds, as the player sees it.
struct ProbeResult
{
    // A video with at least one picture.
    bool is_video = false;
    // Seconds of footage from the first picture's presentation time to the end of the last one.
    double covered_seconds = 0.0;
    int frames = 0;
    // True when the figures come from the file's frame index (one entry per picture); false when
    // the packets showed damage and the length is the container's own account.
    bool indexed = false;
    // Why the figures are not the index's; empty otherwise.
    std::string note;
    // Why the file is not a video; empty otherwise.
    std::string error;
};

// Builds the file's frame index (the one the player uses, kept in its cache) and measures the
// footage from its first and last picture. A file whose packets show damage has no index: then
// it is video when the reader decodes its first picture, covering what its container declares.
// Returns with is_video false when `cancel` is set.
ProbeResult probe_export(const std::string &path, const std::atomic<bool> &cancel);

// The probe the export worker uses; tests and later a frame index may replace it.
using ExportProbe =
    std::function<ProbeResult(const std::string &path, const std::atomic<bool> &cancel)>;

} // namespace casemire::nvr
