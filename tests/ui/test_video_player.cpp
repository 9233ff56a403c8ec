// The player's picture without a video file: the mapping between display and video pixels at
// zoom 1, zoomed and panned (checked against hand-worked positions and against the painted
// picture), wheel zoom and drag panning, drawing and editing polygons and selecting a region by
// simulated mouse and keys, and the overlays checked on pixels at exact places. Frames are handed
// in as an analysis would; the tests that play real clips are in test_video_player_media.cpp.

#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QApplication>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest>

#include "core/json_format.h"
#include "ui/polygon_editor.h"
#include "ui/video_player.h"

using casemire::Json;
using casemire::ui::EditablePolygon;
using casemire::ui::EditablePolygonPtr;
using casemire::ui::VideoPlayerWidget;

// QTest::addColumn and QFETCH carry values through Qt's meta-type system, so the optional point
// has to be declared to it before the data functions use it. The macro must stay at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(std::optional<QPoint>)

namespace {

// cv::Mat takes rows before columns, hence height first, and the scalar is in blue, green, red
// order. The black default keeps expected colours simple: green painted on it at alpha 180 gives
// plain (0, 180, 0).
cv::Mat solid_frame(int width, int height, const cv::Scalar &bgr = cv::Scalar(0, 0, 0))
{
    return cv::Mat(height, width, CV_8UC3, bgr);
}

// Every video pixel its own colour (red from x, green from y), so the painted picture tells which
// video pixel is shown where.
cv::Mat coded_frame(int width, int height)
{
    // Both sides must be at least 2, since the divisors below are width - 1 and height - 1. For
    // the 16 x 12 frame used here, red rises by 17 per column (255 / 15) and green by 23 or 24 per
    // row, so neighbouring pixels are clearly apart.
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(128, static_cast<uchar>(y * 255 / (height - 1)),
                                                  static_cast<uchar>(x * 255 / (width - 1)));
    return frame;
}

// The frame stores blue, green, red while QColor takes red, green, blue, so the indices run
// backwards. The position must lie inside the frame; callers check that first.
QColor frame_colour(const cv::Mat &frame, int x, int y)
{
    const cv::Vec3b v = frame.at<cv::Vec3b>(y, x);
    return QColor(v[2], v[1], v[0]);
}

// Sum of the differences per channel. It only ranks which of several colours is nearer; for checks
// against a fixed limit the tests use close_to.
int distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

// Each channel has to be within the tolerance by itself, so a large error in one is not averaged
// away by the others. Tolerance 0 asks for the exact colour.
bool close_to(const QColor &actual, const QColor &expected, int tolerance = 6)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// `over` at `alpha` painted on `under`.
QColor blend(const QColor &under, const QColor &over, int alpha)
{
    // Integer division rounds down: grey 100 under black at alpha 140 becomes 100 * 115 / 255 =
    // 45. The painter may round differently, which is one reason the comparisons allow a few
    // levels.
    const auto mix = [alpha](int u, int o) { return (o * alpha + u * (255 - alpha)) / 255; };
    return QColor(mix(under.red(), over.red()), mix(under.green(), over.green()),
                  mix(under.blue(), over.blue()));
}

// Points are fractions of the picture, so 0.25 is x 160 in a 640 pixel wide frame. The result is a
// shared pointer, which lets a test keep its own handle and see what the widget writes into the
// polygon during a drag.
EditablePolygonPtr polygon(const std::string &id, std::vector<std::array<double, 2>> points,
                           const QColor &color = QColor(0, 255, 0))
{
    auto p = std::make_shared<EditablePolygon>();
    p->id = id;
    p->name = id;
    p->points = std::move(points);
    p->color = color;
    return p;
}

// A delta of 120 is one wheel notch in Qt. Repeats go out as separate events rather than one large
// delta, so every notch passes through the widget's handler and its zoom limits in turn.
void wheel(QWidget *target, const QPoint &pos, int delta, int times = 1)
{
    for (int i = 0; i < times; ++i) {
        QWheelEvent event(QPointF(pos), QPointF(target->mapToGlobal(pos)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers at once and returns after the handler has run. That permits an event
        // on the stack and lets callers check the zoom on the next line.
        QApplication::sendEvent(target, &event);
    }
}

// Positions are compared as text so that a failed QCOMPARE prints readable coordinates, and an
// expected miss compares as "none" with "none".
QString describe(const std::optional<QPoint> &p)
{
    return p ? QStringLiteral("(%1, %2)").arg(p->x()).arg(p->y()) : QStringLiteral("none");
}

// A real double-click: press and release, then the double-click event and its release.
void double_click(QWidget *target, const QPoint &pos)
{
    // The plain click comes first on purpose: the widget handles an ordinary press before it
    // learns of the double-click, as it would with a real mouse. Tests that count signals or
    // points depend on this order.
    QTest::mouseClick(target, Qt::LeftButton, {}, pos);
    QTest::mouseDClick(target, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(target, Qt::LeftButton, {}, pos);
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data runs before its namesake and
// supplies its rows. The tests share nothing but player_, which make_player fills and cleanup
// empties, so none depends on what another left behind.
class VideoPlayerTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this by name after every test function, and after every row of a data-driven
    // one, also when the test failed.
    void cleanup();

    void empty_player_shows_the_logo_and_maps_nothing();
    void mapping_at_zoom_one_data();
    void mapping_at_zoom_one();
    void mapping_zoomed_and_panned_data();
    void mapping_zoomed_and_panned();
    void painted_picture_matches_the_mapping_data();
    void painted_picture_matches_the_mapping();
    void wheel_zoom_keeps_the_point_under_the_cursor();
    void wheel_zoom_about_a_corner_keeps_the_corner();
    void wheel_zoom_limits_and_return_to_fit();
    void drag_pans_by_exactly_the_drag();
    void zoom_is_left_alone_in_every_mode();
    void home_and_ctrl_zero_reset_only_without_a_mode();

    void drawing_three_points_and_a_right_click();
    void two_points_and_a_right_click_finish_without_a_polygon();
    void drawing_ignores_the_letterbox_and_double_clicks();
    void escape_discards_the_drawing();
    void leaving_drawing_mode_completes_the_polygon();

    void dragging_a_vertex_previews_and_drops();
    void right_click_on_a_vertex_deletes_it();
    void double_click_inserts_on_edges_and_finishes_elsewhere();
    void presses_off_vertices_and_on_other_polygons_do_nothing();

    void region_selection();
    void region_mode_keeps_or_clears_the_rectangle();

    void detection_boxes_are_rescaled_from_their_scale();
    void detection_colours_follow_first_appearance_of_a_class();
    void detection_labels_stay_inside_the_picture_and_apart();
    void motion_regions_with_and_without_caption();
    void boxes_read_on_a_fill_of_their_own_colour_data();
    void boxes_read_on_a_fill_of_their_own_colour();
    void malformed_metadata_draws_what_it_can();
    void editable_polygons_show_their_state();
    void polygon_being_drawn();
    void stored_region_darkens_the_rest();

private:
    // The reference stays valid until the next make_player call or cleanup, because player_ keeps
    // the ownership.
    VideoPlayerWidget &make_player(const QSize &display);
    std::unique_ptr<VideoPlayerWidget> player_;
};

VideoPlayerWidget &VideoPlayerTest::make_player(const QSize &display)
{
    // Assigning destroys any player made earlier, so a test has one window at a time.
    player_ = std::make_unique<VideoPlayerWidget>();
    player_->resize(display);
    player_->show();
    // Waiting for exposure makes sure the window is really up before events are sent and pixels
    // read. The QVERIFY family leaves the function with a bare return, which does not compile in
    // one returning a reference, so a failure here ends the whole run through qFatal.
    if (!QTest::qWaitForWindowExposed(player_.get()))
        qFatal("player window not exposed");
    return *player_;
}

void VideoPlayerTest::cleanup()
{
    // Destroying the widget here gives the next test or data row a player without zoom, mode,
    // polygons or overlay from this one.
    player_.reset();
}

void VideoPlayerTest::empty_player_shows_the_logo_and_maps_nothing()
{
    VideoPlayerWidget &p = make_player({800, 600});
    // With no frame there is nothing to map to, so even the centre of the display gives an empty
    // result and not some default position.
    QVERIFY(!p.map_to_video({400, 300}));
    QVERIFY(!p.is_video_loaded());
    QVERIFY(!p.get_current_frame_image());
    const QImage shown = p.displayed_pixmap().toImage();
    QCOMPARE(shown.size(), QSize(800, 600));
    QVERIFY(close_to(shown.pixelColor(5, 5), VideoPlayerWidget::BACKDROP, 0));
    // The logo (or the placeholder text) sits in the middle.
    int differing = 0;
    // Samples 50 x 50 points in the middle. More than 50 of the 2500 must differ from the
    // backdrop, a low bar that a logo as well as a line of text can pass.
    for (int y = 200; y < 400; y += 4)
        for (int x = 300; x < 500; x += 4)
            differing += shown.pixelColor(x, y) != VideoPlayerWidget::BACKDROP;
    QVERIFY(differing > 50);
}

// The picture is fitted and centred: 1920 x 1080 in 800 x 600 is scaled to 800 x 450, leaving (600
// - 450) / 2 = 75 rows above and below. One display pixel then covers 1920 / 800 = 2.4 video
// pixels, and results are rounded down.
void VideoPlayerTest::mapping_at_zoom_one_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QPoint>("display");
    QTest::addColumn<std::optional<QPoint>>("video");

    const QSize wide(1920, 1080); // fitted 800 x 450 at y 75 in 800 x 600
    QTest::newRow("wide, top-left") << wide << QPoint(0, 75) << std::optional(QPoint(0, 0));
    QTest::newRow("wide, centre") << wide << QPoint(400, 300) << std::optional(QPoint(960, 540));
    // The last display pixel does not reach the last video pixel: 799 * 2.4 = 1917.6 gives 1917,
    // and (524 - 75) * 2.4 = 1077.6 gives 1077.
    QTest::newRow("wide, last pixel")
        << wide << QPoint(799, 524) << std::optional(QPoint(1917, 1077));
    // Rows 74 and 525 are the first ones outside the picture, which covers 75 to 524. Together
    // with the rows above they pin down both borders to the pixel.
    QTest::newRow("wide, band above") << wide << QPoint(400, 74) << std::optional<QPoint>();
    QTest::newRow("wide, band below") << wide << QPoint(400, 525) << std::optional<QPoint>();
    const QSize tall(480, 640); // fitted 450 x 600 at x 175
    // Here a display pixel covers 640 / 600 = 1.067 video pixels. The far corner is (624 - 175) *
    // 1.067 = 478.9 and 599 * 1.067 = 638.9, both rounded down.
    QTest::newRow("tall, left edge") << tall << QPoint(175, 0) << std::optional(QPoint(0, 0));
    QTest::newRow("tall, last pixel")
        << tall << QPoint(624, 599) << std::optional(QPoint(478, 638));
    // The picture covers columns 175 to 624, so 174 and 625 are the nearest misses on either side.
    QTest::newRow("tall, band left") << tall << QPoint(174, 300) << std::optional<QPoint>();
    QTest::newRow("tall, band right") << tall << QPoint(625, 0) << std::optional<QPoint>();
}

void VideoPlayerTest::mapping_at_zoom_one()
{
    QFETCH(QSize, frame);
    QFETCH(QPoint, display);
    QFETCH(std::optional<QPoint>, video);
    // A new player for every row, so no zoom or frame is carried over from the row before.
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(frame.width(), frame.height()));
    QCOMPARE(describe(p.map_to_video(display)), describe(video));
}

// Each row gives the rectangle the whole scaled picture should occupy, which may reach beyond the
// display, and one position to map through it. In the zoom 1.2 row the picture is 540 high and
// centred at y 30; the 20 % limit is 108, so it stops at 138 and row 137 misses it.
void VideoPlayerTest::mapping_zoomed_and_panned_data()
{
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPoint>("pan");
    QTest::addColumn<QRect>("region");
    QTest::addColumn<QPoint>("display");
    QTest::addColumn<std::optional<QPoint>>("video");

    // A 1920 x 1080 frame in 800 x 600 fits as 800 x 450; at zoom 2 it is 1600 x 900.
    QTest::newRow("zoom 2, centre") << 2.0 << QPoint() << QRect(-400, -150, 1600, 900)
                                    << QPoint(400, 300) << std::optional(QPoint(960, 540));
    // At zoom 2 a display pixel covers 1920 / 1600 = 1.2 video pixels. The picture starts at
    // (-400, -150), so the display's corner shows 400 * 1.2 = 480 and 150 * 1.2 = 180.
    QTest::newRow("zoom 2, corner") << 2.0 << QPoint() << QRect(-400, -150, 1600, 900)
                                    << QPoint(0, 0) << std::optional(QPoint(480, 180));
    // The pan is added to the centred position: -400 + 100 = -300 and -150 - 50 = -200. The corner
    // then shows (300 * 1.2, 200 * 1.2) = (360, 240).
    QTest::newRow("zoom 2, panned") << 2.0 << QPoint(100, -50) << QRect(-300, -200, 1600, 900)
                                    << QPoint(0, 0) << std::optional(QPoint(360, 240));
    // Panning stops when a gap of 20 % of the picture opens at an edge.
    QTest::newRow("zoom 2, right stop, gap")
        << 2.0 << QPoint(1000, 0) << QRect(320, -150, 1600, 900) << QPoint(319, 300)
        << std::optional<QPoint>();
    // A pan of 1000 would put the left edge at 600, but it stops at 20 % of 1600, which is 320.
    // Column 319 lies in the gap and column 320 is video column 0.
    QTest::newRow("zoom 2, right stop, edge")
        << 2.0 << QPoint(1000, 0) << QRect(320, -150, 1600, 900) << QPoint(320, 300)
        << std::optional(QPoint(0, 540));
    // The limit is taken from each side of the picture separately: vertically it is 20 % of 900,
    // so the top edge stops at 180.
    QTest::newRow("zoom 2, bottom stop") << 2.0 << QPoint(0, 5000) << QRect(-400, 180, 1600, 900)
                                         << QPoint(400, 180) << std::optional(QPoint(960, 0));
    // The same limit at the opposite edges: the picture ends at 800 - 320 = 480 and 600 - 180 =
    // 420, so it starts at (-1120, -480). Its last display pixel maps to 1599 * 1.2 = 1918.8 and
    // 899 * 1.2 = 1078.8, rounded down.
    QTest::newRow("zoom 2, far corner")
        << 2.0 << QPoint(-5000, -5000) << QRect(-1120, -480, 1600, 900) << QPoint(479, 419)
        << std::optional(QPoint(1918, 1078));
    // Column 480 is the first one past the right edge, although the height 300 is still inside the
    // picture.
    QTest::newRow("zoom 2, beyond far corner")
        << 2.0 << QPoint(-5000, -5000) << QRect(-1120, -480, 1600, 900) << QPoint(480, 300)
        << std::optional<QPoint>();
    // Smaller than the display: the picture moves around its centre by 20 % at most.
    QTest::newRow("zoom 1.2, held near centre")
        << 1.2 << QPoint(0, 500) << QRect(-80, 138, 960, 540) << QPoint(400, 137)
        << std::optional<QPoint>();
}

void VideoPlayerTest::mapping_zoomed_and_panned()
{
    QFETCH(double, zoom);
    QFETCH(QPoint, pan);
    QFETCH(QRect, region);
    QFETCH(QPoint, display);
    QFETCH(std::optional<QPoint>, video);
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    p.set_zoom(zoom, pan);
    // The rectangle is checked before the mapping, so a failure shows whether the placement or the
    // conversion to video pixels is wrong.
    QCOMPARE(p.visible_region(), region);
    QCOMPARE(describe(p.map_to_video(display)), describe(video));
    // Only the painted position is held back; the stored offset stays as asked.
    QCOMPARE(p.pan_offset(), pan);
}

// The last two rows ask for pans beyond the 20 % limit, so painting and mapping must apply the
// same limit. If just one of them did, the colours would not match.
void VideoPlayerTest::painted_picture_matches_the_mapping_data()
{
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPoint>("pan");
    QTest::newRow("fit") << 1.0 << QPoint();
    QTest::newRow("zoom 2") << 2.0 << QPoint();
    QTest::newRow("zoom 2, panned") << 2.0 << QPoint(137, -61);
    QTest::newRow("zoom 3.3, clamped") << 3.3 << QPoint(-4000, 4000);
    QTest::newRow("zoom 1.1, held") << 1.1 << QPoint(0, 300);
}

void VideoPlayerTest::painted_picture_matches_the_mapping()
{
    QFETCH(double, zoom);
    QFETCH(QPoint, pan);
    VideoPlayerWidget &p = make_player({800, 600});
    // 16 x 12 has the display's 4:3 shape, so at zoom 1 the picture fills 800 x 600 and each video
    // pixel becomes a block of 50 x 50. Blocks that large leave plenty of samples away from the
    // smoothed borders.
    const cv::Mat frame = coded_frame(16, 12);
    p.display_analysis_frame(frame);
    p.set_zoom(zoom, pan);
    const QImage shown = p.displayed_pixmap().toImage();

    int checked = 0;
    // Starting at 1 and ending before 599 and 799 keeps the four direct neighbours looked up below
    // inside the display. A step of 7 does not divide the block size of 50, so the samples fall at
    // varying places within the blocks.
    for (int y = 1; y < 599; y += 7) {
        for (int x = 1; x < 799; x += 7) {
            const std::optional<QPoint> v = p.map_to_video({x, y});
            const QColor painted = shown.pixelColor(x, y);
            if (!v) {
                // Outside the mapped picture only the backdrop shows (one pixel of smoothing
                // at the picture's border aside).
                if (p.map_to_video({x - 1, y}) || p.map_to_video({x + 1, y}) ||
                    p.map_to_video({x, y - 1}) || p.map_to_video({x, y + 1}))
                    continue;
                // The macro leaves the test at the first wrong pixel, so the message has to carry
                // the position.
                QVERIFY2(close_to(painted, VideoPlayerWidget::BACKDROP, 2),
                         qPrintable(QStringLiteral("backdrop expected at %1, %2").arg(x).arg(y)));
                continue;
            }
            // Screen pixels within a few pixels of a boundary between two video pixels show a
            // blend of both.
            bool boundary = false;
            // Looks along a cross of three pixels each way. An empty result also differs from v,
            // so samples close to the picture's own border are skipped as well.
            for (int d = -3; d <= 3; ++d)
                if (p.map_to_video(QPoint(x + d, y)) != v || p.map_to_video(QPoint(x, y + d)) != v)
                    boundary = true;
            if (boundary)
                continue;
            // Smooth scaling blends neighbours, but the mapped pixel is the nearest colour.
            const int own = distance(painted, frame_colour(frame, v->x(), v->y()));
            // The painted colour must be strictly nearer to the mapped pixel than to each of its
            // up to eight neighbours. A mapping that was off by one video pixel would make one of
            // the neighbours win.
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = v->x() + dx;
                    const int ny = v->y() + dy;
                    // Skips the pixel itself and neighbours outside the frame, which frame_colour
                    // must not read. The 16 and 12 have to follow the size given to coded_frame
                    // above.
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= 16 || ny >= 12)
                        continue;
                    QVERIFY2(own < distance(painted, frame_colour(frame, nx, ny)),
                             qPrintable(QStringLiteral("at %1, %2 mapped to %3")
                                            .arg(x)
                                            .arg(y)
                                            .arg(describe(v))));
                }
            }
            ++checked;
        }
    }
    // Guards against an empty pass: if the mapping returned nothing, or every sample counted as a
    // boundary, the loops would finish without comparing a picture colour.
    QVERIFY(checked > 500);
}

