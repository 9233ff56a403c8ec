// The frame index and seeks on variable-rate footage, against bare FFmpeg work on the same files
// measured in the same run:
// - indexing: one pass over the packets of a 1080p clip, against a bare av_read_frame loop over
//   the same file (both from the page cache), and the time it would take per hour of such footage;
//   goal <= 1.2;
// - random seeks on a variable-rate 1080p clip (stretches at 30 and 15 pictures per second,
//   B-frames): per target, each reader's time / the time of seeking to the keyframe before the
//   picture and decoding up to it (median and worst), beside the same measure on a constant-rate
//   clip of the same size; goal <= 1.3 and no worse than at a constant rate.
// Every picture a reader returns is checked against the number burned into it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "playback/av_video_reader.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "playback/video_reader.h"
#include "support/media_fixtures.h"
#include "utils/logging.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>

#include "bench_timing.h"
}

using namespace casemire;
using Clock = std::chrono::steady_clock;

using casemire::bench::median;
using casemire::bench::seconds_since;

namespace {

constexpr int ROUNDS = 5;
constexpr int SEEK_TARGETS = 40;
constexpr int SEEK_REPEATS = 3;

// The least any pass over the packets costs: read every packet of the file, keep nothing.
double bare_packet_read(const std::string &path, int *packets)
{
    const auto t0 = Clock::now();
    AVFormatContext *fmt = nullptr;
    int stream = -1;
    if (!media::open_video_input(path, &fmt, &stream).empty())
        std::abort();
    AVPacket *packet = av_packet_alloc();
    int n = 0;
    while (av_read_frame(fmt, packet) >= 0) {
        n += packet->stream_index == stream;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    *packets = n;
    return seconds_since(t0);
}

std::string make(const test::ClipSpec &spec)
{
    std::string error;
    const std::string path = test::make_clip(test::clip_cache_dir(), spec, &error).string();
    if (path.empty()) {
        std::fprintf(stderr, "cannot make the clip: %s\n", error.c_str());
        std::exit(1);
    }
    return path;
}

// The bare work a seek to picture `target` cannot avoid: seek to the keyframe before it, decode up
// to it with the readers' decoder settings, convert it to BGR.
class ReferenceSeek
{
public:
    ReferenceSeek(const std::string &path, FrameIndexPtr index)
        : index_(std::move(index))
    {
        if (!decoder_.open(path).empty())
            std::abort();
    }

    double time(int target)
    {
        const auto t0 = Clock::now();
        const auto &k = index_->keyframes[index_->keyframe_at_or_before(target)];
        if (k.picture == 0)
            decoder_.seek_to_start();
        else
            decoder_.seek(k.timestamp);
        const std::int64_t wanted = index_->timestamps[target];
        while (decoder_.next(frame_.get()) >= 0) {
            if (frame_->pts >= wanted) {
                cv::Mat image;
                converter_.convert(frame_.get(), image);
                benchmark::DoNotOptimize(image.data);
                break;
            }
        }
        return seconds_since(t0);
    }

private:
    FrameIndexPtr index_;
    media::VideoDecoder decoder_;
    media::PictureConverter converter_;
    media::FramePtr frame_ = media::make_frame();
};

struct SeekStats
{
    double median_ratio = 0;
    double worst_ratio = 0;
    double median_ms = 0;
    int wrong = 0;
};

std::map<std::string, SeekStats> measure_seeks(const std::string &path, int frames)
{
    const auto build = build_frame_index(path, nullptr, {}, 0);
    if (!build.index)
        std::abort();
    ReferenceSeek reference(path, build.index);
    VideoReader cv_reader(0);
    AVVideoReader av_reader(0);
    FrameIndexCache::shared().store(build.index);
    cv_reader.open(path);
    av_reader.open(path);
    std::mt19937 gen(2024);
    std::vector<int> targets;
    for (int i = 0; i < SEEK_TARGETS; ++i)
        targets.push_back(static_cast<int>(gen() % frames));
    std::map<std::string, std::vector<double>> ratios, times;
    std::map<std::string, int> wrong;
    for (int target : targets) {
        double best_ref = 1e9;
        std::map<std::string, double> best;
        for (int rep = 0; rep < SEEK_REPEATS; ++rep) {
            best_ref = std::min(best_ref, reference.time(target));
            for (auto [name, reader] :
                 {std::pair<const char *, FrameReader *>{"VideoReader", &cv_reader},
                  {"AVVideoReader", &av_reader}}) {
                reader->read_frame((target + frames / 2) % frames); // move away
                const auto t0 = Clock::now();
                const auto image = reader->read_frame(target);
                const double t = seconds_since(t0);
                if (!image || test::burned_frame_number(*image) != target)
                    ++wrong[name];
                best[name] = best.count(name) ? std::min(best[name], t) : t;
            }
        }
        for (const auto &[name, t] : best) {
            ratios[name].push_back(t / best_ref);
            times[name].push_back(t);
        }
    }
    std::map<std::string, SeekStats> out;
    for (const auto &[name, r] : ratios)
        out[name] = {median(r), *std::max_element(r.begin(), r.end()), median(times[name]) * 1e3,
                     wrong[name] / SEEK_REPEATS};
    return out;
}

} // namespace

int main()
{
    logging::set_level(spdlog::level::err);
    av_log_set_level(AV_LOG_QUIET);

    test::ClipSpec vfr;
    vfr.single_thread = false; // a large clip: every core encodes it
    vfr.width = 1920;
    vfr.height = 1080;
    vfr.frame_count = 1800;
    vfr.gop = 60;
    vfr.b_frames = 2;
    vfr.noise = 4;
    vfr.frame_units = test::two_rate_stretches();
    test::ClipSpec cfr = vfr;
    cfr.frame_units.clear();
    std::printf("Preparing 1080p H.264 clips of 1800 pictures, 2 s GOP, 2 B-frames: one at a "
                "constant 30 fps, one in stretches at 30 and 15 (cached after the first run)...\n");
    std::fflush(stdout);
    const std::string vfr_path = make(vfr);
    const std::string cfr_path = make(cfr);
    const double vfr_seconds = test::clip_frame_time(vfr, vfr.frame_count);
    std::printf("variable rate: %s (%.1f s)\nconstant rate: %s (%.1f s)\n\n", vfr_path.c_str(),
                vfr_seconds, cfr_path.c_str(), cfr.frame_count / cfr.fps());

    // Indexing against a bare packet read, rounds interleaved.
    std::vector<double> bare, indexed;
    int packets = 0;
    int pictures = 0;
    bare_packet_read(vfr_path, &packets); // into the page cache
    for (int round = 0; round < ROUNDS; ++round) {
        bare.push_back(bare_packet_read(vfr_path, &packets));
        const auto t0 = Clock::now();
        const auto build = build_frame_index(vfr_path, nullptr, {}, 1000);
        indexed.push_back(seconds_since(t0));
        pictures = build.index ? build.index->count() : -1;
    }
    const double bare_s = median(bare);
    const double index_s = median(indexed);
    std::printf("Indexing (median of %d rounds, file in the page cache)\n", ROUNDS);
    std::printf("%-26s %10s %18s\n", "", "ms", "s per hour");
    std::printf("%-26s %10.1f %18.2f\n", "bare packet read", bare_s * 1e3,
                bare_s * 3600.0 / vfr_seconds);
    std::printf("%-26s %10.1f %18.2f\n", "frame index", index_s * 1e3,
                index_s * 3600.0 / vfr_seconds);
    std::printf("index / bare packet read: %.3f (goal <= 1.2); pictures %d of %d packets\n\n",
                index_s / bare_s, pictures, packets);

    std::printf("Random frame-accurate seeks to %d pictures (best of %d per target), ratio to "
                "seeking to the keyframe before and decoding to the picture\n",
                SEEK_TARGETS, SEEK_REPEATS);
    std::printf("%-30s %12s %14s %14s %8s\n", "", "median ms", "median ratio", "worst ratio",
                "wrong");
    for (const auto &[label, path, frames] :
         {std::tuple<const char *, std::string, int>{"constant rate", cfr_path, cfr.frame_count},
          {"variable rate", vfr_path, vfr.frame_count}}) {
        const auto stats = measure_seeks(path, frames);
        for (const auto &[name, s] : stats) {
            const std::string row = std::string(name) + ", " + label;
            std::printf("%-30s %12.1f %14.3f %14.3f %8d\n", row.c_str(), s.median_ms,
                        s.median_ratio, s.worst_ratio, s.wrong);
        }
    }
    std::printf("goal: ratio <= 1.3, and no worse on variable-rate than on constant-rate "
                "footage\n");
    return 0;
}
