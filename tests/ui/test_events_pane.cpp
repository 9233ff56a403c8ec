// The events pane, its notes dialog, the shared events model and the hot-frames graph, on their
// own: rows, filter, search, order, edits, the export request, and the graph's timeline, zoom,
// pan and clicks.

#include <cmath>
#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include "core/project.h"
#include "modal_driver.h"
#include "support/test_support.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"

using namespace casemire;
using casemire::ui::EventsModel;
using casemire::ui::EventsPane;
using casemire::ui::HotFramesGraph;

// QSignalSpy keeps signal arguments as QVariants, so both types must be declared as metatypes
// before value<EventPtr>() and the vector read in the export test compile. The macro has to stand
// at global scope, ahead of the anonymous namespace.
Q_DECLARE_METATYPE(casemire::EventPtr)
Q_DECLARE_METATYPE(std::vector<casemire::EventPtr>)

namespace {

// Each call returns a new shared event, so a test can keep its pointer and later check edits the
// pane made to that same object. The id and timestamp are left as Event sets them; tests that
// compare ids rely on these differing from event to event.
EventPtr make_event(std::int64_t frame, const std::string &type, double confidence = 0.5,
                    const std::string &notes = {})
{
    auto event = std::make_shared<Event>();
    event->frame = frame;
    event->type = type;
    event->confidence = confidence;
    event->notes = notes;
    return event;
}

// Reads back through event_at(), row by row, so the result is the list as shown, after filter,
// search and order, not the list passed in.
std::vector<std::int64_t> shown_frames(const EventsModel &model)
{
    std::vector<std::int64_t> frames;
    for (int row = 0; row < model.rowCount(); ++row)
        frames.push_back(model.event_at(row)->frame);
    return frames;
}

// Ids tell apart events that share a frame, which shown_frames() cannot do; the tests of order
// among equals need this.
std::vector<std::string> shown_ids(const EventsModel &model)
{
    std::vector<std::string> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.push_back(model.event_at(row)->id);
    return ids;
}

// Sends a real mouse click, so selection and modifiers go through the view's own handling. The
// pane must be sized and shown first, or the row has no useful rectangle to aim at.
void click_row(EventsPane &pane, int row, Qt::KeyboardModifiers modifiers = {})
{
    const QModelIndex index = pane.model()->index(row);
    // visualRect() is in viewport coordinates, so the row is scrolled into view before its centre
    // is used as the click point.
    pane.list()->scrollTo(index);
    QTest::mouseClick(pane.list()->viewport(), Qt::LeftButton, modifiers,
                      pane.list()->visualRect(index).center());
}

} // namespace

