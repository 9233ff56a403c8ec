#include "playback/av_video_reader.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <spdlog/logger.h>

#include <QScopeGuard>

#include "playback/recent_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace casemire {

namespace {

using media::FramePtr;
using media::make_frame;

constexpr long long MAX_VALID_FRAME_COUNT = 100000000;
constexpr auto OPEN_COUNT_STOP_TIMEOUT = std::chrono::milliseconds(2000);
constexpr auto CLOSE_COUNT_STOP_TIMEOUT = std::chrono::milliseconds(1000);
constexpr int COUNT_REPORT_EVERY = 1000;
constexpr int DEFAULT_KEYFRAME_INTERVAL = 30;
// How often a seek that landed after its target is retried further back before falling back to
// the start of the stream.
constexpr int MAX_SEEK_RETRIES = 5;
// Forward jumps up to this many frames decode on from the current frame instead of seeking: a
// keyframe seek decodes half a keyframe interval on average and restarts the decoder's threads,
// while decoding a few frames on (fast playback jumps 4 or 8 per tick) costs only those frames.
// (Intra-only streams are the exception: see read_by_time_locked.)
constexpr int SHORT_JUMP_MAX = 16;

struct Rates
{
    double nominal;
    // Frame count / duration when both are known: on variable-rate files it maps frame numbers
    // onto the presentation times the frames actually have.
    double effective;
};

// The effective rate is only as good as the count and duration it comes from: those measured by
// counting, or cached by the project from such a count. A header's own count and duration are
// used with the nominal rate: a damaged or cut file keeps a stale count in its header (an AVI cut
// at 60 % still declares all its frames while its duration covers what is left), and the pair
// would then renumber every frame.
Rates rates_of(const AVVideoMetadata &md, bool measured)
{
    const double nominal = md.fps > 0 ? md.fps : 30.0;
    if (measured && md.total_frames > 0 && md.duration > 0)
        return {nominal, md.total_frames / md.duration};
    return {nominal, nominal};
}

} // namespace

struct AVVideoReader::Impl final : detail::ReaderCore
{
    explicit Impl(int cache_size)
        : ReaderCore("playback.av_video_reader", COUNT_REPORT_EVERY)
        , cache(cache_size)
        , recent(detail::RecentPictures::Colours::Standard)
        , frame(make_frame())
        , last(make_frame())
        , held(make_frame())
    {
    }

    media::VideoDecoder decoder;
    media::PictureConverter converter;
    AVFrameCache cache;
    // The pictures reads of an indexed file decoded on their way (not those of a prefetch, which
    // would push out the pictures just below a seek that backward playback starts from).
    detail::RecentPictures recent;
    bool remembering = false;
    // Number of the frame the decoder returned last; -1 when not tracked.
    int position = -1;
    // Number of the frame decoded before it: the numbers after this one up to `position` have no
    // frame of their own (frames lost to damage, a slow stretch of a variable-rate file), and the
    // frame at `position`, kept in `held`, is the first frame at or after them. (Numbering by time
    // only: with an index every number has a picture of its own.)
    int before_position = -1;
    // Time in seconds of the frame most recently reached by a seek.
    double last_pts_time = -1.0;
    // The published count and duration were measured (by counting, or by an earlier count the
    // project cached), so frame count / duration is the rate frames are numbered at.
    std::atomic<bool> measured{false};
    // Recognises decoded pictures against the index.
    media::PictureLocator locator;
    FramePtr frame;
    FramePtr last;
    FramePtr held;

    void forget_position()
    {
        position = -1;
        before_position = -1;
        av_frame_unref(held.get());
    }
    void hold(const AVFrame *f, int number, int before)
    {
        position = number;
        before_position = before;
        av_frame_unref(held.get());
        av_frame_ref(held.get(), f);
    }
    void remember(const AVFrame *f, int number)
    {
        if (remembering)
            recent.keep(number, f, decoder.info().rotation);
    }
    bool to_bgr(const AVFrame *f, cv::Mat &out)
    {
        return converter.convert(f, out, decoder.info().rotation);
    }

    Rates rates() const
    {
        const auto md = std::dynamic_pointer_cast<const AVVideoMetadata>(meta.load());
        return md ? rates_of(*md, measured) : Rates{30.0, 30.0};
    }

