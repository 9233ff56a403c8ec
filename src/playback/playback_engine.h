#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include "playback/video_reader.h"

class QThread;

namespace casemire {

// Where playback stands. The worker sends the integer value across threads.
enum class PlaybackState : int {
    STOPPED = 1, // initial; after stop (position back at frame 0)
    PLAYING = 2, // the worker advances frames on its own
    PAUSED = 3,  // a frame is shown, nothing advances
    SEEKING = 4, // a seek was requested and is being served
    LOADING = 5, // declared for completeness; never entered
};

// Playback settings; a copy crosses to the worker whenever they change.
struct PlaybackConfig
{
    // Speed multiplier, kept within 0.25..8.0.
    double speed = 1.0;
    bool reverse = false;
    // Wrap around at either end instead of stopping.
    bool loop = false;
    // Extra frames jumped per tick (used above 2x).
    int frame_skip = 0;
};

// Frames kept for reverse playback of `metadata` at `speed`: four seconds of playback, bounded by
// a memory budget of 1024 MB of BGR frames. `budget` receives that bound in frames.
int reverse_prefetch_window(const VideoMetadata &metadata, double speed, int *budget = nullptr);

// How long a tick waits before showing `next` after `current` (a step of `step` pictures): the
// nominal `interval` (one nominal frame, or a jump of several, at the asked speed) scaled by how
// long the pictures are really shown, so variable-rate footage plays at its own pace. Unchanged
// without an index, and for a wrap at either end of a loop.
double picture_interval(double interval, const VideoMetadata *metadata, int current, int next,
                        int step);

// Reads and emits frames at the right pace on the playback thread. Control calls come from the
// user-interface thread; they only set flags under the worker's mutex and wake the loop, so a
// burst of seeks costs one decode (only the latest target is served).
class PlaybackWorker : public QObject
{
    Q_OBJECT

public:
    // Frames emitted but not yet taken by the receiver on the user-interface thread; shared with
    // the engine, which counts a frame as taken when it relays it.
    using InFlightCounter = std::shared_ptr<std::atomic<int>>;

    explicit PlaybackWorker(std::shared_ptr<FrameReader> reader,
                            InFlightCounter in_flight = nullptr, QObject *parent = nullptr);
    ~PlaybackWorker() override;

    // A file for run() to open with the reader before anything else (the reader is then closed
    // on the playback thread too, when run() ends).
    struct FileToOpen
    {
        std::string path;
        std::optional<double> cached_fps;
        std::optional<int> cached_total_frames;
        std::optional<double> cached_duration;
    };
    // Before the thread starts.
    void open_on_start(FileToOpen file);

    // Stores a copy and derives the tick interval from the reader's frame rate.
    void set_config(const PlaybackConfig &config);
    void seek_to(int frame);
    void seek_to_timestamp(double seconds);
    void play();
    void pause();
    void stop();
    // Ends the loop of run() at its next turn (a read in progress finishes first).
    void shutdown();
    // The thread body: opens the file given to open_on_start (reporting opened or open_failed),
    // serves seeks and ticks until shutdown, then closes the reader and hands the memory it
    // freed back to the system.
    void run();

    // Frames the worker fetches into the reader's cache below the play position when reverse goes
    // on (0: none). The fetch runs on the worker's side, never on the caller's thread.
    int reverse_window() const;

    // Number of the frame emitted last. Written by the playback thread only; safe to read from
    // any thread.
    int current_frame() const { return current_frame_.load(); }
    // The target of a frame seek waiting or being served, else the current frame.
    int target_frame() const;
    PlaybackState state() const;
    PlaybackConfig config() const;
    // Seconds between ticks.
    double frame_interval() const;

    // How many frames may wait in the queue to the user-interface thread before ticks hold
    // back: playback then slows to what the receiver can show instead of piling up frames.
    static constexpr int MAX_FRAMES_IN_FLIGHT = 3;

signals:
    // The file given to open_on_start is open; before any frame of it.
    void opened(casemire::VideoMetadataPtr metadata);
    void open_failed();
    void frame_ready(int frame_num, const cv::Mat &image);
    void playback_finished();
    void state_changed(int state);
    // Declared for the engine to relay; the worker reports read failures in the log instead.
    void error_occurred(const QString &message);

private:
    class ReverseFeeder;
    struct CacheModel;

