#include "playback/sync_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <QDeadlineTimer>
#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "playback/av_video_reader.h"
#include "playback/playback.h"
#include "playback/playback_engine.h"
#include "utils/logging.h"

namespace casemire {

namespace {

constexpr const char *LOGGER_NAME = "playback.sync_player";
// How long a tile with nothing due sleeps before looking at the clock again (a request wakes it
// at once).
constexpr auto IDLE_WAIT = std::chrono::milliseconds(250);
// How long a tile waits at a time for the interface thread to take its pictures, or for a
// reverse prefetch, before it checks for a newer request.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(2);
// A change is due a hair after the clock reaches it, so the instant computed then is past it.
constexpr double DUE_MARGIN_SECONDS = 50e-6;
constexpr int TICK_MS = 40;

std::shared_ptr<spdlog::logger> logger()
{
    static auto log = logging::get_logger(LOGGER_NAME);
    return log;
}

std::shared_ptr<FrameReader> make_reader()
{
    if (HAS_FFMPEG)
        return std::make_shared<AVVideoReader>(0);
    return std::make_shared<VideoReader>(0);
}

} // namespace

// ---------------------------------------------------------------------------------------------

double SyncClock::now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

SyncClock::State SyncClock::state() const
{
    QMutexLocker lock(&mutex_);
    return state_;
}

std::uint64_t SyncClock::pause_at(double instant)
{
    QMutexLocker lock(&mutex_);
    state_.playing = false;
    state_.anchor_instant = instant;
    state_.anchor_time = now();
    return ++state_.request;
}

std::uint64_t SyncClock::run_from(double instant, double rate)
{
    QMutexLocker lock(&mutex_);
    state_.playing = true;
    state_.anchor_instant = instant;
    state_.anchor_time = now();
    state_.rate = rate;
    return ++state_.request;
}

// ---------------------------------------------------------------------------------------------

// One camera's decoding thread. It follows the common clock: whenever the picture its camera
// shows at the clock's instant differs from the one it last delivered, or a new transport request
// came, it reads that picture and reports it; otherwise it sleeps until its camera's next picture
// is due. Playing backwards, the keyframe group below the one being shown is decoded ahead into
// the reader's cache by a prefetch running beside this thread.
class SyncTileWorker : public QObject
{
    Q_OBJECT

public:
    SyncTileWorker(int tile, int tiles, SyncTimelinePtr timeline, std::shared_ptr<SyncClock> clock,
                   std::shared_ptr<std::atomic<int>> in_flight)
        : tile_(tile)
        , tiles_(tiles)
        , timeline_(std::move(timeline))
        , clock_(std::move(clock))
        , in_flight_(std::move(in_flight))
        , readers_(static_cast<std::size_t>(timeline_->camera(tile).segments.size()))
    {
        prefetch_pool_.setMaxThreadCount(1);
    }

    ~SyncTileWorker() override
    {
        prefetch_.waitForFinished();
        for (auto &reader : readers_)
            if (reader)
                reader->close();
    }

    void wake()
    {
        QMutexLocker lock(&mutex_);
        ++wake_seq_;
        wake_.wakeAll();
    }

    void shutdown()
    {
        QMutexLocker lock(&mutex_);
        shutdown_ = true;
        wake_.wakeAll();
    }

    int delivered() const { return delivered_.load(); }
    void reset_delivered() { delivered_.store(0); }

    void run();

signals:
    void frame_ready(const casemire::TileFrame &frame);

private:
    std::uint64_t wake_seq_snapshot()
    {
        QMutexLocker lock(&mutex_);
        return wake_seq_;
    }
    bool stopping()
    {
        QMutexLocker lock(&mutex_);
        return shutdown_;
    }
    // Sleeps until `deadline` (monotonic seconds) or a wake-up.
    void sleep_until(double deadline, std::uint64_t seen);
    std::shared_ptr<FrameReader> reader_for(int segment);
    std::optional<cv::Mat> read(const TilePicture &picture, bool reverse, std::uint64_t request);
    void prepare_reverse(FrameReader &reader, int segment, int frame, std::uint64_t request);
    bool cached(int segment, int frame) const;