void VideoPlayerTest::wheel_zoom_keeps_the_point_under_the_cursor()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    // Away from the centre, because there a zoom without any pan correction would pass too. It
    // must lie inside the fitted picture, rows 75 to 524, since the first look-up below is
    // dereferenced unchecked.
    const QPoint cursor(230, 170);
    for (int step = 0; step < 12; ++step) {
        // Measured anew at each step, so this bounds the drift of a single notch and not the sum
        // over all twelve. The QVERIFY on the previous result makes the dereference valid from the
        // second step on.
        const QPoint before = *p.map_to_video(cursor);
        wheel(&p, cursor, 120);
        const std::optional<QPoint> after = p.map_to_video(cursor);
        QVERIFY(after);
        // Within what two display pixels cover at this zoom: the pan is kept in whole pixels
        // and the picture is centred by whole pixels.
        const double tolerance = 2 * 2.4 / p.zoom_level() + 1;
        QVERIFY2(std::abs(after->x() - before.x()) <= tolerance &&
                     std::abs(after->y() - before.y()) <= tolerance,
                 qPrintable(describe(after) + " vs " + describe(before)));
    }
    // Shows that the wheel did zoom; an unchanged picture would satisfy the loop. Passing 3.0 in
    // twelve equal steps takes a factor of about 1.096 per notch.
    QVERIFY(p.zoom_level() > 3.0);
}

