// Whole-file analysis runs against a bare threaded FFmpeg decode of the same file, measured in the
// same run, alternating so that the machine's changing load hits both alike (best of the rounds):
// - a motion analysis with default settings over a generated 60 s 1080p30 H.264 clip with
//   continuous motion, and over vtest.avi: analysed frames per second / decoded frames per second
//   (goal: 0.95 or more on every clip);
// - a motion-gated object-detector run (motion, rfdetr) over the same files;
// - the peak resident memory of each run (the process's high-water mark, reset before each run).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "analysis/analyzer.h"
#include "analysis/trigger_adapter.h"
#include "analyzer_run.h"
#include "bench_inputs.h"
#include "generated_clips.h"
#include "playback/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/resources.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace casemire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 3;

long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
        status.ignore(256, '\n');
    }
    return 0;
}

void reset_peak_rss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measure
{
    double seconds = 1e300;
    long frames = 0;
    long peak_kib = 0;
    int events = 0;
};

// The decoding no analysis can avoid: demux and threaded decode of every picture, nothing else.
Measure bare_decode(const std::string &path)
{
    reset_peak_rss();
    Measure m;
    const auto t0 = Clock::now();
    media::VideoDecoder decoder;
    media::VideoDecoder::Options options;
    options.thread_count = 0;
    options.frame_threads = true;
    if (!decoder.open(path, options).empty())
        return m;
    media::FramePtr frame = media::make_frame();
    while (decoder.next(frame.get()) == 0) {
        ++m.frames;
        av_frame_unref(frame.get());
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.peak_kib = peak_rss_kib();
    return m;
}

Measure analyse(const std::string &path, const AnalyticsConfigMap &analytics)
{
    reset_peak_rss();
    const AnalyzerRun run = run_analyzer(path, analytics);
    Measure m;
    m.events = run.events;
    m.seconds = run.seconds;
    m.frames = run.frames;
    m.peak_kib = peak_rss_kib();
    if (run.error)
        std::fprintf(stderr, "analysis of %s failed: %s\n", path.c_str(), run.error->c_str());
    return m;
}

Measure best(const Measure &a, const Measure &b)
{
    Measure out = a.seconds <= b.seconds ? a : b;
    out.peak_kib = std::max(a.peak_kib, b.peak_kib);
    return out;
}

AnalyticsConfigMap with(const std::vector<std::string> &ids)
{
    AnalyticsConfigMap map;
    for (const auto &id : ids) {
        AnalyticConfig c; // the defaults a new case gives
        c.enabled = true;
        if (id == "rfdetr")
            c.threshold = 50;
        map.emplace_back(id, c);
    }
    return map;
}

void row(const char *label, const Measure &m, const Measure &ref)
{
    const double fps = m.frames / m.seconds;
    const double ref_fps = ref.frames / ref.seconds;
    std::printf("%-34s %8ld %9.1f %9.1f %7.3f %9.1f %9.1f %7d\n", label, m.frames, fps, ref_fps,
                fps / ref_fps, m.peak_kib / 1024.0, ref.peak_kib / 1024.0, m.events);
}

} // namespace

int main()
{
    logging::set_level(spdlog::level::warn);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    // The network and the footage must be there: a row left out would pass for a goal met.
    const std::string model = require_detector_model();
    TriggerAdapter::set_detector_model_dir(model);
    std::vector<std::pair<std::string, fs::path>> files;
    const fs::path hd = continuous_motion_clip_1080p();
    if (hd.empty())
        bench_input_missing("the generated 1080p clip", "ffmpeg could not encode it");
    files.emplace_back("1080p30 H.264 60 s", hd);
    files.emplace_back("vtest.avi 768x576", require_footage("vtest.avi"));

    std::printf("%-34s %8s %9s %9s %7s %9s %9s %7s\n", "run", "frames", "fps", "decode", "ratio",
                "peak MiB", "dec MiB", "events");
    for (const auto &[label, path] : files) {
        Measure ref, motion;
        for (int round = 0; round < ROUNDS; ++round) {
            ref = best(ref, bare_decode(path.string()));
            motion = best(motion, analyse(path.string(), with({"motion"})));
        }
        row((label + ", motion").c_str(), motion, ref);
        Measure ref2 = bare_decode(path.string());
        const Measure gated = analyse(path.string(), with({"motion", "rfdetr"}));
        ref2 = best(ref2, bare_decode(path.string()));
        row((label + ", motion+rfdetr").c_str(), gated, best(ref, ref2));
    }
    std::printf("goals: motion analysis >= 0.95 of the bare decode's frame rate on every clip, on "
                "2 and 4 cores; the motion-gated detector >= 0.6 of it on 1080p with sparse "
                "motion (not among these clips: continuous motion gates every picture through)\n");
    return 0;
}
