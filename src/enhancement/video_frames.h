#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "enhancement/frame_stacker.h"

namespace casemire {

// The pictures a run stacks, as the worker reads them from the video itself: the interface
// thread only says which ones, so reading a hundred full-HD frames never holds it up.
struct FrameRequest
{
    std::string video_path;
    // Picture numbers in ascending order (FrameIndex numbering: the N-th picture in presentation
    // order, as every reader numbers them).
    std::vector<int> frame_numbers;
};

// What reading a FrameRequest gave: the pictures that could be decoded, in order, each with its
// number and its own time from the first picture. Pictures the file cannot supply are left out.
struct CollectedVideoFrames
{
    std::vector<CollectedFrame> frames;
    bool cancelled = false;
    // Why the file could not be read at all (empty otherwise).
    std::string error;
};

// Called after each picture kept, with how many of the request's pictures are in so far.
using FrameCollectProgress = std::function<void(int collected, int wanted)>;

// Reads the request's pictures through the playback library's media layer: the file's frame index
// (shared with the readers through FrameIndexCache, built here when no reader has it yet), a seek
// to the keyframe before the first picture and sequential decoding from there, upright as shown.
// Without an index (a damaged file) the pictures are counted from the start, as the analyzer and
// the clip exporter count them. `cancel` is checked between decoded pictures.
CollectedVideoFrames collect_video_frames(const FrameRequest &request,
                                          const std::atomic<bool> *cancel = nullptr,
                                          const FrameCollectProgress &progress = {});

} // namespace casemire