void VideoPlayerTest::wheel_zoom_about_a_corner_keeps_the_corner()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    const QPoint corner(0, 75); // top-left pixel of the fitted picture
    QCOMPARE(describe(p.map_to_video(corner)), QStringLiteral("(0, 0)"));
    // The cursor is on the picture's corner, so the pan has to offset the growth completely. A
    // picture that merely grew around its centre would start left of the display.
    wheel(&p, corner, 120);
    const std::optional<QPoint> after = p.map_to_video(corner);
    QVERIFY(after);
    QVERIFY2(after->x() <= 3 && after->y() <= 3, qPrintable(describe(after)));
    // One pixel of slack vertically, where centring in the remaining height rounds to whole
    // pixels; the left edge has to stay exactly at 0.
    QVERIFY(std::abs(p.visible_region().topLeft().y() - 75) <= 1);
    QCOMPARE(p.visible_region().topLeft().x(), 0);
}

void VideoPlayerTest::wheel_zoom_limits_and_return_to_fit()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    // Forty notches are far more than the limit needs, so the zoom has to stop there and hold
    // through the surplus ones.
    wheel(&p, {100, 100}, 120, 40);
    QCOMPARE(p.zoom_level(), VideoPlayerWidget::MAX_ZOOM);
    // The open hand tells the user that the picture can now be dragged; the arrow has to return
    // with the fit.
    QCOMPARE(p.cursor().shape(), Qt::OpenHandCursor);
    // Zooming back about an off-centre point leaves a pan along the way. At zoom 1 it must be
    // dropped altogether, or the fitted picture would sit out of place.
    wheel(&p, {100, 100}, -120, 40);
    QCOMPARE(p.zoom_level(), 1.0);
    QCOMPARE(p.pan_offset(), QPoint(0, 0));
    QCOMPARE(p.visible_region(), QRect(0, 75, 800, 450));
    QCOMPARE(p.cursor().shape(), Qt::ArrowCursor);

    // A double-click returns a zoomed picture to the fit.
    wheel(&p, {100, 100}, 120, 3);
    double_click(&p, {300, 300});
    QCOMPARE(p.zoom_level(), 1.0);
    QCOMPARE(p.pan_offset(), QPoint(0, 0));
}

