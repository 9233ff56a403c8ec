#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "playback/frame_index.h"

namespace casemire {

// What an opened video reports. A reader never edits a published record: it publishes a new one,
// so a caller holding a record never sees it change.
struct VideoMetadata
{
    std::string path;
    // Picture size as shown (upright: a rotated phone video is taller than wide).
    int width = 0;
    int height = 0;
    // Nominal frames per second.
    double fps = 0.0;
    // 0 while not yet determined.
    int total_frames = 0;
    // Seconds; 0.0 while not yet determined.
    double duration = 0.0;
    std::string codec;
    // The container's own count was rejected (or is an estimate) and the count comes from
    // elsewhere.
    bool frame_count_estimated = false;
    // Every picture's presentation time, when the reader has indexed the file; null while it has
    // not (or cannot: damaged files), and frames are then numbered by time at `fps`.
    FrameIndexPtr frame_index;

    virtual ~VideoMetadata() = default;
    // width / height, or 16:9 when the height is unknown.
    double aspect_ratio() const
    {
        return height == 0 ? 1.7777777777777777 : static_cast<double>(width) / height;
    }
    // Seconds of frame `frame_num` from the first picture: that picture's own presentation time
    // with an index, else frame_num / fps (0.0 without a positive rate).
    double frame_to_time(int frame_num) const;
    // The frame shown at `time_seconds`: with an index the last picture that starts at or before
    // it, else the time x fps, truncated (0 without a positive rate).
    int time_to_frame(double time_seconds) const;
};

using VideoMetadataPtr = std::shared_ptr<const VideoMetadata>;

// A decoded frame together with the number the reader gives it.
struct NumberedFrame
{
    int frame_num = 0;
    cv::Mat image;
};

namespace detail {

// A callback slot that may be replaced on one thread while another thread invokes it. Copies of
// a slot share the same callable, so a background thread can keep a copy and still see a
// callback installed after it started.
template<typename... Args>
class CallbackSlot
{
public:
    using Function = std::function<void(Args...)>;

    CallbackSlot()
        : state_(std::make_shared<State>())
    {
    }

    CallbackSlot &operator=(Function f)
    {
        std::lock_guard lock(state_->mutex);
        state_->function = std::move(f);
        return *this;
    }

    explicit operator bool() const
    {
        std::lock_guard lock(state_->mutex);
        return static_cast<bool>(state_->function);
    }

    // The callable as it is now (empty when none is set).
    Function current() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->function;
    }

private:
    struct State
    {
        mutable std::mutex mutex;
        Function function;
    };
    std::shared_ptr<State> state_;
};

// Frame number of a time `seconds` at `rate` frames per second, truncated; a time that lies a
// hair below a frame boundary through floating-point error still maps onto that frame.
int time_to_frame_index(double seconds, double rate);

// Nearest frame number of a frame presented at `seconds` (its timestamp is exact up to the
// container's time base, which can be as coarse as 1 ms).
int timestamp_to_frame_index(double seconds, double rate);

} // namespace detail

using FrameCountProgressSlot = detail::CallbackSlot<int, const std::string &>;
using FrameCountCompleteSlot = detail::CallbackSlot<int>;

// The operations the playback engine, the player and the enhancement dialog use on either frame
// reader. Both readers number frames alike: frame N is the N-th picture in presentation order
// (once the file is indexed, see FrameIndex), shown upright.
//
// Thread-safety contract:
// - Every operation may be called from any thread. Decoding, seeking, open, close and refresh are
//   serialised by the reader's own lock; a cache hit in read_frame never waits for that lock.
// - metadata() returns an immutable snapshot; a new record replaces it whole.
// - Indexing (and counting, when the file gives no usable count) runs on a thread of the reader.
//   on_frame_count_progress and on_frame_count_complete are invoked on that thread (an owner
//   living on another thread must forward them, e.g. through queued signals). They may be
//   installed or replaced at any time, also while the thread runs. A callback must not wait for
//   the thread that closes or reopens the reader. No callback starts after cancel_frame_counting,
//   close, open or the destructor returned.
// - Returned images are 8-bit BGR and owned by the caller: no two calls share pixel memory.
class FrameReader
{
public:
    virtual ~FrameReader() = default;

    // Opens `video_path` (closing any file open before). Cached values from the project replace the
    // file's own rate and count when `cached_fps` and `cached_total_frames` are both positive.
    // With `count_frames_if_invalid` set, the file is indexed in the background (or its index is
    // taken from FrameIndexCache at once) and the metadata is replaced with the exact count when
    // it differs; when the file gives no usable frame count this is the frame count, reported
    // through the callbacks. Unset, nothing runs in the background and frames are numbered by
    // time.
    virtual bool open(const std::string &video_path, bool count_frames_if_invalid = true,
                      std::optional<double> cached_fps = std::nullopt,
                      std::optional<int> cached_total_frames = std::nullopt,
                      std::optional<double> cached_duration = std::nullopt) = 0;
    // Releases the file, the cache and any counting; the reader can be opened again.
    virtual void close() = 0;
    // Reopens the decoder on the same file, keeping metadata and cache. False when the file could
    // not be reopened (reads then fail until the next open).
    virtual bool refresh() = 0;
    // Frame `frame_num` (zero-based), or absent when it cannot be read.
    virtual std::optional<cv::Mat> read_frame(int frame_num) = 0;
    // The frame presented at a time (seconds from the first picture), with its number.
    virtual std::optional<NumberedFrame> read_frame_at_timestamp(double timestamp_seconds) = 0;
    // Decodes the frames between the two numbers (inclusive, either order) into the cache for
    // reverse playback; returns how many were cached.
    virtual int prefetch_frames(int start_frame, int end_frame) = 0;
    // Frame `frame_num` when it can be had without decoding: from the cache, or from the pictures
    // the last reads decoded on their way (see recent_run_start). Never waits for a decode under
    // way; absent otherwise.
    virtual std::optional<cv::Mat> read_decoded_frame(int /*frame_num*/) { return std::nullopt; }
    // The lowest number from which every frame up to `frame_num` is among the pictures the last
    // reads decoded on their way (the run-up of a seek from its keyframe, sequential reading);
    // frame_num + 1 when frame_num itself is not.
    virtual int recent_run_start(int frame_num) const { return frame_num + 1; }
    virtual void cancel_frame_counting() = 0;
    virtual void clear_cache() = 0;

    virtual bool is_open() const = 0;
    // A count of a file without a usable frame count is running.
    virtual bool is_counting_frames() const = 0;
    // The file is being indexed in the background (counting or not).
    virtual bool is_indexing() const { return false; }
    // Current description, or null while closed.
    virtual VideoMetadataPtr metadata() const = 0;
    // Number of cached frames.
    virtual int cache_size() const = 0;
    // Capacity of the frame cache; the engine raises it for reverse playback.
    virtual int cache_max_size() const = 0;
    virtual void set_cache_max_size(int max_size) = 0;

    // (count so far, "Counting frames: {count}...")
    FrameCountProgressSlot on_frame_count_progress;
    // (final count); also made when indexing changed the count published at open.
    FrameCountCompleteSlot on_frame_count_complete;
};

} // namespace casemire
