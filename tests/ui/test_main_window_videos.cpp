// The window's handlers for videos, views and playback, driven through the real window: adding
// videos by dialog and by drop, selecting videos and views (with clips made at test time), the
// view commands of the project pane, the player's reports and the Playback menu. Dialogs and
// boxes are answered by a ModalDriver; the settings file lives in a temporary home.

#include <filesystem>
#include <memory>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include "core/project.h"
#include "core/settings.h"
#include "modal_driver.h"
#include "playback/playback_engine.h"
#include "playback/video_reader.h"
#include "support/probe_reader.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/hotframes_graph.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/polygon_editor.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"

using namespace casemire;
using namespace casemire::test;
using casemire::ui::MainWindow;
using casemire::ui::PlaybackControls;
using casemire::ui::ProjectPane;
using casemire::ui::VideoPlayerWidget;
namespace fs = std::filesystem;

namespace {

// ModalDriver gives a message box as its title and its text joined by "|".
const QString NO_PROJECT = QStringLiteral("No Project|Please create or open a project first.");

// Does not look at the disk, so it serves for missing files as well. The record keeps its
// defaults, 0 frames at 30 fps, until a player has measured the file.
VideoPtr video_at(const fs::path &path)
{
    auto video = std::make_shared<VideoFile>();
    video->path = path.string();
    video->name = path.filename().string();
    return video;
}

// The shape does not matter to the tests, which tell areas apart by their names.
Polygon triangle(const std::string &name)
{
    Polygon p;
    p.name = name;
    p.points = {{0.1, 0.1}, {0.6, 0.2}, {0.3, 0.7}};
    return p;
}

// Answers QInputDialog::getText with `text`.
ModalDriver::Handler type_into_input(const QString &text)
{
    return [text](QWidget *modal) {
        auto *dialog = qobject_cast<QInputDialog *>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("New View"));
        QCOMPARE(dialog->labelText(), QStringLiteral("View name:"));
        dialog->setTextValue(text);
        dialog->accept();
    };
}

} // namespace

class MainWindowVideosTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void adding_needs_a_case();
    void add_videos_through_the_dialog();
    void files_that_are_not_footage_are_refused();
    void pane_add_entry_opens_the_same_dialog();
    void dropped_files_that_have_gone_are_skipped();
    void a_dropped_file_whose_name_is_not_utf8_keeps_its_bytes();
    void selecting_a_video_loads_it_and_keeps_what_the_player_measured();
    void frame_count_report_goes_to_the_shown_video();
    void a_missing_file_is_reported_and_nothing_stale_is_stored();
    void a_file_that_fails_to_load_leaves_nothing_of_the_last_clip();
    void a_video_opens_off_the_interface_thread_and_the_last_selection_wins();
    void selecting_several_videos();
    void selecting_a_view_shows_a_member_as_backdrop();
    void a_view_without_files_still_enters_view_mode();
    void selecting_nothing_leaves_view_mode();
    void creating_views();
    void a_new_view_from_the_move_menu_takes_the_chosen_videos();
    void moving_videos_into_a_view_and_out();
    void renaming_a_view();
    void removing_a_view_keeps_or_removes_its_videos();
    void removing_a_video_from_the_pane();
    void playback_menu();
    void a_tree_rebuild_keeps_the_players_place();
    void footage_that_left_the_case_leaves_the_player();
    void playback_keys_leave_the_tree_its_arrows();

private:
    // May be called again within a test: the case is replaced and the window stays.
    MainWindow &open_case(const std::vector<VideoPtr> &videos,
                          const std::vector<ViewPtr> &views = {});
    ProjectPane *pane() const { return window_->project_pane(); }
    // Look the item up again after each change to the case. A rebuilt tree has new items, so a
    // pointer kept from before would dangle.
    QTreeWidgetItem *item_of(const VideoPtr &v) const { return pane()->find_video_item(v->id); }
    QTreeWidgetItem *item_of(const ViewPtr &v) const { return pane()->find_view_item(v->id); }
    // The record the open case holds for a video of the case file.
    VideoPtr in_case(const VideoPtr &v) const
    {
        // Gives null once the video has been removed from the case, and the tests use that to tell
        // a kept video from a removed one.
        return window_->current_project()->get_video(v->id);
    }
    ViewPtr in_case(const ViewPtr &v) const { return window_->current_project()->get_view(v->id); }

    // Destroyed in reverse order of declaration: the window first, the directory last.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
    fs::path footage_;
};

void MainWindowVideosTest::initTestCase()
{
    // Without this, closing a test's window would make Qt quit the application, and the event
    // loops of later tests would end early.
    QApplication::setQuitOnLastWindowClosed(false);
}

void MainWindowVideosTest::init()
{
    home_ = std::make_unique<TempDir>();
    // Settings are read and written below HOME, so each test starts without any and the user's own
    // are left alone.
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_->str().c_str());
    footage_ = home_->path() / "footage";
    // The clips are placed here, while the case file goes into a folder next to it. Names in this
    // folder that no clip was placed under serve as missing files.
    fs::create_directories(footage_);
}

void MainWindowVideosTest::cleanup()
{
    // The window is let go while HOME and the files it may have open still exist; the directory is
    // removed last.
    window_.reset();
    home_env_.reset();
    home_.reset();
}

MainWindow &MainWindowVideosTest::open_case(const std::vector<VideoPtr> &videos,
                                            const std::vector<ViewPtr> &views)
{
    // Builds the case in memory, saves it and has the window load it, so the tests also go through
    // the file format. A second call writes over the same quay.vtvproj.
    Project project;
    project.name = "Quay";
    for (const VideoPtr &v : videos)
        project.add_video(v);
    for (const ViewPtr &v : views)
        project.add_view(v);
    const fs::path file = home_->path() / "case" / "quay.vtvproj";
    fs::create_directories(file.parent_path());
    if (!project.save(file.string()))
        qFatal("could not write the test case");
    // Created once per test. A later call reuses it, so pointers to its player and controls stay
    // valid while the case underneath changes.
    if (!window_) {
        window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
        window_->show();
        // Simulated clicks and drops are aimed at positions on screen, so the window has to be
        // laid out and visible first.
        if (!QTest::qWaitForWindowExposed(window_.get()))
            qFatal("window not exposed");
    }
    if (!window_->open_project_file(q(file)))
        qFatal("could not open the test case");
    return *window_;
}