    const int tile_;
    // Cameras sharing the reverse memory budget.
    const int tiles_;
    SyncTimelinePtr timeline_;
    std::shared_ptr<SyncClock> clock_;
    std::shared_ptr<std::atomic<int>> in_flight_;
    std::vector<std::shared_ptr<FrameReader>> readers_;

    QMutex mutex_;
    QWaitCondition wake_;
    std::uint64_t wake_seq_ = 0;
    bool shutdown_ = false;

    std::optional<TilePicture> shown_;
    bool shown_known_ = false;
    std::uint64_t answered_ = 0;
    std::atomic<int> delivered_{0};

    // Reverse playback: the ranges decoded into the reader's cache (newest last) and the prefetch
    // under way, all of segment `cached_segment_`.
    struct Range
    {
        int first = 0;
        int last = 0;
    };
    int cached_segment_ = -1;
    std::vector<Range> ranges_;
    QThreadPool prefetch_pool_;
    QFuture<int> prefetch_;
    Range prefetching_{0, -1};
};

void SyncTileWorker::sleep_until(double deadline, std::uint64_t seen)
{
    QMutexLocker lock(&mutex_);
    if (shutdown_ || wake_seq_ != seen)
        return;
    const double left = deadline - SyncClock::now();
    if (left <= 0)
        return;
    const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::min(left, std::chrono::duration<double>(IDLE_WAIT).count()) * 1e9));
    wake_.wait(&mutex_, QDeadlineTimer(ns, Qt::PreciseTimer));
}

std::shared_ptr<FrameReader> SyncTileWorker::reader_for(int segment)
{
    auto &reader = readers_[static_cast<std::size_t>(segment)];
    if (!reader) {
        const SyncSegment &s = timeline_->camera(tile_).segments[static_cast<std::size_t>(segment)];
        reader = make_reader();
        if (!reader->open(s.path, true)) {
            logger()->warn("Camera {}: cannot open {}", tile_, s.path);
            reader.reset();
            return nullptr;
        }
        // Only the neighbours of the video being shown stay open.
        for (std::size_t i = 0; i < readers_.size(); ++i)
            if (readers_[i] && std::abs(static_cast<int>(i) - segment) > 1) {
                if (cached_segment_ == static_cast<int>(i)) {
                    prefetch_.waitForFinished();
                    ranges_.clear();
                    cached_segment_ = -1;
                }
                readers_[i]->close();
                readers_[i].reset();
            }
    }
    return reader;
}

bool SyncTileWorker::cached(int segment, int frame) const
{
    if (segment != cached_segment_)
        return false;
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [frame](const Range &r) { return frame >= r.first && frame <= r.last; });
}

