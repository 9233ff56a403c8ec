// Not a test: the README's pictures of the case-wide list of incidents, tracks and events and of a
// track's path over the player, in both themes, from the real window with real footage and the
// results vtcasemire-analyze wrote for it (brought in through the window's import). Run by
// scripts/screenshots.sh under Xvfb.
//
//   case_events_screenshots <output folder> <walkway clip> <walkway result.json>
//                           <tree clip> <tree result.json> [<folder for the track's still>]

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "core/project.h"
#include "core/wall_clock.h"
#include "screenshot_support.h"
#include "ui/case_events_model.h"
#include "ui/case_events_review.h"
#include "ui/case_events_window.h"
#include "ui/main_window.h"
#include "ui/video_player.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <output folder> <walkway clip> <walkway result> <tree clip> "
                     "<tree result>\n",
                     argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());

    // Two cameras on the wall clock; their results come in through the import.
    Project project;
    project.name = "Campus walkway";
    const char *cameras[] = {"Camera 1 - Walkway", "Camera 2 - Garden"};
    const char *clips[] = {argv[2], argv[4]};
    const char *starts[] = {"2025-03-01 14:05:00.000", "2025-03-01 14:05:20.000"};
    for (int i = 0; i < 2; ++i) {
        auto video = std::make_shared<VideoFile>();
        video->path = std::filesystem::absolute(clips[i]).string();
        video->name = std::filesystem::path(video->path).filename().string();
        project.add_video(video);
        auto view = std::make_shared<View>();
        view->name = cameras[i];
        view->video_ids = {video->id};
        project.add_view(view);
        const auto clock = clock_from_typed(video->id, starts[i], "Europe/London", 0.0);
        if (!clock.clock)
            return 1;
        set_video_clock(project, *clock.clock);
    }
    set_case_clock_zone(project, "Europe/London");
    const QString case_file = home.filePath(QStringLiteral("walkway/walkway.vtvproj"));
    if (!project.save(case_file.toStdString()))
        return 1;

    bool ok = true;
    bool imported = false;
    for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        casemire::test::apply_style_sheet(theme);
        MainWindow window(nullptr, QString::fromStdString(get_resource_path("")));
        window.apply_theme(theme);
        window.resize(1400, 900);
        window.show();
        if (!window.open_project_file(case_file))
            return 1;
        if (!imported) {
            window.import_analysis_results_from(
                {QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[5])});
            if (!QTest::qWaitFor([&] { return !window.is_importing_results(); }, 120000))
                return 1;
            window.save_project();
            imported = true;
        }

        window.case_events()->show_window();
        CaseEventsWindow *list = window.case_events()->events_window();
        if (!list || list->model()->rowCount() == 0) {
            std::fprintf(stderr, "the list is empty: the results were not imported\n");
            return 1;
        }
        list->resize(1500, 620);
        // People who stayed at least 3 s at the junction.
        list->class_box()->setCurrentIndex(list->class_box()->findData(QStringLiteral("person")));
        list->area_box()->setCurrentIndex(list->area_box()->findText(QStringLiteral("Junction")));
        list->dwell_box()->setValue(3.0);
        CaseEventsModel *model = list->model();
        // The track seen most often among them.
        int track_row = -1;
        std::size_t most = 0;
        for (int r = 0; r < model->rowCount(); ++r)
            if (const Track *t = model->row_at(r)->track(); t && t->points.size() > most) {
                most = t->points.size();
                track_row = r;
            }
        if (track_row < 0) {
            std::fprintf(stderr, "no track stayed at the junction\n");
            return 1;
        }
        list->table()->selectRow(track_row);
        QTest::qWait(200);
        ok &= casemire::test::save_screenshot(
            list, out.filePath(QStringLiteral("case-events-%1.png").arg(theme)));

        // The track in the player, at a sighting half way along its path.
        const CaseRow &row = *model->row_at(track_row);
        const Track &track = *row.track();
        window.case_events()->show_row(
            model->data(model->index(track_row, 0), CaseEventsModel::ROW_ROLE).toInt());
        VideoPlayerWidget *player = window.video_player();
        const auto middle = static_cast<int>(track.points[track.points.size() / 2].frame);
        casemire::test::wait_or_quit([&] { return player->current_frame() == row.frame; }, 20000);
        player->seek_to_frame(middle);
        casemire::test::wait_or_quit([&] { return player->current_frame() == middle; }, 20000);
        QTest::qWait(300);
        ok &= casemire::test::save_screenshot(
            &window, out.filePath(QStringLiteral("track-path-%1.png").arg(theme)));
        if (argc > 6 && theme == QStringLiteral("dark")) {
            // The track still as it is exported (with its sidecar), for looking at.
            bool written = false;
            bool done = false;
            const int list_row =
                model->data(model->index(track_row, 0), CaseEventsModel::ROW_ROLE).toInt();
            window.case_events()->export_track_still(
                list_row, QDir(QString::fromLocal8Bit(argv[6])).filePath("track-still.png"),
                [&](bool ok_, const QString &message) {
                    written = ok_;
                    done = true;
                    std::printf("%s\n", qPrintable(message));
                });
            casemire::test::wait_or_quit([&] { return done; }, 60000);
            ok &= written;
        }
        list->close();
        if (window.current_project() && window.current_project()->is_modified)
            window.save_project();
        window.close();
    }
    return ok ? 0 : 1;
}
