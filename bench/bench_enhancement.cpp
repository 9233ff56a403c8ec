// Stacking and upscaling on real footage (vtest.avi).
//
// Stacking: every method on 100 frames of 1080p (vtest.avi frames 295-394 scaled to 1920x1080,
// the most the enhancement dialog stacks, at the size its footage has), against a plain
// accumulation of the same frames (cv::accumulate into 64-bit floats). Every case runs in a
// process of its own, so its peak memory is its own and not hidden by what an earlier case left
// in the allocator; the rounds alternate the order of the cases. Reported: the median time, the
// ratio to the accumulation, and each case's peak resident memory above the frames it was given.
//
// Networks: every network on a 192x144 region and a whole 768x576 frame, against bicubic
// interpolation of the same input in the same run, with each case's peak memory.
//
// Usage: bench_enhancement [--networks-only | --stacking-only] [rounds, default 3]
// The footage must be there (see bench_inputs.h), and so must the networks of the shared test
// data (models/superres) unless only stacking is measured.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench_inputs.h"
#include "bench_timing.h"
#include "enhancement/frame_stacker.h"
#include "enhancement/super_resolution.h"
#include "playback/video_reader.h"
#include "ratio_reporter.h"
#include "support/test_support.h"
#include "utils/logging.h"

using namespace casemire;

using casemire::bench::median;

namespace {

std::vector<cv::Mat> g_frames; // 11 whole frames around frame 300, for the networks
const cv::Rect REGION(288, 216, 192, 144);

std::int64_t status_value(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(std::strlen(key))) * 1024;
    return 0;
}

// Starts the peak over from the present resident size and returns that size.
std::int64_t reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_value("VmRSS:");
}

double peak_mib_since(std::int64_t base)
{
    return static_cast<double>(status_value("VmHWM:") - base) / (1 << 20);
}

// ---- Stacking, one process per case --------------------------------------------------------

constexpr int STACK_FRAMES = 100;
const cv::Size STACK_SIZE(1920, 1080);

std::vector<cv::Mat> stacking_frames()
{
    VideoReader reader;
    if (!reader.open(require_footage("vtest.avi").string(), false))
        bench_input_missing("vtest.avi", "it cannot be opened");
    std::vector<cv::Mat> frames;
    for (int n = 295; n < 295 + STACK_FRAMES; ++n) {
        auto f = reader.read_frame(n);
        if (!f)
            bench_input_missing("frame " + std::to_string(n) + " of vtest.avi",
                                "the file is short");
        cv::Mat big;
        cv::resize(*f, big, STACK_SIZE, 0, 0, cv::INTER_LINEAR);
        frames.push_back(big);
    }
    return frames;
}

// In the child: one case over the frames; prints "milliseconds peak-MiB-above-the-frames".
int run_stacking_case(const std::string &name)
{
    const std::vector<cv::Mat> frames = stacking_frames();
    const std::int64_t base = reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    if (name == "accumulate") {
        cv::Mat acc = cv::Mat::zeros(frames[0].size(), CV_64FC3);
        for (const cv::Mat &f : frames)
            cv::accumulate(f, acc);
        benchmark::DoNotOptimize(acc.data);
    } else {
        const auto method = stacking_method_from_name(name);
        FrameStacker stacker;
        ok = method && stacker.stack_frames(frames, *method).has_value();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f %.1f\n", ms, peak_mib_since(base));
    return ok ? 0 : 1;
}

// In the parent: every case in a fresh process, the order turned round every round.
bool measure_stacking(int rounds)
{
    std::vector<std::string> cases = {"accumulate"};
    for (int m = 1; m <= 6; ++m)
        cases.push_back(stacking_method_name(static_cast<StackingMethod>(m)));
    std::map<std::string, std::vector<double>> ms;
    std::map<std::string, double> peak;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> order = cases;
        if (round % 2 == 1)
            std::reverse(order.begin(), order.end());
        for (const auto &name : order) {
            std::string out;
            const int status =
                test::run_command(test::shell_quote(self) + " --stacking-case " + name, &out);
            double t = 0, p = 0;
            if (status != 0 || std::sscanf(out.c_str(), "%lf %lf", &t, &p) != 2) {
                std::fprintf(stderr, "stacking case %s failed (status %d): %s\n", name.c_str(),
                             status, out.c_str());
                return false;
            }
            ms[name].push_back(t);
            peak[name] = std::max(peak[name], p);
        }
    }
    const double frames_mib = STACK_FRAMES * STACK_SIZE.area() * 3.0 / (1 << 20);
    std::printf("\nStacking %d frames of %dx%d (%.0f MiB of frames), each case in its own "
                "process, median of %d rounds\n",
                STACK_FRAMES, STACK_SIZE.width, STACK_SIZE.height, frames_mib, rounds);
    std::printf("%-18s %10s %12s %14s\n", "case", "ms", "/ accumulate", "peak MiB above");
    const double ref = median(ms["accumulate"]);
    for (const auto &name : cases)
        std::printf("%-18s %10.1f %12.2f %14.1f\n", name.c_str(), median(ms[name]),
                    median(ms[name]) / ref, peak[name]);
    std::printf("goal: stacking within a few times a plain accumulation of the same frames\n");
    return true;
}

