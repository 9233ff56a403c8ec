// The transport bar: its texts and states, time formatting, the slider's preview-then-seek
// behaviour, the frame box, the speed selector and its buttons, and themed icons.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QtTest>

#include "icon_checks.h"
#include "ui/app_icons.h"
#include "ui/icon_tint.h"
#include "ui/playback_controls.h"

using casemire::ui::PlaybackControls;

using casemire::test::opaque_pixels_are;

namespace {

// Finds the middle of the slider's handle in the slider's own coordinates, which is what QTest
// mouse calls on that widget expect. The style is asked where it draws the handle, because its
// size and offset differ from one style to another. The option is filled by hand from public
// getters, as QSlider's own initStyleOption is protected.
QPoint handle_centre(QSlider *slider)
{
    QStyleOptionSlider option;
    // Copies the widget's rectangle, state and palette. The slider must already have its final
    // size, or the handle rectangle is worked out for the wrong width.
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    // Range and position together decide where along the groove the style puts the handle. Leaving
    // either out would give the place for a default option rather than for this slider.
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.subControls = QStyle::SC_All;
    return slider->style()
        ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
        .center();
}

} // namespace

// Qt Test runs the private slots as tests, apart from init and cleanup, which it calls around each
// test run, and the slots ending in _data, which fill the table for the slot of the same name. A
// data-driven slot runs once for each row, so rows share no widget state. Most tests set up the
// bar, attach QSignalSpy objects, act, then compare counts and readouts; a spy counts only what is
// emitted after it is built, so its place in the test matters.
class PlaybackControlsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void starts_disabled_with_its_texts();
    void format_speed_data();
    void format_speed();
    void video_info_data();
    void video_info();
    void current_frame_moves_without_seeking();
    void current_frame_before_any_video_is_ignored();
    void reported_picture_time_is_shown();
    void slider_drag_previews_then_seeks_once();
    void slider_mouse_drag_seeks_on_release();
    void slider_keyboard_seeks_at_once();
    void frame_box_goes_to_the_frame();
    void play_button_follows_the_state();
    void transport_buttons_emit();
    void speed_buttons_walk_the_presets();
    void set_speed_selects_only_presets();
    void toggles_report_their_new_state();
    void resolution_readout();
    void enabling_covers_the_controls_not_the_labels();
    void reset_restores_the_start();
    void dark_theme_tints_icons_light_does_not();

private:
    // Owned by the fixture: created in init and deleted in cleanup, so it has no parent and no
    // test may delete it or keep it for the next one.
    PlaybackControls *controls = nullptr;
};

// Shows the bar at a fixed size and waits for it to be exposed, so that the child widgets are laid
// out before a test reads widths, looks up the slider handle or sends mouse events. A test starts
// from an untouched bar: no video, controls disabled, dark theme.
void PlaybackControlsTest::init()
{
    controls = new PlaybackControls;
    controls->resize(900, 70);
    controls->show();
    QVERIFY(QTest::qWaitForWindowExposed(controls));
}

// The pointer is cleared after the delete so that nothing stale is left between two tests.
void PlaybackControlsTest::cleanup()
{
    delete controls;
    controls = nullptr;
}

