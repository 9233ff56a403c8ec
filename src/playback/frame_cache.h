#pragma once

// The frame caches of the two readers: least-recently-used maps from frame number to a deep copy of
// the picture (the container-aware reader's with the picture's presentation time).

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace casemire {

namespace detail {

// Least-recently-used map from frame number to an entry holding pixels. Every entry that goes in
// is a deep copy and every entry that comes out is a deep copy, so no caller ever shares pixel
// memory with the cache. All members take the cache's own lock; safe from any thread.
template<typename Entry>
class LruFrameStore
{
public:
    explicit LruFrameStore(int max_size)
        : max_size_(std::max(0, max_size))
    {
    }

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

} // namespace detail

// Least-recently-used frame cache of the OpenCV reader. `max_size` 0 keeps nothing.
class FrameCache
{
public:
    explicit FrameCache(int max_size = 100)
        : store_(max_size)
    {
    }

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
    explicit AVFrameCache(int max_size = 100)
        : store_(max_size)
    {
    }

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

} // namespace casemire
