// Clip export of 60 s of 1080p footage against a bare ffmpeg decode+encode of the same range
// with the same encoder settings, taking turns over several rounds (the machine's load then hits
// both alike); prints the median times and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "export/clip_exporter.h"
#include "support/media_fixtures.h"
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
    test::ClipSpec spec;
    spec.single_thread = false; // a large clip: every core encodes it
    spec.width = 1920;
    spec.height = 1080;
    spec.frame_count = 1800; // 60 s at 30 fps
    spec.gop = 60;
    spec.noise = 4;
    std::printf("making the 60 s 1080p source (cached after the first run)...\n");
    std::fflush(stdout);
    std::string error;
    const fs::path source = test::make_clip(test::clip_cache_dir(), spec, &error);
    if (source.empty()) {
        std::fprintf(stderr, "cannot make the source: %s\n", error.c_str());
        return 1;
    }
    test::TempDir dir;

    struct Mode
    {
        const char *label;
        double fps;
        int step;
    };
    // The pane's default: the source's own timing, every picture at its own time.
    for (const Mode mode : {Mode{"clip at 6 fps (every 5th picture)", 6.0, 5},
                            Mode{"clip at the source's timing (all)", 0.0, 1}}) {
        std::vector<double> ours;
        std::vector<double> bare;
        std::int64_t frames = 0;
        for (int round = 0; round < rounds; ++round) {
            ClipExportRequest request;
            request.source_path = source.string();
            request.output_path = (dir / "ours.mp4").string();
            request.start_frame = 0;
            request.end_frame = 1799;
            request.fps = mode.fps;
            request.source_fps = 30.0;
            auto start = std::chrono::steady_clock::now();
            const ClipExportResult result = export_clip(request);
            ours.push_back(seconds_since(start));
            if (!result.success) {
                std::fprintf(stderr, "export failed: %s\n", result.error.c_str());
                return 1;
            }
            frames = result.frames_written;

            // The same pictures through the ffmpeg tool: decode, keep every step-th picture,
            // convert to 4:2:0 and encode with the same encoder settings.
            const std::string select =
                mode.step > 1 ? " -vf " +
                                    test::shell_quote("select=not(mod(n\\," +
                                                      std::to_string(mode.step) + "))") +
                                    " -vsync 0"
                              : std::string();
            const std::string command =
                "ffmpeg -v error -y -i " + test::shell_quote(source.string()) + select + " -r " +
                std::to_string(mode.fps > 0 ? static_cast<int>(mode.fps) : 30) +
                " -an -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p " +
                test::shell_quote((dir / "bare.mp4").string());
            start = std::chrono::steady_clock::now();
            if (test::run_command(command) != 0) {
                std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
                return 1;
            }
            bare.push_back(seconds_since(start));
        }
        const double m_ours = median(ours);
        const double m_bare = median(bare);
        std::printf("%-36s export %7.2f s (%5.1f source pictures/s, %lld written) | ffmpeg "
                    "%7.2f s | ratio export/ffmpeg %.2f\n",
                    mode.label, m_ours, 1800.0 / m_ours, static_cast<long long>(frames), m_bare,
                    m_ours / m_bare);
        std::fflush(stdout);
    }
    return 0;
}