void MainWindowVideosTest::adding_needs_a_case()
{
    // Built by hand, because open_case() would open a case and this test needs a window without
    // one.
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    ModalDriver driver;
    // One answer for each of the three entry points below: the menu, the drop and the new view.
    // Each box blocks its call, so the answers are queued beforehand.
    driver.answer(QMessageBox::Ok).answer(QMessageBox::Ok).answer(QMessageBox::Ok);
    window_->menu_actions().add_videos->trigger();
    // No a.avi was placed, and still the box about the missing project appears: whether a case is
    // open is asked before whether the files exist.
    window_->add_dropped_videos({q(footage_ / "a.avi")});
    window_->create_view();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(), (QStringList{NO_PROJECT, NO_PROJECT, NO_PROJECT}));
    QVERIFY(driver.unexpected().isEmpty());
}

void MainWindowVideosTest::add_videos_through_the_dialog()
{
    const fs::path a = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "cam 1.avi");
    const fs::path b = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "cam2.avi");
    Settings settings;
    settings.last_video_directory = footage_.string();
    settings.save();
    MainWindow &w = open_case({});

    ModalDriver driver;
    driver.then([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Add Video Files"));
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(
            dialog->nameFilters(),
            (QStringList{"Video Files (*.mp4 *.avi *.mkv *.mov *.wmv *.flv)", "All Files (*)"}));
        // It opens in the case's own folder; the user goes to where the footage is.
        QCOMPARE(fs::path(dialog->directory().absolutePath().toStdString()),
                 home_->path() / "case");
        dialog->setDirectory(q(footage_));
        // Both names typed into the name field, as a user picks several files.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QStringLiteral("\"cam 1.avi\" \"cam2.avi\""));
        static_cast<QDialog *>(dialog)->accept();
    });
    w.toolbar_actions().add_video->trigger();
    QVERIFY(driver.done());
    QTRY_VERIFY(!w.is_adding_videos());

    const auto &videos = w.current_project()->videos;
    QCOMPARE(videos.size(), size_t(2));
    QCOMPARE(videos[0]->path, a.string());
    QCOMPARE(videos[0]->name, std::string("cam 1.avi"));
    QCOMPARE(videos[1]->path, b.string());
    QCOMPARE(status_of(w), QStringLiteral("Added 2 video(s)"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Quay - Veltrane Casemire"));
    QCOMPARE(pane()->find_folder_item("videos")->childCount(), 2);
    w.settings_saver().wait();
    QCOMPARE(Settings::load().last_video_directory, footage_.string());
}

void MainWindowVideosTest::files_that_are_not_footage_are_refused()
{
    MainWindow &w = open_case({});
    const fs::path gate = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "gate.avi");
    std::string notes;
    for (int i = 0; i < 40; ++i)
        notes += "Suspect seen at the north gate, 10:42, blue jacket.\n";
    casemire::test::write_file(footage_ / "notes.txt", notes);
    casemire::test::write_file(footage_ / "empty.mp4", "");
    random_bytes_file(footage_, "noise.avi", 20000, 3);
    QVERIFY(cv::imwrite((footage_ / "still.png").string(), make_test_frame(160, 120, 0)));
    const QStringList refused{"notes.txt", "empty.mp4", "noise.avi", "still.png"};

    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    QSignalSpy added(&w, &MainWindow::videos_added);
    QStringList files{q(gate)};
    for (const QString &name : refused)
        files << q(footage_ / name.toStdString());
    w.add_dropped_videos(files);
    QTRY_VERIFY(driver.done());

    // Only the footage joins the case (and is fingerprinted); each refusal says why.
    QCOMPARE(w.current_project()->videos.size(), size_t(1));
    QCOMPARE(w.current_project()->videos[0]->name, std::string("gate.avi"));
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toInt(), 1);
    QCOMPARE(added.at(0).at(1).toInt(), 4);
    QCOMPARE(status_of(w), QStringLiteral("Added 1 video(s) via drag-drop; 4 file(s) refused"));
    QCOMPARE(driver.seen().at(0).title, QStringLiteral("Files Not Added"));
    const QString text = driver.seen().at(0).text;
    QVERIFY2(text.contains("notes.txt: not a video file"), qPrintable(text));
    QVERIFY2(text.contains("empty.mp4: the file is empty"), qPrintable(text));
    QVERIFY2(text.contains("noise.avi: not a video file"), qPrintable(text));
    QVERIFY2(text.contains("still.png: not a video file: a still image"), qPrintable(text));
    QVERIFY(!text.contains("gate.avi"));
    QCOMPARE(pane()->find_folder_item("videos")->childCount(), 1);
}

void MainWindowVideosTest::pane_add_entry_opens_the_same_dialog()
{
    MainWindow &w = open_case({});
    ModalDriver driver;
    QString title;
    driver.then([&](QWidget *modal) {
        title = modal->windowTitle();
        QVERIFY(qobject_cast<QFileDialog *>(modal));
        // Cancels the dialog; the checks at the end show that this neither adds a video nor marks
        // the case as changed.
        qobject_cast<QDialog *>(modal)->reject();
    });
    const auto menu = pane()->context_menu_for(pane()->find_folder_item("videos"));
    // The entry is found by its full text, symbol included, so a new label in the pane has to be
    // repeated here.
    menu_entry(menu.get(), "\u2795 Add Videos...")->trigger();
    QVERIFY(driver.done());
    QCOMPARE(title, QStringLiteral("Add Video Files"));
    QVERIFY(w.current_project()->videos.empty());
    QVERIFY(!w.current_project()->is_modified);
}

