// Playback as the player sees it, on a generated 1080p30 H.264 clip of 60 seconds (frame number
// burned into every picture, a 2-second keyframe interval, light sensor-like grain).
//
// For each speed and direction the engine plays for a few seconds while a receiver on this (the
// user-interface) thread takes every frame_ready, converts the picture into a QImage as the player
// widget does, and checks the frame steps. Every run is counted from the user's Play (for reverse,
// from switching reverse on and Play together, as the player's reverse button does), so the time
// reverse playback takes to start is part of it. Reported, per run:
//   - first picture: from Play to the first picture received;
//   - delivered/asked: frames per second received from Play on against the tick rate asked for
//     (fps x speed up to 2x; the native rate above 2x, where each tick jumps several frames), over
//     the whole run; and over its first 3 seconds, as the pictures received by then against the
//     pictures due by then (the picture shown at Play stays for one tick, so the k-th new one is
//     due k ticks after Play; each is given half a tick, so one arriving on time at the edge of
//     the 3 s counts);
//   - speed/asked: video seconds advanced per second against the speed asked for;
//   - the longest gap between two turns of this thread's event loop while playing, against one
//     tick interval;
//   - during 2x reverse, the process's peak resident memory above what it held before, against
//     the 1024 MB budget for the reverse cache.
// Goals: at least 0.99 of the asked rate everywhere (over the whole run and its first 3 s), the
// first reverse picture within 150 ms (on 2 cores), no stall longer than one tick interval, and
// the 2x reverse peak within the budget.
//
// VT_BENCH_READER=opencv|ffmpeg|both (default both) picks the frame readers measured.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QThread>
#include <QTimer>

#include "playback/av_video_reader.h"
#include "playback/playback.h"
#include "playback/playback_engine.h"
#include "process_memory.h"
#include "support/media_fixtures.h"
#include "utils/logging.h"

using namespace casemire;

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int FPS = 30;
constexpr int FRAMES = 60 * FPS;

struct Scenario
{
    const char *name;
    double speed;
    bool reverse;
    double seconds;
};

const Scenario SCENARIOS[] = {
    {"forward_1x", 1.0, false, 8.0}, {"forward_2x", 2.0, false, 8.0},
    {"forward_4x", 4.0, false, 8.0}, {"forward_8x", 8.0, false, 6.0},
    {"reverse_1x", 1.0, true, 8.0},  {"reverse_2x", 2.0, true, 8.0},
};

struct Result
{
    std::string label;
    double asked_tick_fps = 0;
    // What the reader alone delivers, unpaced, for the same steps on this machine right now.
    double reader_ceiling_fps = 0;
    double delivered_fps = 0;
    // Pictures received in the first 3 s against the pictures due by then.
    double first_3s_ratio = 0;
    double first_picture_ms = -1;
    double speed_ratio = 0;
    double max_stall_ms = 0;
    double max_handler_ms = 0;
    // Processor time this thread itself used during its longest stall: far below the stall
    // means the thread was waiting for a core, not kept busy by playback work.
    double stall_cpu_ms = 0;
    double tick_ms = 0;
    int frames = 0;
    int irregular_steps = 0;
    int wrong_pictures = 0;
    bool measured_memory = false;
    double rss_before_mb = 0;
    double peak_rss_mb = 0;
    double cache_mb = 0;
    double rss_after_unload_mb = 0;
};

