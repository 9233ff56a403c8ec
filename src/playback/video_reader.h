#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace casemire {

// What an opened video reports. A reader never edits a published record: it publishes a new one,
// so a caller holding a record never sees it change.
struct VideoMetadata
{
    std::string path;
    int width = 0;
    int height = 0;
    // Frames per second used for every frame/time conversion.
    double fps = 0.0;
    // 0 while not yet determined.
    int total_frames = 0;
    // Seconds; 0.0 while not yet determined.
    double duration = 0.0;
    std::string codec;
    // The container's own count was rejected (or is an estimate) and the count comes from
    // elsewhere.
    bool frame_count_estimated = false;

    virtual ~VideoMetadata() = default;
    // width / height, or 16:9 when the height is unknown.
    double aspect_ratio() const
    {
        return height == 0 ? 1.7777777777777777 : static_cast<double>(width) / height;
    }
};

using VideoMetadataPtr = std::shared_ptr<const VideoMetadata>;

// A decoded frame together with the number the reader gives it.
struct NumberedFrame
{
    int frame_num = 0;
    cv::Mat image;
};

namespace detail {

// Least-recently-used map from frame number to an entry holding pixels. Every entry that goes in
// is a deep copy and every entry that comes out is a deep copy, so no caller ever shares pixel
// memory with the cache. All members take the cache's own lock; safe from any thread.
template<typename Entry>
class LruFrameStore
{
public:
    explicit LruFrameStore(int max_size) : max_size_(std::max(0, max_size)) {}

    int max_size() const
    {
        std::lock_guard lock(mutex_);
        return max_size_;
    }

    // A smaller capacity evicts the least recently used entries at once, so the cache never holds
    // more than its capacity.
    void set_max_size(int max_size)
    {
        std::lock_guard lock(mutex_);
        max_size_ = std::max(0, max_size);
        evict_locked();
    }

    std::optional<Entry> get(int frame_num)
    {
        std::lock_guard lock(mutex_);
        auto it = index_.find(frame_num);
        if (it == index_.end())
            return std::nullopt;
        order_.splice(order_.end(), order_, it->second);
        return Entry::copy_of(it->second->second);
    }

    // `make` builds the entry (and its pixel copy) only when it will actually be stored.
    template<typename Make>
    void put_with(int frame_num, Make &&make)
    {
        std::lock_guard lock(mutex_);
        auto it = index_.find(frame_num);
        if (it != index_.end()) {
            // The first image stored under a number stays; a repeat only refreshes its recency.
            order_.splice(order_.end(), order_, it->second);
            return;
        }
        if (max_size_ == 0)
            return;
        order_.emplace_back(frame_num, make());
        index_.emplace(frame_num, std::prev(order_.end()));
        evict_locked();
    }

    bool contains(int frame_num) const
    {
        std::lock_guard lock(mutex_);
        return index_.count(frame_num) != 0;
    }

    // Entries from `first` to `last` inclusive in ascending order, without touching recency.
    std::vector<std::pair<int, Entry>> entries_between(int first, int last) const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<int, Entry>> out;
        if (last < first)
            return out;
        if (static_cast<long long>(last) - first < static_cast<long long>(index_.size())) {
            for (int n = first; n <= last; ++n)
                if (auto it = index_.find(n); it != index_.end())
                    out.emplace_back(n, Entry::copy_of(it->second->second));
        } else {
            for (const auto &[n, entry] : order_)
                if (n >= first && n <= last)
                    out.emplace_back(n, Entry::copy_of(entry));
            std::sort(out.begin(), out.end(),
                      [](const auto &a, const auto &b) { return a.first < b.first; });
        }
        return out;
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
    }

    int size() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(index_.size());
    }

