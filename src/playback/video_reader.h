#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "playback/frame_cache.h"
#include "playback/frame_reader.h"
#include "playback/reader_core.h"

namespace casemire {

// Frame reader over OpenCV's VideoCapture. Once the file is indexed, frame N is the N-th picture in
// presentation order (the same picture the container-aware reader gives): each decoded picture is
// recognised by the time the capture reports for it, and seeks are aimed so that OpenCV's own
// frame-slot seek lands on the picture asked for. Until then, or for a file that cannot be indexed,
// frames are numbered by time, with fast paths for sequential reads and short forward jumps.
// Pictures come upright (OpenCV turns rotated video).
class VideoReader final : public detail::ReaderBase
{
public:
    explicit VideoReader(int cache_size = 100);
    ~VideoReader() override;
    VideoReader(const VideoReader &) = delete;
    VideoReader &operator=(const VideoReader &) = delete;

    // Frames start..end-1 (clamped to the file) that could be read, in ascending order.
    std::vector<NumberedFrame> read_frame_range(int start, int end);
    // The frame shown at `time_seconds` (see VideoMetadata::time_to_frame).
    std::optional<NumberedFrame> get_frame_at_time(double time_seconds);

    FrameCache &cache();

    struct Impl;

private:
    explicit VideoReader(std::shared_ptr<Impl> d);
    std::shared_ptr<Impl> d_;
};

} // namespace casemire
