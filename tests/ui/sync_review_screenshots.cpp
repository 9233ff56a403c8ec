// Not a test: the README's pictures of the review of several cameras on one wall clock (the case
// timeline, the synchronised review and the wall-clock dialog), in both themes, from the real
// window with three real clips. Run by scripts/screenshots.sh under Xvfb.
//
//   sync_review_screenshots <output folder> <clip 1> <clip 2> <clip 3>

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "core/custody_log.h"
#include "core/project.h"
#include "core/wall_clock.h"
#include "screenshot_support.h"
#include "ui/case_timeline.h"
#include "ui/dialogs/video_clock_dialog.h"
#include "ui/main_window.h"
#include "ui/multicam_review.h"
#include "ui/sync_review_window.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;

// Builds a small case of three clips in a temporary home, gives each clip a wall clock in a
// different way, and saves the case to disk. Each theme then opens that saved case in a new main
// window and pictures the case timeline, the synchronised review and the clock dialog in turn. The
// case has to be saved before the loop, since the windows read it from its file. A step that
// cannot go on ends the program with 1, while a picture that fails to save only clears the result,
// so the remaining ones are still made.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <output folder> <clip 1> <clip 2> <clip 3>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    QTemporaryDir home;
    // Set before the first MainWindow is built, so that code looking up HOME finds the temporary
    // folder, which also holds the case file.
    qputenv("HOME", home.path().toLocal8Bit());

    // Three cameras of one incident; their clocks were set three ways.
    Project project;
    project.name = "Harbour Road burglary";
    const char *names[] = {"Camera 1 - Entrance", "Camera 2 - Garden", "Camera 3 - Car park"};
    std::vector<VideoPtr> videos;
    for (int i = 0; i < 3; ++i) {
        auto video = std::make_shared<VideoFile>();
        video->path = argv[2 + i];
        video->name = std::filesystem::path(video->path).filename().string();
        video->analyzed = i == 0;
        project.add_video(video);
        auto view = std::make_shared<View>();
        view->name = names[i];
        view->video_ids = {video->id};
        project.add_view(view);
        videos.push_back(video);
    }
    // Only the first clip, the one marked as analysed, gets events. Frames are the time times ten,
    // so 31.5 s becomes frame 315, and only the event at 55.2 s passes the flag test.
    for (double t : {12.0, 31.5, 47.0, 55.2}) {
        auto event = std::make_shared<Event>();
        event->video_id = videos[0]->id;
        event->timestamp = t;
        event->frame = static_cast<int>(t * 10);
        event->type = "motion";
        event->flagged = t > 50;
        project.add_event(event);
    }
    set_case_clock_zone(project, "Europe/London");
    // London keeps GMT on 1 March, so the typed 14:05:00 is the same time in UTC. This clock comes
    // first because the third is derived from it.
    VideoClock c1 = *clock_from_typed(videos[0]->id, "2025-03-01 14:05:00.000", "Europe/London",
                                      0.0, *parse_utc_text("2025-03-01T14:04:57.600Z"))
                         .clock;
    VideoClock c2 = *clock_from_creation_time(videos[1]->id, "2025-03-01T14:05:31Z").clock;
    VideoClock c3 = *clock_from_reference_marks(videos[2]->id, c1, {{480, 48.0, 30, 1.0}},
                                                *parse_utc_text("2025-03-01T14:05:49.250Z"))
                         .clock;
    for (const VideoClock &c : {c1, c2, c3})
        set_video_clock(project, c);
    const QString case_file = home.filePath(QStringLiteral("harbour/harbour.vtvproj"));
    if (!project.save(case_file.toStdString()))
        return 1;

    bool ok = true;
    for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        casemire::test::apply_style_sheet(theme);
        MainWindow window(nullptr, QString::fromStdString(get_resource_path("")));
        window.apply_theme(theme);
        window.show();
        if (!window.open_project_file(case_file))
            return 1;
        MultiCameraReview *review = window.multicam_review();

        review->show_case_timeline();
        if (!QTest::qWaitFor([&] { return !review->is_busy(); }, 60000))
            return 1;
        CaseTimelineWindow *timeline = review->timeline_window();
        timeline->resize(1200, 300);
        // The review below is opened at this same instant, so both pictures show one moment of the
        // case.
        timeline->view()->set_cursor(*parse_utc_text("2025-03-01T14:05:50Z"));
        QTest::qWait(200);
        ok &= casemire::test::save_screenshot(
            timeline, out.filePath(QStringLiteral("case-timeline-%1.png").arg(theme)));

        review->show_review({}, *parse_utc_text("2025-03-01T14:05:50Z"));
        // The review window does not exist at once: the pointer stays null until it has been made,
        // so it is fetched only after this wait.
        if (!QTest::qWaitFor([&] { return review->review_window() != nullptr; }, 60000))
            return 1;
        SyncReviewWindow *sync = review->review_window();
        sync->resize(1280, 800);
        casemire::test::wait_or_quit(
            [&] {
                for (SyncTileView *tile : sync->tiles())
                    if (tile->image().isNull())
                        return false;
                // With no tiles the loop above finds nothing missing, so an empty list has to
                // count as not ready.
                return !sync->tiles().empty();
            },
            20000);
        sync->select_tile(2);
        QTest::qWait(300);
        ok &= casemire::test::save_screenshot(
            sync, out.filePath(QStringLiteral("sync-review-%1.png").arg(theme)));
        sync->close();
        timeline->close();

        // Opened on the third clip, whose clock was made from reference marks. Choosing the
        // reference option and frame 480 repeats the mark used above.
        VideoClockDialog dialog(*window.current_project(), *window.current_project()->videos[2], 30,
                                &window);
        dialog.reference_choice()->setChecked(true);
        dialog.mark_reference_frame(0)->setValue(480);
        dialog.show();
        QTest::qWait(200);
        ok &= casemire::test::save_screenshot(
            &dialog, out.filePath(QStringLiteral("wall-clock-%1.png").arg(theme)));
        dialog.close();
        window.close();
    }
    return ok ? 0 : 1;
}
