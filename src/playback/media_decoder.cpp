#include "playback/media_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "utils/logging.h"

namespace casemire {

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

namespace media {

void FrameDeleter::operator()(AVFrame *frame) const
{
    av_frame_free(&frame);
}

// Throws instead of returning null, so callers use the frame without a check.
FramePtr make_frame()
{
    FramePtr f(av_frame_alloc());
    if (!f)
        throw std::bad_alloc();
    return f;
}

namespace {

void log_ffmpeg_line(void *object, int level, const char *format, va_list args)
{
    if (level > AV_LOG_INFO)
        return; // verbose and debug chatter
    static auto log = logging::get_logger("media.ffmpeg");
    const spdlog::level::level_enum to = level <= AV_LOG_ERROR     ? spdlog::level::err
                                         : level <= AV_LOG_WARNING ? spdlog::level::warn
                                                                   : spdlog::level::debug;
    if (!log->should_log(to))
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!text.empty())
        log->log(to, "{}", text);
}

} // namespace

void route_ffmpeg_log()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(log_ffmpeg_line); });
}

std::string av_error_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// FFmpeg takes the text before a colon for a protocol name, so a relative name such as "a:b.mp4"
// would not be opened as a file. Prefixed as "./a:b.mp4" it is read as a path again; absolute
// paths pass unchanged.
std::string local_media_path(const std::string &path)
{
    const std::filesystem::path p(path);
    if (p.is_relative() && path.find(':') != std::string::npos)
        return "./" + path;
    return path;
}

std::string open_video_input(const std::string &path, AVFormatContext **format, int *stream_index)
{
    route_ffmpeg_log();
    *format = nullptr;
    *stream_index = -1;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return "not a readable file";
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext *fmt = nullptr;
    int ret = avformat_open_input(&fmt, local_media_path(path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0)
        return av_error_text(ret);
    ret = avformat_find_stream_info(fmt, nullptr);
    if (ret < 0) {
        avformat_close_input(&fmt);
        return av_error_text(ret);
    }
    int index = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream *s = fmt->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) {
        avformat_close_input(&fmt);
        return "no video stream";
    }
    // Nothing but the video stream is demuxed into packets.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != index)
            fmt->streams[i]->discard = AVDISCARD_ALL;
    *format = fmt;
    *stream_index = index;
    return {};
}

std::string check_video_file(const std::string &path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return "not a readable file";
    if (std::filesystem::file_size(path, ec) == 0 && !ec)
        return "the file is empty";
    VideoDecoder decoder;
    VideoDecoder::Options options;
    options.thread_count = 1;
    options.frame_threads = false;
    if (std::string error = decoder.open(path, options); !error.empty())
        return "not a video file: " + error;
    const std::string_view demuxer = decoder.format()->iformat->name;
    // FFmpeg draws text files as pictures of their characters, and reads a single photo as a
    // one-picture stream: neither is footage.
    if (demuxer == "tty" || decoder.codec()->codec_id == AV_CODEC_ID_ANSI)
        return "not a video file: a text file";
    if (demuxer.find("image2") != std::string_view::npos ||
        demuxer.find("_pipe") != std::string_view::npos)
        return "not a video file: a still image";
    FramePtr frame = make_frame();
    if (!frame)
        return "cannot allocate a picture";
    if (decoder.next(frame.get()) < 0)
        return "no picture could be decoded";
    return {};
}

// Clockwise turn in degrees that makes the stored picture upright: 0, 90, 180 or 270. Other angles
// are rounded to the nearest quarter turn.
int stream_rotation(const AVStream *stream)
{
    const auto *matrix = reinterpret_cast<const int32_t *>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix)
        return 0;
    // The matrix turns counter-clockwise by this many degrees; pictures are turned back.
    const double counter_clockwise = av_display_rotation_get(matrix);
    // A matrix that cannot be inverted gives NaN, which lround could not turn into a meaningful
    // number.
    if (!std::isfinite(counter_clockwise))
        return 0;
    // A matrix angle of -90 gives quarter 1 and so 90. An angle of 90 gives quarter -1, which the
    // double modulo lifts to 3 and so 270; a single % would keep the minus sign.
    const long quarter = std::lround(-counter_clockwise / 90.0);
    return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

// Swaps the sides for a quarter turn. The swap is its own inverse, so VideoDecoder::open also uses
// it the other way, from the coded size to the upright one.
cv::Size stored_size(cv::Size upright, int rotation)
{
    return rotation == 90 || rotation == 270 ? cv::Size(upright.height, upright.width) : upright;
}

// ---------------------------------------------------------------------------------------------
// VideoDecoder

