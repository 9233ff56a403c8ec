#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

// Small thread-safe building blocks shared by the library and its callers. They are header-only
// so that a program which loads the library at run time uses them without linking it.
namespace vtstream {

// Outcome of a library call that can fail: failures never leave the library as exceptions.
struct Status
{
    bool ok = true;
    std::string error;

    static Status success() { return {}; }
    static Status failure(std::string message) { return {false, std::move(message)}; }
    explicit operator bool() const { return ok; }
};

// A boolean event shared between threads: set, clear, is_set, and waiting for it to be set.
class Flag
{
public:
    void set()
    {
        {
            std::lock_guard lock(mutex_);
            value_ = true;
        }
        cv_.notify_all();
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        value_ = false;
    }
    bool is_set() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Waits up to `seconds` for the flag to be set; true when it is.
    bool wait(double seconds) const
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return value_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool value_ = false;
};

// One queued frame of the asynchronous mode.
struct FrameRecord
{
    cv::Mat frame;
    std::int64_t frame_num = -1;
};

// A first-in first-out queue of frames for several threads; a max_size of 0 means unbounded.
class FrameQueue
{
public:
    explicit FrameQueue(std::size_t max_size = 0)
        : max_size_(max_size)
    {
    }

    std::size_t max_size() const { return max_size_; }
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }

    // Adds a record, waiting up to `timeout_s` seconds for room; false when the queue stays full.
    bool put(FrameRecord record, double timeout_s = 0.0)
    {
        std::unique_lock lock(mutex_);
        const auto has_room = [&] { return max_size_ == 0 || items_.size() < max_size_; };
        if (!has_room() &&
            !not_full_.wait_for(lock, std::chrono::duration<double>(timeout_s), has_room))
            return false;
        items_.push_back(std::move(record));
        lock.unlock();
        not_empty_.notify_one();
        return true;
    }

    // Adds a record; when the queue is full the oldest record is dropped to make room.
    void put_dropping_oldest(FrameRecord record)
    {
        {
            std::lock_guard lock(mutex_);
            if (max_size_ != 0 && items_.size() >= max_size_)
                items_.pop_front();
            items_.push_back(std::move(record));
        }
        not_empty_.notify_one();
    }

    // Takes the oldest record without waiting; empty when there is none.
    std::optional<FrameRecord> get_nowait() { return get(0.0); }

    // Takes the oldest record, waiting up to `timeout_s` seconds; empty when none arrived.
    std::optional<FrameRecord> get(double timeout_s)
    {
        std::unique_lock lock(mutex_);
        if (items_.empty() && !not_empty_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                                   [&] { return !items_.empty(); }))
            return std::nullopt;
        FrameRecord record = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return record;
    }

    // Drops every record.
    void clear()
    {
        {
            std::lock_guard lock(mutex_);
            items_.clear();
        }
        not_full_.notify_all();
    }

private:
    const std::size_t max_size_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<FrameRecord> items_;
};

} // namespace vtstream
