// The player presenting a 1080p frame in a 1280 x 720 display, paused (smooth scaling), at the
// fit, zoomed 4x and 10x, and with two areas of interest drawn over it, against the bare work any
// picture widget does for the same frame: BGR to a display image, smooth scaling to the fit and
// the hand-over to a label.
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <QApplication>
#include <QLabel>
#include <QPixmap>

#include "ratio_reporter.h"
#include "ui/polygon_editor.h"
#include "ui/video_player.h"
#include "utils/logging.h"

using namespace casemire;
using namespace casemire::ui;

namespace {

// Every player benchmark goes through present(), which puts one shared widget into a given state
// and then times only the handing over of frames. player() builds that widget on first use, so the
// application object must already exist, and its zoom and polygons outlast a benchmark unless
// present() resets them. main then asks for the ratios by benchmark name, so those strings must
// match the registered functions.
const QSize DISPLAY(1280, 720);

std::array<cv::Mat, 2> frames()
{
    std::array<cv::Mat, 2> out;
    for (int i = 0; i < 2; ++i) {
        out[i] = cv::Mat(1080, 1920, CV_8UC3);
        cv::randu(out[i], cv::Scalar::all(0), cv::Scalar::all(255));
        cv::GaussianBlur(out[i], out[i], {9, 9}, 3);
    }
    return out;
}

// Made on first use and destroyed in main, before the application object.
std::unique_ptr<VideoPlayerWidget> g_player;

VideoPlayerWidget &player()
{
    if (!g_player) {
        g_player = std::make_unique<VideoPlayerWidget>();
        g_player->resize(DISPLAY);
        g_player->show();
        // Delivers the pending show and resize events before the widget gets its first frame.
        QApplication::processEvents();
    }
    return *g_player;
}

// The library may call a benchmark several times while it settles the iteration count, so this
// setup must be repeatable; it stays outside the timed loop.
void present(benchmark::State &state, double zoom, bool polygons)
{
    const auto images = frames();
    VideoPlayerWidget &p = player();
    p.display_analysis_frame(images[0]);
    p.set_zoom(zoom, {37, -21});
    if (polygons) {
        auto a = std::make_shared<EditablePolygon>();
        a->id = "a";
        a->points = {{0.1, 0.1}, {0.45, 0.12}, {0.5, 0.6}, {0.08, 0.7}};
        auto b = std::make_shared<EditablePolygon>();
        b->id = "b";
        b->points = {{0.55, 0.5}, {0.95, 0.45}, {0.97, 0.95}, {0.5, 0.97}};
        b->color = QColor(255, 0, 0);
        p.set_editable_polygons({a, b});
    } else {
        // Without this, the zoom 4 run, registered after the one with polygons, would inherit
        // them.
        p.clear_polygons();
    }
    int i = 0;
    // The setup showed picture 0 and the increment comes first, so the passes show 1, 0, 1 and so
    // on: a different picture each time.
    for (auto _ : state)
        p.display_analysis_frame(images[++i % 2]);
    p.reset_zoom();
}

void BM_Reference(benchmark::State &state)
{
    const auto images = frames();
    QLabel label;
    label.resize(DISPLAY);
    int i = 0;
    for (auto _ : state) {
        const cv::Mat &bgr = images[++i % 2];
        // Wraps the matrix memory without copying it, so the matrix must outlive this image; the
        // conversion below makes its own pixels.
        const QImage wrapped(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step),
                             QImage::Format_BGR888);
        const QImage picture = wrapped.convertToFormat(QImage::Format_RGB32);
        label.setPixmap(QPixmap::fromImage(
            picture.scaled(DISPLAY, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
}

void BM_PlayerFit(benchmark::State &state)
{
    present(state, 1.0, false);
}
void BM_PlayerFitPolygons(benchmark::State &state)
{
    present(state, 1.0, true);
}
void BM_PlayerZoom4(benchmark::State &state)
{
    present(state, 4.0, false);
}
void BM_PlayerZoom10(benchmark::State &state)
{
    present(state, 10.0, false);
}

BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerFit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerFitPolygons)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerZoom4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerZoom10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform while the application object is built, so this must come first. A
    // value already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    logging::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(
        {{"fit / reference", {"BM_PlayerFit", "BM_Reference"}},
         {"fit with polygons / reference", {"BM_PlayerFitPolygons", "BM_Reference"}},
         {"zoom 4 / reference", {"BM_PlayerZoom4", "BM_Reference"}},
         {"zoom 10 / reference", {"BM_PlayerZoom10", "BM_Reference"}}},
        "at most 1.5 at the fit (conversion and scaling dominate); zoomed "
        "frames no dearer than about twice the fit");
    benchmark::Shutdown();
    // app is a local of main and dies before namespace-level objects do, and a widget must not
    // outlive it.
    g_player.reset();
    return 0;
}
