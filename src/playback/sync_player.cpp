#include "playback/sync_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QDeadlineTimer>
#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "playback/frame_index.h"
#include "playback/media_decoder.h"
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
// A camera that goes back by at most this many pictures while paused is stepping, and reads the
// pictures decoded ahead for going backwards.
constexpr int MAX_STEP_BACK_PICTURES = 2;
// How long a camera stays paused before it decodes the pictures below the one shown.
constexpr double WARM_UP_DELAY_SECONDS = 0.5;
// Share of the memory budget of going backwards that the pictures a seek passed may take, for all
// cameras together (they are held as decoded, before conversion, and converted into the cache
// when they are needed, which frees them).
constexpr int PASSED_BUDGET_SHARE = 4;

std::shared_ptr<spdlog::logger> logger()
{
    static auto log = logging::get_logger(LOGGER_NAME);
    return log;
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
// is due. Pictures are decoded through the media layer straight to the size the tiles show them
// at (a tile never needs the full 1080p picture, and converting it would cost more than decoding).
// Going backwards, runs of pictures are decoded into a cache of the camera's own, the run below the
// one shown decoded ahead beside this thread.
class SyncTileWorker : public QObject
{
    Q_OBJECT

public:
    SyncTileWorker(int tile, int tiles, SyncTimelinePtr timeline, std::shared_ptr<SyncClock> clock,
                   std::shared_ptr<std::atomic<int>> in_flight, cv::Size picture_size)
        : tile_(tile)
        , tiles_(tiles)
        , timeline_(std::move(timeline))
        , clock_(std::move(clock))
        , in_flight_(std::move(in_flight))
        , picture_size_(picture_size)
        , cache_(std::make_shared<PictureCache>())
    {
        prefetch_pool_.setMaxThreadCount(1);
    }

    ~SyncTileWorker() override
    {
        cache_->stop.store(true);
        prefetch_.waitForFinished();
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
        cache_->stop.store(true);
        wake_.wakeAll();
    }

    int delivered() const { return delivered_.load(); }
    void reset_delivered() { delivered_.store(0); }
    // The pictures the backwards cache holds now.
    int cached_pictures() const
    {
        std::lock_guard lock(cache_->mutex);
        return static_cast<int>(cache_->pictures.size());
    }

    void run();

signals:
    void frame_ready(const casemire::TileFrame &frame);

private:
    // Pictures of one video decoded for going backwards, filled by this thread and the prefetch.
    struct PictureCache
    {
        mutable std::mutex mutex;
        int segment = -1;
        std::map<int, cv::Mat> pictures;
        std::atomic<bool> stop{false};
    };
    // The decoded pictures the last seek of this camera passed on its way to its target (its run-up
    // from the keyframe), held by reference, unconverted, the newest kept within a budget. Playing
    // or stepping backwards right after a seek converts these instead of decoding their keyframe
    // group a second time, which is what made the first backward pictures late.
    struct PassedPictures
    {
        mutable std::mutex mutex;
        int segment = -1;
        struct Held
        {
            media::FramePtr frame;
            std::size_t bytes = 0;
        };
        std::map<int, Held> frames;
        std::size_t bytes = 0;
        int rotation = 0;
        cv::Size size;
    };
    struct Range
    {
        int first = 0;
        int last = -1;
    };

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
    const SyncSegment &segment(int s) const
    {
        return timeline_->camera(tile_).segments[static_cast<std::size_t>(s)];
    }
    // A decoder of segment `s` at the tiles' size, positioned at its first picture.
    std::unique_ptr<media::SequentialDecoder> open_decoder(int s, cv::Size *size = nullptr) const;
    std::optional<cv::Mat> read(const TilePicture &picture, bool backwards, std::uint64_t request);
    std::optional<cv::Mat> read_forward(const TilePicture &picture);
    // Decodes the next picture after `shown` (and those already ahead) into ready_.
    void decode_next(const TilePicture &shown);
    std::optional<cv::Mat> read_backwards(const TilePicture &picture, std::uint64_t request);
    // Starts decoding the run below `picture` into the cache, unless it is there or under way.
    void warm_up_backwards(const TilePicture &picture);
    void _decode_ahead(const TilePicture &picture, int cap, int run_length);
    std::optional<cv::Mat> cached(int s, int frame) const;
    // How many pictures the cache keeps, and the length of one run.
    int capacity() const;
    int group_start(int s, int frame) const;
    // Decodes `run` of segment `s` into `cache` with `decoder` (opened when null).
    static void decode_run(const SyncTileWorker &self, media::SequentialDecoder *decoder,
                           PictureCache &cache, int s, Range run, int keep_near, int capacity);
    // Puts picture `frame` of segment `s` into `cache`, dropping the pictures farthest from
    // `keep_near` beyond `capacity`. False when the cache has moved to another segment.
    static bool store(PictureCache &cache, int s, int frame, cv::Mat image, int keep_near,
                      int capacity);
    // Keeps a reference to the picture the forward decoder holds now as one a seek passed.
    void keep_passed(int s, int frame);
    void forget_passed();
    // Picture `frame` of segment `s` converted from the pictures a seek passed (which lets it go),
    // or absent when it is not among them.
    static std::optional<cv::Mat> take_passed(PassedPictures &passed, int s, int frame,
                                              media::PictureConverter &converter);
    std::size_t passed_budget_bytes() const;

    const int tile_;
    // Cameras sharing the memory budget of going backwards.
    const int tiles_;
    SyncTimelinePtr timeline_;
    std::shared_ptr<SyncClock> clock_;
    std::shared_ptr<std::atomic<int>> in_flight_;
    const cv::Size picture_size_;

    QMutex mutex_;
    QWaitCondition wake_;
    std::uint64_t wake_seq_ = 0;
    bool shutdown_ = false;

    std::optional<TilePicture> shown_;
    bool shown_known_ = false;
    std::uint64_t answered_ = 0;
    // When the last picture was reported (monotonic seconds).
    double answered_at_ = 0.0;
    // The picture shown when the pictures below it were last decoded ahead.
    std::optional<TilePicture> warmed_for_;
    std::atomic<int> delivered_{0};

    // Forward decoding: the decoder of `decoder_segment_` and the picture its next() gives.
    std::unique_ptr<media::SequentialDecoder> decoder_;
    int decoder_segment_ = -1;
    int decoder_next_ = -1;
    // The size that decoder converts to ((0, 0): the picture's own).
    cv::Size converted_size_;

    // The pictures after the one shown, decoded ahead while playing forwards.
    static constexpr int DECODE_AHEAD = 3;
    std::deque<std::pair<TilePicture, cv::Mat>> ready_;

    std::shared_ptr<PictureCache> cache_;
    std::shared_ptr<PassedPictures> passed_ = std::make_shared<PassedPictures>();
    // Whether the clock plays forwards at the read under way (set by the loop before it reads).
    bool playing_forwards_ = false;
    // Converts passed pictures on this thread (the prefetch has one of its own).
    media::PictureConverter passed_converter_;
    QThreadPool prefetch_pool_;
    QFuture<void> prefetch_;
    Range prefetching_;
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

std::unique_ptr<media::SequentialDecoder> SyncTileWorker::open_decoder(int s, cv::Size *size) const
{
    const SyncSegment &seg = segment(s);
    auto decoder = std::make_unique<media::SequentialDecoder>();
    media::SequentialDecoder::Options options;
    options.index = seg.index ? seg.index : frame_index_for(seg.path).index;
    // The cameras decode side by side: each takes its share of the cores rather than all of
    // them, so their threads do not crowd each other out.
    options.decoder.thread_count = std::max(1, av_cpu_count() / std::max(1, tiles_));
    if (!options.index || !decoder->open(seg.path, options).empty()) {
        logger()->warn("Camera {}: cannot open {}", tile_, seg.path);
        return nullptr;
    }
    // Straight to the tiles' size, the picture's shape kept; never larger than the picture.
    const media::StreamInfo info = decoder->info();
    if (picture_size_.width > 0 && picture_size_.height > 0 && info.width > 0 && info.height > 0) {
        const double scale = std::min({1.0, static_cast<double>(picture_size_.width) / info.width,
                                       static_cast<double>(picture_size_.height) / info.height});
        const cv::Size fitted(std::max(2, static_cast<int>(std::lround(info.width * scale)) & ~1),
                              std::max(2, static_cast<int>(std::lround(info.height * scale)) & ~1));
        if (fitted != cv::Size(info.width, info.height)) {
            decoder->close();
            options.size = fitted;
            if (!decoder->open(seg.path, options).empty())
                return nullptr;
        }
    }
    if (size)
        *size = options.size;
    return decoder;
}

std::optional<cv::Mat> SyncTileWorker::cached(int s, int frame) const
{
    std::lock_guard lock(cache_->mutex);
    if (cache_->segment != s)
        return std::nullopt;
    const auto it = cache_->pictures.find(frame);
    if (it == cache_->pictures.end())
        return std::nullopt;
    return it->second;
}

int SyncTileWorker::capacity() const
{
    const double picture_mb = static_cast<double>(std::max(1, picture_size_.width)) *
                              std::max(1, picture_size_.height) * 3.0 / 1048576.0;
    // The budget less the share the pictures a seek passed may hold: together they keep to it.
    const double budget_mb = SyncPlayer::REVERSE_MEMORY_BUDGET_MB -
                             double(SyncPlayer::REVERSE_MEMORY_BUDGET_MB) / PASSED_BUDGET_SHARE;
    return std::max(24, static_cast<int>(budget_mb / picture_mb / std::max(1, tiles_)));
}

int SyncTileWorker::group_start(int s, int frame) const
{
    const SyncSegment &seg = segment(s);
    const FrameIndexPtr index = seg.index ? seg.index : frame_index_for(seg.path).index;
    if (index && !index->keyframes.empty())
        return index->keyframes[static_cast<std::size_t>(index->keyframe_at_or_before(frame))]
            .picture;
    return std::max(0, frame - 29);
}

void SyncTileWorker::decode_run(const SyncTileWorker &self, media::SequentialDecoder *decoder,
                                PictureCache &cache, int s, Range run, int keep_near, int capacity)
{
    std::unique_ptr<media::SequentialDecoder> own;
    if (!decoder) {
        own = self.open_decoder(s);
        decoder = own.get();
    }
    // A decoder that decoded before stands anywhere: it seeks, to the first picture too.
    if (!decoder || ((run.first > 0 || !own) && !decoder->seek(run.first)))
        return;
    for (int n = run.first; n <= run.last && !cache.stop.load(); ++n) {
        auto picture = decoder->next();
        if (!picture ||
            !store(cache, s, picture->number, std::move(picture->image), keep_near, capacity))
            return;
    }
}

bool SyncTileWorker::store(PictureCache &cache, int s, int frame, cv::Mat image, int keep_near,
                           int capacity)
{
    std::lock_guard lock(cache.mutex);
    if (cache.segment != s)
        return false;
    cache.pictures[frame] = std::move(image);
    // Over capacity, the pictures farthest from the one being shown go first: those above it,
    // already shown, before those below, still to come.
    while (static_cast<int>(cache.pictures.size()) > capacity) {
        auto lowest = cache.pictures.begin();
        auto highest = std::prev(cache.pictures.end());
        if (keep_near - lowest->first > highest->first - keep_near)
            cache.pictures.erase(lowest);
        else
            cache.pictures.erase(highest);
    }
    return true;
}

std::size_t SyncTileWorker::passed_budget_bytes() const
{
    return static_cast<std::size_t>(SyncPlayer::REVERSE_MEMORY_BUDGET_MB) * 1048576u /
           PASSED_BUDGET_SHARE / static_cast<std::size_t>(std::max(1, tiles_));
}

void SyncTileWorker::keep_passed(int s, int frame)
{
    media::FramePtr ref = decoder_->current_frame_ref();
    if (!ref)
        return;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(ref->format), ref->width,
                                              ref->height, 1);
    const std::size_t bytes = static_cast<std::size_t>(std::max(size, 1));
    const std::size_t budget = passed_budget_bytes();
    std::lock_guard lock(passed_->mutex);
    if (passed_->segment != s) {
        passed_->frames.clear();
        passed_->bytes = 0;
        passed_->segment = s;
    }
    passed_->rotation = decoder_->info().rotation;
    passed_->size = converted_size_;
    if (!passed_->frames.emplace(frame, PassedPictures::Held{std::move(ref), bytes}).second)
        return;
    passed_->bytes += bytes;
    // The newest are the ones just below the target, shown first going backwards.
    while (passed_->bytes > budget && passed_->frames.size() > 1) {
        auto oldest = passed_->frames.begin();
        passed_->bytes -= oldest->second.bytes;
        passed_->frames.erase(oldest);
    }
}

void SyncTileWorker::forget_passed()
{
    std::lock_guard lock(passed_->mutex);
    passed_->frames.clear();
    passed_->bytes = 0;
}

std::optional<cv::Mat> SyncTileWorker::take_passed(PassedPictures &passed, int s, int frame,
                                                   media::PictureConverter &converter)
{
    media::FramePtr ref;
    int rotation = 0;
    cv::Size size;
    {
        std::lock_guard lock(passed.mutex);
        if (passed.segment != s)
            return std::nullopt;
        const auto it = passed.frames.find(frame);
        if (it == passed.frames.end())
            return std::nullopt;
        ref = std::move(it->second.frame);
        passed.bytes -= it->second.bytes;
        passed.frames.erase(it);
        rotation = passed.rotation;
        size = passed.size;
    }
    cv::Mat image;
    if (!converter.convert(ref.get(), image, rotation, size))
        return std::nullopt;
    return image;
}

std::optional<cv::Mat> SyncTileWorker::read_forward(const TilePicture &picture)
{
    if (auto hit = cached(picture.segment, picture.frame))
        return hit;
    // Decoding on from where the decoder stands beats a seek for a short way forward (a
    // keyframe group, about); beyond that, or backwards, it seeks.
    constexpr int DECODE_ON_LIMIT = 90;
    // A seek (or a decoder opened afresh) runs up to its target from a keyframe, and a jump
    // forward while paused decodes on to it: the pictures passed are kept for going backwards
    // from the target. Catching up while playing forwards keeps none.
    bool run_up = false;
    if (decoder_segment_ != picture.segment || !decoder_) {
        decoder_ = open_decoder(picture.segment, &converted_size_);
        decoder_segment_ = picture.segment;
        decoder_next_ = 0;
        run_up = true;
        if (!decoder_)
            return std::nullopt;
    }
    if (picture.frame < decoder_next_ || picture.frame - decoder_next_ > DECODE_ON_LIMIT) {
        if (!decoder_->seek(picture.frame)) {
            decoder_.reset();
            return std::nullopt;
        }
        decoder_next_ = picture.frame;
        run_up = true;
    }
    if (run_up)
        forget_passed();
    const bool keep = run_up || !playing_forwards_;
    // Pictures passed over on the way (a camera that fell behind catches up) are not converted.
    while (true) {
        auto decoded = decoder_->next_unconverted();
        if (!decoded) {
            decoder_.reset();
            return std::nullopt;
        }
        decoder_next_ = decoded->number + 1;
        if (decoded->number < picture.frame) {
            if (keep)
                keep_passed(picture.segment, decoded->number);
            continue;
        }
        cv::Mat image;
        if (decoded->number != picture.frame || !decoder_->convert_current(image, converted_size_))
            return std::nullopt;
        return image;
    }
}

std::optional<cv::Mat> SyncTileWorker::read_backwards(const TilePicture &picture,
                                                      std::uint64_t request)
{
    const int s = picture.segment;
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->segment != s) {
            cache_->stop.store(true);
            prefetch_.waitForFinished();
            cache_->stop.store(false);
            cache_->segment = s;
            cache_->pictures.clear();
            prefetching_ = {};
        }
    }
    // Three runs fit: the one shown, the one below decoded ahead, and room for the one above.
    const int cap = capacity();
    const int run_length = std::max(8, (cap - 2) / 3);
    auto hit = cached(s, picture.frame);
    if (!hit) {
        if (!prefetch_.isFinished() && picture.frame >= prefetching_.first &&
            picture.frame <= prefetching_.last) {
            // On its way into the cache: wait for it rather than decode it twice.
            while (!prefetch_.isFinished() && !(hit = cached(s, picture.frame))) {
                if (stopping() || clock_->state().request != request)
                    return std::nullopt;
                sleep_until(SyncClock::now() + std::chrono::duration<double>(WAIT_SLICE).count(),
                            wake_seq_snapshot());
            }
            hit = cached(s, picture.frame);
        }
        if (!hit)
            if (auto image = take_passed(*passed_, s, picture.frame, passed_converter_))
                if (store(*cache_, s, picture.frame, *image, picture.frame, cap))
                    hit = std::move(image);
        if (!hit) {
            // Decoded here, with this thread's decoder, which is left past the run. A whole run:
            // a shorter one would leave the run below too little time to be decoded ahead.
            const Range run{std::max(group_start(s, picture.frame), picture.frame - run_length + 1),
                            picture.frame};
            if (decoder_segment_ != s || !decoder_) {
                decoder_ = open_decoder(s, &converted_size_);
                decoder_segment_ = s;
            }
            decode_run(*this, decoder_.get(), *cache_, s, run, picture.frame, cap);
            // Where the run left the decoder is not known: the next forward read seeks.
            decoder_next_ = std::numeric_limits<int>::max();
            hit = cached(s, picture.frame);
        }
    }
    _decode_ahead(picture, cap, run_length);
    return hit;
}

