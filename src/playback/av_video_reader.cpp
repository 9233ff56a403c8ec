#include "playback/av_video_reader.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <spdlog/logger.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include "utils/logging.h"

namespace casemire {

namespace {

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
// (Intra-only streams are the exception: see seek_and_read.)
constexpr int SHORT_JUMP_MAX = 16;

std::string av_error_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// See the OpenCV reader: a relative name with a colon would be taken as a protocol.
std::string local_media_path(const std::string &path)
{
    const std::filesystem::path p(path);
    if (p.is_relative() && path.find(':') != std::string::npos)
        return "./" + path;
    return path;
}

struct FrameDeleter
{
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

FramePtr make_frame()
{
    FramePtr f(av_frame_alloc());
    if (!f)
        throw std::bad_alloc();
    return f;
}

// Demuxer and decoder of the first video stream of one file. Not thread-safe: its owner
// serialises every call.
class Decoder
{
public:
    Decoder() = default;
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder() { close(); }

    // Empty on success, else why the file cannot be decoded.
    std::string open(const std::string &path)
    {
        close();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            return "not a readable file";
        // Only local files: a path must never make the demuxer open a network address or
        // another protocol.
        AVDictionary *options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        int ret = avformat_open_input(&fmt_, local_media_path(path).c_str(), nullptr, &options);
        av_dict_free(&options);
        if (ret < 0) {
            fmt_ = nullptr;
            return av_error_text(ret);
        }
        ret = avformat_find_stream_info(fmt_, nullptr);
        if (ret < 0)
            return fail(av_error_text(ret));
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            const AVStream *s = fmt_->streams[i];
            if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                index_ = static_cast<int>(i);
                break;
            }
        }
        if (index_ < 0)
            return fail("no video stream");
        stream_ = fmt_->streams[index_];
        const AVCodec *codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (!codec)
            return fail(std::string("no decoder for codec ") +
                        avcodec_get_name(stream_->codecpar->codec_id));
        dec_ = avcodec_alloc_context3(codec);
        if (!dec_)
            return fail("cannot allocate a decoder");
        ret = avcodec_parameters_to_context(dec_, stream_->codecpar);
        if (ret < 0)
            return fail(av_error_text(ret));
        dec_->pkt_timebase = stream_->time_base;
        // Automatic frame and slice threading: the throughput of sequential playback.
        dec_->thread_count = 0;
        dec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        ret = avcodec_open2(dec_, codec, nullptr);
        if (ret < 0)
            return fail(av_error_text(ret));
        packet_ = av_packet_alloc();
        if (!packet_)
            return fail("cannot allocate a packet");
        start_pts_ = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
        const AVCodecDescriptor *descriptor = avcodec_descriptor_get(codec->id);
        intra_only_ = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
        return {};
    }

    void close()
    {
        av_packet_free(&packet_);
        avcodec_free_context(&dec_);
        if (fmt_)
            avformat_close_input(&fmt_);
        fmt_ = nullptr;
        stream_ = nullptr;
        index_ = -1;
        draining_ = false;
        pending_ = false;
        start_pts_ = 0;
        intra_only_ = false;
    }

    bool is_open() const { return dec_ != nullptr; }
    // Every frame of the codec is a keyframe (MJPEG and the like).
    bool intra_only() const { return intra_only_; }
    AVFormatContext *format() const { return fmt_; }
    AVStream *stream() const { return stream_; }
    AVCodecContext *codec() const { return dec_; }
    std::int64_t start_pts() const { return start_pts_; }

    // Seconds from the start of the stream: recordings cut from a longer stream (MPEG-TS above all)
    // start at a large timestamp, and frame 0 is the first frame, not timestamp 0.
    double seconds(std::int64_t pts) const
    {
        return (pts - start_pts_) * av_q2d(stream_->time_base);
    }
    std::int64_t pts_at(double seconds) const
    {
        return start_pts_ +
               static_cast<std::int64_t>(std::floor(seconds / av_q2d(stream_->time_base)));
    }