    int number_of(const AVFrame *f, double rate, int fallback) const
    {
        if (f->best_effort_timestamp == AV_NOPTS_VALUE)
            return fallback;
        return detail::timestamp_to_frame_index(decoder.seconds(f->best_effort_timestamp), rate);
    }
    double time_of(const AVFrame *f, int number, double rate) const
    {
        if (f->best_effort_timestamp == AV_NOPTS_VALUE)
            return rate > 0 ? number / rate : 0.0;
        return decoder.seconds(f->best_effort_timestamp);
    }

    // Numbering by time.
    bool seek_or_start(std::int64_t pts);
    template<typename Reached>
    bool land(double seconds, Reached &&reached);
    std::optional<cv::Mat> decode_through(int target, const Rates &r, bool regular,
                                          std::string *error);
    std::optional<cv::Mat> read_by_time_locked(int target, const AVVideoMetadata &md);

    // Numbering by the index.
    bool seek_indexed_locked(int target);
    bool decode_on_indexed_locked(int until, int cache_from, int cache_to, int *cached);
    std::optional<cv::Mat> read_indexed_locked(int target);
    int prefetch_indexed_locked(int lower, int upper);

    // ReaderCore
    detail::OpenedFile open_file_locked(const std::string &path,
                                        const detail::OpenRequest &request) override;
    void log_opened(const VideoMetadata &md) override
    {
        log->info("Opened video: {} ({}x{}, {} frames @ {:.2f} fps, {:.2f}s)", md.path, md.width,
                  md.height, md.total_frames, md.fps, md.duration);
    }
    void close_file_locked() override
    {
        decoder.close();
        forget_position();
        last_pts_time = -1.0;
        locator.set_index(nullptr);
    }
    bool refresh_locked(const VideoMetadata &md) override;
    void forget_position_locked() override
    {
        forget_position();
        last_pts_time = -1.0;
    }
    std::optional<cv::Mat> read_locked(int frame_num, const VideoMetadata &md) override
    {
        if (!decoder.is_open())
            return std::nullopt;
        if (index)
            return read_indexed_locked(frame_num);
        return read_by_time_locked(frame_num, static_cast<const AVVideoMetadata &>(md));
    }
    std::optional<NumberedFrame>
    read_at_time_without_index_locked(double seconds, const VideoMetadata &md) override;
    int prefetch_locked(int lower, int upper, const VideoMetadata &md) override;
    std::shared_ptr<VideoMetadata>
    indexed_metadata(const VideoMetadata &md, const FrameIndexPtr &idx, bool counted) override;
    std::optional<detail::FallbackCount>
    count_without_index(const std::string &path, detail::FrameCountTask &task,
                        const std::function<void(int)> &progress) override;
    std::shared_ptr<VideoMetadata> counted_metadata(const VideoMetadata &md,
                                                    const detail::FallbackCount &count) override;
    void log_counted(const VideoMetadata &md) override
    {
        const auto &av = static_cast<const AVVideoMetadata &>(md);
        log->info("Frame count complete: {} frames, duration: {:.2f}s, keyframe interval: ~{}",
                  av.total_frames, av.duration, av.keyframe_interval);
    }
    double time_rate(const VideoMetadata &) const override { return rates().effective; }

    std::optional<cv::Mat> cache_get(int frame_num) override
    {
        if (auto hit = cache.get(frame_num))
            return hit->first;
        return std::nullopt;
    }
    void cache_clear() override
    {
        cache.clear();
        recent.clear();
    }
    detail::RecentPictures *recent_pictures() override { return &recent; }
    int cache_size() const override { return cache.size(); }
    int cache_capacity() const override { return cache.max_size(); }
    void set_cache_capacity(int capacity) override { cache.set_max_size(capacity); }
};

// Seeks to the keyframe at or before `pts`, or to the start of the stream when that fails.
bool AVVideoReader::Impl::seek_or_start(std::int64_t pts)
{
    const int ret = pts <= decoder.start_pts() ? decoder.seek_to_start() : decoder.seek(pts);
    if (ret >= 0)
        return true;
    log->warn("Seek failed: {}, trying from start", media::av_error_text(ret));
    const int ret2 = decoder.seek_to_start();
    if (ret2 >= 0)
        return true;
    log->error("Seek to start also failed: {}", media::av_error_text(ret2));
    return false;
}