// Checks the bar exactly as constructed, before any setter is called. The reset test expects many
// of these same values again, so a changed default usually has to be changed in both places.
void PlaybackControlsTest::starts_disabled_with_its_texts()
{
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:00.000"));
    QCOMPARE(controls->total_time_label()->text(), QStringLiteral("0:00:00.000"));
    QCOMPARE(controls->total_frames_label()->text(), QStringLiteral("/ 0"));
    QCOMPARE(controls->resolution_label()->text(), QStringLiteral("--"));
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("1x"));
    QStringList presets;
    for (int i = 0; i < controls->speed_selector()->count(); ++i)
        presets << controls->speed_selector()->itemText(i);
    // Order matters as well as content: the slower and faster buttons step through the selector's
    // entries in this sequence, starting from 1x.
    QCOMPARE(presets, (QStringList{"0.25x", "0.5x", "1x", "1.5x", "2x", "4x", "8x"}));
    QCOMPARE(controls->theme(), QStringLiteral("dark"));

    struct Expected
    {
        QPushButton *button;
        QString text;
        QString tooltip;
        int width;
    };
    // One row for each push button. An empty text marks a button that shows an icon; the two speed
    // buttons carry a character instead. The play button alone is wider, 50 against 36.
    const Expected buttons[] = {
        {controls->stop_button(), {}, "Stop (S)", 36},
        {controls->step_back_button(), {}, "Previous frame (\u2190)", 36},
        {controls->slower_button(), "-", "Decrease speed ([)", 36},
        {controls->reverse_button(), {}, "Reverse play (R)", 36},
        {controls->play_button(), {}, "Play/Pause (Space)", 50},
        {controls->faster_button(), "+", "Increase speed (])", 36},
        {controls->step_forward_button(), {}, "Next frame (\u2192)", 36},
        {controls->loop_button(), {}, "Loop playback (L)", 36},
    };
    for (const Expected &e : buttons) {
        QCOMPARE(e.button->text(), e.text);
        QCOMPARE(e.button->toolTip(), e.tooltip);
        QCOMPARE(e.button->width(), e.width);
        QCOMPARE(e.button->height(), 28);
        QVERIFY(!e.button->isEnabled());
        // A button has either an icon or a text, never both and never neither. For "-" the text is
        // not empty, so the icon must be null; for stop the text is empty, so there must be an
        // icon.
        QCOMPARE(e.button->icon().isNull(), !e.text.isEmpty());
    }
    QVERIFY(controls->reverse_button()->isCheckable());
    QVERIFY(controls->loop_button()->isCheckable());
    QVERIFY(!controls->slider()->isEnabled());
    QVERIFY(!controls->frame_box()->isEnabled());
    QVERIFY(!controls->speed_selector()->isEnabled());
    // With no frames the box's range collapses to 0, the same result the "nothing known" row
    // expects after set_video_info.
    QCOMPARE(controls->frame_box()->maximum(), 0);
    QCOMPARE(controls->frame_box()->width(), 80);
    QCOMPARE(controls->speed_selector()->width(), 70);
    QCOMPARE(controls->frame_box()->toolTip(), QStringLiteral("Go to frame (Enter to confirm)"));
    QCOMPARE(controls->speed_selector()->toolTip(), QStringLiteral("Playback speed"));
    QCOMPARE(controls->resolution_label()->toolTip(),
             QStringLiteral("Current frame resolution (width \u00d7 height)"));
}

// The rows pin down that trailing zeros and a bare decimal point are dropped, 2.0 giving "2x",
// while needed digits stay, 0.25 giving "0.25x". The 3.0 row shows that formatting isn't limited
// to the speeds on offer in the selector.
void PlaybackControlsTest::format_speed_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<QString>("text");
    QTest::newRow("2.0") << 2.0 << "2x";
    QTest::newRow("0.25") << 0.25 << "0.25x";
    QTest::newRow("1.5") << 1.5 << "1.5x";
    QTest::newRow("0.5") << 0.5 << "0.5x";
    QTest::newRow("3.0") << 3.0 << "3x";
}

void PlaybackControlsTest::format_speed()
{
    QFETCH(double, speed);
    QFETCH(QString, text);
    QCOMPARE(PlaybackControls::format_speed(speed), text);
}