namespace {

// "HH:MM:SS.fraction", as Matroska's DURATION tag writes a length; 0 when it is not that.
double tag_seconds(const char *text)
{
    int hours = 0;
    int minutes = 0;
    double seconds = 0.0;
    if (!text || std::sscanf(text, "%d:%d:%lf", &hours, &minutes, &seconds) != 3 || hours < 0 ||
        minutes < 0 || seconds < 0)
        return 0.0;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

} // namespace

VideoDecoder::VideoDecoder() = default;

VideoDecoder::~VideoDecoder()
{
    close();
}

std::string VideoDecoder::open(const std::string &path)
{
    return open(path, Options{});
}

std::string VideoDecoder::open(const std::string &path, const Options &options)
{
    close();
    std::string error = open_video_input(path, &fmt_, &index_);
    if (!error.empty()) {
        index_ = -1;
        return error;
    }
    stream_ = fmt_->streams[index_];
    const AVCodec *codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!codec)
        return fail(std::string("no decoder for codec ") +
                    avcodec_get_name(stream_->codecpar->codec_id));
    dec_ = avcodec_alloc_context3(codec);
    if (!dec_)
        return fail("cannot allocate a decoder");
    int ret = avcodec_parameters_to_context(dec_, stream_->codecpar);
    if (ret < 0)
        return fail(av_error_text(ret));
    dec_->pkt_timebase = stream_->time_base;
    dec_->thread_count = std::max(0, options.thread_count);
    dec_->thread_type =
        options.frame_threads ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
    ret = avcodec_open2(dec_, codec, nullptr);
    if (ret < 0)
        return fail(av_error_text(ret));
    packet_ = av_packet_alloc();
    if (!packet_)
        return fail("cannot allocate a packet");

    StreamInfo info;
    info.coded_width = stream_->codecpar->width;
    info.coded_height = stream_->codecpar->height;
    info.rotation = stream_rotation(stream_);
    const cv::Size upright = stored_size({info.coded_width, info.coded_height}, info.rotation);
    info.width = upright.width;
    info.height = upright.height;
    auto rate = [](AVRational r) { return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0; };
    info.average_fps = rate(stream_->avg_frame_rate);
    info.base_fps = rate(stream_->r_frame_rate);
    info.guessed_fps = rate(av_guess_frame_rate(fmt_, stream_, nullptr));
    info.header_frames = stream_->nb_frames > 0 ? stream_->nb_frames : 0;
    info.duration_pts =
        stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0 ? stream_->duration : 0;
    info.container_duration = fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0
                                  ? fmt_->duration / static_cast<double>(AV_TIME_BASE)
                                  : 0.0;
    info.duration_from_header = fmt_->duration_estimation_method == AVFMT_DURATION_FROM_STREAM;
    info.sole_stream = fmt_->nb_streams == 1;
    if (const AVDictionaryEntry *tag = av_dict_get(stream_->metadata, "DURATION", nullptr, 0))
        info.tagged_duration = tag_seconds(tag->value);
    info.time_base = {stream_->time_base.num, stream_->time_base.den};
    info.start_pts = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    info.codec_name = codec->name ? codec->name : "unknown";
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(codec->id);
    info.intra_only = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
    info_ = info;
    return {};
}

std::optional<double> promised_seconds(const StreamInfo &info)
{
    std::optional<double> out;
    const auto longest = [&](double seconds) {
        if (seconds > 0 && std::isfinite(seconds))
            out = std::max(out.value_or(0.0), seconds);
    };
    if (info.duration_pts > 0 && info.time_base.second != 0)
        longest(static_cast<double>(info.duration_pts) * info.time_base.first /
                info.time_base.second);
    else if (info.tagged_duration > 0)
        longest(info.tagged_duration);
    else if (info.duration_from_header && info.sole_stream)
        longest(info.container_duration);
    const double rate = info.average_fps > 0 ? info.average_fps : info.base_fps;
    if (info.header_frames > 0 && rate > 0)
        longest(static_cast<double>(info.header_frames) / rate);
    return out;
}

void VideoDecoder::close()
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
    watch_landing_ = false;
    landing_ = {};
    info_ = {};
    damage_ = {};
}

// Seconds from the stream's start; needs an open file. With a time base of 1/90000 and a start of
// 9000, pts 99000 gives 1.0.
double VideoDecoder::seconds(std::int64_t pts) const
{
    return (pts - info_.start_pts) * av_q2d(stream_->time_base);
}

// Counterpart of seconds(), rounded down so that the result never lies after the time asked for:
// at a time base of 1/1000, 0.0405 s becomes start + 40.
std::int64_t VideoDecoder::pts_at(double seconds) const
{
    return info_.start_pts +
           static_cast<std::int64_t>(std::floor(seconds / av_q2d(stream_->time_base)));
}

int VideoDecoder::next(AVFrame *frame)
{
    // A damaged packet fails when its picture is taken (with frame threads, the decoding error
    // comes back there, not when the packet goes in): that picture is lost, not the pictures
    // after it, which the decoder may already hold (a file cut short in the middle of its last
    // packet still has the pictures decoded ahead of it to give). A decoder that keeps failing
    // without moving on is given up.
    int failures = 0;
    for (;;) {
        const int ret = avcodec_receive_frame(dec_, frame);
        if (ret >= 0 || ret == AVERROR_EOF)
            return ret;
        if (ret != AVERROR(EAGAIN)) {
            if (ret != AVERROR(ENOMEM))
                ++damage_.lost_pictures;
            if (ret == AVERROR(ENOMEM) || ++failures > MAX_FAILED_PICTURES)
                return ret;
            continue;
        }
        const int fed = feed();
        if (fed < 0)
            return fed;
    }
}