// Seeks to the keyframe at or before `seconds` and decodes its first frame into `frame`. A
// demuxer whose index holds decoding times can send us to a keyframe presented after the time
// asked for; `reached` tells whether the decoded frame lies past the target, and the seek is then
// retried further back.
template<typename Reached>
bool AVVideoReader::Impl::land(double seconds, Reached &&reached)
{
    double at = std::max(0.0, seconds);
    double step = 1.0;
    for (int attempt = 0;; ++attempt) {
        if (!seek_or_start(decoder.pts_at(at)))
            return false;
        // Nothing decodable after the landing point (demuxers without a keyframe index, such as
        // MPEG-TS, can land after the last keyframe) counts as landing too late.
        const bool decoded = decoder.next(frame.get()) >= 0;
        if (decoded && (!reached(frame.get()) || at <= 0.0))
            return true;
        if (at <= 0.0 || attempt >= MAX_SEEK_RETRIES)
            return decoded;
        at = attempt + 1 >= MAX_SEEK_RETRIES ? 0.0 : std::max(0.0, at - step);
        step *= 2;
    }
}

// Decodes on from the held frame to the first frame numbered `target` or more, numbering each
// frame as sequential reading does, and converts only that last one: the frames passed on the way
// are never turned into pictures. The position follows every frame decoded, so on failure (end of
// stream, a decoder error) the caller only has to forget it.
std::optional<cv::Mat> AVVideoReader::Impl::decode_through(int target, const Rates &r, bool regular,
                                                           std::string *error)
{
    while (position < target) {
        const int ret = decoder.next(frame.get());
        if (ret < 0) {
            *error = media::av_error_text(ret);
            return std::nullopt;
        }
        // Counted on from the previous frame, unless the timestamp shows frames missing in
        // between (damage): then the frame takes the number its time gives. On a file whose times
        // are not regular the number from the time is an estimate, and only a lead of two frames
        // or more counts as a gap.
        const int counted = position + 1;
        const int by_time = number_of(frame.get(), r.effective, counted);
        const int number = by_time >= counted + (regular ? 1 : 2) ? by_time : counted;
        before_position = position;
        position = number;
        av_frame_unref(held.get());
        av_frame_move_ref(held.get(), frame.get());
    }
    // The held frame is the first picture at or after the target, which it answers.
    cv::Mat image;
    if (!to_bgr(held.get(), image)) {
        *error = "conversion failed";
        return std::nullopt;
    }
    cache.put(target, image, time_of(held.get(), position, r.effective));
    return image;
}

