// Whole-file analysis runs against a bare threaded FFmpeg decode of the same file, measured in the
// same run, alternating so that the machine's changing load hits both alike (best of the rounds):
// - motion and adaptivemog analyses with default settings: analysed frames per second / decoded
//   frames per second (goal: 0.95 or more on every clip, 0.8 for adaptivemog on 1080p);
// - a motion-gated object-detector run (motion, rfdetr) over the same files (goal: 0.6 on 1080p
//   with sparse motion);
// - the peak resident memory of each run (the process's high-water mark, reset before each run).
// Clips: 1080p30 with continuous and with sparse motion, 720p25, 4K30 (generated on first use)
// and vtest.avi (768x576 10 fps CCTV); runs: motion, adaptivemog and the motion-gated detector.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "machine_load.h"
#include "playback/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/resources.h"

extern "C" {
#include <libavutil/frame.h>

#include "bench_timing.h"
}

using namespace casemire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using casemire::bench::median;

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

double fps_of(const Measure &m)
{
    return m.seconds > 0 && m.seconds < 1e300 ? m.frames / m.seconds : 0.0;
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t to = std::min(text.find(',', from), text.size());
        if (to > from)
            out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return out;
}

struct Clip
{
    std::string id;
    std::string label;
    fs::path (*make)();
};

fs::path vtest()
{
    return require_footage("vtest.avi");
}

const std::vector<Clip> &clips()
{
    static const std::vector<Clip> all = {
        {"1080p", "1080p30, continuous motion", continuous_motion_clip_1080p},
        {"1080p-sparse", "1080p30, sparse motion", sparse_motion_clip_1080p},
        {"720p", "720p25 road camera", road_clip_720p},
        {"cctv", "768x576 10 fps CCTV (vtest.avi)", vtest},
        {"4k", "4K30", clip_4k},
    };
    return all;
}

struct Run
{
    std::string id;
    std::vector<std::string> analytics;
};

const std::vector<Run> &runs()
{
    static const std::vector<Run> all = {
        {"motion", {"motion"}},
        {"adaptivemog", {"adaptivemog"}},
        {"motion+rfdetr", {"motion", "rfdetr"}},
    };
    return all;
}

} // namespace

// bench_analysis [--rounds N] [--clips 1080p,1080p-sparse,720p,cctv,4k]
//                [--runs motion,adaptivemog,motion+rfdetr]
int main(int argc, char **argv)
{
    // VT_BENCH_LOG=info shows where a run spends its time (the log's milliseconds).
    const char *log_level = std::getenv("VT_BENCH_LOG");
    logging::set_level(log_level && std::string(log_level) == "info" ? spdlog::level::info
                                                                     : spdlog::level::warn);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    int rounds = ROUNDS;
    std::vector<std::string> clip_ids;
    std::vector<std::string> run_ids;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--clips")
            clip_ids = split(argv[i + 1]);
        else if (arg == "--runs")
            run_ids = split(argv[i + 1]);
    }
    const auto chosen = [](const std::vector<std::string> &ids, const std::string &id) {
        return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // The network and the footage must be there: a row left out would pass for a goal met.
    if (chosen(run_ids, "motion+rfdetr"))
        TriggerAdapter::set_detector_model_dir(require_detector_model());

    std::printf("bench_analysis on %d cores, %d rounds; load average at start %s\n", usable_cores(),
                rounds, load_average().c_str());
    std::printf("%-44s %8s %9s %9s %7s %7s %7s %9s %9s %7s\n", "run", "frames", "fps", "decode",
                "ratio", "min", "max", "peak MiB", "dec MiB", "events");
    for (const Clip &clip : clips()) {
        if (!chosen(clip_ids, clip.id))
            continue;
        const fs::path path = clip.make();
        if (path.empty())
            bench_input_missing("the generated clip " + clip.label, "ffmpeg could not encode it");
        std::vector<const Run *> selected;
        for (const Run &run : runs())
            if (chosen(run_ids, run.id))
                selected.push_back(&run);
        // Each round: a decode, then each run followed by a decode; each run's ratio is against
        // the decodes on either side of it, so that the machine's changing load hits both alike.
        std::vector<std::vector<double>> ratios(selected.size());
        std::vector<Measure> kept(selected.size());
        Measure ref;
        for (int round = 0; round < rounds; ++round) {
            Measure before = bare_decode(path.string());
            ref = best(ref, before);
            for (std::size_t r = 0; r < selected.size(); ++r) {
                const Measure m = analyse(path.string(), with(selected[r]->analytics));
                const Measure after = bare_decode(path.string());
                ref = best(ref, after);
                const double decode_fps = (fps_of(before) + fps_of(after)) / 2;
                ratios[r].push_back(decode_fps > 0 ? fps_of(m) / decode_fps : 0.0);
                kept[r] = best(kept[r], m);
                before = after;
            }
        }
        for (std::size_t r = 0; r < selected.size(); ++r) {
            const auto [lo, hi] = std::minmax_element(ratios[r].begin(), ratios[r].end());
            const Measure &m = kept[r];
            std::printf("%-44s %8ld %9.1f %9.1f %7.3f %7.3f %7.3f %9.1f %9.1f %7d\n",
                        (clip.label + ", " + selected[r]->id).c_str(), m.frames, fps_of(m),
                        fps_of(ref), median(ratios[r]), *lo, *hi, m.peak_kib / 1024.0,
                        ref.peak_kib / 1024.0, m.events);
            std::fflush(stdout);
        }
    }
    std::printf("ratio: the median over the rounds of the run's pictures per second against the "
                "bare decodes on either side of it (min, max); fps and decode: the best rounds\n");
    std::printf("load average at end %s\n", load_average().c_str());
    std::printf("goals: motion and adaptive analytics >= 0.95 of the bare decode on every clip, "
                "on 2 and 4 cores; adaptivemog >= 0.8 of it on 1080p; the motion-gated detector "
                ">= 0.6 of it on 1080p with sparse motion\n");
    return 0;
}
