// Not a test: makes the toolbar and transport bar screenshots of the README's "Getting started"
// (docs/screenshots) from the real window, with a case under review: a clip in a camera view,
// areas of interest, a position in the footage. The whole window, during an analysis and in
// review, is pictured by analysis_screenshots. Run by scripts/screenshots.sh under Xvfb, so fonts
// and styles are the desktop's.
//
//   docs_screenshots <video> <output folder>

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>

#include "core/project.h"
#include "playback/playback_engine.h"
#include "screenshot_support.h"
#include "support/example_areas.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <video> <output folder>\n", argv[0]);
        return 2;
    }
    const QString video_path = QString::fromLocal8Bit(argv[1]);
    const QDir out(QString::fromLocal8Bit(argv[2]));
    QDir().mkpath(out.path());
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit()); // the window's settings stay out of the user's

    // A case with the clip in a camera view and two areas of interest.
    Project project;
    project.name = "Harbour Road burglary";
    auto video = std::make_shared<VideoFile>();
    video->path = video_path.toStdString();
    video->name = std::filesystem::path(video->path).filename().string();
    video->polygons = casemire::test::example_areas();
    project.add_video(video);
    auto view = std::make_shared<View>();
    view->name = "Camera 3 - Harbour Road";
    view->video_ids = {video->id};
    project.add_view(view);
    const QString case_file = home.filePath(QStringLiteral("harbour/harbour.vtvproj"));
    if (!project.save(case_file.toStdString()))
        return 1;

    bool ok = true;
    for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        casemire::test::apply_style_sheet(theme);
        MainWindow window;
        window.apply_theme(theme);
        window.resize(1400, 900);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window) || !window.open_project_file(case_file))
            return 1;
        ProjectPane *pane = window.project_pane();
        QTreeWidgetItem *item = pane->find_video_item(window.current_project()->videos[0]->id);
        pane->tree()->setCurrentItem(item);
        VideoPlayerWidget *player = window.video_player();
        casemire::test::wait_or_quit([&] { return player->is_video_loaded(); }, 10000);
        player->engine()->seek_to_frame(150);
        casemire::test::wait_or_quit([&] { return player->current_frame() == 150; }, 10000);
        QTest::qWait(300);
        ok &= casemire::test::save_screenshot(
            window.findChild<QToolBar *>(QStringLiteral("main_toolbar")),
            out.filePath(QStringLiteral("toolbar-%1.png").arg(theme)));
        ok &= casemire::test::save_screenshot(
            window.playback_controls(),
            out.filePath(QStringLiteral("transport-%1.png").arg(theme)));
        window.current_project()->is_modified = false;
        window.close();
    }
    return ok ? 0 : 1;
}