std::vector<Result> g_results;
std::string g_clip;

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs the event loop until `done` holds (or `timeout_ms` passes).
template<typename Pred>
bool spin_until(Pred done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    QTimer heartbeat;
    heartbeat.start(2);
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The reference for a scenario: the same reader kind, without the engine, thread or pacing,
// reading the frames the scenario shows as fast as it can. Forwards: read_frame with the
// scenario's step. Backwards: chunks of a third of the reverse cache prefetched going down, then
// each frame taken from the cache, as reverse playback does.
double reader_ceiling(const Scenario &sc, bool ffmpeg)
{
    std::unique_ptr<FrameReader> reader;
    if (ffmpeg)
        reader = std::make_unique<AVVideoReader>(0);
    else
        reader = std::make_unique<VideoReader>(0);
    if (!reader->open(g_clip))
        return 0.0;
    QElapsedTimer clock;
    clock.start();
    int shown = 0;
    if (!sc.reverse) {
        const int step = sc.speed > 2.0 ? static_cast<int>(std::nearbyint(sc.speed)) : 1;
        for (int n = 0; n < FRAMES && clock.elapsed() < 3000; n += step)
            shown += reader->read_frame(n).has_value();
    } else {
        const int chunk = 54;
        reader->set_cache_max_size(3 * chunk);
        // Chunks start where keyframe groups start, as reverse playback fetches them once the
        // file is indexed: each group is decoded once.
        while (reader->is_indexing())
            QThread::msleep(5);
        const auto md = reader->metadata();
        clock.restart();
        for (int top = FRAMES - 1; top >= 0 && clock.elapsed() < 3000;) {
            int bottom = std::max(0, top - chunk + 1);
            if (md && md->frame_index) {
                const FrameIndex &index = *md->frame_index;
                const int keyframe = index.keyframes[index.keyframe_at_or_before(top)].picture;
                if (top - keyframe + 1 <= 3 * chunk / 2)
                    bottom = keyframe;
            }
            reader->prefetch_frames(top, bottom);
            for (int n = top; n >= bottom; --n)
                shown += reader->read_frame(n).has_value();
            top = bottom - 1;
        }
    }
    return shown / (clock.nsecsElapsed() / 1e9);
}

Result run_scenario(const Scenario &sc, bool ffmpeg)
{
    Result r;
    r.label = std::string(sc.name) + (ffmpeg ? " (FFmpeg reader)" : " (OpenCV reader)");
    r.reader_ceiling_fps = reader_ceiling(sc, ffmpeg);

    PlaybackEngine engine;
    int last_frame = -1;
    int received = 0;
    bool measuring = false;
    const int step = sc.speed > 2.0 ? static_cast<int>(std::nearbyint(sc.speed)) : 1;
    std::vector<double> times;
    std::vector<int> numbers;
    QElapsedTimer clock;
    clock.start();
    QImage picture(WIDTH, HEIGHT, QImage::Format_RGB888);

    QObject::connect(
        &engine, &PlaybackEngine::frame_ready, &engine, [&](int n, const cv::Mat &image) {
            const auto entered = clock.nsecsElapsed();
            struct Timing
            {
                QElapsedTimer &clock;
                qint64 entered;
                bool &measuring;
                double &max_ms;
                ~Timing()
                {
                    if (measuring)
                        max_ms = std::max(max_ms, (clock.nsecsElapsed() - entered) / 1e6);
                }
            } timing{clock, entered, measuring, r.max_handler_ms};
            ++received;
            last_frame = n;
            // What the widget does with each frame before drawing it.
            if (picture.width() != image.cols || picture.height() != image.rows)
                picture = QImage(image.cols, image.rows, QImage::Format_RGB888);
            cv::Mat rgb(picture.height(), picture.width(), CV_8UC3, picture.bits(),
                        static_cast<size_t>(picture.bytesPerLine()));
            cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
            if (!measuring)
                return;
            times.push_back(clock.nsecsElapsed() / 1e9);
            numbers.push_back(n);
            if (numbers.size() % 15 == 1 && test::burned_frame_number(image) != n)
                ++r.wrong_pictures;
        });

    bool failed = false;
    QObject::connect(&engine, &PlaybackEngine::video_load_failed, &engine, [&] { failed = true; });
    engine.load_video(g_clip, std::nullopt, std::nullopt, std::nullopt, ffmpeg);
    spin_until(
        [&] { return failed || (last_frame == 0 && engine.state() == PlaybackState::PAUSED); },
        20000);
    if (failed) {
        std::fprintf(stderr, "cannot open %s\n", g_clip.c_str());
        return r;
    }

    if (sc.reverse) {
        const int start = FRAMES - 1;
        engine.seek_to_frame(start);
        spin_until([&] { return last_frame == start && engine.state() == PlaybackState::PAUSED; },
                   20000);
    }
    engine.set_speed(sc.speed);
    r.rss_before_mb = status_mb("VmRSS");
    const bool peak_reset = sc.reverse && sc.speed == 2.0 && reset_peak_rss();

    const double ticks_per_second = FPS * (sc.speed > 2.0 ? 1.0 : sc.speed);
    r.asked_tick_fps = ticks_per_second;
    r.tick_ms = 1000.0 / ticks_per_second;

    // Longest gap between event-loop turns, seen by a 1 ms timer.
    double max_gap = 0;
    double last_turn = clock.nsecsElapsed() / 1e9;
    double last_turn_cpu = thread_cpu_seconds();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const double now = clock.nsecsElapsed() / 1e9;
        const double cpu = thread_cpu_seconds();
        if (now - last_turn > max_gap) {
            max_gap = now - last_turn;
            r.stall_cpu_ms = (cpu - last_turn_cpu) * 1000.0;
        }
        last_turn = now;
        last_turn_cpu = cpu;
    });

    measuring = true;
    const double started = clock.nsecsElapsed() / 1e9;
    last_turn = started;
    last_turn_cpu = thread_cpu_seconds();
    probe.start(1);
    if (sc.reverse)
        engine.set_reverse(true);
    engine.play();
    spin_until([&] { return clock.nsecsElapsed() / 1e9 - started >= sc.seconds; },
               static_cast<int>(sc.seconds * 1000) + 5000);
    probe.stop();
    measuring = false;
    r.max_stall_ms = max_gap * 1000.0;

    if (sc.reverse && sc.speed == 2.0) {
        r.measured_memory = peak_reset;
        r.peak_rss_mb = status_mb("VmHWM");
        if (const auto md = engine.metadata())
            r.cache_mb = engine.reader()->cache_size() * static_cast<double>(md->width) *
                         md->height * 3 / 1048576.0;
    }
    engine.pause();
    spin_until([&] { return engine.state() == PlaybackState::PAUSED; }, 5000);
    engine.unload_video();
    r.rss_after_unload_mb = status_mb("VmRSS");

    r.frames = static_cast<int>(numbers.size());
    if (!times.empty()) {
        r.first_picture_ms = (times.front() - started) * 1000.0;
        constexpr double EARLY_SECONDS = 3.0;
        const double tick = 1.0 / ticks_per_second;
        const double due = std::floor(EARLY_SECONDS / tick + 1e-9);
        const auto got = std::count_if(times.begin(), times.end(), [&](double t) {
            return t - started <= EARLY_SECONDS + tick / 2;
        });
        r.first_3s_ratio = due > 0 ? std::min(static_cast<double>(got), due) / due : 0.0;
    }
    if (r.frames >= 2) {
        // From Play: a slow start counts against the rate.
        const double span = times.back() - started;
        r.delivered_fps = r.frames / span;
        const double advanced = std::abs(numbers.back() - numbers.front());
        r.speed_ratio = advanced / FPS / span / sc.speed;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            const int d = sc.reverse ? numbers[i - 1] - numbers[i] : numbers[i] - numbers[i - 1];
            if (d != step)
                ++r.irregular_steps;
        }
    }
    return r;
}