// Takes a picture that is already finished without reading the file; AVERROR(EAGAIN) means that
// the decoder needs more packets first.
int VideoDecoder::receive(AVFrame *frame)
{
    return avcodec_receive_frame(dec_, frame);
}

// Asks for a landing point at or before `pts` (stream time base). The decoder is reset only when
// the demuxer really moved; after a failed seek its state is left as it was.
int VideoDecoder::seek(std::int64_t pts)
{
    const int ret = av_seek_frame(fmt_, index_, pts, AVSEEK_FLAG_BACKWARD);
    if (ret >= 0)
        reset_after_seek();
    return ret;
}

int VideoDecoder::seek_bytes(std::int64_t pos)
{
    if (fmt_->iformat->flags & AVFMT_NO_BYTE_SEEK)
        return AVERROR(ENOSYS);
    const int ret = av_seek_frame(fmt_, -1, pos, AVSEEK_FLAG_BYTE);
    if (ret >= 0)
        reset_after_seek();
    return ret;
}

int VideoDecoder::seek_to_start()
{
    // Demuxers that search by decoding time (MPEG-TS) land after the first keyframe when asked for
    // the first presentation time, so ask for a second earlier first.
    const std::int64_t second = av_rescale_q(1, AVRational{1, 1}, stream_->time_base);
    int ret = seek(info_.start_pts - second);
    if (ret < 0)
        ret = seek(info_.start_pts);
    if (ret < 0 && !(fmt_->iformat->flags & AVFMT_NO_BYTE_SEEK)) {
        ret = av_seek_frame(fmt_, -1, 0, AVSEEK_FLAG_BYTE);
        if (ret >= 0)
            reset_after_seek();
    }
    return ret;
}

// Must follow every successful move of the demuxer. The flush drops pictures from the old position
// and lets a decoder that was already drained accept packets again, which is why draining_ is
// cleared with it. A packet still waiting belongs to the old position and is dropped too.
void VideoDecoder::reset_after_seek()
{
    avcodec_flush_buffers(dec_);
    draining_ = false;
    if (pending_)
        av_packet_unref(packet_);
    pending_ = false;
    // Makes feed() note the next packet of the stream as the landing point, which seek_to_picture
    // reads.
    watch_landing_ = true;
    landing_ = {};
}

std::string VideoDecoder::fail(std::string why)
{
    close();
    return why;
}

int VideoDecoder::feed()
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
            if (watch_landing_) {
                watch_landing_ = false;
                landing_ = {packet_->pts, packet_->dts, packet_->pos,
                            (packet_->flags & AV_PKT_FLAG_KEY) != 0, true};
            }
            corrupt_packet_ = (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0;
            if (corrupt_packet_)
                ++damage_.damaged_packets;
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
        if (!corrupt_packet_)
            ++damage_.damaged_packets;
    }
}

// ---------------------------------------------------------------------------------------------
// PictureConverter

namespace {

// One input row's share of an output row, in 256ths.
struct RowTap
{
    int row = 0;
    int weight = 0;
};

// Area averaging of `in_rows` rows down to `out_rows`: output row i covers input rows
// [i * in / out, (i + 1) * in / out), each row weighted by how much of it lies inside.
struct RowPlan
{
    int in_rows = 0;
    int out_rows = 0;
    // Taps of output row i: taps[first[i]] up to taps[first[i + 1]].
    std::vector<int> first;
    std::vector<RowTap> taps;