    // The next frame in presentation order. 0, AVERROR_EOF at the end of the stream, or an error.
    int next(AVFrame *frame)
    {
        for (;;) {
            const int ret = avcodec_receive_frame(dec_, frame);
            if (ret != AVERROR(EAGAIN))
                return ret;
            const int fed = feed();
            if (fed < 0)
                return fed;
        }
    }

    // A frame the decoder can give without reading another packet, else AVERROR(EAGAIN).
    int receive(AVFrame *frame) { return avcodec_receive_frame(dec_, frame); }

    // Backward seek to the keyframe at or before `pts` (absolute, stream time base).
    int seek(std::int64_t pts)
    {
        const int ret = av_seek_frame(fmt_, index_, pts, AVSEEK_FLAG_BACKWARD);
        if (ret >= 0)
            reset_after_seek();
        return ret;
    }

    // Back to the first frame. Demuxers that search by decoding time (MPEG-TS) land after the first
    // keyframe when asked for the first presentation time, so ask for a second earlier first.
    int seek_to_start()
    {
        const std::int64_t second = av_rescale_q(1, AVRational{1, 1}, stream_->time_base);
        int ret = seek(start_pts_ - second);
        if (ret < 0)
            ret = seek(start_pts_);
        if (ret < 0 && !(fmt_->iformat->flags & AVFMT_NO_BYTE_SEEK)) {
            ret = av_seek_frame(fmt_, -1, 0, AVSEEK_FLAG_BYTE);
            if (ret >= 0)
                reset_after_seek();
        }
        return ret;
    }

private:
    void reset_after_seek()
    {
        avcodec_flush_buffers(dec_);
        draining_ = false;
        if (pending_)
            av_packet_unref(packet_);
        pending_ = false;
    }

    std::string fail(std::string why)
    {
        close();
        return why;
    }

    // Sends the next packet of the video stream, or the end-of-stream marker when the file ends
    // or cannot be read further (the decoder then gives up the frames it still holds).
    int feed()
    {
        if (draining_)
            return AVERROR_EOF;
        for (;;) {
            if (!pending_) {
                const int ret = av_read_frame(fmt_, packet_);
                if (ret < 0) {
                    draining_ = true;
                    avcodec_send_packet(dec_, nullptr);
                    return 0;
                }
                if (packet_->stream_index != index_) {
                    av_packet_unref(packet_);
                    continue;
                }
            }
            const int ret = avcodec_send_packet(dec_, packet_);
            if (ret == AVERROR(EAGAIN)) {
                // The decoder wants its output taken first; this packet goes in next time.
                pending_ = true;
                return 0;
            }
            pending_ = false;
            av_packet_unref(packet_);
            if (ret == 0)
                return 0;
            if (ret == AVERROR_EOF)
                return ret;
            // A damaged packet: skip it, the decoder picks up again at the next good one.
        }
    }

    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *dec_ = nullptr;
    AVStream *stream_ = nullptr;
    AVPacket *packet_ = nullptr;
    int index_ = -1;
    bool draining_ = false;
    bool pending_ = false;
    std::int64_t start_pts_ = 0;
    bool intra_only_ = false;
};

// Decoded pictures to 8-bit BGR with libswscale, into a fresh image each time.
class BgrConverter
{
public:
    ~BgrConverter() { sws_freeContext(ctx_); }

