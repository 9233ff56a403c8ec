// Frame readers on a generated 60-second 1080p30 H.264 clip, against bare FFmpeg work on the same
// file measured in the same run:
// - sequential reading: frames per second of each reader / a bare demux + decode + BGR loop (the
//   physical limit for BGR frames; a decode-only loop is printed too);
// - forward jumps of 4 and 8 frames (fast playback): pictures per second of each reader / the
//   same bare loop converting only every 4th or 8th frame;
// - random frame-accurate seeks: per target, the reader's time / the time of seeking to the
//   keyframe before the target and decoding up to it with the same decoder (median and worst);
// - memory: resident size while reading the whole file, with and without a frame cache.
// Every frame a reader returns is checked against the number burned into it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/videoio.hpp>

#include "playback/av_video_reader.h"
#include "playback/video_reader.h"
#include "support/media_fixtures.h"
#include "utils/logging.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

using namespace casemire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SEQUENTIAL_FRAMES = 450;
constexpr int SEEK_TARGETS = 40;
constexpr int REPEATS = 3;
constexpr int SEEK_REPEATS = 5;
// Frames jumped per picture at 4x and 8x playback.
constexpr int JUMP_STEPS[] = {4, 8};

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(256, '\n');
    }
    return 0;
}

// The bare FFmpeg work a reader cannot avoid: demuxing, decoding with the readers' threading, and
// (optionally) converting to BGR. Nothing else: no numbering, no checks, no cache.
class BareDecoder
{
public:
    explicit BareDecoder(const std::string &path)
    {
        if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt_, nullptr) < 0)
            std::abort();
        index_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        st_ = fmt_->streams[index_];
        const AVCodec *codec = avcodec_find_decoder(st_->codecpar->codec_id);
        dec_ = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec_, st_->codecpar);
        dec_->thread_count = 0;
        dec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        avcodec_open2(dec_, codec, nullptr);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~BareDecoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&dec_);
        avformat_close_input(&fmt_);
        sws_freeContext(sws_);
    }

    AVStream *stream() const { return st_; }

    // The next frame in presentation order, or null at the end.
    AVFrame *next()
    {
        for (;;) {
            const int r = avcodec_receive_frame(dec_, frame_);
            if (r == 0)
                return frame_;
            if (r != AVERROR(EAGAIN))
                return nullptr;
            if (av_read_frame(fmt_, pkt_) < 0) {
                avcodec_send_packet(dec_, nullptr);
                continue;
            }
            if (pkt_->stream_index == index_)
                avcodec_send_packet(dec_, pkt_);
            av_packet_unref(pkt_);
        }
    }

    cv::Mat to_bgr(const AVFrame *f)
    {
        sws_ = sws_getCachedContext(sws_, f->width, f->height,
                                    static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                    AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        cv::Mat out(f->height, f->width, CV_8UC3);
        uint8_t *dst[4] = {out.data};
        int stride[4] = {static_cast<int>(out.step[0])};
        sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, stride);
        return out;
    }

    void seek(std::int64_t pts)
    {
        av_seek_frame(fmt_, index_, pts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(dec_);
    }

    void rewind() { seek(st_->start_time == AV_NOPTS_VALUE ? 0 : st_->start_time); }

    // Presentation timestamps of the keyframes, in order, from the packets.
    std::vector<std::int64_t> keyframe_pts()
    {
        std::vector<std::int64_t> out;
        while (av_read_frame(fmt_, pkt_) >= 0) {
            if (pkt_->stream_index == index_ && (pkt_->flags & AV_PKT_FLAG_KEY))
                out.push_back(pkt_->pts);
            av_packet_unref(pkt_);
        }
        std::sort(out.begin(), out.end());
        rewind();
        return out;
    }

private:
    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *dec_ = nullptr;
    AVStream *st_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
    SwsContext *sws_ = nullptr;
    int index_ = -1;
};

