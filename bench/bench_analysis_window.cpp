// An analysis run through the real main window (offscreen) on a generated 60 s 1080p30 H.264
// clip with motion in every picture: the live preview, the detections drawn over it, events
// arriving in the pane and on the graph, the progress in the status bar. Measured:
// - the longest time the interface thread's event loop went without a turn during the run (a
//   1 ms timer on that thread), against one frame interval of a 60 Hz display (16.7 ms);
// - the run's frames per second against the same run by the Analyzer alone (same analytics,
//   same thumbnails, no window) in the same process, alternating, best of the rounds.
//
//   build/bench/bench_analysis_window [rounds, default 2]
//
// The clip is generated once and kept under $VT_TEST_DATA.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>

#include "analysis/analysis_controller.h"
#include "analysis/analyzer.h"
#include "analyzer_run.h"
#include "core/project.h"
#include "event_loop_gaps.h"
#include "generated_clips.h"
#include "support/example_areas.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"
#include "utils/logging.h"
#include "utils/resources.h"

using namespace casemire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double FRAME_INTERVAL_MS = 1000.0 / 60.0;
constexpr int RUN_TIMEOUT_MS = 600000;

// Motion sensitive enough that the pattern's movement inside the areas fires it in every
// picture: events come at the collector's spacing (one a second) all through the run, each with
// its motion regions drawn over the previews that follow it and a thumbnail in the pane.
AnalyticsConfigMap analytics()
{
    AnalyticConfig motion;
    motion.enabled = true;
    motion.properties = Json{{"threshold", 100}};
    return {{"motion", motion}};
}

// Two areas of interest, as a case under investigation has: the window draws them over every
// preview, and both runs analyse only inside them.
std::vector<Polygon> areas()
{
    return casemire::test::example_areas();
}

struct Run
{
    double seconds = 1e300;
    std::int64_t frames = 0;
    int events = 0;
    EventLoopGaps gaps;
    bool ok = false;
};

double fps(const Run &r)
{
    return r.frames / r.seconds;
}

Run best(const Run &a, const Run &b)
{
    if (!a.ok)
        return b;
    if (!b.ok)
        return a;
    Run out = fps(a) >= fps(b) ? a : b;
    // Stalls are the worst seen, not the best.
    out.gaps = a.gaps.longest_ms >= b.gaps.longest_ms ? a.gaps : b.gaps;
    return out;
}

// The reference: the same analysis by the Analyzer alone, thumbnails included.
Run analyzer_alone(const fs::path &clip, const fs::path &thumbnails)
{
    const AnalyzerRun run = run_analyzer(clip, analytics(), areas(), thumbnails.string());
    Run r;
    r.events = run.events;
    r.seconds = run.seconds;
    r.frames = run.frames;
    r.ok = run.frames > 0 && !run.error;
    return r;
}