// Each row gives the inputs, then the expected slider maximum, total time, effective rate and the
// time shown at the given frame. The maximum is the last frame's index, one less than the frame
// count, and stays 0 for an empty clip.
void PlaybackControlsTest::video_info_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<double>("fps");
    QTest::addColumn<double>("duration"); // 0 = none given
    QTest::addColumn<int>("frame");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QString>("total_time");
    QTest::addColumn<double>("effective");
    QTest::addColumn<QString>("current_time");

    // No frames and no usable rate: the rate falls back to 30, and both times read zero instead of
    // coming from a division by zero.
    QTest::newRow("nothing known")
        << 0 << 0.0 << 0.0 << 0 << 0 << "0:00:00.000" << 30.0 << "0:00:00.000";
    // A given duration wins over the nominal rate: 3000 frames in 120 s make 25 frames a second,
    // not 30, so frame 1500 is at 1500 / 25 = 60 s.
    QTest::newRow("real duration")
        << 3000 << 30.0 << 120.0 << 1500 << 2999 << "0:02:00.000" << 25.0 << "0:01:00.000";
    // Without a duration the length comes from the rate: 900 / 30 = 30 s, and frame 450 falls at
    // 15 s.
    QTest::newRow("derived duration")
        << 900 << 30.0 << 0.0 << 450 << 899 << "0:00:30.000" << 30.0 << "0:00:15.000";
    // A negative rate is replaced by 30 just as zero is, so 300 frames last 10 s and frame 150 is
    // at 5 s.
    QTest::newRow("bad rate") << 300 << -5.0 << 0.0 << 150 << 299 << "0:00:10.000" << 30.0
                              << "0:00:05.000";
}

void PlaybackControlsTest::video_info()
{
    QFETCH(int, frames);
    QFETCH(double, fps);
    QFETCH(double, duration);
    QFETCH(int, frame);
    QFETCH(int, maximum);
    QFETCH(QString, total_time);
    QFETCH(double, effective);
    QFETCH(QString, current_time);

    QSignalSpy seeks(controls, &PlaybackControls::seek_requested);
    // A 0 in the duration column is passed as nullopt, which makes the bar derive the length from
    // frames and rate. The spy is already attached, so a seek caused by the range change would be
    // counted too.
    controls->set_video_info(frames, fps,
                             duration > 0 ? std::optional<double>(duration) : std::nullopt);
    QCOMPARE(controls->slider()->maximum(), maximum);
    QCOMPARE(controls->frame_box()->maximum(), maximum);
    QCOMPARE(controls->total_frames_label()->text(), QStringLiteral("/ %1").arg(frames));
    QCOMPARE(controls->total_time_label()->text(), total_time);
    QCOMPARE(controls->effective_fps(), effective);
    // fps() keeps the nominal rate, or 30 when that isn't positive, even where a real duration
    // gives another effective rate. In the "real duration" row the two are 30 and 25.
    QCOMPARE(controls->fps(), fps > 0 ? fps : 30.0);
    controls->set_current_frame(frame);
    QCOMPARE(controls->current_time_label()->text(), current_time);
    QCOMPARE(seeks.count(), 0);
}

// Stands for playback feeding positions into the bar. The slider, the box and the time must
// follow, yet none of the three signals may fire: if they did, each displayed frame would ask for
// a seek back to itself.
void PlaybackControlsTest::current_frame_moves_without_seeking()
{
    controls->set_video_info(1000, 25.0);
    controls->set_enabled(true);
    controls->set_playing(true);
    QSignalSpy seeks(controls, &PlaybackControls::seek_requested);
    QSignalSpy frames(controls, &PlaybackControls::frame_changed);
    QSignalSpy go_to(controls, &PlaybackControls::go_to_frame_requested);
    for (int f = 1; f < 60; ++f)
        controls->set_current_frame(f);
    QCOMPARE(controls->slider()->value(), 59);
    QCOMPARE(controls->frame_box()->value(), 59);
    // 59 frames at 25 a second are 2.36 s.
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:02.360"));
    QCOMPARE(seeks.count(), 0);
    QCOMPARE(frames.count(), 0);
    QCOMPARE(go_to.count(), 0);
}

// With no video the range ends at 0, so a position of 40 leaves both widgets where they were.
void PlaybackControlsTest::current_frame_before_any_video_is_ignored()
{
    controls->set_current_frame(40);
    QCOMPARE(controls->slider()->value(), 0);
    QCOMPARE(controls->frame_box()->value(), 0);
}

void PlaybackControlsTest::reported_picture_time_is_shown()
{
    // Variable-rate footage: a picture's own time is not its number / the average rate. The time
    // the player reports for the picture shown is what the bar reads.
    controls->set_video_info(100, 25.0, 10.0);
    // 100 frames in 10 s give an effective rate of 10, so the estimate for frame 40 is 4.000 s.
    // The nominal 25 would have given 1.600 s.
    controls->set_enabled(true);
    controls->set_current_frame(40);
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:04.000"));
    controls->set_current_time(40, 6.56);
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:06.560"));
    // Another position reads the estimate until its own time comes.
    controls->set_current_frame(41);
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:04.100"));
    controls->set_current_time(41, 6.64);
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:06.640"));
    controls->reset();
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:00.000"));
}