std::optional<cv::Mat> AVVideoReader::Impl::read_by_time_locked(int target,
                                                                const AVVideoMetadata &md)
{
    const Rates r = rates_of(md, measured);
    if (std::abs(r.effective - r.nominal) > 0.5)
        log->debug("VFR video: using effective fps {:.2f} instead of reported {:.2f}", r.effective,
                   md.fps);
    const bool caching = cache.max_size() > 0;

    // The held frame answers the numbers between the frame before it and its own.
    if (position >= 0 && target <= position && target > before_position && held->data[0]) {
        cv::Mat image;
        if (to_bgr(held.get(), image)) {
            cache.put(target, image, time_of(held.get(), position, r.effective));
            return image;
        }
    }

    // The next frame, or a short jump forward: decode on from the current frame. Not on an
    // intra-only stream, where every frame is a keyframe: a seek there lands on the target itself
    // and decodes it alone, which costs less than decoding each frame in between.
    const bool next = position >= 0 && target == position + 1;
    const bool short_jump = position >= 0 && target > position + 1 &&
                            target - position <= SHORT_JUMP_MAX && !decoder.intra_only();
    if (next || short_jump) {
        const bool regular = !md.is_variable_fps && std::abs(r.effective - r.nominal) <= 0.5;
        std::string error;
        if (auto image = decode_through(target, r, regular, &error))
            return image;
        if (next)
            log->warn("Error reading next frame: {}", error);
        else
            log->debug("Decoding on to frame {} failed ({}), seeking instead", target, error);
        forget_position();
    }

    // Aim half a frame past the target's nominal time, so timestamp rounding in the container can
    // never send us to the keyframe before the one that starts the target's group.
    const double seek_time = (target + 0.5) / r.effective;
    const int seek_number = detail::time_to_frame_index(seek_time, r.effective);
    log->debug("Seeking for frame {}: keyframe at or before {:.3f}s", target, seek_time);
    if (!land(seek_time,
              [&](const AVFrame *f) { return number_of(f, r.effective, seek_number) > target; })) {
        forget_position();
        log->warn("Failed to read frame {}", target);
        return std::nullopt;
    }

    // Up to about two seconds of decoding past the point the seek aimed at; the frames from the
    // keyframe up to that point are the unavoidable cost of any seek and are not limited.
    const int max_frames_to_read = std::max(60, static_cast<int>(2.0 * r.effective));
    const int max_lead_in = std::max(600, static_cast<int>(20.0 * r.effective));
    int running = number_of(frame.get(), r.effective, seek_number);
    int past_aim = 0;
    int lead_in = 0;
    bool have_last = false;
    int last_number = -1;
    for (;;) {
        const double time = time_of(frame.get(), running, r.effective);
        if (running >= target) {
            cv::Mat image;
            if (to_bgr(frame.get(), image)) {
                hold(frame.get(), running,
                     have_last ? std::min(last_number, target - 1) : target - 1);
                last_pts_time = time;
                cache.put(running, image, time);
                return image;
            }
        } else if (caching) {
            cv::Mat image;
            if (to_bgr(frame.get(), image))
                cache.put(running, image, time);
        }
        av_frame_unref(last.get());
        av_frame_move_ref(last.get(), frame.get());
        have_last = true;
        last_number = running;
        if (running >= seek_number - 1 ? ++past_aim >= max_frames_to_read
                                       : ++lead_in >= max_lead_in) {
            log->warn("Exceeded max frames ({}) while seeking to {}",
                      running >= seek_number - 1 ? max_frames_to_read : max_lead_in, target);
            break;
        }
        const int ret = decoder.next(frame.get());
        if (ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            log->warn("Error reading frames during seek: {}", media::av_error_text(ret));
            break;
        }
        // Numbers come from the timestamps: on a variable-rate file two close frames can share
        // a number (the first is the answer) and a long gap skips numbers.
        running = number_of(frame.get(), r.effective, running + 1);
    }

    cv::Mat image;
    if (have_last && to_bgr(last.get(), image)) {
        // The stream ended (or broke off) before the target: answer with the nearest earlier
        // frame reached rather than with nothing.
        hold(last.get(), last_number, last_number - 1);
        last_pts_time = time_of(last.get(), last_number, r.effective);
        return image;
    }
    log->warn("Failed to read frame {}", target);
    forget_position();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Numbering by the index

// Seeks to the keyframe at or before `target` and holds the first picture decoded there.
bool AVVideoReader::Impl::seek_indexed_locked(int target)
{
    if (locator.index() != index)
        locator.set_index(index);
    log->debug("Seeking for frame {}: keyframe at or before {:.3f}s", target,
               index->seconds(target));
    const auto first = media::seek_to_picture(decoder, locator, target, frame.get());
    if (!first) {
        forget_position();
        return false;
    }
    hold(frame.get(), *first, *first - 1);
    remember(frame.get(), *first);
    last_pts_time = index->seconds(*first);
    return true;
}

// Decodes on from the held picture until one numbered `until` or more is held, caching (and
// counting in `cached`) the pictures numbered cache_from..cache_to on the way. False when the
// stream ends or breaks off first.
bool AVVideoReader::Impl::decode_on_indexed_locked(int until, int cache_from, int cache_to,
                                                   int *cached)
{
    auto keep = [&] {
        if (position < cache_from || position > cache_to || position >= until)
            return;
        cv::Mat image;
        if (to_bgr(held.get(), image)) {
            cache.put(position, image, index->seconds(position));
            if (cached)
                ++*cached;
        }
    };
    keep();
    while (position < until) {
        const int ret = decoder.next(frame.get());
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                log->warn("Error reading frames: {}", media::av_error_text(ret));
            return false;
        }
        const int number = locator.identify(frame.get());
        before_position = position;
        position = number;
        av_frame_unref(held.get());
        av_frame_move_ref(held.get(), frame.get());
        remember(held.get(), number);
        keep();
    }
    return true;
}

