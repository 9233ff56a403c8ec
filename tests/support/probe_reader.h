#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>

#include "playback/frame_reader.h"

namespace casemire::test {

// A reader in front of a real one that counts calls and can be made slow, to watch what the
// engine asks of its reader.
class ProbeReader : public FrameReader
{
public:
    explicit ProbeReader(std::shared_ptr<FrameReader> inner)
        : inner_(std::move(inner))
    {
    }

    bool open(const std::string &video_path, bool count_frames_if_invalid,
              std::optional<double> cached_fps, std::optional<int> cached_total_frames,
              std::optional<double> cached_duration) override
    {
        {
            std::unique_lock lock(gate_mutex_);
            open_thread_ = std::this_thread::get_id();
            ++opens;
            gate_.wait(lock, [&] { return !opens_held_; });
        }
        return inner_->open(video_path, count_frames_if_invalid, cached_fps, cached_total_frames,
                            cached_duration);
    }
    // Makes open wait until release_opens() (a file on a slow disk).
    void hold_opens()
    {
        std::lock_guard lock(gate_mutex_);
        opens_held_ = true;
    }
    void release_opens()
    {
        {
            std::lock_guard lock(gate_mutex_);
            opens_held_ = false;
        }
        gate_.notify_all();
    }
    // The thread open was last called on.
    std::thread::id open_thread() const
    {
        std::lock_guard lock(gate_mutex_);
        return open_thread_;
    }
    void close() override { inner_->close(); }
    bool refresh() override { return inner_->refresh(); }
    std::optional<cv::Mat> read_frame(int frame_num) override
    {
        ++reads;
        if (const int ms = read_delay_ms.load(); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        {
            std::unique_lock lock(gate_mutex_);
            if (held_) {
                ++reads_held;
                gate_.wait(lock, [&] { return !held_; });
            }
        }
        return inner_->read_frame(frame_num);
    }
    // Makes every read wait until release() (a read stuck for as long as the test wants).
    void hold()
    {
        std::lock_guard lock(gate_mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(gate_mutex_);
            held_ = false;
        }
        gate_.notify_all();
    }
    std::optional<NumberedFrame> read_frame_at_timestamp(double seconds) override
    {
        return inner_->read_frame_at_timestamp(seconds);
    }
    int prefetch_frames(int start_frame, int end_frame) override
    {
        ++prefetches;
        {
            std::unique_lock lock(gate_mutex_);
            if (prefetches_held_) {
                ++prefetches_waiting;
                gate_.wait(lock, [&] { return !prefetches_held_; });
            }
        }
        return inner_->prefetch_frames(start_frame, end_frame);
    }
    // Makes every prefetch wait until release_prefetches() (a reverse feeder that is slow to
    // decode).
    void hold_prefetches()
    {
        std::lock_guard lock(gate_mutex_);
        prefetches_held_ = true;
    }
    void release_prefetches()
    {
        {
            std::lock_guard lock(gate_mutex_);
            prefetches_held_ = false;
        }
        gate_.notify_all();
    }
    std::optional<cv::Mat> read_decoded_frame(int frame_num) override
    {
        return inner_->read_decoded_frame(frame_num);
    }
    int recent_run_start(int frame_num) const override
    {
        return inner_->recent_run_start(frame_num);
    }
    void cancel_frame_counting() override { inner_->cancel_frame_counting(); }
    void clear_cache() override { inner_->clear_cache(); }
    bool is_open() const override { return inner_->is_open(); }
    bool is_counting_frames() const override { return inner_->is_counting_frames(); }
    VideoMetadataPtr metadata() const override { return inner_->metadata(); }
    int cache_size() const override { return inner_->cache_size(); }
    int cache_max_size() const override { return inner_->cache_max_size(); }
    void set_cache_max_size(int max_size) override { inner_->set_cache_max_size(max_size); }

    std::atomic<int> opens{0};
    std::atomic<int> reads{0};
    std::atomic<int> prefetches{0};
    std::atomic<int> read_delay_ms{0};
    // Reads that reached the gate while it was closed.
    std::atomic<int> reads_held{0};
    // Prefetches that reached their gate while it was closed.
    std::atomic<int> prefetches_waiting{0};

private:
    std::shared_ptr<FrameReader> inner_;
    mutable std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool held_ = false;
    bool prefetches_held_ = false;
    bool opens_held_ = false;
    std::thread::id open_thread_;
};

} // namespace casemire::test