void MainWindowVideosTest::dropped_files_that_have_gone_are_skipped()
{
    MainWindow &w = open_case({});
    const fs::path a = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "north.avi");
    const fs::path b = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "south.AVI");
    const fs::path c = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "east.avi");
    fs::remove(b); // deleted between the drag and the drop
    LogCapture log;
    QVERIFY(drop_files(pane()->tree(), {q(a), q(b), q(c)}));
    QTRY_VERIFY(!w.is_adding_videos());

    const auto &videos = w.current_project()->videos;
    QCOMPARE(videos.size(), size_t(2));
    QCOMPARE(videos[0]->name, std::string("north.avi"));
    QCOMPARE(videos[1]->name, std::string("east.avi"));
    QCOMPARE(status_of(w), QStringLiteral("Added 2 video(s) via drag-drop"));
    QVERIFY(log.contains("Added 2 videos via drag-drop"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Quay - Veltrane Casemire"));
    QVERIFY(item_of(videos[1]));

    // Nothing left to add: nothing changes, nothing is said.
    fs::remove(a);
    w.current_project()->is_modified = false;
    QVERIFY(drop_files(pane()->tree(), {q(a)}));
    QVERIFY(!w.is_adding_videos());
    QCOMPARE(w.current_project()->videos.size(), size_t(2));
    QVERIFY(!w.current_project()->is_modified);
}

// Footage from a FAT drive: its name is not UTF-8. Qt cannot hold such a name in a QString, yet
// the case must find the file again: added, shown in the player and saved byte for byte.
void MainWindowVideosTest::a_dropped_file_whose_name_is_not_utf8_keeps_its_bytes()
{
    MainWindow &w = open_case({});
    const std::string name = "qu\xe9"
                             ".avi"; // Latin-1 e acute
    const fs::path file = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / name);
    // What a file manager puts on the clipboard: the bytes percent-encoded.
    QMimeData data;
    data.setUrls({QUrl::fromEncoded(
        QByteArray("file://") + QByteArray::fromStdString(file.string()).toPercentEncoding("/"))});
    QVERIFY(drop_on_tree(pane()->tree(), &data, {20, 20}));
    QTRY_VERIFY(!w.is_adding_videos());

    const auto &videos = w.current_project()->videos;
    QCOMPARE(videos.size(), size_t(1));
    QCOMPARE(videos[0]->path, file.string());
    QCOMPARE(videos[0]->name, name);
    click_item(pane(), item_of(videos[0]));
    QTRY_VERIFY(w.video_player()->is_video_loaded());
    QCOMPARE(videos[0]->total_frames, std::int64_t(30));

    w.save_project();
    const std::unique_ptr<Project> reopened = Project::load(*w.current_project()->file_path);
    QVERIFY(reopened);
    QCOMPARE(reopened->videos.at(0)->path, file.string());
    QCOMPARE(reopened->videos.at(0)->name, name);
}

void MainWindowVideosTest::selecting_a_video_loads_it_and_keeps_what_the_player_measured()
{
    const auto file = place_clip(mjpeg_clip(176, 144, 40, 25), footage_ / "dock.avi");
    const VideoPtr stored = video_at(file);
    stored->polygons = {triangle("berth")};
    MainWindow &w = open_case({stored});
    const VideoPtr video = in_case(stored);
    QSignalSpy announced(&w, &MainWindow::video_selected);
    LogCapture log;

    click_item(pane(), item_of(video));
    QCOMPARE(w.get_current_video(), video);
    QCOMPARE(w.get_selected_videos(), std::vector<VideoPtr>{video});
    QVERIFY(w.get_current_view() == nullptr);
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0).at(0).value<VideoPtr>(), video);
    QVERIFY(log.contains("_on_video_selected: dock.avi, total_frames=0, fps=30.0, duration=0.0"));
    // The file is opened on the playback thread; once it is, its report is what stays on the
    // status bar.
    QTRY_COMPARE(status_of(w), QStringLiteral("Loaded: dock.avi"));

    // The player has reported the file: its facts are in the case.
    QVERIFY(w.video_player()->is_video_loaded());
    QCOMPARE(w.video_player()->video_path().value_or(QString()), q(file));
    QCOMPARE(video->total_frames, std::int64_t(40));
    QCOMPARE(video->fps, 25.0);
    QVERIFY(qFuzzyCompare(video->duration, 1.6));
    QCOMPARE(video->resolution, (std::array<std::int64_t, 2>{176, 144}));
    QVERIFY(w.current_project()->is_modified);
    QVERIFY(log.contains(
        "_on_video_ready: updating video metadata: total_frames 0 -> 40, fps 30.0 -> 25.0"));

    PlaybackControls *controls = w.playback_controls();
    QVERIFY(controls->play_button()->isEnabled());
    QCOMPARE(controls->total_frames(), 40);
    QCOMPARE(controls->total_frames_label()->text(), QStringLiteral("/ 40"));
    // Its areas of interest are in the editor and on the picture.
    QCOMPARE(w.polygon_editor()->get_polygons().size(), size_t(1));
    QCOMPARE(w.polygon_editor()->get_polygons()[0].name, std::string("berth"));
    QTRY_COMPARE(w.polygon_editor()->frame_width(), 176);

    // Stored in the file at the next save.
    w.save_project();
    const auto saved = Project::load(*w.current_project()->file_path);
    QCOMPARE(saved->get_video(video->id)->total_frames, std::int64_t(40));
    QCOMPARE(saved->get_video(video->id)->resolution, (std::array<std::int64_t, 2>{176, 144}));
    QVERIFY(!w.current_project()->is_modified);

    // The file reported again with the same facts (it opens off the interface thread, so the
    // report can land after a save): nothing changed, nothing to save.
    emit w.video_player()->video_loaded(q(file));
    QVERIFY(!w.current_project()->is_modified);
}

void MainWindowVideosTest::frame_count_report_goes_to_the_shown_video()
{
    const auto file = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "pier.avi");
    MainWindow &w = open_case({video_at(file)});
    const VideoPtr video = w.current_project()->videos[0];
    click_item(pane(), item_of(video));
    QTRY_VERIFY(w.video_player()->is_video_loaded());
    w.current_project()->is_modified = false;
    LogCapture log;

    // What the player says once its background count is done.
    emit w.video_player()->frame_count_updated(31);
    QCOMPARE(video->total_frames, std::int64_t(31));
    QCOMPARE(video->fps, 30.0);
    QVERIFY(w.current_project()->is_modified);
    QCOMPARE(w.playback_controls()->total_frames(), 31);
    QCOMPARE(status_of(w), QStringLiteral("Frame count complete: 31 frames"));
    QVERIFY(log.contains("MainWindow._on_frame_count_updated called with 31 frames"));
    QVERIFY(log.contains("Calling playback_controls.set_video_info(31, 30.0, duration=1.0)"));
    QVERIFY(log.contains("Cached video metadata: 31 frames @ 30.0 fps"));
}

void MainWindowVideosTest::a_missing_file_is_reported_and_nothing_stale_is_stored()
{
    const auto file = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "here.avi");
    const VideoPtr gone = video_at(footage_ / "gone.avi");
    gone->total_frames = 500;
    gone->fps = 12.5;
    MainWindow &w = open_case({video_at(file), gone});
    const VideoPtr here = w.current_project()->videos[0];
    const VideoPtr missing = w.current_project()->videos[1];
    click_item(pane(), item_of(here));
    QTRY_VERIFY(w.video_player()->is_video_loaded());

    click_item(pane(), item_of(missing));
    QCOMPARE(w.get_current_video(), missing);
    QCOMPARE(status_of(w), "Video file not found: " + q(footage_ / "gone.avi"));
    // The clip shown before does not stay on screen as if it were this one ...
    QVERIFY(!w.video_player()->is_video_loaded());
    QVERIFY(!w.playback_controls()->play_button()->isEnabled());
    // ... and a late count of it is not written into the record of this one.
    emit w.video_player()->frame_count_updated(999);
    QCOMPARE(missing->total_frames, std::int64_t(500));
    QCOMPARE(missing->fps, 12.5);
    QCOMPARE(here->total_frames, std::int64_t(30));
}