void SyncTileWorker::warm_up_backwards(const TilePicture &picture)
{
    if (!prefetch_.isFinished())
        return;
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->segment != picture.segment) {
            cache_->segment = picture.segment;
            cache_->pictures.clear();
            prefetching_ = {};
        }
    }
    const int cap = capacity();
    _decode_ahead(picture, cap, std::max(8, (cap - 2) / 3));
}

void SyncTileWorker::_decode_ahead(const TilePicture &picture, int cap, int run_length)
{
    const int s = picture.segment;
    // The run below the lowest picture of the run being shown, decoded ahead.
    int lowest = picture.frame;
    {
        std::lock_guard lock(cache_->mutex);
        while (lowest > 0 && cache_->pictures.count(lowest - 1))
            --lowest;
    }
    if (lowest > 0 && prefetch_.isFinished() && picture.frame - lowest < run_length) {
        const Range below{std::max(group_start(s, lowest - 1), lowest - run_length), lowest - 1};
        prefetching_ = below;
        const int keep_near = picture.frame;
        auto cache = cache_;
        auto passed = passed_;
        prefetch_ =
            QtConcurrent::run(&prefetch_pool_, [this, cache, passed, s, below, keep_near, cap] {
                try {
                    // The top of the run from the pictures the last seek passed, nearest first;
                    // only what lies below them is decoded.
                    media::PictureConverter converter;
                    int top = below.last;
                    for (; top >= below.first && !cache->stop.load(); --top) {
                        auto image = take_passed(*passed, s, top, converter);
                        if (!image || !store(*cache, s, top, std::move(*image), keep_near, cap))
                            break;
                    }
                    if (top >= below.first && !cache->stop.load())
                        decode_run(*this, nullptr, *cache, s, {below.first, top}, keep_near, cap);
                } catch (const std::exception &e) {
                    logger()->error("Camera {}: decoding ahead failed: {}", tile_, e.what());
                }
            });
    }
}