// Drives the slider through its own API, so the expected numbers are exact and don't depend on
// style or pixel width. While the handle is down, each new position emits frame_changed and
// updates the time; the single seek comes when it is let go.
void PlaybackControlsTest::slider_drag_previews_then_seeks_once()
{
    controls->set_video_info(1000, 25.0);
    controls->set_enabled(true);
    controls->set_current_frame(10);
    QSignalSpy seeks(controls, &PlaybackControls::seek_requested);
    QSignalSpy frames(controls, &PlaybackControls::frame_changed);

    // The signal path of a handle drag: press, positions with tracking, release.
    QSlider *slider = controls->slider();
    slider->setSliderDown(true);
    for (int v = 50; v <= 500; v += 50)
        slider->setSliderPosition(v);
    // Ten positions from 50 to 500 give ten previews, and the fifth, at index 4, is 250. The time
    // follows the preview, 500 / 25 = 20 s, although no seek has been asked for yet.
    QCOMPARE(frames.count(), 10);
    QCOMPARE(frames.at(4).at(0).toInt(), 250);
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:20.000"));
    QCOMPARE(seeks.count(), 0);
    slider->setSliderDown(false);
    QCOMPARE(seeks.count(), 1);
    QCOMPARE(seeks.at(0).at(0).toInt(), 500);
}

// The same rule with real mouse events. How many frames a pixel covers depends on the style and
// the slider's width, so the test compares signals with the slider's value instead of fixed frame
// numbers.
void PlaybackControlsTest::slider_mouse_drag_seeks_on_release()
{
    controls->set_video_info(1000, 25.0);
    controls->set_enabled(true);
    QSlider *slider = controls->slider();
    QSignalSpy seeks(controls, &PlaybackControls::seek_requested);
    QSignalSpy frames(controls, &PlaybackControls::frame_changed);
    // The press has to land on the handle itself; a press on the groove is handled by the style as
    // a page step or a jump, not as the start of a drag.
    const QPoint start = handle_centre(slider);
    QTest::mousePress(slider, Qt::LeftButton, {}, start);
    for (int dx = 20; dx <= 200; dx += 20)
        QTest::mouseMove(slider, start + QPoint(dx, 0));
    QVERIFY(frames.count() >= 2);
    QCOMPARE(seeks.count(), 0);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, start + QPoint(200, 0));
    QCOMPARE(seeks.count(), 1);
    QVERIFY(slider->value() > 0);
    // The seek and the last preview must name the frame the slider ends on, so the picture doesn't
    // jump to another frame on release.
    QCOMPARE(seeks.at(0).at(0).toInt(), slider->value());
    QCOMPARE(frames.last().at(0).toInt(), slider->value());
}

// A key press has no release to wait for, so each one yields both a preview and a seek. The right
// arrow moves one frame, from 0 to 1; the page step's size is left open by comparing with the
// slider's value.
void PlaybackControlsTest::slider_keyboard_seeks_at_once()
{
    controls->set_video_info(1000, 25.0);
    controls->set_enabled(true);
    QSignalSpy seeks(controls, &PlaybackControls::seek_requested);
    QSignalSpy frames(controls, &PlaybackControls::frame_changed);
    controls->slider()->setFocus();
    QTest::keyClick(controls->slider(), Qt::Key_Right);
    QTest::keyClick(controls->slider(), Qt::Key_PageUp);
    QCOMPARE(frames.count(), 2);
    QCOMPARE(seeks.count(), 2);
    QCOMPARE(seeks.at(0).at(0).toInt(), 1);
    QCOMPARE(seeks.at(1).at(0).toInt(), controls->slider()->value());
}

