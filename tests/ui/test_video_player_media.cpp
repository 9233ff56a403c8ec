// The player with real clips generated at test time (frame number burned into every picture):
// loading, the engine relay, resolution reports, frame counting with its loading message,
// failures, hit radii on a full-HD video, playback to the end, and the main window's direct
// connections between the player, the transport bar and the polygon editor.

#include <filesystem>
#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QtTest>

#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/polygon_editor.h"
#include "ui/video_player.h"

using casemire::Json;
using casemire::PlaybackState;
using casemire::test::burned_frame_number;
using casemire::test::ClipSpec;
using casemire::ui::EditablePolygon;
using casemire::ui::MainWindow;
using casemire::ui::PlaybackControls;
using casemire::ui::PolygonEditor;
using casemire::ui::VideoPlayerWidget;

namespace {

// Sets only the fields the tests vary; the others keep the defaults of ClipSpec. With the default
// rate, 30 frames make a clip of exactly one second, which the duration check in the first test
// relies on.
ClipSpec mjpeg(int width, int height, int frames, int fps = 30)
{
    ClipSpec spec;
    spec.codec = "mjpeg";
    spec.container = "avi";
    spec.width = width;
    spec.height = height;
    spec.frame_count = frames;
    spec.fps_num = fps;
    return spec;
}

// Turns a spec into a playable file and hands back its path. An empty path from make_clip means
// failure, and qFatal then ends the whole program, so callers can use the result without checking
// it.
QString clip(const ClipSpec &spec)
{
    std::string error;
    const auto path = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    if (path.empty())
        qFatal("could not make a test clip: %s", error.c_str());
    return QString::fromStdString(path.string());
}

// Reads the number out of the pixels, so it tells which picture is really up, independently of
// what current_frame() claims. Without a picture it gives -1, which matches no frame, so a
// QTRY_COMPARE against 0 keeps waiting until frame 0 has arrived.
int shown_number(const VideoPlayerWidget &player)
{
    const auto image = player.get_current_frame_image();
    return image ? burned_frame_number(*image) : -1;
}

// Samples every second pixel in both directions, so a result of 20 stands for roughly 80 pixels of
// the image. Red 255, green 191, blue 0 counts; white does not, because its green and blue are too
// high.
int amber_pixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 200 && c.green() > 150 && c.green() < 230 && c.blue() < 60;
        }
    return count;
}

// A real double-click: press and release, then the double-click event and its release.
void double_click(QWidget *target, const QPoint &pos)
{
    QTest::mouseClick(target, Qt::LeftButton, {}, pos);
    QTest::mouseDClick(target, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(target, Qt::LeftButton, {}, pos);
}

} // namespace

// QtTest runs the private slots as tests, in the order they are declared. The tests of the bare
// widget get a fresh player from make_player, while the window test builds its own MainWindow and
// leaves player_ empty.
class VideoPlayerMediaTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void loading_shows_frame_zero_and_reports_the_video();
    void another_size_is_announced_once();
    void stop_and_unload();
    void a_file_that_cannot_be_opened();
    void counting_shows_progress_then_the_count();
    void hit_radii_follow_the_video_size();
    void plays_to_the_end_and_back();
    void window_connects_player_controls_and_editor();
    void detections_are_drawn_only_over_their_own_picture();
    void after_a_run_the_picture_is_that_of_the_frame_shown();

private:
    // The default display is 4:3, like the 160x120, 320x240 and 64x48 clips, so their pictures
    // fill it to the corners. The checks of pixel (3, 3) depend on that.
    VideoPlayerWidget &make_player(const QSize &display = {640, 480});
    std::unique_ptr<VideoPlayerWidget> player_;
};

// The reference stays valid until the next call or cleanup(), since player_ owns the widget.
// Failure goes through qFatal because QVERIFY returns without a value and cannot be used in a
// function that returns a reference.
VideoPlayerWidget &VideoPlayerMediaTest::make_player(const QSize &display)
{
    player_ = std::make_unique<VideoPlayerWidget>();
    player_->resize(display);
    player_->show();
    if (!QTest::qWaitForWindowExposed(player_.get()))
        qFatal("player window not exposed");
    return *player_;
}

