// Not a test: pictures of a new question asked of a motion index through the real window, in the
// dark and the light theme. A case holds the real footage (vtest.avi) with its walkway analysed by
// motion; a door drawn afterwards is asked of the run's index from Analysis > "Ask the Motion
// Index...", and the dialog is pictured with its answer over the window, whose events list then
// shows the derived events. Run by scripts/screenshots.sh under Xvfb.
//
//   requery_screenshots <output folder>
//
// The footage is found through the tests' media lookup; without it nothing is written.

#include <cstdio>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include "core/project.h"
#include "modal_driver.h"
#include "screenshot_support.h"
#include "support/test_support.h"
#include "ui/dialogs/requery_dialog.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"
#include "utils/logging.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;
namespace fs = std::filesystem;

namespace {

constexpr int TIMEOUT_MS = 600000;

Polygon area(const std::string &name, std::vector<std::array<double, 2>> points)
{
    Polygon p;
    p.name = name;
    p.points = std::move(points);
    return p;
}

bool fail(const char *what)
{
    std::fprintf(stderr, "requery_screenshots: %s\n", what);
    return false;
}

bool picture_theme(const QString &theme, const fs::path &media, const fs::path &home,
                   const QDir &out)
{
    const fs::path case_file = home / theme.toStdString() / "harbour.vtvproj";
    const fs::path video_path = case_file.parent_path() / "vtest.avi";
    fs::create_directories(case_file.parent_path());
    fs::copy_file(media / "vtest.avi", video_path, fs::copy_options::overwrite_existing);
    {
        Project project;
        project.name = "Harbour Road burglary";
        auto video = std::make_shared<VideoFile>();
        video->path = video_path.string();
        video->name = "vtest.avi";
        AnalyticConfig motion;
        motion.enabled = true;
        motion.properties = Json{{"threshold", 300}};
        video->analytics_config = {{"motion", motion}};
        video->polygons = {area("Walkway", {{0.0, 0.3}, {0.35, 0.3}, {0.35, 1.0}, {0.0, 1.0}})};
        project.add_video(video);
        if (!project.save(case_file.string()))
            return fail("cannot write the case");
    }
    casemire::test::apply_style_sheet(theme);
    MainWindow window;
    window.apply_theme(theme);
    window.resize(1400, 900);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) ||
        !window.open_project_file(QString::fromStdString(case_file.string())))
        return fail("cannot open the case");
    const VideoPtr video = window.current_project()->videos[0];
    window.project_pane()->tree()->setCurrentItem(
        window.project_pane()->find_video_item(video->id));
    if (!QTest::qWaitFor([&] { return window.video_player()->is_video_loaded(); }, TIMEOUT_MS))
        return fail("the video did not load");
    {
        test::ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        window.menu_actions().run_analysis->trigger();
        if (!QTest::qWaitFor([&] { return driver.done(); }, TIMEOUT_MS))
            return fail("the run did not end");
    }
    // The door, drawn after the run.
    video->polygons.push_back(
        area("Side door", {{0.55, 0.1}, {0.8, 0.1}, {0.85, 0.6}, {0.5, 0.6}}));
    window.menu_actions().requery->trigger();
    auto *dialog = window.findChild<RequeryDialog *>();
    if (!dialog)
        return fail("no dialog");
    dialog->areas()->item(1)->setCheckState(Qt::Checked);
    dialog->threshold()->setValue(150);
    bool answered = false;
    QObject::connect(dialog, &RequeryDialog::finished_requery, [&] { answered = true; });
    QTest::mouseClick(dialog->find_button(), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return answered; }, TIMEOUT_MS))
        return fail("no answer");
    QTest::qWait(200);
    // The window with the dialog over it, as the user sees them.
    QPixmap shot = window.grab();
    {
        QPainter painter(&shot);
        const QPoint at = window.mapFromGlobal(dialog->mapToGlobal(QPoint(0, 0)));
        painter.drawPixmap(at.x() > 0 ? at : QPoint(480, 200), dialog->grab());
    }
    const QString path = out.filePath(QStringLiteral("requery-%1.png").arg(theme));
    const bool ok = shot.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    dialog->close();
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
        std::printf("vtest.avi not available: no re-query screenshots\n");
        return 0;
    }
    logging::set_level(spdlog::level::warn);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.str().c_str());
    bool ok = true;
    for (const QString &theme : {QStringLiteral("dark"), QStringLiteral("light")})
        ok = picture_theme(theme, media, home.path(), out) && ok;
    return ok ? 0 : 1;
}