void SyncTileWorker::prepare_reverse(FrameReader &reader, int segment, int frame,
                                     std::uint64_t request)
{
    const auto md = reader.metadata();
    const FrameIndexPtr index = md ? md->frame_index : nullptr;
    // First picture of the keyframe group holding `n`: decoding starts there.
    const auto group_start = [&](int n) {
        if (index && !index->keyframes.empty())
            return index->keyframes[static_cast<std::size_t>(index->keyframe_at_or_before(n))]
                .picture;
        return std::max(0, n - 29);
    };
    if (segment != cached_segment_) {
        prefetch_.waitForFinished();
        ranges_.clear();
        prefetching_ = {0, -1};
        cached_segment_ = segment;
    }
    // The cameras share one memory budget. Pictures are decoded in runs ("chunks") going down;
    // the cache holds three of them: the one shown, the one below decoded ahead, and the one
    // above, shown last. The cache drops the least recently used pictures first, and the run above
    // was used before the run below was fetched, so fetching the next run drops the run above,
    // never a picture still to be shown.
    const double frame_mb =
        md ? static_cast<double>(md->width) * md->height * 3.0 / 1048576.0 : 0.0;
    const int capacity =
        frame_mb > 0 ? std::max(20, static_cast<int>(SyncPlayer::REVERSE_MEMORY_BUDGET_MB /
                                                     frame_mb / std::max(1, tiles_)))
                     : 100;
    const int chunk = std::max(6, (capacity - 2) / 3);
    if (reader.cache_max_size() < capacity)
        reader.set_cache_max_size(capacity);

    if (prefetch_.isFinished() && prefetching_.last >= 0) {
        ranges_.push_back(prefetching_);
        prefetching_ = {0, -1};
    }
    const auto containing = [&]() -> std::optional<Range> {
        for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it)
            if (frame >= it->first && frame <= it->last)
                return *it;
        return std::nullopt;
    };
    std::optional<Range> here = containing();
    if (!here) {
        if (!prefetch_.isFinished() && frame >= prefetching_.first &&
            frame <= prefetching_.last) {
            // On its way into the cache: wait for it rather than decode it twice.
            while (!prefetch_.isFinished()) {
                if (stopping() || clock_->state().request != request)
                    return;
                sleep_until(SyncClock::now() +
                                std::chrono::duration<double>(WAIT_SLICE).count(),
                            wake_seq_snapshot());
            }
            ranges_.push_back(prefetching_);
            here = prefetching_;
            prefetching_ = {0, -1};
        } else {
            prefetch_.waitForFinished();
            if (prefetching_.last >= 0)
                ranges_.push_back(prefetching_);
            prefetching_ = {0, -1};
            const Range run{std::max(group_start(frame), frame - chunk + 1), frame};
            reader.prefetch_frames(run.last, run.first);
            ranges_.push_back(run);
            here = run;
        }
    }
    while (ranges_.size() > 3)
        ranges_.erase(ranges_.begin());

    // The run below, decoded ahead while this one is shown.
    const int below_last = here->first - 1;
    if (below_last >= 0 && prefetch_.isFinished() && !cached(segment, below_last)) {
        const Range below{std::max(group_start(below_last), below_last - chunk + 1), below_last};
        prefetching_ = below;
        auto target = readers_[static_cast<std::size_t>(segment)];
        prefetch_ = QtConcurrent::run(&prefetch_pool_, [target, below] {
            try {
                return target->prefetch_frames(below.last, below.first);
            } catch (const std::exception &e) {
                logger()->error("Reverse prefetch failed: {}", e.what());
                return 0;
            }
        });
    }
}

std::optional<cv::Mat> SyncTileWorker::read(const TilePicture &picture, bool reverse,
                                            std::uint64_t request)
{
    auto reader = reader_for(picture.segment);
    if (!reader)
        return std::nullopt;
    if (reverse)
        prepare_reverse(*reader, picture.segment, picture.frame, request);
    return reader->read_frame(picture.frame);
}