// QtTest calls this by name after every test, also after one that failed. A failing QVERIFY leaves
// its test early, so a reset at the end of each test would be skipped.
void VideoPlayerMediaTest::cleanup()
{
    player_.reset();
}

void VideoPlayerMediaTest::loading_shows_frame_zero_and_reports_the_video()
{
    const QString path = clip(mjpeg(160, 120, 30));
    VideoPlayerWidget &p = make_player();
    QSignalSpy loaded(&p, &VideoPlayerWidget::video_loaded);
    QSignalSpy frames(&p, &VideoPlayerWidget::frame_changed);
    QSignalSpy resolution(&p, &VideoPlayerWidget::resolution_changed);
    QSignalSpy positions(&p, &VideoPlayerWidget::position_changed);

    // The spies are attached before this call, so no signal of the load can slip past them.
    p.load_video(path);
    // Opened on the playback thread: the player names the file asked for and waits for it.
    QVERIFY(p.is_loading());
    QCOMPARE(p.video_path(), std::optional<QString>(path));
    QVERIFY(!p.is_video_loaded());
    QTRY_COMPARE(loaded.count(), 1);
    QCOMPARE(loaded.at(0).at(0).toString(), path);
    // Waited for separately, because video_loaded does not promise that the first picture has been
    // delivered as well.
    QTRY_VERIFY(frames.count() >= 1);
    QCOMPARE(frames.at(0).at(0).toInt(), 0);
    QCOMPARE(shown_number(p), 0);
    QCOMPARE(resolution.count(), 1);
    QCOMPARE(resolution.at(0), (QList<QVariant>{160, 120}));
    QVERIFY(positions.count() >= 1);

    QVERIFY(p.is_video_loaded());
    const casemire::ui::VideoInfo info = p.get_video_info();
    QCOMPARE(info.path, path);
    QCOMPARE(info.width, 160);
    QCOMPARE(info.height, 120);
    QCOMPARE(info.total_frames, 30);
    QCOMPARE(info.fps, 30.0);
    QCOMPARE(info.duration, 1.0);
    QCOMPARE(p.video_path(), std::optional<QString>(path));

    // Steps and seeks are answered later, through the event loop, hence the waits. The picture is
    // then compared without another wait: once current_frame() gives the new number, the matching
    // picture has to be up already.
    p.step_forward();
    QTRY_COMPARE(p.current_frame(), 1);
    QCOMPARE(shown_number(p), 1);
    p.seek_to_frame(20);
    QTRY_COMPARE(p.current_frame(), 20);
    QCOMPARE(shown_number(p), 20);
    p.step_backward();
    QTRY_COMPARE(p.current_frame(), 19);
    QCOMPARE(shown_number(p), 19);
    // Still one after two steps and a seek: the size is announced per load, not per frame.
    QCOMPARE(resolution.count(), 1);
    // The direct read leaves the position alone.
    const auto direct = p.get_frame_direct(7);
    QVERIFY(direct);
    QCOMPARE(burned_frame_number(*direct), 7);
    QCOMPARE(p.current_frame(), 19);
}

void VideoPlayerMediaTest::another_size_is_announced_once()
{
    VideoPlayerWidget &p = make_player();
    QSignalSpy resolution(&p, &VideoPlayerWidget::resolution_changed);
    p.load_video(clip(mjpeg(160, 120, 30)));
    QTRY_COMPARE(resolution.count(), 1);
    // Moves the view away from the fit, so that the reset checked after the next load is not true
    // from the start.
    p.set_zoom(3.0, {20, 20});

    QSignalSpy frames(&p, &VideoPlayerWidget::frame_changed);
    p.load_video(clip(mjpeg(320, 240, 10)));
    // Every load starts at the fit.
    QCOMPARE(p.zoom_level(), 1.0);
    QCOMPARE(p.pan_offset(), QPoint(0, 0));
    QTRY_COMPARE(resolution.count(), 2);
    QCOMPARE(resolution.at(1), (QList<QVariant>{320, 240}));
    // Showing another frame of the same load must not announce the size a second time.
    p.step_forward();
    QTRY_COMPARE(p.current_frame(), 1);
    QCOMPARE(resolution.count(), 2);
    // 320x240 doubled is exactly 640x480, so the fitted picture covers the whole display.
    QCOMPARE(p.visible_region(), QRect(0, 0, 640, 480));

    // The same size again is announced again after a load (a new video may have other areas).
    p.load_video(clip(mjpeg(320, 240, 10)));
    QTRY_COMPARE(resolution.count(), 3);
}

