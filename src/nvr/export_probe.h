#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace casemire::nvr {

// What a downloaded file holds, as the frame readers see it.
struct ProbeResult
{
    // Opened as a video with at least one frame.
    bool is_video = false;
    // Seconds of footage from the first frame to the end of the last one.
    double covered_seconds = 0.0;
    int frames = 0;
    // Why the file is not a video; empty otherwise.
    std::string error;
};

// Opens the file with the container-aware reader, counts its frames when the container does not
// declare them (recorders stream exports without an index), and checks that the last frame the
// header promises can be reached. Returns early with is_video false when `cancel` is set.
ProbeResult probe_export(const std::string &path, const std::atomic<bool> &cancel);

// The probe the export worker uses; tests and later a frame index may replace it.
using ExportProbe =
    std::function<ProbeResult(const std::string &path, const std::atomic<bool> &cancel)>;

} // namespace casemire::nvr
