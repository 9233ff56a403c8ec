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
#include "support/probe_reader.h"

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
    std::vector<QString> load_failures;
    // How many frames had arrived when each load was announced.
    std::vector<std::size_t> frames_when_loaded;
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
                         [this](VideoMetadataPtr md) {
                             loaded.push_back(std::move(md));
                             frames_when_loaded.push_back(frames.size());
                         });
        QObject::connect(&engine, &PlaybackEngine::video_load_failed, &engine,
                         [this](const QString &path) { load_failures.push_back(path); });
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

// Loads a clip and waits for the engine's answer: true once it announced the file, false when
// it could not open it.
inline bool load_and_wait(PlaybackEngine &engine, EngineLog &log, const std::string &path,
                          std::optional<bool> force_ffmpeg = std::nullopt)
{
    const auto loaded = log.loaded.size();
    const auto failed = log.load_failures.size();
    engine.load_video(path, std::nullopt, std::nullopt, std::nullopt, force_ffmpeg);
    return wait_until(
               [&] { return log.loaded.size() > loaded || log.load_failures.size() > failed; }) &&
           log.loaded.size() > loaded;
}

// An engine with a clip loaded and its first frame shown (state PAUSED).
inline bool load_and_settle(PlaybackEngine &engine, EngineLog &log, const std::string &path,
                            std::optional<bool> force_ffmpeg = std::nullopt)
{
    if (!load_and_wait(engine, log, path, force_ffmpeg))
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