void VideoPlayerMediaTest::stop_and_unload()
{
    VideoPlayerWidget &p = make_player();
    QSignalSpy states(&p, &VideoPlayerWidget::playback_state_changed);
    p.load_video(clip(mjpeg(160, 120, 30)));
    // Asked for right after load_video, without waiting for the file to open. The request must be
    // kept and carried out once it can be.
    p.seek_to_frame(12);
    QTRY_COMPARE(p.current_frame(), 12);
    // Stopping also rewinds, and starting from frame 12 makes the return to 0 visible.
    p.stop();
    QTRY_COMPARE(p.current_frame(), 0);
    QTRY_VERIFY(p.get_current_frame_image().has_value());
    QCOMPARE(shown_number(p), 0);
    QCOMPARE(states.last().at(0).value<PlaybackState>(), PlaybackState::STOPPED);

    p.unload_video();
    // No waits from here on: unloading has to take effect before the call returns. The point
    // mapped below is the centre of the display, which would lie on the picture if a video were
    // loaded.
    QVERIFY(!p.is_video_loaded());
    QVERIFY(!p.video_path());
    QVERIFY(!p.get_current_frame_image());
    QCOMPARE(p.total_frames(), 0);
    QCOMPARE(p.video_width(), 0);
    QVERIFY(!p.map_to_video({320, 240}));
    const QImage shown = p.displayed_pixmap().toImage();
    QCOMPARE(shown.pixelColor(3, 3), VideoPlayerWidget::BACKDROP);
}

void VideoPlayerMediaTest::a_file_that_cannot_be_opened()
{
    casemire::test::TempDir dir;
    // The file exists and has a video's extension, so the load fails on its content and not on a
    // missing path.
    const auto junk = casemire::test::random_bytes_file(dir.path(), "junk.avi", 20000);
    VideoPlayerWidget &p = make_player();
    p.load_video(clip(mjpeg(160, 120, 30)));
    // A good video has to be on screen first, or there would be no old picture for the failed load
    // to clear.
    QTRY_VERIFY(p.get_current_frame_image().has_value());

    QSignalSpy loaded(&p, &VideoPlayerWidget::video_loaded);
    QSignalSpy failed(&p, &VideoPlayerWidget::video_load_failed);
    casemire::test::LogCapture logs;
    const QString junk_path = QString::fromStdString(junk.string());
    p.load_video(junk_path);
    // The previous file's picture does not stay up as if it were the one asked for, not even
    // while the file asked for is being opened.
    QVERIFY(!p.get_current_frame_image());
    QTRY_COMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), junk_path);
    QCOMPARE(loaded.count(), 0);
    QVERIFY(logs.contains("Playback engine error: Failed to open video: " + junk.string()));
    QVERIFY(!p.is_video_loaded());
    QVERIFY(!p.is_loading());
    // While loading, the path names the file asked for; after a failure it is empty again.
    QVERIFY(!p.video_path());
    QVERIFY(!p.get_current_frame_image());
    QCOMPARE(p.displayed_pixmap().toImage().pixelColor(3, 3), VideoPlayerWidget::BACKDROP);
    // Nothing of the old file arrives later either.
    QTest::qWait(100);
    QVERIFY(!p.get_current_frame_image());
}

