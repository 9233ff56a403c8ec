// Review of several cameras on one wall clock through the real window under the offscreen
// platform: a clock set in the dialog and its case-log record, the case timeline and a click on
// it, the synchronised review's steps and keys, a tile opened in the main player, an event shown
// in all cameras, and a mosaic export with its record.

#include <filesystem>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QtTest>

#include "core/custody_log.h"
#include "core/project.h"
#include "core/wall_clock.h"
#include "modal_driver.h"
#include "playback/playback_engine.h"
#include "support/case_log_records.h"
#include "support/media_fixtures.h"
#include "support/sync_clips.h"
#include "support/test_support.h"
#include "ui/case_timeline.h"
#include "ui/dialogs/video_clock_dialog.h"
#include "ui/events_pane.h"
#include "ui/main_window.h"
#include "ui/multicam_review.h"
#include "ui/project_pane.h"
#include "ui/sync_review_window.h"
#include "ui/video_player.h"

using namespace casemire;
using namespace casemire::ui;
using casemire::test::ModalDriver;
using casemire::test::TempDir;
namespace fs = std::filesystem;

using casemire::test::records_of;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// VT_SOURCE_DIR is read at run time. If it is unset, the value is empty and the result is the
// relative path "resources", which then depends on the working directory.
fs::path source_resources()
{
    return fs::path(qEnvironmentVariable("VT_SOURCE_DIR").toStdString()) / "resources";
}

} // namespace

// Each test function gets its own case: init() builds a project and saves it to disk, the test
// opens that file through open_case(), and cleanup() takes it all down again. Nothing but the path
// in case_file_ and the ids in ids_ passes from the built project to the window.
class MultiCameraReviewTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void a_clock_set_in_the_dialog_is_stored_and_logged();
    void a_click_on_the_timeline_shows_every_camera_at_that_instant();
    void steps_move_every_camera_and_a_tile_opens_in_the_main_player();
    void an_event_is_shown_in_all_cameras_at_its_instant();
    void a_mosaic_export_is_logged_with_each_source();

private:
    MainWindow &open_case();
    // Runs the event loop until the review has no work in hand, for at most 60 s. A timeout comes
    // back as false, so callers wrap it in QVERIFY. Being idle does not mean the tiles have their
    // pictures; review_settled() checks that.
    bool wait_idle() const
    {
        return QTest::qWaitFor([this] { return !window_->multicam_review()->is_busy(); }, 60000);
    }
    // The review window once every tile answered the player's latest request as the timeline's
    // rule says.
    bool review_settled() const;

    // The order of these members matters: they are destroyed in reverse, so the window goes before
    // the HOME setting and the directory it works in, the same order cleanup() follows.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<casemire::test::ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
    fs::path case_file_;
    // Video ids in the order the scene's cameras list them: 0 is the door, 1 the hall, 2 the car
    // park's first recording. The tests pick videos by these positions.
    std::vector<std::string> ids_;
};

void MultiCameraReviewTest::initTestCase()
{
    // cleanup() destroys the window after each test. By default Qt would ask the application to
    // quit when the last window closes, which could cut short the event loops of later tests.
    QApplication::setQuitOnLastWindowClosed(false);
}

