// Several cameras played together on one wall clock, as the synchronised review plays them:
// four 1080p30 H.264 cameras (2-second keyframe interval, sensor-like grain) whose clocks start
// apart, at 1x and 2x forward and 1x backwards, and nine 720p30 cameras at 1x.
//
// Reported, per run and per camera:
//   - delivered/asked: pictures the camera's thread delivered to this (the interface) thread
//     while playing, against the pictures of that camera whose time fell within the span played
//     (the camera's own pictures, so a camera that ran without dropping one scores 1.00);
//   - a step of all cameras by one picture forward and back: from the step until every camera
//     delivered its picture, median and 90th percentile, against one bare sequential decode of
//     one picture of each camera on one thread (the reference, measured in the same run);
//   - the process's resident memory before, at its peak while playing backwards, and after.
// "reverse 1x*" presses play a second after the seek, as a person would (the pictures below the
// one shown are decoded while paused); the other runs press it at once.
// Goals: delivered/asked >= 0.98 for every camera of the four (at 2 cores: taskset -c 0,1), a
// step of all four <= 100 ms at the median, memory within the reverse budget of the player.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include "playback/media_decoder.h"
#include "playback/sync_player.h"
#include "process_memory.h"
#include "support/media_fixtures.h"
#include "support/playback_engine_test_util.h"
#include "utils/logging.h"

using namespace casemire;

namespace {

constexpr double ORIGIN_MS = 1740837900000.0;

using test::spin_for;
using test::wait_until;

std::string make_clip(int width, int height, int seconds, int variant)
{
    test::ClipSpec spec;
    spec.single_thread = false;
    spec.width = width;
    spec.height = height;
    spec.fps_num = 30;
    spec.frame_count = seconds * 30 + variant; // a file of its own per camera
    spec.gop = 60;
    spec.noise = 3;
    std::string error;
    const auto path = test::make_clip(test::clip_cache_dir(), spec, &error);
    if (path.empty())
        std::fprintf(stderr, "cannot make a clip: %s\n", error.c_str());
    return path.string();
}

// What the interface thread receives: per camera, pictures with images, converted into a QImage
// as the review's tiles do.
struct Receiver
{
    std::vector<int> delivered;
    std::vector<std::uint64_t> answered;
    explicit Receiver(SyncPlayer &player, int tiles)
        : delivered(static_cast<std::size_t>(tiles), 0)
        , answered(static_cast<std::size_t>(tiles), 0)
    {
        connection_ =
            QObject::connect(&player, &SyncPlayer::tile_frame, [this](const TileFrame &f) {
                answered[static_cast<std::size_t>(f.tile)] = f.request;
                if (f.image.empty())
                    return;
                ++delivered[static_cast<std::size_t>(f.tile)];
                const QImage image(f.image.data, f.image.cols, f.image.rows,
                                   static_cast<qsizetype>(f.image.step[0]), QImage::Format_BGR888);
                volatile auto bits = image.copy().constBits();
                (void)bits;
            });
    }
    ~Receiver() { QObject::disconnect(connection_); }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    QMetaObject::Connection connection_;

