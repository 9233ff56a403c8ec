#pragma once

// What the two frame readers share: opening and closing, the background indexing (and counting)
// of the file, the adoption of its frame index, the checks and cache look-ups around every read,
// reading by time, prefetching and the accessors. Each reader supplies its decoding through the
// hooks of ReaderCore. Internal to the playback library.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "playback/count_thread.h"
#include "playback/frame_index.h"
#include "playback/frame_reader.h"

namespace casemire::detail {

class RecentPictures;

// The cached project values handed to open.
struct OpenRequest
{
    std::optional<double> cached_fps;
    std::optional<int> cached_total_frames;
    std::optional<double> cached_duration;

    bool cached_pair() const
    {
        return cached_fps && *cached_fps > 0 && cached_total_frames && *cached_total_frames > 0;
    }
};

// What a reader found when it opened a file.
struct OpenedFile
{
    // Null when the file could not be opened (`error` says why).
    std::shared_ptr<VideoMetadata> metadata;
    std::string error;
    // The file gives no usable frame count: it is counted in the background.
    bool count_invalid = false;
};

// The outcome of counting a file the old way, by decoding it, when it cannot be indexed.
struct FallbackCount
{
    int total = 0;
    // What the count says about the duration and the keyframe distance, when it says anything.
    std::optional<double> duration;
    std::optional<int> keyframe_interval;
};

// Points where a test can hold or watch the work of a reader, to put the background index's
// arrival at an exact moment of a read instead of wherever the scheduler puts it. Empty in the
// product. Set before open; they run on the thread named.
struct ReaderTestSeams
{
    enum class Publication {
        Built,            // the index is built and not yet published (may block to hold it back)
        WaitingForReader, // publication waits for a read that holds the reader's lock
        Published,        // numbering by the index has begun
    };
    // On the background thread, without the reader's lock.
    std::function<void(Publication)> index_publication;
    // On the reading thread, each time a range read has taken one of its frames.
    std::function<void(int frame_num)> range_frame_taken;
};

// The state a reader shares with its background thread, so that a run outlives a reader that
// was closed or destroyed while it was busy. Every hook named *_locked runs with `lock` held.
class ReaderCore
{
public:
    ReaderCore(const std::string &logger_name, int count_report_every);
    virtual ~ReaderCore() = default;
    ReaderCore(const ReaderCore &) = delete;
    ReaderCore &operator=(const ReaderCore &) = delete;

    // Guards the decoder, the reader's position, `generation`, `index` and the publication of
    // metadata. Re-entrant: reading by time reads a frame under it.
    std::recursive_mutex lock;
    std::atomic<VideoMetadataPtr> meta;
    std::atomic<bool> open{false};
    // Bumped by every open and close, so a background run that finishes late never lands on
    // another file.
    std::uint64_t generation = 0;
    // The file's index once known; null while frames are numbered by time.
    FrameIndexPtr index;
    std::shared_ptr<spdlog::logger> log;
    // Progress of counting is reported every this many frames.
    const int count_report_every;
    // Logged when a count finishes and nobody listens.
    bool warn_without_complete_callback = false;
    ReaderTestSeams seams;