struct Sequential
{
    double fps = 0;
    int wrong = 0;
};

// Pictures per second when every `step`-th of the first SEQUENTIAL_FRAMES frames is shown: every
// frame decoded, the shown ones converted.
Sequential bare_sequential(const std::string &path, bool convert, int step = 1)
{
    BareDecoder d(path);
    const auto t0 = Clock::now();
    int shown = 0;
    for (int n = 0; n < SEQUENTIAL_FRAMES; ++n) {
        AVFrame *f = d.next();
        if (!f)
            break;
        if (n % step != 0)
            continue;
        if (convert)
            benchmark::DoNotOptimize(d.to_bgr(f).data);
        ++shown;
    }
    return {shown / seconds_since(t0), 0};
}

// OpenCV's own capture read loop: the backend the OpenCV reader stands on.
Sequential opencv_sequential(const std::string &path)
{
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    const auto t0 = Clock::now();
    for (int n = 0; n < SEQUENTIAL_FRAMES; ++n) {
        cv::Mat frame;
        if (!cap.read(frame))
            break;
        benchmark::DoNotOptimize(frame.data);
    }
    return {SEQUENTIAL_FRAMES / seconds_since(t0), 0};
}

// Times the reader alone: a check of each frame inside the timed loop would hand the decoder's
// frame threads free time, so the frames are checked in a separate pass when `check` is set.
Sequential reader_sequential(FrameReader &r, bool check, int step = 1)
{
    Sequential s;
    const auto t0 = Clock::now();
    int shown = 0;
    for (int n = 0; n < SEQUENTIAL_FRAMES; n += step, ++shown) {
        const auto image = r.read_frame(n);
        if (!image)
            ++s.wrong;
        benchmark::DoNotOptimize(image);
    }
    s.fps = shown / seconds_since(t0);
    if (check) {
        r.clear_cache();
        for (int n = 0; n < SEQUENTIAL_FRAMES; n += step) {
            const auto image = r.read_frame(n);
            if (!image || test::burned_frame_number(*image) != n)
                ++s.wrong;
        }
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // --seeks: only the seek part; --verbose: every seek target's times.
    bool seeks_only = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        seeks_only |= std::string(argv[i]) == "--seeks";
        verbose |= std::string(argv[i]) == "--verbose";
    }
    logging::set_level(spdlog::level::err);

    test::ClipSpec spec;
    spec.single_thread = false; // a large clip: every core encodes it
    spec.width = 1920;
    spec.height = 1080;
    spec.frame_count = 1800;
    spec.gop = 90;
    spec.b_frames = 2;
    spec.noise = 4;
    std::printf("Preparing a 60 s 1080p30 H.264 clip (3 s GOP, 2 B-frames; cached after the first "
                "run)...\n");
    std::fflush(stdout);
    std::string error;
    const std::string path = test::make_clip(test::clip_cache_dir(), spec, &error).string();
    if (path.empty()) {
        std::fprintf(stderr, "cannot make the clip: %s\n", error.c_str());
        return 1;
    }
    std::printf("clip: %s\n\n", path.c_str());

    // Sequential throughput, rounds interleaved so that load from elsewhere hits all alike.
    std::map<std::string, std::vector<double>> fps;
    int wrong = 0;
    int jump_wrong = 0;
    for (int round = 0; round < (seeks_only ? 0 : REPEATS); ++round) {
        fps["bare decode"].push_back(bare_sequential(path, false).fps);
        fps["bare decode + BGR"].push_back(bare_sequential(path, true).fps);
        fps["OpenCV capture read"].push_back(opencv_sequential(path).fps);
        {
            VideoReader r(0);
            r.open(path);
            const auto s = reader_sequential(r, round == 0);
            fps["VideoReader"].push_back(s.fps);
            wrong += s.wrong;
        }
        {
            AVVideoReader r(0);
            r.open(path);
            const auto s = reader_sequential(r, round == 0);
            fps["AVVideoReader"].push_back(s.fps);
            wrong += s.wrong;
        }
        for (int step : JUMP_STEPS) {
            const std::string every = ", every " + std::to_string(step) + "th";
            fps["bare decode + BGR" + every].push_back(bare_sequential(path, true, step).fps);
            VideoReader cv_reader(0);
            cv_reader.open(path);
            const auto c = reader_sequential(cv_reader, round == 0, step);
            fps["VideoReader" + every].push_back(c.fps);
            AVVideoReader av_reader(0);
            av_reader.open(path);
            const auto a = reader_sequential(av_reader, round == 0, step);
            fps["AVVideoReader" + every].push_back(a.fps);
            jump_wrong += c.wrong + a.wrong;
        }
    }
    if (!seeks_only) {
        const double bare = median(fps["bare decode"]);
        const double bare_bgr = median(fps["bare decode + BGR"]);
        std::printf("Sequential reading of %d frames (median of %d rounds)\n", SEQUENTIAL_FRAMES,
                    REPEATS);
        std::printf("%-22s %10s %16s %14s\n", "", "frames/s", "/ decode + BGR", "/ decode only");
        for (const char *name : {"bare decode", "bare decode + BGR", "OpenCV capture read",
                                 "VideoReader", "AVVideoReader"}) {
            const double f = median(fps[name]);
            std::printf("%-22s %10.1f %16.3f %14.3f\n", name, f, f / bare_bgr, f / bare);
        }
        std::printf("goal: reader / bare decode + BGR >= 0.85; frames wrong or missing: %d\n",
                    wrong);
        std::printf("(OpenCV capture read: the OpenCV reader's backend, a plain read loop)\n\n");

        std::printf("Forward jumps over the same frames, showing every 4th or 8th (fast "
                    "playback; median of %d rounds)\n",
                    REPEATS);
        std::printf("%-32s %12s %14s %16s\n", "", "pictures/s", "frames/s", "/ bare loop");
        for (int step : JUMP_STEPS) {
            const std::string every = ", every " + std::to_string(step) + "th";
            const double bare_step = median(fps["bare decode + BGR" + every]);
            for (const char *name : {"bare decode + BGR", "VideoReader", "AVVideoReader"}) {
                const std::string label = name + every;
                const double f = median(fps[label]);
                std::printf("%-32s %12.1f %14.1f %16.3f\n", label.c_str(), f, f * step,
                            f / bare_step);
            }
        }
        std::printf("goal: reader / bare loop >= 0.85 (bare loop: every frame decoded, the "
                    "shown ones converted); frames/s = source frames passed per second; frames "
                    "wrong or missing: %d\n\n",
                    jump_wrong);
    }

    // Random frame-accurate seeks.
    BareDecoder ref(path);
    const auto keys = ref.keyframe_pts();
    const double tb = av_q2d(ref.stream()->time_base);
    const std::int64_t start =
        ref.stream()->start_time == AV_NOPTS_VALUE ? 0 : ref.stream()->start_time;
    std::mt19937 gen(2024);
    std::vector<int> targets;
    for (int i = 0; i < SEEK_TARGETS; ++i)
        targets.push_back(static_cast<int>(gen() % spec.frame_count));

    auto reference_seek = [&](int target) {
        const std::int64_t target_pts =
            start + static_cast<std::int64_t>(std::llround(target / spec.fps() / tb));
        const auto key = std::upper_bound(keys.begin(), keys.end(), target_pts) - 1;
        const auto t0 = Clock::now();
        ref.seek(*key);
        for (AVFrame *f = ref.next(); f; f = ref.next()) {
            if (f->best_effort_timestamp >= target_pts) {
                benchmark::DoNotOptimize(ref.to_bgr(f).data);
                break;
            }
        }
        return seconds_since(t0);
    };

    VideoReader cv_reader(0);
    AVVideoReader av_reader(0);
    cv_reader.open(path);
    av_reader.open(path);
    std::map<std::string, std::vector<double>> ratios, times;
    int seek_wrong = 0;
    for (int target : targets) {
        double best_ref = 1e9, best_cv = 1e9, best_av = 1e9;
        for (int rep = 0; rep < SEEK_REPEATS; ++rep) {
            best_ref = std::min(best_ref, reference_seek(target));
            for (FrameReader *r :
                 {static_cast<FrameReader *>(&cv_reader), static_cast<FrameReader *>(&av_reader)}) {
                r->read_frame((target + spec.frame_count / 2) % spec.frame_count); // move away
                const auto t0 = Clock::now();
                const auto image = r->read_frame(target);
                const double t = seconds_since(t0);
                if (!image || test::burned_frame_number(*image) != target)
                    ++seek_wrong;
                double &best = r == &cv_reader ? best_cv : best_av;
                best = std::min(best, t);
            }
        }
        times["reference"].push_back(best_ref);
        times["VideoReader"].push_back(best_cv);
        times["AVVideoReader"].push_back(best_av);
        ratios["VideoReader"].push_back(best_cv / best_ref);
        ratios["AVVideoReader"].push_back(best_av / best_ref);
        if (verbose)
            std::printf(
                "target %5d: reference %7.1f ms, VideoReader %7.1f ms, AVVideoReader %7.1f ms\n",
                target, best_ref * 1e3, best_cv * 1e3, best_av * 1e3);
    }
    std::printf("Random frame-accurate seeks to %d targets (best of %d per target)\n", SEEK_TARGETS,
                SEEK_REPEATS);
    std::printf("%-16s %14s %14s %14s %14s\n", "", "median ms", "worst ms", "median ratio",
                "worst ratio");
    std::printf("%-16s %14.1f %14.1f\n", "reference", median(times["reference"]) * 1e3,
                *std::max_element(times["reference"].begin(), times["reference"].end()) * 1e3);
    for (const char *name : {"VideoReader", "AVVideoReader"}) {
        std::printf("%-16s %14.1f %14.1f %14.3f %14.3f\n", name, median(times[name]) * 1e3,
                    *std::max_element(times[name].begin(), times[name].end()) * 1e3,
                    median(ratios[name]),
                    *std::max_element(ratios[name].begin(), ratios[name].end()));
    }
    std::printf("reference: seek to the keyframe before the target, decode to it, convert it\n");
    std::printf("goal: ratio <= 1.3; frames wrong or missing: %d\n\n", seek_wrong);

    if (seeks_only)
        return 0;
    // Memory while reading the whole file: flat with the engine's cache of 0, bounded by the
    // capacity with a cache.
    std::printf("Resident memory reading all %d frames (MiB)\n", spec.frame_count);
    std::printf("%-28s %10s %10s %10s\n", "", "at 100", "at end", "peak");
    for (int capacity : {0, 30}) {
        for (int kind = 0; kind < 2; ++kind) {
            std::unique_ptr<FrameReader> r;
            if (kind == 0)
                r = std::make_unique<VideoReader>(capacity);
            else
                r = std::make_unique<AVVideoReader>(capacity);
            r->open(path);
            long at100 = 0, peak = 0;
            for (int n = 0; n < spec.frame_count; ++n) {
                benchmark::DoNotOptimize(r->read_frame(n));
                const long rss = rss_kib();
                peak = std::max(peak, rss);
                if (n == 100)
                    at100 = rss;
            }
            const std::string label = std::string(kind == 0 ? "VideoReader" : "AVVideoReader") +
                                      ", cache " + std::to_string(capacity);
            std::printf("%-28s %10.1f %10.1f %10.1f   (cache holds %d)\n", label.c_str(),
                        at100 / 1024.0, rss_kib() / 1024.0, peak / 1024.0, r->cache_size());
        }
    }
    return 0;
}