    bool convert(const AVFrame *frame, cv::Mat &out)
    {
        if (frame->width <= 0 || frame->height <= 0)
            return false;
        auto format = static_cast<AVPixelFormat>(frame->format);
        int full_range = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        // The "J" formats are the plain ones with full-range values; naming them directly keeps
        // libswscale from warning on every frame.
        switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            format = AV_PIX_FMT_YUV420P;
            full_range = 1;
            break;
        case AV_PIX_FMT_YUVJ422P:
            format = AV_PIX_FMT_YUV422P;
            full_range = 1;
            break;
        case AV_PIX_FMT_YUVJ444P:
            format = AV_PIX_FMT_YUV444P;
            full_range = 1;
            break;
        case AV_PIX_FMT_YUVJ440P:
            format = AV_PIX_FMT_YUV440P;
            full_range = 1;
            break;
        case AV_PIX_FMT_YUVJ411P:
            format = AV_PIX_FMT_YUV411P;
            full_range = 1;
            break;
        default: break;
        }
        SwsContext *ctx = sws_getCachedContext(ctx_, frame->width, frame->height, format,
                                               frame->width, frame->height, AV_PIX_FMT_BGR24,
                                               SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!ctx)
            return false;
        const int colorspace =
            frame->colorspace == AVCOL_SPC_UNSPECIFIED || frame->colorspace == AVCOL_SPC_RGB
                ? SWS_CS_DEFAULT
                : static_cast<int>(frame->colorspace);
        if (ctx != ctx_ || colorspace != colorspace_ || full_range != full_range_) {
            sws_setColorspaceDetails(ctx, sws_getCoefficients(colorspace), full_range,
                                     sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
            colorspace_ = colorspace;
            full_range_ = full_range;
        }
        ctx_ = ctx;
        cv::Mat image(frame->height, frame->width, CV_8UC3);
        uint8_t *dst[4] = {image.data, nullptr, nullptr, nullptr};
        int dst_stride[4] = {static_cast<int>(image.step[0]), 0, 0, 0};
        if (sws_scale(ctx_, frame->data, frame->linesize, 0, frame->height, dst, dst_stride) <= 0)
            return false;
        out = image;
        return true;
    }

private:
    SwsContext *ctx_ = nullptr;
    int colorspace_ = -1;
    int full_range_ = -1;
};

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

std::optional<std::pair<cv::Mat, double>> AVFrameCache::get(int frame_num)
{
    if (auto e = store_.get(frame_num))
        return std::make_pair(e->image, e->pts);
    return std::nullopt;
}

void AVFrameCache::put(int frame_num, const cv::Mat &frame, double pts)
{
    store_.put_with(frame_num, [&] { return Entry{frame.clone(), pts}; });
}

std::vector<TimedFrame> AVFrameCache::get_nearby(int frame_num, int range_size) const
{
    std::vector<TimedFrame> out;
    for (auto &[n, e] : store_.entries_between(frame_num - range_size, frame_num + range_size))
        out.push_back({n, std::move(e.image), e.pts});
    return out;
}

bool is_ffmpeg_available()
{
    // Checked once: the libraries found at run time must be the major versions this program was
    // built against.
    static const bool available = (avformat_version() >> 16) == LIBAVFORMAT_VERSION_MAJOR &&
                                  (avcodec_version() >> 16) == LIBAVCODEC_VERSION_MAJOR &&
                                  (swscale_version() >> 16) == LIBSWSCALE_VERSION_MAJOR &&
                                  (avutil_version() >> 16) == LIBAVUTIL_VERSION_MAJOR;
    return available;
}

struct AVVideoReader::Impl
{
    explicit Impl(int cache_size)
        : cache(cache_size), log(logging::get_logger("playback.av_video_reader")),
          frame(make_frame()), last(make_frame()), held(make_frame())
    {}

    // Re-entrant: guards the decoder, position, generation and the publication of metadata.
    std::recursive_mutex lock;
    Decoder decoder;
    BgrConverter converter;
    std::atomic<AVVideoMetadataPtr> meta;
    AVFrameCache cache;
    std::atomic<bool> open{false};
    // Number of the frame the decoder returned last; -1 when not tracked.
    int position = -1;
    // Number of the frame decoded before it: the numbers after this one up to `position` have no
    // frame of their own (frames lost to damage, a slow stretch of a variable-rate file), and the
    // frame at `position`, kept in `held`, is the first frame at or after them.
    int before_position = -1;
    // Time in seconds of the frame most recently reached by a seek.
    double last_pts_time = -1.0;
    // The published count and duration were measured (by counting, or by an earlier count the
    // project cached), so frame count / duration is the rate frames are numbered at.
    std::atomic<bool> measured{false};
    std::uint64_t generation = 0;
    detail::FrameCountThread counting;
    std::shared_ptr<spdlog::logger> log;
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

