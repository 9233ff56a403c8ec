// Per-frame cost of each motion trigger at 320x240, and of the object detector compared with a
// bare cv::dnn forward pass of the same network on the same frames of real footage, the two
// alternating (the ratio is what matters: our pre- and post-processing should add little). The
// footage and the network must be there (see bench_inputs.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench_inputs.h"
#include "support/synthetic_scene.h"
#include "support/test_support.h"
#include "vtstream/adaptive.h"
#include "vtstream/adaptivemog.h"
#include "vtstream/motion.h"
#include "vtstream/rfdetr.h"

namespace {

using casemire::test::render_scene;
using casemire::test::SceneSpec;

// The frames are rendered once, on the first call, and every later call returns the same vector,
// so no motion benchmark pays for rendering inside its timed loop.
const std::vector<cv::Mat> &scene_frames()
{
    static const std::vector<cv::Mat> frames = [] {
        SceneSpec spec;
        spec.noise_sigma = 6;
        spec.object_frame = 10;
        std::vector<cv::Mat> out;
        for (int n = 0; n < 60; ++n)
            out.push_back(render_scene(spec, n));
        return out;
    }();
    return frames;
}

template<class Detector>
void BM_Motion(benchmark::State &state)
{
    const auto &frames = scene_frames();
    Detector d;
    d.init_analytics(frames[0], 250, casemire::test::top_strip_mask(frames[0].size()), 10);
    size_t i = 1;
    for (auto _ : state) {
        d.process(frames[i]);
        benchmark::DoNotOptimize(d.trigger());
        i = i + 1 < frames.size() ? i + 1 : 1;
    }
}
BENCHMARK(BM_Motion<vtstream::MotionDetector>)
    ->Name("motion_320x240")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Motion<vtstream::MotionDetectorAdaptive>)
    ->Name("adaptive_320x240")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Motion<vtstream::MotionDetectorAdaptiveMog>)
    ->Name("adaptivemog_320x240")
    ->Unit(benchmark::kMillisecond);

// Real footage: three frames of vtest.avi (768x576), found as the README says.
const std::vector<cv::Mat> &footage()
{
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> out;
        cv::VideoCapture cap(require_footage("vtest.avi").string());
        cv::Mat f;
        for (int n = 0; n <= 700 && cap.read(f); ++n)
            if (n == 100 || n == 400 || n == 700)
                out.push_back(f.clone());
        if (out.size() != 3)
            bench_input_missing("frames 100, 400 and 700 of vtest.avi", "the file is damaged");
        return out;
    }();
    return frames;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The object detector on the footage against a bare cv::dnn forward pass of the same network on
// the same frames (input blobs made outside the timing), the two alternating in rounds of a few
// frames each, so a change in the machine's load hits both alike.
void detector_against_bare_forward(int rounds)
{
    const std::string model = require_detector_model();
    const auto &frames = footage();
    cv::dnn::Net net = cv::dnn::readNetFromTensorflow(
        (std::filesystem::path(model) / vtstream::DETECTOR_MODEL_FILE).string());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    const auto names = net.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> blobs;
    for (const auto &f : frames)
        blobs.push_back(
            cv::dnn::blobFromImage(f, 1.0, cv::Size(512, 512), cv::Scalar(), true, false));
    vtstream::DetectorOptions o;
    o.model_dir = model;
    vtstream::RFDETRDetector detector(o);
    detector.init_analytics(frames[0], 50, cv::Mat(), 10);
    std::vector<cv::Mat> outs;
    auto bare = [&] {
        for (const auto &blob : blobs) {
            net.setInput(blob);
            net.forward(outs, names);
        }
    };
    auto ours = [&] {
        for (const auto &f : frames) {
            detector.process(f);
            benchmark::DoNotOptimize(detector.trigger());
        }
    };
    bare(); // the first passes set the networks up
    ours();
    using Clock = std::chrono::steady_clock;
    auto ms_per_frame = [&](const auto &work) {
        const auto t0 = Clock::now();
        work();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() /
               static_cast<double>(frames.size());
    };
    std::vector<double> t_bare, t_ours;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            t_bare.push_back(ms_per_frame(bare));
            t_ours.push_back(ms_per_frame(ours));
        } else {
            t_ours.push_back(ms_per_frame(ours));
            t_bare.push_back(ms_per_frame(bare));
        }
    }
    std::printf("\nobject detector on vtest.avi (768x576), median of %d alternating rounds of %zu "
                "frames:\n  ours %.2f ms a frame, bare cv::dnn forward %.2f ms a frame, ratio "
                "%.3f (ours / bare: the pre- and post-processing on top of the network)\n",
                rounds, frames.size(), median(t_ours), median(t_bare),
                median(t_ours) / median(t_bare));
}

} // namespace

int main(int argc, char **argv)
{
    // Inputs first: a missing network or file stops the run before anything is measured.
    require_detector_model();
    footage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    detector_against_bare_forward(9);
    return 0;
}
