#pragma once

// Synchronised playback of several cameras on one wall clock: one transport (play forward and in
// reverse at the usual speeds, steps of one picture, seeks to an instant) over a SyncTimeline,
// with one decoding thread per camera. Each camera's thread follows the common clock and shows
// its own picture that started at or before the clock's instant; nothing is decoded on the
// interface thread, which only receives the pictures.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include "playback/sync_timeline.h"

class QThread;
class QTimer;

namespace casemire {

// What one camera's thread reports for a request or a tick.
struct TileFrame
{
    int tile = -1;
    // The transport request (seek, step, play) this answers; later requests have larger numbers.
    std::uint64_t request = 0;
    // The instant the picture was chosen for.
    double instant = 0.0;
    // Absent: the camera has no footage at this instant.
    std::optional<TilePicture> picture;
    // Upright BGR; empty when the picture is the one the tile already shows (or there is none).
    cv::Mat image;
};

// The common clock: paused at an instant, or running from an anchor at a signed rate (speed, and
// negative for reverse). Thread-safe.
class SyncClock
{
public:
    struct State
    {
        bool playing = false;
        double anchor_instant = 0.0;
        // Monotonic seconds at which the clock stood at anchor_instant.
        double anchor_time = 0.0;
        double rate = 1.0;
        std::uint64_t request = 0;

        double instant_at(double now) const
        {
            return playing ? anchor_instant + (now - anchor_time) * 1000.0 * rate : anchor_instant;
        }
        // Monotonic seconds at which a running clock reaches `instant`.
        double time_of(double instant) const
        {
            return anchor_time + (instant - anchor_instant) / 1000.0 / rate;
        }
    };

    State state() const;
    // Returns the new request number.
    std::uint64_t pause_at(double instant);
    std::uint64_t run_from(double instant, double rate);

    static double now();

private:
    mutable QMutex mutex_;
    State state_;
};

class SyncTileWorker;

class SyncPlayer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_TILES = 9;
    static constexpr int THREAD_STOP_TIMEOUT_MS = 2000;
    // Decoded pictures all cameras together may hold for going backwards.
    static constexpr int REVERSE_MEMORY_BUDGET_MB = 1024;

    explicit SyncPlayer(QObject *parent = nullptr);
    ~SyncPlayer() override;
    SyncPlayer(const SyncPlayer &) = delete;
    SyncPlayer &operator=(const SyncPlayer &) = delete;

    // Starts one decoding thread per camera (at most MAX_TILES) and shows `instant` (the first
    // instant of the timeline when absent). Replaces any timeline loaded before.
    void load(SyncTimelinePtr timeline, std::optional<double> instant = std::nullopt);
    void unload();
    const SyncTimelinePtr &timeline() const { return timeline_; }

    void play();
    void pause();
    void toggle_play_pause();
    // Shows the pictures at `instant` (kept within the timeline), pausing first.
    void seek(double instant);
    void step_forward();
    void step_backward();
    // 0.25..8 (the single player's presets).
    void set_speed(double speed);
    void set_reverse(bool reverse);

    bool is_playing() const;
    bool is_reverse() const { return reverse_; }
    double speed() const { return speed_; }
    // The clock's instant now.
    double instant() const;
    // The number of the transport request last made.
    std::uint64_t request() const;

    // The size pictures are decoded at for the tiles (their shape kept, never enlarged): the
    // tiles show them no larger, and a smaller picture costs far less to convert and to pass on.
    // Applies from the next load; (0, 0) decodes at the pictures' own size.
    void set_picture_size(int width, int height);
    cv::Size picture_size() const { return picture_size_; }
    // Pictures each camera holds for going backwards now.
    std::vector<int> cached_pictures() const;

    // Pictures the cameras' threads have sent that this thread has not taken yet.
    int frames_in_flight() const;

    // Pictures each tile's thread delivered while playing since the last play(), for measuring.
    std::vector<int> delivered_counts() const;

    // How many pictures may wait for the interface thread per tile before its thread holds back.
    static constexpr int MAX_FRAMES_IN_FLIGHT = 2;

signals:
    void tile_frame(const casemire::TileFrame &frame);
    // While playing, about 25 times a second, and after each request.
    void instant_changed(double instant);
    void playing_changed(bool playing);
    // Playback reached either end of the timeline.
    void finished();

private:
    void _on_tick();
    void _announce();
    void _stop_tiles();
    void _wake_tiles();

    SyncTimelinePtr timeline_;
    std::shared_ptr<SyncClock> clock_;
    struct Tile
    {
        std::unique_ptr<QThread> thread;
        std::unique_ptr<SyncTileWorker> worker;
        std::shared_ptr<std::atomic<int>> in_flight;
    };
    std::vector<Tile> tiles_;
    // Threads that did not stop in time, kept until they have finished.
    std::vector<Tile> retired_;
    // Bumped whenever the tiles stop, so pictures their threads had queued are dropped.
    std::uint64_t generation_ = 0;
    QTimer *tick_ = nullptr;
    double speed_ = 1.0;
    bool reverse_ = false;
    cv::Size picture_size_{960, 540};
    bool was_playing_ = false;
};

} // namespace casemire

Q_DECLARE_METATYPE(casemire::TileFrame)