void VideoPlayerTest::drag_pans_by_exactly_the_drag()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    // At zoom 2.5 the picture is 2000 x 1125, so the small drag stays well inside the panning
    // limits and the painted position follows the stored offset exactly.
    p.set_zoom(2.5);
    const QPoint start(400, 300);
    const QPoint drag(-73, 41);
    const std::optional<QPoint> before = p.map_to_video(start);
    QTest::mousePress(&p, Qt::LeftButton, {}, start);
    QCOMPARE(p.cursor().shape(), Qt::ClosedHandCursor);
    // An intermediate move checks that the pan is not summed up wrongly. If each move added its
    // whole distance from the press, the result would be (-103, 61) instead of (-73, 41).
    QTest::mouseMove(&p, start + QPoint(-30, 20));
    QTest::mouseMove(&p, start + drag);
    QTest::mouseRelease(&p, Qt::LeftButton, {}, start + drag);
    QCOMPARE(p.pan_offset(), drag);
    QCOMPARE(p.cursor().shape(), Qt::OpenHandCursor);
    // The video pixel that was under the press is now under the release.
    QCOMPARE(describe(p.map_to_video(start + drag)), describe(before));

    // At zoom 1 a drag does not pan.
    p.reset_zoom();
    // The same drag as above, so the sole difference is the zoom.
    QTest::mousePress(&p, Qt::LeftButton, {}, start);
    QTest::mouseMove(&p, start + drag);
    QTest::mouseRelease(&p, Qt::LeftButton, {}, start + drag);
    QCOMPARE(p.pan_offset(), QPoint(0, 0));
}

void VideoPlayerTest::zoom_is_left_alone_in_every_mode()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    // A failing QCOMPARE returns from the lambda alone. The failure is still recorded, but the
    // modes that follow are tried as well.
    const auto try_wheel_and_pan = [&] {
        wheel(&p, {400, 300}, 120, 3);
        QCOMPARE(p.zoom_level(), 1.0);
    };
    p.set_drawing_mode(true);
    try_wheel_and_pan();
    p.set_drawing_mode(false);
    // No polygon with this id exists; being in the mode is enough to hold the zoom.
    p.set_editing_mode(true, QStringLiteral("x"));
    try_wheel_and_pan();
    p.set_editing_mode(false);
    p.set_roi_selection_mode(true);
    try_wheel_and_pan();
    p.set_roi_selection_mode(false);
    // The same three notches at the same place do zoom once no mode is active, which shows that
    // the checks above did not pass because the events had no effect.
    wheel(&p, {400, 300}, 120, 3);
    QVERIFY(p.zoom_level() > 1.3);
}

void VideoPlayerTest::home_and_ctrl_zero_reset_only_without_a_mode()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    // Zoom and pan are set before the mode, so there is something the keys could reset. Entering
    // the mode has to keep them.
    p.set_zoom(3.0, {40, 40});
    p.set_drawing_mode(true);
    QTest::keyClick(&p, Qt::Key_Home);
    QTest::keyClick(&p, Qt::Key_0, Qt::ControlModifier);
    QCOMPARE(p.zoom_level(), 3.0);
    p.set_drawing_mode(false);
    QTest::keyClick(&p, Qt::Key_0); // without Ctrl
    QCOMPARE(p.zoom_level(), 3.0);
    QTest::keyClick(&p, Qt::Key_Home);
    QCOMPARE(p.zoom_level(), 1.0);
    QCOMPARE(p.pan_offset(), QPoint(0, 0));
    // Zoomed again because Home has just reset the view; otherwise the Ctrl+0 check would pass
    // without the key doing anything.
    p.set_zoom(3.0, {40, 40});
    QTest::keyClick(&p, Qt::Key_0, Qt::ControlModifier);
    QCOMPARE(p.zoom_level(), 1.0);
}

void VideoPlayerTest::drawing_three_points_and_a_right_click()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    p.set_drawing_mode(true);
    // The spies have to exist before the clicks, as they record just what is emitted from here on.
    QSignalSpy added(&p, &VideoPlayerWidget::polygon_point_added);
    QSignalSpy completed(&p, &VideoPlayerWidget::polygon_completed);
    QSignalSpy finished(&p, &VideoPlayerWidget::polygon_drawing_finished);

    for (const QPoint &click : {QPoint(100, 100), QPoint(500, 120), QPoint(300, 400)})
        QTest::mouseClick(&p, Qt::LeftButton, {}, click);
    QCOMPARE(added.count(), 3);
    // Signals carry video pixels, not display pixels: the click at (500, 120) is 500 * 2.4 = 1200
    // and (120 - 75) * 2.4 = 108.
    QCOMPARE(added.at(1).at(0).toInt(), 1200);
    QCOMPARE(added.at(1).at(1).toInt(), 108);
    QCOMPARE(p.current_polygon().size(), 3);

    // The right click ends the polygon and adds no point of its own; the completed polygon below
    // has the three clicked corners.
    QTest::mouseClick(&p, Qt::RightButton, {}, {400, 300});
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0).at(0).value<QPolygon>(),
             QPolygon({QPoint(240, 60), QPoint(1200, 108), QPoint(720, 780)}));
    QCOMPARE(finished.count(), 1);
    QVERIFY(p.current_polygon().isEmpty());
    // The completed polygon moves from the current points into the stored list, where it stays
    // until clear_drawing_state.
    QCOMPARE(p.get_polygons().size(), std::size_t(1));
    p.clear_drawing_state();
    QVERIFY(p.get_polygons().empty());
}

