// An investigator's path through the real window, end to end: a new case, three clips added (two
// through the file dialog, one dropped from the desktop together with a file deleted meanwhile),
// a camera view made and two clips dragged into it, an area of interest drawn on the view and
// copied into both members, one member changed on its own afterwards, a clip looked at so its
// measured facts are kept, views removed with and without their videos, and the case saved and
// opened again with everything as it was.

#include <filesystem>
#include <memory>

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include "core/json_format.h"
#include "core/project.h"
#include "core/settings.h"
#include "modal_driver.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/dialogs/new_project.h"
#include "ui/main_window.h"
#include "ui/polygon_editor.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"

using namespace casemire;
using namespace casemire::test;
using casemire::ui::MainWindow;
using casemire::ui::ProjectPane;
namespace fs = std::filesystem;

namespace {

ModalDriver::Handler name_the_view(const QString &name)
{
    return [name](QWidget *modal) {
        auto *dialog = qobject_cast<QInputDialog *>(modal);
        QVERIFY(dialog);
        dialog->setTextValue(name);
        dialog->accept();
    };
}

VideoPtr by_name(const Project &project, const std::string &name)
{
    for (const VideoPtr &v : project.videos)
        if (v->name == name)
            return v;
    return nullptr;
}

} // namespace

class InvestigatorJourneyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void from_new_case_to_reopened_case();
};

void InvestigatorJourneyTest::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
}