void VideoPlayerMediaTest::counting_shows_progress_then_the_count()
{
    // A rate of 1000 frames per second is not believed, so the reader counts the frames.
    const QString path = clip(mjpeg(64, 48, 12000, 1000));
    VideoPlayerWidget &p = make_player();
    QSignalSpy counted(&p, &VideoPlayerWidget::frame_count_updated);
    QSignalSpy frames(&p, &VideoPlayerWidget::frame_changed);
    // Holds how many frame signals had come when the count arrived. Only a larger number later
    // proves that frame 0 was sent again after the count, and not merely before it.
    int frames_when_counted = -1;
    // Context object for the two connections below. They end when it is destroyed on leaving the
    // test, while the player lives on until cleanup(), so the lambdas cannot run once the locals
    // they refer to are gone.
    QObject listener;
    connect(&p, &VideoPlayerWidget::frame_count_updated, &listener,
            [&] { frames_when_counted = static_cast<int>(frames.count()); });
    // The loading message is up once the file is open and the count runs: amber text on the
    // backdrop (the frame itself would fill the whole display).
    QImage loading;
    // The picture is grabbed inside the signal, since the message is replaced later and a polling
    // wait could miss it.
    connect(&p, &VideoPlayerWidget::video_loaded, &listener,
            [&] { loading = p.displayed_pixmap().toImage(); });
    p.load_video(path);
    QCOMPARE(p.total_frames(), 0);
    QTRY_VERIFY(!loading.isNull());
    QCOMPARE(loading.pixelColor(3, 3), VideoPlayerWidget::BACKDROP);
    QVERIFY(amber_pixels(loading) > 20);

    // Counting 12000 frames can take longer than the five seconds QTRY_COMPARE allows by default.
    QTRY_COMPARE_WITH_TIMEOUT(counted.count(), 1, 60000);
    QCOMPARE(counted.at(0).at(0).toInt(), 12000);
    // The duration follows from this count: 12000 frames at 30 per second are 400 seconds, where
    // the file's own rate would give 12.
    QCOMPARE(p.total_frames(), 12000);
    // The untrusted rate was replaced by 30 frames per second.
    QCOMPARE(p.video_duration(), 400.0);
    // Frame 0 is requested again and replaces the message.
    QTRY_VERIFY(frames.count() > frames_when_counted);
    QCOMPARE(frames.last().at(0).toInt(), 0);
    QCOMPARE(shown_number(p), 0);
    QVERIFY(p.displayed_pixmap().toImage().pixelColor(3, 3) != VideoPlayerWidget::BACKDROP);
    QCOMPARE(counted.count(), 1);
}

void VideoPlayerMediaTest::hit_radii_follow_the_video_size()
{
    // The display has the size of the video, so mouse positions are video pixels: a corner at
    // 0.25, 0.25 lies at 1920 / 4 = 480 and 1080 / 4 = 270.
    VideoPlayerWidget &p = make_player({1920, 1080});
    p.load_video(clip(mjpeg(1920, 1080, 3)));
    QTRY_VERIFY(p.get_current_frame_image().has_value());
    QCOMPARE(p.vertex_hit_radius(), 21);
    QCOMPARE(p.edge_hit_radius(), 18);

    auto square = std::make_shared<EditablePolygon>();
    square->id = "sq";
    square->points = {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};
    p.set_editable_polygons({square});
    p.set_editing_mode(true, QStringLiteral("sq"));
    QSignalSpy deleted(&p, &VideoPlayerWidget::vertex_deleted);
    QSignalSpy inserted(&p, &VideoPlayerWidget::vertex_inserted);
    QSignalSpy finished(&p, &VideoPlayerWidget::editing_finished);

    // Vertex 0 at (480, 270), shown one to one.
    QTest::mouseClick(&p, Qt::RightButton, {}, {502, 292});
    QCOMPARE(deleted.count(), 0);
    // The click before was 22 pixels off on both axes and missed; this one is 21 off on both and
    // hits. Its straight-line distance is about 29.7, well over the radius of 21, so the radius
    // applies to each axis and the hit area is a square.
    QTest::mouseClick(&p, Qt::RightButton, {}, {501, 291});
    QCOMPARE(deleted.count(), 1);
    QCOMPARE(deleted.at(0).at(1).toInt(), 0);

    // The top edge at y 270.
    double_click(&p, {960, 252});
    // 252 is 18 above the edge, exactly the edge radius. The top edge still runs from vertex 0
    // although its deletion was just reported: the widget announces the deletion and leaves the
    // points as they are.
    QCOMPARE(inserted.count(), 1);
    // 19 above the edge, one too far: nothing is inserted, and the double-click ends the editing
    // instead.
    double_click(&p, {960, 251});
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(finished.count(), 1);
}