    // ---- Reader-specific hooks
    virtual OpenedFile open_file_locked(const std::string &path, const OpenRequest &request) = 0;
    virtual void log_opened(const VideoMetadata &md) = 0;
    virtual void close_file_locked() = 0;
    // refresh(): reopens the decoder on the current file, keeping metadata and cache; false when
    // it cannot.
    virtual bool refresh_locked(const VideoMetadata &md) = 0;
    // The decoder's position is no longer known (a new numbering, a new file).
    virtual void forget_position_locked() = 0;
    // Frame `frame_num` of the open file (the cache has been looked at): by `index` when there is
    // one, else by time.
    virtual std::optional<cv::Mat> read_locked(int frame_num, const VideoMetadata &md) = 0;
    // Reading by presentation time without an index.
    virtual std::optional<NumberedFrame>
    read_at_time_without_index_locked(double seconds, const VideoMetadata &md) = 0;
    // Decodes lower..upper (inclusive, clamped) into the cache; returns how many were cached.
    virtual int prefetch_locked(int lower, int upper, const VideoMetadata &md) = 0;
    // The metadata to publish once the file is indexed. `counted`: the index answers a count.
    virtual std::shared_ptr<VideoMetadata>
    indexed_metadata(const VideoMetadata &md, const FrameIndexPtr &index, bool counted) = 0;
    // Counts a file that could not be indexed by decoding it (on the background thread, without
    // the lock); absent when cancelled or failed.
    virtual std::optional<FallbackCount>
    count_without_index(const std::string &path, FrameCountTask &task,
                        const std::function<void(int)> &progress) = 0;
    virtual std::shared_ptr<VideoMetadata> counted_metadata(const VideoMetadata &md,
                                                            const FallbackCount &count) = 0;
    virtual void log_counted(const VideoMetadata &md) = 0;

    virtual std::optional<cv::Mat> cache_get(int frame_num) = 0;
    // Empties the cache and the pictures kept from the last reads.
    virtual void cache_clear() = 0;
    // The pictures the reader's reads decoded on their way, kept for reading back without
    // decoding (null when the reader keeps none).
    virtual RecentPictures *recent_pictures() { return nullptr; }
    virtual int cache_size() const = 0;
    virtual int cache_capacity() const = 0;
    virtual void set_cache_capacity(int capacity) = 0;

    // ---- Shared helpers
    // Publishes the metadata of `index` and numbers frames by it from now on.
    void adopt_index_locked(const FrameIndexPtr &index, bool counted);
    // The frame number shown at `seconds`: by the metadata's index (exact), else by time at the
    // reader's rate.
    int number_at_time(const VideoMetadata &md, double seconds) const;
    // Rate used to number frames by time when there is no index.
    virtual double time_rate(const VideoMetadata &md) const;
};

// The FrameReader operations both readers share, over a ReaderCore.
class ReaderBase : public FrameReader
{
public:
    bool open(const std::string &video_path, bool count_frames_if_invalid = true,
              std::optional<double> cached_fps = std::nullopt,
              std::optional<int> cached_total_frames = std::nullopt,
              std::optional<double> cached_duration = std::nullopt) override;
    void close() override;
    bool refresh() override;
    std::optional<cv::Mat> read_frame(int frame_num) override;
    std::optional<NumberedFrame> read_frame_at_timestamp(double timestamp_seconds) override;
    int prefetch_frames(int start_frame, int end_frame) override;
    std::optional<cv::Mat> read_decoded_frame(int frame_num) override;
    int recent_run_start(int frame_num) const override;
    void cancel_frame_counting() override;
    void clear_cache() override;

    bool is_open() const override;
    bool is_counting_frames() const override;
    bool is_indexing() const override;
    VideoMetadataPtr metadata() const override;
    int cache_size() const override;
    int cache_max_size() const override;
    void set_cache_max_size(int max_size) override;

    // For tests only; before open (see ReaderTestSeams).
    void set_test_seams(ReaderTestSeams seams);

    // The frame at `time_seconds` (see VideoMetadata::time_to_frame), read.
    std::optional<NumberedFrame> read_frame_at_time(double time_seconds);

protected:
    ReaderBase(std::shared_ptr<ReaderCore> core, std::chrono::milliseconds open_stop_timeout,
               std::chrono::milliseconds close_stop_timeout);
    ~ReaderBase() override;

    std::shared_ptr<ReaderCore> core_;

private:
    void start_background(const std::string &path, std::uint64_t generation, bool counting);

    const std::chrono::milliseconds open_stop_timeout_;
    const std::chrono::milliseconds close_stop_timeout_;
    // Owned by the reader (not by the shared core), so it is joined when the reader goes.
    FrameCountThread background_;
};

} // namespace casemire::detail