// The same analysis started from the window's Analysis menu, the clip shown in the player.
Run in_the_window(const fs::path &clip, const fs::path &folder)
{
    Run r;
    fs::remove_all(folder);
    fs::create_directories(folder);
    Project project;
    project.name = "Bench";
    auto video = std::make_shared<VideoFile>();
    video->path = clip.string();
    video->name = clip.filename().string();
    video->analytics_config = analytics();
    video->polygons = areas();
    project.add_video(video);
    const fs::path case_file = folder / "bench.vtvproj";
    if (!project.save(case_file.string()))
        return r;

    ui::MainWindow window;
    window.resize(1400, 900);
    window.show();
    if (!window.open_project_file(QString::fromStdString(case_file.string())))
        return r;
    const VideoPtr shown = window.current_project()->videos[0];
    window.project_pane()->tree()->setCurrentItem(
        window.project_pane()->find_video_item(shown->id));
    {
        // The clip loaded and its frames known before the run: counting is not part of it.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (window.video_player()->is_video_loaded() && shown->total_frames > 0)
                loop.quit();
        });
        poll.start(10);
        QTimer::singleShot(RUN_TIMEOUT_MS, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!window.video_player()->is_video_loaded() || shown->total_frames <= 0)
        return r;
    // The window's box at the end is answered as soon as it shows; the measurement ends with
    // the run's last report, before that box.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->accept();
    });
    answer.start(50);

    AnalysisController *controller = window.analysis_controller();
    QEventLoop loop;
    AnalysisProgress last;
    QObject::connect(controller, &AnalysisController::analysis_progress, &loop,
                     [&](const AnalysisProgress &p) {
                         last = p;
                         if (p.is_complete || p.is_cancelled || p.error)
                             loop.quit();
                     });
    QObject::connect(controller, &AnalysisController::analysis_event, &loop,
                     [&](const Event &) { ++r.events; });
    QTimer::singleShot(RUN_TIMEOUT_MS, &loop, &QEventLoop::quit);
    EventLoopProbe probe;
    const auto t0 = Clock::now();
    probe.start();
    QTimer::singleShot(0, &window, [&] { window.menu_actions().run_analysis->trigger(); });
    loop.exec();
    r.gaps = probe.stop(FRAME_INTERVAL_MS);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.frames = last.is_complete ? last.current_frame : 0;
    r.ok = last.is_complete && !last.error;
    // The completion handler and its box.
    while (controller->is_running() || !window.toolbar_actions().run->isEnabled())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    window.current_project()->is_modified = false;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    logging::set_level(spdlog::level::warn);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.str().c_str());

    const fs::path clip = continuous_motion_clip_1080p();
    if (clip.empty()) {
        std::fprintf(stderr, "cannot generate the 1080p clip (ffmpeg)\n");
        return 1;
    }
    Run alone, window;
    for (int round = 0; round < rounds; ++round) {
        // Alternated, so a change in the machine's load hits both alike.
        const fs::path thumbnails = home.path() / "alone" / "thumbnails";
        fs::remove_all(thumbnails);
        if (round % 2 == 0) {
            alone = best(alone, analyzer_alone(clip, thumbnails));
            window = best(window, in_the_window(clip, home.path() / "window"));
        } else {
            window = best(window, in_the_window(clip, home.path() / "window"));
            alone = best(alone, analyzer_alone(clip, thumbnails));
        }
    }
    if (!alone.ok || !window.ok) {
        std::fprintf(stderr, "a run did not complete\n");
        return 1;
    }

    std::printf("\nMotion analysis of %s (1080p30 H.264, %lld frames), best of %d rounds\n",
                clip.filename().c_str(), static_cast<long long>(window.frames), rounds);
    std::printf("  Analyzer alone (reference) %8.1f fps  %7.2f s  %4d events\n", fps(alone),
                alone.seconds, alone.events);
    std::printf("  through the window         %8.1f fps  %7.2f s  %4d events\n", fps(window),
                window.seconds, window.events);
    std::printf("  rate ratio (window / alone) %.3f   goal >= 0.9\n", fps(window) / fps(alone));
    std::printf("Interface thread during the run in the window (worst round)\n");
    std::printf("  longest stall %7.2f ms   99th percentile %6.3f ms   %zu of %zu turns over "
                "%.1f ms   %s\n",
                window.gaps.longest_ms, window.gaps.p99_ms, window.gaps.over, window.gaps.turns,
                FRAME_INTERVAL_MS,
                window.gaps.longest_ms <= FRAME_INTERVAL_MS ? "never stalled a frame" : "STALLED");
    std::printf("  interface thread's own processor time in that longest gap %.2f ms\n",
                window.gaps.longest_cpu_ms);
    std::ifstream load("/proc/loadavg");
    std::string load_text;
    std::getline(load, load_text);
    std::printf("  machine load average (1, 5, 15 min): %s\n", load_text.c_str());
    return 0;
}
