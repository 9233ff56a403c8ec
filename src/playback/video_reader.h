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
// presentation order (the same picture the container-aware reader gives): each picture the capture
// decodes is recognised by the time it reports for it. Seeks, range reads and prefetches of an
// indexed file go through the media layer's decoder instead, from the keyframe at or before the
// target (OpenCV's own seek starts a keyframe group early near keyframes), with the pictures
// converted as the capture converts them; sequential reading goes on with whichever of the two
// stands at the picture before. Until the index is known, or for a file that cannot be indexed,
// frames are numbered by time over the capture alone, with fast paths for sequential reads and
// short forward jumps. Pictures come upright: the reader turns them by the stream's rotation.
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