void InvestigatorJourneyTest::from_new_case_to_reopened_case()
{
    TempDir home;
    ScopedEnv home_env("HOME", home.str().c_str());
    const fs::path footage = home.path() / "footage";
    const fs::path quay_a = place_clip(mjpeg_clip(160, 120, 20, 20), footage / "quay_0800.avi");
    const fs::path quay_b = place_clip(mjpeg_clip(176, 144, 25, 25), footage / "quay_0900.avi");
    const fs::path lobby = place_clip(mjpeg_clip(128, 96, 15, 15), footage / "lobby.avi");
    const fs::path deleted = place_clip(mjpeg_clip(128, 96, 15, 15), footage / "stairs.avi");
    const fs::path cases = home.path() / "cases";
    fs::create_directories(cases);
    Settings settings;
    settings.last_project_directory = cases.string();
    settings.last_video_directory = footage.string();
    settings.save();

    auto window = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    MainWindow &w = *window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    ProjectPane *pane = w.project_pane();
    ui::VideoPlayerWidget *player = w.video_player();

    // A new case.
    {
        ModalDriver driver;
        driver.then([](QWidget *modal) {
            auto *dialog = qobject_cast<ui::NewProjectDialog *>(modal);
            QVERIFY(dialog);
            dialog->name_edit()->setText("Harbour Theft");
            dialog->create_button()->click();
        });
        w.menu_actions().new_project->trigger();
        QVERIFY(driver.done());
    }
    QVERIFY(w.current_project());
    Project &project = *w.current_project();
    QVERIFY(pane->tree()->isVisible());

    // Two clips through the file dialog, a third dropped with one that was deleted meanwhile.
    {
        ModalDriver driver;
        driver.then([&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(dialog);
            // Opened in the new case's folder; the footage is elsewhere.
            QCOMPARE(
                dialog->directory().absolutePath(),
                QFileInfo(QString::fromStdString(project.file_path.value_or(""))).absolutePath());
            dialog->setDirectory(q(footage));
            dialog->findChild<QLineEdit *>("fileNameEdit")
                ->setText("\"quay_0800.avi\" \"quay_0900.avi\"");
            static_cast<QDialog *>(dialog)->accept();
        });
        w.menu_actions().add_videos->trigger();
        QVERIFY(driver.done());
    }
    QTRY_COMPARE(status_of(w), QStringLiteral("Added 2 video(s)"));
    fs::remove(deleted);
    QVERIFY(drop_files(pane->tree(), {q(lobby), q(deleted)}));
    QTRY_COMPARE(status_of(w), QStringLiteral("Added 1 video(s) via drag-drop"));
    QCOMPARE(project.videos.size(), size_t(3));
    const VideoPtr a = by_name(project, "quay_0800.avi");
    const VideoPtr b = by_name(project, "quay_0900.avi");
    const VideoPtr c = by_name(project, "lobby.avi");
    QVERIFY(a && b && c);

    // A camera view, and both quay clips dragged into it.
    {
        ModalDriver driver;
        driver.then(name_the_view("Quay Camera"));
        const auto menu = pane->context_menu_for(nullptr);
        menu_entry(menu.get(), "\U0001F4F9 Create Empty View\u2026")->trigger();
        QVERIFY(driver.done());
    }
    QCOMPARE(project.views.size(), size_t(1));
    const ViewPtr view = project.views[0];
    QCOMPARE(view->name, std::string("Quay Camera"));
    QVERIFY(drag_videos(pane, {a, b}, pane->find_view_item(view->id)));
    QCOMPARE(status_of(w), QStringLiteral("Moved 2 video(s) to View 'Quay Camera'"));
    QCOMPARE(view->video_ids, (std::vector<std::string>{a->id, b->id}));

    // An area drawn on the view lands in the view and in both members.
    click_item(pane, pane->find_view_item(view->id));
    QCOMPARE(w.get_current_view(), view);
    QTRY_VERIFY(player->get_current_frame_image().has_value());
    QTRY_VERIFY(!player->base_scaled_size().isEmpty());
    w.menu_actions().draw_aoi->trigger();
    for (const QPointF p :
         {QPointF(0.1, 0.5), QPointF(0.9, 0.5), QPointF(0.9, 0.9), QPointF(0.1, 0.9)})
        QTest::mouseClick(player, Qt::LeftButton, {}, on_picture(player, p.x(), p.y()));
    QTest::mouseClick(player, Qt::RightButton, {}, on_picture(player, 0.5, 0.5));
    QCOMPARE(status_of(w), QStringLiteral("Polygon created"));
    QCOMPARE(view->polygons.size(), size_t(1));
    QCOMPARE(a->polygons.size(), size_t(1));
    QCOMPARE(b->polygons.size(), size_t(1));
    QCOMPARE(a->polygons[0].points, view->polygons[0].points);
    QCOMPARE(b->polygons[0].points, view->polygons[0].points);
    const auto drawn = view->polygons[0].points;

    // Member b, on its own, gets the area's first corner moved; a and the view keep theirs.
    click_item(pane, pane->find_video_item(b->id));
    QCOMPARE(w.get_current_video(), b);
    QTRY_VERIFY(!player->base_scaled_size().isEmpty());
    QTRY_COMPARE(w.polygon_editor()->frame_width(), 176);
    w.polygon_editor()->list_pane()->select_polygon(b->polygons[0].id);
    QTest::mouseClick(w.polygon_editor()->list_pane()->edit_button(), Qt::LeftButton);
    QTest::mousePress(player, Qt::LeftButton, {}, on_picture(player, 0.1, 0.5));
    QTest::mouseMove(player, on_picture(player, 0.3, 0.3));
    QTest::mouseRelease(player, Qt::LeftButton, {}, on_picture(player, 0.3, 0.3));
    QTest::mouseClick(w.polygon_editor()->list_pane()->done_button(), Qt::LeftButton);
    QVERIFY(std::abs(b->polygons[0].points[0][0] - 0.3) < 0.02);
    QCOMPARE(a->polygons[0].points, drawn);
    QCOMPARE(view->polygons[0].points, drawn);
    // What the player measured of b is in its record.
    QCOMPARE(b->total_frames, std::int64_t(25));
    QCOMPARE(b->resolution, (std::array<std::int64_t, 2>{176, 144}));

    // The lobby clip, looked at: its facts are kept.
    click_item(pane, pane->find_video_item(c->id));
    // Once the file is open, its report is what stays on the status bar.
    QTRY_COMPARE(status_of(w), QStringLiteral("Loaded: lobby.avi"));
    QCOMPARE(c->total_frames, std::int64_t(15));
    QCOMPARE(c->fps, 15.0);
    QVERIFY(qFuzzyCompare(c->duration, 1.0));
    QCOMPARE(c->resolution, (std::array<std::int64_t, 2>{128, 96}));

    // The view goes, its clips stay (with their areas) in no view.
    {
        const auto menu = pane->context_menu_for(pane->find_view_item(view->id));
        menu_entry(menu.get(), "\U0001F5D1 Remove View (keep videos)")->trigger();
    }
    QVERIFY(project.views.empty());
    QCOMPARE(project.get_unassigned_videos().size(), size_t(3));
    QCOMPARE(pane->find_folder_item("videos")->childCount(), 3);

    // Another view holding the lobby clip goes with its clip.
    {
        ModalDriver driver;
        driver.then(name_the_view("Lobby"));
        driver.answer(QMessageBox::Yes);
        const auto menu = pane->context_menu_for(pane->find_folder_item("views"));
        menu_entry(menu.get(), "\u2795 Create Empty View\u2026")->trigger();
        const ViewPtr lobby_view = project.views.at(0);
        QVERIFY(drag_videos(pane, {c}, pane->find_view_item(lobby_view->id)));
        const auto view_menu = pane->context_menu_for(pane->find_view_item(lobby_view->id));
        menu_entry(view_menu.get(), "\U0001F5D1 Remove View and Remove Videos")->trigger();
        QVERIFY(driver.done());
        QVERIFY(driver.unexpected().isEmpty());
    }
    QVERIFY(project.views.empty());
    QCOMPARE(project.videos.size(), size_t(2));
    QVERIFY(project.get_video(c->id) == nullptr);
    QCOMPARE(status_of(w), QStringLiteral("Removed View 'Lobby'"));

    // Saved, and opened again in a fresh window: everything as it was.
    w.menu_actions().save->trigger();
    QCOMPARE(w.windowTitle(), QStringLiteral("Harbour Theft - Veltrane Casemire"));
    const std::string file = *project.file_path;
    const std::string before = dump_json(project.to_dict());
    window.reset();

    MainWindow again(nullptr, q(source_resources()));
    QVERIFY(again.open_project_file(QString::fromStdString(file)));
    const Project &reopened = *again.current_project();
    QCOMPARE(dump_json(reopened.to_dict()), before);
    QCOMPARE(reopened.get_video(a->id)->polygons[0].points, drawn);
    QVERIFY(std::abs(reopened.get_video(b->id)->polygons[0].points[0][0] - 0.3) < 0.02);
    QCOMPARE(reopened.get_video(b->id)->total_frames, std::int64_t(25));
    QVERIFY(again.project_pane()->find_video_item(a->id));
    QVERIFY(again.project_pane()->find_video_item(b->id));
}

QTEST_MAIN(InvestigatorJourneyTest)
#include "test_main_window_videos_journey.moc"