    Rates rates() const
    {
        const auto md = meta.load();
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

    bool seek_or_start(std::int64_t pts);
    template<typename Reached>
    bool land(double seconds, Reached &&reached);
    std::optional<cv::Mat> decode_through(int target, const Rates &r, bool regular,
                                          std::string *error);
    std::optional<cv::Mat> seek_and_read(int target, const AVVideoMetadata &md);
};

// Seeks to the keyframe at or before `pts`, or to the start of the stream when that fails.
bool AVVideoReader::Impl::seek_or_start(std::int64_t pts)
{
    const int ret = pts <= decoder.start_pts() ? decoder.seek_to_start() : decoder.seek(pts);
    if (ret >= 0)
        return true;
    log->warn("Seek failed: {}, trying from start", av_error_text(ret));
    const int ret2 = decoder.seek_to_start();
    if (ret2 >= 0)
        return true;
    log->error("Seek to start also failed: {}", av_error_text(ret2));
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
            *error = av_error_text(ret);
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
    if (!converter.convert(held.get(), image)) {
        *error = "conversion failed";
        return std::nullopt;
    }
    cache.put(target, image, time_of(held.get(), position, r.effective));
    return image;
}

std::optional<cv::Mat> AVVideoReader::Impl::seek_and_read(int target, const AVVideoMetadata &md)
{
    const Rates r = rates_of(md, measured);
    if (std::abs(r.effective - r.nominal) > 0.5)
        log->debug("VFR video: using effective fps {:.2f} instead of reported {:.2f}", r.effective,
                   md.fps);
    const bool caching = cache.max_size() > 0;

    // The held frame answers the numbers between the frame before it and its own.
    if (position >= 0 && target <= position && target > before_position && held->data[0]) {
        cv::Mat image;
        if (converter.convert(held.get(), image)) {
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
            if (converter.convert(frame.get(), image)) {
                hold(frame.get(), running,
                     have_last ? std::min(last_number, target - 1) : target - 1);
                last_pts_time = time;
                cache.put(running, image, time);
                return image;
            }
        } else if (caching) {
            cv::Mat image;
            if (converter.convert(frame.get(), image))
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
            log->warn("Error reading frames during seek: {}", av_error_text(ret));
            break;
        }
        // Numbers come from the timestamps: on a variable-rate file two close frames can share
        // a number (the first is the answer) and a long gap skips numbers.
        running = number_of(frame.get(), r.effective, running + 1);
    }

    cv::Mat image;
    if (have_last && converter.convert(last.get(), image)) {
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

AVVideoReader::AVVideoReader(int cache_size)
{
    if (!is_ffmpeg_available())
        throw std::runtime_error("FFmpeg libraries are not available");
    d_ = std::make_shared<Impl>(cache_size);
}

AVVideoReader::~AVVideoReader()
{
    close();
}

bool AVVideoReader::open(const std::string &video_path, bool count_frames_if_invalid,
                         std::optional<double> cached_fps, std::optional<int> cached_total_frames,
                         std::optional<double> cached_duration)
{
    d_->counting.stop(OPEN_COUNT_STOP_TIMEOUT);

    bool start_count = false;
    std::uint64_t generation = 0;
    AVRational time_base{1, 1};
    double nominal_fps = 0.0;
    {
        std::lock_guard lock(d_->lock);
        if (d_->decoder.is_open()) {
            d_->decoder.close();
            d_->cache.clear();
        }
        d_->forget_position();
        d_->last_pts_time = -1.0;
        generation = ++d_->generation;

        const std::string error = d_->decoder.open(video_path);
        if (!error.empty()) {
            d_->log->error("Failed to open video: {} - {}", video_path, error);
            d_->meta.store(nullptr);
            d_->open = false;
            return false;
        }
        const AVStream *stream = d_->decoder.stream();
        AVFormatContext *format = d_->decoder.format();
        time_base = stream->time_base;

        auto md = std::make_shared<AVVideoMetadata>();
        md->path = video_path;
        md->width = stream->codecpar->width;
        md->height = stream->codecpar->height;
        md->time_base = {time_base.num, time_base.den};
        md->codec = d_->decoder.codec() && d_->decoder.codec()->codec
                        ? d_->decoder.codec()->codec->name
                        : "unknown";

        const AVRational avg = stream->avg_frame_rate;
        const bool avg_set = avg.num > 0 && avg.den > 0;
        double fps = avg_set ? av_q2d(avg) : 30.0;
        if (fps <= 0 || fps > 1000) {
            const AVRational guess =
                av_guess_frame_rate(format, const_cast<AVStream *>(stream), nullptr);
            fps = guess.num > 0 && guess.den > 0 ? av_q2d(guess) : 30.0;
            if (fps <= 0 || fps > 1000)
                fps = 30.0;
        }
        const AVRational base = stream->r_frame_rate;
        md->is_variable_fps =
            avg_set && base.num > 0 && base.den > 0 && std::abs(av_q2d(avg) - av_q2d(base)) > 0.5;

        double duration = 0.0;
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            md->duration_pts = stream->duration;
            duration = stream->duration * av_q2d(time_base);
            d_->log->debug("Duration from stream: {:.2f}s", duration);
        } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
            duration = format->duration / 1000000.0;
            d_->log->debug("Duration from container: {:.2f}s", duration);
        }
        long long total = stream->nb_frames > 0 ? stream->nb_frames : 0;

        const bool use_cached =
            cached_fps && *cached_fps > 0 && cached_total_frames && *cached_total_frames > 0;
        bool count_invalid = false;
        if (use_cached) {
            fps = *cached_fps;
            total = *cached_total_frames;
            if (duration <= 0 && cached_duration && *cached_duration > 0) {
                duration = *cached_duration;
                d_->log->info("Using cached duration: {:.2f}s (file had no duration metadata)",
                              duration);
            }
            d_->log->info("Using cached metadata: {} frames @ {:.2f} fps, duration: {:.2f}s", total,
                          fps, duration);
        } else {
            count_invalid = total <= 0 || total > MAX_VALID_FRAME_COUNT;
            if (count_invalid) {
                total = 0;
                if (duration > 0 && fps > 0) {
                    total = std::min<long long>(static_cast<long long>(duration * fps),
                                                MAX_VALID_FRAME_COUNT);
                    d_->log->info("Estimated frame count from duration: {} ({:.2f}s @ {:.2f} fps)",
                                  total, duration, fps);
                }
            }
        }
        md->fps = fps;
        nominal_fps = fps;
        md->total_frames = static_cast<int>(total);
        md->duration = duration;
        md->keyframe_interval = DEFAULT_KEYFRAME_INTERVAL;
        md->frame_count_estimated = count_invalid;

        d_->measured = use_cached;
        d_->meta.store(md);
        d_->open = true;
        d_->log->info("Opened video: {} ({}x{}, {} frames @ {:.2f} fps, {:.2f}s)", video_path,
                      md->width, md->height, md->total_frames, md->fps, md->duration);
        start_count = count_invalid && count_frames_if_invalid && !use_cached;
    }

    if (start_count) {
        auto d = d_;
        const FrameCountProgressSlot progress = on_frame_count_progress;
        const FrameCountCompleteSlot complete = on_frame_count_complete;
        d_->counting.start([d, path = video_path, generation, time_base, nominal_fps, progress,
                            complete](const std::shared_ptr<detail::FrameCountTask> &task) {
            d->log->info("Starting frame count for: {}", path);
            Decoder decoder;
            const std::string error = decoder.open(path);
            if (!error.empty()) {
                d->log->error("Failed to open video for frame counting: {} - {}", path, error);
                task->counting = false;
                return;
            }
            FramePtr frame = make_frame();
            int count = 0;
            int keyframes = 0;
            int last_report = 0;
            std::int64_t first_pts = AV_NOPTS_VALUE;
            std::int64_t latest_pts = AV_NOPTS_VALUE;
            // Steps between consecutive timestamps, and how many of them are one nominal frame.
            const double frame_step =
                nominal_fps > 0 ? time_base.den / (nominal_fps * time_base.num) : 0.0;
            int steps = 0;
            int regular_steps = 0;
            for (;;) {
                const int ret = decoder.next(frame.get());
                if (ret == AVERROR_EOF)
                    break;
                if (ret < 0) {
                    d->log->warn("Error during frame counting: {}", av_error_text(ret));
                    break;
                }
                if (task->cancelled)
                    break;
                ++count;
                const std::int64_t pts = frame->best_effort_timestamp;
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
                if (frame->key_frame)
                    ++keyframes;
                av_frame_unref(frame.get());
                if (count - last_report >= COUNT_REPORT_EVERY) {
                    last_report = count;
                    if (auto fn = progress.current()) {
                        const std::string text =
                            "Counting frames: " + std::to_string(count) + "...";
                        detail::invoke_count_callback(
                            *task, [&] { fn(count, text); }, [](const char *) {});
                    }
                }
            }
            decoder.close();
            if (task->cancelled) {
                d->log->info("Frame counting cancelled at {} frames", count);
                task->counting = false;
                return;
            }
            const int keyframe_interval =
                keyframes > 1 ? count / keyframes : DEFAULT_KEYFRAME_INTERVAL;
            int total = count;
            {
                std::lock_guard lock(d->lock);
                const auto md = d->meta.load();
                if (!task->cancelled && d->generation == generation && md && md->path == path) {
                    const double tb = static_cast<double>(time_base.num) / time_base.den;
                    // A constant-rate stream whose timestamps skip frames lost to damage keeps
                    // its numbering by time, so every frame after the loss stays reachable under
                    // its own number: the count covers the whole timestamp span.
                    if (steps > 0 && regular_steps >= 0.9 * steps && md->fps > 0 &&
                        latest_pts != AV_NOPTS_VALUE) {
                        const int slots = static_cast<int>(std::llround((latest_pts - first_pts) *
                                                                        tb * md->fps)) +
                                          1;
                        if (slots > total) {
                            d->log->info("Timestamps show {} frames missing; numbering {} frames",
                                         slots - total, slots);
                            total = slots;
                        }
                    }
                    const double calculated = md->fps > 0 ? total / md->fps : 0.0;
                    double duration = calculated;
                    if (first_pts != AV_NOPTS_VALUE && latest_pts != AV_NOPTS_VALUE) {
                        const double pts_duration =
                            (latest_pts - first_pts) * tb + (md->fps > 0 ? 1.0 / md->fps : 0.0);
                        if (std::abs(pts_duration - calculated) > 1.0) {
                            d->log->info("Using PTS-based duration: {:.2f}s vs calculated: {:.2f}s",
                                         pts_duration, calculated);
                            duration = pts_duration;
                        }
                    }
                    auto counted = std::make_shared<AVVideoMetadata>(*md);
                    counted->total_frames = total;
                    counted->duration = duration;
                    counted->keyframe_interval = keyframe_interval;
                    counted->frame_count_estimated = false;
                    d->measured = true;
                    d->meta.store(counted);
                    d->log->info("Frame count complete: {} frames, duration: {:.2f}s, keyframe "
                                 "interval: ~{}",
                                 total, duration, keyframe_interval);
                }
            }
            task->counting = false;
            if (auto fn = complete.current())
                detail::invoke_count_callback(
                    *task, [&] { fn(total); },
                    [&](const char *e) { d->log->error("Error in frame count callback: {}", e); });
        });
    }
    return true;
}

void AVVideoReader::close()
{
    d_->counting.stop(CLOSE_COUNT_STOP_TIMEOUT);
    std::lock_guard lock(d_->lock);
    d_->decoder.close();
    d_->meta.store(nullptr);
    d_->cache.clear();
    d_->open = false;
    d_->forget_position();
    d_->last_pts_time = -1.0;
    ++d_->generation;
}

bool AVVideoReader::refresh()
{
    std::lock_guard lock(d_->lock);
    const auto md = d_->meta.load();
    if (!md)
        return false;
    d_->log->info("Reopening video: {}", md->path);
    d_->forget_position();
    d_->last_pts_time = -1.0;
    const std::string error = d_->decoder.open(md->path);
    if (!error.empty()) {
        d_->log->error("Failed to reopen video: {} - {}", md->path, error);
        return false;
    }
    return true;
}

std::optional<cv::Mat> AVVideoReader::read_frame(int frame_num)
{
    if (!d_->open || frame_num < 0)
        return std::nullopt;
    const auto md = d_->meta.load();
    if (!md)
        return std::nullopt;
    if (md->total_frames > 0 && frame_num >= md->total_frames) {
        d_->log->warn("read_frame({}) blocked: frame_num >= total_frames ({}), path={}", frame_num,
                      md->total_frames, md->path);
        return std::nullopt;
    }
    if (auto hit = d_->cache.get(frame_num))
        return hit->first;
    std::lock_guard lock(d_->lock);
    // Whoever held the lock meanwhile (a reverse prefetch, say) may have cached this very frame.
    if (auto hit = d_->cache.get(frame_num))
        return hit->first;
    const auto current = d_->meta.load();
    if (!current || !d_->decoder.is_open())
        return std::nullopt;
    try {
        return d_->seek_and_read(frame_num, *current);
    } catch (const std::exception &e) {
        d_->log->warn("Error reading frame {}: {}", frame_num, e.what());
        d_->forget_position();
        return std::nullopt;
    }
}

std::optional<NumberedFrame> AVVideoReader::read_frame_at_timestamp(double timestamp_seconds)
{
    if (!d_->open || !std::isfinite(timestamp_seconds))
        return std::nullopt;
    std::lock_guard lock(d_->lock);
    const auto md = d_->meta.load();
    if (!md || !d_->decoder.is_open())
        return std::nullopt;
    try {
        const Rates r = d_->rates();
        const std::int64_t target_pts = d_->decoder.pts_at(timestamp_seconds);
        const int fallback_number = detail::time_to_frame_index(timestamp_seconds, r.effective);
        const bool landed = d_->land(timestamp_seconds, [&](const AVFrame *f) {
            return f->best_effort_timestamp != AV_NOPTS_VALUE &&
                   f->best_effort_timestamp > target_pts;
        });
        if (!landed) {
            d_->log->warn("read_frame_at_timestamp: seek to {:.3f}s failed: {}", timestamp_seconds,
                          "no frame decoded");
            d_->forget_position();
            return std::nullopt;
        }
        // Only the frames of the first packet that gives any: the keyframe at or before the time,
        // or the frame at the time when that packet already reaches it.
        std::optional<NumberedFrame> candidate;
        for (;;) {
            AVFrame *f = d_->frame.get();
            const int number = d_->number_of(f, r.effective, fallback_number);
            cv::Mat image;
            if (d_->converter.convert(f, image)) {
                const double time = d_->time_of(f, number, r.effective);
                if (f->best_effort_timestamp != AV_NOPTS_VALUE &&
                    f->best_effort_timestamp >= target_pts) {
                    d_->hold(f, number, number - 1);
                    d_->last_pts_time = time;
                    d_->cache.put(number, image, time);
                    return NumberedFrame{number, image};
                }
                candidate = NumberedFrame{number, image};
                av_frame_unref(d_->last.get());
                av_frame_ref(d_->last.get(), f);
            }
            const int ret = d_->decoder.receive(f);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                break;
            if (ret < 0) {
                d_->log->warn("read_frame_at_timestamp: error reading frames: {}",
                              av_error_text(ret));
                break;
            }
        }
        if (!candidate) {
            d_->forget_position();
            return std::nullopt;
        }
        d_->hold(d_->last.get(), candidate->frame_num, candidate->frame_num - 1);
        return candidate;
    } catch (const std::exception &e) {
        d_->log->warn("read_frame_at_timestamp: error reading frames: {}", e.what());
        d_->forget_position();
        return std::nullopt;
    }
}

std::optional<NumberedFrame> AVVideoReader::read_frame_at_time(double time_seconds)
{
    const auto md = d_->meta.load();
    if (!d_->open || !md || md->fps <= 0 || !std::isfinite(time_seconds))
        return std::nullopt;
    const int frame_num = detail::time_to_frame_index(time_seconds, md->fps);
    if (auto image = read_frame(frame_num))
        return NumberedFrame{frame_num, *image};
    return std::nullopt;
}

std::optional<int> AVVideoReader::seek_to_time(double time_seconds)
{
    if (!d_->open || !std::isfinite(time_seconds))
        return std::nullopt;
    std::lock_guard lock(d_->lock);
    const auto md = d_->meta.load();
    if (!md || !d_->decoder.is_open())
        return std::nullopt;
    const int ret = d_->decoder.seek(d_->decoder.pts_at(std::max(0.0, time_seconds)));
    if (ret < 0) {
        d_->log->warn("Seek to time {}s failed: {}", time_seconds, av_error_text(ret));
        d_->forget_position();
        return std::nullopt;
    }
    const int got = d_->decoder.next(d_->frame.get());
    if (got < 0 || d_->frame->best_effort_timestamp == AV_NOPTS_VALUE) {
        if (got < 0 && got != AVERROR_EOF)
            d_->log->warn("Seek to time {}s failed: {}", time_seconds, av_error_text(got));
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

int AVVideoReader::prefetch_frames(int start_frame, int end_frame)
{
    int upper = start_frame;
    int lower = end_frame;
    if (upper < lower)
        std::swap(upper, lower);
    const auto md = d_->meta.load();
    if (!md || md->total_frames <= 0)
        return 0;
    upper = std::min(upper, md->total_frames - 1);
    lower = std::max(lower, 0);
    if (upper < lower)
        return 0;
    const int to_read = upper - lower + 1;

    const int previous_capacity = d_->cache.max_size();
    struct RestoreCapacity
    {
        AVFrameCache &cache;
        int capacity;
        ~RestoreCapacity() { cache.set_max_size(capacity); }
    } restore{d_->cache, previous_capacity};
    if (previous_capacity < to_read)
        d_->cache.set_max_size(to_read);

    std::lock_guard lock(d_->lock);
    if (!d_->decoder.is_open())
        return 0;
    int cached = 0;
    try {
        const Rates r = d_->rates();
        const double seek_time = (lower + 0.5) / r.effective;
        const int seek_number = detail::time_to_frame_index(seek_time, r.effective);
        if (!d_->land(seek_time, [&](const AVFrame *f) {
                return d_->number_of(f, r.effective, seek_number) > lower;
            })) {
            d_->forget_position();
            return 0;
        }
        int running = d_->number_of(d_->frame.get(), r.effective, seek_number);
        int before = lower - 1;
        for (;;) {
            if (running >= lower && running <= upper) {
                cv::Mat image;
                if (d_->converter.convert(d_->frame.get(), image)) {
                    d_->cache.put(running, image,
                                  d_->time_of(d_->frame.get(), running, r.effective));
                    ++cached;
                }
            }
            if (running >= upper)
                break;
            if (d_->decoder.next(d_->frame.get()) < 0) {
                d_->forget_position();
                return cached;
            }
            before = running;
            running = d_->number_of(d_->frame.get(), r.effective, running + 1);
        }
        // The decoder moved: record where, so the next sequential read continues from the truth.
        d_->hold(d_->frame.get(), running, std::min(before, running - 1));
    } catch (const std::exception &e) {
        d_->forget_position();
    }
    return cached;
}

void AVVideoReader::cancel_frame_counting()
{
    d_->counting.cancel();
}

void AVVideoReader::clear_cache()
{
    d_->cache.clear();
}

bool AVVideoReader::is_open() const
{
    return d_->open;
}

bool AVVideoReader::is_counting_frames() const
{
    return d_->counting.is_counting();
}

VideoMetadataPtr AVVideoReader::metadata() const
{
    return d_->meta.load();
}

AVVideoMetadataPtr AVVideoReader::av_metadata() const
{
    return d_->meta.load();
}

int AVVideoReader::cache_size() const
{
    return d_->cache.size();
}

int AVVideoReader::cache_max_size() const
{
    return d_->cache.max_size();
}

void AVVideoReader::set_cache_max_size(int max_size)
{
    d_->cache.set_max_size(max_size);
}

AVFrameCache &AVVideoReader::cache()
{
    return d_->cache;
}

} // namespace casemire
