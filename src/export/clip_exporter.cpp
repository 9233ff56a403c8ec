#include "export/clip_exporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgproc.hpp>

#include "core/atomic_file.h"
#include "core/time_text.h"
#include "export/track_overlay.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "utils/logging.h"

namespace casemire {

namespace {

namespace fs = std::filesystem;

auto logger()
{
    static auto l = logging::get_logger("export.clip_exporter");
    return l;
}

// Nearest whole number, an exact half to the even neighbour (the default rounding mode).
std::int64_t round_half_even(double value)
{
    return static_cast<std::int64_t>(std::nearbyint(value));
}

// "12.5" rather than "12.500000"; "6" for whole rates.
std::string rate_text(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

double json_number(const Json &object, const char *key, double fallback)
{
    if (!object.is_object())
        return fallback;
    const auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<double>() : fallback;
}

const Json &json_array(const Json &object, const char *key)
{
    static const Json empty = Json::array();
    if (!object.is_object())
        return empty;
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? *found : empty;
}

std::string json_text(const Json &object, const char *key)
{
    if (!object.is_object())
        return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

int to_pixel(double value)
{
    if (!std::isfinite(value))
        return 0;
    return static_cast<int>(std::clamp(value, -1.0e6, 1.0e6));
}

// Text on a dark band so that it reads on any picture.
void put_label(cv::Mat &image, const std::string &text, cv::Point origin, double scale,
               int thickness, const cv::Scalar &color)
{
    int baseline = 0;
    const cv::Size size =
        cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    const int pad = std::max(2, size.height / 4);
    cv::Rect band(origin.x - pad, origin.y - size.height - pad, size.width + 2 * pad,
                  size.height + baseline + 2 * pad);
    band &= cv::Rect(0, 0, image.cols, image.rows);
    if (band.area() > 0) {
        cv::Mat roi = image(band);
        roi.convertTo(roi, -1, 0.35, 0.0);
    }
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, color, thickness,
                cv::LINE_AA);
}

// The event's boxes, scaled from the analysis resolution to the clip's.
void draw_detections(cv::Mat &image, const Json &metadata, double text_scale, int thickness)
{
    const Json &scale = json_array(metadata, "scale");
    double scale_w = 1.0;
    double scale_h = 1.0;
    if (scale.size() >= 2 && scale[0].is_number() && scale[1].is_number()) {
        scale_w = scale[0].get<double>();
        scale_h = scale[1].get<double>();
    }
    const double sx = image.cols / std::max(scale_w, 1.0);
    const double sy = image.rows / std::max(scale_h, 1.0);
    const std::string type = json_text(metadata, "type");
    if (type == "detections") {
        for (const Json &item : json_array(metadata, "items")) {
            const Json &xyxy = json_array(item, "xyxy");
            double box[4] = {0, 0, 0, 0};
            for (std::size_t i = 0; i < 4 && i < xyxy.size(); ++i)
                if (xyxy[i].is_number())
                    box[i] = xyxy[i].get<double>();
            const cv::Point p1(to_pixel(box[0] * sx), to_pixel(box[1] * sy));
            const cv::Point p2(to_pixel(box[2] * sx), to_pixel(box[3] * sy));
            burn_box(image, cv::Rect(p1, p2), cv::Scalar(0, 200, 255), thickness);
            const std::string name = json_text(item, "class_name");
            const double confidence = json_number(item, "confidence", 0.0);
            char label[128];
            std::snprintf(label, sizeof label, "%s %.0f%%", name.c_str(), confidence * 100.0);
            put_label(image, label, {p1.x + 2, std::max(p1.y - 4, 12)}, text_scale * 0.8,
                      std::max(1, thickness - 1), cv::Scalar(255, 255, 255));
        }
    } else if (type == "motion_regions") {
        for (const Json &region : json_array(metadata, "regions")) {
            const int x = to_pixel(json_number(region, "x", 0) * sx);
            const int y = to_pixel(json_number(region, "y", 0) * sy);
            const int w = to_pixel(json_number(region, "w", 0) * sx);
            const int h = to_pixel(json_number(region, "h", 0) * sy);
            burn_box(image, cv::Rect(x, y, w, h), cv::Scalar(0, 255, 0), thickness);
        }
    }
}

// Burns the evidential captions into one picture: boxes, then the source and case names and the
// picture's own number and time along the bottom edge (the top of a picture usually carries the
// camera's own clock, which must stay readable).
// True when boxes were drawn: only over a picture the detector examined and found them on.
bool burn_overlay(cv::Mat &image, const ClipOverlay &overlay, std::int64_t frame, double seconds)
{
    const double text_scale = std::clamp(image.rows / 900.0, 0.35, 1.5);
    const int thickness = std::max(1, static_cast<int>(std::lround(image.rows / 400.0)));
    bool boxes = false;
    if (overlay.detections) {
        const auto found = overlay.detections->find(frame);
        if (found != overlay.detections->end()) {
            // Boxes at least 3 px wide: thinner lines lose their colour to the encoder's
            // half-size chroma.
            for (const Json &metadata : found->second)
                draw_detections(image, metadata, text_scale, std::max(3, image.rows / 240));
            boxes = !found->second.empty();
        }
    }

    int baseline = 0;
    const int line_height =
        cv::getTextSize("Ag", cv::FONT_HERSHEY_SIMPLEX, text_scale, thickness, &baseline).height +
        baseline + 6;
    const int left = 6;
    const std::string identity = overlay.case_name.empty()
                                     ? overlay.source_name
                                     : overlay.source_name + "  |  Case: " + overlay.case_name;
    const std::string position =
        "Frame " + std::to_string(frame) + "  |  " + media_time_text(seconds);
    put_label(image, identity, {left, image.rows - 2 * line_height}, text_scale, thickness,
              cv::Scalar(255, 255, 255));
    put_label(image, position, {left, image.rows - line_height / 2}, text_scale, thickness,
              cv::Scalar(255, 255, 255));
    return boxes;
}

// An H.264 MP4 written through libavcodec and libavformat from BGR pictures of one size.
class H264Writer
{
public:
    H264Writer() = default;
    ~H264Writer() { close(); }
    H264Writer(const H264Writer &) = delete;
    H264Writer &operator=(const H264Writer &) = delete;

    // Empty on success, else why the file cannot be written. Pictures are timed in `time_base`;
    // `fps` is their average rate, for the encoder's rate control.
    std::string open(const std::string &path, int width, int height, AVRational time_base,
                     double fps)
    {
        // The encoder's settings and statistics are information lines: into the log, not onto
        // standard error at every export.
        media::route_ffmpeg_log();
        const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec)
            return "no H.264 encoder is available";
        int ret = avformat_alloc_output_context2(&fmt_, nullptr, "mp4", nullptr);
        if (ret < 0 || !fmt_)
            return media::av_error_text(ret);
        stream_ = avformat_new_stream(fmt_, nullptr);
        enc_ = avcodec_alloc_context3(codec);
        if (!stream_ || !enc_)
            return "out of memory";
        const AVRational rate = av_d2q(fps, 1001000);
        enc_->width = width;
        enc_->height = height;
        enc_->pix_fmt = AV_PIX_FMT_YUV420P;
        enc_->time_base = time_base;
        enc_->framerate = rate;
        enc_->sample_aspect_ratio = AVRational{1, 1};
        enc_->color_range = AVCOL_RANGE_MPEG;
        enc_->colorspace = AVCOL_SPC_SMPTE170M;
        enc_->color_primaries = AVCOL_PRI_SMPTE170M;
        enc_->color_trc = AVCOL_TRC_SMPTE170M;
        enc_->gop_size = std::max(1, static_cast<int>(std::lround(fps * 2)));
        enc_->thread_count = 0;
        if (fmt_->oformat->flags & AVFMT_GLOBALHEADER)
            enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Quality close to the source: a clip is evidence, and a short one stays small anyway.
        av_opt_set(enc_->priv_data, "preset", "veryfast", 0);
        av_opt_set(enc_->priv_data, "crf", "18", 0);
        ret = avcodec_open2(enc_, codec, nullptr);
        if (ret < 0)
            return "cannot open the H.264 encoder: " + media::av_error_text(ret);
        ret = avcodec_parameters_from_context(stream_->codecpar, enc_);
        if (ret < 0)
            return media::av_error_text(ret);
        stream_->time_base = enc_->time_base;
        stream_->avg_frame_rate = rate;
        ret = avio_open(&fmt_->pb, media::local_media_path(path).c_str(), AVIO_FLAG_WRITE);
        if (ret < 0)
            return media::av_error_text(ret);
        ret = avformat_write_header(fmt_, nullptr);
        if (ret < 0)
            return media::av_error_text(ret);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_)
            return "out of memory";
        frame_->format = enc_->pix_fmt;
        frame_->width = width;
        frame_->height = height;
        ret = av_frame_get_buffer(frame_, 0);
        if (ret < 0)
            return media::av_error_text(ret);
        sws_ = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUV420P,
                              SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_)
            return "cannot convert pictures for the encoder";
        return {};
    }

