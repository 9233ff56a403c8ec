#include "playback/playback_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <ranges>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "playback/av_video_reader.h"
#include "playback/playback.h"
#include "playback/recent_pictures.h"
#include "utils/logging.h"

namespace casemire {

namespace {

constexpr const char *LOGGER_NAME = "playback.playback_engine";
constexpr double DEFAULT_FPS = 30.0;
// How long a change of direction waits for a reverse chunk still being fetched.
constexpr auto FEEDER_STOP_TIMEOUT = std::chrono::milliseconds(1000);
// How far ticks may fall behind their schedule and still catch up with it.
constexpr double MAX_CATCH_UP_SECONDS = 0.1;
// Slice in which a tick waiting for the reverse feeder rechecks for control calls.
constexpr auto FEEDER_WAIT_SLICE = std::chrono::milliseconds(20);

// Python-like rendering of a float in log lines: 30.0 rather than 30.
std::string float_text(double v)
{
    if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15)
        return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

bool ends_with_ci(const std::string &text, const std::string &suffix)
{
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

int clamp_to_int(long long v)
{
    return static_cast<int>(
        std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Frames the reverse cache may hold within a budget of `budget` frames: the budget also covers
// the frames on their way to the screen (queued to the receiver and held by it, copied out of the
// cache by the worker, being decoded and copied into the cache by the feeder).
int reverse_cache_frames(int budget)
{
    constexpr int FRAMES_IN_TRANSIT = PlaybackWorker::MAX_FRAMES_IN_FLIGHT + 5;
    return std::max(1, budget - FRAMES_IN_TRANSIT);
}

// First frame of a reverse chunk that ends at `last` and may start as low as `lowest`: where a
// keyframe group starts, when one does in that range, so the chunk is decoded from its own first
// picture and no picture is decoded only to be thrown away.
int chunk_start(const VideoMetadata *md, int lowest, int last)
{
    if (!md || !md->frame_index || last >= md->frame_index->count())
        return lowest;
    const FrameIndex &index = *md->frame_index;
    const int keyframe = index.keyframes[index.keyframe_at_or_before(last)].picture;
    return keyframe >= lowest ? keyframe : lowest;
}

// Pictures from the keyframe before `last` up to it: the least a chunk ending there decodes.
// Hands memory freed by a dropped frame cache back to the system. The allocator keeps large
// freed blocks of the playback threads' arenas for reuse, so without this a process that played
// backwards once would go on holding the whole cache's worth of memory.
void release_freed_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

int group_length(const VideoMetadata *md, int last)
{
    if (!md || !md->frame_index || last < 0 || last >= md->frame_index->count())
        return 1;
    const FrameIndex &index = *md->frame_index;
    return last - index.keyframes[index.keyframe_at_or_before(last)].picture + 1;
}

} // namespace

double picture_interval(double interval, const VideoMetadata *md, int current, int next, int step)
{
    if (!md || !md->frame_index || !(md->fps > 0) || step <= 0)
        return interval;
    const FrameIndex &index = *md->frame_index;
    if (current < 0 || next < 0 || current >= index.count() || next >= index.count())
        return interval;
    const double gap = std::abs(index.seconds(next) - index.seconds(current));
    const double nominal = step / md->fps;
    // A wrap at either end of a loop has no picture duration of its own.
    if (!(gap > 0) || std::abs(next - current) != step)
        return interval;
    return interval * gap / nominal;
}

int reverse_prefetch_window(const VideoMetadata &metadata, double speed, int *budget)
{
    const double frame_mb = static_cast<double>(metadata.width) * metadata.height * 3.0 / 1048576.0;
    // The pictures the reader keeps from its last reads (which backward playback starts from)
    // come out of the same budget.
    const double budget_mb =
        PlaybackEngine::REVERSE_MEMORY_BUDGET_MB -
        static_cast<double>(detail::RecentPictures::DEFAULT_BUDGET_BYTES) / 1048576.0;
    const int memory_budget = frame_mb > 0 ? static_cast<int>(budget_mb / frame_mb) : 100;
    if (budget)
        *budget = memory_budget;
    const double seconds_of_frames = 4.0 * metadata.fps * speed;
    const int window = std::isfinite(seconds_of_frames) && seconds_of_frames > 0
                           ? static_cast<int>(std::min(seconds_of_frames, 1e9))
                           : 0;
    return std::min(window, memory_budget);
}

// ---------------------------------------------------------------------------------------------
// Reverse playback support
//
// Backward ticks are served from the reader's cache. The engine fills it with a window below the
// current frame when reverse is switched on; once playback leaves that window every backward frame
// would cost a seek back to a keyframe and a decode forward, which runs far below the asked rate.
// So while playing backwards the worker keeps the run of cached frames below the play position
// topped up: a feeder thread prefetches the next chunk down while ticks are served from the cache.
//
// The reader's cache is least-recently-used, and frames just shown are the most recently used,
// while frames prefetched for later are older. The worker therefore keeps a key-only model of the
// cache, to know where the cached run ends and to size chunks so that inserting one evicts frames
// already shown rather than frames still ahead. The model can miss what other users of the reader
// do to the cache (a direct frame grab, say); a frame it wrongly believes cached is still read
// correctly, only through the slower seek.

struct PlaybackWorker::CacheModel
{
    int capacity = 0;
    // Oldest use first.
    std::list<int> order;
    std::unordered_map<int, std::list<int>::iterator> index;

    void set_capacity(int c)
    {
        capacity = std::max(0, c);
        evict();
    }
    bool contains(int n) const { return index.count(n) != 0; }
    void touch(int n)
    {
        if (auto it = index.find(n); it != index.end())
            order.splice(order.end(), order, it->second);
    }
    void insert(int n)
    {
        if (auto it = index.find(n); it != index.end()) {
            order.splice(order.end(), order, it->second);
            return;
        }
        if (capacity == 0)
            return;
        order.push_back(n);
        index.emplace(n, std::prev(order.end()));
        evict();
    }
    void clear()
    {
        order.clear();
        index.clear();
    }
    // Lowest start of the run of uncached frames that ends at `top`, at most `max_length` long.
    int missing_run_start(int top, int max_length) const
    {
        int first = top;
        while (first > 0 && top - first + 1 < max_length && !contains(first - 1))
            --first;
        return first;
    }
    // Frames that can go in before a frame still to be shown would be evicted, while playing
    // backwards at `next`: free slots plus the oldest entries already shown (above `next`).
    int room_behind(int next) const
    {
        int room = capacity - static_cast<int>(index.size());
        for (auto it = order.begin(); it != order.end() && *it > next; ++it)
            ++room;
        return room;
    }
    void evict()
    {
        while (static_cast<int>(index.size()) > capacity) {
            index.erase(order.front());
            order.pop_front();
        }
    }
};

// Prefetches one range of frames at a time into the reader's cache on its own thread.
class PlaybackWorker::ReverseFeeder
{
public:
    explicit ReverseFeeder(std::shared_ptr<FrameReader> reader)
        : s_(std::make_shared<Shared>())
    {
        thread_ = std::thread([s = s_, reader = std::move(reader)] { body(*s, *reader); });
    }

    ~ReverseFeeder()
    {
        std::unique_lock lock(s_->mutex);
        s_->stop = true;
        s_->request.reset();
        s_->cv.notify_all();
        // A chunk in progress cannot be interrupted; it is one bounded range of frames, and the
        // thread is always joined (never let go), so it never outlives the reader's owner.
        lock.unlock();
        if (thread_.joinable())
            thread_.join();
    }

    ReverseFeeder(const ReverseFeeder &) = delete;
    ReverseFeeder &operator=(const ReverseFeeder &) = delete;

    // Starts prefetching first..last (ascending numbers); false while another range is in flight.
    // A non-empty `announce` is logged with the number of frames fetched once the range is in.
    bool request(int first, int last, std::string announce = {})
    {
        std::lock_guard lock(s_->mutex);
        if (s_->request || s_->active)
            return false;
        s_->request = std::make_pair(first, last);
        s_->announce = std::move(announce);
        s_->cv.notify_all();
        return true;
    }

    bool busy() const
    {
        std::lock_guard lock(s_->mutex);
        return s_->request || s_->active;
    }

    bool covers(int frame) const
    {
        std::lock_guard lock(s_->mutex);
        const auto &r = s_->active ? s_->active : s_->request;
        return r && frame >= r->first && frame <= r->second;
    }

    // True once nothing is in flight; false when `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(s_->mutex);
        return s_->cv.wait_for(lock, timeout, [&] { return !s_->request && !s_->active; });
    }

private:
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<std::pair<int, int>> request;
        std::optional<std::pair<int, int>> active;
        std::string announce;
        bool stop = false;
    };

    static void body(Shared &s, FrameReader &reader)
    {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.cv.wait(lock, [&] { return s.stop || s.request.has_value(); });
            if (s.stop)
                break;
            s.active = s.request;
            s.request.reset();
            const auto [first, last] = *s.active;
            const std::string announce = std::exchange(s.announce, {});
            lock.unlock();
            try {
                const auto started = std::chrono::steady_clock::now();
                const int cached = reader.prefetch_frames(last, first);
                const std::chrono::duration<double, std::milli> took =
                    std::chrono::steady_clock::now() - started;
                auto log = logging::get_logger(LOGGER_NAME);
                log->debug("Reverse prefetch {}..{}: {} frames in {:.0f} ms", first, last, cached,
                           took.count());
                if (!announce.empty())
                    log->info("Reverse playback: prefetched {} frames ({})", cached, announce);
            } catch (const std::exception &e) {
                logging::get_logger(LOGGER_NAME)->error("Reverse prefetch failed: {}", e.what());
            } catch (...) {
                logging::get_logger(LOGGER_NAME)->error("Reverse prefetch failed");
            }
            lock.lock();
            s.active.reset();
            s.cv.notify_all();
        }
    }