void VideoPlayerTest::two_points_and_a_right_click_finish_without_a_polygon()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    p.set_drawing_mode(true);
    QSignalSpy added(&p, &VideoPlayerWidget::polygon_point_added);
    QSignalSpy completed(&p, &VideoPlayerWidget::polygon_completed);
    QSignalSpy finished(&p, &VideoPlayerWidget::polygon_drawing_finished);
    QTest::mouseClick(&p, Qt::LeftButton, {}, {100, 100});
    QTest::mouseClick(&p, Qt::LeftButton, {}, {200, 100});
    QTest::mouseClick(&p, Qt::RightButton, {}, {300, 300});
    QCOMPARE(added.count(), 2);
    // Two points enclose no area, so no polygon is reported or stored. The finished signal still
    // comes, so a listener learns that the drawing has ended in either case.
    QCOMPARE(completed.count(), 0);
    QCOMPARE(finished.count(), 1);
    QVERIFY(p.current_polygon().isEmpty());
    QVERIFY(p.get_polygons().empty());
}

void VideoPlayerTest::drawing_ignores_the_letterbox_and_double_clicks()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    p.set_drawing_mode(true);
    QSignalSpy added(&p, &VideoPlayerWidget::polygon_point_added);
    QSignalSpy finished(&p, &VideoPlayerWidget::polygon_drawing_finished);
    QTest::mouseClick(&p, Qt::LeftButton, {}, {400, 40});   // band above the picture
    QTest::mouseClick(&p, Qt::RightButton, {}, {400, 560}); // band below
    QCOMPARE(added.count(), 0);
    // A right click beside the picture does not end the drawing either, so a slip into the bands
    // costs the user nothing.
    QCOMPARE(finished.count(), 0);

    double_click(&p, {400, 300});
    // One point and not two: it comes from the ordinary press that opens the double-click, and the
    // double-click event itself adds nothing.
    QCOMPARE(added.count(), 1);
    QCOMPARE(p.current_polygon().size(), 1);
}

void VideoPlayerTest::escape_discards_the_drawing()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    p.set_drawing_mode(true);
    QSignalSpy completed(&p, &VideoPlayerWidget::polygon_completed);
    QSignalSpy finished(&p, &VideoPlayerWidget::polygon_drawing_finished);
    // Three points would be enough for a polygon, so the missing completed signal below is due to
    // Escape and not to a lack of points.
    for (const QPoint &click : {QPoint(100, 100), QPoint(500, 120), QPoint(300, 400)})
        QTest::mouseClick(&p, Qt::LeftButton, {}, click);
    QTest::keyClick(&p, Qt::Key_Escape);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(completed.count(), 0);
    QVERIFY(p.current_polygon().isEmpty());
    QVERIFY(p.get_polygons().empty());
}

void VideoPlayerTest::leaving_drawing_mode_completes_the_polygon()
{
    VideoPlayerWidget &p = make_player({800, 600});
    p.display_analysis_frame(solid_frame(1920, 1080));
    QSignalSpy completed(&p, &VideoPlayerWidget::polygon_completed);
    p.set_drawing_mode(true);
    for (const QPoint &click : {QPoint(100, 100), QPoint(500, 120), QPoint(300, 400)})
        QTest::mouseClick(&p, Qt::LeftButton, {}, click);
    // Switching the mode off acts like the closing right click when there are at least three
    // points.
    p.set_drawing_mode(false);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(p.get_polygons().size(), std::size_t(1));

    // Two points are simply dropped.
    p.set_drawing_mode(true);
    QTest::mouseClick(&p, Qt::LeftButton, {}, {100, 100});
    QTest::mouseClick(&p, Qt::LeftButton, {}, {200, 100});
    p.set_drawing_mode(false);
    // Still the one from the first drawing, since the spy keeps counting across both.
    QCOMPARE(completed.count(), 1);
    QVERIFY(p.current_polygon().isEmpty());
}

// A 640 x 480 frame shown 1:1 with a square polygon: vertices at (160, 120), (480, 120),
// (480, 360) and (160, 360); the hit radii are 10 (vertex) and 8 (edge).
namespace {
// The order gives the vertex indices that the signals report: 0 top left, 1 top right, 2 bottom
// right, 3 bottom left. Edge n starts at vertex n, and edge 3 closes the outline back to vertex 0.
const std::vector<std::array<double, 2>> SQUARE{
    {0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};
}

void VideoPlayerTest::dragging_a_vertex_previews_and_drops()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    const EditablePolygonPtr square = polygon("sq", SQUARE);
    // The widget gets the same shared object that the test holds, which is how the preview below
    // becomes visible through square.
    p.set_editable_polygons({square});
    p.set_editing_mode(true, QStringLiteral("sq"));
    QSignalSpy moved(&p, &VideoPlayerWidget::vertex_moved);

    // The press is 14 pixels away in a straight line but 10 along each axis, and it still counts.
    // The vertex radius is therefore measured per axis, as a square around the vertex.
    QTest::mousePress(&p, Qt::LeftButton, {}, {170, 130}); // 10 off in both directions
    QTest::mouseMove(&p, {180, 150});
    // The live preview writes into the shared polygon.
    QCOMPARE(square->points[0][0], 180.0 / 640);
    // The vertex jumps to the cursor itself; the 10 pixels between press and vertex are not kept
    // as an offset.
    QCOMPARE(square->points[0][1], 150.0 / 480);
    // Moves only preview. The signal waits for the release, so one drag gives one vertex_moved
    // however many moves it has.
    QCOMPARE(moved.count(), 0);
    QTest::mouseMove(&p, {200, 150});
    QTest::mouseRelease(&p, Qt::LeftButton, {}, {200, 150});
    QCOMPARE(moved.count(), 1);
    QCOMPARE(moved.at(0).at(0).toString(), QStringLiteral("sq"));
    // The arguments after the id are the vertex index and the final position in video pixels,
    // while the polygon holds the same place as fractions.
    QCOMPARE(moved.at(0).at(1).toInt(), 0);
    QCOMPARE(moved.at(0).at(2).toInt(), 200);
    QCOMPARE(moved.at(0).at(3).toInt(), 150);

    // After the drop a move changes nothing.
    QTest::mouseMove(&p, {300, 300});
    QCOMPARE(square->points[0][0], 200.0 / 640);
}

void VideoPlayerTest::right_click_on_a_vertex_deletes_it()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    p.set_editable_polygons({polygon("sq", SQUARE)});
    p.set_editing_mode(true, QStringLiteral("sq"));
    QSignalSpy deleted(&p, &VideoPlayerWidget::vertex_deleted);
    // Five pixels off vertex 2 at (480, 360) on both axes, inside the radius of 10.
    QTest::mouseClick(&p, Qt::RightButton, {}, {475, 365});
    QCOMPARE(deleted.count(), 1);
    QCOMPARE(deleted.at(0).at(0).toString(), QStringLiteral("sq"));
    QCOMPARE(deleted.at(0).at(1).toInt(), 2);
    // The middle of the square is inside the polygon but on no vertex, so nothing is deleted.
    QTest::mouseClick(&p, Qt::RightButton, {}, {320, 240});
    QCOMPARE(deleted.count(), 1);
}