    // One BGR picture of the writer's size, shown from `pts` for `duration` (time base units;
    // times increase from one picture to the next).
    std::string write(const cv::Mat &bgr, std::int64_t pts, std::int64_t duration)
    {
        int ret = av_frame_make_writable(frame_);
        if (ret < 0)
            return media::av_error_text(ret);
        const uint8_t *src[1] = {bgr.data};
        const int src_stride[1] = {static_cast<int>(bgr.step[0])};
        sws_scale(sws_, src, src_stride, 0, bgr.rows, frame_->data, frame_->linesize);
        frame_->pts = pts;
        durations_[pts] = std::max<std::int64_t>(1, duration);
        ret = avcodec_send_frame(enc_, frame_);
        if (ret < 0)
            return media::av_error_text(ret);
        return drain();
    }

    // Flushes the encoder and completes the file.
    std::string finish()
    {
        int ret = avcodec_send_frame(enc_, nullptr);
        if (ret < 0 && ret != AVERROR_EOF)
            return media::av_error_text(ret);
        if (std::string error = drain(); !error.empty())
            return error;
        ret = av_write_trailer(fmt_);
        if (ret < 0)
            return media::av_error_text(ret);
        ret = avio_closep(&fmt_->pb);
        if (ret < 0)
            return media::av_error_text(ret);
        return {};
    }

