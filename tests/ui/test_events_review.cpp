// A whole review in the real window: a case whose footage carries its frame numbers, events
// arriving as a run finds them, filter, search and sort, an event opened in the player with its
// boxes, flags and notes kept across save and reopen, and clips exported one by one and in a
// batch, with and without burned-in overlays, each read back picture by picture and found in the
// case log.

#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "core/case_integrity.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/project.h"
#include "modal_driver.h"
#include "playback/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/custody_controller.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"

namespace fs = std::filesystem;
using namespace casemire;
using casemire::test::ModalDriver;
using casemire::ui::MainWindow;

namespace {

// What read_clip found in a file. The two vectors run in step: numbers[i] is the number read off
// pictures[i], so one index serves both.
struct ClipBack
{
    std::vector<int> numbers;
    std::vector<cv::Mat> pictures;
    double fps = 0;
};

// Decodes the file from its first picture to its last. A file that won't open gives back empty
// vectors and fps 0, so a comparison with the expected numbers fails instead of passing unnoticed.
ClipBack read_clip(const fs::path &path)
{
    ClipBack back;
    media::SequentialDecoder decoder;
    if (!decoder.open(path.string(), {}).empty())
        return back;
    back.fps = decoder.info().average_fps;
    while (auto picture = decoder.next()) {
        back.numbers.push_back(test::burned_frame_number(picture->image));
        // Copying a cv::Mat only shares its pixels. The clone gives each kept picture its own,
        // whatever the decoder does with its buffer on the next call.
        back.pictures.push_back(picture->image.clone());
    }
    return back;
}

// The third argument is a count, not a last value: every(120, 1, 151) runs from 120 to 270, as 120
// + 150 * 1 is the last one added.
std::vector<int> every(int first, int step, int count)
{
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i)
        numbers.push_back(first + i * step);
    return numbers;
}

// Sets just these four fields. An event that needs a subtype, a time or detections gets them from
// the caller before it goes into the project.
EventPtr make_event(const std::string &video_id, std::int64_t frame, const std::string &type,
                    double confidence)
{
    auto event = std::make_shared<Event>();
    event->video_id = video_id;
    event->frame = frame;
    event->type = type;
    event->confidence = confidence;
    return event;
}

// Searches the rows as they are now sorted and filtered, so a row number goes stale once either
// changes. Returns the first match only, and -1 when no listed event has that frame.
int row_of_frame(const ui::EventsModel &model, std::int64_t frame)
{
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.event_at(row)->frame == frame)
            return row;
    return -1;
}

// Selects through a real mouse click, so the pane reacts as it would to a user. The row is
// scrolled into view first, because the rectangle of a row outside the viewport has no point there
// to click.
void click_row(ui::EventsPane *pane, int row, Qt::KeyboardModifiers modifiers = {})
{
    QVERIFY(row >= 0);
    const QModelIndex index = pane->model()->index(row);
    pane->list()->scrollTo(index);
    QTest::mouseClick(pane->list()->viewport(), Qt::LeftButton, modifiers,
                      pane->list()->visualRect(index).center());
}

} // namespace

class EventsReviewTest : public QObject
{
    Q_OBJECT

private slots:
    // Destroying the window in cleanup must not make the application quit while the test run is
    // still going.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init();
    void cleanup();
    void whole_review();

private:
    // Runs the event loop until the controller has finished its work on the case log, for at most
    // 60 seconds; false means it was still busy then. Call it before reading the log after an
    // export.
    bool wait_custody() const
    {
        return QTest::qWaitFor([this] { return !window_->custody_controller()->is_busy(); }, 60000);
    }
    // Waits for the export under way to end and answers its closing message box.
    void finish_export(ModalDriver &driver)
    {
        QVERIFY(QTest::qWaitFor([&] { return driver.done(); }, 120000));
        QVERIFY(!window_->is_exporting_clips());
        QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    }