void SyncTileWorker::run()
{
    logger()->debug("Camera {} thread started", tile_);
    std::uint64_t seen = 0;
    for (;;) {
        {
            QMutexLocker lock(&mutex_);
            if (shutdown_)
                break;
            seen = wake_seq_;
        }
        const SyncClock::State state = clock_->state();
        if (in_flight_->load() >= SyncPlayer::MAX_FRAMES_IN_FLIGHT) {
            // The interface thread has not taken the last pictures: hold back.
            sleep_until(SyncClock::now() + std::chrono::duration<double>(WAIT_SLICE).count(),
                        seen);
            continue;
        }
        const double instant = state.instant_at(SyncClock::now());
        const std::optional<TilePicture> picture = timeline_->picture_at(tile_, instant);
        const bool changed = !shown_known_ || picture.has_value() != shown_.has_value() ||
                             (picture && *picture != *shown_);
        if (changed || state.request != answered_) {
            TileFrame frame{tile_, state.request, instant, picture, {}};
            if (picture && changed) {
                try {
                    // Going down within a video (playing backwards, or a step back) reads
                    // from the runs decoded into the cache.
                    const bool backwards = shown_ && shown_->segment == picture->segment &&
                                           picture->frame < shown_->frame;
                    auto image = read(*picture, backwards, state.request);
                    if (!image || image->empty()) {
                        logger()->warn("Camera {}: failed to read frame {} of {}", tile_,
                                       picture->frame,
                                       timeline_->camera(tile_)
                                           .segments[static_cast<std::size_t>(picture->segment)]
                                           .path);
                        frame.picture.reset();
                    } else {
                        frame.image = std::move(*image);
                    }
                } catch (const std::exception &e) {
                    logger()->error("Camera {}: read failed: {}", tile_, e.what());
                    frame.picture.reset();
                }
            }
            shown_ = frame.picture;
            shown_known_ = true;
            answered_ = state.request;
            if (state.playing && !frame.image.empty())
                delivered_.fetch_add(1);
            in_flight_->fetch_add(1);
            emit frame_ready(frame);
            continue;
        }
        if (!state.playing) {
            sleep_until(SyncClock::now() + std::chrono::duration<double>(IDLE_WAIT).count(), seen);
            continue;
        }
        const auto due = state.rate > 0 ? timeline_->next_change(tile_, instant)
                                        : timeline_->previous_change(tile_, instant);
        const double deadline =
            due ? state.time_of(*due) + DUE_MARGIN_SECONDS
                : SyncClock::now() + std::chrono::duration<double>(IDLE_WAIT).count();
        sleep_until(deadline, seen);
    }
    logger()->debug("Camera {} thread stopped", tile_);
}

// ---------------------------------------------------------------------------------------------

SyncPlayer::SyncPlayer(QObject *parent)
    : QObject(parent)
    , clock_(std::make_shared<SyncClock>())
    , tick_(new QTimer(this))
{
    qRegisterMetaType<casemire::TileFrame>();
    tick_->setInterval(TICK_MS);
    connect(tick_, &QTimer::timeout, this, &SyncPlayer::_on_tick);
}

SyncPlayer::~SyncPlayer()
{
    _stop_tiles();
}

void SyncPlayer::load(SyncTimelinePtr timeline, std::optional<double> instant)
{
    _stop_tiles();
    tick_->stop();
    timeline_ = std::move(timeline);
    if (!timeline_)
        return;
    const double start = std::clamp(instant.value_or(timeline_->first_instant()),
                                    timeline_->first_instant(), timeline_->last_instant());
    clock_->pause_at(start);
    const int count = std::min(timeline_->camera_count(), MAX_TILES);
    for (int i = 0; i < count; ++i) {
        Tile tile;
        tile.in_flight = std::make_shared<std::atomic<int>>(0);
        tile.worker = std::make_unique<SyncTileWorker>(i, count, timeline_, clock_, tile.in_flight);
        tile.thread = std::make_unique<QThread>();
        tile.thread->setObjectName(QStringLiteral("SyncTile%1").arg(i));
        tile.worker->moveToThread(tile.thread.get());
        connect(tile.thread.get(), &QThread::started, tile.worker.get(), &SyncTileWorker::run);
        auto counter = tile.in_flight;
        connect(
            tile.worker.get(), &SyncTileWorker::frame_ready, this,
            [this, counter](const TileFrame &frame) {
                counter->fetch_sub(1);
                emit tile_frame(frame);
            },
            Qt::QueuedConnection);
        tile.thread->start();
        tiles_.push_back(std::move(tile));
    }
    _announce();
}

void SyncPlayer::unload()
{
    tick_->stop();
    _stop_tiles();
    timeline_.reset();
}