void MainWindowVideosTest::a_file_that_fails_to_load_leaves_nothing_of_the_last_clip()
{
    const auto file = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "here.avi");
    const fs::path damaged = random_bytes_file(footage_, "damaged.avi", 20000, 5);
    MainWindow &w = open_case({video_at(file), video_at(damaged)});
    PlaybackControls *controls = w.playback_controls();
    click_item(pane(), item_of(w.current_project()->videos[0]));
    QTRY_COMPARE(controls->total_frames_label()->text(), QStringLiteral("/ 30"));
    QTRY_COMPARE(controls->resolution_label()->text(), QStringLiteral("160\u00d7120"));

    click_item(pane(), item_of(w.current_project()->videos[1]));
    QTRY_COMPARE(status_of(w), QStringLiteral("Failed to load: damaged.avi"));
    QCOMPARE(controls->total_frames_label()->text(), QStringLiteral("/ 0"));
    QCOMPARE(controls->total_time_label()->text(), QStringLiteral("0:00:00.000"));
    QCOMPARE(controls->resolution_label()->text(), QStringLiteral("--"));
    QCOMPARE(controls->frame_box()->maximum(), 0);
    QVERIFY(!controls->play_button()->isEnabled());
}

// Selecting a video opens its file on the playback thread; the window stays live meanwhile. A
// video selected while another is still being opened replaces it: nothing of the first is shown,
// reported or written into the case, however late its file opens.
void MainWindowVideosTest::a_video_opens_off_the_interface_thread_and_the_last_selection_wins()
{
    const auto slow_file = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "slow.avi");
    const auto quick_file = place_clip(mjpeg_clip(176, 144, 40, 25), footage_ / "quick.avi");
    MainWindow &w = open_case({video_at(slow_file), video_at(quick_file)});
    const VideoPtr slow = w.current_project()->videos[0];
    const VideoPtr quick = w.current_project()->videos[1];
    VideoPlayerWidget *player = w.video_player();
    std::vector<std::shared_ptr<casemire::test::ProbeReader>> readers;
    player->engine()->set_reader_factory([&](bool) {
        auto probe =
            std::make_shared<casemire::test::ProbeReader>(std::make_shared<VideoReader>(0));
        // The first file is on a disk that answers when the test lets it.
        if (readers.empty())
            probe->hold_opens();
        readers.push_back(probe);
        return probe;
    });
    const auto done = qScopeGuard([&] {
        for (const auto &r : readers)
            r->release_opens();
        player->engine()->set_reader_factory(nullptr);
    });
    QSignalSpy loads(player, &VideoPlayerWidget::video_loaded);
    QSignalSpy sizes(player, &VideoPlayerWidget::resolution_changed);

    click_item(pane(), item_of(slow));
    QCOMPARE(status_of(w), QStringLiteral("Loading: slow.avi"));
    QCOMPARE(player->video_path().value_or(QString()), q(slow_file));
    QVERIFY(player->is_loading());
    QTRY_COMPARE(readers.at(0)->opens.load(), 1);
    QVERIFY(readers[0]->open_thread() != std::this_thread::get_id());

    click_item(pane(), item_of(quick));
    QTRY_COMPARE(status_of(w), QStringLiteral("Loaded: quick.avi"));
    QCOMPARE(readers.size(), size_t(2));
    QVERIFY(readers[1]->open_thread() != std::this_thread::get_id());
    QTRY_COMPARE(sizes.count(), 1);

    // The first file opens now, after it was replaced: its worker goes without a word.
    readers[0]->release_opens();
    QTRY_COMPARE(readers[0].use_count(), 1L);
    QCOMPARE(loads.count(), 1);
    QCOMPARE(loads.at(0).at(0).toString(), q(quick_file));
    QCOMPARE(sizes.count(), 1);
    QCOMPARE(sizes.at(0), (QList<QVariant>{176, 144}));
    QCOMPARE(status_of(w), QStringLiteral("Loaded: quick.avi"));
    QCOMPARE(player->video_path().value_or(QString()), q(quick_file));
    QCOMPARE(w.playback_controls()->total_frames(), 40);
    QCOMPARE(slow->total_frames, std::int64_t(0));
    QCOMPARE(quick->total_frames, std::int64_t(40));
}

void MainWindowVideosTest::selecting_several_videos()
{
    // These files do not exist. Selection works on the records of the case, so no clip has to be
    // made.
    const VideoPtr a = video_at(footage_ / "a.avi");
    const VideoPtr b = video_at(footage_ / "b.avi");
    auto north = std::make_shared<View>();
    north->video_ids = {a->id};
    auto south = std::make_shared<View>();
    south->video_ids = {b->id};
    MainWindow &w = open_case({a, b, video_at(footage_ / "c.avi")}, {north, south});
    const auto &videos = w.current_project()->videos;

    // Two views: their members are the selection, and no video or view is shown.
    click_item(pane(), item_of(in_case(north)));
    click_item(pane(), item_of(in_case(south)), Qt::ControlModifier);
    QCOMPARE(status_of(w), QStringLiteral("2 videos selected"));
    QCOMPARE(w.get_selected_videos(), (std::vector<VideoPtr>{videos[0], videos[1]}));
    QVERIFY(w.get_current_view() == nullptr);
    QVERIFY(w.get_current_video() == nullptr);

    click_item(pane(), item_of(videos[2]));
    click_item(pane(), item_of(videos[0]), Qt::ControlModifier);
    click_item(pane(), item_of(videos[1]), Qt::ControlModifier);
    // The first one picked stays the one shown; the others join the selection.
    QCOMPARE(w.get_selected_videos(), (std::vector<VideoPtr>{videos[2], videos[0], videos[1]}));
    QCOMPARE(w.get_current_video(), videos[2]);

    // "Open Video" on a video of the selection keeps the selection; on another it becomes the
    // only selected video.
    click_item(pane(), item_of(videos[0]));
    click_item(pane(), item_of(videos[1]), Qt::ControlModifier);
    auto menu = pane()->context_menu_for(item_of(videos[1]));
    menu_entry(menu.get(), "\u25B6 Open Video")->trigger();
    // The current video moves from the first of the selection to the second, while the selection
    // keeps its order.
    QCOMPARE(w.get_current_video(), videos[1]);
    QCOMPARE(w.get_selected_videos(), (std::vector<VideoPtr>{videos[0], videos[1]}));
    menu = pane()->context_menu_for(item_of(videos[2]));
    menu_entry(menu.get(), "\u25B6 Open Video")->trigger();
    QCOMPARE(w.get_current_video(), videos[2]);
    QCOMPARE(w.get_selected_videos(), std::vector<VideoPtr>{videos[2]});
}