    void make(int in, int out)
    {
        if (in == in_rows && out == out_rows)
            return;
        in_rows = in;
        out_rows = out;
        first.assign(1, 0);
        taps.clear();
        // In units of 1/out of an input row, so that every boundary is a whole number; the
        // weights are rounded cumulatively, so each output row's add up to exactly 256.
        for (std::int64_t i = 0; i < out; ++i) {
            const std::int64_t begin = i * in;
            const std::int64_t end = begin + in;
            int given = 0;
            for (std::int64_t r = begin / out; r * out < end && r < in; ++r) {
                const std::int64_t covered = std::min((r + 1) * out, end) - begin;
                const int cumulative = static_cast<int>((covered * 256 + in / 2) / in);
                if (cumulative > given)
                    taps.push_back({static_cast<int>(r), cumulative - given});
                given = cumulative;
            }
            first.push_back(static_cast<int>(taps.size()));
        }
    }
};

// Averages the rows of one 8-bit plane as `plan` says. Weights of 256ths keep every sum of 8-bit
// values within 16 bits, so eight or sixteen pixels go at once.
// With `halve_columns`, each output pixel is also the mean of two neighbouring columns (the last
// of an odd width stands alone), so a strong horizontal shrink after this has half the width left.
void shrink_plane_rows(const uint8_t *src, int src_stride, int width, const RowPlan &plan,
                       uint8_t *dst, std::size_t dst_stride, std::vector<uint16_t> &sums,
                       bool halve_columns = false)
{
    sums.resize(static_cast<std::size_t>(width));
    uint16_t *sum = sums.data();
    for (int i = 0; i < plan.out_rows; ++i) {
        for (int t = plan.first[i]; t < plan.first[i + 1]; ++t) {
            const RowTap &tap = plan.taps[static_cast<std::size_t>(t)];
            const uint8_t *in = src + static_cast<std::ptrdiff_t>(tap.row) * src_stride;
            const auto weight = static_cast<uint16_t>(tap.weight);
            const bool start = t == plan.first[i];
            int x = 0;
#if CV_SIMD128
            const cv::v_uint16x8 w = cv::v_setall_u16(weight);
            for (; x + 16 <= width; x += 16) {
                cv::v_uint16x8 lo, hi;
                cv::v_expand(cv::v_load(in + x), lo, hi);
                lo = cv::v_mul_wrap(lo, w);
                hi = cv::v_mul_wrap(hi, w);
                if (!start) {
                    lo += cv::v_load(sum + x);
                    hi += cv::v_load(sum + x + 8);
                }
                cv::v_store(sum + x, lo);
                cv::v_store(sum + x + 8, hi);
            }
#endif
            for (; x < width; ++x)
                sum[x] = static_cast<uint16_t>((start ? 0 : sum[x]) + weight * in[x]);
        }
        uint8_t *out = dst + static_cast<std::size_t>(i) * dst_stride;
        int x = 0;
        if (halve_columns) {
            const int pairs = width / 2;
#if CV_SIMD128
            // Halving each sum first keeps the pair within 16 bits; it drops 1/512 of a level.
            for (; x + 16 <= pairs; x += 16) {
                cv::v_uint16x8 a0, b0, a1, b1;
                cv::v_load_deinterleave(sum + 2 * x, a0, b0);
                cv::v_load_deinterleave(sum + 2 * x + 16, a1, b1);
                cv::v_store(out + x,
                            cv::v_rshr_pack<8>((a0 >> 1) + (b0 >> 1), (a1 >> 1) + (b1 >> 1)));
            }
#endif
            for (; x < pairs; ++x)
                out[x] = static_cast<uint8_t>((sum[2 * x] + sum[2 * x + 1] + 256) >> 9);
            if (width % 2)
                out[pairs] = static_cast<uint8_t>((sum[width - 1] + 128) >> 8);
            continue;
        }
#if CV_SIMD128
        for (; x + 16 <= width; x += 16)
            cv::v_store(out + x, cv::v_rshr_pack<8>(cv::v_load(sum + x), cv::v_load(sum + x + 8)));
#endif
        for (; x < width; ++x)
            out[x] = static_cast<uint8_t>((sum[x] + 128) >> 8);
    }
}

} // namespace

struct PictureConverter::RowShrink
{
    RowPlan luma;
    RowPlan chroma;
    std::vector<uint16_t> sums;
    cv::Mat planes[3];
    // convert_grey(): its own plan, so that alternating with colour conversions rebuilds nothing.
    RowPlan grey_plan;
    cv::Mat grey_rows;
};

PictureConverter::PictureConverter() = default;

PictureConverter::~PictureConverter()
{
    sws_freeContext(ctx_);
    sws_freeContext(grey_ctx_);
    sws_freeContext(capture_ctx_);
}

void turn_upright(const cv::Mat &image, cv::Mat &out, int rotation)
{
    switch (((rotation % 360) + 360) % 360) {
    case 90:
        cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE);
        break;
    case 180:
        cv::rotate(image, out, cv::ROTATE_180);
        break;
    case 270:
        cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    default:
        out = image;
        break;
    }
}

namespace {

// Makes the top rows of a buffer, all of its width, an image of their own: its header ends at
// its last row, as a whole image's does. OpenCV's filters take the border of a sub-image from the
// image around it unless told otherwise, so a blur of the bottom rows would otherwise read the
// rows below, which hold whatever libswscale or the heap left there (a detector's results then
// differed from one process to the next).
void stand_alone(cv::Mat &image)
{
    if (image.empty())
        return;
    image.dataend = image.data + image.step[0] * static_cast<std::size_t>(image.rows - 1) +
                    static_cast<std::size_t>(image.cols) * image.elemSize();
    image.flags &= ~cv::Mat::SUBMATRIX_FLAG;
}

// An image for libswscale to write into. Its vector code may write a few bytes past the last
// pixel of the last row (a stored width that is no multiple of 16, as in a rotated
// 120-pixel-wide picture): spare rows at the end of the buffer take them, and the image is the
// rows before, standing on its own.
cv::Mat scaler_output(int rows, int cols, int type)
{
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * CV_ELEM_SIZE(type);
    const int spare_rows = static_cast<int>((64 + row_bytes - 1) / row_bytes);
    cv::Mat image = cv::Mat(rows + spare_rows, cols, type).rowRange(0, rows);
    stand_alone(image);
    return image;
}

// Formats whose first plane is 8-bit luma at the picture's full size, and whether their values
// use the full range.
bool luma_plane_format(int format, bool *full_range)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        *full_range = true;
        return true;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUV440P:
    case AV_PIX_FMT_YUV411P:
    case AV_PIX_FMT_YUV410P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
    case AV_PIX_FMT_GRAY8:
        *full_range = false;
        return true;
    default:
        return false;
    }
}

} // namespace