    void close()
    {
        sws_freeContext(sws_);
        sws_ = nullptr;
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&enc_);
        if (fmt_) {
            if (fmt_->pb)
                avio_closep(&fmt_->pb);
            avformat_free_context(fmt_);
            fmt_ = nullptr;
        }
        stream_ = nullptr;
    }

private:
    std::string drain()
    {
        while (true) {
            int ret = avcodec_receive_packet(enc_, packet_);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return {};
            if (ret < 0)
                return media::av_error_text(ret);
            // Each packet lasts as long as its picture was shown: the clip's last picture keeps
            // its own length instead of the muxer's guess.
            if (const auto found = durations_.find(packet_->pts); found != durations_.end()) {
                packet_->duration = found->second;
                durations_.erase(found);
            }
            av_packet_rescale_ts(packet_, enc_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            ret = av_interleaved_write_frame(fmt_, packet_);
            if (ret < 0)
                return media::av_error_text(ret);
        }
    }

    AVFormatContext *fmt_ = nullptr;
    AVStream *stream_ = nullptr;
    AVCodecContext *enc_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    SwsContext *sws_ = nullptr;
    std::map<std::int64_t, std::int64_t> durations_;
};

bool sync_file(const fs::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Removes the temporary file when the export does not complete.
class TemporaryFile
{
public:
    explicit TemporaryFile(fs::path path)
        : path_(std::move(path))
    {
    }
    ~TemporaryFile()
    {
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    const fs::path &path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

double container_rate(const media::StreamInfo &info)
{
    for (double rate : {info.average_fps, info.guessed_fps, info.base_fps})
        if (rate > 0 && std::isfinite(rate) && rate < 1000)
            return rate;
    return 0.0;
}

ClipExportResult failure(ClipExportResult result, std::string error)
{
    result.success = false;
    result.frames_written = 0;
    result.error = std::move(error);
    return result;
}

// Slack when a time is compared with a picture's: container timestamps are rounded to their
// time base, so a picture meant to start at an exact second may start a hair before it.
constexpr double TIME_SLACK = 1e-4;

// First and last picture of `window` on the index's own times (see export_clip).
std::pair<std::int64_t, std::int64_t> bounds_by_time(const ClipWindow &window,
                                                     const FrameIndex &index)
{
    const int last = index.count() - 1;
    const int event = static_cast<int>(std::clamp<std::int64_t>(window.event_frame, 0, last));
    const double at = index.seconds(event);
    const double before = std::max(0.0, window.seconds_before);
    const double after = std::max(0.0, window.seconds_after);
    const int start = index.picture_at(std::max(0.0, at - before + TIME_SLACK));
    const int end = index.picture_at(at + after + TIME_SLACK);
    return {std::min(start, event), std::max(end, event)};
}

ClipExportResult run_export(const ClipExportRequest &request, const ClipProgress &progress,
                            const std::stop_token &stop)
{
    ClipExportResult result;
    result.output_path = request.output_path;
    // Said before any work: the rename at the end would replace a device or a FIFO.
    if (std::string refused = refuse_non_regular_target(request.output_path); !refused.empty())
        return failure(result, "Cannot create output file: " + refused);

    const FrameIndexBuild build = frame_index_for(request.source_path);
    const FrameIndexPtr index = build.index && build.index->count() > 0 ? build.index : nullptr;
    media::SequentialDecoder decoder;
    media::SequentialDecoder::Options options;
    options.index = index;
    // Probed first, at the picture's own size, to learn it; reopened below at the clip's size
    // when that differs, so the scaling happens once in the conversion.
    if (const std::string error = decoder.open(request.source_path, options); !error.empty()) {
        logger()->warn("Cannot open {}: {}", request.source_path, error);
        return failure(result, "Cannot open source video: " + request.source_path);
    }
    const media::StreamInfo info = decoder.info();
    int width = request.width > 0 ? request.width : info.width;
    int height = request.height > 0 ? request.height : info.height;
    // 4:2:0 pictures have even sides.
    width = std::max(2, width & ~1);
    height = std::max(2, height & ~1);
    if (width != info.width || height != info.height) {
        decoder.close();
        options.size = cv::Size(width, height);
        if (const std::string error = decoder.open(request.source_path, options); !error.empty())
            return failure(result, "Cannot open source video: " + request.source_path);
    }

    const double container = container_rate(info);
    const double source_fps = request.source_fps > 0
                                  ? request.source_fps
                                  : (container > 0 ? container : clip_export::FALLBACK_FPS);
    std::int64_t start = request.start_frame;
    std::int64_t end = request.end_frame;
    if (request.around) {
        if (index) {
            std::tie(start, end) = bounds_by_time(*request.around, *index);
        } else {
            std::tie(start, end) =
                compute_clip_bounds(request.around->event_frame, source_fps, 0,
                                    request.around->seconds_before, request.around->seconds_after);
        }
    }
    start = std::max<std::int64_t>(0, start);
    // A lower rate keeps the first picture at or after each step of the grid; a rate at or above
    // the footage's keeps them all.
    const bool resample = request.fps > 0 && request.fps < source_fps * (1.0 - 1e-6);
    const double grid = resample ? 1.0 / request.fps : 0.0;
    result.every_picture = !resample;
    result.frame_step =
        resample
            ? static_cast<int>(std::max<std::int64_t>(1, round_half_even(source_fps / request.fps)))
            : 1;

    // Times in the file's own time base when it has an index (exact), else in microseconds.
    const AVRational time_base = index && index->time_base.first > 0 && index->time_base.second > 0
                                     ? AVRational{index->time_base.first, index->time_base.second}
                                     : AVRational{1, 1000000};
    const double units_per_second = av_q2d(av_inv_q(time_base));
    double next_grid = 0.0;
    const double nominal_fps = resample ? request.fps : source_fps;
    result.clip_width = width;
    result.clip_height = height;

    const fs::path output(request.output_path);
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
    }
    // What exports killed mid-way left in this folder goes now.
    if (const int removed = remove_stale_part_files(output.parent_path().string()); removed > 0)
        logger()->info("Removed {} unfinished clip file(s) left in {}", removed,
                       output.parent_path().string());
    TemporaryFile temporary(part_path_for(request.output_path));
    H264Writer writer;
    if (const std::string error =
            writer.open(temporary.path().string(), width, height, time_base, nominal_fps);
        !error.empty()) {
        logger()->warn("Cannot create {}: {}", temporary.path().string(), error);
        return failure(result, "Cannot create output file: " + request.output_path);
    }

    const std::int64_t range = std::max<std::int64_t>(0, end - start + 1);
    const std::int64_t expected =
        resample ? std::max<std::int64_t>(1, (range + result.frame_step - 1) / result.frame_step)
                 : range;
    bool positioned = start == 0;
    if (!positioned && index && start < index->count())
        positioned = decoder.seek(static_cast<int>(start));

    // A picture is written once the next one is read (or the range ends): its length runs to the
    // next kept picture, or for the last one to the next source picture.
    struct Held
    {
        cv::Mat image;
        std::int64_t number = 0;
        double seconds = 0.0;
    };
    std::optional<Held> held;
    std::optional<double> first_seconds;
    std::int64_t written = 0;
    const auto units = [&](double seconds) {
        return static_cast<std::int64_t>(
            std::llround((seconds - *first_seconds) * units_per_second));
    };
    const auto write_held = [&](double until) -> std::string {
        const std::int64_t pts = units(held->seconds);
        const std::int64_t duration = std::max<std::int64_t>(1, units(until) - pts);
        if (std::string error = writer.write(held->image, pts, duration); !error.empty())
            return error;
        if (result.first_source_frame < 0) {
            result.first_source_frame = held->number;
            result.first_source_seconds = held->seconds;
        }
        result.last_source_frame = held->number;
        result.last_source_seconds = held->seconds;
        result.duration = until - *first_seconds;
        ++written;
        if (progress && (written % 30 == 0 || written == expected))
            progress(written, expected);
        return {};
    };

    std::optional<double> after_range;
    for (std::int64_t i = 0; i < range + 1; ++i) {
        if (stop.stop_requested()) {
            result.cancelled = true;
            return failure(result, "Export cancelled");
        }
        std::optional<media::DecodedPicture> picture = decoder.next();
        // Without an index (a damaged file) the pictures are counted from the start.
        while (!positioned && picture && picture->number < start)
            picture = decoder.next();
        if (!picture || (!positioned && picture->number < start))
            break;
        positioned = true;
        if (i == range || picture->number > end) {
            // The picture after the range: where the last one's time ends.
            after_range = picture->seconds;
            break;
        }
        if (!first_seconds) {
            first_seconds = picture->seconds;
            next_grid = picture->seconds;
        }
        if (resample) {
            if (picture->seconds < next_grid - TIME_SLACK)
                continue;
            // The next step of the grid after this picture.
            while (next_grid <= picture->seconds + TIME_SLACK)
                next_grid += grid;
        }
        if (held) {
            if (std::string error = write_held(picture->seconds); !error.empty())
                return failure(result, "Clip export failed: " + error);
        }
        cv::Mat &image = picture->image;
        if (image.cols != width || image.rows != height)
            cv::resize(image, image, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        if (request.edit)
            request.edit(image, picture->number);
        if (request.overlay && request.overlay->tracks &&
            burn_track_paths(image, *request.overlay->tracks, picture->number))
            result.track_frames.push_back(picture->number);
        if (request.overlay &&
            burn_overlay(image, *request.overlay, picture->number, picture->seconds))
            result.detection_frames.push_back(picture->number);
        held = Held{std::move(image), picture->number, picture->seconds};
    }
    if (held) {
        // The last picture lasts until the next source picture (its own length at the end of
        // the file); at a lowered rate it stands for one step of the grid.
        double until = after_range.value_or(held->seconds + 1.0 / std::max(source_fps, 1e-3));
        if (index && !after_range && held->number + 1 >= index->count() && index->last_duration > 0)
            until = held->seconds + static_cast<double>(index->last_duration) * av_q2d(time_base);
        if (resample)
            until = held->seconds + grid;
        if (std::string error = write_held(until); !error.empty())
            return failure(result, "Clip export failed: " + error);
    }
    if (written == 0)
        return failure(result, "No frames could be read from the source video.");
    if (const std::string error = writer.finish(); !error.empty())
        return failure(result, "Clip export failed: " + error);
    writer.close();
    if (stop.stop_requested()) {
        result.cancelled = true;
        return failure(result, "Export cancelled");
    }
    sync_file(temporary.path());
    // Something else may have been put at the name while the clip was written.
    if (std::string refused = refuse_non_regular_target(request.output_path); !refused.empty())
        return failure(result, "Cannot create output file: " + refused);
    std::error_code ec;
    fs::rename(temporary.path(), output, ec);
    if (ec)
        return failure(result, "Cannot create output file: " + request.output_path + " (" +
                                   ec.message() + ")");
    temporary.keep();
    if (progress && written != expected)
        progress(written, written);

    result.clip_fps =
        result.duration > 0 ? static_cast<double>(written) / result.duration : nominal_fps;
    // A constant-rate source cut whole plays at its own rate: report that rate exactly.
    if (!resample && index == nullptr)
        result.clip_fps = source_fps;
    logger()->info("Exported clip: {} ({} frames, {:.3f} s, {}, src frames {}-{})",
                   request.output_path, written, result.duration,
                   resample ? "one picture per " + rate_text(grid) + " s" : "every picture",
                   result.first_source_frame, result.last_source_frame);
    result.success = true;
    result.frames_written = written;
    return result;
}

} // namespace

std::pair<std::int64_t, std::int64_t> compute_clip_bounds(std::int64_t event_frame, double fps,
                                                          std::int64_t total_frames,
                                                          double pre_event_seconds,
                                                          double post_event_seconds)
{
    const std::int64_t before = round_half_even(pre_event_seconds * fps);
    const std::int64_t after = round_half_even(post_event_seconds * fps);
    const std::int64_t start = std::max<std::int64_t>(0, event_frame - before);
    std::int64_t end = event_frame + after;
    if (total_frames > 0)
        end = std::min(end, total_frames - 1);
    return {start, end};
}

std::string default_clip_filename(const std::string &video_name, std::int64_t event_frame,
                                  const std::string &extension)
{
    const std::string stem = fs::path(video_name).stem().string();
    return (stem.empty() ? std::string() : stem + "_") + "frame_" + std::to_string(event_frame) +
           "." + extension;
}

std::string ClipNameSequence::next(const std::string &video_name, std::int64_t event_frame)
{
    std::string name = default_clip_filename(video_name, event_frame);
    if (used_.insert(name).second)
        return name;
    const fs::path path(name);
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (int k = 1;; ++k) {
        std::string numbered = stem + "_" + std::to_string(k) + extension;
        if (used_.insert(numbered).second)
            return numbered;
    }
}

ClipExportResult export_clip(const ClipExportRequest &request, const ClipProgress &progress,
                             std::stop_token stop)
{
    try {
        return run_export(request, progress, stop);
    } catch (const std::exception &e) {
        logger()->error("Clip export failed: {}", e.what());
        ClipExportResult result;
        result.output_path = request.output_path;
        result.error = e.what();
        return result;
    }
}

} // namespace casemire

namespace casemire {

struct ClipFileWriter::Impl
{
    std::unique_ptr<TemporaryFile> temporary;
    H264Writer writer;
    fs::path output;
    int width = 0;
    int height = 0;
    // Composed pictures come at a constant rate: picture n at n of the time base.
    std::int64_t next_pts = 0;
};

ClipFileWriter::ClipFileWriter()
    : d_(std::make_unique<Impl>())
{
}

ClipFileWriter::~ClipFileWriter() = default;

std::string ClipFileWriter::open(const std::string &output_path, int width, int height, double fps)
{
    // Said before any work: the rename at the end would replace a device or a FIFO.
    if (std::string refused = refuse_non_regular_target(output_path); !refused.empty())
        return refused;
    d_->output = fs::path(output_path);
    d_->width = std::max(2, width & ~1);
    d_->height = std::max(2, height & ~1);
    if (d_->output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(d_->output.parent_path(), ec);
    }
    remove_stale_part_files(d_->output.parent_path().string());
    d_->temporary = std::make_unique<TemporaryFile>(part_path_for(output_path));
    const double rate = fps > 0 ? fps : clip_export::FALLBACK_FPS;
    d_->next_pts = 0;
    return d_->writer.open(d_->temporary->path().string(), d_->width, d_->height,
                           av_inv_q(av_d2q(rate, 1001000)), rate);
}

std::string ClipFileWriter::write(const cv::Mat &bgr)
{
    if (!d_->temporary)
        return "the clip is not open";
    if (bgr.cols == d_->width && bgr.rows == d_->height && bgr.type() == CV_8UC3 &&
        bgr.isContinuous())
        return d_->writer.write(bgr, d_->next_pts++, 1);
    cv::Mat fitted;
    cv::resize(bgr, fitted, cv::Size(d_->width, d_->height), 0, 0, cv::INTER_AREA);
    return d_->writer.write(fitted, d_->next_pts++, 1);
}

std::string ClipFileWriter::commit()
{
    if (!d_->temporary)
        return "the clip is not open";
    if (std::string error = d_->writer.finish(); !error.empty())
        return error;
    d_->writer.close();
    sync_file(d_->temporary->path());
    // Something else may have been put at the name while the clip was written.
    if (std::string refused = refuse_non_regular_target(d_->output.string()); !refused.empty())
        return refused;
    std::error_code ec;
    fs::rename(d_->temporary->path(), d_->output, ec);
    if (ec)
        return "cannot create " + d_->output.string() + " (" + ec.message() + ")";
    d_->temporary->keep();
    d_->temporary.reset();
    return {};
}

void burn_caption(cv::Mat &image, const std::string &text, cv::Point origin, double scale,
                  int thickness)
{
    put_label(image, text, origin, scale, thickness, cv::Scalar(255, 255, 255));
}

void burn_box(cv::Mat &image, const cv::Rect &box, const cv::Scalar &color, int thickness)
{
    // Hard-edged: a smoothed line would fade its colour into the edge.
    const int edge = std::max(1, (thickness + 1) / 2);
    cv::rectangle(image, box, cv::Scalar(0, 0, 0), thickness + 2 * edge, cv::LINE_8);
    cv::rectangle(image, box, color, thickness, cv::LINE_8);
}

} // namespace casemire
