// What a motion index costs and what it gives, measured against references in the same run:
// - the run's slowdown while it builds the index: a motion analysis with the index against the
//   same analysis without it, alternating, best of the rounds (goal: at most 1.03), and the
//   hook alone (the run's change images counted and compressed again) against the run without;
// - the index's size against the footage's, per hour (goal: under 5% on typical camera footage);
// - a re-query of one hour of 1080p30 (the 60 s clip's index repeated to an hour): reading the
//   index and answering a new area, against decoding that hour (goal: under 1 s per hour).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/motion_requery.h"
#include "analyzer_run.h"
#include "bench_inputs.h"
#include "core/motion_index.h"
#include "generated_clips.h"
#include "playback/media_decoder.h"
#include "utils/logging.h"
#include "utils/resources.h"

extern "C" {
#include <libavutil/frame.h>

#include "bench_timing.h"
}

using namespace casemire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using casemire::bench::seconds_since;

namespace {

constexpr int ROUNDS = 3;

AnalyticsConfigMap motion_defaults()
{
    AnalyticConfig c; // the defaults a new case gives
    c.enabled = true;
    return {{"motion", c}};
}

struct Run
{
    double seconds = 1e300;
    std::string index; // the finished index of the run that built one
    double duration = 0;
};

Run analyse(const fs::path &path, bool index)
{
    AnalysisRunSummary summary;
    std::mutex mutex;
    const AnalyzerRun run = run_analyzer(path, motion_defaults(), {}, {}, 0, {}, [&](Analyzer &a) {
        a.build_motion_index = index;
        a.generate_thumbnails = false;
        a.on_summary = [&](const AnalysisRunSummary &s) {
            std::lock_guard lock(mutex);
            summary = s;
        };
    });
    if (run.error)
        std::fprintf(stderr, "analysis of %s failed: %s\n", path.c_str(), run.error->c_str());
    Run r;
    r.seconds = run.seconds;
    r.duration = summary.duration;
    if (!summary.motion_indexes.empty())
        r.index = summary.motion_indexes[0]->finish();
    return r;
}

double bare_decode_seconds(const fs::path &path)
{
    const auto t0 = Clock::now();
    media::VideoDecoder decoder;
    media::VideoDecoder::Options options;
    options.thread_count = 0;
    options.frame_threads = true;
    if (!decoder.open(path.string(), options).empty())
        return 0;
    media::FramePtr frame = media::make_frame();
    while (decoder.next(frame.get()) == 0)
        av_frame_unref(frame.get());
    return seconds_since(t0);
}

// Change images with each picture's cells as the index has them.
std::vector<cv::Mat> changes_of(const MotionIndex &minute)
{
    std::vector<cv::Mat> changes;
    for (const MotionIndexPicture &p : minute.pictures) {
        cv::Mat change = cv::Mat::zeros(minute.grid.height, minute.grid.width, CV_8UC1);
        for (std::uint32_t i = p.first; i < p.first + p.count; ++i) {
            const cv::Rect r = minute.grid.cell_rect(static_cast<int>(minute.cells[i]));
            int left = minute.values[i];
            for (int y = r.y; y < r.y + r.height && left > 0; ++y)
                for (int x = r.x; x < r.x + r.width && left > 0; ++x, --left)
                    change.at<std::uint8_t>(y, x) = 255;
        }
        changes.push_back(change);
    }
    return changes;
}

// What the run's hook does, alone: every examined picture counted per cell and compressed.
double hook_seconds(const MotionIndex &index, const std::vector<cv::Mat> &changes)
{
    const auto t0 = Clock::now();
    MotionIndexWriter writer(index.source, {index.grid.width, index.grid.height});
    for (std::size_t n = 0; n < changes.size(); ++n)
        writer.add(index.pictures[n].frame, index.pictures[n].seconds, changes[n],
                   index.pictures[n].decided);
    writer.finish();
    return seconds_since(t0);
}

// The index of `minute` repeated to an hour: every picture's cells as the minute had them.
std::string hour_of(const MotionIndex &minute, int repeats)
{
    const std::vector<cv::Mat> changes = changes_of(minute);
    MotionIndexWriter writer(minute.source, {minute.grid.width, minute.grid.height});
    const std::int64_t span = minute.pictures.back().frame + 1;
    const double seconds = minute.pictures.back().seconds + 1.0 / 30;
    for (int k = 0; k < repeats; ++k)
        for (std::size_t n = 0; n < changes.size(); ++n)
            writer.add(minute.pictures[n].frame + k * span,
                       minute.pictures[n].seconds + k * seconds, changes[n],
                       minute.pictures[n].decided);
    return writer.finish();
}

} // namespace