void VideoPlayerMediaTest::plays_to_the_end_and_back()
{
    VideoPlayerWidget &p = make_player();
    QSignalSpy finished(&p, &VideoPlayerWidget::playback_finished);
    QSignalSpy states(&p, &VideoPlayerWidget::playback_state_changed);
    QSignalSpy frames(&p, &VideoPlayerWidget::frame_changed);
    p.load_video(clip(mjpeg(160, 120, 40, 100)));
    QTRY_VERIFY(frames.count() >= 1);

    p.play();
    QVERIFY(p.is_playing());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY(!p.is_playing());
    QCOMPARE(p.current_frame(), 39);
    QCOMPARE(shown_number(p), 39);
    QCOMPARE(frames.last().at(0).toInt(), 39);
    // Reaching the end pauses and does not stop, so the position stays at 39 and the reverse run
    // can start from there.
    QCOMPARE(states.last().at(0).value<PlaybackState>(), PlaybackState::PAUSED);

    p.set_speed(4.0);
    p.set_reverse(true);
    // Drops the frames of the forward run, so that the loop below sees only the way back.
    frames.clear();
    p.play();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    // Every fourth frame going down, and the first frame before the finish.
    QCOMPARE(p.current_frame(), 0);
    QCOMPARE(shown_number(p), 0);
    QVERIFY(frames.count() >= 5);
    // From 39 the run goes 35, 31, 27 and so on down to 3, then 0. That last gap is 3 and not 4,
    // so the loop leaves out the final entry.
    for (int i = 1; i + 1 < frames.count(); ++i)
        QCOMPARE(frames.at(i).at(0).toInt(), frames.at(i - 1).at(0).toInt() - 4);
}

void VideoPlayerMediaTest::window_connects_player_controls_and_editor()
{
    // HOME must point to the temporary directory before the window is built, so that whatever it
    // keeps there stays out of the real home. Being declared first, both objects also outlive the
    // window.
    casemire::test::TempDir home;
    casemire::test::ScopedEnv home_env("HOME", home.str().c_str());
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    VideoPlayerWidget *p = w.video_player();
    PlaybackControls *controls = w.playback_controls();
    PolygonEditor *editor = w.polygon_editor();
    QVERIFY(p->isVisible());
    QVERIFY(controls->isVisible());
    QVERIFY(editor->isVisible());
    QCOMPARE(p->parentWidget(), controls->parentWidget());
    // In the left column (inside its scroll area).
    QWidget *column = editor->parentWidget();
    // Climbs the parents until a splitter is found; column ends as null if the editor is not
    // inside one.
    while (column && !qobject_cast<QSplitter *>(column))
        column = column->parentWidget();
    QVERIFY(column);

    // Loads through the player directly, and one size report has to reach both the label of the
    // bar and the editor.
    p->load_video(clip(mjpeg(160, 120, 30)));
    QTRY_COMPARE(controls->resolution_label()->text(), QStringLiteral("160\u00d7120"));
    QCOMPARE(editor->frame_width(), 160);
    QCOMPARE(editor->frame_height(), 120);

    // What the window's load handler does, so the bar can show positions.
    controls->set_video_info(30, 30.0);
    controls->set_enabled(true);

    QTest::mouseClick(controls->step_forward_button(), Qt::LeftButton);
    QTRY_COMPARE(p->current_frame(), 1);
    QTRY_COMPARE(controls->slider()->value(), 1);
    QCOMPARE(controls->frame_box()->value(), 1);
    // Frame 1 at 30 frames per second is 1 / 30 = 0.0333 seconds, shown to the millisecond.
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:00.033"));

    controls->frame_box()->setFocus();
    // Selecting the old number makes the typed digits replace it; Return then commits the value.
    controls->frame_box()->selectAll();
    QTest::keyClicks(controls->frame_box(), QStringLiteral("17"));
    QTest::keyClick(controls->frame_box(), Qt::Key_Return);
    QTRY_COMPARE(p->current_frame(), 17);
    QCOMPARE(shown_number(*p), 17);

    QTest::mouseClick(controls->step_back_button(), Qt::LeftButton);
    QTRY_COMPARE(p->current_frame(), 16);

    controls->speed_selector()->setCurrentText(QStringLiteral("2x"));
    QCOMPARE(p->engine()->speed(), 2.0);
    // With looping on, playback cannot run out during the checks that follow; at double speed the
    // 30 frames last only half a second.
    QTest::mouseClick(controls->loop_button(), Qt::LeftButton);
    QVERIFY(p->engine()->is_loop());
    QTest::mouseClick(controls->reverse_button(), Qt::LeftButton);
    QVERIFY(p->engine()->is_reverse());
    // Reverse plays backwards at once; turning it off carries on forwards.
    QTRY_VERIFY(p->is_playing());
    QTest::mouseClick(controls->reverse_button(), Qt::LeftButton);
    QVERIFY(!p->engine()->is_reverse());
    QVERIFY(p->is_playing());
    // The bar learns of playback from the player's signal. It has to know before the click, so
    // that the play button means pause.
    QTRY_VERIFY(controls->is_playing());
    QTest::mouseClick(controls->play_button(), Qt::LeftButton);
    QTRY_VERIFY(!p->is_playing());

    QTest::mouseClick(controls->play_button(), Qt::LeftButton);
    QTRY_VERIFY(p->is_playing());
    // Gives the bar its playing state directly this time, so the next click pauses without first
    // waiting for the signal to arrive.
    controls->set_playing(true);
    QTest::mouseClick(controls->play_button(), Qt::LeftButton);
    QTRY_VERIFY(!p->is_playing());
    QTest::mouseClick(controls->stop_button(), Qt::LeftButton);
    QTRY_COMPARE(p->current_frame(), 0);
    QTRY_COMPARE(controls->slider()->value(), 0);
}