void VideoPlayerTest::double_click_inserts_on_edges_and_finishes_elsewhere()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    p.set_editable_polygons({polygon("sq", SQUARE)});
    p.set_editing_mode(true, QStringLiteral("sq"));
    QSignalSpy inserted(&p, &VideoPlayerWidget::vertex_inserted);
    QSignalSpy finished(&p, &VideoPlayerWidget::editing_finished);

    // The closing edge, from the last vertex back to the first.
    double_click(&p, {164, 240});
    QCOMPARE(inserted.count(), 1);
    // The index is that of the edge's first vertex, so the closing edge reports 3 and a listener
    // inserts the new point after that vertex.
    QCOMPARE(inserted.at(0).at(1).toInt(), 3);
    // The position reported is the click itself and is not moved onto the edge, which runs at x
    // 160.
    QCOMPARE(inserted.at(0).at(2).toInt(), 164);
    QCOMPARE(inserted.at(0).at(3).toInt(), 240);
    // The top edge, 8 pixels off; 9 is too far and counts as "elsewhere".
    double_click(&p, {320, 112});
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(inserted.at(1).at(1).toInt(), 0);
    QCOMPARE(finished.count(), 0);
    // Nine pixels above the edge at y 120. Just past the edge radius the same gesture means
    // "done", so the two distances mark the exact switch.
    double_click(&p, {320, 111});
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(finished.count(), 1);

    // On a vertex nothing happens; outside the picture neither.
    double_click(&p, {480, 120});
    // The vertex at (480, 120) lies on two edges at distance 0, so it has to be tested before the
    // edges or the double-click would insert a point on top of it.
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(finished.count(), 1);

    // Enter and Escape end editing too.
    QTest::keyClick(&p, Qt::Key_Return);
    QTest::keyClick(&p, Qt::Key_Escape);
    // One from the double-click and one from each key. The signals follow each other without
    // set_editing_mode being called in between, so emitting one does not leave the mode; that is
    // up to the listener.
    QCOMPARE(finished.count(), 3);
}

void VideoPlayerTest::presses_off_vertices_and_on_other_polygons_do_nothing()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    const EditablePolygonPtr edited = polygon("sq", SQUARE);
    // In the 640 x 480 frame its first vertex is at (32, 24), the place of the right click below.
    const EditablePolygonPtr other = polygon("other", {{0.05, 0.05}, {0.15, 0.05}, {0.15, 0.15}});
    p.set_editable_polygons({edited, other});
    p.set_editing_mode(true, QStringLiteral("sq"));
    QSignalSpy moved(&p, &VideoPlayerWidget::vertex_moved);
    QSignalSpy deleted(&p, &VideoPlayerWidget::vertex_deleted);
    // 11 pixels from a vertex of the edited polygon, and right on a vertex of the other one.
    QTest::mousePress(&p, Qt::LeftButton, {}, {171, 120});
    QTest::mouseMove(&p, {250, 250});
    QTest::mouseRelease(&p, Qt::LeftButton, {}, {250, 250});
    QTest::mouseClick(&p, Qt::RightButton, {}, {32, 24});
    QCOMPARE(moved.count(), 0);
    QCOMPARE(deleted.count(), 0);
    // The test shares the polygon with the widget, so even a preview that sent no signal would
    // show up here.
    QCOMPARE(edited->points, SQUARE);
}

void VideoPlayerTest::region_selection()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    p.set_roi_selection_mode(true);
    QSignalSpy started(&p, &VideoPlayerWidget::roi_selection_started);
    QSignalSpy changed(&p, &VideoPlayerWidget::roi_selection_changed);
    QSignalSpy completed(&p, &VideoPlayerWidget::roi_selection_completed);
    QSignalSpy cancelled(&p, &VideoPlayerWidget::roi_selection_cancelled);

    // 9 x 40 is too narrow to keep.
    QTest::mousePress(&p, Qt::LeftButton, {}, {100, 100});
    // The size limit is applied at the release: the move still reports a change, but no selection
    // is completed and the rectangle is dropped.
    QTest::mouseMove(&p, {109, 140});
    QTest::mouseRelease(&p, Qt::LeftButton, {}, {109, 140});
    QCOMPARE(started.count(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(completed.count(), 0);
    QVERIFY(!p.get_roi_rect());

    // Dragged up and to the left: the rectangle is normalised.
    QTest::mousePress(&p, Qt::LeftButton, {}, {300, 200});
    QTest::mouseMove(&p, {260, 170});
    QTest::mouseMove(&p, {250, 140});
    QTest::mouseRelease(&p, Qt::LeftButton, {}, {250, 140});
    // From (300, 200) to (250, 140) the result is x 250, y 140, width 50 and height 60, with no
    // negative sizes. The extra parentheses keep the macro from splitting the braced list at its
    // commas.
    QCOMPARE(changed.last(), (QList<QVariant>{250, 140, 50, 60}));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0), (QList<QVariant>{250, 140, 50, 60}));
    QCOMPARE(p.get_roi_rect(), std::optional(QRect(250, 140, 50, 60)));

    // The click is far outside the rectangle; a right click cancels wherever it lands.
    QTest::mouseClick(&p, Qt::RightButton, {}, {10, 10});
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!p.get_roi_rect());
    // A rectangle set from code takes the same way out as one drawn by mouse, so Escape both
    // reports the cancel and removes it.
    p.set_roi_rect(10, 10, 40, 40);
    QTest::keyClick(&p, Qt::Key_Escape);
    QCOMPARE(cancelled.count(), 2);
    QVERIFY(!p.get_roi_rect());
}

void VideoPlayerTest::region_mode_keeps_or_clears_the_rectangle()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    p.set_roi_selection_mode(true);
    p.set_roi_rect(10, 20, 30, 40);
    // Leaving the mode keeps the rectangle so that it stays in use afterwards, while entering it
    // again starts a new selection from nothing.
    p.set_roi_selection_mode(false);
    QCOMPARE(p.get_roi_rect(), std::optional(QRect(10, 20, 30, 40)));
    p.set_roi_selection_mode(true);
    QVERIFY(!p.get_roi_rect());
    // Set anew because entering the mode has just cleared it; the clear call would otherwise have
    // nothing to remove.
    p.set_roi_rect(10, 20, 30, 40);
    p.clear_roi_selection();
    QVERIFY(!p.get_roi_rect());
}

void VideoPlayerTest::detection_boxes_are_rescaled_from_their_scale()
{
    // The display has the size of the frame, so the factor of 3 (1920 / 640) can come only from
    // the overlay's scale, and image positions are video positions.
    VideoPlayerWidget &p = make_player({1920, 1080});
    p.display_analysis_frame(solid_frame(1920, 1080));
    p.set_detection_overlay(Json::parse(R"({"type": "detections", "scale": [640, 360],
        "items": [{"xyxy": [10, 10, 20, 20], "class_name": "person", "confidence": 0.87,
                   "class_id": 0}]})"));
    const QImage shown = p.displayed_pixmap().toImage();
    const QColor edge = blend(Qt::black, QColor(0, 255, 0), 180);
    // The box runs from (30, 30) to (60, 60).
    QVERIFY(close_to(shown.pixelColor(30, 45), edge, 10));
    // Samples at half height and half width, away from the corners. The right and bottom lines are
    // met one pixel inside 60, the inside stays unfilled, and (64, 45) is already clear of the
    // box.
    QVERIFY(close_to(shown.pixelColor(59, 45), edge, 10));
    QVERIFY(close_to(shown.pixelColor(45, 59), edge, 10));
    QVERIFY(close_to(shown.pixelColor(45, 45), Qt::black, 2));
    QVERIFY(close_to(shown.pixelColor(64, 45), Qt::black, 2));
    // Nothing where the unscaled box would be.
    QVERIFY(close_to(shown.pixelColor(10, 15), Qt::black, 2));
    QVERIFY(close_to(shown.pixelColor(20, 15), Qt::black, 2));
    // The label box sits on top of the box, in the class colour.
    const QColor label = blend(Qt::black, QColor(0, 255, 0), 160);
    QVERIFY(close_to(shown.pixelColor(31, 28), label, 10));

    p.clear_detection_overlay();
    QVERIFY(close_to(p.displayed_pixmap().toImage().pixelColor(30, 45), Qt::black, 2));
    // An overlay set hidden is not drawn.
    p.set_detection_overlay(Json::parse(R"({"type": "detections", "scale": [640, 360],
        "items": [{"xyxy": [10, 10, 20, 20]}]})"),
                            false);
    QVERIFY(close_to(p.displayed_pixmap().toImage().pixelColor(30, 45), Qt::black, 2));
}