    std::shared_ptr<Shared> s_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// PlaybackWorker

PlaybackWorker::PlaybackWorker(std::shared_ptr<FrameReader> reader, InFlightCounter in_flight,
                               QObject *parent)
    : QObject(parent)
    , reader_(std::move(reader))
    , in_flight_(std::move(in_flight))
    , log_(logging::get_logger(LOGGER_NAME))
    , cache_model_(std::make_unique<CacheModel>())
{
}

PlaybackWorker::~PlaybackWorker() = default;

void PlaybackWorker::open_on_start(FileToOpen file)
{
    QMutexLocker lock(&mutex_);
    file_to_open_ = std::move(file);
    opens_file_ = true;
}

double PlaybackWorker::_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void PlaybackWorker::set_config(const PlaybackConfig &config)
{
    const auto md = reader_ ? reader_->metadata() : nullptr;
    QMutexLocker lock(&mutex_);
    if (configured_ && config_.reverse != config.reverse) {
        // The cache is emptied or filled on the playback thread: the reader's lock may be held
        // by a decode there, and the caller (the interface thread) must not wait for it. A new
        // worker's first configuration fetches nothing: its reader starts with an empty cache.
        reverse_reset_ = !config.reverse;
        reverse_started_ = config.reverse;
        wake_.wakeAll();
    }
    configured_ = true;
    config_ = config;
    config_.speed = std::clamp(std::isfinite(config.speed) ? config.speed : 1.0,
                               PlaybackEngine::MIN_SPEED, PlaybackEngine::MAX_SPEED);
    const double base = md && md->fps > 0 ? 1.0 / md->fps : 1.0 / DEFAULT_FPS;
    // Above 2x the tick keeps the native rate and jumps several frames instead, so no more frames
    // are decoded to pictures, emitted and drawn per second than at 1x.
    frame_interval_ = config_.frame_skip > 0 ? base : base / config_.speed;
    reverse_window_ = 0;
    if (config_.reverse && md) {
        int budget = 0;
        int window = reverse_prefetch_window(*md, config_.speed, &budget);
        // A window that fills the whole memory budget would leave no room to fetch the frames
        // beyond it while playing (every slot would hold a frame still to be shown): keep a third
        // of the budget free for that.
        const int usable = reverse_cache_frames(budget);
        if (window >= usable)
            window = std::max(1, usable * 2 / 3);
        reverse_window_ = window;
    }
}

void PlaybackWorker::seek_to(int frame)
{
    QMutexLocker lock(&mutex_);
    pending_frame_ = frame;
    pending_time_ms_.reset();
    state_ = PlaybackState::SEEKING;
    wake_.wakeAll();
}

void PlaybackWorker::seek_to_timestamp(double seconds)
{
    QMutexLocker lock(&mutex_);
    pending_time_ms_ = seconds * 1000.0;
    pending_frame_.reset();
    state_ = PlaybackState::SEEKING;
    wake_.wakeAll();
}

void PlaybackWorker::play()
{
    {
        QMutexLocker lock(&mutex_);
        if (state_ != PlaybackState::PLAYING) {
            state_ = PlaybackState::PLAYING;
            last_tick_time_ = _now();
            wake_.wakeAll();
        }
    }
    emit state_changed(static_cast<int>(PlaybackState::PLAYING));
}

void PlaybackWorker::pause()
{
    PlaybackState state;
    {
        QMutexLocker lock(&mutex_);
        if (state_ == PlaybackState::PLAYING)
            state_ = PlaybackState::PAUSED;
        state = state_;
    }
    emit state_changed(static_cast<int>(state));
}

void PlaybackWorker::stop()
{
    {
        QMutexLocker lock(&mutex_);
        state_ = PlaybackState::STOPPED;
        current_frame_.store(0);
        // The loop serves this like a seek, so frame 0 is shown; the state stays STOPPED.
        pending_frame_ = 0;
        pending_time_ms_.reset();
        wake_.wakeAll();
    }
    emit state_changed(static_cast<int>(PlaybackState::STOPPED));
}

void PlaybackWorker::shutdown()
{
    QMutexLocker lock(&mutex_);
    running_ = false;
    shutdown_requested_ = true;
    wake_.wakeAll();
}

int PlaybackWorker::reverse_window() const
{
    QMutexLocker lock(&mutex_);
    return reverse_window_;
}

int PlaybackWorker::target_frame() const
{
    QMutexLocker lock(&mutex_);
    if (pending_frame_)
        return *pending_frame_;
    return serving_frame_ ? *serving_frame_ : current_frame_.load();
}

PlaybackState PlaybackWorker::state() const
{
    QMutexLocker lock(&mutex_);
    return state_;
}

PlaybackConfig PlaybackWorker::config() const
{
    QMutexLocker lock(&mutex_);
    return config_;
}

double PlaybackWorker::frame_interval() const
{
    QMutexLocker lock(&mutex_);
    return frame_interval_;
}

bool PlaybackWorker::_open_file()
{
    std::optional<FileToOpen> file;
    {
        QMutexLocker lock(&mutex_);
        file = std::exchange(file_to_open_, std::nullopt);
    }
    if (!file)
        return true;
    bool is_open = false;
    try {
        is_open = reader_->open(file->path, true, file->cached_fps, file->cached_total_frames,
                                file->cached_duration);
    } catch (const std::exception &e) {
        log_->error("Error opening {}: {}", file->path, e.what());
    }
    if (!is_open) {
        emit open_failed();
        return false;
    }
    // The tick interval and the reverse window follow from the file's rate and size.
    set_config(config());
    emit opened(reader_->metadata());
    return true;
}

void PlaybackWorker::run()
{
    bool open = false;
    {
        QMutexLocker lock(&mutex_);
        open = !shutdown_requested_;
        running_ = open;
    }
    // A file that cannot be opened leaves nothing to serve: the engine lets this worker go.
    if (open && !_open_file()) {
        QMutexLocker lock(&mutex_);
        running_ = false;
    }
    log_->debug("Playback worker started");
    for (;;) {
        try {
            QMutexLocker lock(&mutex_);
            if (!running_)
                break;
            if (reverse_reset_ || reverse_started_) {
                lock.unlock();
                _apply_direction_change();
            } else if (pending_frame_) {
                const int frame = *pending_frame_;
                pending_frame_.reset();
                serving_frame_ = frame;
                lock.unlock();
                _do_seek(frame);
            } else if (pending_time_ms_) {
                const double ms = *pending_time_ms_;
                pending_time_ms_.reset();
                lock.unlock();
                _do_seek_timestamp(ms);
            } else if (state_ == PlaybackState::PLAYING) {
                lock.unlock();
                _tick();
            } else if (state_ == PlaybackState::PAUSED || state_ == PlaybackState::STOPPED) {
                wake_.wait(&mutex_);
            } else {
                lock.unlock();
                QThread::msleep(1);
            }
        } catch (const std::exception &e) {
            // Nothing may escape the thread; a failing turn is logged and the loop carries on.
            log_->error("Playback worker error: {}", e.what());
            QThread::msleep(10);
        } catch (...) {
            log_->error("Playback worker error");
            QThread::msleep(10);
        }
    }
    try {
        // Joins the feeder, or lets a long chunk finish on its own.
        feeder_.reset();
        bool owns_file = false;
        {
            QMutexLocker lock(&mutex_);
            owns_file = opens_file_;
        }
        // The file this worker opened is closed here rather than on the interface thread, which
        // has moved on to the next file: closing joins the reader's indexing and decoding
        // threads, and trimming walks every arena of a large heap.
        if (owns_file && reader_) {
            reader_->close();
            release_freed_memory();
        }
    } catch (const std::exception &e) {
        log_->error("Playback worker error: {}", e.what());
    }
    log_->debug("Playback worker stopped");
}

void PlaybackWorker::_idle(double seconds)
{
    QMutexLocker lock(&mutex_);
    if (!running_ || pending_frame_ || pending_time_ms_ || state_ != PlaybackState::PLAYING)
        return;
    QDeadlineTimer deadline(Qt::PreciseTimer);
    const auto ns = static_cast<qint64>(std::clamp(seconds, 0.0, 10.0) * 1e9);
    deadline.setPreciseRemainingTime(0, ns, Qt::PreciseTimer);
    wake_.wait(&mutex_, deadline);
}

void PlaybackWorker::_emit_frame(int frame_num, const cv::Mat &image)
{
    if (in_flight_)
        in_flight_->fetch_add(1);
    emit frame_ready(frame_num, image);
}

void PlaybackWorker::_pause_at_end()
{
    pause();
    emit playback_finished();
}

void PlaybackWorker::_tick()
{
    if (!reader_ || !reader_->is_open()) {
        // Nothing can be read: wait a tick rather than spin until the file comes back.
        _idle(frame_interval());
        return;
    }
    if (in_flight_ && in_flight_->load() >= MAX_FRAMES_IN_FLIGHT) {
        // The receiver has not taken the last frames yet: hold back instead of queuing more.
        _idle(0.001);
        return;
    }

    PlaybackConfig config;
    const auto md = reader_->metadata();
    {
        const double now = _now();
        QMutexLocker lock(&mutex_);
        // The picture on screen stays for its own duration (at the asked speed).
        const int shown = current_frame_.load();
        const int step_now = 1 + std::max(0, config_.frame_skip);
        const double interval =
            picture_interval(frame_interval_, md.get(), shown,
                             config_.reverse ? shown - step_now : shown + step_now, step_now);
        const double elapsed = now - last_tick_time_;
        if (elapsed < interval) {
            lock.unlock();
            // Wakes slightly early so the next check fires on time.
            _idle(std::max(0.001, 0.9 * (interval - elapsed)));
            return;
        }
        // The next tick is due one interval after this one was due, so wake-up latency and a
        // late decode do not add up into a slower rate: a tick that fell behind is followed at
        // once by the next. Only when playback fell further behind than a person notices as a
        // hitch does the schedule restart from now, rather than rush a burst of frames out.
        const double lag = elapsed - interval;
        last_tick_time_ =
            lag < std::max(interval, MAX_CATCH_UP_SECONDS) ? last_tick_time_ + interval : now;
        config = config_;
    }

    const int total = md ? md->total_frames : 0;
    const int step = 1 + std::max(0, config.frame_skip);
    const int current = current_frame_.load();
    int next = config.reverse ? current - step : current + step;
    if (next < 0) {
        if (config.loop && total > 0) {
            next = total - 1;
        } else if (current > 0) {
            // A jump of several frames would pass the first frame: show it before finishing.
            next = 0;
        } else {
            _pause_at_end();
            return;
        }
    }
    if (total > 0 && next >= total) {
        if (config.loop) {
            next = 0;
        } else if (current < total - 1) {
            next = total - 1;
        } else {
            _pause_at_end();
            return;
        }
    }

    std::optional<cv::Mat> image;
    if (config.reverse) {
        bool abandoned = false;
        image = _read_reverse(next, config, &abandoned);
        if (abandoned)
            return;
    } else {
        image = reader_->read_frame(next);
    }
    if (image && !image->empty()) {
        {
            // A pause, stop or seek that arrived while the frame was read wins: once the caller
            // has seen the engine leave PLAYING, no frame of the old run may follow.
            QMutexLocker lock(&mutex_);
            if (!running_ || state_ != PlaybackState::PLAYING || pending_frame_ || pending_time_ms_)
                return;
            current_frame_.store(next);
            _emit_frame(next, *image);
        }
        if (config.reverse)
            _feed_reverse(next);
    } else {
        // The current frame stays, so the same frame is tried again on the next tick.
        log_->warn("Failed to read frame {}", next);
    }
}

void PlaybackWorker::_do_seek(int frame_num)
{
    if (reader_ && reader_->is_open()) {
        const auto md = reader_->metadata();
        const int total = md ? md->total_frames : 0;
        int clamped = std::max(0, frame_num);
        if (total > 0) {
            clamped = std::min(clamped, total - 1);
            if (clamped != frame_num)
                log_->warn("_do_seek: clamped frame {} -> {} (total_frames={})", frame_num, clamped,
                           total);
        }
        if (auto image = reader_->read_frame(clamped); image && !image->empty()) {
            current_frame_.store(clamped);
            _emit_frame(clamped, *image);
        } else {
            log_->warn("_do_seek: failed to read frame {}", clamped);
        }
    }
    _finish_seek();
}

void PlaybackWorker::_do_seek_timestamp(double target_ms)
{
    if (reader_ && reader_->is_open()) {
        auto found = reader_->read_frame_at_timestamp(target_ms / 1000.0);
        if (found && !found->image.empty()) {
            current_frame_.store(found->frame_num);
            _emit_frame(found->frame_num, found->image);
        } else {
            log_->warn("_do_seek_timestamp: failed to seek to {:.1f}ms", target_ms);
        }
    }
    _finish_seek();
}

void PlaybackWorker::_finish_seek()
{
    // A seek ends playback: seeking while playing leaves the worker paused on the new frame, and
    // a failed seek too ends in PAUSED with the previous frame still shown.
    PlaybackState state;
    {
        QMutexLocker lock(&mutex_);
        serving_frame_.reset();
        if (state_ == PlaybackState::SEEKING)
            state_ = PlaybackState::PAUSED;
        state = state_;
    }
    emit state_changed(static_cast<int>(state));
}

void PlaybackWorker::_apply_direction_change()
{
    bool reset = false;
    bool started = false;
    int window = 0;
    {
        QMutexLocker lock(&mutex_);
        reset = std::exchange(reverse_reset_, false);
        started = std::exchange(reverse_started_, false);
        window = reverse_window_;
    }
    if (!reader_)
        return;
    if (reset) {
        // Let a chunk in flight land first, so it cannot refill the cache just emptied.
        if (feeder_)
            feeder_->wait_idle(FEEDER_STOP_TIMEOUT);
        cache_model_->clear();
        reader_->clear_cache();
        release_freed_memory(); // on the playback thread: it may take its time
    }
    if (!started || window <= 0 || !reader_->is_open())
        return;
    if (reader_->cache_max_size() < window)
        reader_->set_cache_max_size(window);
    cache_model_->set_capacity(reader_->cache_max_size());
    if (!feeder_)
        feeder_ = std::make_unique<ReverseFeeder>(reader_);
    // Fetched by the feeder while this thread goes on serving seeks and ticks; the first backward
    // ticks wait for the frames they need (see _read_reverse). The pictures the reader kept from
    // the read that reached the current picture (a seek decodes its whole keyframe group up to
    // it) are shown first, straight from the reader, and only the rest of that keyframe group
    // below them is fetched first: the first backward picture waits for neither, and the ticks
    // then top the cached run up below it chunk by chunk (_feed_reverse).
    const int current = target_frame();
    const auto md = reader_->metadata();
    const int kept = std::clamp(reader_->recent_run_start(current), 0, current + 1);
    // Counted as cached: the model then fetches below them, never them again.
    for (int n = kept; n <= current; ++n)
        cache_model_->insert(n);
    const int top = kept - 1;
    auto announce = fmt::format("window={}, fps={}, speed={}", window,
                                float_text(md ? md->fps : 0.0), float_text(config().speed));
    log_->info("Reverse playback from frame {}: {} frames kept from the last read ({})", current,
               current + 1 - kept, announce);
    if (top < 0)
        return;
    const int lowest = chunk_start(md.get(), std::max(0, current - window), top);
    feeder_->wait_idle(FEEDER_STOP_TIMEOUT);
    if (feeder_->request(lowest, top, std::move(announce))) {
        for (int n = lowest; n <= top; ++n)
            cache_model_->insert(n);
    }
}

std::optional<cv::Mat> PlaybackWorker::_read_reverse(int next, const PlaybackConfig &config,
                                                     bool *abandoned)
{
    const auto md = reader_->metadata();
    if (md) {
        // Room for the window the engine prefetched plus the chunks fetched while playing, within
        // the memory budget. Also sizes the cache of a file loaded while reverse was already on,
        // whose reader starts with capacity 0.
        int budget = 0;
        const int window = reverse_prefetch_window(*md, config.speed, &budget);
        const int capacity = std::min(reverse_cache_frames(budget), 2 * window);
        if (reader_->cache_max_size() < capacity)
            reader_->set_cache_max_size(capacity);
    }
    cache_model_->set_capacity(reader_->cache_max_size());
    // Cached already, or kept from the read that reached the picture shown before reverse began:
    // no need to wait for the feeder.
    if (auto ready = reader_->read_decoded_frame(next)) {
        cache_model_->touch(next);
        return ready;
    }
    if (cache_model_->capacity > 0) {
        if (!feeder_)
            feeder_ = std::make_unique<ReverseFeeder>(reader_);
        if (!cache_model_->contains(next)) {
            // Off the cached run (a seek, a wrap, or the first backward tick after a load): fetch
            // the chunk ending at this frame and wait for it below.
            const int chunk =
                std::max(std::max(1, cache_model_->capacity / 3),
                         std::min(group_length(md.get(), next), cache_model_->capacity / 2));
            const int first =
                chunk_start(md.get(), cache_model_->missing_run_start(next, chunk), next);
            while (!feeder_->request(first, next)) {
                if (!feeder_->wait_idle(FEEDER_WAIT_SLICE)) {
                    QMutexLocker lock(&mutex_);
                    if (!running_ || pending_frame_ || pending_time_ms_ ||
                        state_ != PlaybackState::PLAYING) {
                        *abandoned = true;
                        return std::nullopt;
                    }
                }
            }
            for (int n = first; n <= next; ++n)
                cache_model_->insert(n);
        }
        // The frame is on its way into the cache: reading it now would decode it a second time.
        while (feeder_->covers(next) && !feeder_->wait_idle(FEEDER_WAIT_SLICE)) {
            QMutexLocker lock(&mutex_);
            if (!running_ || pending_frame_ || pending_time_ms_ ||
                state_ != PlaybackState::PLAYING) {
                *abandoned = true;
                return std::nullopt;
            }
        }
        cache_model_->touch(next);
    }
    return reader_->read_frame(next);
}

void PlaybackWorker::_feed_reverse(int next)
{
    if (!feeder_ || cache_model_->capacity <= 0 || next <= 0 || feeder_->busy())
        return;
    // Up to a third of the cache per chunk, started when a third is left ahead. A chunk never
    // takes more room than free slots plus frames already shown, so inserting it does not evict
    // frames still to come (which, being older in the cache than the frames just shown, would go
    // first).
    const int chunk = std::max(1, cache_model_->capacity / 3);
    const int lead = std::max(1, cache_model_->capacity / 3);
    int missing = next - 1;
    while (missing >= 0 && next - missing <= lead && cache_model_->contains(missing))
        --missing;
    if (missing < 0 || next - missing > lead)
        return;
    // A whole keyframe group when there is room for it: each group is then decoded once.
    const auto md = reader_->metadata();
    const int room = cache_model_->room_behind(next);
    const int length = std::min(std::max(chunk, group_length(md.get(), missing)), room);
    if (length < 1)
        return;
    const int first =
        chunk_start(md.get(), cache_model_->missing_run_start(missing, length), missing);
    if (feeder_->request(first, missing))
        for (int n = first; n <= missing; ++n)
            cache_model_->insert(n);
}

// ---------------------------------------------------------------------------------------------
// PlaybackEngine

PlaybackEngine::PlaybackEngine(bool prefer_ffmpeg, QObject *parent)
    : QObject(parent)
    , prefer_ffmpeg_(prefer_ffmpeg && HAS_FFMPEG)
    , reader_(std::make_shared<VideoReader>(0))
    , log_(logging::get_logger(LOGGER_NAME))
{
    qRegisterMetaType<cv::Mat>("cv::Mat");
    qRegisterMetaType<casemire::PlaybackState>("casemire::PlaybackState");
    qRegisterMetaType<casemire::VideoMetadataPtr>("casemire::VideoMetadataPtr");
}

PlaybackEngine::~PlaybackEngine()
{
    cleanup();
    // Threads let go are still ours: most end within a frame, one stuck in a read when its read
    // returns.
    for (auto &r : retired_) {
        if (!r.thread->wait(QDeadlineTimer(THREAD_STOP_TIMEOUT_MS))) {
            log_->warn("Waiting for a playback thread to finish its read");
            r.thread->wait();
        }
    }
    retired_.clear();
}

std::shared_ptr<FrameReader> PlaybackEngine::_make_reader(const std::string &path,
                                                          std::optional<bool> force_ffmpeg)
{
    bool use_ffmpeg = false;
    if (force_ffmpeg == true && HAS_FFMPEG) {
        use_ffmpeg = true;
        log_->info("Using FFmpeg reader (forced)");
    } else if (force_ffmpeg == false) {
        log_->info("Using OpenCV reader (forced)");
    } else if (prefer_ffmpeg_) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // A size that cannot be read abandons both tests.
        if (!ec) {
            if (size > static_cast<std::uintmax_t>(LARGE_FILE_THRESHOLD)) {
                use_ffmpeg = true;
                log_->info("Large file ({:.1f} MB), using FFmpeg reader",
                           static_cast<double>(size) / 1048576.0);
            } else if (ends_with_ci(path, ".mkv")) {
                use_ffmpeg = true;
                log_->info("MKV container, using FFmpeg reader");
            }
        }
    }
    if (reader_factory_) {
        if (auto reader = reader_factory_(use_ffmpeg)) {
            using_ffmpeg_ = use_ffmpeg;
            return reader;
        }
    }
    if (use_ffmpeg) {
        try {
            auto reader = std::make_shared<AVVideoReader>(0);
            using_ffmpeg_ = true;
            return reader;
        } catch (const std::exception &e) {
            log_->warn("FFmpeg reader unavailable ({}), using OpenCV reader", e.what());
        }
    }
    using_ffmpeg_ = false;
    return std::make_shared<VideoReader>(0);
}

void PlaybackEngine::load_video(const std::string &path, std::optional<double> cached_fps,
                                std::optional<int> cached_total_frames,
                                std::optional<double> cached_duration,
                                std::optional<bool> force_ffmpeg)
{
    if (worker_)
        _set_state(PlaybackState::STOPPED);
    _retire_worker();
    reader_ = _make_reader(path, force_ffmpeg);
    loading_ = true;
    loading_path_ = path;
    _start_worker({path, cached_fps, cached_total_frames, cached_duration});
}

void PlaybackEngine::unload_video()
{
    if (worker_ || state_ != PlaybackState::STOPPED)
        _set_state(PlaybackState::STOPPED);
    _retire_worker();
    reader_ = std::make_shared<VideoReader>(0);
    emit video_unloaded();
}

void PlaybackEngine::_close_reader()
{
    try {
        reader_->close();
    } catch (const std::exception &e) {
        log_->error("Error closing video: {}", e.what());
    }
}

bool PlaybackEngine::refresh_reader()
{
    if (loading_ || !reader_->is_open())
        return false;
    try {
        return reader_->refresh();
    } catch (const std::exception &e) {
        log_->error("Failed to reopen video: {}", e.what());
        return false;
    }
}

void PlaybackEngine::cleanup()
{
    loading_ = false;
    if (_stop_worker_thread())
        _close_reader();
    else
        reader_ = std::make_shared<VideoReader>(0);
}

void PlaybackEngine::_start_worker(PlaybackWorker::FileToOpen file)
{
    in_flight_ = std::make_shared<std::atomic<int>>(0);
    auto worker = std::make_unique<PlaybackWorker>(reader_, in_flight_);
    worker->open_on_start(std::move(file));
    // Frame 0 once the file is open, unless a seek given meanwhile replaces it.
    worker->seek_to(0);
    auto thread = std::make_unique<QThread>();
    thread->setObjectName("PlaybackThread");
    worker->moveToThread(thread.get());
    const auto generation = ++generation_;
    auto counter = in_flight_;

    connect(thread.get(), &QThread::started, worker.get(), &PlaybackWorker::run);
    // Queued like the frames, so the owner hears of the file before its first frame.
    connect(
        worker.get(), &PlaybackWorker::opened, this,
        [this, generation](const VideoMetadataPtr &metadata) {
            if (generation == generation_)
                _on_worker_opened(metadata);
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &PlaybackWorker::open_failed, this,
        [this, generation] {
            if (generation == generation_)
                _on_worker_open_failed();
        },
        Qt::QueuedConnection);
    // Queued, so frames reach this thread in emission order. A retired worker's leftovers (its
    // generation is gone) are dropped rather than shown over the next file.
    connect(
        worker.get(), &PlaybackWorker::frame_ready, this,
        [this, generation, counter](int frame_num, const cv::Mat &image) {
            if (generation == generation_)
                _on_worker_frame(frame_num, image);
            counter->fetch_sub(1);
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &PlaybackWorker::playback_finished, this,
        [this, generation] {
            if (generation == generation_)
                _on_worker_finished();
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &PlaybackWorker::state_changed, this,
        [this, generation](int value) {
            if (generation == generation_)
                _on_worker_state(value);
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &PlaybackWorker::error_occurred, this,
        [this, generation](const QString &message) {
            if (generation == generation_)
                emit error_occurred(message);
        },
        Qt::QueuedConnection);

    worker->set_config(config_);
    worker_ = std::move(worker);
    thread_ = std::move(thread);
    thread_->start();
}

void PlaybackEngine::_retire_worker()
{
    ++generation_;
    loading_ = false;
    if (!thread_) {
        worker_.reset();
        return;
    }
    QThread *thread = thread_.get();
    connect(thread, &QThread::finished, this, &PlaybackEngine::_reap_retired_threads,
            Qt::QueuedConnection);
    worker_->shutdown();
    thread_->quit();
    retired_.push_back({std::move(thread_), std::move(worker_)});
    // Normally done within a frame; one that is not within the bound is stuck in a read, and is
    // named in the log like a stop that outlived its bound.
    QTimer::singleShot(THREAD_STOP_TIMEOUT_MS, Qt::PreciseTimer, this,
                       [this, watched = QPointer<QThread>(thread)] {
                           if (watched && !watched->isFinished())
                               log_->warn("Playback thread did not stop gracefully");
                       });
}

bool PlaybackEngine::_stop_worker_thread()
{
    if (!thread_) {
        worker_.reset();
        return true;
    }
    ++generation_;
    worker_->shutdown();
    thread_->quit();
    if (thread_->wait(QDeadlineTimer(THREAD_STOP_TIMEOUT_MS))) {
        worker_.reset();
        thread_.reset();
        return true;
    }

    log_->warn("Playback thread did not stop gracefully");
    // The thread is still inside the reader. It is not ended by force (it may hold the reader's
    // lock) and it is not let go either: the engine keeps owning it and deletes it with its worker
    // once it has finished. The worker keeps the reader alive until then, and the reader closes
    // when that last reference goes.
    QThread *thread = thread_.get();
    retired_.push_back({std::move(thread_), std::move(worker_)});
    connect(thread, &QThread::finished, this, &PlaybackEngine::_reap_retired_threads,
            Qt::QueuedConnection);
    return false;
}

void PlaybackEngine::_reap_retired_threads()
{
    std::erase_if(retired_, [](const RetiredWorker &r) { return r.thread->isFinished(); });
}

void PlaybackEngine::_push_config()
{
    if (worker_)
        worker_->set_config(config_);
}

void PlaybackEngine::_set_state(PlaybackState state)
{
    state_ = state;
    emit state_changed(state);
}

void PlaybackEngine::_on_worker_frame(int frame_num, const cv::Mat &image)
{
    emit frame_ready(frame_num, image);
    // The picture's own presentation time (frame / fps without an index).
    const auto md = metadata();
    if (md && (md->frame_index || md->fps > 0))
        emit position_changed(frame_num, md->frame_to_time(frame_num));
}

void PlaybackEngine::_on_worker_opened(const VideoMetadataPtr &metadata)
{
    loading_ = false;
    emit video_loaded(metadata);
}

void PlaybackEngine::_on_worker_open_failed()
{
    const std::string path = std::exchange(loading_path_, {});
    log_->error("Failed to open video: {}", path);
    // The reader stays (closed), so its kind can still be asked for; its worker goes.
    _retire_worker();
    emit error_occurred(QString::fromStdString("Failed to open video: " + path));
    emit video_load_failed(QString::fromStdString(path));
}

void PlaybackEngine::_on_worker_finished()
{
    _set_state(PlaybackState::PAUSED);
    emit playback_finished();
}

void PlaybackEngine::_on_worker_state(int value)
{
    if (value < static_cast<int>(PlaybackState::STOPPED) ||
        value > static_cast<int>(PlaybackState::LOADING))
        return;
    _set_state(static_cast<PlaybackState>(value));
}

void PlaybackEngine::play()
{
    // While a file loads, its worker starts playing once frame 0 is shown.
    if (!worker_ || (!loading_ && !reader_->is_open()))
        return;
    worker_->play();
    _set_state(PlaybackState::PLAYING);
}

void PlaybackEngine::pause()
{
    if (!worker_)
        return;
    worker_->pause();
    _set_state(PlaybackState::PAUSED);
}

void PlaybackEngine::toggle_play_pause()
{
    if (state_ == PlaybackState::PLAYING)
        pause();
    else
        play();
}

void PlaybackEngine::stop()
{
    if (!worker_)
        return;
    worker_->stop();
    _set_state(PlaybackState::STOPPED);
}

void PlaybackEngine::seek_to_frame(int frame)
{
    if (worker_)
        worker_->seek_to(frame);
}

void PlaybackEngine::seek_to_time(double seconds)
{
    const auto md = metadata();
    if (!md || (!md->frame_index && !(md->fps > 0)))
        return;
    // The picture shown at that time.
    seek_to_frame(md->time_to_frame(seconds));
}

void PlaybackEngine::seek_to_timestamp(double seconds)
{
    if (worker_)
        worker_->seek_to_timestamp(seconds);
}

void PlaybackEngine::seek_relative(int delta_frames)
{
    if (!worker_)
        return;
    // Relative to a seek still waiting to be served, so quick repeated steps add up instead of
    // all landing one frame from where the last decoded frame happened to be.
    long long base = worker_->target_frame();
    const int total = total_frames();
    if (total > 0)
        base = std::clamp<long long>(base, 0, total - 1);
    seek_to_frame(clamp_to_int(base + delta_frames));
}

void PlaybackEngine::step_forward()
{
    if (state_ == PlaybackState::PLAYING)
        pause();
    seek_relative(1);
}

void PlaybackEngine::step_backward()
{
    if (state_ == PlaybackState::PLAYING)
        pause();
    seek_relative(-1);
}

void PlaybackEngine::set_speed(double speed)
{
    if (std::isnan(speed))
        return;
    config_.speed = std::clamp(speed, MIN_SPEED, MAX_SPEED);
    // Above 2x every tick jumps frames at the native tick rate; halves round to the even
    // neighbour (2.5x jumps like 2x, 3.5x like 4x).
    config_.frame_skip =
        config_.speed > 2.0 ? static_cast<int>(std::nearbyint(config_.speed)) - 1 : 0;
    _push_config();
}

void PlaybackEngine::increase_speed()
{
    for (double preset : SPEED_PRESETS) {
        if (preset > config_.speed) {
            set_speed(preset);
            return;
        }
    }
}

void PlaybackEngine::decrease_speed()
{
    for (auto preset = SPEED_PRESETS.rbegin(); preset != SPEED_PRESETS.rend(); ++preset) {
        if (*preset < config_.speed) {
            set_speed(*preset);
            return;
        }
    }
}

void PlaybackEngine::set_reverse(bool reverse)
{
    config_.reverse = reverse;
    // The worker fetches the reverse window (or empties the cache) on its side of the reader.
    _push_config();
}

void PlaybackEngine::toggle_reverse()
{
    set_reverse(!config_.reverse);
}

void PlaybackEngine::set_loop(bool loop)
{
    config_.loop = loop;
    _push_config();
}

std::optional<cv::Mat> PlaybackEngine::get_frame(int frame_num)
{
    if (loading_ || !reader_->is_open())
        return std::nullopt;
    try {
        return reader_->read_frame(frame_num);
    } catch (const std::exception &e) {
        log_->error("Failed to read frame {}: {}", frame_num, e.what());
        return std::nullopt;
    }
}

VideoMetadataPtr PlaybackEngine::metadata() const
{
    // A file being opened has none yet, even once its reader has opened it on the playback
    // thread: the owner hears of it through video_loaded first.
    return !loading_ && reader_->is_open() ? reader_->metadata() : nullptr;
}

int PlaybackEngine::current_frame() const
{
    return worker_ ? worker_->current_frame() : 0;
}

double PlaybackEngine::current_time() const
{
    const auto md = metadata();
    return md && (md->frame_index || md->fps > 0) ? md->frame_to_time(current_frame()) : 0.0;
}

int PlaybackEngine::total_frames() const
{
    const auto md = metadata();
    return md ? md->total_frames : 0;
}

double PlaybackEngine::duration() const
{
    const auto md = metadata();
    return md ? md->duration : 0.0;
}

double PlaybackEngine::fps() const
{
    const auto md = metadata();
    return md ? md->fps : DEFAULT_FPS;
}

} // namespace casemire