    bool all_answered(std::uint64_t request) const
    {
        return std::all_of(answered.begin(), answered.end(),
                           [request](std::uint64_t a) { return a >= request; });
    }
};

// Pictures of camera `c` whose start lies in (from, to] (or [to, from) backwards).
int pictures_between(const SyncTimeline &timeline, int c, double from, double to)
{
    const double lo = std::min(from, to);
    const double hi = std::max(from, to);
    int n = 0;
    for (const SyncSegment &s : timeline.camera(c).segments)
        for (int k = 0; k < s.count(); ++k) {
            const double w = s.wall_of(k);
            if (from < to ? (w > lo && w <= hi) : (w >= lo && w < hi))
                ++n;
        }
    return n;
}

struct PlayResult
{
    std::vector<double> ratios;
    double worst = 1.0;
    // Processor seconds the whole process used per second played.
    double cpu_load = 0.0;
};

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

PlayResult play(SyncPlayer &player, const SyncTimeline &timeline, double start, double speed,
                bool reverse, int milliseconds, int settle_ms = 0)
{
    Receiver receiver(player, timeline.camera_count());
    player.seek(start);
    const std::uint64_t request = player.request();
    wait_until([&] { return receiver.all_answered(request); }, 30000);
    player.set_speed(speed);
    player.set_reverse(reverse);
    // A person presses play some time after the seek; 0 measures pressing it at once.
    if (settle_ms > 0)
        spin_for(settle_ms);
    std::fill(receiver.delivered.begin(), receiver.delivered.end(), 0);
    const double from = player.instant();
    const double cpu0 = process_cpu_seconds();
    player.play();
    spin_for(milliseconds);
    const double to = player.instant();
    player.pause();
    const double cpu = process_cpu_seconds() - cpu0;
    const std::vector<int> counted = player.delivered_counts();
    PlayResult r;
    r.cpu_load = cpu / (milliseconds / 1000.0);
    for (int c = 0; c < timeline.camera_count(); ++c) {
        const int asked = pictures_between(timeline, c, from, to);
        const double ratio =
            asked > 0 ? static_cast<double>(counted[static_cast<std::size_t>(c)]) / asked : 0.0;
        r.ratios.push_back(ratio);
        r.worst = std::min(r.worst, ratio);
    }
    player.set_reverse(false);
    return r;
}

// Each camera's file decoded picture after picture on this thread: the time of one picture of
// every camera, the cost a step cannot go below.
double bare_decode_ms(const std::vector<std::string> &paths, int pictures)
{
    std::vector<std::unique_ptr<media::SequentialDecoder>> decoders;
    for (const std::string &p : paths) {
        auto d = std::make_unique<media::SequentialDecoder>();
        media::SequentialDecoder::Options options;
        options.index = frame_index_for(p).index;
        if (!d->open(p, options).empty())
            return 0.0;
        d->next();
        decoders.push_back(std::move(d));
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pictures; ++i)
        for (auto &d : decoders)
            d->next();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    return took.count() / pictures;
}

struct StepResult
{
    double median_ms = 0;
    double p90_ms = 0;
};

StepResult steps(SyncPlayer &player, const SyncTimeline &timeline, double start, int count,
                 bool forward)
{
    Receiver receiver(player, timeline.camera_count());
    player.seek(start);
    wait_until([&] { return receiver.all_answered(player.request()); }, 30000);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        forward ? player.step_forward() : player.step_backward();
        const std::uint64_t request = player.request();
        wait_until([&] { return receiver.all_answered(request); }, 30000);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 9 / 10]};
}

