#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "playback/playback.h"
#include "playback/playback_engine.h"
#include "support/media_fixtures.h"

namespace casemire::test {

// Runs the event loop until `done` holds or `timeout_ms` passed; false on time-out. Deferred
// deletes are delivered too, so objects retired with deleteLater really go.
template<typename Pred>
bool wait_until(Pred done, int timeout_ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    QTimer heartbeat;
    heartbeat.start(2);
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Keeps the event loop turning for `ms` milliseconds.
inline void spin_for(int ms)
{
    QElapsedTimer clock;
    clock.start();
    wait_until([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// Tiny clips at a high frame rate, so playing through one takes a fraction of a second.
inline ClipSpec fast_clip(int frames = 120, int fps = 240)
{
    ClipSpec s;
    s.fps_num = fps;
    s.frame_count = frames;
    s.gop = 30;
    s.b_frames = 2;
    return s;
}

inline std::string make_clip_or_fail(const ClipSpec &spec)
{
    std::string error;
    const auto p = make_clip(clip_cache_dir(), spec, &error);
    EXPECT_FALSE(p.empty()) << error;
    return p.string();
}

// Everything an engine tells its owner, in order. Each frame is recorded with the number burned
// into its picture, so a test sees which frame it really got.
struct EngineLog
{
    struct Frame
    {
        int frame_num;
        int burned;
    };
    std::vector<Frame> frames;
    std::vector<std::pair<int, double>> positions;
    std::vector<PlaybackState> states;
    std::vector<QString> errors;
    std::vector<VideoMetadataPtr> loaded;
    int finished = 0;
    int unloaded = 0;

    void attach(PlaybackEngine &engine)
    {
        QObject::connect(&engine, &PlaybackEngine::frame_ready, &engine,
                         [this](int n, const cv::Mat &image) {
                             frames.push_back({n, burned_frame_number(image)});
                         });
        QObject::connect(&engine, &PlaybackEngine::position_changed, &engine,
                         [this](int n, double s) { positions.emplace_back(n, s); });
        QObject::connect(&engine, &PlaybackEngine::state_changed, &engine,
                         [this](PlaybackState s) { states.push_back(s); });
        QObject::connect(&engine, &PlaybackEngine::error_occurred, &engine,
                         [this](const QString &m) { errors.push_back(m); });
        QObject::connect(&engine, &PlaybackEngine::video_loaded, &engine,
                         [this](VideoMetadataPtr md) { loaded.push_back(std::move(md)); });
        QObject::connect(&engine, &PlaybackEngine::playback_finished, &engine,
                         [this] { ++finished; });
        QObject::connect(&engine, &PlaybackEngine::video_unloaded, &engine, [this] { ++unloaded; });
    }

    void clear()
    {
        frames.clear();
        positions.clear();
        states.clear();
        errors.clear();
        finished = 0;
    }

    std::optional<int> last_frame() const
    {
        return frames.empty() ? std::nullopt : std::optional<int>(frames.back().frame_num);
    }

    std::vector<int> numbers() const
    {
        std::vector<int> out;
        for (const auto &f : frames)
            out.push_back(f.frame_num);
        return out;
    }

    // Every picture must carry the number it was delivered under.
    void expect_pictures_match() const
    {
        for (const auto &f : frames)
            EXPECT_EQ(f.burned, f.frame_num) << "frame delivered as " << f.frame_num;
    }
};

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
        return inner_->open(video_path, count_frames_if_invalid, cached_fps, cached_total_frames,
                            cached_duration);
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

    std::atomic<int> reads{0};
    std::atomic<int> prefetches{0};
    std::atomic<int> read_delay_ms{0};
    // Reads that reached the gate while it was closed.
    std::atomic<int> reads_held{0};
    // Prefetches that reached their gate while it was closed.
    std::atomic<int> prefetches_waiting{0};

private:
    std::shared_ptr<FrameReader> inner_;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool held_ = false;
    bool prefetches_held_ = false;
};

// Threads of this process right now.
inline int process_thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// An engine with a clip loaded and its first frame shown (state PAUSED).
inline bool load_and_settle(PlaybackEngine &engine, EngineLog &log, const std::string &path,
                            std::optional<bool> force_ffmpeg = std::nullopt)
{
    if (!engine.load_video(path, std::nullopt, std::nullopt, std::nullopt, force_ffmpeg))
        return false;
    const bool settled = wait_until(
        [&] { return log.last_frame() == 0 && engine.state() == PlaybackState::PAUSED; });
    log.clear();
    return settled;
}

// Serves one seek and waits until the engine shows `frame` and rests in PAUSED.
inline bool seek_and_settle(PlaybackEngine &engine, EngineLog &log, int frame)
{
    log.clear();
    engine.seek_to_frame(frame);
    return wait_until(
        [&] { return log.last_frame() == frame && engine.state() == PlaybackState::PAUSED; });
}

} // namespace casemire::test