void VideoPlayerTest::detection_colours_follow_first_appearance_of_a_class()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    // The classes come as 3, 1, 3. If colours followed the number, class 3 would not get the first
    // one; here it does, and its second box shares it.
    p.set_detection_overlay(Json::parse(R"({"type": "detections", "scale": [640, 480],
        "items": [{"xyxy": [100, 100, 200, 300], "class_id": 3},
                  {"xyxy": [300, 100, 400, 300], "class_id": 1},
                  {"xyxy": [500, 100, 600, 300], "class_id": 3}]})"));
    const QImage shown = p.displayed_pixmap().toImage();
    const QColor first = blend(Qt::black, QColor(0, 255, 0), 180);
    const QColor second = blend(Qt::black, QColor(255, 100, 0), 180);
    // Read on the left line of each box, far below the top where a label could cover it.
    QVERIFY(close_to(shown.pixelColor(100, 250), first, 10));
    QVERIFY(close_to(shown.pixelColor(300, 250), second, 10));
    QVERIFY(close_to(shown.pixelColor(500, 250), first, 10));
}

void VideoPlayerTest::detection_labels_stay_inside_the_picture_and_apart()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    // A box at the right edge, and two people side by side whose labels would cover each other
    // above their boxes.
    p.set_detection_overlay(Json::parse(R"({"type": "detections", "scale": [640, 480],
        "items": [{"xyxy": [600, 100, 639, 200], "class_name": "person", "confidence": 0.5},
                  {"xyxy": [100, 240, 200, 400], "class_name": "person", "confidence": 0.5},
                  {"xyxy": [110, 240, 210, 400], "class_name": "person", "confidence": 0.5}]})"));
    const QImage shown = p.displayed_pixmap().toImage();
    const QColor label = blend(Qt::black, QColor(0, 255, 0), 160);
    // The labels' height, from the font they are drawn in (the margin rows hold no text).
    QFont font;
    // Size and weight have to match the font of the overlay's labels. The height is measured
    // rather than written down because it varies with the fonts installed.
    font.setPointSize(9);
    font.setBold(true);
    const int h = QFontMetrics(font).height() + 2;
    // The right-hand label ends at the picture's edge and so starts left of its box.
    QVERIFY(close_to(shown.pixelColor(638, 100 - h), label, 10));
    // Column 598 is left of the box, which starts at 600, so the label has been pushed back to
    // keep it within the picture.
    QVERIFY(close_to(shown.pixelColor(598, 100 - h), label, 10));
    // The first of the pair above its box, the second inside the top of its own.
    QVERIFY(close_to(shown.pixelColor(102, 240 - h), label, 10));
    // Just under the second box's top line at 240, on the last row of a label of height h. Placed
    // above its box it would have covered the first label.
    QVERIFY(close_to(shown.pixelColor(112, 240 + h - 1), label, 10));
    // Nothing of a label under the first box's top edge outside the second label.
    QVERIFY(close_to(shown.pixelColor(105, 240 + h + 3), Qt::black, 2));
}

void VideoPlayerTest::boxes_read_on_a_fill_of_their_own_colour_data()
{
    QTest::addColumn<QString>("metadata");
    // Both draw their line along x = 100 from y = 100 to y = 160 (at the factor 2 of their
    // scale), in the green of the area shading under them.
    QTest::newRow("detection") << QStringLiteral(R"({"type": "detections", "scale": [320, 240],
        "items": [{"xyxy": [50, 50, 90, 80], "class_id": 0}]})");
    // The same rectangle in the other notation, with width and height in place of a second corner:
    // 50 + 40 = 90 and 50 + 30 = 80, as in the detection row.
    QTest::newRow("motion region") << QStringLiteral(R"({"type": "motion_regions",
        "scale": [320, 240], "regions": [{"x": 50, "y": 50, "w": 40, "h": 30}]})");
}

void VideoPlayerTest::boxes_read_on_a_fill_of_their_own_colour()
{
    QFETCH(QString, metadata);
    VideoPlayerWidget &p = make_player({640, 480});
    // A picture as green as the shading of a green area of interest.
    p.display_analysis_frame(solid_frame(640, 480, cv::Scalar(40, 200, 40)));
    p.set_detection_overlay(Json::parse(metadata.toStdString()));
    const QImage shown = p.displayed_pixmap().toImage();
    // The HSV value is the largest of the three channels, so a colour counts as dark only if red,
    // green and blue are all below 60.
    const auto dark = [](const QColor &c) { return c.value() < 60; };
    // The coloured line, with a dark edge on its outer and its inner side that sets it off the
    // green around it.
    QVERIFY(shown.pixelColor(100, 130).green() > 150);
    // Three pixels outside the line and, in the next check, two inside it. The failure message
    // prints the colour that was found.
    QVERIFY2(dark(shown.pixelColor(97, 130)), qPrintable(shown.pixelColor(97, 130).name()));
    QVERIFY2(dark(shown.pixelColor(102, 130)), qPrintable(shown.pixelColor(102, 130).name()));
    // Ten pixels out the picture is untouched, so the dark edge is a narrow rim and not a shadow
    // over the surroundings.
    QVERIFY(!dark(shown.pixelColor(90, 130)));
}

void VideoPlayerTest::motion_regions_with_and_without_caption()
{
    VideoPlayerWidget &p = make_player({640, 480});
    const QColor grey(100, 100, 100);
    // Grey rather than black, so that a dark caption box can be told from the bare picture.
    p.display_analysis_frame(solid_frame(640, 480, cv::Scalar(100, 100, 100)));
    p.set_detection_overlay(Json::parse(R"({"type": "motion_regions", "scale": [320, 240],
        "regions": [{"x": 50, "y": 50, "w": 40, "h": 30}], "pixel_count": 0, "threshold": 0})"));
    QImage shown = p.displayed_pixmap().toImage();
    // Region (100, 100) to (180, 160) after the factor 2.
    QVERIFY(close_to(shown.pixelColor(140, 130), blend(grey, QColor(0, 255, 0), 120), 6));
    // Ten pixels right of the region, so the fill ends at its border.
    QVERIFY(close_to(shown.pixelColor(190, 130), grey, 2));
    QVERIFY(close_to(shown.pixelColor(7, 7), grey, 2)); // no caption

    // No regions but counts above zero: the caption depends on the numbers alone and appears even
    // when there is nothing to outline. Its box turns grey 100 into 45.
    p.set_detection_overlay(Json::parse(R"({"type": "motion_regions", "scale": [320, 240],
        "regions": [], "pixel_count": 5120, "threshold": 2000})"));
    // The image taken earlier is a copy, so it has to be fetched again after each change.
    shown = p.displayed_pixmap().toImage();
    QVERIFY(close_to(shown.pixelColor(7, 7), blend(grey, Qt::black, 140), 6));
}

