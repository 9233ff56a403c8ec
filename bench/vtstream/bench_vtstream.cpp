// Per-frame cost of each motion trigger at 320x240, and of the object detector compared with a
// bare cv::dnn forward pass of the same network on the same frames (the ratio is what matters:
// our pre- and post-processing should add little).
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "vtstream/adaptive.h"
#include "vtstream/adaptivemog.h"
#include "vtstream/motion.h"
#include "vtstream/rfdetr.h"
#include "support/synthetic_scene.h"
#include "support/test_support.h"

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

template <class Detector>
void BM_Motion(benchmark::State &state)
{
    const auto &frames = scene_frames();
    Detector d;
    // Frame 0 only seeds the detector, so the timed loop starts at index 1.
    d.init_analytics(frames[0], 250, casemire::test::top_strip_mask(frames[0].size()), 10);
    size_t i = 1;
    for (auto _ : state) {
        d.process(frames[i]);
        benchmark::DoNotOptimize(d.trigger());
        // The index runs from 1 to 59 and then returns to 1, so the frame used for initialisation
        // is not processed again.
        i = i + 1 < frames.size() ? i + 1 : 1;
    }
}
BENCHMARK(BM_Motion<vtstream::MotionDetector>)->Name("motion_320x240")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Motion<vtstream::MotionDetectorAdaptive>)->Name("adaptive_320x240")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Motion<vtstream::MotionDetectorAdaptiveMog>)->Name("adaptivemog_320x240")->Unit(benchmark::kMillisecond);

// Real footage: three frames of vtest.avi (768x576).
const std::vector<cv::Mat> &footage()
{
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> out;
        const auto media = casemire::test::media_dir();
        // An empty vector is the signal for missing footage; both detector benchmarks test for it
        // and skip.
        if (media.empty())
            return out;
        cv::VideoCapture cap((media / "vtest.avi").string());
        cv::Mat f;
        // Frames are decoded in sequence up to number 700 instead of seeking. A file that cannot
        // be opened or ends early stops the loop and yields fewer than three frames. The clone is
        // needed because the next read may reuse the pixel buffer of f.
        for (int n = 0; n <= 700 && cap.read(f); ++n)
            if (n == 100 || n == 400 || n == 700)
                out.push_back(f.clone());
        return out;
    }();
    return frames;
}

std::string model_dir()
{
    return casemire::test::detector_model_dir();
}

void BM_DetectorBareForward(benchmark::State &state)
{
    // The check also protects the loop below: with no footage, blobs would be empty and the modulo
    // would divide by zero. SkipWithError does not leave the function, hence the explicit return.
    if (model_dir().empty() || footage().empty()) {
        state.SkipWithError("model or footage missing");
        return;
    }
    cv::dnn::Net net = cv::dnn::readNetFromTensorflow(
        (std::filesystem::path(model_dir()) / vtstream::DETECTOR_MODEL_FILE).string());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    const auto names = net.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> blobs;
    // Each frame is stretched to 512x512 without cropping, keeps its 0-255 value range and has red
    // and blue swapped.
    for (const auto &f : footage()) // the input is prepared outside the timed loop
        blobs.push_back(cv::dnn::blobFromImage(f, 1.0, cv::Size(512, 512), cv::Scalar(), true, false));
    std::vector<cv::Mat> outs;
    size_t i = 0;
    for (auto _ : state) {
        net.setInput(blobs[i]);
        net.forward(outs, names);
        benchmark::DoNotOptimize(outs.data());
        i = (i + 1) % blobs.size();
    }
}
BENCHMARK(BM_DetectorBareForward)->Name("detector_bare_dnn_forward")->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Detector(benchmark::State &state)
{
    if (model_dir().empty() || footage().empty()) {
        state.SkipWithError("model or footage missing");
        return;
    }
    vtstream::DetectorOptions o;
    o.model_dir = model_dir();
    vtstream::RFDETRDetector d(o);
    d.init_analytics(footage()[0], 50, cv::Mat(), 10);
    size_t i = 0;
    for (auto _ : state) {
        // The raw frame goes in here, so whatever preparation the detector does is timed, unlike
        // in the bare forward pass.
        d.process(footage()[i]);
        benchmark::DoNotOptimize(d.trigger());
        i = (i + 1) % footage().size();
    }
}
BENCHMARK(BM_Detector)->Name("detector_rfdetr_base")->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