    // False when the file given to open_on_start could not be opened.
    bool _open_file();
    void _tick();
    void _do_seek(int frame_num);
    void _do_seek_timestamp(double target_ms);
    void _finish_seek();
    void _pause_at_end();
    void _emit_frame(int frame_num, const cv::Mat &image);
    // Sleeps up to `seconds` unless a control call wakes the loop first.
    void _idle(double seconds);
    std::optional<cv::Mat> _read_reverse(int next, const PlaybackConfig &config, bool *abandoned);
    void _feed_reverse(int next);
    // Applies a change of direction on the playback thread: empties the cache when reverse went
    // off, and starts fetching the window below the play position when it went on.
    void _apply_direction_change();
    static double _now();

    std::shared_ptr<FrameReader> reader_;
    InFlightCounter in_flight_;
    std::shared_ptr<spdlog::logger> log_;

    mutable QMutex mutex_;
    QWaitCondition wake_;
    // Guarded by mutex_.
    std::optional<FileToOpen> file_to_open_;
    bool opens_file_ = false;
    PlaybackConfig config_;
    std::optional<int> pending_frame_;
    std::optional<double> pending_time_ms_;
    // The frame seek being read right now (taken off pending, not yet shown).
    std::optional<int> serving_frame_;
    bool running_ = false;
    bool shutdown_requested_ = false;
    PlaybackState state_ = PlaybackState::STOPPED;
    double last_tick_time_ = 0.0;
    double frame_interval_ = 1.0 / 30.0;
    // Set by set_config when the direction changed; served by the playback thread.
    bool configured_ = false;
    bool reverse_reset_ = false;
    bool reverse_started_ = false;
    int reverse_window_ = 0;

    std::atomic<int> current_frame_{0};

    // Reverse playback state, touched by the playback thread only.
    std::unique_ptr<ReverseFeeder> feeder_;
    std::unique_ptr<CacheModel> cache_model_;
};

// Timed playback of one video file: chooses and owns the frame reader, runs a PlaybackWorker on
// its own thread and offers play, pause, stop, seeks, steps, speed, reverse and loop. Lives on the
// user-interface thread; every call must come from there and every signal is emitted there.
class PlaybackEngine : public QObject
{
    Q_OBJECT

public:
    static constexpr std::array<double, 7> SPEED_PRESETS{0.25, 0.5, 1.0, 1.5, 2.0, 4.0, 8.0};
    static constexpr double MIN_SPEED = 0.25;
    static constexpr double MAX_SPEED = 8.0;
    // Files above this size (bytes) open with the container-aware reader.
    static constexpr std::int64_t LARGE_FILE_THRESHOLD = 104857600;
    static constexpr int REVERSE_MEMORY_BUDGET_MB = 1024;
    static constexpr int THREAD_STOP_TIMEOUT_MS = 2000;

    // `prefer_ffmpeg` lets large and Matroska files use the container-aware reader when the
    // FFmpeg libraries are available.
    explicit PlaybackEngine(bool prefer_ffmpeg = true, QObject *parent = nullptr);
    ~PlaybackEngine() override;
    PlaybackEngine(const PlaybackEngine &) = delete;
    PlaybackEngine &operator=(const PlaybackEngine &) = delete;

    // Loads `path` with a reader chosen by size and container (or the one `force_ffmpeg` names)
    // and returns at once: the file is opened and its frame 0 decoded on the playback thread.
    // video_loaded follows once it is open (before its first frame), or video_load_failed and
    // error_occurred when it cannot be opened. Until then the engine has no metadata, and seeks,
    // Play and settings given meanwhile apply to the new file. The file open before is let go at
    // once: whatever its worker still sends is dropped, also that of a load a later one
    // replaced, and its reader is closed on its own thread.
    void load_video(const std::string &path, std::optional<double> cached_fps = std::nullopt,
                    std::optional<int> cached_total_frames = std::nullopt,
                    std::optional<double> cached_duration = std::nullopt,
                    std::optional<bool> force_ffmpeg = std::nullopt);
    // True from load_video until video_loaded or video_load_failed.
    bool is_loading() const { return loading_; }
    // Lets the open file (or the one loading) go, as load_video does, without waiting for it.
    void unload_video();
    // Reopens the open reader's file (after the file changed on disk).
    bool refresh_reader();

    void play();
    void pause();
    void toggle_play_pause();
    // Back to frame 0, STOPPED.
    void stop();

