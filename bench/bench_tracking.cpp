// What tracking costs a motion-gated object-detector run (motion, rfdetr) over real footage of
// people walking (vtest.avi), at the detector's default rate (once a second) and faster:
// - directly: the work tracking adds to the run's worker, measured on its own and summed (each
//   object's colours measured on its picture, the tracker fed every examined picture, and at the
//   end the tracks, their stays and the incidents made), against the elapsed time of the same run
//   without tracking: the worker does this work in line, so it adds to the run's time as it is;
// - as a check, the same run with and without tracking, alternating so that the machine's load
//   hits both alike (best of the rounds; on a shared machine this comparison is as noisy as the
//   detector's threads, so the direct figure is the one to go by).
//
//   bench_tracking [rounds]     goal: tracking adds at most 5 %

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "analysis/colour_names.h"
#include "analysis/run_tracking.h"
#include "analysis/trigger_adapter.h"
#include "analyzer_run.h"
#include "bench_inputs.h"
#include "utils/logging.h"
#include "utils/resources.h"

using namespace casemire;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Processor time of the calling thread.
double thread_cpu_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The motion gate at a walker's sensitivity and the detector at the confidence that reports the
// people of this footage (as the real-footage tests use it), looking `sample_fps` times a second.
AnalyticsConfigMap motion_gated_detector(double sample_fps)
{
    AnalyticsConfigMap map;
    AnalyticConfig motion;
    motion.enabled = true;
    motion.threshold = 400;
    map.emplace_back("motion", motion);
    AnalyticConfig detector;
    detector.enabled = true;
    detector.threshold = 40;
    detector.properties = {{"threshold", 40}, {"sample_fps", sample_fps}};
    map.emplace_back("rfdetr", detector);
    return map;
}

struct Run
{
    double wall_ms = 0.0;
    int events = 0;
    std::int64_t frames = 0;
    std::vector<ExaminedPicture> examined; // when tracked: every picture handed over
};

Run analyse(const std::string &path, double sample_fps, bool tracked)
{
    Run out;
    RunTracking tracking;
    std::function<void(const ExaminedPicture &)> hook;
    if (tracked)
        hook = [&](const ExaminedPicture &p) {
            tracking.add(p);
            out.examined.push_back(p);
        };
    const auto t0 = Clock::now();
    const AnalyzerRun r = run_analyzer(path, motion_gated_detector(sample_fps), {}, {}, 0, hook);
    if (tracked)
        (void)tracking.finish("video", {}, IncidentSettings{});
    out.wall_ms = ms_since(t0);
    if (r.error || r.frames == 0) {
        std::fprintf(stderr, "the run over %s failed: %s\n", path.c_str(),
                     r.error.value_or("not completed").c_str());
        std::exit(1);
    }
    out.frames = r.frames;
    out.events = r.events;
    return out;
}

struct Direct
{
    double describe_ms = 1e300; // the colours and looks of every object, on its picture
    double track_ms = 1e300;    // the tracker fed every picture, and the tracks made at the end
    std::size_t sightings = 0;
    std::size_t tracks = 0;
    std::size_t incidents = 0;
};

// The tracking work of a run, measured on its own over the pictures the run handed over.
Direct direct_cost(const std::string &path, const std::vector<ExaminedPicture> &examined,
                   int rounds)
{
    Direct d;
    // The examined pictures' images, read again (the run measures colours on the same picture).
    std::vector<std::pair<const ExaminedPicture *, cv::Mat>> pictures;
    {
        cv::VideoCapture capture(path);
        cv::Mat frame;
        std::size_t next = 0;
        for (std::int64_t n = 0; next < examined.size() && capture.read(frame); ++n) {
            while (next < examined.size() && examined[next].frame < n)
                ++next;
            if (next < examined.size() && examined[next].frame == n &&
                !examined[next].sightings.empty())
                pictures.emplace_back(&examined[next], frame.clone());
        }
    }
    for (int r = 0; r < rounds; ++r) {
        std::size_t sightings = 0;
        const double c0 = thread_cpu_ms();
        for (const auto &[p, image] : pictures) {
            std::vector<Sighting> objects = p->sightings;
            for (Sighting &s : objects) {
                s.upper_colour.clear();
                s.lower_colour.clear();
                s.appearance.clear();
                describe_sighting(image, s);
                ++sightings;
            }
        }
        d.describe_ms = std::min(d.describe_ms, thread_cpu_ms() - c0);
        d.sightings = sightings;

        const double c1 = thread_cpu_ms();
        RunTracking tracking;
        for (const ExaminedPicture &p : examined)
            tracking.add(p);
        const VideoTracks made = tracking.finish("video", {}, IncidentSettings{});
        d.track_ms = std::min(d.track_ms, thread_cpu_ms() - c1);
        d.tracks = made.tracks.size();
        d.incidents = made.incidents.size();
    }
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    logging::set_level(spdlog::level::warn);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    TriggerAdapter::set_detector_model_dir(require_detector_model());
    const std::string footage = require_footage("vtest.avi").string();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    for (const double sample_fps : {1.0, 2.0, 5.0}) {
        double plain_ms = 1e300;
        double tracked_ms = 1e300;
        Run tracked;
        for (int r = 0; r < rounds; ++r) {
            // Alternating which goes first, so that neither always meets a warm (or cold) machine.
            const bool tracked_first = r % 2 == 1;
            if (tracked_first) {
                tracked = analyse(footage, sample_fps, true);
                tracked_ms = std::min(tracked_ms, tracked.wall_ms);
            }
            const Run plain = analyse(footage, sample_fps, false);
            plain_ms = std::min(plain_ms, plain.wall_ms);
            if (!tracked_first) {
                tracked = analyse(footage, sample_fps, true);
                tracked_ms = std::min(tracked_ms, tracked.wall_ms);
            }
        }
        const Direct d = direct_cost(footage, tracked.examined, rounds);
        const auto detector_pictures =
            std::count_if(tracked.examined.begin(), tracked.examined.end(),
                          [](const ExaminedPicture &p) { return p.detector_ran; });
        std::printf("vtest.avi, motion-gated detector looking %.0f times a second: %lld pictures, "
                    "the detector ran on %lld, %d events; best of %d\n",
                    sample_fps, static_cast<long long>(tracked.frames),
                    static_cast<long long>(detector_pictures), tracked.events, rounds);
        std::printf("  the run without tracking: %.0f ms\n", plain_ms);
        std::printf("  tracking's own work: colours of %zu objects %.1f ms, tracker and the end "
                    "%.1f ms (%zu tracks, %zu incidents)\n",
                    d.sightings, d.describe_ms, d.track_ms, d.tracks, d.incidents);
        std::printf("  tracking adds %.2f %% to the run (goal: at most 5 %%)\n",
                    (d.describe_ms + d.track_ms) / plain_ms * 100.0);
        std::printf("  check, the run with tracking: %.0f ms (%+.1f %%)\n", tracked_ms,
                    (tracked_ms / plain_ms - 1.0) * 100.0);
    }
    return 0;
}