std::optional<cv::Mat> SyncTileWorker::read(const TilePicture &picture, bool backwards,
                                            std::uint64_t request)
{
    while (!ready_.empty() && ready_.front().first != picture &&
           !(ready_.front().first.segment == picture.segment &&
             ready_.front().first.frame > picture.frame))
        ready_.pop_front();
    if (!ready_.empty() && ready_.front().first == picture) {
        cv::Mat image = std::move(ready_.front().second);
        ready_.pop_front();
        return image;
    }
    ready_.clear();
    return backwards ? read_backwards(picture, request) : read_forward(picture);
}

void SyncTileWorker::decode_next(const TilePicture &shown)
{
    const TilePicture &last = ready_.empty() ? shown : ready_.back().first;
    const SyncSegment &seg = segment(last.segment);
    const int n = last.frame + 1;
    if (static_cast<int>(ready_.size()) >= DECODE_AHEAD || n >= seg.count())
        return;
    const TilePicture next{last.segment, n, seg.times[static_cast<std::size_t>(n)], seg.wall_of(n)};
    if (auto image = read_forward(next))
        ready_.emplace_back(next, std::move(*image));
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
            sleep_until(SyncClock::now() + std::chrono::duration<double>(WAIT_SLICE).count(), seen);
            continue;
        }
        if (state.playing && state.rate > 0 && !prefetch_.isFinished()) {
            // Playing forwards: pictures decoded ahead for going back would only take cores from
            // the pictures now due.
            cache_->stop.store(true);
            prefetch_.waitForFinished();
            cache_->stop.store(false);
        }
        const double instant = state.instant_at(SyncClock::now());
        const std::optional<TilePicture> picture = timeline_->picture_at(tile_, instant);
        const bool changed = !shown_known_ || picture.has_value() != shown_.has_value() ||
                             (picture && *picture != *shown_);
        if (changed || state.request != answered_) {
            if (state.playing && picture && shown_ && picture->segment == shown_->segment &&
                std::abs(picture->frame - shown_->frame) > 1)
                logger()->debug("Camera {}: passed over {} pictures at {} (late by {:.1f} ms)",
                                tile_, std::abs(picture->frame - shown_->frame) - 1, picture->frame,
                                (instant - picture->wall_ms) / std::abs(state.rate));
            TileFrame frame{tile_, state.request, instant, picture, {}};
            if (picture && changed) {
                try {
                    // Going down within a video, playing backwards or by a step back, reads
                    // from the runs decoded into the cache; a seek further back decodes just
                    // the picture asked for.
                    const bool backwards =
                        shown_ && shown_->segment == picture->segment &&
                        picture->frame < shown_->frame &&
                        ((state.playing && state.rate < 0) ||
                         shown_->frame - picture->frame <= MAX_STEP_BACK_PICTURES);
                    playing_forwards_ = state.playing && state.rate > 0;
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
            answered_at_ = SyncClock::now();
            if (state.playing && !frame.image.empty())
                delivered_.fetch_add(1);
            in_flight_->fetch_add(1);
            emit frame_ready(frame);
            continue;
        }
        if (!state.playing) {
            // Paused for a moment (not between the steps and seeks of a scrub, nor just before
            // play): the pictures just below the one shown are decoded ahead, so a step back or
            // playing backwards starts from them.
            const double now = SyncClock::now();
            const double warm_at = answered_at_ + WARM_UP_DELAY_SECONDS;
            if (now >= warm_at) {
                // Once for each picture shown: a picture that cannot be decoded is not tried
                // again and again.
                if (shown_ && shown_->frame > 0 && warmed_for_ != shown_ &&
                    !cached(shown_->segment, shown_->frame - 1)) {
                    warmed_for_ = shown_;
                    warm_up_backwards(*shown_);
                }
                sleep_until(now + std::chrono::duration<double>(IDLE_WAIT).count(), seen);
            } else {
                sleep_until(warm_at, seen);
            }
            continue;
        }
        // Playing forwards, the next pictures are decoded now and held until they are due, so a
        // late turn of this thread or a slow picture (a keyframe) does not make one miss its
        // time. A request stops it at once. Above 2x most pictures are passed over: converting
        // them ahead would be wasted.
        playing_forwards_ = state.rate > 0;
        if (state.rate > 0 && state.rate <= 2.0 && shown_)
            for (int i = 0; i < DECODE_AHEAD && wake_seq_snapshot() == seen && !stopping(); ++i)
                decode_next(*shown_);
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
    // A thread still inside a decode ends with that picture; it is waited for, never let go.
    for (Tile &tile : retired_)
        tile.thread->wait();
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
        tile.worker = std::make_unique<SyncTileWorker>(i, count, timeline_, clock_, tile.in_flight,
                                                       picture_size_);
        tile.thread = std::make_unique<QThread>();
        tile.thread->setObjectName(QStringLiteral("SyncTile%1").arg(i));
        tile.worker->moveToThread(tile.thread.get());
        connect(tile.thread.get(), &QThread::started, tile.worker.get(), &SyncTileWorker::run);
        auto counter = tile.in_flight;
        const std::uint64_t generation = generation_;
        connect(
            tile.worker.get(), &SyncTileWorker::frame_ready, this,
            [this, counter, generation](const TileFrame &frame) {
                counter->fetch_sub(1);
                if (generation == generation_)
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
    // Pictures the old threads have queued are dropped on arrival.
    ++generation_;
    for (Tile &tile : tiles_)
        tile.worker->shutdown();
    for (Tile &tile : tiles_) {
        tile.thread->quit();
        if (!tile.thread->wait(QDeadlineTimer(THREAD_STOP_TIMEOUT_MS))) {
            // Inside one picture's decode. The thread is not ended by force and not let go: it is
            // kept, with its worker, until it has finished.
            logger()->warn("Sync tile thread {} did not stop gracefully",
                           tile.thread->objectName().toStdString());
            retired_.push_back(std::move(tile));
        }
    }
    const bool had_tiles = !tiles_.empty();
    tiles_.clear();
    std::erase_if(retired_, [](const Tile &t) { return t.thread->isFinished(); });
#if defined(__GLIBC__)
    // The pictures kept for going backwards were freed into the threads' arenas; without this the
    // process would go on holding their memory after the review closed.
    if (had_tiles)
        malloc_trim(0);
#endif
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

int SyncPlayer::frames_in_flight() const
{
    int n = 0;
    for (const Tile &tile : tiles_)
        n += tile.in_flight->load();
    return n;
}

void SyncPlayer::set_picture_size(int width, int height)
{
    picture_size_ = cv::Size(std::max(0, width), std::max(0, height));
}

std::vector<int> SyncPlayer::cached_pictures() const
{
    std::vector<int> out;
    for (const Tile &tile : tiles_)
        out.push_back(tile.worker->cached_pictures());
    return out;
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