void MultiCameraReviewTest::init()
{
    home_ = std::make_unique<TempDir>();
    // HOME points into the temporary directory before any window exists, so whatever looks up the
    // home directory during the test finds this one.
    home_env_ = std::make_unique<casemire::test::ScopedEnv>("HOME", home_->str().c_str());
    std::string error;
    const auto sources = casemire::test::sync_scene_sources(&error);
    QVERIFY2(!sources.empty(), error.c_str());

    // The scene's cameras as views; the car park's first recording has no clock yet.
    Project project;
    project.name = "Scene";
    ids_.clear();
    for (const SyncCameraSource &camera : sources) {
        auto view = std::make_shared<View>();
        view->name = camera.name;
        for (const SyncCameraSource::Video &v : camera.videos) {
            auto video = std::make_shared<VideoFile>();
            video->path = v.path;
            // ids_ has not grown yet for this video, so the suffix is its position: the first name
            // ends in "-0", the second in "-1". Names stay distinct even if two recordings share a
            // file name.
            video->name = fs::path(v.path).filename().string() + "-" + std::to_string(ids_.size());
            project.add_video(video);
            view->video_ids.push_back(video->id);
            // The scene's clock is copied and tied to the id this video has in the case, because
            // clocks are looked up by video id.
            VideoClock clock = v.clock;
            clock.video_id = video->id;
            // The size is still the index of the video being added, as its id is pushed only
            // below. Index 2 is the car park's first recording; with the push moved above this
            // test, the hall's video would lose its clock instead.
            if (ids_.size() != 2)
                set_video_clock(project, clock);
            ids_.push_back(video->id);
        }
        project.add_view(view);
    }
    set_case_clock_zone(project, "UTC");
    auto event = std::make_shared<Event>();
    // Frame 25 at 1.0 s of the door's video. On the door's clock that is SYNC_ORIGIN_MS + 1000,
    // the instant the timeline and event tests expect.
    event->video_id = ids_[0];
    event->frame = 25;
    event->timestamp = 1.0;
    event->type = "motion";
    project.add_event(event);
    fs::create_directories(home_->path() / "Scene");
    case_file_ = home_->path() / "Scene" / "Scene.vtvproj";
    QVERIFY(project.save(case_file_.string()));
}

void MultiCameraReviewTest::cleanup()
{
    // Taken down in the reverse order of creation: the window first, while its files and HOME
    // still stand, and the directory last.
    window_.reset();
    home_env_.reset();
    home_.reset();
}

MainWindow &MultiCameraReviewTest::open_case()
{
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    window_->show();
    // QVERIFY returns without a value on failure, so it cannot be used in a function that returns
    // a reference; qFatal stops the run instead. The reference handed back is good until
    // cleanup().
    if (!window_->open_project_file(q(case_file_)))
        qFatal("cannot open the case");
    return *window_;
}

bool MultiCameraReviewTest::review_settled() const
{
    SyncReviewWindow *review = window_->multicam_review()->review_window();
    // No window or no tiles yet counts as not settled, so the tests can poll this from the moment
    // they ask for a review.
    if (!review || review->tiles().empty())
        return false;
    const auto &timeline = review->player()->timeline();
    const double instant = review->player()->instant();
    for (SyncTileView *tile : review->tiles()) {
        const auto want = timeline->picture_at(tile->tile(), instant);
        // A tile agrees when both sides are empty, as for a camera with no footage at this
        // instant, or when both name the same picture. The order of the checks also guards the
        // dereferences: the pictures are compared only once both are known to exist.
        if (want.has_value() != tile->picture().has_value() || (want && *want != *tile->picture()))
            return false;
        // The right picture number is not enough; the tile must hold its pixels too. A camera in a
        // gap needs no image.
        if (want && tile->image().isNull())
            return false;
    }
    return true;
}