void BM_Playback(benchmark::State &state, Scenario sc, bool ffmpeg)
{
    for (auto _ : state) {
        const auto r = run_scenario(sc, ffmpeg);
        state.SetIterationTime(sc.seconds);
        state.counters["delivered_fps"] = r.delivered_fps;
        state.counters["asked_fps"] = r.asked_tick_fps;
        state.counters["ratio"] = r.asked_tick_fps > 0 ? r.delivered_fps / r.asked_tick_fps : 0;
        state.counters["max_stall_ms"] = r.max_stall_ms;
        g_results.push_back(r);
    }
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void print_summary()
{
    std::printf("\n%-30s %8s %8s %8s %8s %8s %9s %9s %9s %8s %9s %8s %6s %5s\n", "run", "asked/s",
                "reader/s", "got/s", "got/ask", "3s/ask", "first ms", "speed/ask", "stall ms",
                "cpu ms", "frame ms", "tick ms", "steps", "pics");
    bool all_ok = true;
    for (const auto &r : g_results) {
        const double ratio = r.asked_tick_fps > 0 ? r.delivered_fps / r.asked_tick_fps : 0;
        const double early = r.first_3s_ratio;
        const bool reverse = r.label.rfind("reverse", 0) == 0;
        const bool ok = ratio >= 0.99 && early >= 0.99 && r.max_stall_ms <= r.tick_ms &&
                        r.wrong_pictures == 0 &&
                        (!reverse || (r.first_picture_ms >= 0 && r.first_picture_ms <= 150.0));
        all_ok = all_ok && ok;
        std::printf(
            "%-30s %8.2f %8.2f %8.2f %8.3f %8.3f %9.1f %9.3f %9.1f %8.1f %9.1f %8.1f %6d %5d %s\n",
            r.label.c_str(), r.asked_tick_fps, r.reader_ceiling_fps, r.delivered_fps, ratio, early,
            r.first_picture_ms, r.speed_ratio, r.max_stall_ms, r.stall_cpu_ms, r.max_handler_ms,
            r.tick_ms, r.irregular_steps, r.wrong_pictures, ok ? "" : "<- below goal");
    }
    for (const auto &r : g_results) {
        if (r.peak_rss_mb <= 0)
            continue;
        std::printf("\n%s memory: RSS before %.0f MB, peak %.0f MB (%s), growth %.0f MB, "
                    "reverse cache at the end %.0f MB, RSS after unloading %.0f MB; "
                    "budget 1024 MB\n",
                    r.label.c_str(), r.rss_before_mb, r.peak_rss_mb,
                    r.measured_memory ? "peak mark reset before reverse" : "process-wide peak",
                    r.peak_rss_mb - r.rss_before_mb, r.cache_mb, r.rss_after_unload_mb);
    }
    std::printf(
        "\ngoal: got/ask and 3s/ask >= 0.99 at every speed, counted from Play; the first reverse "
        "picture <= 150 ms after Play (on 2 cores); longest event-loop stall <= one tick "
        "interval; 2x reverse growth within 1024 MB. reader/s = the same reader alone, "
        "unpaced and without the engine, reading the frames the run shows (the machine's "
        "ceiling for that run); 3s/ask = pictures received in the first 3 s after Play against "
        "those due by then; first = "
        "from Play to the first picture; stall = longest gap between two "
        "turns of the event loop; cpu = processor time this thread used during that stall; "
        "frame = longest time in the engine's frame relay and "
        "the picture conversion; steps = frame steps other than the asked one; pics = "
        "sampled pictures whose burned number differs. Load average at the end: %s. %s\n",
        load_average().c_str(), all_ok ? "All goals met." : "Some goals missed.");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    logging::set_level(spdlog::level::warn);

    test::ClipSpec spec;
    spec.single_thread = false; // a large clip: every core encodes it
    spec.width = WIDTH;
    spec.height = HEIGHT;
    spec.fps_num = FPS;
    spec.frame_count = FRAMES;
    spec.gop = 2 * FPS;
    spec.noise = 3;
    std::fprintf(stderr, "Preparing the 1080p30 clip (encoded once, then cached)...\n");
    std::string error;
    g_clip = test::make_clip(test::clip_cache_dir(), spec, &error).string();
    if (g_clip.empty()) {
        std::fprintf(stderr, "cannot make the clip: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "clip: %s (%.1f MB)\n", g_clip.c_str(),
                 std::filesystem::file_size(g_clip) / 1048576.0);

    const char *choice = std::getenv("VT_BENCH_READER");
    const std::string readers = choice ? choice : "both";
    for (bool ffmpeg : {false, true}) {
        if (readers != "both" && readers != (ffmpeg ? "ffmpeg" : "opencv"))
            continue;
        if (ffmpeg && !HAS_FFMPEG)
            continue;
        for (const auto &sc : SCENARIOS) {
            const std::string name =
                std::string("BM_Playback/") + sc.name + (ffmpeg ? "/ffmpeg" : "/opencv");
            benchmark::RegisterBenchmark(name.c_str(), BM_Playback, sc, ffmpeg)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