SyncTimelinePtr timeline_of(const std::vector<std::string> &paths)
{
    std::vector<SyncCameraSource> sources;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        VideoClock clock;
        clock.video_id = "cam" + std::to_string(i);
        clock.source = ClockSource::Typed;
        // Clocks apart by a fraction of a picture and by seconds.
        clock.start_utc_ms = ORIGIN_MS + static_cast<double>(i) * 411.0;
        sources.push_back({"Camera " + std::to_string(i + 1), {{clock.video_id, paths[i], clock}}});
    }
    return build_sync_timeline(sources).timeline;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    logging::set_level(spdlog::level::warn);

    std::fprintf(stderr, "Preparing four 1080p30 and nine 720p30 clips (cached)...\n");
    std::vector<std::string> hd, small;
    for (int i = 0; i < 4; ++i)
        hd.push_back(make_clip(1920, 1080, 40, i));
    for (int i = 0; i < 9; ++i)
        small.push_back(make_clip(1280, 720, 20, i));
    if (std::any_of(hd.begin(), hd.end(), [](const std::string &p) { return p.empty(); }) ||
        std::any_of(small.begin(), small.end(), [](const std::string &p) { return p.empty(); }))
        return 1;

    bool ok = true;
    {
        const SyncTimelinePtr timeline = timeline_of(hd);
        SyncPlayer player;
        player.load(timeline);
        const double rss_before = status_mb("VmRSS");
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        sched_getaffinity(0, sizeof cpus, &cpus);
        std::printf("Four 1080p30 cameras, pictures decoded at %dx%d for the tiles (%d cores)\n",
                    player.picture_size().width, player.picture_size().height, CPU_COUNT(&cpus));
        struct Run
        {
            const char *name;
            double start_s;
            double speed;
            bool reverse;
            int settle_ms;
        };
        double reverse_peak = 0;
        for (const Run &run :
             {Run{"forward 1x", 3, 1.0, false, 0}, Run{"forward 2x", 3, 2.0, false, 0},
              Run{"reverse 1x", 30, 1.0, true, 0}, Run{"reverse 1x*", 30, 1.0, true, 1000}}) {
            const bool peak = run.reverse && reset_peak_rss();
            const PlayResult r = play(player, *timeline, ORIGIN_MS + run.start_s * 1000.0,
                                      run.speed, run.reverse, 8000, run.settle_ms);
            if (peak) {
                reverse_peak = status_mb("VmHWM");
                std::printf("  pictures kept for going backwards per camera:");
                for (int n : player.cached_pictures())
                    std::printf(" %d", n);
                std::printf("\n");
            }
            std::printf("  %-12s delivered/asked per camera:", run.name);
            for (double ratio : r.ratios)
                std::printf(" %.3f", ratio);
            std::printf("   worst %.3f (goal >= 0.98) %s; processor load %.2f cores\n", r.worst,
                        r.worst >= 0.98 ? "ok" : "BELOW GOAL", r.cpu_load);
            ok &= r.worst >= 0.98;
        }
        const double bare = bare_decode_ms(hd, 60);
        const StepResult forward = steps(player, *timeline, ORIGIN_MS + 10000.0, 40, true);
        const StepResult backward = steps(player, *timeline, ORIGIN_MS + 20000.0, 40, false);
        std::printf("  step of all four, forward:  median %.1f ms, p90 %.1f ms (goal median <= "
                    "100 ms) %s; bare decode of one picture of each: %.1f ms (ratio %.2f)\n",
                    forward.median_ms, forward.p90_ms, forward.median_ms <= 100 ? "ok" : "ABOVE",
                    bare, bare > 0 ? forward.median_ms / bare : 0.0);
        std::printf("  step of all four, backward: median %.1f ms, p90 %.1f ms (goal median <= "
                    "100 ms) %s; ratio to the bare forward decode %.2f\n",
                    backward.median_ms, backward.p90_ms, backward.median_ms <= 100 ? "ok" : "ABOVE",
                    bare > 0 ? backward.median_ms / bare : 0.0);
        ok &= forward.median_ms <= 100 && backward.median_ms <= 100;
        player.unload();
        std::printf("  memory: RSS before %.0f MB, peak while playing backwards %.0f MB (budget of "
                    "pictures kept for going backwards %d MB), after unloading %.0f MB\n",
                    rss_before, reverse_peak, SyncPlayer::REVERSE_MEMORY_BUDGET_MB,
                    status_mb("VmRSS"));
    }
    {
        const SyncTimelinePtr timeline = timeline_of(small);
        SyncPlayer player;
        player.load(timeline);
        const PlayResult r = play(player, *timeline, ORIGIN_MS + 4000.0, 1.0, false, 8000);
        std::printf("Nine 720p30 cameras, forward 1x, delivered/asked per camera:");
        for (double ratio : r.ratios)
            std::printf(" %.3f", ratio);
        std::printf("   worst %.3f (noted, no goal)\n", r.worst);
        player.unload();
    }
    return ok ? 0 : 1;
}
