// Stacking and upscaling on real footage (vtest.avi, 768x576): every stacking method on 11
// frames and every available network, on a 192x144 region and on the whole frame. Each case
// reports its peak memory above the resident size before it ran ("peak_MiB"). Ratios: stacking
// against a plain accumulation of the same frames (cv::accumulate), networks against bicubic
// interpolation of the same input, measured in the same run.
//
// Usage: bench_enhancement [--networks-only | --stacking-only]
// The networks come from the shared test data (models/superres); absent ones are left out.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "enhancement/frame_stacker.h"
#include "enhancement/super_resolution.h"
#include "playback/video_reader.h"
#include "ratio_reporter.h"
#include "support/test_support.h"
#include "utils/logging.h"

using namespace casemire;

namespace {

std::vector<cv::Mat> g_frames; // 11 whole frames around frame 300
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

std::vector<cv::Mat> frames_for(bool whole)
{
    if (whole)
        return g_frames;
    std::vector<cv::Mat> crops;
    for (const cv::Mat &f : g_frames)
        crops.push_back(f(REGION).clone());
    return crops;
}

void BM_Accumulate(benchmark::State &state)
{
    const auto frames = frames_for(state.range(0) == 1);
    const std::int64_t base = reset_peak();
    for (auto _ : state) {
        cv::Mat acc = cv::Mat::zeros(frames[0].size(), CV_64FC3);
        for (const cv::Mat &f : frames)
            cv::accumulate(f, acc);
        benchmark::DoNotOptimize(acc.data);
    }
    state.counters["peak_MiB"] = peak_mib_since(base);
}

void BM_Stack(benchmark::State &state)
{
    const auto frames = frames_for(state.range(1) == 1);
    const auto method = static_cast<StackingMethod>(state.range(0));
    const std::int64_t base = reset_peak();
    for (auto _ : state) {
        FrameStacker stacker;
        auto out = stacker.stack_frames(frames, method);
        if (!out)
            state.SkipWithError("stacking failed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["peak_MiB"] = peak_mib_since(base);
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
    const bool networks = !(argc > 1 && std::strcmp(argv[1], "--stacking-only") == 0);
    const bool stacking = !(argc > 1 && std::strcmp(argv[1], "--networks-only") == 0);

    const auto media = test::media_dir();
    VideoReader reader;
    if (media.empty() || !reader.open((media / "vtest.avi").string(), false)) {
        std::fprintf(stderr, "vtest.avi not available (shared media)\n");
        return 1;
    }
    for (int n = 295; n <= 305; ++n)
        if (auto f = reader.read_frame(n))
            g_frames.push_back(*f);
    reader.close();

    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows;
    for (bool whole : {false, true}) {
        const std::string size = size_name(whole);
        if (stacking) {
            const std::string ref = "accumulate/" + size;
            benchmark::RegisterBenchmark(ref.c_str(), BM_Accumulate)
                ->Arg(whole)
                ->Unit(benchmark::kMillisecond);
            for (int m = 1; m <= 6; ++m) {
                const std::string name =
                    "stack_" + stacking_method_name(static_cast<StackingMethod>(m)) + "/" + size;
                benchmark::RegisterBenchmark(name.c_str(), BM_Stack)
                    ->Args({m, whole})
                    ->Unit(benchmark::kMillisecond);
                // The library names a case by its arguments too.
                const std::string args = "/" + std::to_string(m) + "/" + std::to_string(whole);
                rows.push_back({name, {name + args, ref + "/" + std::to_string(whole)}});
            }
        }
        if (networks) {
            SuperResolution probe(test::superres_model_dir().string());
            for (int scale : {2, 4, 8}) {
                const std::string ref = "bicubic_x" + std::to_string(scale) + "/" + size;
                bool any = false;
                for (auto model : {SuperResolutionModel::ESPCN, SuperResolutionModel::FSRCNN,
                                   SuperResolutionModel::LAPSRN, SuperResolutionModel::EDSR}) {
                    if (test::superres_model_dir().empty() ||
                        !probe.is_model_available(model, scale))
                        continue;
                    // At x4 and x8 only LapSRN, the heavy case the tiling is for.
                    if (scale > 2 && model != SuperResolutionModel::LAPSRN)
                        continue;
                    const std::string name = super_resolution_model_name(model) + "_x" +
                                             std::to_string(scale) + "/" + size;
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
                    benchmark::RegisterBenchmark(ref.c_str(), BM_Upscale,
                                                 SuperResolutionModel::BICUBIC, scale, whole)
                        ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(rows, "stacking within a few times a plain accumulation; networks "
                                "bounded in memory (peak_MiB under 2048)");
    return 0;
}