void MultiCameraReviewTest::a_clock_set_in_the_dialog_is_stored_and_logged()
{
    MainWindow &w = open_case();
    QTreeWidgetItem *item = w.project_pane()->find_video_item(ids_[2]);
    QVERIFY(item);
    w.project_pane()->tree()->setCurrentItem(item);
    QTRY_VERIFY_WITH_TIMEOUT(w.get_current_video() && w.get_current_video()->id == ids_[2], 10000);

    // Picture 3 of the car park's first recording (15 fps: 0.2 s in) shows 14:05:00.405 UTC.
    ModalDriver driver;
    // The answer is queued before the action is triggered, because driver.done() is checked as
    // soon as trigger() returns and the dialog has to be filled in by then.
    driver.then([](QWidget *modal) {
        auto *dialog = qobject_cast<VideoClockDialog *>(modal);
        QVERIFY(dialog);
        QTest::mouseClick(dialog->typed_choice(), Qt::LeftButton);
        dialog->typed_frame()->setValue(3);
        QTest::keyClicks(dialog->typed_text(), "2025-03-01 14:05:00.405");
        dialog->zone_field()->setText("UTC");
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    w.multicam_review()->clock_action()->trigger();
    QVERIFY(driver.done());
    QVERIFY(wait_idle());
    QVERIFY(driver.unexpected().isEmpty());

    const auto clock = video_clock(*w.current_project(), ids_[2]);
    QVERIFY(clock);
    QCOMPARE(clock->source, ClockSource::Typed);
    // The dialog was given the time of picture 3, but the clock stores the time of the recording's
    // start: 3 / 15 = 0.2 s earlier, so 00.405 becomes 00.205.
    QCOMPARE(format_utc_ms(clock->start_utc_ms), std::string("2025-03-01T14:05:00.205Z"));
    QVERIFY(w.current_project()->is_modified);
    const auto records = records_of(case_file_, custody_action::VIDEO_CLOCK_SET);
    // The record is polled for, since it may reach the log after the clock is already in the
    // project. Exactly one is expected for one change.
    QTRY_COMPARE_WITH_TIMEOUT(records_of(case_file_, custody_action::VIDEO_CLOCK_SET).size(),
                              std::size_t(1), 10000);
    const Json details = records_of(case_file_, custody_action::VIDEO_CLOCK_SET)[0].details;
    QCOMPARE(details["video_id"].get<std::string>(), ids_[2]);
    QCOMPARE(details["source"].get<std::string>(), std::string("typed"));
    QCOMPARE(details["start_utc"].get<std::string>(), std::string("2025-03-01T14:05:00.205Z"));
    QCOMPARE(details["evidence"]["frame"].get<int>(), 3);
}

void MultiCameraReviewTest::a_click_on_the_timeline_shows_every_camera_at_that_instant()
{
    MainWindow &w = open_case();
    w.multicam_review()->timeline_action()->trigger();
    QVERIFY(wait_idle());
    CaseTimelineWindow *timeline = w.multicam_review()->timeline_window();
    QVERIFY(timeline);
    CaseTimelineView *view = timeline->view();
    // One row per camera, not per video: the car park's two recordings share the third row.
    QTRY_COMPARE_WITH_TIMEOUT(view->rows().size(), std::size_t(3), 10000);
    // The car park's first recording has no clock: counted, not drawn; its second is a bar.
    const auto &car_park = view->rows()[2];
    QCOMPARE(car_park.unclocked, 1);
    QCOMPARE(car_park.bars.size(), std::size_t(1));
    QCOMPARE(car_park.bars[0].start, casemire::test::SYNC_ORIGIN_MS + 5000.0);
    // The door's event sits at its picture's time on the door's clock.
    QCOMPARE(view->rows()[0].events.size(), std::size_t(1));
    QCOMPARE(view->rows()[0].events[0].instant, casemire::test::SYNC_ORIGIN_MS + 1000.0);

    // The case's times in another zone, typed; an unknown name changes nothing.
    QCOMPARE(timeline->zone_field()->text(), QStringLiteral("UTC"));
    // Cleared first because keyClicks types into the text already there; Return then submits the
    // name.
    timeline->zone_field()->clear();
    QTest::keyClicks(timeline->zone_field(), "Nowhere/Atlantis");
    QTest::keyClick(timeline->zone_field(), Qt::Key_Return);
    QCOMPARE(case_clock_zone(*w.current_project()), std::string("UTC"));
    timeline->zone_field()->clear();
    QTest::keyClicks(timeline->zone_field(), "Asia/Tokyo");
    QTest::keyClick(timeline->zone_field(), Qt::Key_Return);
    QCOMPARE(case_clock_zone(*w.current_project()), std::string("Asia/Tokyo"));
    QVERIFY(wait_idle());

    // Choosing the door and the hall by their names, then clicking 0.7 s in.
    timeline->resize(1200, 300);
    // The pause lets the resize and layout events run before pixel positions are worked out from
    // the new size.
    QTest::qWait(50);
    // The middle of the first row, just below the time axis. Adding one ROW_HEIGHT gives the
    // middle of the second.
    const int row_y = CaseTimelineView::AXIS_HEIGHT + CaseTimelineView::ROW_HEIGHT / 2;
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(30, row_y));
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(30, row_y + CaseTimelineView::ROW_HEIGHT));
    QCOMPARE(view->chosen_keys().size(), std::size_t(2));
    const int x = view->x_of(casemire::test::SYNC_ORIGIN_MS + 700.0);
    // A click lands on a whole pixel, so it rarely means exactly 700 ms. The expected instant is
    // read back from that same pixel, which allows the exact comparison with the player further
    // down.
    const double clicked = *view->instant_at(x);
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(x, row_y));
    QVERIFY(wait_idle());
    QTRY_VERIFY_WITH_TIMEOUT(review_settled(), 20000);
    SyncReviewWindow *review = w.multicam_review()->review_window();
    // The two chosen cameras get tiles and the car park, not chosen, gets none.
    QCOMPARE(review->tiles().size(), std::size_t(2));
    QCOMPARE(review->tiles()[0]->camera_name(), QStringLiteral("Door"));
    QCOMPARE(review->player()->instant(), clicked);
    // Shown in the zone chosen.
    QVERIFY(review->tiles()[0]->caption().contains(QStringLiteral("23:05:00")));
    QVERIFY(review->tiles()[0]->caption().contains(QStringLiteral("JST")));
}