void MainWindowVideosTest::selecting_a_view_shows_a_member_as_backdrop()
{
    const auto present = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "present.avi");
    const VideoPtr missing = video_at(footage_ / "missing.avi");
    const VideoPtr shown = video_at(present);
    auto gate = std::make_shared<View>();
    gate->name = "Gate";
    gate->polygons = {triangle("lane")};
    gate->video_ids = {missing->id, shown->id};
    MainWindow &w = open_case({shown, missing}, {gate});
    const ViewPtr view = in_case(gate);
    LogCapture log;

    click_item(pane(), item_of(view));
    QCOMPARE(w.get_current_view(), view);
    QVERIFY(w.get_current_video() == nullptr);
    QCOMPARE(status_of(w), QStringLiteral("View 'Gate' selected (2 video(s)) \u2014 edits cascade "
                                          "to all members"));
    // The first member whose file exists is the backdrop.
    QCOMPARE(w.video_player()->video_path().value_or(QString()), q(present));
    // The view's defaults are what the editor and the picture show.
    QCOMPARE(w.polygon_editor()->get_polygons().size(), size_t(1));
    QCOMPARE(w.polygon_editor()->get_polygons()[0].name, std::string("lane"));
    QTRY_COMPARE(w.video_player()->get_video_info().width, 160);
    // The backdrop's report leaves the view's message up.
    QCOMPARE(status_of(w), QStringLiteral("View 'Gate' selected (2 video(s)) \u2014 edits cascade "
                                          "to all members"));
    // A backdrop is not the video being edited: its facts are not written.
    QCOMPARE(in_case(shown)->total_frames, std::int64_t(0));
    QVERIFY(!w.current_project()->is_modified);
    QCOMPARE(w.get_selected_videos().size(), size_t(2));
    // The hot-frames strip, empty for a view, does not say that no video is loaded while the
    // backdrop plays above it.
    QCOMPARE(w.hotframes_graph()->total_frames(), std::int64_t(0));
    QCOMPARE(w.hotframes_graph()->idle_text(),
             QStringLiteral("View 'Gate': select one of its videos to see its events"));
    // The backdrop's member selected is the video edited: it takes the facts the player
    // measured (without loading the file again) and shows its own strip. With nothing selected
    // the strip says so again.
    click_item(pane(), item_of(in_case(shown)));
    QCOMPARE(w.get_current_video(), in_case(shown));
    QCOMPARE(in_case(shown)->total_frames, std::int64_t(30));
    QCOMPARE(w.hotframes_graph()->total_frames(), std::int64_t(30));
    QCOMPARE(w.hotframes_graph()->idle_text(), QStringLiteral("No video loaded"));
    pane()->tree()->clearSelection();
    QTRY_COMPARE(w.hotframes_graph()->total_frames(), std::int64_t(0));
    QCOMPARE(w.hotframes_graph()->idle_text(), QStringLiteral("No video loaded"));
}

void MainWindowVideosTest::a_view_without_files_still_enters_view_mode()
{
    const auto file = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "other.avi");
    const VideoPtr other = video_at(file);
    const VideoPtr gone = video_at(footage_ / "gone.avi");
    auto empty = std::make_shared<View>();
    empty->name = "Empty Lot";
    empty->video_ids = {gone->id};
    empty->polygons = {triangle("kerb")};
    MainWindow &w = open_case({other, gone}, {empty});
    click_item(pane(), item_of(in_case(other)));
    QTRY_VERIFY(w.video_player()->is_video_loaded());

    click_item(pane(), item_of(in_case(empty)));
    QCOMPARE(w.get_current_view(), in_case(empty));
    QVERIFY(w.get_current_video() == nullptr);
    QCOMPARE(status_of(w), QStringLiteral("View 'Empty Lot' selected (1 video(s)) \u2014 edits "
                                          "cascade to all members"));
    // No backdrop to load; the view's areas are the ones in the editor.
    QCOMPARE(w.polygon_editor()->get_polygons()[0].name, std::string("kerb"));
}

void MainWindowVideosTest::selecting_nothing_leaves_view_mode()
{
    auto gate = std::make_shared<View>();
    gate->name = "Gate";
    gate->polygons = {triangle("lane")};
    // The view has no videos, so what the editor shows can come only from the view's own areas.
    MainWindow &w = open_case({}, {gate});
    click_item(pane(), item_of(in_case(gate)));
    QCOMPARE(w.get_current_view(), in_case(gate));
    // The view's defaults stay in the editor while the view is selected.
    QCOMPARE(w.polygon_editor()->get_polygons().size(), size_t(1));

    // Clears the selection from code and not by a click. The checks follow at once, so the window
    // has to react within this call.
    pane()->tree()->clearSelection();
    QVERIFY(w.get_current_view() == nullptr);
    // The editor and the picture must both let go of the view's areas. If the editor kept them,
    // the next edit would seem to apply to a view that is no longer selected.
    QVERIFY(w.polygon_editor()->get_polygons().empty());
    QVERIFY(w.video_player()->get_polygons().empty());
}