bool PictureConverter::convert_grey(const AVFrame *frame, cv::Mat &out, int rotation, cv::Size size)
{
    if (frame->width <= 0 || frame->height <= 0)
        return false;
    bool full_range = false;
    if (!luma_plane_format(frame->format, &full_range)) {
        cv::Mat bgr;
        if (!convert(frame, bgr, rotation, size))
            return false;
        cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
        return true;
    }
    full_range = full_range || frame->color_range == AVCOL_RANGE_JPEG;
    rotation = ((rotation % 360) + 360) % 360;
    const cv::Size target = size.width > 0 && size.height > 0
                                ? stored_size(size, rotation)
                                : cv::Size(frame->width, frame->height);

    // Grey is linear in the colour channels, and the default matrix's chroma terms cancel in the
    // grey weights: the grey of a BGR conversion is the luma alone, stretched from video range.
    // So only the luma plane is read, averaged like the colour conversion averages.
    const uint8_t *src = frame->data[0];
    int src_stride = frame->linesize[0];
    int src_width = frame->width;
    int src_height = frame->height;
    if (target.width < frame->width && target.height * 2 <= frame->height &&
        frame->height <= target.height * 64) {
        if (!shrink_)
            shrink_ = std::make_unique<RowShrink>();
        // Only where libswscale is still left a shrink of two or more: its area filter over a
        // smaller step blurs less evenly than over the whole width.
        const bool halve = target.width * 4 <= frame->width;
        src_width = halve ? (frame->width + 1) / 2 : frame->width;
        shrink_->grey_plan.make(frame->height, target.height);
        shrink_->grey_rows.create(target.height, (src_width + 31) / 32 * 32, CV_8UC1);
        shrink_plane_rows(frame->data[0], frame->linesize[0], frame->width, shrink_->grey_plan,
                          shrink_->grey_rows.data, shrink_->grey_rows.step[0], shrink_->sums,
                          halve);
        src = shrink_->grey_rows.data;
        src_stride = static_cast<int>(shrink_->grey_rows.step[0]);
        src_height = target.height;
    }

    cv::Mat image = scaler_output(target.height, target.width, CV_8UC1);
    if (target.width == src_width && target.height == src_height) {
        cv::Mat(src_height, src_width, CV_8UC1, const_cast<uint8_t *>(src),
                static_cast<std::size_t>(src_stride))
            .copyTo(image);
    } else {
        const int flags =
            target.width < src_width || target.height < src_height ? SWS_AREA : SWS_BICUBIC;
        SwsContext *ctx =
            sws_getCachedContext(grey_ctx_, src_width, src_height, AV_PIX_FMT_GRAY8, target.width,
                                 target.height, AV_PIX_FMT_GRAY8, flags, nullptr, nullptr, nullptr);
        if (!ctx)
            return false;
        grey_ctx_ = ctx;
        uint8_t *dst[4] = {image.data, nullptr, nullptr, nullptr};
        int dst_stride[4] = {static_cast<int>(image.step[0]), 0, 0, 0};
        const uint8_t *srcs[4] = {src, nullptr, nullptr, nullptr};
        int src_strides[4] = {src_stride, 0, 0, 0};
        if (sws_scale(grey_ctx_, srcs, src_strides, 0, src_height, dst, dst_stride) <= 0)
            return false;
    }
    if (!full_range) {
        static const cv::Mat stretch = [] {
            cv::Mat lut(1, 256, CV_8UC1);
            for (int y = 0; y < 256; ++y)
                lut.at<uint8_t>(y) = cv::saturate_cast<uint8_t>((y - 16) * 255.0 / 219.0);
            return lut;
        }();
        cv::LUT(image, stretch, image);
    }
    turn_upright(image, out, rotation);
    return true;
}