std::optional<cv::Mat> AVVideoReader::Impl::read_indexed_locked(int target)
{
    if (target >= index->count())
        return std::nullopt;
    remembering = true;
    const auto done = qScopeGuard([this] { remembering = false; });
    const bool have_held = position >= 0 && held->data[0];
    // Decoding on from the held picture is cheaper than a seek when the target lies in the same
    // keyframe group (the seek would restart at or before the held picture) or only a few
    // pictures ahead. On an intra-only stream a seek lands on the target itself.
    const bool ahead =
        have_held && target > position &&
        ((target - position <= SHORT_JUMP_MAX && !decoder.info().intra_only) ||
         index->keyframe_at_or_before(target) == index->keyframe_at_or_before(position));
    bool sought = false;
    if (!(have_held && target == position) && !ahead) {
        if (!seek_indexed_locked(target)) {
            log->warn("Failed to read frame {}", target);
            return std::nullopt;
        }
        sought = true;
    }
    const bool caching = sought && cache.max_size() > 0;
    const bool reached =
        decode_on_indexed_locked(target, caching ? 0 : 1, caching ? target - 1 : 0, nullptr);
    if (!reached) {
        if (position >= 0 && position < target && held->data[0]) {
            // The stream ended (or broke off) before the target: answer with the nearest earlier
            // picture reached rather than with nothing.
            cv::Mat image;
            if (to_bgr(held.get(), image))
                return image;
        }
        forget_position();
        log->warn("Failed to read frame {}", target);
        return std::nullopt;
    }
    if (position != target) {
        // The decoder gave no picture for this number (damage).
        log->warn("Frame {} could not be decoded", target);
        return std::nullopt;
    }
    cv::Mat image;
    if (!to_bgr(held.get(), image)) {
        forget_position();
        return std::nullopt;
    }
    cache.put(target, image, index->seconds(target));
    return image;
}

int AVVideoReader::Impl::prefetch_indexed_locked(int lower, int upper)
{
    upper = std::min(upper, index->count() - 1);
    if (upper < lower)
        return 0;
    const bool have_held = position >= 0 && held->data[0];
    const bool reuse =
        have_held && position <= lower &&
        (index->keyframe_at_or_before(lower) == index->keyframe_at_or_before(position) ||
         lower - position <= SHORT_JUMP_MAX);
    if (!reuse && !seek_indexed_locked(lower))
        return 0;
    int cached = 0;
    // The held picture itself when it lies in the range.
    if (position >= lower && position <= upper) {
        cv::Mat image;
        if (to_bgr(held.get(), image)) {
            cache.put(position, image, index->seconds(position));
            ++cached;
        }
    }
    if (position < upper &&
        !decode_on_indexed_locked(upper, std::max(lower, position + 1), upper, &cached)) {
        forget_position();
        return cached;
    }
    if (position == upper && cached < upper - lower + 1) {
        cv::Mat image;
        if (to_bgr(held.get(), image)) {
            cache.put(position, image, index->seconds(position));
            ++cached;
        }
    }
    return cached;
}

// ---------------------------------------------------------------------------------------------
// ReaderCore hooks

detail::OpenedFile AVVideoReader::Impl::open_file_locked(const std::string &video_path,
                                                         const detail::OpenRequest &request)
{
    detail::OpenedFile opened;
    last_pts_time = -1.0;
    locator.set_index(nullptr);
    const std::string error = decoder.open(video_path);
    if (!error.empty()) {
        opened.error = error;
        return opened;
    }
    const media::StreamInfo &info = decoder.info();
    auto md = std::make_shared<AVVideoMetadata>();
    md->path = video_path;
    md->width = info.width;
    md->height = info.height;
    md->time_base = info.time_base;
    md->codec = info.codec_name.empty() ? "unknown" : info.codec_name;

    double fps = info.average_fps > 0 ? info.average_fps : 30.0;
    if (fps <= 0 || fps > 1000) {
        fps = info.guessed_fps > 0 ? info.guessed_fps : 30.0;
        if (fps <= 0 || fps > 1000)
            fps = 30.0;
    }
    md->is_variable_fps = info.average_fps > 0 && info.base_fps > 0 &&
                          std::abs(info.average_fps - info.base_fps) > 0.5;

    double duration = 0.0;
    if (info.duration_pts > 0) {
        md->duration_pts = info.duration_pts;
        duration =
            info.duration_pts * (static_cast<double>(info.time_base.first) / info.time_base.second);
        log->debug("Duration from stream: {:.2f}s", duration);
    } else if (info.container_duration > 0) {
        duration = info.container_duration;
        log->debug("Duration from container: {:.2f}s", duration);
    }
    long long total = info.header_frames > 0 ? info.header_frames : 0;

    bool count_invalid = false;
    if (request.cached_pair()) {
        fps = *request.cached_fps;
        total = *request.cached_total_frames;
        if (duration <= 0 && request.cached_duration && *request.cached_duration > 0) {
            duration = *request.cached_duration;
            log->info("Using cached duration: {:.2f}s (file had no duration metadata)", duration);
        }
        log->info("Using cached metadata: {} frames @ {:.2f} fps, duration: {:.2f}s", total, fps,
                  duration);
    } else {
        count_invalid = total <= 0 || total > MAX_VALID_FRAME_COUNT;
        if (count_invalid) {
            total = 0;
            if (duration > 0 && fps > 0) {
                total = std::min<long long>(static_cast<long long>(duration * fps),
                                            MAX_VALID_FRAME_COUNT);
                log->info("Estimated frame count from duration: {} ({:.2f}s @ {:.2f} fps)", total,
                          duration, fps);
            }
        }
    }
    md->fps = fps;
    md->total_frames = static_cast<int>(total);
    md->duration = duration;
    md->keyframe_interval = DEFAULT_KEYFRAME_INTERVAL;
    md->frame_count_estimated = count_invalid;
    measured = request.cached_pair();
    opened.metadata = md;
    opened.count_invalid = count_invalid;
    return opened;
}