// Qt Test runs each private slot as a test, after initTestCase(); a slot ending in _data only
// feeds rows to the test of the same name. Tests build their own panes and graphs, so none depends
// on what another left behind.
class EventsPaneTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Registers the types at run time before any spy is created, so that signals carrying them
        // can be recorded by QSignalSpy.
        qRegisterMetaType<casemire::EventPtr>();
        qRegisterMetaType<std::vector<casemire::EventPtr>>();
    }

    // With a zero timestamp the time is the frame over the rate: 4500 / 30 is 150 s, and 151 / 2
    // is 75.5 s. A timestamp above zero is used as it stands, whether the rate is missing (3725.25
    // s is 1 h 2 min 5.25 s) or known.
    void row_texts_data()
    {
        QTest::addColumn<qint64>("frame");
        QTest::addColumn<double>("fps");
        QTest::addColumn<double>("timestamp");
        QTest::addColumn<QString>("time");
        QTest::newRow("minutes") << qint64(4500) << 30.0 << 0.0 << "0:02:30.000";
        QTest::newRow("an hour") << qint64(108000) << 30.0 << 0.0 << "1:00:00.000";
        QTest::newRow("fraction") << qint64(151) << 2.0 << 0.0 << "0:01:15.500";
        QTest::newRow("no rate takes the timestamp")
            << qint64(5) << 0.0 << 3725.25 << "1:02:05.250";
        // The picture's own time, not its number over the average rate (23.089 s).
        QTest::newRow("own time of a variable-rate picture")
            << qint64(692) << 29.97 << 23.133 << "0:00:23.133";
    }

    void row_texts()
    {
        QFETCH(qint64, frame);
        QFETCH(double, fps);
        QFETCH(double, timestamp);
        QFETCH(QString, time);
        Event event;
        event.frame = frame;
        event.timestamp = timestamp;
        event.type = "rfdetr";
        event.subtype = "person";
        event.confidence = 0.87;
        // The same confidence is written two ways: whole percent in the row, one decimal in the
        // tooltip.
        QCOMPARE(EventsModel::row_text(event, fps),
                 QStringLiteral("rfdetr (person) 87%\nFrame %1 | %2").arg(frame).arg(time));
        const QStringList tip = EventsModel::tooltip_text(event, fps).split('\n');
        QCOMPARE(tip, (QStringList{QStringLiteral("Frame: %1").arg(frame), "Time: " + time,
                                   "Type: rfdetr (person)", "Confidence: 87.0%"}));
    }

    void zero_confidence_and_marks()
    {
        // Confidence is not set, and the expected texts treat it as zero: the tooltip drops its
        // confidence line and the row its percentage.
        Event event;
        event.frame = 30;
        event.type = "motion";
        event.notes = "Van";
        event.reviewed = true;
        event.flagged = true;
        // The space after the type stays even when no percentage follows it, so the expected text
        // has it before the line break.
        QCOMPARE(EventsModel::row_text(event, 30.0),
                 QStringLiteral("motion \nFrame 30 | 0:00:01.000"));
        QCOMPARE(
            EventsModel::tooltip_text(event, 30.0),
            QStringLiteral(
                "Frame: 30\nTime: 0:00:01.000\nType: motion\nNotes: Van\n✓ Reviewed\n⚑ Flagged"));
    }

    // An event says why it fired, in its tooltip and its notes dialog, from its own metadata.
    void tooltip_and_notes_say_why_the_event_fired()
    {
        auto event = std::make_shared<Event>();
        event->frame = 40;
        event->type = "motion";
        event->confidence = 1.0;
        // The numbers agree with one another: 320 x 240 is 76800 pixels, 2458 of them is 3.2%, 500
        // is about 0.65% and shows as 0.7%, and 23808 is 31%. Change one and the related shares
        // and the expected texts must follow.
        event->metadata = Json::parse(R"({"type": "motion_regions", "scale": [320, 240],
            "pixel_count": 2458, "threshold": 500, "regions": [], "area_pixels": 76800,
            "changed_share": 0.032, "threshold_share": 0.0065,
            "lighting": {"discounted": true, "gain": 0.6, "offset": 0.0,
                         "undiscounted_pixels": 23808, "undiscounted_share": 0.31}})");
        const QStringList why = {
            "Why: 3.2% of the area changed (2458 of 76800 pixels at 320x240); threshold 0.7% "
            "(500 pixels)",
            "A frame-wide lighting change was discounted (gain x0.600, offset +0.0 grey levels); "
            "alone it would have changed 31.0% of the area"};
        const QStringList tip = EventsModel::tooltip_text(*event, 30.0).split('\n');
        // Skips the frame, time, type and confidence lines. The confidence line is there because
        // the event has confidence 1.0; at zero the reasons would start one line earlier.
        QCOMPARE(tip.mid(4), why);

        EventsPane pane;
        pane.set_events({event});
        // The notes button works on the current event, so one must be selected before the click.
        pane.select_event(*event);
        test::ModalDriver driver;
        QStringList shown;
        // The handler is queued before the click because the click opens a modal dialog, which
        // holds up this function until it is closed. The label text is copied out while the dialog
        // exists and compared afterwards.
        driver.then([&](QWidget *modal) {
            auto *dialog = qobject_cast<ui::EventNotesDialog *>(modal);
            QVERIFY(dialog);
            auto *label = dialog->findChild<QLabel *>(QStringLiteral("event_reasons"));
            QVERIFY(label);
            shown = label->text().split('\n');
            dialog->reject();
        });
        pane.notes_button()->click();
        QVERIFY(driver.done());
        QCOMPARE(shown, why);
    }

    void detections_label_and_find_the_event()
    {
        EventPtr found = make_event(40, "rfdetr", 0.64);
        // Two persons and a car, with the car first. The label names each class once, with its
        // best confidence, highest first: person 64% (not 52%), then car 41%.
        found->metadata = Json::parse(R"({"type": "detections", "scale": [320, 240], "items": [
            {"xyxy": [1, 1, 5, 5], "class_name": "car", "confidence": 0.41},
            {"xyxy": [9, 9, 20, 30], "class_name": "person", "confidence": 0.64},
            {"xyxy": [30, 9, 40, 30], "class_name": "person", "confidence": 0.52}]})");
        // Motion metadata without detected items adds no labels, so this row falls back to the
        // type alone.
        EventPtr moved = make_event(80, "motion", 0.0);
        moved->metadata = Json::parse(R"({"type": "motion_regions", "regions": []})");
        QCOMPARE(EventsModel::row_text(*found, 30.0),
                 QStringLiteral("person 64%, car 41%\nFrame 40 | 0:00:01.333"));
        QVERIFY(EventsModel::tooltip_text(*found, 30.0)
                    .contains(QStringLiteral("Found: person 64%, car 41%")));
        QCOMPARE(EventsModel::row_text(*moved, 30.0),
                 QStringLiteral("motion \nFrame 80 | 0:00:02.667"));

        EventsPane pane;
        pane.set_events({found, moved});
        // The word is in neither the type nor the notes, so a match shows that the search also
        // covers the detected class names. "CAR" then shows that case is ignored.
        pane.search_field()->setText("person");
        QCOMPARE(shown_frames(*pane.model()), (std::vector<std::int64_t>{40}));
        pane.search_field()->setText("CAR");
        QCOMPARE(shown_frames(*pane.model()), (std::vector<std::int64_t>{40}));
        pane.search_field()->setText("truck");
        QCOMPARE(pane.model()->rowCount(), 0);
        pane.search_field()->clear();
        // The type filter still goes by the analytic.
        pane.type_filter()->setCurrentIndex(3); // Objects
        QCOMPARE(shown_frames(*pane.model()), (std::vector<std::int64_t>{40}));
    }

    void filter_search_and_statistics()
    {
        // Indices 0, 1, 5 and 6 become motion and the other six rfdetr. Event 9 is then retyped,
        // which leaves four motion, five rfdetr and one adaptivemog, the counts expected below.
        EventsPane pane;
        std::vector<EventPtr> events;
        for (int i = 0; i < 10; ++i)
            events.push_back(make_event(i * 10, i % 5 < 2 ? "motion" : "rfdetr"));
        events[9]->type = "adaptivemog";
        events[2]->notes = "Red VAN by the gate";
        pane.set_events(events);
        QCOMPARE(pane.statistics_label()->text(), QStringLiteral("10 events"));

        pane.type_filter()->setCurrentIndex(1); // Motion
        QCOMPARE(pane.model()->rowCount(), 4);
        QCOMPARE(pane.statistics_label()->text(), QStringLiteral("4/10 events"));
        // "adaptivemog" is not "adaptive".
        pane.type_filter()->setCurrentIndex(2);
        QCOMPARE(pane.model()->rowCount(), 0);
        pane.type_filter()->setCurrentIndex(0);
        QCOMPARE(pane.model()->rowCount(), 10);

        // Case is ignored in both directions: "van" finds "Red VAN" in the notes of frame 20, and
        // "MOG" finds the type adaptivemog at frame 90.
        pane.search_field()->setText("van");
        QCOMPARE(shown_frames(*pane.model()), (std::vector<std::int64_t>{20}));
        pane.search_field()->setText("MOG");
        QCOMPARE(shown_frames(*pane.model()), (std::vector<std::int64_t>{90}));
        pane.search_field()->clear();

        // The marks are set on the events directly, not through the pane, so the list is handed
        // over again before the totals are read.
        events[0]->flagged = true;
        events[1]->reviewed = true;
        events[3]->reviewed = true;
        pane.set_events(events);
        pane.type_filter()->setCurrentIndex(3); // Objects
        // The first number counts the rows shown, but the marks are counted over the whole list:
        // the flagged event 0 and the reviewed event 1 are motion, which the Objects filter hides.
        QCOMPARE(pane.statistics_label()->text(),
                 QStringLiteral("5/10 events | 1 flagged | 2 reviewed"));
    }

    void sort_keeps_arrival_order_among_equals()
    {
        EventsPane pane;
        // Events 1 and 3 are equal in frame, type and confidence, so only arrival order can
        // separate them. Events 0 and 2 share a frame but differ in type and confidence.
        std::vector<EventPtr> events{make_event(50, "rfdetr", 0.9), make_event(10, "motion", 0.2),
                                     make_event(50, "motion", 0.7), make_event(10, "motion", 0.2),
                                     make_event(30, "adaptive", 0.5)};
        pane.set_events(events);
        // The order before any choice is by frame, ascending: 10, 10, 30, 50, 50, with equal
        // frames in order of arrival.
        QCOMPARE(shown_ids(*pane.model()),
                 (std::vector<std::string>{events[1]->id, events[3]->id, events[4]->id,
                                           events[0]->id, events[2]->id}));
        pane.sort_choice()->setCurrentIndex(3); // Type
        // Within a type the frame decides before arrival does: event 2 arrived before event 3 but
        // follows it, since its frame is 50 and not 10.
        QCOMPARE(shown_ids(*pane.model()),
                 (std::vector<std::string>{events[4]->id, events[1]->id, events[3]->id,
                                           events[2]->id, events[0]->id}));
        // Descending order is not the ascending list read backwards, for that would put event 3
        // ahead of event 1.
        pane.sort_order_button()->click();
        QCOMPARE(pane.sort_order_button()->text(), QStringLiteral("↓"));
        // Reversed types and frames; the two equal motion events at frame 10 keep their order.
        QCOMPARE(shown_ids(*pane.model()),
                 (std::vector<std::string>{events[0]->id, events[2]->id, events[1]->id,
                                           events[3]->id, events[4]->id}));
        pane.sort_choice()->setCurrentIndex(2); // Confidence, descending
        QCOMPARE(shown_frames(*pane.model()), (std::vector<std::int64_t>{50, 50, 30, 10, 10}));
    }

    void events_arriving_one_by_one_land_where_a_rebuild_puts_them()
    {
        EventsPane pane;
        // Order and search are set before the first event arrives, so each add_event() has to find
        // the right row in a descending, filtered list.
        pane.sort_choice()->setCurrentIndex(2);
        pane.sort_order_button()->click();
        pane.search_field()->setText("o"); // motion events only
        std::vector<EventPtr> all;
        for (int i = 0; i < 200; ++i) {
            // Confidence takes only seven values and frames repeat after 101 events, so many rows
            // tie on the sort key and an insertion that breaks ties differently from a full sort
            // would show.
            EventPtr event =
                make_event((i * 37) % 101, i % 3 ? "motion" : "rfdetr", ((i * 13) % 7) / 7.0);
            all.push_back(event);
            pane.add_event(event);
        }
        // Taken before set_events(), which rebuilds the same model and would overwrite the order
        // being compared.
        const std::vector<std::string> incremental = shown_ids(*pane.model());
        pane.set_events(all);
        QCOMPARE(shown_ids(*pane.model()), incremental);
        // Of 200 events, the 67 whose index divides by three are rfdetr and have no "o" in them;
        // 133 motion events remain. The count also guards against two empty lists comparing equal.
        QCOMPARE(static_cast<int>(incremental.size()), 133);
    }

    void thumbnails_load_when_present()
    {
        test::TempDir dir;
        const QString path = QString::fromStdString((dir / "thumb.png").string());
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(Qt::blue);
        // The file has to be on disk before the model is asked for its icon.
        QVERIFY(image.save(path));
        EventPtr with = make_event(1, "motion");
        with->thumbnail = path.toStdString();
        EventPtr gone = make_event(2, "motion");
        gone->thumbnail = (dir / "deleted.png").string();
        EventsModel model;
        model.set_events({with, gone});
        const QPixmap icon = model.data(model.index(0), Qt::DecorationRole).value<QPixmap>();
        // 320 x 240 is scaled down to 60 x 45, keeping its 4:3 shape.
        QCOMPARE(icon.size(), QSize(60, 45));
        // A thumbnail path whose file is missing gives an invalid QVariant, not an empty pixmap,
        // so a view has no decoration to draw.
        QVERIFY(!model.data(model.index(1), Qt::DecorationRole).isValid());
    }

    void flag_reviewed_and_notes_edit_the_current_event()
    {
        EventsPane pane;
        pane.resize(400, 600);
        pane.show();
        std::vector<EventPtr> events{make_event(10, "motion"), make_event(20, "motion"),
                                     make_event(30, "motion")};
        pane.set_events(events);
        QSignalSpy modified(&pane, &EventsPane::event_modified);
        QSignalSpy selected(&pane, &EventsPane::event_selected);

        click_row(pane, 0);
        click_row(pane, 2, Qt::ShiftModifier); // three selected, the third current
        // One signal for each click, not for each row: the Shift click adds two rows to the
        // selection but reports just the new current event.
        QCOMPARE(selected.count(), 2);
        QCOMPARE(selected.last().at(0).value<EventPtr>(), events[2]);
        // Flag and reviewed act on the current event alone, even with three rows selected.
        pane.flag_button()->click();
        QVERIFY(events[2]->flagged);
        QVERIFY(!events[0]->flagged && !events[1]->flagged);
        QCOMPARE(modified.count(), 1);
        QCOMPARE(
            pane.model()->data(pane.model()->index(2), Qt::BackgroundRole).value<QBrush>().color(),
            QColor(100, 0, 0));
        pane.reviewed_button()->click();
        QVERIFY(events[2]->reviewed);
        QCOMPARE(pane.statistics_label()->text(),
                 QStringLiteral("3 events | 1 flagged | 1 reviewed"));

        {
            // Each driver lives in its own block, so the first is gone before the next one is set
            // up for the second dialog.
            test::ModalDriver driver;
            driver.then([](QWidget *modal) {
                auto *dialog = qobject_cast<ui::EventNotesDialog *>(modal);
                QVERIFY(dialog);
                QCOMPARE(dialog->windowTitle(), QStringLiteral("Event Notes"));
                // The dialog opens with the event's present state, here the flag set by the button
                // above.
                QVERIFY(dialog->flagged_box()->isChecked());
                dialog->notes_field()->setPlainText("Driver seen");
                dialog->flagged_box()->setChecked(false);
                dialog->accept();
            });
            pane.notes_button()->click();
            QVERIFY(driver.done());
        }
        QCOMPARE(events[2]->notes, std::string("Driver seen"));
        QVERIFY(!events[2]->flagged);
        QVERIFY(events[2]->reviewed);
        // Flag button, reviewed button and accepted dialog make three. The dialog changed both
        // notes and flag but counts once.
        QCOMPARE(modified.count(), 3);
        // The reviewed row reads grey.
        QCOMPARE(
            pane.model()->data(pane.model()->index(2), Qt::ForegroundRole).value<QBrush>().color(),
            QColor(Qt::gray));

        {
            test::ModalDriver driver;
            driver.then([](QWidget *modal) {
                auto *dialog = qobject_cast<ui::EventNotesDialog *>(modal);
                QVERIFY(dialog);
                dialog->notes_field()->setPlainText("discarded");
                // Rejecting drops the typed text: the notes keep their earlier value and no
                // further modification is signalled.
                dialog->reject();
            });
            pane.notes_button()->click();
            QVERIFY(driver.done());
        }
        QCOMPARE(events[2]->notes, std::string("Driver seen"));
        QCOMPARE(modified.count(), 3);
    }

    void export_request_carries_the_selection_in_list_order()
    {
        EventsPane pane;
        pane.resize(400, 600);
        pane.show();
        std::vector<EventPtr> events{make_event(30, "motion"), make_event(10, "motion"),
                                     make_event(20, "motion")};
        pane.set_events(events);
        QSignalSpy requested(&pane, &EventsPane::export_requested);
        // With nothing selected, the button sends no request at all rather than an empty one.
        pane.export_button()->click();
        QCOMPARE(requested.count(), 0);

        // Sorted by frame, the rows are events 1, 2 and 0. Row 2 is clicked before row 0, so click
        // order and list order differ, and the request must follow the list: frame 10, then frame
        // 30.
        click_row(pane, 2);
        click_row(pane, 0, Qt::ControlModifier);
        // By default a clip keeps the footage's own timing, and the pane says what a rate does.
        QCOMPARE(pane.clip_fps()->value(), 0);
        QCOMPARE(pane.clip_fps()->text(), QStringLiteral("Source"));
        QCOMPARE(
            pane.clip_rate_note()->text(),
            QStringLiteral("Clip timing: every picture of the footage, each at its own time."));
        pane.set_fps(10.0);
        // A clip rate below the footage's 10 thins the pictures and the note says so; 12 is above
        // it, so the note goes back to every picture.
        pane.clip_fps()->setValue(6);
        QCOMPARE(pane.clip_rate_note()->text(),
                 QStringLiteral("Clip timing: about 6 pictures a second of the footage's 10, each "
                                "at its own time; the clip plays at the footage's speed."));
        pane.clip_fps()->setValue(12);
        QVERIFY(pane.clip_rate_note()->text().startsWith("Clip timing: every picture"));
        pane.pre_seconds()->setValue(2.5);
        pane.clip_fps()->setValue(10);
        pane.export_button()->click();
        QCOMPARE(requested.count(), 1);
        const auto chosen = requested.at(0).at(0).value<std::vector<EventPtr>>();
        QCOMPARE(chosen, (std::vector<EventPtr>{events[1], events[0]}));
        QCOMPARE(requested.at(0).at(1).toDouble(), 2.5);
        // This value is not set anywhere in the test, so 4.0 is the pane's default. The arguments
        // around it are the 2.5 lead-in and the clip rate of 10 set above.
        QCOMPARE(requested.at(0).at(2).toDouble(), 4.0);
        QCOMPARE(requested.at(0).at(3).toDouble(), 10.0);
        QVERIFY(!pane.burn_in_overlays_enabled());
        QVERIFY(!pane.show_detections_enabled());
    }

    void display_rate()
    {
        EventsPane pane;
        // Given a length and a frame count, the display rate comes from them: 300 frames over 10 s
        // is 30, not the stated 25. Without them the stated rate holds, and a rate of zero falls
        // back to 30.
        pane.set_fps(25.0, 10.0, 300);
        QCOMPARE(pane.display_fps(), 30.0);
        pane.set_fps(25.0);
        QCOMPARE(pane.display_fps(), 25.0);
        pane.set_fps(0.0);
        QCOMPARE(pane.display_fps(), 30.0);
    }

    // ---- The graph ---------------------------------------------------------------------------

    void graph_without_video_ignores_the_mouse()
    {
        HotFramesGraph graph;
        graph.resize(500, 50);
        graph.show();
        QSignalSpy clicked(&graph, &HotFramesGraph::frame_clicked);
        QTest::mouseClick(&graph, Qt::LeftButton, {}, QPoint(100, 20));
        // The wheel event is built by hand with 120 units of angle, one notch of an ordinary
        // wheel. sendEvent() delivers it at once and does not take ownership, so a local object
        // will do.
        QWheelEvent wheel(QPointF(100, 20), graph.mapToGlobal(QPointF(100, 20)), {}, {0, 120},
                          Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&graph, &wheel);
        QCOMPARE(clicked.count(), 0);
        QCOMPARE(graph.zoom_level(), 1.0);
        QCOMPARE(graph.visible_frame_range(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    }

    void graph_click_seeks_on_press_and_release()
    {
        HotFramesGraph graph;
        graph.resize(500, 50);
        graph.show();
        graph.set_events({}, 100.0, 30.0, 3000);
        QSignalSpy clicked(&graph, &HotFramesGraph::frame_clicked);
        // Unzoomed, 500 pixels span 3000 frames, six to a pixel: x 100 is frame 600 and x 250 is
        // frame 1500. Press and release each seek, so a drag gives two signals.
        QTest::mousePress(&graph, Qt::LeftButton, {}, QPoint(100, 20));
        QTest::mouseRelease(&graph, Qt::LeftButton, {}, QPoint(250, 20));
        QCOMPARE(clicked.count(), 2);
        QCOMPARE(clicked.at(0).at(0).toInt(), 600);
        QCOMPARE(clicked.at(1).at(0).toInt(), 1500);
    }

    void graph_zoomed_click_pans_and_double_click_resets()
    {
        HotFramesGraph graph;
        graph.resize(500, 50);
        graph.show();
        graph.set_events({}, 100.0, 30.0, 3000);
        // Each step multiplies the zoom by 1.5, so two make 2.25. Only the first names a frame to
        // centre on.
        graph.zoom_in(1500);
        graph.zoom_in();
        QCOMPARE(graph.zoom_level(), 2.25);
        const double offset = graph.pan_offset();
        QSignalSpy clicked(&graph, &HotFramesGraph::frame_clicked);
        QTest::mousePress(&graph, Qt::LeftButton, {}, QPoint(300, 20));
        QTest::mouseMove(&graph, QPoint(200, 20));
        QTest::mouseRelease(&graph, Qt::LeftButton, {}, QPoint(200, 20));
        // Once zoomed in, press and release pan instead of seeking, so no frame is reported.
        QCOMPARE(clicked.count(), 0);
        // The pan offset is a fraction of the whole timeline. Dragging 100 of 500 pixels to the
        // left moves it forward by 0.2 of the visible part, which at zoom 2.25 is about 0.089 of
        // the timeline.
        QVERIFY(std::abs(graph.pan_offset() - (offset + (100.0 / 500.0) / 2.25)) < 1e-9);
        QTest::mouseDClick(&graph, Qt::LeftButton, {}, QPoint(200, 20));
        QCOMPARE(graph.zoom_level(), 1.0);
        QCOMPARE(graph.pan_offset(), 0.0);
    }

    void graph_wheel_zooms_around_the_pointer_within_limits()
    {
        HotFramesGraph graph;
        graph.resize(500, 50);
        graph.show();
        graph.set_events({}, 100.0, 30.0, 3000);
        const auto wheel = [&](int x, int delta) {
            QWheelEvent event(QPointF(x, 20), graph.mapToGlobal(QPointF(x, 20)), {}, {0, delta},
                              Qt::NoButton, {}, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&graph, &event);
        };
        wheel(250, 120);
        // The frame under the pointer becomes the middle of the visible part.
        const auto [first, last] = graph.visible_frame_range();
        // The range is in whole frames, so its middle may be off by up to one frame.
        QVERIFY(std::abs((first + last) / 2.0 - 1500.0) <= 1.0);
        // Starts at 1 because one notch was sent above; ten in all give 1.25 to the tenth, about
        // 9.3.
        for (int i = 1; i < 10; ++i)
            wheel(250, 120);
        QVERIFY(std::abs(graph.zoom_level() - std::pow(1.25, 10)) < 1e-9);
        // Thirty notches would reach about 800 without a limit, so this must stop at 100. The
        // forty notches back would likewise go far below 1, where the whole timeline is already
        // visible.
        for (int i = 0; i < 20; ++i)
            wheel(250, 120);
        QCOMPARE(graph.zoom_level(), 100.0);
        for (int i = 0; i < 40; ++i)
            wheel(250, -120);
        QCOMPARE(graph.zoom_level(), 1.0);
        // A trackpad sends a notch as many small steps: together they zoom as one notch does.
        for (int i = 0; i < 8; ++i)
            wheel(250, 15);
        QVERIFY(std::abs(graph.zoom_level() - 1.25) < 1e-9);
    }

    void graph_places_events_at_their_pictures_and_fits_them()
    {
        HotFramesGraph graph;
        // A picture of the slow part of a variable-rate file: its time at the average rate
        // would put the marker at picture 300.
        EventPtr timed = make_event(250, "motion");
        timed->timestamp = 12.0;
        // 3000 frames in 120 s average 25 a second, so 12 s would fall on frame 300; the event's
        // own frame number must win over its timestamp.
        graph.set_events({timed}, 120.0, 30.0, 3000);
        QCOMPARE(graph.event_position(*timed), std::int64_t(250));
        graph.add_event_marker(700, "motion");
        QCOMPARE(graph.event_position(*graph.events().back()), std::int64_t(700));

        std::vector<EventPtr> same;
        for (int i = 0; i < 3; ++i)
            same.push_back(make_event(500, "motion"));
        // Three events on one frame have no span to fit. The zoom settles at 50, which shows 10000
        // / 50 = 200 frames, centred on 500. The zero duration shows that the fit does not need
        // one.
        graph.set_events(same, 0.0, 30.0, 10000);
        graph.zoom_to_fit_events();
        QCOMPARE(graph.zoom_level(), 50.0);
        QCOMPARE(graph.visible_frame_range(), (std::pair<std::int64_t, std::int64_t>{400, 600}));
    }

    void graph_paints_shading_events_and_position()
    {
        HotFramesGraph graph;
        graph.resize(400, 50);
        // At 400 pixels for 1000 frames, frame 500 falls on x 200, the event at 250 on x 100 and
        // the playback position at 750 on x 300. The shading is sampled at x 50 and 350, clear of
        // both lines.
        graph.set_total_frames(1000, 25.0);
        graph.set_processed_frame(500);
        graph.add_event_marker(250);
        graph.set_current_frame(750);
        const QImage image = graph.grab().toImage();
        QCOMPARE(image.pixelColor(50, 25), QColor(50, 50, 50));  // analysed
        QCOMPARE(image.pixelColor(350, 25), QColor(30, 30, 30)); // not yet
        // In the light theme the strip is light too, the analysed part still set apart.
        graph.set_theme(QStringLiteral("light"));
        const QImage light = graph.grab().toImage();
        QVERIFY(light.pixelColor(350, 25).lightness() > 200);
        QVERIFY(light.pixelColor(50, 25) != light.pixelColor(350, 25));
        QVERIFY(light.pixelColor(50, 25).lightness() > 150);
        // These two read the first grab, taken before the theme changed, so they check the dark
        // colours.
        QCOMPARE(image.pixelColor(100, 25), QColor(200, 50, 50));   // the event line
        QCOMPARE(image.pixelColor(300, 10), QColor(180, 180, 180)); // the playback line
    }

    void pane_and_graph_share_one_list()
    {
        EventsPane pane;
        HotFramesGraph graph;
        // From here the graph reads the pane's model, so an event added through the pane shows up
        // in the graph without a call to it.
        graph.set_model(pane.model());
        std::vector<EventPtr> events{make_event(5, "motion")};
        pane.set_events(events);
        // Setting the same list through the graph replaces the shared contents rather than adding
        // to them: one event here and one added below make two, not three.
        graph.set_events(events, 10.0, 30.0, 300);
        pane.add_event(make_event(6, "motion"));
        QCOMPARE(graph.events().size(), size_t(2));
        QCOMPARE(pane.model()->rowCount(), 2);
        // Clearing the timeline resets the graph's frame count but leaves the shared events alone,
        // so the pane keeps its rows.
        graph.clear_timeline();
        QCOMPARE(pane.model()->rowCount(), 2);
        QCOMPARE(graph.total_frames(), std::int64_t(0));
    }
};

// Supplies main() with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(EventsPaneTest)
#include "test_events_pane.moc"