bool PictureConverter::convert(const AVFrame *frame, cv::Mat &out, int rotation, cv::Size size)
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
    default:
        break;
    }
    rotation = ((rotation % 360) + 360) % 360;
    cv::Size target = size.width > 0 && size.height > 0 ? stored_size(size, rotation)
                                                        : cv::Size(frame->width, frame->height);
    const bool scaling = target.width != frame->width || target.height != frame->height;
    // Shrinking averages over the source pixels; enlarging interpolates.
    const int flags = !scaling                      ? SWS_BILINEAR
                      : target.width < frame->width ? SWS_AREA
                                                    : SWS_BICUBIC;

    // A shrink to half the height or less (an analyzer's 320x240 from 1080p) spends most of
    // libswscale's time filtering every input row: the rows are averaged down first, each plane
    // on its own, and libswscale narrows what is left. Chroma rows are averaged to the full target
    // height, so 4:2:0 goes on as 4:2:2 and keeps the chroma detail a direct conversion has.
    const uint8_t *const *src = frame->data;
    const int *src_stride = frame->linesize;
    int src_height = frame->height;
    uint8_t *shrunk[4] = {};
    int shrunk_stride[4] = {};
    const bool chroma_halved = format == AV_PIX_FMT_YUV420P;
    const bool planar_yuv =
        chroma_halved || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUV444P;
    if (planar_yuv && flags == SWS_AREA && target.height * 2 <= frame->height &&
        frame->height <= target.height * 64) {
        if (!shrink_)
            shrink_ = std::make_unique<RowShrink>();
        const int chroma_width =
            format == AV_PIX_FMT_YUV444P ? frame->width : (frame->width + 1) / 2;
        const int chroma_rows = chroma_halved ? (frame->height + 1) / 2 : frame->height;
        shrink_->luma.make(frame->height, target.height);
        shrink_->chroma.make(chroma_rows, target.height);
        for (int p = 0; p < 3; ++p) {
            const int width = p == 0 ? frame->width : chroma_width;
            // Rows padded to 32 bytes, as libswscale reads them fastest.
            cv::Mat &plane = shrink_->planes[p];
            plane.create(target.height, (width + 31) / 32 * 32, CV_8UC1);
            shrink_plane_rows(frame->data[p], frame->linesize[p], width,
                              p == 0 ? shrink_->luma : shrink_->chroma, plane.data, plane.step[0],
                              shrink_->sums);
            shrunk[p] = plane.data;
            shrunk_stride[p] = static_cast<int>(plane.step[0]);
        }
        if (chroma_halved)
            format = AV_PIX_FMT_YUV422P;
        src = shrunk;
        src_stride = shrunk_stride;
        src_height = target.height;
    }

    SwsContext *ctx =
        sws_getCachedContext(ctx_, frame->width, src_height, format, target.width, target.height,
                             AV_PIX_FMT_BGR24, flags, nullptr, nullptr, nullptr);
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
    cv::Mat image = scaler_output(target.height, target.width, CV_8UC3);
    uint8_t *dst[4] = {image.data, nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(image.step[0]), 0, 0, 0};
    if (sws_scale(ctx_, src, src_stride, 0, src_height, dst, dst_stride) <= 0)
        return false;
    turn_upright(image, out, rotation);
    return true;
}

bool PictureConverter::convert_as_capture(const AVFrame *frame, cv::Size coded, cv::Mat &out,
                                          int rotation)
{
    if (frame->width <= 0 || frame->height <= 0)
        return false;
    // The rows below the picture that the capture converts too lie in the decoder's padding; never
    // more of them than every plane's buffer holds (the planes of a picture cropped at the top
    // start inside their buffers, so fewer rows follow them).
    int rows = std::max(frame->height, coded.height);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc)
        return false;
    for (int p = 0; p < 4 && rows > frame->height; ++p) {
        if (!frame->data[p] || frame->linesize[p] <= 0)
            continue;
        const AVBufferRef *buf = av_frame_get_plane_buffer(const_cast<AVFrame *>(frame), p);
        if (!buf) {
            rows = frame->height;
            break;
        }
        const std::ptrdiff_t left = buf->data + buf->size - frame->data[p];
        const int plane_rows = static_cast<int>(left / frame->linesize[p]);
        const int chroma_shift = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
        rows = std::min(rows, std::max(frame->height, plane_rows << chroma_shift));
    }
    int width = frame->width;
    if (coded.width > frame->width) {
        int needed[4] = {};
        if (av_image_fill_linesizes(needed, static_cast<AVPixelFormat>(frame->format),
                                    coded.width) >= 0 &&
            std::equal(needed, needed + 4, frame->linesize,
                       [](int need, int have) { return need <= std::max(have, 0); }))
            width = coded.width;
    }
    // Exactly the capture's call: no colour details of our own, so libswscale takes the default
    // matrix and the range a "J" pixel format names.
    capture_ctx_ =
        sws_getCachedContext(capture_ctx_, width, rows, static_cast<AVPixelFormat>(frame->format),
                             width, rows, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!capture_ctx_)
        return false;
    cv::Mat whole = scaler_output(rows, width, CV_8UC3);
    uint8_t *dst[4] = {whole.data, nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(whole.step[0]), 0, 0, 0};
    if (sws_scale(capture_ctx_, frame->data, frame->linesize, 0, rows, dst, dst_stride) <= 0)
        return false;
    // A picture of its own, as the capture gives it: no filter may take its border from the rows
    // below it.
    cv::Mat image = whole(cv::Rect(0, 0, frame->width, frame->height));
    if (width != frame->width)
        image = image.clone();
    else
        stand_alone(image);
    turn_upright(image, out, rotation);
    return true;
}

// ---------------------------------------------------------------------------------------------
// PictureLocator

void PictureLocator::set_index(FrameIndexPtr index)
{
    // Without an index the locator simply counts: last_ starts at -1 and the first picture becomes
    // 0.
    index_ = std::move(index);
    last_ = -1;
    landed_picture_ = 0;
    first_after_landing_ = true;
    delay_ = 0;
}