void VideoPlayerMediaTest::detections_are_drawn_only_over_their_own_picture()
{
    const QString path = clip(mjpeg(160, 120, 30));
    VideoPlayerWidget &p = make_player();
    p.load_video(path);
    QTRY_COMPARE(shown_number(p), 0);
    const Json boxes = Json::parse(R"({"type": "detections", "scale": [160, 120],
        "items": [{"xyxy": [40, 40, 100, 100], "class_name": "person", "confidence": 0.9}]})");

    // Found on picture 12: nothing over picture 0, the boxes once picture 12 is shown.
    p.set_detection_overlay_for_frame(boxes, 12);
    // The boxes are held back and not lost: the getter reports only what is drawn over the current
    // picture.
    QVERIFY(p.detection_overlay().empty());
    p.seek_to_frame(12);
    QTRY_COMPARE(shown_number(p), 12);
    QCOMPARE(p.detection_overlay(), boxes);
    // A step away takes them off, and a step back does not bring them again.
    p.step_forward();
    QTRY_COMPARE(shown_number(p), 13);
    QVERIFY(p.detection_overlay().empty());
    p.step_backward();
    QTRY_COMPARE(shown_number(p), 12);
    QVERIFY(p.detection_overlay().empty());

    // Set while their picture is shown: drawn at once; another video takes them away.
    p.set_detection_overlay_for_frame(boxes, 12);
    QCOMPARE(p.detection_overlay(), boxes);
    // Same size, but a different file that also has a frame 12, so a match by frame number alone
    // would wrongly bring the boxes back.
    p.load_video(clip(mjpeg(160, 120, 20)));
    QVERIFY(p.detection_overlay().empty());
    QTRY_COMPARE(shown_number(p), 0);
    p.seek_to_frame(12);
    QTRY_COMPARE(shown_number(p), 12);
    QVERIFY(p.detection_overlay().empty());
}

void VideoPlayerMediaTest::after_a_run_the_picture_is_that_of_the_frame_shown()
{
    const QString path = clip(mjpeg(160, 120, 30));
    VideoPlayerWidget &p = make_player();
    p.load_video(path);
    p.seek_to_frame(7);
    QTRY_COMPARE(shown_number(p), 7);
    // A run's previews take the screen without moving the position.
    cv::Mat preview = casemire::test::make_test_frame(160, 120, 25);
    // The preview carries number 25 and the position is 7, so the number read from the screen
    // tells which of the two sources is showing.
    p.display_analysis_frame(preview, Json::object());
    QVERIFY(p.shows_analysis_picture());
    QCOMPARE(shown_number(p), 25);
    QCOMPARE(p.current_frame(), 7);
    p.end_analysis_pictures();
    // The frame's own picture has to come back without a new seek, and it may arrive later, hence
    // the wait.
    QTRY_COMPARE(shown_number(p), 7);
    QVERIFY(!p.shows_analysis_picture());
    QCOMPARE(p.current_frame(), 7);
}

// Supplies main() with an application object, which widgets need. The .moc include after it is
// required because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(VideoPlayerMediaTest)
#include "test_video_player_media.moc"