void MultiCameraReviewTest::steps_move_every_camera_and_a_tile_opens_in_the_main_player()
{
    MainWindow &w = open_case();
    // An empty choice brings in all the cameras, as the three tiles below show.
    w.multicam_review()->show_review({}, casemire::test::SYNC_ORIGIN_MS + 3400.0);
    QVERIFY(wait_idle());
    QTRY_VERIFY_WITH_TIMEOUT(review_settled(), 20000);
    SyncReviewWindow *review = w.multicam_review()->review_window();
    const auto timeline = review->player()->timeline();
    QCOMPARE(review->tiles().size(), std::size_t(3));

    // One picture forward by the button, then by the key, then back by the key.
    double at = review->player()->instant();
    QTest::mouseClick(review->step_forward_button(), Qt::LeftButton);
    // The player's instant moves at once, so it is compared directly, while the pictures arrive
    // later and are waited for. The expected value comes from the timeline and the instant noted
    // before the step.
    QCOMPARE(review->player()->instant(), *timeline->next_instant(at));
    QTRY_VERIFY_WITH_TIMEOUT(review_settled(), 20000);
    at = review->player()->instant();
    QTest::keyClick(review, Qt::Key_Right);
    QCOMPARE(review->player()->instant(), *timeline->next_instant(at));
    QTRY_VERIFY_WITH_TIMEOUT(review_settled(), 20000);
    // Past the hall's last picture: the gap, and only the car park's second recording after it.
    QVERIFY(!review->tiles()[0]->picture());
    QVERIFY(!review->tiles()[1]->picture());
    QVERIFY(review->tiles()[1]->caption().contains(QStringLiteral("No footage")));
    at = review->player()->instant();
    QTest::keyClick(review, Qt::Key_Left);
    QCOMPARE(review->player()->instant(), *timeline->previous_instant(at));
    QTRY_VERIFY_WITH_TIMEOUT(review_settled(), 20000);
    QVERIFY(review->tiles()[1]->picture());
    // Noted before the double click, so that the main player can be held to the very picture the
    // tile showed.
    const int frame = review->tiles()[1]->picture()->frame;

    // The hall's tile, double clicked, becomes the main player's picture.
    QTest::mouseDClick(review->tiles()[1], Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.get_current_video() && w.get_current_video()->id == ids_[1], 10000);
    QTRY_COMPARE_WITH_TIMEOUT(w.video_player()->engine()->current_frame(), frame, 20000);
}