bool AVVideoReader::Impl::refresh_locked(const VideoMetadata &md)
{
    log->info("Reopening video: {}", md.path);
    forget_position();
    last_pts_time = -1.0;
    const std::string error = decoder.open(md.path);
    if (!error.empty()) {
        log->error("Failed to reopen video: {} - {}", md.path, error);
        return false;
    }
    return true;
}

std::shared_ptr<VideoMetadata> AVVideoReader::Impl::indexed_metadata(const VideoMetadata &md,
                                                                     const FrameIndexPtr &idx,
                                                                     bool counted)
{
    auto indexed = std::make_shared<AVVideoMetadata>(static_cast<const AVVideoMetadata &>(md));
    indexed->total_frames = idx->count();
    const double calculated = indexed->fps > 0 ? indexed->total_frames / indexed->fps : 0.0;
    const double duration = idx->duration();
    if (counted && std::abs(duration - calculated) > 1.0)
        log->info("Using PTS-based duration: {:.2f}s vs calculated: {:.2f}s", duration, calculated);
    indexed->duration = duration;
    indexed->frame_index = idx;
    indexed->frame_count_estimated = false;
    if (counted)
        indexed->keyframe_interval = idx->keyframe_interval();
    measured = true;
    return indexed;
}

std::optional<detail::FallbackCount>
AVVideoReader::Impl::count_without_index(const std::string &path, detail::FrameCountTask &task,
                                         const std::function<void(int)> &progress)
{
    media::VideoDecoder counter;
    const std::string error = counter.open(path);
    if (!error.empty()) {
        log->error("Failed to open video for frame counting: {} - {}", path, error);
        return std::nullopt;
    }
    const auto md = meta.load();
    const double nominal_fps = md ? md->fps : 0.0;
    const auto time_base = counter.info().time_base;
    FramePtr counted_frame = make_frame();
    int count = 0;
    int keyframes = 0;
    int last_report = 0;
    std::int64_t first_pts = AV_NOPTS_VALUE;
    std::int64_t latest_pts = AV_NOPTS_VALUE;
    // Steps between consecutive timestamps, and how many of them are one nominal frame.
    const double frame_step =
        nominal_fps > 0 ? time_base.second / (nominal_fps * time_base.first) : 0.0;
    int steps = 0;
    int regular_steps = 0;
    for (;;) {
        const int ret = counter.next(counted_frame.get());
        if (ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            log->warn("Error during frame counting: {}", media::av_error_text(ret));
            break;
        }
        if (task.cancelled)
            break;
        ++count;
        const std::int64_t pts = counted_frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) {
            if (first_pts == AV_NOPTS_VALUE) {
                first_pts = pts;
            } else {
                const double step = static_cast<double>(pts - latest_pts);
                ++steps;
                if (step >= 0.75 * frame_step && step <= 1.25 * frame_step)
                    ++regular_steps;
            }
            latest_pts = pts;
        }
        if (counted_frame->key_frame)
            ++keyframes;
        av_frame_unref(counted_frame.get());
        if (count - last_report >= COUNT_REPORT_EVERY) {
            last_report = count;
            progress(count);
        }
    }
    counter.close();
    if (task.cancelled) {
        log->info("Frame counting cancelled at {} frames", count);
        return std::nullopt;
    }
    detail::FallbackCount result;
    result.total = count;
    result.keyframe_interval = keyframes > 1 ? count / keyframes : DEFAULT_KEYFRAME_INTERVAL;
    const double tb = static_cast<double>(time_base.first) / time_base.second;
    // A constant-rate stream whose timestamps skip frames lost to damage keeps its numbering by
    // time, so every frame after the loss stays reachable under its own number: the count covers
    // the whole timestamp span.
    if (steps > 0 && regular_steps >= 0.9 * steps && nominal_fps > 0 &&
        latest_pts != AV_NOPTS_VALUE) {
        const int slots =
            static_cast<int>(std::llround((latest_pts - first_pts) * tb * nominal_fps)) + 1;
        if (slots > result.total) {
            log->info("Timestamps show {} frames missing; numbering {} frames",
                      slots - result.total, slots);
            result.total = slots;
        }
    }
    const double calculated = nominal_fps > 0 ? result.total / nominal_fps : 0.0;
    double duration = calculated;
    if (first_pts != AV_NOPTS_VALUE && latest_pts != AV_NOPTS_VALUE) {
        const double pts_duration =
            (latest_pts - first_pts) * tb + (nominal_fps > 0 ? 1.0 / nominal_fps : 0.0);
        if (std::abs(pts_duration - calculated) > 1.0) {
            log->info("Using PTS-based duration: {:.2f}s vs calculated: {:.2f}s", pts_duration,
                      calculated);
            duration = pts_duration;
        }
    }
    result.duration = duration;
    return result;
}

