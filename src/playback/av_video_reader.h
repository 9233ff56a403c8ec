#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "playback/frame_cache.h"
#include "playback/frame_reader.h"
#include "playback/media_decoder.h"
#include "playback/reader_core.h"

namespace casemire {

// What the container-aware reader reports: the common description plus the stream's own timing.
struct AVVideoMetadata : VideoMetadata
{
    // The stream's duration in time-base units when the stream declares one, else 0.
    std::int64_t duration_pts = 0;
    // (numerator, denominator): a pts times numerator / denominator is seconds.
    std::pair<int, int> time_base{1, 1};
    // The stream's average and base frame rates differ by more than 0.5.
    bool is_variable_fps = false;
    // Average keyframe distance in frames; 30 until a count has measured it.
    int keyframe_interval = 30;

    double frame_duration_ms() const { return fps > 0 ? 1000.0 / fps : 33.33; }
};

using AVVideoMetadataPtr = std::shared_ptr<const AVVideoMetadata>;

// Frame reader directly over the FFmpeg media layer (see media_decoder.h). Once the file is
// indexed, frame N is the N-th picture in presentation order: it seeks to the keyframe at or before
// the picture and recognises every decoded picture against the index. Until then, or for a file
// that cannot be indexed, frames are numbered from their presentation timestamps. Pictures come
// upright (the stream's rotation applied). Same thread-safety contract as FrameReader.
class AVVideoReader final : public detail::ReaderBase
{
public:
    // Throws std::runtime_error when the FFmpeg libraries are not available.
    explicit AVVideoReader(int cache_size = 150);
    ~AVVideoReader() override;
    AVVideoReader(const AVVideoReader &) = delete;
    AVVideoReader &operator=(const AVVideoReader &) = delete;

    // Seeks to the keyframe at or before the time; the number of the first frame decoded there.
    std::optional<int> seek_to_time(double time_seconds);

    AVVideoMetadataPtr av_metadata() const;
    AVFrameCache &cache();

    struct Impl;

private:
    explicit AVVideoReader(std::shared_ptr<Impl> d);
    std::shared_ptr<Impl> d_;
};

} // namespace casemire