void MultiCameraReviewTest::an_event_is_shown_in_all_cameras_at_its_instant()
{
    MainWindow &w = open_case();
    QTreeWidgetItem *item = w.project_pane()->find_video_item(ids_[0]);
    w.project_pane()->tree()->setCurrentItem(item);
    EventsPane *events = w.events_pane();
    // The list fills some time after the video becomes current, and the event has to be selected
    // before the action below is triggered.
    QTRY_COMPARE_WITH_TIMEOUT(events->list()->model()->rowCount(), 1, 10000);
    events->list()->setCurrentIndex(events->list()->model()->index(0, 0));
    QVERIFY(events->get_selected_event());

    w.multicam_review()->event_action()->trigger();
    QVERIFY(wait_idle());
    QTRY_VERIFY_WITH_TIMEOUT(review_settled(), 20000);
    SyncReviewWindow *review = w.multicam_review()->review_window();
    QCOMPARE(review->player()->instant(), casemire::test::SYNC_ORIGIN_MS + 1000.0);
    // All three cameras keep a tile, even though the car park's only clocked recording starts 5 s
    // after the origin and has no picture at 1 s.
    QCOMPARE(review->tiles().size(), std::size_t(3));
    QVERIFY(review->tiles()[0]->picture());
    QCOMPARE(review->tiles()[0]->picture()->frame, 25);
}

void MultiCameraReviewTest::a_mosaic_export_is_logged_with_each_source()
{
    MainWindow &w = open_case();
    w.multicam_review()->show_review({}, casemire::test::SYNC_ORIGIN_MS + 600.0);
    QVERIFY(wait_idle());
    QTRY_VERIFY_WITH_TIMEOUT(review_settled(), 20000);
    const fs::path out = home_->path() / "Scene" / "mosaic.mp4";
    bool finished = false;
    bool ok = false;
    QString message;
    // The outcome comes through the callback, possibly long after this call returns, so the test
    // waits on the flag and keeps the message to explain a failure.
    w.multicam_review()->export_mosaic(casemire::test::SYNC_ORIGIN_MS + 600.0, 1.0, q(out),
                                       [&](bool success, const QString &text) {
                                           finished = true;
                                           ok = success;
                                           message = text;
                                       });
    QTRY_VERIFY_WITH_TIMEOUT(finished, 60000);
    QVERIFY2(ok, qPrintable(message));
    QVERIFY(fs::is_regular_file(out));
    // The suffix is added to the whole name, giving mosaic.mp4.json beside the video.
    QVERIFY(fs::is_regular_file(out.string() + ".json"));
    QTRY_COMPARE_WITH_TIMEOUT(records_of(case_file_, custody_action::SYNC_CLIP_EXPORTED).size(),
                              std::size_t(1), 10000);
    const Json details = records_of(case_file_, custody_action::SYNC_CLIP_EXPORTED)[0].details;
    QCOMPARE(details["output_path"].get<std::string>(), out.string());
    // A SHA-256 digest is 256 bits, which makes 64 hexadecimal digits.
    QCOMPARE(details["output_sha256"].get<std::string>().size(), std::size_t(64));
    // The door and the hall over 0.6-1.6 s (the car park has no clocked footage there).
    QCOMPARE(details["sources"].size(), std::size_t(2));
    // Each source is recorded with its own hash, the range of frames used and the clock that
    // placed it, here the typed clocks given in init().
    for (const Json &s : details["sources"]) {
        QCOMPARE(s["sha256"].get<std::string>().size(), std::size_t(64));
        QVERIFY(s["first_frame"].get<int>() <= s["last_frame"].get<int>());
        QCOMPARE(s["clock"]["source"].get<std::string>(), std::string("typed"));
    }
}

QTEST_MAIN(MultiCameraReviewTest)
#include "test_multicam_review.moc"