    // Declared in the order they are built. Members are destroyed in reverse, so the window would
    // go before the environment and the folder even without cleanup.
    std::unique_ptr<test::TempDir> home_;
    std::unique_ptr<test::ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
};

void EventsReviewTest::init()
{
    // HOME points into the temporary folder before the test builds its window, so whatever is
    // looked up through HOME is found there and not in the developer's own home.
    home_ = std::make_unique<test::TempDir>();
    home_env_ = std::make_unique<test::ScopedEnv>("HOME", home_->str().c_str());
}

void EventsReviewTest::cleanup()
{
    // The window goes first, while HOME and the folder it works in still exist; the folder goes
    // last.
    window_.reset();
    home_env_.reset();
    home_.reset();
}

// One long test on one window, where later parts lean on earlier ones: the event added during the
// run at 280 is the one flagged during a save, and the batch counts on the list being sorted by
// frame again. Moving a part means checking what state it leaves behind.
void EventsReviewTest::whole_review()
{
    // ---- A case: one clip of 300 numbered pictures at 30 fps, fingerprinted, with events. ----
    const fs::path folder = home_->path() / "Harbour";
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.frame_count = 300;
    spec.gop = 30;
    const fs::path clip = test::place_clip(spec, folder / "videos" / "quay.mp4");
    const fs::path file = folder / "Harbour.vtvproj";
    std::string video_id;
    {
        // This project lives only inside the block. The window later loads the case from the saved
        // file, so nothing passes between them in memory.
        Project project;
        project.name = "Harbour";
        auto video = std::make_shared<VideoFile>();
        video->path = clip.string();
        video->name = "quay.mp4";
        project.add_video(video);
        video_id = video->id;
        const auto hashed = fingerprint_file(clip.string());
        QVERIFY(hashed.ok());
        QVERIFY(CustodyLog::for_project(file.string())
                    .append(custody_action::VIDEO_ADDED,
                            fingerprint_details(video_ref(*video), hashed.fingerprint))
                    .ok);
        // Four events on three frames, each with a later use: two share frame 60 so their clips
        // want the same file name, 200 is close enough to the end for its clip to be cut short,
        // and 0.9 is the single highest confidence.
        project.add_event(make_event(video_id, 60, "motion", 0.4));
        project.add_event(make_event(video_id, 60, "rfdetr", 0.9));
        project.add_event(make_event(video_id, 200, "motion", 0.6));
        EventPtr timed = make_event(video_id, 150, "rfdetr", 0.8);
        timed->subtype = "person";
        timed->timestamp = 5.0; // picture 150's own time
        // The scale equals the picture size, so the box corners are plain pixel positions: x from
        // 250 to 300, y from 150 to 200. That keeps the box clear of the caption area compared
        // later.
        timed->metadata = Json::parse(R"({"type": "detections", "scale": [320, 240],
            "items": [{"xyxy": [250, 150, 300, 200], "class_name": "person",
                       "confidence": 0.8, "class_id": 0}]})");
        project.add_event(timed);
        QVERIFY(project.save(file.string()));
    }

    window_ = std::make_unique<MainWindow>(nullptr, test::q(test::source_resources()));
    MainWindow &w = *window_;
    w.resize(1400, 900);
    w.show();
    QVERIFY(w.open_project_file(test::q(file)));
    ui::EventsPane *pane = w.events_pane();
    ui::HotFramesGraph *graph = w.hotframes_graph();
    ui::VideoPlayerWidget *player = w.video_player();
    test::click_item(w.project_pane(), w.project_pane()->find_video_item(video_id));
    QCOMPARE(pane->model()->rowCount(), 4);
    // The list is filled as soon as the video is clicked, but the length of the footage may arrive
    // later, hence the wait here before the graph and the frame rate are checked.
    QTRY_COMPARE_WITH_TIMEOUT(graph->total_frames(), std::int64_t(300), 30000);
    QCOMPARE(graph->events().size(), size_t(4));
    QCOMPARE(pane->display_fps(), 30.0);

    // ---- Events arrive during a run. ----
    Project &project = *w.current_project();
    EventPtr late = make_event(video_id, 280, "adaptive", 0.3);
    // One call has to reach the list, the graph and the project alike; each of them goes from four
    // events to five below.
    w.add_found_event(late);
    w.show_analysis_progress(video_id, 290);
    QCOMPARE(pane->model()->rowCount(), 5);
    QCOMPARE(graph->events().size(), size_t(5));
    QCOMPARE(graph->processed_frame(), std::int64_t(290));
    QCOMPARE(project.get_events_for_video(video_id).size(), size_t(5));

    // ---- Filter, search and sort. ----
    pane->type_filter()->setCurrentIndex(1); // Motion
    QCOMPARE(pane->model()->rowCount(), 2);
    QCOMPARE(pane->statistics_label()->text(), QStringLiteral("2/5 events"));
    pane->type_filter()->setCurrentIndex(0);
    pane->search_field()->setText("PERSON");
    // Only the event at 150 mentions a person, and in lower case, so a single row also shows that
    // the search ignores case.
    QCOMPARE(pane->model()->rowCount(), 1);
    pane->search_field()->clear();
    pane->sort_choice()->setCurrentIndex(2); // Confidence
    // The button flips the direction, here to highest first. The second click below flips it back,
    // which later row numbers depend on.
    pane->sort_order_button()->click();
    QCOMPARE(pane->model()->event_at(0)->confidence, 0.9);
    pane->sort_choice()->setCurrentIndex(0);
    pane->sort_order_button()->click(); // frame, ascending

    // ---- Select the timed event with its boxes shown. ----
    pane->show_detections_box()->setChecked(true);
    const int timed_row = row_of_frame(*pane->model(), 150);
    click_row(pane, timed_row);
    QTRY_COMPARE_WITH_TIMEOUT(player->current_frame(), 150, 30000);
    QTRY_VERIFY(player->get_current_frame_image().has_value());
    // current_frame is only the player's count. The number burned into the picture shows that the
    // right picture is really on screen.
    QTRY_COMPARE(test::burned_frame_number(*player->get_current_frame_image()), 150);
    // The middle of the box's left edge: x is 250 of 320, and y is 175 of 240, halfway between 150
    // and 200.
    const QPoint box_edge = test::on_picture(player, 250.0 / 320.0, 175.0 / 240.0);
    QTRY_VERIFY(!player->detection_overlay().empty());
    // Kept as the reference for two checks: the colour at the edge must change when the boxes are
    // hidden, and again when the player steps to the next picture.
    const QImage with_boxes = player->grab().toImage();
    pane->show_detections_box()->setChecked(false);
    QTRY_VERIFY(player->grab().toImage().pixelColor(box_edge) != with_boxes.pixelColor(box_edge));
    // The boxes belong to picture 150 alone: a step away takes them off the picture.
    pane->show_detections_box()->setChecked(true);
    click_row(pane, row_of_frame(*pane->model(), 150));
    QTRY_VERIFY(!player->detection_overlay().empty());
    w.menu_actions().step_forward->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(player->current_frame(), 151, 30000);
    // Checked without waiting: by the time the player reports 151, the boxes of 150 must already
    // be gone.
    QVERIFY(player->detection_overlay().empty());
    QTRY_VERIFY(player->grab().toImage().pixelColor(box_edge) != with_boxes.pixelColor(box_edge));
    pane->show_detections_box()->setChecked(false);
    // A click on the graph seeks too.
    QTest::mouseClick(graph, Qt::LeftButton, {}, QPoint(graph->frame_to_x(90) + 1, 20));
    QTRY_COMPARE_WITH_TIMEOUT(player->current_frame(), 90, 30000);
    QCOMPARE(graph->current_frame(), std::int64_t(90));

    // ---- Flag and annotate the event at 200, save, reopen and find the marks. ----
    project.is_modified = false;
    click_row(pane, row_of_frame(*pane->model(), 200));
    pane->flag_button()->click();
    {
        // The step is queued before the click, because the click does not return until the dialog
        // has closed. That is also why done() can be checked straight after it.
        ModalDriver driver;
        driver.then([](QWidget *modal) {
            auto *dialog = qobject_cast<ui::EventNotesDialog *>(modal);
            QVERIFY(dialog);
            dialog->notes_field()->setPlainText("White van leaves the quay");
            dialog->reviewed_box()->setChecked(true);
            dialog->accept();
        });
        pane->notes_button()->click();
        QVERIFY(driver.done());
    }
    QVERIFY(project.is_modified);
    w.save_project();
    QVERIFY(!w.current_project()->is_modified);
    // Opening the file again replaces the project, so from here on the test asks the window for
    // current_project() and no longer uses the reference taken earlier.
    QVERIFY(w.open_project_file(test::q(file)));
    test::click_item(w.project_pane(), w.project_pane()->find_video_item(video_id));
    QTRY_COMPARE(pane->model()->rowCount(), 5);
    // Matches the note "White van leaves the quay", so the one row found shows that the text came
    // back from the file and that notes are searched.
    pane->search_field()->setText("white van");
    QCOMPARE(pane->model()->rowCount(), 1);
    QVERIFY(pane->model()->event_at(0)->flagged);
    QVERIFY(pane->model()->event_at(0)->reviewed);
    QCOMPARE(pane->statistics_label()->text(),
             QStringLiteral("1/5 events | 1 flagged | 1 reviewed"));
    pane->search_field()->clear();
    QTRY_COMPARE_WITH_TIMEOUT(graph->total_frames(), std::int64_t(300), 30000);

    // ---- A flag set while the save is being written (the window stays live meanwhile) stays
    // out of that file, and the case stays modified until the next save holds it. ----
    click_row(pane, row_of_frame(*pane->model(), 280));
    // The id is kept rather than the pointer, since the same event is looked up both in the
    // window's project and in a copy freshly loaded from disk.
    const std::string late_id = pane->get_selected_event()->id;
    QVERIFY(!pane->get_selected_event()->flagged);
    // A zero timer fires when the event loop next runs, which happens inside save_project while
    // the file is being written. It has to be set before the save starts.
    QTimer::singleShot(0, pane->flag_button(), &QAbstractButton::click);
    w.save_project();
    const auto late_event = [&] {
        for (const auto &e : w.current_project()->events)
            if (e->id == late_id)
                return e;
        return EventPtr();
    };
    // The lookup gives a null pointer when the id is not found, so this comes before the first use
    // of the event's fields.
    QVERIFY(late_event());
    QTRY_VERIFY(late_event()->flagged);
    QVERIFY(w.current_project()->is_modified);
    // Reads the file from disk each time. It also answers false when the event is absent, so the
    // later check for true is what shows that the event itself was saved.
    auto flagged_in_file = [&] {
        const auto saved = Project::load(file.string());
        for (const auto &e : saved->events)
            if (e->id == late_id)
                return e->flagged;
        return false;
    };
    QVERIFY(!flagged_in_file());
    w.save_project();
    QVERIFY(!w.current_project()->is_modified);
    QVERIFY(flagged_in_file());

    // ---- One clip, plain. ----
    const fs::path out = home_->path() / "exports" / "quay_150.mp4";
    fs::create_directories(out.parent_path());
    click_row(pane, row_of_frame(*pane->model(), 150));
    {
        ModalDriver driver;
        // Offered in the case's exports folder, named after the video and the frame.
        driver.then([&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(dialog);
            QCOMPARE(fs::path(dialog->directory().absolutePath().toStdString()),
                     folder / "exports");
            // This is the object name of the line edit in Qt's own file dialog. A full path typed
            // there overrides both the offered folder and the offered name.
            auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            QCOMPARE(name->text(), QStringLiteral("quay_frame_150.mp4"));
            name->setText(test::q(out));
            // QFileDialog declares accept as protected while QDialog has it public. The cast
            // allows the call, and as the method is virtual the file dialog's own version still
            // runs.
            static_cast<QDialog *>(dialog)->accept();
        });
        driver.answer(QMessageBox::Ok);
        pane->export_button()->click();
        finish_export(driver);
        QCOMPARE(driver.message_boxes().last(),
                 QStringLiteral("Export Complete|Clip saved to:\n%1").arg(test::q(out)));
    }
    // With the pane's defaults: every picture from 4.0 s to 9.0 s, each at its own time.
    QCOMPARE(test::status_of(w), QStringLiteral("Exported: quay_150.mp4 (151 frames)"));
    const ClipBack plain = read_clip(out);
    // 4.0 s at 30 fps is picture 120 and 9.0 s is picture 270. Both ends count, which makes 151
    // pictures.
    QCOMPARE(plain.numbers, every(120, 1, 151));
    QVERIFY(std::abs(plain.fps - 30.0) < 1e-3);

    // Its line in the case log.
    QVERIFY(wait_custody());
    const auto records = CustodyLog::for_project(file.string()).read();
    std::vector<CustodyRecord> clips;
    for (const CustodyRecord &record : records)
        if (record.action == custody_action::CLIP_EXPORTED)
            clips.push_back(record);
    QCOMPARE(clips.size(), size_t(1));
    const Json &details = clips[0].details;
    QCOMPARE(details["output_path"].get<std::string>(), out.string());
    // Compared with a hash taken from the file now, so the log entry must describe the clip as it
    // finally lies on disk.
    QCOMPARE(details["sha256"].get<std::string>(),
             fingerprint_file(out.string()).fingerprint.sha256);
    QCOMPARE(details["source_sha256"].get<std::string>(),
             fingerprint_file(clip.string()).fingerprint.sha256);
    QCOMPARE(details["start_frame"].get<std::int64_t>(), std::int64_t(120));
    QCOMPARE(details["end_frame"].get<std::int64_t>(), std::int64_t(270));
    QVERIFY(std::abs(details["start_seconds"].get<double>() - 4.0) < 1e-6);
    QVERIFY(std::abs(details["end_seconds"].get<double>() - 9.0) < 1e-6);
    QCOMPARE(details["timing"].get<std::string>(),
             std::string("every source picture at its own time"));
    QVERIFY(details["requested_fps"].is_null());
    QCOMPARE(details["overlays"].get<bool>(), false);
    QVERIFY(details["detection_frames"].empty());
    QVERIFY(CustodyLog::for_project(file.string()).verify().intact());

    // ---- The same clip with the overlays burned in. ----
    const fs::path burned_out = home_->path() / "exports" / "quay_150_burned.mp4";
    pane->burn_in_box()->setChecked(true);
    {
        ModalDriver driver;
        driver.choose_file(test::q(burned_out)).answer(QMessageBox::Ok);
        pane->export_button()->click();
        finish_export(driver);
    }
    const ClipBack burned = read_clip(burned_out);
    // Also keeps the loop in range, as it indexes both clips with the same i.
    QCOMPARE(burned.numbers, plain.numbers);
    for (std::size_t i = 0; i < burned.pictures.size(); ++i) {
        cv::Mat diff;
        // The lower left part of the picture. It ends at x 200, short of the box at 250, so a
        // drawn box cannot be mistaken for captions.
        const cv::Rect captions(0, 200, 200, 40);
        cv::absdiff(plain.pictures[i](captions), burned.pictures[i](captions), diff);
        const cv::Scalar mean = cv::mean(diff);
        QVERIFY2(mean[0] + mean[1] + mean[2] > 30.0, "the captions are burned in");
        // The box only over picture 150, where the detector found the person.
        const cv::Scalar edge = cv::mean(burned.pictures[i](cv::Rect(249, 160, 2, 30)));
        const cv::Scalar bare = cv::mean(plain.pictures[i](cv::Rect(249, 160, 2, 30)));
        // OpenCV orders the channels blue, green, red, so the box must show strong red and little
        // blue. On other pictures a small difference is allowed, because the two clips were
        // encoded separately.
        if (burned.numbers[i] == 150)
            QVERIFY2(edge[2] > 180.0 && edge[0] < 110.0, "the event's box is burned in");
        else
            QVERIFY2(cv::norm(edge - bare) < 12.0,
                     qPrintable(QStringLiteral("no box over picture %1").arg(burned.numbers[i])));
    }
    QVERIFY(wait_custody());
    const auto later = CustodyLog::for_project(file.string()).read();
    QCOMPARE(later.back().action, std::string(custody_action::CLIP_EXPORTED));
    QCOMPARE(later.back().details["overlays"].get<bool>(), true);
    // The clip holds 151 pictures, but only the one with a box drawn on it is listed.
    QCOMPARE(later.back().details["detection_frames"], Json::array({150}));
    pane->burn_in_box()->setChecked(false);

    // ---- A batch of three, two on the same frame. ----
    const fs::path batch = home_->path() / "batch";
    fs::create_directories(batch);
    pane->list()->clearSelection();
    // Rows 0 and 1 are clicked by number because row_of_frame would return the first of the two
    // events at frame 60 both times. The plain click starts a new selection and the Ctrl clicks
    // add to it.
    click_row(pane, 0);                      // frame 60, motion
    click_row(pane, 1, Qt::ControlModifier); // frame 60, rfdetr
    click_row(pane, row_of_frame(*pane->model(), 200), Qt::ControlModifier);
    QCOMPARE(pane->get_selected_events().size(), size_t(3));
    {
        ModalDriver driver;
        driver.choose_file(test::q(batch)).answer(QMessageBox::Ok);
        pane->export_button()->click();
        finish_export(driver);
        QCOMPARE(driver.message_boxes().last(),
                 QStringLiteral("Batch Export Complete|Exported 3 clip(s)\nDirectory: %1")
                     .arg(test::q(batch)));
    }
    // A clip runs from one second before its event to four seconds after: 60 - 30 = 30 and 60 +
    // 120 = 180. The second event at 60 gets the suffix _1 instead of overwriting the first file.
    QCOMPARE(read_clip(batch / "quay_frame_60.mp4").numbers, every(30, 1, 151));
    QCOMPARE(read_clip(batch / "quay_frame_60_1.mp4").numbers, every(30, 1, 151));
    // 170 to the last picture, 299.
    QCOMPARE(read_clip(batch / "quay_frame_200.mp4").numbers, every(170, 1, 130));
    for (const char *name : {"quay_frame_60.mp4", "quay_frame_60_1.mp4", "quay_frame_200.mp4"})
        QVERIFY2(std::abs(read_clip(batch / name).fps - 30.0) < 1e-3, name);
    // Lets the log entries of the batch be finished before cleanup takes the window and the folder
    // away.
    QVERIFY(wait_custody());

    // The review screen in both themes, for looking at (scripts or a developer set the folder).
    const QString shots = qEnvironmentVariable("VT_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        pane->show_detections_box()->setChecked(true);
        click_row(pane, row_of_frame(*pane->model(), 150));
        QTRY_COMPARE_WITH_TIMEOUT(player->current_frame(), 150, 30000);
        graph->set_processed_frame(220);
        for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
            w.set_theme(theme);
            // Lets events queued by the theme change run before the window is grabbed.
            QTest::qWait(0);
            QVERIFY(w.grab().save(QDir(shots).filePath("events-review-" + theme + ".png")));
        }
    }
}

// Widgets need a full QApplication, which this macro creates. The moc file is included below
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(EventsReviewTest)
#include "test_events_review.moc"