void PlaybackControlsTest::frame_box_goes_to_the_frame()
{
    controls->set_video_info(1000, 25.0);
    controls->set_enabled(true);
    QSignalSpy seeks(controls, &PlaybackControls::seek_requested);
    QSignalSpy go_to(controls, &PlaybackControls::go_to_frame_requested);
    // Both signals append to one list because two separate spies can count emissions but can't
    // tell which came first. The listener is declared after the list, so it is destroyed first and
    // its connections end before the list they write to is gone; the bar itself outlives this
    // function.
    QList<QString> order;
    QObject listener;
    connect(controls, &PlaybackControls::go_to_frame_requested, &listener,
            [&] { order << QStringLiteral("go_to"); });
    connect(controls, &PlaybackControls::seek_requested, &listener,
            [&] { order << QStringLiteral("seek"); });
    QSpinBox *box = controls->frame_box();
    box->setFocus();
    // Selecting the old text makes the typed digits replace it rather than be added to it.
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("420"));
    // Typing alone must not seek, or entering 420 would pass through frames 4 and 42 first.
    QCOMPARE(seeks.count(), 0);
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(go_to.count(), 1);
    QCOMPARE(go_to.at(0).at(0).toInt(), 420);
    QCOMPARE(seeks.count(), 1);
    QCOMPARE(seeks.at(0).at(0).toInt(), 420);
    QCOMPARE(order, (QList<QString>{"go_to", "seek"}));

    // A number past the end is kept whole while typed and goes to the last frame, never to the
    // number its first digits make (9999 in this clip was frame 99).
    controls->set_video_info(500, 25.0);
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("9999"));
    QCOMPARE(box->text(), QStringLiteral("9999"));
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(seeks.last().at(0).toInt(), 499);
    QCOMPARE(box->value(), 499);
    QCOMPARE(box->text(), QStringLiteral("499"));
}

// The button's face and meaning come from set_playing: a click only asks, emitting play_clicked
// when stopped and pause_clicked when playing. The test therefore calls set_playing itself between
// the clicks, as the owner of the bar would.
void PlaybackControlsTest::play_button_follows_the_state()
{
    controls->set_enabled(true);
    QSignalSpy play(controls, &PlaybackControls::play_clicked);
    QSignalSpy pause(controls, &PlaybackControls::pause_clicked);
    // Icons are compared as rendered images, since QIcon has no equality operator. This first
    // image is the reference both for the change to pause and for the return to play.
    const QImage play_icon = controls->play_button()->icon().pixmap(24).toImage();

    QTest::mouseClick(controls->play_button(), Qt::LeftButton);
    QCOMPARE(play.count(), 1);
    QCOMPARE(pause.count(), 0);

    controls->set_playing(true);
    QCOMPARE(controls->play_button()->toolTip(), QStringLiteral("Pause (Space)"));
    QVERIFY(controls->play_button()->icon().pixmap(24).toImage() != play_icon);
    QTest::mouseClick(controls->play_button(), Qt::LeftButton);
    QCOMPARE(pause.count(), 1);
    QCOMPARE(play.count(), 1);

    controls->set_playing(false);
    QCOMPARE(controls->play_button()->toolTip(), QStringLiteral("Play (Space)"));
    QCOMPARE(controls->play_button()->icon().pixmap(24).toImage(), play_icon);
}

void PlaybackControlsTest::transport_buttons_emit()
{
    controls->set_enabled(true);
    QSignalSpy stop(controls, &PlaybackControls::stop_clicked);
    QSignalSpy back(controls, &PlaybackControls::step_backward_clicked);
    QSignalSpy forward(controls, &PlaybackControls::step_forward_clicked);
    QTest::mouseClick(controls->stop_button(), Qt::LeftButton);
    QTest::mouseClick(controls->step_back_button(), Qt::LeftButton);
    QTest::mouseClick(controls->step_forward_button(), Qt::LeftButton);
    QTest::mouseClick(controls->step_forward_button(), Qt::LeftButton);
    QCOMPARE(stop.count(), 1);
    QCOMPARE(back.count(), 1);
    QCOMPARE(forward.count(), 2);
}