void SyncPlayer::_stop_tiles()
{
    for (Tile &tile : tiles_)
        tile.worker->shutdown();
    for (Tile &tile : tiles_) {
        tile.thread->quit();
        if (!tile.thread->wait(QDeadlineTimer(THREAD_STOP_TIMEOUT_MS))) {
            // Inside one picture's decode; it ends with that picture.
            logger()->warn("Sync tile thread {} did not stop gracefully",
                           tile.thread->objectName().toStdString());
            tile.thread->wait(QDeadlineTimer(10 * THREAD_STOP_TIMEOUT_MS));
        }
    }
    tiles_.clear();
}

void SyncPlayer::_wake_tiles()
{
    for (Tile &tile : tiles_)
        tile.worker->wake();
}

void SyncPlayer::_announce()
{
    _wake_tiles();
    const bool playing = is_playing();
    emit instant_changed(instant());
    if (playing != was_playing_) {
        was_playing_ = playing;
        emit playing_changed(playing);
    }
}

void SyncPlayer::play()
{
    if (!timeline_ || timeline_->empty())
        return;
    double from = instant();
    // At an end, play starts over from the other end.
    if (!reverse_ && from >= timeline_->last_instant())
        from = timeline_->first_instant();
    else if (reverse_ && from <= timeline_->first_instant())
        from = timeline_->last_instant();
    for (Tile &tile : tiles_)
        tile.worker->reset_delivered();
    clock_->run_from(from, reverse_ ? -speed_ : speed_);
    tick_->start();
    _announce();
}

void SyncPlayer::pause()
{
    if (!is_playing())
        return;
    tick_->stop();
    clock_->pause_at(instant());
    _announce();
}

void SyncPlayer::toggle_play_pause()
{
    if (is_playing())
        pause();
    else
        play();
}

void SyncPlayer::seek(double instant)
{
    if (!timeline_)
        return;
    tick_->stop();
    clock_->pause_at(std::clamp(instant, timeline_->first_instant(), timeline_->last_instant()));
    _announce();
}

void SyncPlayer::step_forward()
{
    if (!timeline_)
        return;
    const double now = instant();
    if (const auto next = timeline_->next_instant(now))
        seek(*next);
    else
        seek(now);
}

void SyncPlayer::step_backward()
{
    if (!timeline_)
        return;
    const double now = instant();
    if (const auto previous = timeline_->previous_instant(now))
        seek(*previous);
    else
        seek(now);
}

void SyncPlayer::set_speed(double speed)
{
    speed_ = std::clamp(std::isfinite(speed) ? speed : 1.0, PlaybackEngine::MIN_SPEED,
                        PlaybackEngine::MAX_SPEED);
    if (is_playing()) {
        clock_->run_from(instant(), reverse_ ? -speed_ : speed_);
        _announce();
    }
}

void SyncPlayer::set_reverse(bool reverse)
{
    reverse_ = reverse;
    if (is_playing()) {
        clock_->run_from(instant(), reverse_ ? -speed_ : speed_);
        _announce();
    }
}

bool SyncPlayer::is_playing() const
{
    return clock_->state().playing;
}

double SyncPlayer::instant() const
{
    return clock_->state().instant_at(SyncClock::now());
}

std::uint64_t SyncPlayer::request() const
{
    return clock_->state().request;
}

std::vector<int> SyncPlayer::delivered_counts() const
{
    std::vector<int> out;
    for (const Tile &tile : tiles_)
        out.push_back(tile.worker->delivered());
    return out;
}

void SyncPlayer::_on_tick()
{
    if (!timeline_ || !is_playing()) {
        tick_->stop();
        return;
    }
    const double now = instant();
    if (!reverse_ && now >= timeline_->end_instant()) {
        tick_->stop();
        clock_->pause_at(timeline_->last_instant());
        _announce();
        emit finished();
        return;
    }
    if (reverse_ && now <= timeline_->first_instant()) {
        tick_->stop();
        clock_->pause_at(timeline_->first_instant());
        _announce();
        emit finished();
        return;
    }
    emit instant_changed(now);
}

} // namespace casemire

#include "sync_player.moc"
