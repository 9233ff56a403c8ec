#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "playback/video_reader.h"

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
    double frame_to_time(int frame_num) const { return fps > 0 ? frame_num / fps : 0.0; }
    int time_to_frame(double time_seconds) const
    {
        return fps > 0 ? detail::time_to_frame_index(time_seconds, fps) : 0;
    }
};

using AVVideoMetadataPtr = std::shared_ptr<const AVVideoMetadata>;

// A cached frame with its presentation time.
struct TimedFrame
{
    int frame_num = 0;
    cv::Mat image;
    double pts = 0.0;
};

// Least-recently-used frame cache of the container-aware reader: like FrameCache, but each entry
// keeps the frame's presentation time in seconds. Thread-safe.
class AVFrameCache
{
public:
    explicit AVFrameCache(int max_size = 100) : store_(max_size) {}

    int max_size() const { return store_.max_size(); }
    void set_max_size(int max_size) { store_.set_max_size(max_size); }

    // (image copy, time), marked most recently used.
    std::optional<std::pair<cv::Mat, double>> get(int frame_num);
    // Stores a copy with its time; a number already present keeps its first image.
    void put(int frame_num, const cv::Mat &frame, double pts);
    // Cached frames from frame_num - range_size to frame_num + range_size, ascending, without
    // changing their recency.
    std::vector<TimedFrame> get_nearby(int frame_num, int range_size = 5) const;
    void clear() { store_.clear(); }
    int size() const { return store_.size(); }

private:
    struct Entry
    {
        cv::Mat image;
        double pts = 0.0;
        static Entry copy_of(const Entry &e) { return {e.image.clone(), e.pts}; }
    };
    detail::LruFrameStore<Entry> store_;
};

// True when the FFmpeg libraries this program was built against are present at run time in a
// compatible version.
bool is_ffmpeg_available();

// Frame reader directly over libavformat, libavcodec and libswscale. It numbers frames from their
// presentation timestamps and seeks to the keyframe at or before the target, so it stays accurate
// on large files and Matroska containers, including variable-rate recordings, where the OpenCV
// reader seeks or counts badly. Same thread-safety contract as FrameReader.
class AVVideoReader final : public FrameReader
{
public:
    // Throws std::runtime_error when the FFmpeg libraries are not available.
    explicit AVVideoReader(int cache_size = 150);
    ~AVVideoReader() override;
    AVVideoReader(const AVVideoReader &) = delete;
    AVVideoReader &operator=(const AVVideoReader &) = delete;

    bool open(const std::string &video_path, bool count_frames_if_invalid = true,
              std::optional<double> cached_fps = std::nullopt,
              std::optional<int> cached_total_frames = std::nullopt,
              std::optional<double> cached_duration = std::nullopt) override;
    void close() override;
    bool refresh() override;
    // Frame `frame_num`. When the stream ends (or cannot be decoded) before the frame, the last
    // frame reached is returned instead, so an estimated frame count that overshoots the real one
    // still shows the end of the video.
    std::optional<cv::Mat> read_frame(int frame_num) override;
    // The first frame at or after the time when the first decoded packet after the keyframe seek
    // reaches it, else the keyframe at or before the time; numbered from its timestamp.
    std::optional<NumberedFrame> read_frame_at_timestamp(double timestamp_seconds) override;
    int prefetch_frames(int start_frame, int end_frame) override;
    void cancel_frame_counting() override;
    void clear_cache() override;

    // Frame number seconds x fps (truncated), then read_frame.
    std::optional<NumberedFrame> read_frame_at_time(double time_seconds);
    // Seeks to the keyframe at or before the time; the number of the first frame decoded there.
    std::optional<int> seek_to_time(double time_seconds);

    bool is_open() const override;
    bool is_counting_frames() const override;
    VideoMetadataPtr metadata() const override;
    AVVideoMetadataPtr av_metadata() const;
    int cache_size() const override;
    int cache_max_size() const override;
    void set_cache_max_size(int max_size) override;
    AVFrameCache &cache();

    struct Impl;

private:
    std::shared_ptr<Impl> d_;
};

} // namespace casemire