void MainWindowVideosTest::creating_views()
{
    MainWindow &w = open_case({});
    ModalDriver driver;
    // Three answers for the three triggers below: a name with blanks around it, a cancelled dialog
    // and a name of blanks alone.
    driver.then(type_into_input("  North Gate  "));
    driver.cancel();
    driver.then(type_into_input("   "));
    const auto menu = pane()->context_menu_for(pane()->find_folder_item("views"));
    // The action belongs to `menu`, so the menu has to be kept for as long as the action is
    // triggered.
    QAction *create = menu_entry(menu.get(), "\u2795 Create Empty View\u2026");
    create->trigger();
    QCOMPARE(status_of(w), QStringLiteral("Created View 'North Gate'"));
    create->trigger(); // cancelled
    create->trigger(); // blank
    QVERIFY(driver.done());
    QVERIFY(driver.unexpected().isEmpty());

    const auto &views = w.current_project()->views;
    // Two views from three tries. Cancelling creates nothing, while a blank name still creates a
    // view, under the name "View". The name typed first has lost its outer blanks.
    QCOMPARE(views.size(), size_t(2));
    QCOMPARE(views[0]->name, std::string("North Gate"));
    QCOMPARE(views[1]->name, std::string("View"));
    QCOMPARE(status_of(w), QStringLiteral("Created View 'View'"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Quay - Veltrane Casemire"));
    // The tree text is a symbol, the name and the number of videos in brackets, here 0.
    QCOMPARE(item_of(views[0])->text(0), QStringLiteral("\U0001F4F9 North Gate (0)"));
}

void MainWindowVideosTest::a_new_view_from_the_move_menu_takes_the_chosen_videos()
{
    const VideoPtr a = video_at(footage_ / "a.avi");
    const VideoPtr b = video_at(footage_ / "b.avi");
    const VideoPtr c = video_at(footage_ / "c.avi");
    a->polygons = {triangle("own a")};
    MainWindow &w = open_case({a, b, c});
    click_item(pane(), item_of(in_case(a)));
    click_item(pane(), item_of(in_case(b)), Qt::ControlModifier);

    ModalDriver driver;
    driver.then(type_into_input("Gate"));
    const auto menu = pane()->context_menu_for(item_of(in_case(b)));
    menu_entry(menu.get(), "\u2795 New View\u2026")->trigger();
    QVERIFY(driver.done());

    const auto &views = w.current_project()->views;
    QCOMPARE(views.size(), size_t(1));
    QCOMPARE(views[0]->video_ids, (std::vector<std::string>{a->id, b->id}));
    QVERIFY(w.current_project()->get_view_for_video(c->id) == nullptr);
    // The new view has no defaults, so nothing of the members' own is replaced.
    QCOMPARE(in_case(a)->polygons[0].name, std::string("own a"));
    QCOMPARE(item_of(views[0])->text(0), QStringLiteral("\U0001F4F9 Gate (2)"));
    QCOMPARE(status_of(w), QStringLiteral("Created View 'Gate' with 2 video(s)"));

    // Cancelling the name leaves everything where it was.
    driver.cancel();
    const auto again = pane()->context_menu_for(item_of(in_case(c)));
    menu_entry(again.get(), "\u2795 New View\u2026")->trigger();
    QVERIFY(driver.done());
    QCOMPARE(views.size(), size_t(1));
    QVERIFY(w.current_project()->get_view_for_video(c->id) == nullptr);
}

void MainWindowVideosTest::moving_videos_into_a_view_and_out()
{
    const VideoPtr a = video_at(footage_ / "a.avi");
    const VideoPtr b = video_at(footage_ / "b.avi");
    const VideoPtr c = video_at(footage_ / "c.avi");
    // a and c get areas of their own, so that the two targets can be told apart: a loses its area
    // to the view's, c keeps it.
    a->polygons = {triangle("own a")};
    c->polygons = {triangle("own c")};
    auto gate = std::make_shared<View>();
    gate->name = "Gate";
    gate->polygons = {triangle("gate lane")};
    // An enabled entry is enough for the view to have analytics to pass on.
    AnalyticConfig motion;
    motion.enabled = true;
    gate->analytics_config = {{"motion", motion}};
    auto quay = std::make_shared<View>();
    quay->name = "Quay";
    MainWindow &w = open_case({a, b, c}, {gate, quay});
    const ViewPtr g = in_case(gate);

    // Dragged onto the view with defaults: both take over its areas and analytics.
    QVERIFY(drag_videos(pane(), {in_case(a), in_case(b)}, item_of(g)));
    QCOMPARE(status_of(w), QStringLiteral("Moved 2 video(s) to View 'Gate'"));
    // The order dragged becomes the order within the view.
    QCOMPARE(g->video_ids, (std::vector<std::string>{a->id, b->id}));
    for (const VideoPtr &v : {in_case(a), in_case(b)}) {
        // One area and not two: the view's areas replace those of the video and are not added to
        // them. For b, which had none, the view's area is its first.
        QCOMPARE(v->polygons.size(), size_t(1));
        QCOMPARE(v->polygons[0].name, std::string("gate lane"));
        QCOMPARE(v->analytics_config.size(), size_t(1));
    }
    QCOMPARE(item_of(g)->text(0), QStringLiteral("\U0001F4F9 Gate (2)"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Quay - Veltrane Casemire"));

    // Into a view without defaults: the video keeps its own.
    const auto menu = pane()->context_menu_for(item_of(in_case(c)));
    // The menu of a video offers the views under their plain names, without the symbol and the
    // count that the tree shows.
    menu_entry(menu.get(), "Quay")->trigger();
    QCOMPARE(status_of(w), QStringLiteral("Moved 1 video(s) to View 'Quay'"));
    QCOMPARE(in_case(c)->polygons[0].name, std::string("own c"));

    // Out of every view: what it took over stays.
    const auto out = pane()->context_menu_for(item_of(in_case(a)));
    menu_entry(out.get(), "\U0001F6AB Remove from View")->trigger();
    QCOMPARE(status_of(w), QStringLiteral("Removed 1 video(s) from their View"));
    QVERIFY(w.current_project()->get_view_for_video(a->id) == nullptr);
    QCOMPARE(in_case(a)->polygons[0].name, std::string("gate lane"));
    // Only a is listed here: b is still in Gate and c is in Quay, and a video in a view is shown
    // under that view.
    QCOMPARE(pane()->find_folder_item("videos")->childCount(), 1);
}

void MainWindowVideosTest::renaming_a_view()
{
    auto gate = std::make_shared<View>();
    gate->name = "Gate";
    MainWindow &w = open_case({}, {gate});
    pane()->tree()->editItem(item_of(in_case(gate)), 0);
    auto *editor = pane()->tree()->viewport()->findChild<QLineEdit *>();
    QVERIFY(editor);
    // The editor holds the name alone, not the symbol and count the row shows, and is wide and
    // tall enough for it.
    QCOMPARE(editor->text(), QStringLiteral("Gate"));
    QVERIFY(editor->height() >= editor->sizeHint().height());
    QVERIFY(editor->width() >= pane()->tree()->viewport()->width() / 2);
    editor->setText(QStringLiteral("\U0001F4F9 West Gate (0)"));
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(status_of(w), QStringLiteral("Renamed View to 'West Gate'"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Quay - Veltrane Casemire"));
    QCOMPARE(in_case(gate)->name, std::string("West Gate"));
}

void MainWindowVideosTest::removing_a_view_keeps_or_removes_its_videos()
{
    const VideoPtr a = video_at(footage_ / "a.avi");
    const VideoPtr b = video_at(footage_ / "b.avi");
    auto gate = std::make_shared<View>();
    gate->name = "Gate";
    gate->video_ids = {a->id};
    auto quay = std::make_shared<View>();
    quay->name = "Quay";
    quay->video_ids = {b->id};
    quay->polygons = {triangle("quay lane")};
    MainWindow &w = open_case({a, b}, {gate, quay});

    // Kept videos become unassigned; no question is needed.
    auto menu = pane()->context_menu_for(item_of(in_case(gate)));
    {
        // A driver without any answers: a box that appears would be noted as unexpected, and the
        // short wait gives it time to do so. The block ends this driver before the next one is
        // created.
        ModalDriver none;
        menu_entry(menu.get(), "\U0001F5D1 Remove View (keep videos)")->trigger();
        QTest::qWait(50);
        QVERIFY(none.unexpected().isEmpty());
    }
    QCOMPARE(status_of(w), QStringLiteral("Removed View 'Gate'"));
    QVERIFY(in_case(a) != nullptr);
    QCOMPARE(w.current_project()->views.size(), size_t(1));
    // The one entry is a, which has no view any more; b is still listed under Quay.
    QCOMPARE(pane()->find_folder_item("videos")->childCount(), 1);

    // Removing the videos too asks first; No keeps everything.
    click_item(pane(), item_of(in_case(quay)));
    // Quay is made the edit target on purpose, so that its removal further down has a current
    // view, a selection and areas in the editor to clear.
    QCOMPARE(w.get_current_view(), in_case(quay));
    {
        ModalDriver refuse;
        refuse.answer(QMessageBox::No);
        menu = pane()->context_menu_for(item_of(in_case(quay)));
        menu_entry(menu.get(), "\U0001F5D1 Remove View and Remove Videos")->trigger();
        QVERIFY(refuse.done());
        QCOMPARE(refuse.message_boxes(),
                 QStringList{"Remove View|Remove View 'Quay' and remove its 1 video(s) from the "
                             "project?\n\nFiles on disk are not deleted."});
    }
    QCOMPARE(w.current_project()->views.size(), size_t(1));

    ModalDriver accept;
    accept.answer(QMessageBox::Yes);
    // The menu from before the refusal is used again, which works because answering No changed
    // nothing in the tree.
    menu_entry(menu.get(), "\U0001F5D1 Remove View and Remove Videos")->trigger();
    QVERIFY(accept.done());
    QVERIFY(w.current_project()->views.empty());
    QVERIFY(w.current_project()->get_video(b->id) == nullptr);
    QCOMPARE(status_of(w), QStringLiteral("Removed View 'Quay'"));
    // The removed view is no longer the edit target, and nothing refers to its videos.
    QVERIFY(w.get_current_view() == nullptr);
    QVERIFY(w.get_selected_videos().empty());
    QVERIFY(w.polygon_editor()->get_polygons().empty());
}

void MainWindowVideosTest::removing_a_video_from_the_pane()
{
    MainWindow &w = open_case({video_at(footage_ / "a.avi"), video_at(footage_ / "b.avi")});
    const VideoPtr a = w.current_project()->videos[0];
    click_item(pane(), item_of(a));
    QCOMPARE(w.get_current_video(), a);
    // The flag alone does not redraw the title, so update_title() is called as well. The asterisk
    // seen at the end must then come from the removal.
    w.current_project()->is_modified = false;
    w.update_title();

    ModalDriver driver;
    driver.answer(QMessageBox::Yes);
    const auto menu = pane()->context_menu_for(item_of(a));
    menu_entry(menu.get(), "\U0001F5D1 Remove from Project")->trigger();
    QVERIFY(driver.done());
    QCOMPARE(status_of(w), QStringLiteral("Removed: a.avi"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Quay - Veltrane Casemire"));
    // The removed video was both the current one and the selection. Keeping it in either place
    // would let later commands work on a record outside the case.
    QVERIFY(w.get_current_video() == nullptr);
    QVERIFY(w.get_selected_videos().empty());
}

void MainWindowVideosTest::playback_menu()
{
    const auto first = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "first.avi");
    const auto second = place_clip(mjpeg_clip(160, 120, 30, 30), footage_ / "second.avi");
    MainWindow &w = open_case({video_at(first), video_at(second)});
    click_item(pane(), item_of(w.current_project()->videos[0]));
    VideoPlayerWidget *player = w.video_player();
    QTRY_VERIFY(player->is_video_loaded());
    PlaybackControls *controls = w.playback_controls();
    PlaybackEngine *engine = player->engine();
    const auto &menu = w.menu_actions();

    for (int i = 0; i < 5; ++i)
        menu.speed_up->trigger();
    // Past the highest preset the speed stays, and the bar shows it.
    QCOMPARE(engine->speed(), 8.0);
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("8x"));
    menu.speed_down->trigger();
    QCOMPARE(engine->speed(), 4.0);
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("4x"));

    menu.reverse->trigger();
    QVERIFY(engine->is_reverse());
    QVERIFY(controls->reverse_button()->isChecked());
    menu.loop->trigger();
    QVERIFY(engine->is_loop());
    QVERIFY(controls->loop_button()->isChecked());
    menu.reverse->trigger();
    QVERIFY(!engine->is_reverse());
    QVERIFY(!controls->reverse_button()->isChecked());

    menu.step_forward->trigger();
    QTRY_COMPARE(player->current_frame(), 1);
    menu.step_forward->trigger();
    QTRY_COMPARE(player->current_frame(), 2);
    menu.step_backward->trigger();
    QTRY_COMPARE(player->current_frame(), 1);

    menu.play_pause->trigger();
    QTRY_VERIFY(controls->is_playing());
    menu.play_pause->trigger();
    QTRY_VERIFY(!controls->is_playing());

    // Reverse from a paused picture plays backwards at once, from the button as from the key;
    // pausing and playing again keeps the direction.
    engine->seek_to_frame(20);
    QTRY_COMPARE(player->current_frame(), 20);
    QTest::mouseClick(controls->reverse_button(), Qt::LeftButton);
    QVERIFY(engine->is_reverse());
    QVERIFY(menu.reverse->isChecked());
    QTRY_VERIFY(controls->is_playing());
    QTRY_VERIFY(player->current_frame() < 20);
    menu.play_pause->trigger();
    QTRY_VERIFY(!controls->is_playing());
    menu.play_pause->trigger();
    QTRY_VERIFY(controls->is_playing());
    QVERIFY(engine->is_reverse());
    menu.reverse->trigger();
    QVERIFY(!engine->is_reverse());
    QVERIFY(!controls->reverse_button()->isChecked());
    menu.stop->trigger();
    QTRY_VERIFY(!controls->is_playing());
    QTRY_COMPARE(player->current_frame(), 0);
    menu.reverse->trigger();
    QVERIFY(engine->is_reverse());
    menu.play_pause->trigger();
    QTRY_VERIFY(!controls->is_playing());

    // A newly loaded clip starts forwards at normal speed, and the menu says so.
    click_item(pane(), item_of(w.current_project()->videos[1]));
    QCOMPARE(engine->speed(), 1.0);
    QVERIFY(!engine->is_reverse());
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("1x"));
    QVERIFY(!controls->reverse_button()->isChecked());
    QVERIFY(!menu.reverse->isChecked());
}

// Every rebuild of the tree (a new view, a move, a rename) selects the shown video again; that
// must not reload it and lose the frame, speed, direction and zoom the user is working with.
void MainWindowVideosTest::a_tree_rebuild_keeps_the_players_place()
{
    const auto file = place_clip(mjpeg_clip(160, 120, 40, 25), footage_ / "dock.avi");
    MainWindow &w = open_case({video_at(file)});
    const VideoPtr video = w.current_project()->videos[0];
    click_item(pane(), item_of(video));
    VideoPlayerWidget *player = w.video_player();
    PlaybackEngine *engine = player->engine();
    QTRY_VERIFY(player->is_video_loaded());
    QSignalSpy loads(player, &VideoPlayerWidget::video_loaded);
    engine->seek_to_frame(15);
    QTRY_COMPARE(player->current_frame(), 15);
    w.menu_actions().speed_up->trigger();
    // Reverse plays backwards at once: paused and put back on picture 15, reverse still set.
    w.menu_actions().reverse->trigger();
    engine->pause();
    QTRY_VERIFY(!engine->is_playing());
    engine->seek_to_frame(15);
    QTRY_COMPARE(player->current_frame(), 15);
    const int frame = 15;
    player->set_zoom(2.0);
    const double speed = engine->speed();

    ModalDriver driver;
    driver.then(type_into_input(QStringLiteral("Berth")));
    w.create_view();
    QVERIFY(driver.done());
    w.move_videos_to_view({video}, w.current_project()->views[0]);
    // The moved video is selected again in the rebuilt tree.
    click_item(pane(), item_of(video));

    QCOMPARE(loads.count(), 0);
    QCOMPARE(player->current_frame(), frame);
    QCOMPARE(engine->speed(), speed);
    QVERIFY(engine->is_reverse());
    QCOMPARE(player->zoom_level(), 2.0);
}

// The player shows footage of the open case only: after another case is opened, or the shown
// video or the view whose backdrop is shown is removed, no clip is left on screen.
void MainWindowVideosTest::footage_that_left_the_case_leaves_the_player()
{
    const auto a = place_clip(mjpeg_clip(160, 120, 20, 25), footage_ / "a.avi");
    const auto b = place_clip(mjpeg_clip(160, 120, 20, 25), footage_ / "b.avi");
    const VideoPtr va = video_at(a);
    const VideoPtr vb = video_at(b);
    auto gate = std::make_shared<View>();
    gate->name = "Gate";
    // b belongs to the view and a does not, so removing a leaves the view and its backdrop alone
    // for the next step.
    gate->video_ids = {vb->id};
    MainWindow &w = open_case({va, vb}, {gate});
    VideoPlayerWidget *player = w.video_player();

    // The shown video removed.
    click_item(pane(), item_of(in_case(va)));
    QVERIFY(player->video_path().has_value());
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Yes);
        const auto menu = pane()->context_menu_for(item_of(in_case(va)));
        menu_entry(menu.get(), "\U0001F5D1 Remove from Project")->trigger();
        QVERIFY(driver.done());
    }
    // No path at all, not merely a stopped clip: the player has let go of the file.
    QVERIFY(!player->video_path().has_value());
    QVERIFY(!w.playback_controls()->play_button()->isEnabled());

    // The view whose member is the backdrop removed (its video kept).
    click_item(pane(), item_of(in_case(gate)));
    QCOMPARE(player->video_path().value_or(QString()), q(b));
    {
        ModalDriver none;
        const auto menu = pane()->context_menu_for(item_of(in_case(gate)));
        menu_entry(menu.get(), "\U0001F5D1 Remove View (keep videos)")->trigger();
    }
    QVERIFY(!player->video_path().has_value());

    // Another case opened.
    click_item(pane(), item_of(in_case(vb)));
    QVERIFY(player->video_path().has_value());
    // The second call keeps the window, so `player` is still valid, and the case it opens is
    // empty.
    open_case({});
    QVERIFY(!player->video_path().has_value());
}

// Playback keys are window-wide shortcuts; while the tree has the focus its arrows move through
// it instead of stepping the player, and they step the player again once the focus is elsewhere.
void MainWindowVideosTest::playback_keys_leave_the_tree_its_arrows()
{
    const auto file = place_clip(mjpeg_clip(160, 120, 40, 25), footage_ / "dock.avi");
    MainWindow &w = open_case({video_at(file), video_at(footage_ / "other.avi")});
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const VideoPtr video = w.current_project()->videos[0];
    click_item(pane(), item_of(video));
    VideoPlayerWidget *player = w.video_player();
    QTRY_COMPARE(player->current_frame(), 0);

    QTreeWidget *tree = pane()->tree();
    tree->setFocus();
    QTRY_VERIFY(tree->hasFocus());
    QTreeWidgetItem *before = tree->currentItem();
    QTest::keyClick(tree, Qt::Key_Down);
    QVERIFY(tree->currentItem() != before);
    QTest::keyClick(tree, Qt::Key_Up);
    QCOMPARE(tree->currentItem(), before);
    QTest::keyClick(tree, Qt::Key_Right);
    QCOMPARE(player->current_frame(), 0);
    // The tree has no use for Space: after a click in it, Space still plays and pauses.
    QTest::keyClick(tree, Qt::Key_Space);
    QTRY_VERIFY(w.playback_controls()->is_playing());
    QTest::keyClick(tree, Qt::Key_Space);
    QTRY_VERIFY(!w.playback_controls()->is_playing());
    QCOMPARE(tree->currentItem(), before);

    player->setFocus();
    QTRY_VERIFY(player->hasFocus());
    QTest::keyClick(player, Qt::Key_Right);
    QTRY_COMPARE(player->current_frame(), 1);
}

QTEST_MAIN(MainWindowVideosTest)
#include "test_main_window_videos.moc"