void BM_Upscale(benchmark::State &state, SuperResolutionModel model, int scale, bool whole)
{
    const cv::Mat input = whole ? g_frames[5] : g_frames[5](REGION).clone();
    SuperResolution sr(test::superres_model_dir().string());
    if (model != SuperResolutionModel::BICUBIC) // load outside the timing
        sr.enhance(input(cv::Rect(0, 0, 16, 16)), model, scale);
    const std::int64_t base = reset_peak();
    for (auto _ : state) {
        auto out = sr.enhance(input, model, scale);
        if (!out || (model != SuperResolutionModel::BICUBIC && !sr.last_used_network()))
            state.SkipWithError("upscaling failed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["peak_MiB"] = peak_mib_since(base);
    state.counters["tiles"] = sr.last_tile_count();
}

const char *size_name(bool whole)
{
    return whole ? "frame768x576" : "region192x144";
}

} // namespace

int main(int argc, char **argv)
{
    logging::set_level(spdlog::level::err);
    if (argc > 2 && std::strcmp(argv[1], "--stacking-case") == 0)
        return run_stacking_case(argv[2]);
    const bool networks = !(argc > 1 && std::strcmp(argv[1], "--stacking-only") == 0);
    const bool stacking = !(argc > 1 && std::strcmp(argv[1], "--networks-only") == 0);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    if (stacking && !measure_stacking(rounds))
        return 1;
    if (!networks)
        return 0;

    VideoReader reader;
    if (!reader.open(require_footage("vtest.avi").string(), false))
        bench_input_missing("vtest.avi", "it cannot be opened");
    for (int n = 295; n <= 305; ++n)
        if (auto f = reader.read_frame(n))
            g_frames.push_back(*f);
    reader.close();
    if (test::superres_model_dir().empty() ||
        !std::filesystem::is_directory(test::superres_model_dir()))
        bench_input_missing("the super-resolution networks (models/superres)",
                            "they come from the shared test data beside the checkout, or "
                            "$VT_SHARED_DIR; --stacking-only measures without them");

    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows;
    SuperResolution probe(test::superres_model_dir().string());
    for (bool whole : {false, true}) {
        const std::string size = size_name(whole);
        for (int scale : {2, 4, 8}) {
            const std::string ref = "bicubic_x" + std::to_string(scale) + "/" + size;
            bool any = false;
            for (auto model : {SuperResolutionModel::ESPCN, SuperResolutionModel::FSRCNN,
                               SuperResolutionModel::LAPSRN, SuperResolutionModel::EDSR}) {
                // At x4 and x8 only LapSRN, the heavy case the tiling is for.
                if (scale > 2 && model != SuperResolutionModel::LAPSRN)
                    continue;
                const std::string name =
                    super_resolution_model_name(model) + "_x" + std::to_string(scale) + "/" + size;
                if (!probe.is_model_available(model, scale)) {
                    // EDSR is in no package and not in the shared test data: said, not hidden.
                    if (model == SuperResolutionModel::EDSR) {
                        std::printf("%s: no such network in the shared test data\n", name.c_str());
                        continue;
                    }
                    bench_input_missing("the network for " + name,
                                        "expected in " + test::superres_model_dir().string());
                }
                auto *b =
                    benchmark::RegisterBenchmark(name.c_str(), BM_Upscale, model, scale, whole);
                b->Unit(benchmark::kMillisecond);
                const bool once = whole && scale > 2;
                if (once)
                    b->Iterations(1); // minutes each
                rows.push_back({name, {once ? name + "/iterations:1" : name, ref}});
                any = true;
            }
            if (any)
                benchmark::RegisterBenchmark(ref.c_str(), BM_Upscale, SuperResolutionModel::BICUBIC,
                                             scale, whole)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    int bench_argc = 1;
    benchmark::Initialize(&bench_argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(rows, "networks bounded in memory (peak_MiB under 2048)");
    return 0;
}