// Starting from 1x, four clicks go through 1.5, 2, 4 and 8, which is the top of the list.
void PlaybackControlsTest::speed_buttons_walk_the_presets()
{
    controls->set_enabled(true);
    QSignalSpy speeds(controls, &PlaybackControls::speed_changed);
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(controls->faster_button(), Qt::LeftButton);
    QCOMPARE(speeds.count(), 4);
    QCOMPARE(speeds.at(0).at(0).toDouble(), 1.5);
    QCOMPARE(speeds.at(3).at(0).toDouble(), 8.0);
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("8x"));
    // At the top nothing changes and nothing is said.
    QTest::mouseClick(controls->faster_button(), Qt::LeftButton);
    QCOMPARE(speeds.count(), 4);

    // set_speed is silent, so the count stays at 4; it brings the selector to the bottom, where
    // the slower button must do nothing either.
    controls->set_speed(0.25);
    QCOMPARE(speeds.count(), 4);
    QTest::mouseClick(controls->slower_button(), Qt::LeftButton);
    QCOMPARE(speeds.count(), 4);
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("0.25x"));

    // Changing the selector itself counts as the user's choice and does emit, unlike set_speed.
    controls->speed_selector()->setCurrentText(QStringLiteral("0.5x"));
    QCOMPARE(speeds.count(), 5);
    QCOMPARE(speeds.at(4).at(0).toDouble(), 0.5);
}

// A speed that isn't on offer leaves the selection alone: 3.0 after 2.0 still shows 2x instead of
// rounding or going blank. The controls stay disabled here, so set_speed must work without
// set_enabled, and without emitting.
void PlaybackControlsTest::set_speed_selects_only_presets()
{
    QSignalSpy speeds(controls, &PlaybackControls::speed_changed);
    controls->set_speed(2.0);
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("2x"));
    controls->set_speed(3.0);
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("2x"));
    controls->set_speed(1.5);
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("1.5x"));
    QCOMPARE(speeds.count(), 0);
}

// The signals carry the state after the click, so two clicks on loop report true, then false.
void PlaybackControlsTest::toggles_report_their_new_state()
{
    controls->set_enabled(true);
    QSignalSpy reverse(controls, &PlaybackControls::reverse_toggled);
    QSignalSpy loop(controls, &PlaybackControls::loop_toggled);
    QTest::mouseClick(controls->reverse_button(), Qt::LeftButton);
    QTest::mouseClick(controls->loop_button(), Qt::LeftButton);
    QTest::mouseClick(controls->loop_button(), Qt::LeftButton);
    QCOMPARE(reverse.count(), 1);
    QCOMPARE(reverse.at(0).at(0).toBool(), true);
    QCOMPARE(loop.count(), 2);
    QCOMPARE(loop.at(0).at(0).toBool(), true);
    QCOMPARE(loop.at(1).at(0).toBool(), false);

    // Setters switch the buttons silently.
    controls->set_reverse(false);
    controls->set_loop(true);
    QVERIFY(!controls->reverse_button()->isChecked());
    QVERIFY(controls->loop_button()->isChecked());
    QCOMPARE(reverse.count(), 1);
    QCOMPARE(loop.count(), 2);
}

void PlaybackControlsTest::resolution_readout()
{
    controls->set_resolution(1920, 1080);
    QCOMPARE(controls->resolution_label()->text(), QStringLiteral("1920\u00d71080"));
    // One zero side is enough to bring back the placeholder, and it must replace the size shown
    // before.
    controls->set_resolution(0, 1080);
    QCOMPARE(controls->resolution_label()->text(), QStringLiteral("--"));
}

// The labels must stay enabled after set_enabled(false). In Qt a disabled parent disables its
// children, so the setter can't simply switch off the whole bar.
void PlaybackControlsTest::enabling_covers_the_controls_not_the_labels()
{
    controls->set_enabled(true);
    for (QWidget *w : std::initializer_list<QWidget *>{
             controls->stop_button(), controls->step_back_button(), controls->slower_button(),
             controls->reverse_button(), controls->play_button(), controls->faster_button(),
             controls->step_forward_button(), controls->loop_button(), controls->slider(),
             controls->frame_box(), controls->speed_selector()})
        QVERIFY(w->isEnabled());
    controls->set_enabled(false);
    QVERIFY(!controls->slider()->isEnabled());
    QVERIFY(controls->current_time_label()->isEnabled());
    QVERIFY(controls->resolution_label()->isEnabled());
}