std::shared_ptr<VideoMetadata>
AVVideoReader::Impl::counted_metadata(const VideoMetadata &md, const detail::FallbackCount &count)
{
    auto counted = std::make_shared<AVVideoMetadata>(static_cast<const AVVideoMetadata &>(md));
    counted->total_frames = count.total;
    counted->duration = count.duration.value_or(md.fps > 0 ? count.total / md.fps : 0.0);
    counted->keyframe_interval = count.keyframe_interval.value_or(DEFAULT_KEYFRAME_INTERVAL);
    counted->frame_count_estimated = false;
    measured = true;
    return counted;
}

std::optional<NumberedFrame>
AVVideoReader::Impl::read_at_time_without_index_locked(double timestamp_seconds,
                                                       const VideoMetadata &)
{
    if (!decoder.is_open())
        return std::nullopt;
    const Rates r = rates();
    const std::int64_t target_pts = decoder.pts_at(timestamp_seconds);
    const int fallback_number = detail::time_to_frame_index(timestamp_seconds, r.effective);
    const bool landed = land(timestamp_seconds, [&](const AVFrame *f) {
        return f->best_effort_timestamp != AV_NOPTS_VALUE && f->best_effort_timestamp > target_pts;
    });
    if (!landed) {
        log->warn("read_frame_at_timestamp: seek to {:.3f}s failed: {}", timestamp_seconds,
                  "no frame decoded");
        forget_position();
        return std::nullopt;
    }
    // Only the frames of the first packet that gives any: the keyframe at or before the time, or
    // the frame at the time when that packet already reaches it.
    std::optional<NumberedFrame> candidate;
    for (;;) {
        AVFrame *f = frame.get();
        const int number = number_of(f, r.effective, fallback_number);
        cv::Mat image;
        if (to_bgr(f, image)) {
            const double time = time_of(f, number, r.effective);
            if (f->best_effort_timestamp != AV_NOPTS_VALUE &&
                f->best_effort_timestamp >= target_pts) {
                hold(f, number, number - 1);
                last_pts_time = time;
                cache.put(number, image, time);
                return NumberedFrame{number, image};
            }
            candidate = NumberedFrame{number, image};
            av_frame_unref(last.get());
            av_frame_ref(last.get(), f);
        }
        const int ret = decoder.receive(f);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            log->warn("read_frame_at_timestamp: error reading frames: {}",
                      media::av_error_text(ret));
            break;
        }
    }
    if (!candidate) {
        forget_position();
        return std::nullopt;
    }
    hold(last.get(), candidate->frame_num, candidate->frame_num - 1);
    return candidate;
}

