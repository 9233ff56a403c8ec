// Not a test: the README's pictures of an analysis through the real window, in the dark and the
// light theme. A case holds the real footage (vtest.avi) in a camera view with motion and the
// object detector ticked; the run is started from the Analysis menu as a user would, pictured
// while it runs (progress in the status bar, the live preview with the detections of the last
// event, the analysed part shaded on the graph, events arriving in the pane) and once it is done
// with one event selected (its picture and boxes in the player, its line on the graph).
// Run by scripts/screenshots.sh under Xvfb, so fonts and styles are the desktop's.
//
//   analysis_screenshots <output folder>
//
// The footage is found through the tests' media lookup; without it nothing is written.

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QSplitter>
#include <QTest>
#include <QTreeWidget>

#include "analysis/analysis_controller.h"
#include "core/project.h"
#include "modal_driver.h"
#include "screenshot_support.h"
#include "support/test_support.h"
#include "ui/analytics_pane.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"
#include "utils/logging.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;
namespace fs = std::filesystem;

namespace {

// Generous bounds for a slow machine; each wait ends as soon as its condition holds.
constexpr int LOAD_TIMEOUT_MS = 30000;
constexpr int RUN_TIMEOUT_MS = 600000;

// The run is pictured once this much of the video is analysed and the pane lists a few events.
constexpr double RUN_SHOT_PERCENT = 40.0;
constexpr int RUN_SHOT_EVENTS = 3;

// Settings as the properties panel stores them (its values in `properties`).
AnalyticsConfigMap analytics()
{
    AnalyticConfig motion;
    motion.enabled = true;
    // Changed pixels at 320x240: a walker far from the camera counts.
    motion.properties = Json{{"threshold", 500}};
    AnalyticConfig detector;
    detector.enabled = true;
    detector.properties = Json{{"threshold", 30}, // confidence in percent
                               {"classes", Json::array({"person", "car", "truck"})}};
    return {{"motion", motion}, {"rfdetr", detector}};
}

bool has_boxes(const Event &event)
{
    return event.metadata.value("type", std::string()) == "detections" &&
           event.metadata.contains("items") && !event.metadata["items"].empty();
}

Polygon area(const std::string &name, std::vector<std::pair<double, double>> points)
{
    Polygon p;
    p.name = name;
    for (const auto &[x, y] : points)
        p.points.push_back({x, y});
    return p;
}

// A case with the footage in a camera view with its areas of interest, the analytics ticked.
bool write_case(const fs::path &video_path, const fs::path &case_file)
{
    Project project;
    project.name = "Harbour Road burglary";
    auto video = std::make_shared<VideoFile>();
    video->path = video_path.string();
    video->name = video_path.filename().string();
    video->analytics_config = analytics();
    video->polygons = {
        area("Forecourt", {{0.02, 0.33},
                           {0.55, 0.24},
                           {0.99, 0.30},
                           {0.99, 0.66},
                           {0.62, 0.58},
                           {0.30, 0.50},
                           {0.02, 0.46}}),
        area("Car park", {{0.78, 0.03}, {0.99, 0.03}, {0.99, 0.24}, {0.78, 0.24}}),
    };
    project.add_video(video);
    auto view = std::make_shared<View>();
    view->name = "Camera 3 - Harbour Road";
    view->video_ids = {video->id};
    view->analytics_config = analytics();
    view->polygons = video->polygons;
    project.add_view(view);
    fs::create_directories(case_file.parent_path());
    return project.save(case_file.string());
}

bool fail(const char *what)
{
    std::fprintf(stderr, "analysis_screenshots: %s\n", what);
    return false;
}

// One theme: a case of its own (the second run starts from a case never analysed), the run
// pictured part-way and the review after it.
bool picture_theme(const QString &theme, const fs::path &media, const fs::path &home,
                   const QDir &out)
{
    const fs::path case_file = home / theme.toStdString() / "harbour.vtvproj";
    const fs::path video_path = case_file.parent_path() / "vtest.avi";
    fs::create_directories(case_file.parent_path());
    fs::copy_file(media / "vtest.avi", video_path, fs::copy_options::overwrite_existing);
    if (!write_case(video_path, case_file))
        return fail("cannot write the case");

    casemire::test::apply_style_sheet(theme);
    MainWindow window;
    window.apply_theme(theme);
    window.resize(1400, 900);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) ||
        !window.open_project_file(QString::fromStdString(case_file.string())))
        return fail("cannot open the case");
    const VideoPtr video = window.current_project()->videos[0];
    ProjectPane *pane = window.project_pane();
    pane->tree()->setCurrentItem(pane->find_video_item(video->id));
    VideoPlayerWidget *player = window.video_player();
    HotFramesGraph *graph = window.hotframes_graph();
    if (!QTest::qWaitFor([&] { return player->is_video_loaded() && graph->total_frames() > 0; },
                         LOAD_TIMEOUT_MS))
        return fail("the video did not load");
    // The left column as a user leaves it after a drag or two: the tree needs little room, the
    // analytics and the detector's settings more.
    if (auto *column = qobject_cast<QSplitter *>(pane->parentWidget()))
        column->setSizes({150, 290, 200, 150});
    // The detector's settings in the properties panel, as after a click on its row.
    emit window.analytics_pane()->analytic_clicked(QStringLiteral("rfdetr"));

    // The run, pictured part-way while the live preview shows an event's own picture with its
    // detections: the run is paused at such an event (its picture is the newest preview then),
    // pictured once the window shows it, and resumed.
    EventsPane *events = window.events_pane();
    AnalysisController *controller = window.analysis_controller();
    std::int64_t paused_at = -1;
    QObject::connect(
        controller, &AnalysisController::analysis_event, &window, [&](const Event &event) {
            const double percent = 100.0 * double(event.frame) /
                                   double(std::max<std::int64_t>(1, video->total_frames));
            if (paused_at < 0 && has_boxes(event) && percent >= RUN_SHOT_PERCENT &&
                events->model()->rowCount() >= RUN_SHOT_EVENTS) {
                controller->pause_analysis();
                paused_at = event.frame;
            }
        });
    window.menu_actions().run_analysis->trigger();
    test::ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    const auto showing_it = [&] {
        return paused_at >= 0 && window.analysis_preview_frame() == paused_at &&
               !player->detection_overlay().empty() && graph->processed_frame() >= paused_at;
    };
    if (!QTest::qWaitFor([&] { return showing_it() || driver.done(); }, RUN_TIMEOUT_MS) ||
        driver.done())
        return fail("the run ended before it could be pictured");
    bool ok = casemire::test::save_screenshot(
        &window, out.filePath(QStringLiteral("run-%1.png").arg(theme)));
    controller->resume_analysis();

    // After the run: the event with the most boxes selected.
    if (!QTest::qWaitFor([&] { return driver.done(); }, RUN_TIMEOUT_MS))
        return fail("the run did not end");
    EventPtr chosen;
    for (const EventPtr &event : events->model()->events())
        if (has_boxes(*event) &&
            (!chosen || event->metadata["items"].size() > chosen->metadata["items"].size()))
            chosen = event;
    if (!chosen)
        return fail("the run found no detections");
    // The tree is rebuilt when the run ends, which closes the properties form: opened again.
    emit window.analytics_pane()->analytic_clicked(QStringLiteral("rfdetr"));
    // Chosen as a user does: its row scrolled into view (the list lays rows out later) and
    // clicked, with the detections shown.
    events->show_detections_box()->setChecked(true);
    events->select_event(*chosen);
    QListView *list = events->list();
    if (!QTest::qWaitFor(
            [&] {
                return list->viewport()->rect().contains(list->visualRect(list->currentIndex()));
            },
            LOAD_TIMEOUT_MS))
        return fail("the chosen event is not in view");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->currentIndex()).center());
    const int target = int(chosen->frame);
    if (!QTest::qWaitFor([&] { return player->current_frame() == target; }, LOAD_TIMEOUT_MS))
        return fail("the player did not show the chosen event");
    ok &= casemire::test::save_screenshot(&window,
                                          out.filePath(QStringLiteral("review-%1.png").arg(theme)));
    window.current_project()->is_modified = false;
    window.close();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const fs::path media = test::media_dir();
    if (media.empty()) {
        std::printf("vtest.avi not available: no analysis screenshots\n");
        return 0;
    }
    logging::set_level(spdlog::level::warn);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    test::TempDir home;
    // The window's settings stay out of the user's.
    test::ScopedEnv home_env("HOME", home.str().c_str());
    bool ok = true;
    for (const QString &theme : {QStringLiteral("dark"), QStringLiteral("light")})
        ok = picture_theme(theme, media, home.path(), out) && ok;
    return ok ? 0 : 1;
}