void PlaybackControlsTest::reset_restores_the_start()
{
    // Moves the state away from its defaults first, including an effective rate of 3000 / 120 = 25
    // that differs from the fallback, so that a field reset forgets shows up below.
    controls->set_video_info(3000, 30.0, 120.0);
    controls->set_enabled(true);
    controls->set_current_frame(1500);
    controls->set_playing(true);
    controls->set_speed(4.0);
    controls->set_reverse(true);
    controls->set_loop(true);
    controls->set_resolution(640, 480);
    // Attached after the setup, so the counts cover reset alone. It moves the slider and the
    // selector back, and neither move may look like a user action.
    QSignalSpy any_seek(controls, &PlaybackControls::seek_requested);
    QSignalSpy any_speed(controls, &PlaybackControls::speed_changed);

    controls->reset();
    QCOMPARE(controls->total_frames(), 0);
    QCOMPARE(controls->fps(), 30.0);
    QCOMPARE(controls->effective_fps(), 30.0);
    QCOMPARE(controls->actual_duration(), 0.0);
    QVERIFY(!controls->is_playing());
    QCOMPARE(controls->slider()->value(), 0);
    QCOMPARE(controls->slider()->maximum(), 0);
    QCOMPARE(controls->frame_box()->maximum(), 0);
    QCOMPARE(controls->total_frames_label()->text(), QStringLiteral("/ 0"));
    QCOMPARE(controls->current_time_label()->text(), QStringLiteral("0:00:00.000"));
    QCOMPARE(controls->total_time_label()->text(), QStringLiteral("0:00:00.000"));
    QCOMPARE(controls->resolution_label()->text(), QStringLiteral("--"));
    QCOMPARE(controls->speed_selector()->currentText(), QStringLiteral("1x"));
    QVERIFY(!controls->reverse_button()->isChecked());
    QVERIFY(!controls->loop_button()->isChecked());
    QVERIFY(!controls->play_button()->isEnabled());
    QCOMPARE(any_seek.count(), 0);
    QCOMPARE(any_speed.count(), 0);
}

// Tinting is checked on pixels: the dark theme, which is the default, paints icons near white, and
// the light theme shows them as app_icon delivers them. Where the platform leaves icons untinted
// the test is skipped, as the colour check would not apply.
void PlaybackControlsTest::dark_theme_tints_icons_light_does_not()
{
    if (casemire::ui::current_icon_platform() == casemire::ui::IconPlatform::MacOS)
        QSKIP("icons stay untinted on macOS");
    const QColor near_white(245, 245, 245);
    QVERIFY(opaque_pixels_are(controls->stop_button()->icon(), near_white));
    QVERIFY(opaque_pixels_are(controls->play_button()->icon(), near_white));

    // The theme name is matched without regard to case and reported in lower case.
    controls->set_theme(QStringLiteral("LIGHT"));
    QCOMPARE(controls->theme(), QStringLiteral("light"));
    const QIcon themed = casemire::ui::app_icon(QStringLiteral("media-playback-stop"));
    QCOMPARE(controls->stop_button()->icon().pixmap(24).toImage(), themed.pixmap(24).toImage());

    // A theme change while playing keeps the pause face.
    controls->set_playing(true);
    // A name that isn't known falls back to dark, and the icons are redrawn from the present play
    // state, so the button must match a tinted pause icon.
    controls->set_theme(QStringLiteral("whatever"));
    QCOMPARE(controls->theme(), QStringLiteral("dark"));
    QVERIFY(opaque_pixels_are(controls->play_button()->icon(), near_white));
    const QIcon pause =
        casemire::ui::tint_icon(casemire::ui::app_icon(QStringLiteral("media-playback-pause")));
    QCOMPARE(controls->play_button()->icon().pixmap(24).toImage(), pause.pixmap(24).toImage());
}

// Supplies main with an application object and runs the class. The .moc include that follows is
// needed because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(PlaybackControlsTest)
#include "test_playback_controls.moc"