int AVVideoReader::Impl::prefetch_locked(int lower, int upper, const VideoMetadata &)
{
    if (!decoder.is_open())
        return 0;
    if (index)
        return prefetch_indexed_locked(lower, upper);
    int cached = 0;
    const Rates r = rates();
    const double seek_time = (lower + 0.5) / r.effective;
    const int seek_number = detail::time_to_frame_index(seek_time, r.effective);
    if (!land(seek_time,
              [&](const AVFrame *f) { return number_of(f, r.effective, seek_number) > lower; })) {
        forget_position();
        return 0;
    }
    int running = number_of(frame.get(), r.effective, seek_number);
    int before = lower - 1;
    for (;;) {
        if (running >= lower && running <= upper) {
            cv::Mat image;
            if (to_bgr(frame.get(), image)) {
                cache.put(running, image, time_of(frame.get(), running, r.effective));
                ++cached;
            }
        }
        if (running >= upper)
            break;
        if (decoder.next(frame.get()) < 0) {
            forget_position();
            return cached;
        }
        before = running;
        running = number_of(frame.get(), r.effective, running + 1);
    }
    // The decoder moved: record where, so the next sequential read continues from the truth.
    hold(frame.get(), running, std::min(before, running - 1));
    return cached;
}

// ---------------------------------------------------------------------------------------------
// AVVideoReader

namespace {
std::shared_ptr<AVVideoReader::Impl> make_av_impl(int cache_size)
{
    if (!is_ffmpeg_available())
        throw std::runtime_error("FFmpeg libraries are not available");
    return std::make_shared<AVVideoReader::Impl>(cache_size);
}
} // namespace

AVVideoReader::AVVideoReader(int cache_size)
    : AVVideoReader(make_av_impl(cache_size))
{
}

AVVideoReader::AVVideoReader(std::shared_ptr<Impl> d)
    : ReaderBase(d, OPEN_COUNT_STOP_TIMEOUT, CLOSE_COUNT_STOP_TIMEOUT)
    , d_(std::move(d))
{
}

AVVideoReader::~AVVideoReader() = default;

std::optional<int> AVVideoReader::seek_to_time(double time_seconds)
{
    if (!d_->open || !std::isfinite(time_seconds))
        return std::nullopt;
    std::lock_guard lock(d_->lock);
    const auto md = d_->meta.load();
    if (!md || !d_->decoder.is_open())
        return std::nullopt;
    if (d_->index) {
        // The keyframe at or before the picture shown at that time.
        const int shown = d_->index->picture_at(std::max(0.0, time_seconds));
        const int keyframe = d_->index->keyframes[d_->index->keyframe_at_or_before(shown)].picture;
        if (!d_->seek_indexed_locked(keyframe)) {
            d_->log->warn("Seek to time {}s failed: {}", time_seconds, "no frame decoded");
            return std::nullopt;
        }
        return d_->position;
    }
    const int ret = d_->decoder.seek(d_->decoder.pts_at(std::max(0.0, time_seconds)));
    if (ret < 0) {
        d_->log->warn("Seek to time {}s failed: {}", time_seconds, media::av_error_text(ret));
        d_->forget_position();
        return std::nullopt;
    }
    const int got = d_->decoder.next(d_->frame.get());
    if (got < 0 || d_->frame->best_effort_timestamp == AV_NOPTS_VALUE) {
        if (got < 0 && got != AVERROR_EOF)
            d_->log->warn("Seek to time {}s failed: {}", time_seconds, media::av_error_text(got));
        d_->forget_position();
        return std::nullopt;
    }
    // Numbered like every other frame of this reader, so the sequential path continues from it.
    const double time = d_->decoder.seconds(d_->frame->best_effort_timestamp);
    const int number = detail::timestamp_to_frame_index(time, d_->rates().effective);
    d_->hold(d_->frame.get(), number, number - 1);
    d_->last_pts_time = time;
    return number;
}

AVVideoMetadataPtr AVVideoReader::av_metadata() const
{
    return std::dynamic_pointer_cast<const AVVideoMetadata>(d_->meta.load());
}

AVFrameCache &AVVideoReader::cache()
{
    return d_->cache;
}

} // namespace casemire
