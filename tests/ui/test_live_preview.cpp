// The live preview of a run: the newest waiting picture wins unless the waiting one is an event's
// own, an event's detections are drawn over its own picture and never over another one, and
// pictures are paced.

#include <QtTest>

#include "ui/live_preview.h"

using casemire::Json;
using casemire::ui::LivePreview;

Q_DECLARE_METATYPE(std::vector<int>)

namespace {

cv::Mat picture(int number)
{
    return cv::Mat(4, 4, CV_8UC3, cv::Scalar(number % 256, 0, 0));
}

Json boxes(int id)
{
    return Json{{"type", "detections"},
                {"scale", {640, 360}},
                {"items", Json::array({Json{{"xyxy", {id, id, id + 10, id + 10}}}})}};
}

} // namespace

class LivePreviewTest : public QObject
{
    Q_OBJECT

private slots:
    void detections_go_with_their_pictures_data();
    void detections_go_with_their_pictures();
    void the_newest_waiting_picture_is_shown();
    void pictures_are_paced_data();
    void pictures_are_paced();
};

void LivePreviewTest::detections_go_with_their_pictures_data()
{
    QTest::addColumn<int>("event_frame");
    // Previews shown one after the other, and for each the event whose boxes it carries
    // (-1: none).
    QTest::addColumn<std::vector<int>>("previews");
    QTest::addColumn<std::vector<int>>("drawn");
    QTest::newRow("on the event's own picture only")
        << 30 << std::vector<int>{20, 30, 31, 40} << std::vector<int>{-1, 30, -1, -1};
    QTest::newRow("event between two previews, then its own picture")
        << 33 << std::vector<int>{30, 33, 40} << std::vector<int>{-1, 33, -1};
    QTest::newRow("never on the pictures just before or after it")
        << 33 << std::vector<int>{32, 34} << std::vector<int>{-1, -1};
    QTest::newRow("an older picture arriving late never shows them")
        << 50 << std::vector<int>{50, 45} << std::vector<int>{50, -1};
}

void LivePreviewTest::detections_go_with_their_pictures()
{
    QFETCH(int, event_frame);
    QFETCH(std::vector<int>, previews);
    QFETCH(std::vector<int>, drawn);
    LivePreview preview;
    preview.event_found(event_frame, boxes(event_frame));
    for (std::size_t i = 0; i < previews.size(); ++i) {
        preview.offer(picture(previews[i]), previews[i]);
        const auto shown = preview.take();
        QVERIFY(shown);
        QCOMPARE(shown->number, std::int64_t(previews[i]));
        QCOMPARE(shown->frame.at<cv::Vec3b>(0, 0)[0], uchar(previews[i] % 256));
        const Json expected = drawn[i] < 0 ? Json::object() : boxes(drawn[i]);
        QVERIFY2(shown->detections == expected, qPrintable(QString::number(previews[i])));
        QCOMPARE(preview.shown_number(), std::int64_t(previews[i]));
    }
}

void LivePreviewTest::the_newest_waiting_picture_is_shown()
{
    LivePreview preview;
    QVERIFY(!preview.take());
    preview.offer(picture(10), 10);
    preview.offer(picture(20), 20);
    QVERIFY(preview.has_waiting());
    QCOMPARE(preview.dropped_count(), std::int64_t(1));
    QCOMPARE(preview.take()->number, std::int64_t(20));
    QVERIFY(!preview.take());
    QCOMPARE(preview.shown_count(), std::int64_t(1));

    // Each event keeps its own detections; one without detections has none to draw.
    preview.event_found(25, boxes(25));
    preview.event_found(28, boxes(28));
    preview.event_found(29, Json::object());
    // An event's picture is not dropped for a later one without detections...
    preview.offer(picture(25), 25);
    preview.offer(picture(26), 26);
    QCOMPARE(preview.dropped_count(), std::int64_t(2));
    QVERIFY(preview.take()->detections == boxes(25));
    // ...but for a later event's picture, whose boxes are then drawn.
    preview.event_found(40, boxes(40));
    preview.offer(picture(28), 28);
    preview.offer(picture(40), 40);
    const auto later = preview.take();
    QCOMPARE(later->number, std::int64_t(40));
    QVERIFY(later->detections == boxes(40));
    preview.offer(picture(29), 29);
    QVERIFY(preview.take()->detections == Json::object());

    // A reset (a new run) forgets both the waiting picture and the detections.
    preview.event_found(50, boxes(50));
    preview.offer(picture(31), 31);
    preview.reset();
    QVERIFY(!preview.has_waiting());
    QCOMPARE(preview.shown_number(), std::int64_t(-1));
    preview.offer(picture(50), 50);
    QVERIFY(preview.take()->detections == Json::object());
}

void LivePreviewTest::pictures_are_paced_data()
{
    QTest::addColumn<int>("since_last_ms");
    QTest::addColumn<int>("delay_ms");
    QTest::newRow("none shown yet") << -1 << 0;
    QTest::newRow("just shown") << 0 << LivePreview::MIN_INTERVAL_MS;
    QTest::newRow("part of the interval") << 15 << LivePreview::MIN_INTERVAL_MS - 15;
    QTest::newRow("a whole interval") << LivePreview::MIN_INTERVAL_MS << 0;
    QTest::newRow("long ago") << 5000 << 0;
}

void LivePreviewTest::pictures_are_paced()
{
    QFETCH(int, since_last_ms);
    QFETCH(int, delay_ms);
    QCOMPARE(LivePreview::delay_ms(since_last_ms), delay_ms);
}

QTEST_GUILESS_MAIN(LivePreviewTest)
#include "test_live_preview.moc"