int main()
{
    logging::set_level(spdlog::level::warn);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    std::vector<std::pair<std::string, fs::path>> files;
    const fs::path hd = continuous_motion_clip_1080p();
    if (hd.empty())
        bench_input_missing("the generated 1080p clip", "ffmpeg could not encode it");
    files.emplace_back("vtest.avi 768x576 (camera)", require_footage("vtest.avi"));
    files.emplace_back("1080p30 H.264 60 s (busy)", hd);

    std::printf("%-30s %10s %10s %8s %12s %12s %9s %12s\n", "footage", "with s", "without s",
                "ratio", "index bytes", "file bytes", "share", "MiB/hour");
    std::string hd_index;
    for (const auto &[label, path] : files) {
        Run with, without;
        for (int round = 0; round < ROUNDS; ++round) {
            const Run a = analyse(path, true);
            const Run b = analyse(path, false);
            if (a.seconds < with.seconds)
                with = a;
            if (b.seconds < without.seconds)
                without = b;
        }
        const double file_bytes = static_cast<double>(fs::file_size(path));
        const double index_bytes = static_cast<double>(with.index.size());
        std::printf("%-30s %10.3f %10.3f %8.3f %12.0f %12.0f %8.2f%% %12.2f\n", label.c_str(),
                    with.seconds, without.seconds, with.seconds / without.seconds, index_bytes,
                    file_bytes, 100.0 * index_bytes / file_bytes,
                    with.duration > 0 ? index_bytes / with.duration * 3600 / (1 << 20) : 0.0);
        const MotionIndex index = MotionIndex::parse(with.index, label);
        const std::vector<cv::Mat> changes = changes_of(index);
        double hook = 1e300;
        // Short: the best of many rounds is what the hook costs when nothing else interferes.
        for (int round = 0; round < 10 * ROUNDS; ++round)
            hook = std::min(hook, hook_seconds(index, changes));
        std::printf("%-30s the hook alone: %.4f s of the run's %.3f s without it = %.2f%%\n", "",
                    hook, without.seconds, 100.0 * hook / without.seconds);
        if (path == hd)
            hd_index = with.index;
    }

    // One hour of 1080p30: the minute's index repeated 60 times.
    const MotionIndex minute = MotionIndex::parse(hd_index, "1080p minute");
    const std::string hour = hour_of(minute, 60);
    RequeryQuestion question;
    Polygon gate;
    gate.name = "Side gate";
    gate.points = {{0.62, 0.35}, {0.8, 0.33}, {0.83, 0.75}, {0.6, 0.78}};
    question.areas = {gate};
    question.threshold = 150;
    double best = 1e300;
    std::size_t events = 0;
    std::size_t pictures = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto t0 = Clock::now();
        const MotionIndex index = MotionIndex::parse(hour, "hour");
        const RequeryAnswer answer = requery_motion_index(index, question);
        best = std::min(best, seconds_since(t0));
        events = answer.events.size();
        pictures = static_cast<std::size_t>(answer.pictures);
    }
    double decode = 1e300;
    for (int round = 0; round < ROUNDS; ++round)
        decode = std::min(decode, bare_decode_seconds(hd));
    const double decode_hour = decode * 60;
    std::printf("\nre-query of one hour of 1080p30 (%zu pictures, index %.2f MiB): %.3f s "
                "(%zu events); decoding that hour: %.1f s; ratio %.5f\n",
                pictures, hour.size() / double(1 << 20), best, events, decode_hour,
                best / decode_hour);
    std::printf("goals: the run with its index at most 1.03 of the run without; the index under "
                "5%% of the footage's size on typical camera footage; a re-query under 1 s per "
                "hour of 1080p30\n");
    return 0;
}