// `keyframe` is a position in the index's keyframe list, not a picture number, and is clamped to
// that list. Must be called after a seek and before the first identify().
void PictureLocator::landed(int keyframe)
{
    landed_picture_ = 0;
    if (index_ && !index_->keyframes.empty()) {
        keyframe = std::clamp(keyframe, 0, static_cast<int>(index_->keyframes.size()) - 1);
        landed_picture_ = index_->keyframes[keyframe].picture;
    }
    // Set one below the keyframe, so that plain counting continues at it: for a keyframe at
    // picture 250, last_ is 249 and the next picture is 250 unless its timestamp says otherwise.
    last_ = landed_picture_ - 1;
    first_after_landing_ = true;
}

int PictureLocator::identify(std::int64_t pts, std::int64_t completing_dts)
{
    const bool first = first_after_landing_;
    first_after_landing_ = false;
    int number = last_ + 1;
    if (index_) {
        if (index_->identity == FrameIndex::Identity::PresentationTime) {
            if (pts != AV_NOPTS_VALUE) {
                if (const auto found = index_->picture_with_timestamp(pts))
                    number = *found;
                else if (!index_->timestamps.empty() && pts > index_->timestamps.back())
                    // Shown after the last picture the index holds (a file cut short, whose
                    // index ends before its lost pictures): past every number, never one of them.
                    number = std::max(number, index_->count());
            } else if (first) {
                number = landed_picture_;
            }
        } else {
            // The decoder holds `delay_` packets back (B-frames waiting for the picture they refer
            // to): the packet that completed this picture lies that far after the picture's own.
            const auto completing = completing_dts != AV_NOPTS_VALUE
                                        ? index_->decode_index_of(completing_dts)
                                        : std::nullopt;
            if (first) {
                // Right after a keyframe seek (or the start) the keyframe comes out first.
                number = landed_picture_;
                if (completing)
                    delay_ = std::max(0, *completing - landed_picture_);
            } else if (completing) {
                number = std::max(last_ + 1, *completing - delay_);
            }
        }
    }
    last_ = number;
    return number;
}

int PictureLocator::identify(const AVFrame *frame)
{
    // Falls back on libavcodec's own estimate when the frame carries no timestamp. pkt_dts is the
    // decoding time of the packet whose input brought the frame out, as identify() needs for
    // DecodeOrder.
    const std::int64_t pts =
        frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    return identify(pts, frame->pkt_dts);
}