private:
    void evict_locked()
    {
        while (static_cast<int>(index_.size()) > max_size_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    mutable std::mutex mutex_;
    int max_size_;
    // Oldest-used first, most recently used last.
    std::list<std::pair<int, Entry>> order_;
    std::unordered_map<int, typename std::list<std::pair<int, Entry>>::iterator> index_;
};

struct ImageEntry
{
    cv::Mat image;
    static ImageEntry copy_of(const ImageEntry &e) { return {e.image.clone()}; }
};

// A callback slot that may be replaced on one thread while another thread invokes it. Copies of
// a slot share the same callable, so a background thread can keep a copy and still see a
// callback installed after it started.
template<typename... Args>
class CallbackSlot
{
public:
    using Function = std::function<void(Args...)>;

    CallbackSlot() : state_(std::make_shared<State>()) {}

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

// One run of background frame counting. The counting thread owns a reference, so the run
// outlives a reader that was closed or destroyed while the thread was still busy.
struct FrameCountTask
{
    std::atomic<bool> cancelled{false};
    // True from the start until the count is published (or the run gives up).
    std::atomic<bool> counting{true};
    // Held while a callback of this run executes, and by a reader that gives up waiting for the
    // thread; a callback checks `cancelled` under it, so none starts after the reader let go.
    std::recursive_mutex callback_gate;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::thread::id thread_id;
};

// Starts, cancels and waits for the counting thread of a reader. Not thread-safe by itself: the
// reader calls it from its own open/close/cancel paths, which its owner serialises.
class FrameCountThread
{
public:
    ~FrameCountThread();
    // Runs `body` on a new thread; the previous run must have been stopped.
    void start(std::function<void(const std::shared_ptr<FrameCountTask> &)> body);
    // Asks the current run to stop.
    void cancel();
    // Cancels, waits up to `timeout` for the thread, and then lets it go on its own: a thread that
    // does not finish in time is detached and ends at its next cancellation check.
    void stop(std::chrono::milliseconds timeout);
    bool is_counting() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<FrameCountTask> task_;
    std::thread thread_;
};

// Calls `fn` under the run's callback gate unless the run was cancelled; a failure it raises is
// passed to `on_error` and never reaches the counting loop.
template<typename Fn, typename OnError>
bool invoke_count_callback(FrameCountTask &task, Fn &&fn, OnError &&on_error)
{
    std::lock_guard gate(task.callback_gate);
    if (task.cancelled.load())
        return false;
    try {
        fn();
    } catch (const std::exception &e) {
        on_error(e.what());
    } catch (...) {
        on_error("unknown error");
    }
    return true;
}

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
// reader.
//
// Thread-safety contract:
// - Every operation may be called from any thread. Decoding, seeking, open, close and refresh are
//   serialised by the reader's own lock; a cache hit in read_frame never waits for that lock.
// - metadata() returns an immutable snapshot; a new record replaces it whole.
// - Frame counting runs on a thread of the reader. on_frame_count_progress and
//   on_frame_count_complete are invoked on that thread (an owner living on another thread must
//   forward them, e.g. through queued signals). They may be installed or replaced at any time,
//   also while counting runs. A callback must not wait for the thread that closes or reopens the
//   reader. No callback starts after cancel_frame_counting, close, open or the destructor returned.
// - Returned images are 8-bit BGR and owned by the caller: no two calls share pixel memory.
class FrameReader
{
public:
    virtual ~FrameReader() = default;

    // Opens `video_path` (closing any file open before). Cached values from the project replace the
    // file's own rate and count when `cached_fps` and `cached_total_frames` are both positive.
    // When the file gives no usable frame count and `count_frames_if_invalid` is set, frames are
    // counted in the background and the metadata is replaced when done.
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
    // The frame presented at a time, with the number the reader estimates for it.
    virtual std::optional<NumberedFrame> read_frame_at_timestamp(double timestamp_seconds) = 0;
    // Decodes the frames between the two numbers (inclusive, either order) into the cache for
    // reverse playback; returns how many were cached.
    virtual int prefetch_frames(int start_frame, int end_frame) = 0;
    virtual void cancel_frame_counting() = 0;
    virtual void clear_cache() = 0;

    virtual bool is_open() const = 0;
    virtual bool is_counting_frames() const = 0;
    // Current description, or null while closed.
    virtual VideoMetadataPtr metadata() const = 0;
    // Number of cached frames.
    virtual int cache_size() const = 0;
    // Capacity of the frame cache; the engine raises it for reverse playback.
    virtual int cache_max_size() const = 0;
    virtual void set_cache_max_size(int max_size) = 0;

    // (count so far, "Counting frames: {count}...")
    FrameCountProgressSlot on_frame_count_progress;
    // (final count)
    FrameCountCompleteSlot on_frame_count_complete;
};

// Least-recently-used frame cache of the OpenCV reader. `max_size` 0 keeps nothing.
class FrameCache
{
public:
    explicit FrameCache(int max_size = 100) : store_(max_size) {}

    int max_size() const { return store_.max_size(); }
    void set_max_size(int max_size) { store_.set_max_size(max_size); }

    // A copy of the cached frame, marked most recently used.
    std::optional<cv::Mat> get(int frame_num)
    {
        if (auto e = store_.get(frame_num))
            return std::move(e->image);
        return std::nullopt;
    }
    // Stores a copy; a number already present keeps its first image.
    void put(int frame_num, const cv::Mat &frame)
    {
        store_.put_with(frame_num, [&] { return detail::ImageEntry{frame.clone()}; });
    }
    void clear() { store_.clear(); }
    // Numbers of the half-open range start..end-1 that are not cached.
    std::set<int> prefetch_range(int start, int end) const;
    int size() const { return store_.size(); }

private:
    detail::LruFrameStore<detail::ImageEntry> store_;
};

// Frame reader over OpenCV's VideoCapture, frame-accurate by seeking a little before the target
// and decoding forward, with fast paths for sequential reads and short forward jumps.
class VideoReader final : public FrameReader
{
public:
    explicit VideoReader(int cache_size = 100);
    ~VideoReader() override;
    VideoReader(const VideoReader &) = delete;
    VideoReader &operator=(const VideoReader &) = delete;

    bool open(const std::string &video_path, bool count_frames_if_invalid = true,
              std::optional<double> cached_fps = std::nullopt,
              std::optional<int> cached_total_frames = std::nullopt,
              std::optional<double> cached_duration = std::nullopt) override;
    void close() override;
    bool refresh() override;
    std::optional<cv::Mat> read_frame(int frame_num) override;
    std::optional<NumberedFrame> read_frame_at_timestamp(double timestamp_seconds) override;
    int prefetch_frames(int start_frame, int end_frame) override;
    void cancel_frame_counting() override;
    void clear_cache() override;

    // Frames start..end-1 (clamped to the file) that could be read, in ascending order.
    std::vector<NumberedFrame> read_frame_range(int start, int end);
    // The frame at `time_seconds` (number = seconds x fps, truncated).
    std::optional<NumberedFrame> get_frame_at_time(double time_seconds);

    bool is_open() const override;
    bool is_counting_frames() const override;
    VideoMetadataPtr metadata() const override;
    int cache_size() const override;
    int cache_max_size() const override;
    void set_cache_max_size(int max_size) override;
    FrameCache &cache();

    struct Impl;

private:
    std::shared_ptr<Impl> d_;
};

} // namespace casemire
