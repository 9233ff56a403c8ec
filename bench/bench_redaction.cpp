// A redacted copy of 60 s of 1080p30 with five targets followed by the tracker, against a plain
// export of the same range through the same writer, taking turns over several rounds (the
// machine's load then hits both alike); prints the median times, their ratio and the peak memory
// of each. Following the five targets across the range (done once, while the user works in the
// dialog, before any export) is timed and its peak memory reported too.
//   bench_redaction [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "export/clip_exporter.h"
#include "process_memory.h"
#include "redaction/plan_edits.h"
#include "redaction/redaction_exporter.h"
#include "redaction/target_paths.h"
#include "support/media_fixtures.h"
#include "support/redaction_scene.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace casemire;

using casemire::bench::median;
using casemire::bench::seconds_since;

namespace {

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    test::RedactionScene scene;
    scene.size = {1920, 1080};
    scene.frame_count = 1800; // 60 s at 30 fps
    std::printf("making the 60 s 1080p source (cached after the first run)...\n");
    std::fflush(stdout);
    std::string error;
    const fs::path source = test::make_scene_clip(test::clip_cache_dir(), scene, &error);
    if (source.empty()) {
        std::fprintf(stderr, "cannot make the source: %s\n", error.c_str());
        return 1;
    }
    test::TempDir dir;

    // Five targets drawn on the first picture, all followed: the two moving shapes, the burned
    // frame number and two patches of the still background.
    RedactionPlan plan;
    plan.source_path = source.string();
    plan.picture_size = scene.size;
    plan.first_frame = 0;
    plan.last_frame = scene.frame_count - 1;
    const std::vector<cv::Rect2d> boxes = {cv::Rect2d(test::scene_shape(scene, 0, 0)),
                                           cv::Rect2d(test::scene_shape(scene, 1, 0)),
                                           {40, 20, 420, 200},
                                           {1500, 700, 160, 240},
                                           {200, 880, 300, 150}};
    const RedactionMethod methods[] = {RedactionMethod::Blur, RedactionMethod::Pixelate,
                                       RedactionMethod::Fill, RedactionMethod::Blur,
                                       RedactionMethod::Pixelate};
    for (std::size_t i = 0; i < boxes.size(); ++i)
        add_drawn_target(plan, 0, boxes[i], methods[i]);

    reset_peak_rss();
    const double rss_before_tracking = status_mb("VmRSS");
    auto start = std::chrono::steady_clock::now();
    const PathBuild build = compute_target_paths(plan, {});
    const double tracking = seconds_since(start);
    const double tracking_peak = status_mb("VmHWM");
    if (!build.success) {
        std::fprintf(stderr, "following the targets failed: %s\n", build.error.c_str());
        return 1;
    }
    apply_target_paths(plan, build);
    std::int64_t lost = 0;
    for (const RedactionTarget &t : plan.targets)
        lost += t.lost_pictures();
    std::printf("following 5 targets over 1800 pictures: %.2f s (%.1f pictures/s), %lld pictures "
                "marked lost, peak RSS %.0f MB (%.0f MB before)\n",
                tracking, 1800.0 / tracking, static_cast<long long>(lost), tracking_peak,
                rss_before_tracking);
    std::fflush(stdout);

    std::vector<double> redacted;
    std::vector<double> plain;
    double redacted_peak = 0.0;
    double plain_peak = 0.0;
    std::int64_t pictures = 0;
    std::int64_t regions = 0;
    for (int round = 0; round < rounds; ++round) {
        RedactionExportRequest request;
        request.plan = plan;
        request.output_path = (dir / "redacted.mp4").string();
        request.examiner = "bench";
        request.application = "bench_redaction";
        reset_peak_rss();
        start = std::chrono::steady_clock::now();
        const RedactionExportResult result = export_redacted_clip(request);
        redacted.push_back(seconds_since(start));
        redacted_peak = std::max(redacted_peak, status_mb("VmHWM"));
        if (!result.success) {
            std::fprintf(stderr, "redacted export failed: %s\n", result.error.c_str());
            return 1;
        }
        pictures = result.pictures;
        regions = result.regions;

        ClipExportRequest clip;
        clip.source_path = source.string();
        clip.output_path = (dir / "plain.mp4").string();
        clip.start_frame = 0;
        clip.end_frame = scene.frame_count - 1;
        clip.fps = 0.0; // every source picture at its own time, as the redacted copy
        reset_peak_rss();
        start = std::chrono::steady_clock::now();
        const ClipExportResult plain_result = export_clip(clip);
        plain.push_back(seconds_since(start));
        plain_peak = std::max(plain_peak, status_mb("VmHWM"));
        if (!plain_result.success) {
            std::fprintf(stderr, "plain export failed: %s\n", plain_result.error.c_str());
            return 1;
        }
    }
    const double m_redacted = median(redacted);
    const double m_plain = median(plain);
    std::printf("redacted copy (5 targets, %lld regions, %lld pictures, source hashed): %7.2f s, "
                "peak RSS %.0f MB\n",
                static_cast<long long>(regions), static_cast<long long>(pictures), m_redacted,
                redacted_peak);
    std::printf("plain export of the same range:                                  %7.2f s, "
                "peak RSS %.0f MB\n",
                m_plain, plain_peak);
    std::printf("ratio redacted/plain %.2f (goal <= 2); following the targets / plain export "
                "%.2f\n",
                m_redacted / m_plain, tracking / m_plain);
    return 0;
}