// Puts the first picture decoded after a suitable keyframe into `frame` and returns its number,
// which is at most `target`; the caller decodes on from there. Absent when no such starting point
// was reached.
std::optional<int> seek_to_picture(VideoDecoder &decoder, PictureLocator &locator, int target,
                                   AVFrame *frame)
{
    const FrameIndexPtr &index = locator.index();
    if (!index || index->keyframes.empty())
        return std::nullopt;
    int keyframe = index->keyframe_at_or_before(target);
    // Every retry goes to an earlier keyframe than the one before, and a failure at keyframe 0
    // ends the search.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const FrameIndex::Keyframe &k = index->keyframes[keyframe];
        int ret;
        if (keyframe == 0)
            ret = decoder.seek_to_start();
        else if (index->seek_method == FrameIndex::SeekMethod::Byte && k.pos >= 0)
            ret = decoder.seek_bytes(k.pos);
        else
            ret = decoder.seek(k.timestamp);
        if (ret < 0 && keyframe > 0) {
            keyframe = 0;
            continue;
        }
        if (ret < 0)
            return std::nullopt;
        // Decoding comes before the look at landing(), because the landing packet is noted only
        // while packets are being fed.
        if (decoder.next(frame) < 0) {
            // Nothing decodable after the landing point: from an earlier keyframe.
            if (keyframe == 0)
                return std::nullopt;
            keyframe = std::max(0, keyframe - 1);
            continue;
        }
        // Where did the decoder restart? For pictures known by their decoding order it must be a
        // keyframe of the index.
        int landed = keyframe;
        const auto &landing = decoder.landing();
        if (index->identity == FrameIndex::Identity::DecodeOrder) {
            // Without a decoding time for the landing packet only the start of the file can be
            // assumed, as position 0; for a later keyframe the position stays unknown and an
            // earlier one is tried.
            const auto decode_index = landing.valid && landing.dts != AV_NOPTS_VALUE
                                          ? index->decode_index_of(landing.dts)
                                          : (keyframe == 0 ? std::optional<int>(0) : std::nullopt);
            auto it = decode_index ? std::find_if(index->keyframes.begin(), index->keyframes.end(),
                                                  [&](const FrameIndex::Keyframe &kf) {
                                                      return kf.decode_index == *decode_index;
                                                  })
                                   : index->keyframes.end();
            if (it == index->keyframes.end()) {
                if (keyframe == 0)
                    return std::nullopt;
                keyframe = std::max(0, keyframe - 1);
                continue;
            }
            landed = static_cast<int>(it - index->keyframes.begin());
        }
        // For PresentationTime this is only the keyframe aimed at; identify() then replaces the
        // number with the one that belongs to the picture's timestamp.
        locator.landed(landed);
        const int number = locator.identify(frame);
        if (number <= target)
            return number;
        if (keyframe == 0)
            return std::nullopt;
        // Landed after the target: from the keyframe before.
        keyframe = std::max(0, std::min(keyframe, index->keyframe_at_or_before(number)) - 1);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// SequentialDecoder

struct SequentialDecoder::Impl
{
    VideoDecoder decoder;
    PictureConverter converter;
    PictureLocator locator;
    Options options;
    FramePtr frame = make_frame();
    // A picture decoded by a seek, handed out by the next call of next().
    bool have_pending = false;
    std::int64_t first_pts = AV_NOPTS_VALUE;
    // next_unconverted(): the picture stays in `frame` until the next call; converters by size.
    bool have_current = false;
    std::vector<std::pair<cv::Size, std::unique_ptr<PictureConverter>>> converters;

    std::optional<DecodedPicture> advance();
};

SequentialDecoder::SequentialDecoder()
    : d_(std::make_unique<Impl>())
{
}

// Defined here because Impl must be a complete type where it is destroyed.
SequentialDecoder::~SequentialDecoder() = default;

std::string SequentialDecoder::open(const std::string &path, const Options &options)
{
    close();
    std::string error = d_->decoder.open(path, options.decoder);
    if (!error.empty())
        return error;
    d_->options = options;
    d_->locator.set_index(options.index);
    // The decoder stands at the start of the file after opening, so numbering begins at the first
    // keyframe without a seek.
    d_->locator.landed(0);
    return {};
}

void SequentialDecoder::close()
{
    d_->decoder.close();
    d_->locator.set_index(nullptr);
    d_->have_pending = false;
    d_->have_current = false;
    d_->first_pts = AV_NOPTS_VALUE;
}

bool SequentialDecoder::is_open() const
{
    return d_->decoder.is_open();
}

const StreamInfo &SequentialDecoder::info() const
{
    return d_->decoder.info();
}

const DecodingDamage &SequentialDecoder::damage() const
{
    return d_->decoder.damage();
}

std::optional<DecodedPicture> SequentialDecoder::Impl::advance()
{
    have_current = false;
    if (!decoder.is_open())
        return std::nullopt;
    AVFrame *f = frame.get();
    int number;
    if (have_pending) {
        have_pending = false;
        number = locator.last();
    } else {
        if (decoder.next(f) < 0)
            return std::nullopt;
        number = locator.identify(f);
    }
    // The index holds every picture the file is numbered by: what a cut file still decodes after
    // its last indexed picture has no number of its own, so the stream ends there.
    const FrameIndexPtr &numbered = locator.index();
    if (numbered && number >= numbered->count()) {
        av_frame_unref(f);
        return std::nullopt;
    }
    DecodedPicture picture;
    picture.number = number;
    picture.keyframe = f->key_frame != 0;
    const FrameIndexPtr &idx = locator.index();
    if (idx && number >= 0 && number < idx->count()) {
        picture.seconds = idx->seconds(number);
    } else {
        const std::int64_t pts = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) {
            if (first_pts == AV_NOPTS_VALUE)
                first_pts = pts;
            picture.seconds = (pts - first_pts) * av_q2d(decoder.stream()->time_base);
        }
    }
    return picture;
}

std::optional<DecodedPicture> SequentialDecoder::next()
{
    auto picture = d_->advance();
    if (!picture)
        return std::nullopt;
    AVFrame *f = d_->frame.get();
    if (!d_->converter.convert(f, picture->image, d_->decoder.info().rotation, d_->options.size))
        return std::nullopt;
    av_frame_unref(f);
    return picture;
}

std::optional<DecodedPicture> SequentialDecoder::next_unconverted(cv::Size *size)
{
    auto picture = d_->advance();
    if (!picture)
        return std::nullopt;
    d_->have_current = true;
    if (size) {
        const AVFrame *f = d_->frame.get();
        *size = d_->decoder.info().rotation % 180 != 0 ? cv::Size(f->height, f->width)
                                                       : cv::Size(f->width, f->height);
    }
    return picture;
}

bool SequentialDecoder::convert_current(cv::Mat &out, cv::Size size)
{
    if (!d_->have_current)
        return false;
    auto it = std::find_if(d_->converters.begin(), d_->converters.end(),
                           [&](const auto &c) { return c.first == size; });
    if (it == d_->converters.end()) {
        d_->converters.emplace_back(size, std::make_unique<PictureConverter>());
        it = std::prev(d_->converters.end());
    }
    return it->second->convert(d_->frame.get(), out, d_->decoder.info().rotation, size);
}

FramePtr SequentialDecoder::current_frame_ref() const
{
    if (!d_->have_current)
        return nullptr;
    return FramePtr(av_frame_clone(d_->frame.get()));
}

bool SequentialDecoder::seek(int number)
{
    d_->have_current = false;
    if (!d_->decoder.is_open() || !d_->locator.index())
        return false;
    AVFrame *f = d_->frame.get();
    const auto first = seek_to_picture(d_->decoder, d_->locator, number, f);
    if (!first)
        return false;
    int at = *first;
    while (at < number) {
        if (d_->decoder.next(f) < 0)
            return false;
        at = d_->locator.identify(f);
    }
    d_->have_pending = true;
    return true;
}

} // namespace media
} // namespace casemire