void VideoPlayerTest::malformed_metadata_draws_what_it_can()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    // Wrong types everywhere: no crash. Without a usable scale the coordinates count as
    // fractions of the picture (scale [1, 1]), so the one well-formed box spans (64, 48) to
    // (320, 240).
    p.set_detection_overlay(Json::parse(R"({"type": "detections", "scale": "big",
        "items": [7, {"xyxy": "x"}, {"xyxy": [1e300, -1e300, null]},
                  {"xyxy": [0.1, 0.1, 0.5, 0.5], "class_id": "a", "confidence": "high"}]})"));
    // The class id is a string here, and the box still gets the first colour.
    const QColor edge = blend(Qt::black, QColor(0, 255, 0), 180);
    QVERIFY(close_to(p.displayed_pixmap().toImage().pixelColor(64, 150), edge, 10));
    // An overlay of an unknown type replaces the earlier one and draws nothing, so the box from
    // before must be gone. The same goes for the array below, which is not an object at all.
    p.set_detection_overlay(Json::parse(R"({"type": "unknown"})"));
    QVERIFY(close_to(p.displayed_pixmap().toImage().pixelColor(64, 150), Qt::black, 2));
    p.set_detection_overlay(Json::parse(R"([1, 2, 3])"));
    QVERIFY(close_to(p.displayed_pixmap().toImage().pixelColor(64, 150), Qt::black, 2));
}

void VideoPlayerTest::editable_polygons_show_their_state()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    // Kept in variables of their own because a flag is changed through the shared pointer further
    // down.
    const EditablePolygonPtr red = polygon("red", SQUARE, QColor(255, 0, 0));
    const EditablePolygonPtr blue =
        polygon("blue", {{0.05, 0.05}, {0.2, 0.05}, {0.2, 0.2}}, QColor(0, 0, 255));
    const EditablePolygonPtr line = polygon("line", {{0.9, 0.9}, {0.95, 0.95}});
    p.set_editable_polygons({red, blue, line});

    QImage shown = p.displayed_pixmap().toImage();
    QVERIFY(close_to(shown.pixelColor(320, 240), blend(Qt::black, QColor(255, 0, 0), 50), 4));
    // A filled dot on each vertex of a polygon not being edited.
    QVERIFY(close_to(shown.pixelColor(160, 120), QColor(255, 0, 0), 30));
    // A polygon of two points is not drawn.
    QVERIFY(close_to(shown.pixelColor(576, 432), Qt::black, 2));

    p.set_editing_mode(true, QStringLiteral("red"));
    shown = p.displayed_pixmap().toImage();
    // The fill of the edited polygon rises from alpha 50 to 80, which on black makes red 80
    // instead of 50; the blue one keeps 50.
    QVERIFY(close_to(shown.pixelColor(320, 240), blend(Qt::black, QColor(255, 0, 0), 80), 4));
    // White handles on the edited polygon's vertices.
    QVERIFY(close_to(shown.pixelColor(160, 120), Qt::white, 4));
    QVERIFY(close_to(shown.pixelColor(480, 360), Qt::white, 4));
    QVERIFY(close_to(shown.pixelColor(100, 40), blend(Qt::black, QColor(0, 0, 255), 50), 4));

    // The dragged vertex turns yellow.
    QTest::mousePress(&p, Qt::LeftButton, {}, {160, 120});
    // Taken while the button is still down, since the yellow marks a drag in progress.
    shown = p.displayed_pixmap().toImage();
    QVERIFY(close_to(shown.pixelColor(160, 120), QColor(255, 255, 0), 4));
    // Ends the drag on the spot it began, so the vertex stays in place for the outline checks
    // below.
    QTest::mouseRelease(&p, Qt::LeftButton, {}, {160, 120});

    // A selected polygon's outline is thicker than a plain one's.
    p.set_editing_mode(false);
    // Adds up the red along 20 pixels across the left edge at x 160. Height 240 is midway between
    // its vertices, so no dot is counted, and a thicker line gives a larger sum.
    const auto outline_width = [&](int y_inside) {
        const QImage image = p.displayed_pixmap().toImage();
        int red = 0;
        for (int x = 150; x < 170; ++x)
            red += image.pixelColor(x, y_inside).red();
        return red;
    };
    const int plain = outline_width(240);
    red->selected = true;
    p.set_editable_polygons({red, blue});
    QVERIFY(outline_width(240) > plain);

    p.clear_polygons();
    QVERIFY(close_to(p.displayed_pixmap().toImage().pixelColor(320, 240), Qt::black, 2));
}

void VideoPlayerTest::polygon_being_drawn()
{
    VideoPlayerWidget &p = make_player({640, 480});
    p.display_analysis_frame(solid_frame(640, 480));
    p.set_drawing_mode(true);
    QTest::mouseClick(&p, Qt::LeftButton, {}, {100, 100});
    QTest::mouseClick(&p, Qt::LeftButton, {}, {300, 100});
    const QImage shown = p.displayed_pixmap().toImage();
    // The view is 1:1, so the clicked positions are also the places of the red dots.
    QVERIFY(close_to(shown.pixelColor(100, 100), QColor(255, 0, 0), 4));
    QVERIFY(close_to(shown.pixelColor(300, 100), QColor(255, 0, 0), 4));
    // Midway between the dots only the connecting line is visible, and ten pixels below it the
    // picture is still black: two points give a line and no fill.
    QVERIFY(close_to(shown.pixelColor(200, 100), QColor(255, 255, 0), 30));
    QVERIFY(close_to(shown.pixelColor(200, 110), Qt::black, 2));
}

void VideoPlayerTest::stored_region_darkens_the_rest()
{
    VideoPlayerWidget &p = make_player({640, 480});
    const QColor grey(100, 100, 100);
    p.display_analysis_frame(solid_frame(640, 480, cv::Scalar(100, 100, 100)));
    // The region covers x 100 to 300 and y 100 to 200.
    p.set_roi_rect(100, 100, 200, 100);
    const QImage shown = p.displayed_pixmap().toImage();
    const QColor shaded = blend(grey, Qt::black, 100);
    // One sample each above and left, to the right and below, so the shading has to surround the
    // region. It turns grey 100 into 100 * 155 / 255 = 60, while the inside keeps its colour.
    QVERIFY(close_to(shown.pixelColor(50, 50), shaded, 3));
    QVERIFY(close_to(shown.pixelColor(400, 150), shaded, 3));
    QVERIFY(close_to(shown.pixelColor(150, 250), shaded, 3));
    QVERIFY(close_to(shown.pixelColor(200, 130), grey, 2));
    // Green outline and a white corner handle.
    QVERIFY(close_to(shown.pixelColor(200, 100), QColor(0, 255, 0), 40));
    // Two pixels past the lower right corner at (300, 200): the handle reaches beyond the region
    // and must be painted over the shading.
    QVERIFY(close_to(shown.pixelColor(302, 202), Qt::white, 4));
}

// Supplies a main function with a QApplication, which widgets need. The include after it pulls in
// the generated meta-object code, required because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_MAIN(VideoPlayerTest)
#include "test_video_player.moc"