    void seek_to_frame(int frame);
    void seek_to_time(double seconds);
    // Presentation-time seek, for events that carry a timestamp.
    void seek_to_timestamp(double seconds);
    void seek_relative(int delta_frames);
    void step_forward();
    void step_backward();

    void set_speed(double speed);
    void increase_speed();
    void decrease_speed();
    // Switching reverse on makes the worker fetch the frames below the current one into the
    // reader's cache on its own side; the call itself returns at once.
    void set_reverse(bool reverse);
    void toggle_reverse();
    void set_loop(bool loop);

    // A frame read directly from the reader on the calling thread, bypassing the worker.
    std::optional<cv::Mat> get_frame(int frame_num);

    // Stops the worker thread (waiting for it up to THREAD_STOP_TIMEOUT_MS) and closes the
    // reader; also runs on destruction.
    void cleanup();

    // Makes the reader for each load instead of the built-in readers (tests wrap a real reader
    // to observe or slow it). `use_ffmpeg` is the engine's choice of reader kind.
    using ReaderFactory = std::function<std::shared_ptr<FrameReader>(bool use_ffmpeg)>;
    void set_reader_factory(ReaderFactory factory) { reader_factory_ = std::move(factory); }

    PlaybackState state() const { return state_; }
    // The current reader (never null), so the owner can install its counting callbacks.
    std::shared_ptr<FrameReader> reader() const { return reader_; }
    bool using_ffmpeg() const { return using_ffmpeg_; }
    bool is_playing() const { return state_ == PlaybackState::PLAYING; }
    bool is_paused() const { return state_ == PlaybackState::PAUSED; }
    // The reader's description (either kind), or null without an open file.
    VideoMetadataPtr metadata() const;
    // The worker's current frame; 0 without a worker.
    int current_frame() const;
    // Seconds; 0.0 without a positive frame rate.
    double current_time() const;
    int total_frames() const;
    double duration() const;
    // 30.0 without metadata.
    double fps() const;
    double speed() const { return config_.speed; }
    bool is_reverse() const { return config_.reverse; }
    bool is_loop() const { return config_.loop; }
    PlaybackConfig config() const { return config_; }

signals:
    void frame_ready(int frame_num, const cv::Mat &image);
    void position_changed(int frame_num, double seconds);
    void playback_finished();
    void state_changed(casemire::PlaybackState state);
    void video_loaded(casemire::VideoMetadataPtr metadata);
    // The file of the last load_video could not be opened.
    void video_load_failed(const QString &path);
    void video_unloaded();
    void error_occurred(const QString &message);

private:
    void _start_worker(PlaybackWorker::FileToOpen file);
    // True when the thread ended in time (the reader may then be closed here).
    bool _stop_worker_thread();
    // Shuts the worker down without waiting for it: its thread is kept (see retired_) until it
    // has finished.
    void _retire_worker();
    void _close_reader();
    void _push_config();
    void _on_worker_opened(const VideoMetadataPtr &metadata);
    void _on_worker_open_failed();
    void _set_state(PlaybackState state);
    void _on_worker_frame(int frame_num, const cv::Mat &image);
    void _on_worker_finished();
    void _on_worker_state(int value);
    // Deletes retired threads that have finished.
    void _reap_retired_threads();
    std::shared_ptr<FrameReader> _make_reader(const std::string &path,
                                              std::optional<bool> force_ffmpeg);

    bool prefer_ffmpeg_;
    ReaderFactory reader_factory_;
    bool using_ffmpeg_ = false;
    std::shared_ptr<FrameReader> reader_;
    std::unique_ptr<QThread> thread_;
    std::unique_ptr<PlaybackWorker> worker_;
    // Threads of workers let go (another file, an unload, or a stop that outlived
    // THREAD_STOP_TIMEOUT_MS while stuck in a read): still owned here, deleted once finished,
    // waited for on destruction.
    struct RetiredWorker
    {
        std::unique_ptr<QThread> thread;
        std::unique_ptr<PlaybackWorker> worker;
    };
    std::vector<RetiredWorker> retired_;
    PlaybackWorker::InFlightCounter in_flight_;
    // Bumped whenever a worker is retired, so frames and states it had already queued are dropped.
    std::uint64_t generation_ = 0;
    PlaybackConfig config_;
    PlaybackState state_ = PlaybackState::STOPPED;
    bool loading_ = false;
    std::string loading_path_;
    std::shared_ptr<spdlog::logger> log_;
};

} // namespace casemire
