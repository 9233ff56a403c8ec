// The "Areas of Interest" pane: drawing and finishing polygons, the colour cycle, vertex edits,
// and the list with its buttons, modes, rename and delete (dialogs answered by a ModalDriver).

#include <algorithm>
#include <cmath>
#include <vector>

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "core/project.h"
#include "modal_driver.h"
#include "ui/polygon_editor.h"

using casemire::Polygon;
using casemire::test::ModalDriver;
using casemire::ui::EditablePolygon;
using casemire::ui::POLYGON_COLORS;
using casemire::ui::PolygonEditor;
using casemire::ui::PolygonListPane;
using Points = std::vector<std::array<double, 2>>;

namespace {

// Sets just the name and the points. The id is left to what Polygon gives itself, so tests that
// address a polygon read its id back from the editor.
Polygon make_polygon(const std::string &name, Points points)
{
    Polygon p;
    p.name = name;
    p.points = std::move(points);
    return p;
}

// Corners as fractions of the picture, going round from the top left. The edge from vertex 3 back
// to vertex 0 runs along x = 0.1 and has no pair of its own in the list, which the insertion test
// relies on.
const Points QUAD{{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}};

// Draws a polygon through the editor's own operations, as the window forwards the clicks.
bool draw(PolygonEditor &editor, const std::vector<QPoint> &clicks)
{
    editor.start_add_polygon();
    for (const QPoint &p : clicks)
        editor.add_point(p.x(), p.y());
    // True when a polygon was made. It is false when too few points were kept, or when drawing
    // could not start at all, as after clear().
    return editor.finish_polygon();
}

// Pixel clicks meant for a 400 x 200 frame: 100/400 = 0.25, 50/200 = 0.25, 300/400 = 0.75, 200/400
// = 0.5, 150/200 = 0.75. These fractions are exact in binary, so the tests can compare them with
// ==.
const std::vector<QPoint> TRIANGLE{{100, 50}, {300, 50}, {200, 150}};

} // namespace

// Qt Test runs the private slots one by one, and a slot named like another plus _data supplies the
// rows for it. The tests build their own PolygonEditor, act through its methods or the widgets of
// its list pane, and then compare the signals caught by a QSignalSpy with the state the editor
// reports. A spy counts from the moment it is made, so where it stands in a test decides which
// emissions are in its count. Dialogs block the click that opens them, so a ModalDriver has to be
// given its answers first.
class PolygonEditorTest : public QObject
{
    Q_OBJECT

private slots:
    void editable_polygon_conversions();
    void drawing_makes_a_named_coloured_selected_polygon();
    void points_before_a_frame_size_are_dropped();
    void two_points_cancel_the_drawing();
    void colours_cycle_and_restart();
    void rows_read_on_either_theme_data();
    void rows_read_on_either_theme();
    void names_are_not_kept_unique();
    void vertex_moves_and_drags_outside_the_picture();
    void deleting_vertices_stops_at_a_triangle();
    void inserting_after_the_last_vertex_goes_on_the_closing_edge();
    void vertex_edits_need_a_frame_size_and_a_valid_target();
    void editing_mode_through_the_list();
    void adding_while_editing_ends_the_editing();
    void list_pane_modes_data();
    void list_pane_modes();
    void selection_marks_the_polygon();
    void rename_through_the_dialog();
    void rename_to_blank_changes_nothing();
    void delete_asks_first();
    void clear_and_set_polygons_emit_no_changes();
    void clear_ends_a_mode_it_was_in();
    void shared_objects_show_outside_edits();
};

void PolygonEditorTest::editable_polygon_conversions()
{
    Polygon stored = make_polygon("Door", {{0.25, 0.5}, {0.999, 0.0}, {1.0, 1.0}});
    const EditablePolygon e = EditablePolygon::from_polygon_data(stored, QColor(255, 0, 255));
    QCOMPARE(e.id, stored.id);
    QCOMPARE(e.color, QColor(255, 0, 255));
    QVERIFY(!e.selected);
    // A fraction of 1.0 gives the full size, 640 and 480, which is one past the last pixel. The
    // conversion does not pull it back inside.
    const std::vector<QPoint> abs = e.get_absolute_points(640, 480);
    // Truncated, not rounded: 0.999 x 640 = 639.36 -> 639.
    QCOMPARE(abs, (std::vector<QPoint>{{160, 240}, {639, 0}, {640, 480}}));
    const Polygon back = e.to_polygon_data();
    QCOMPARE(back.id, stored.id);
    QCOMPARE(back.name, std::string("Door"));
    // Exact equality shows that the way back uses the kept fractions and not the pixels: 639/640
    // would give 0.9984 in place of 0.999.
    QVERIFY(back.points == stored.points);
    QCOMPARE(EditablePolygon{}.color, QColor(0, 255, 0));
}

void PolygonEditorTest::drawing_makes_a_named_coloured_selected_polygon()
{
    PolygonEditor editor;
    editor.set_frame_size(400, 200);
    // Both spies are connected before drawing starts, so the first drawing signal is in the count.
    QSignalSpy drawing(&editor, &PolygonEditor::drawing_mode_changed);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);

    editor.start_add_polygon();
    QVERIFY(editor.is_drawing());
    QCOMPARE(drawing.count(), 1);
    QCOMPARE(drawing.at(0).at(0).toBool(), true);
    for (const QPoint &p : TRIANGLE)
        editor.add_point(p.x(), p.y());
    // The editor turns clicks into fractions as they arrive, so a drawing in progress is already
    // independent of the frame size.
    QVERIFY(editor.get_current_drawing_points() ==
            (Points{{0.25, 0.25}, {0.75, 0.25}, {0.5, 0.75}}));

    QVERIFY(editor.finish_polygon());
    QVERIFY(!editor.is_drawing());
    QCOMPARE(drawing.count(), 2);
    QCOMPARE(drawing.at(1).at(0).toBool(), false);
    QCOMPARE(changed.count(), 1);
    // The signal carries the whole list, not just the new polygon. A payload of another type would
    // come out of value() as an empty vector, so the size is checked before the first element is
    // read.
    const auto published = changed.at(0).at(0).value<std::vector<Polygon>>();
    QCOMPARE(published.size(), std::size_t(1));
    QCOMPARE(published[0].name, std::string("Area 1"));
    QVERIFY(published[0].points == (Points{{0.25, 0.25}, {0.75, 0.25}, {0.5, 0.75}}));
    QVERIFY(editor.get_current_drawing_points().empty());

    const auto polygons = editor.get_editable_polygons();
    QCOMPARE(polygons[0]->color, POLYGON_COLORS[0]);
    // The new row is current, which selects the polygon.
    QVERIFY(polygons[0]->selected);
    // The id reported as selected has to agree with the flag on the polygon itself, since the two
    // are read in different ways.
    QCOMPARE(editor.selected_polygon_id(), std::optional<std::string>(polygons[0]->id));
    QListWidget *list = editor.list_pane()->list();
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->currentRow(), 0);
    // The row text is a symbol, a space and the name, so it cannot be compared directly with the
    // polygon's name.
    QCOMPARE(list->item(0)->text(), QStringLiteral("\U0001F537 Area 1"));
    QCOMPARE(list->item(0)->foreground().color(), POLYGON_COLORS[0]);

    // The UUID is new and well formed.
    QCOMPARE(polygons[0]->id.size(), std::size_t(36));
    // The text form is 8-4-4-4-12 digits with four hyphens, 36 characters. Index 14 opens the
    // third group (8 + 1 + 4 + 1) and holds the version, where 4 means a random UUID.
    QCOMPARE(polygons[0]->id[14], '4');
}

void PolygonEditorTest::points_before_a_frame_size_are_dropped()
{
    PolygonEditor editor;
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);
    // Without a frame size a pixel cannot be made into a fraction. The three clicks are therefore
    // not kept, and finishing finds too few points for a polygon.
    QVERIFY(!draw(editor, TRIANGLE));
    QCOMPARE(changed.count(), 0);
    QVERIFY(editor.get_polygons().empty());

    // Also points outside drawing mode.
    editor.set_frame_size(400, 200);
    // This click comes while no drawing is going on. It must not turn up as the first point of the
    // drawing started next.
    editor.add_point(10, 10);
    editor.start_add_polygon();
    QVERIFY(editor.get_current_drawing_points().empty());
}

void PolygonEditorTest::two_points_cancel_the_drawing()
{
    PolygonEditor editor;
    editor.set_frame_size(400, 200);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);
    QSignalSpy drawing(&editor, &PolygonEditor::drawing_mode_changed);
    // A polygon needs three points. With two, finishing reports false but still leaves drawing
    // mode and throws the points away, so the user is not stuck in a half-made drawing.
    QVERIFY(!draw(editor, {{10, 10}, {20, 20}}));
    QCOMPARE(changed.count(), 0);
    QVERIFY(editor.get_polygons().empty());
    QVERIFY(!editor.is_drawing());
    QVERIFY(editor.get_current_drawing_points().empty());
    // One signal for starting and one for stopping: a drawing that fails ends with the same signal
    // as one that succeeds.
    QCOMPARE(drawing.count(), 2);
    // Finishing again when not drawing reports false without a signal.
    QVERIFY(!editor.finish_polygon());
    QCOMPARE(drawing.count(), 2);
    // Unlike finish_polygon(), cancelling emits the signal with false even when no drawing is in
    // progress. Listeners must cope with being told twice.
    editor.cancel_drawing();
    QCOMPARE(drawing.count(), 3);
    QCOMPARE(drawing.at(2).at(0).toBool(), false);
}

void PolygonEditorTest::colours_cycle_and_restart()
{
    PolygonEditor editor;
    editor.set_frame_size(400, 200);
    // Nine polygons are one more than the eight colours of the cycle, so the last one, index 8,
    // has to wrap round to colour 0.
    for (int i = 0; i < 9; ++i)
        QVERIFY(draw(editor, TRIANGLE));
    const auto polygons = editor.get_editable_polygons();
    QCOMPARE(polygons.size(), std::size_t(9));
    for (int i = 0; i < 8; ++i)
        QCOMPARE(polygons[i]->color, POLYGON_COLORS[i]);
    QCOMPARE(polygons[8]->color, POLYGON_COLORS[0]);

    // After nine drawings the next colour would have been index 1. Replacing the list starts the
    // cycle again, so the first given polygon gets index 0.
    editor.set_polygons({make_polygon("a", QUAD), make_polygon("b", QUAD)});
    auto reset = editor.get_editable_polygons();
    QCOMPARE(reset[0]->color, POLYGON_COLORS[0]);
    QCOMPARE(reset[1]->color, POLYGON_COLORS[1]);
    // The cycle continues after the given polygons.
    QVERIFY(draw(editor, TRIANGLE));
    QCOMPARE(editor.get_editable_polygons()[2]->color, POLYGON_COLORS[2]);
}

// WCAG 2 contrast ratio, computed here independently of the pane.
double contrast_ratio(const QColor &a, const QColor &b)
{
    // Relative luminance: the channels are made linear and then weighted by how bright they look
    // to the eye. The weights add up to 1, so black gives 0 and white gives 1.
    const auto lum = [](const QColor &c) {
        const auto ch = [](double v) {
            // Undoes the sRGB curve for a channel between 0 and 1. Very dark values lie on its
            // straight part, the others on the power part.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double x = lum(a), y = lum(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Black on
    // white gives 1.05 / 0.05 = 21, the highest possible ratio, and equal colours give 1.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

void PolygonEditorTest::rows_read_on_either_theme_data()
{
    // The column names must match the variables named in QFETCH, and their types must match too,
    // or the test stops at the fetch.
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QColor>("background");
    QTest::newRow("dark") << QStringLiteral("dark") << PolygonListPane::DARK_LIST_BACKGROUND;
    QTest::newRow("light") << QStringLiteral("light") << PolygonListPane::LIGHT_LIST_BACKGROUND;
}

// Every colour of the cycle names its area legibly on the list of either theme, in the hue it is
// drawn with on the picture; a colour that already reads is shown as it is.
void PolygonEditorTest::rows_read_on_either_theme()
{
    QFETCH(QString, theme);
    QFETCH(QColor, background);
    PolygonEditor editor;
    std::vector<Polygon> areas;
    // One area for each colour. set_polygons() hands out colours from the start of the cycle, so
    // row i is drawn in POLYGON_COLORS[i] and the loop below can pair them by index.
    for (std::size_t i = 0; i < POLYGON_COLORS.size(); ++i)
        areas.push_back(make_polygon("area " + std::to_string(i), QUAD));
    editor.set_polygons(areas);
    // Rows made before the theme changes follow it, and so do rows made after.
    editor.list_pane()->set_theme(theme);
    QCOMPARE(editor.list_pane()->theme(), theme);
    // Pass 0 looks at the rows that existed when the theme was set. Pass 1 looks at the rows
    // rebuilt by set_polygons() at the end of pass 0, with no further call to set_theme().
    for (int pass = 0; pass < 2; ++pass) {
        QListWidget *list = editor.list_pane()->list();
        QCOMPARE(list->count(), int(POLYGON_COLORS.size()));
        for (int row = 0; row < list->count(); ++row) {
            const QColor drawn = POLYGON_COLORS[std::size_t(row)];
            const QColor shown = list->item(row)->foreground().color();
            // WCAG asks for at least 4.5 to 1 for text of normal size. The row's text is passed
            // along so that a failure says which colour was too faint.
            QVERIFY2(contrast_ratio(shown, background) >= 4.5, qPrintable(list->item(row)->text()));
            // Hue is measured in degrees. Changing the brightness of a colour stored in whole
            // steps can shift its hue a little, so up to 3 degrees are allowed.
            QVERIFY2(std::abs(shown.hsvHue() - drawn.hsvHue()) <= 3,
                     qPrintable(list->item(row)->text()));
            if (contrast_ratio(drawn, background) >= 4.5)
                QCOMPARE(shown, drawn);
        }
        editor.set_polygons(areas);
    }
    // Pure green reads on the dark list and must be darkened on the light one.
    QCOMPARE(PolygonListPane::readable_row_color(POLYGON_COLORS[0],
                                                 PolygonListPane::DARK_LIST_BACKGROUND),
             POLYGON_COLORS[0]);
    // value() is the brightness in HSV. A lower one shows that the colour was darkened, not just
    // changed in some other way.
    QVERIFY(PolygonListPane::readable_row_color(POLYGON_COLORS[0],
                                                PolygonListPane::LIGHT_LIST_BACKGROUND)
                .value() < POLYGON_COLORS[0].value());
}

void PolygonEditorTest::names_are_not_kept_unique()
{
    PolygonEditor editor;
    editor.set_frame_size(400, 200);
    QVERIFY(draw(editor, TRIANGLE));
    QVERIFY(draw(editor, TRIANGLE));
    ModalDriver driver;
    // The answer has to be queued before the click, because click() does not return until the
    // question has been closed.
    driver.answer(QMessageBox::Yes);
    editor.list_pane()->list()->setCurrentRow(0);
    editor.list_pane()->delete_button()->click();
    QVERIFY(driver.done());
    QVERIFY(driver.unexpected().isEmpty());
    QVERIFY(draw(editor, TRIANGLE));
    const auto polygons = editor.get_polygons();
    QCOMPARE(polygons.size(), std::size_t(2));
    // The two drawings were "Area 1" and "Area 2". With the first deleted, one polygon remains and
    // the next drawing is again called "Area 2". Code that needs to tell polygons apart must go by
    // the id, not the name.
    QCOMPARE(polygons[0].name, std::string("Area 2"));
    QCOMPARE(polygons[1].name, std::string("Area 2"));
}

void PolygonEditorTest::vertex_moves_and_drags_outside_the_picture()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("a", QUAD)});
    // The frame size may arrive after the polygons. They are stored as fractions, so setting it
    // does not change them.
    editor.set_frame_size(200, 100);
    const QString id = QString::fromStdString(editor.get_polygons()[0].id);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);

    editor.update_polygon_point(id, 2, 150, 25);
    QCOMPARE(changed.count(), 1);
    // 150/200 = 0.75 and 25/100 = 0.25.
    QVERIFY(editor.get_polygons()[0].points[2] == (std::array<double, 2>{0.75, 0.25}));

    // Dropped past the picture's edges: stored as given, not clamped.
    editor.update_polygon_point(id, 0, -20, 130);
    // -20/200 = -0.1 and 130/100 = 1.3. A drag that leaves the picture thus keeps its exact place,
    // and code that reads the points must accept fractions below 0 and above 1.
    QVERIFY(editor.get_polygons()[0].points[0] == (std::array<double, 2>{-0.1, 1.3}));
    QCOMPARE(changed.count(), 2);
    const auto last = changed.at(1).at(0).value<std::vector<Polygon>>();
    QVERIFY(last[0].points[0] == (std::array<double, 2>{-0.1, 1.3}));
}

void PolygonEditorTest::deleting_vertices_stops_at_a_triangle()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("a", QUAD)});
    const QString id = QString::fromStdString(editor.get_polygons()[0].id);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);

    // The vertices are numbered 0 to 3, so 4 is the first index past the end. No frame size has
    // been set in this test: deleting works on the stored points and needs none.
    QVERIFY(!editor.delete_polygon_point(id, 4));
    QVERIFY(!editor.delete_polygon_point(id, -1));
    QVERIFY(!editor.delete_polygon_point(QStringLiteral("nope"), 0));
    QCOMPARE(changed.count(), 0);

    QVERIFY(editor.delete_polygon_point(id, 1));
    QCOMPARE(changed.count(), 1);
    // Vertex 1, at (0.5, 0.1), is gone and the others keep their order, so the outline still runs
    // the same way round.
    QVERIFY(editor.get_polygons()[0].points == (Points{{0.1, 0.1}, {0.5, 0.5}, {0.1, 0.5}}));

    // Three vertices are left and a fourth removal would leave a line. The call returns false, and
    // the count below shows that no change is announced.
    QVERIFY(!editor.delete_polygon_point(id, 0));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(editor.get_polygons()[0].points.size(), std::size_t(3));
}

void PolygonEditorTest::inserting_after_the_last_vertex_goes_on_the_closing_edge()
{
    PolygonEditor editor;
    editor.set_frame_size(100, 100);
    editor.set_polygons({make_polygon("a", QUAD)});
    const QString id = QString::fromStdString(editor.get_polygons()[0].id);

    // The index names the vertex before the new one. After vertex 3 the new point goes to the end
    // of the list, and (10, 30) in a 100 x 100 frame becomes (0.1, 0.3), on the edge from (0.1,
    // 0.5) back to (0.1, 0.1).
    editor.insert_polygon_point(id, 3, 10, 30);
    QVERIFY(editor.get_polygons()[0].points ==
            (Points{{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}, {0.1, 0.3}}));
    // After vertex 0 the point (0.3, 0.1) becomes index 1 and the later vertices move up by one.
    // An index held from before an insertion may therefore point at another vertex.
    editor.insert_polygon_point(id, 0, 30, 10);
    QVERIFY(editor.get_polygons()[0].points ==
            (Points{{0.1, 0.1}, {0.3, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}, {0.1, 0.3}}));
}

void PolygonEditorTest::vertex_edits_need_a_frame_size_and_a_valid_target()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("a", QUAD)});
    const QString id = QString::fromStdString(editor.get_polygons()[0].id);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);

    // No frame size is known yet, so these two calls fail for that reason alone: the id and the
    // index are good.
    editor.update_polygon_point(id, 0, 10, 10);
    editor.insert_polygon_point(id, 0, 10, 10);
    editor.set_frame_size(100, 100);
    // From here the frame size is set and the target is wrong: an index past the end, an unknown
    // id, or a negative index. The single count at the end covers the calls before and after
    // set_frame_size().
    editor.update_polygon_point(id, 4, 10, 10);
    editor.update_polygon_point(QStringLiteral("other"), 0, 10, 10);
    editor.insert_polygon_point(id, 4, 10, 10);
    editor.insert_polygon_point(id, -1, 10, 10);
    QCOMPARE(changed.count(), 0);
    QVERIFY(editor.get_polygons()[0].points == QUAD);
}

void PolygonEditorTest::editing_mode_through_the_list()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("a", QUAD), make_polygon("b", QUAD)});
    const std::string second = editor.get_polygons()[1].id;
    QSignalSpy editing(&editor, &PolygonEditor::editing_mode_changed);
    PolygonListPane *pane = editor.list_pane();

    QListWidget *list = pane->list();
    // The editor has to be on screen: the row needs a real position for the mouse, and isVisible()
    // is false for a child of a hidden window.
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // visualItemRect() is in viewport coordinates, which is why the mouse events go to the
    // viewport and not to the list.
    const QRect row = list->visualItemRect(list->item(1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, row.center());
    // Checked after the whole gesture, so neither the leading click nor the trailing release may
    // start the editing a second time.
    QCOMPARE(editing.count(), 1);
    QCOMPARE(editing.at(0).at(0).toBool(), true);
    QCOMPARE(editing.at(0).at(1).toString(), QString::fromStdString(second));
    QVERIFY(editor.is_editing());
    QCOMPARE(editor.get_editing_polygon()->id, second);
    QVERIFY(pane->done_button()->isVisible());

    pane->done_button()->click();
    QVERIFY(!editor.is_editing());
    QVERIFY(!editor.get_editing_polygon());
    QCOMPARE(editing.count(), 2);
    QCOMPARE(editing.at(1).at(0).toBool(), false);
    // On leaving the mode the id argument is empty. A listener must look at the flag before it
    // uses the id.
    QCOMPARE(editing.at(1).at(1).toString(), QString());
    QVERIFY(!pane->done_button()->isVisible());

    // Finishing when not editing says nothing.
    editor.finish_editing();
    QCOMPARE(editing.count(), 2);

    // The Edit button edits the current row.
    list->setCurrentRow(0);
    pane->edit_button()->click();
    QCOMPARE(editing.count(), 3);
    QCOMPARE(editing.at(2).at(1).toString(), QString::fromStdString(editor.get_polygons()[0].id));
}

void PolygonEditorTest::adding_while_editing_ends_the_editing()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("a", QUAD)});
    editor.list_pane()->list()->setCurrentRow(0);
    editor.list_pane()->edit_button()->click();
    QVERIFY(editor.is_editing());
    // The spies are made after Edit was clicked, so the single editing signal counted below is the
    // one that ends the mode.
    QSignalSpy editing(&editor, &PolygonEditor::editing_mode_changed);
    QSignalSpy drawing(&editor, &PolygonEditor::drawing_mode_changed);
    editor.start_add_polygon();
    QVERIFY(!editor.is_editing());
    QVERIFY(editor.is_drawing());
    QCOMPARE(editing.count(), 1);
    QCOMPARE(drawing.count(), 1);
    QCOMPARE(editor.list_pane()->mode(), PolygonListPane::Mode::Drawing);

    // While drawing, a request to edit is not taken up.
    emit editor.list_pane()->edit_polygon_clicked(
        QString::fromStdString(editor.get_polygons()[0].id));
    // The request was emitted by hand because the Edit button is disabled while drawing and
    // clicking it would do nothing. The editor itself must refuse it, not just the button.
    QVERIFY(!editor.is_editing());
}

void PolygonEditorTest::list_pane_modes_data()
{
    // The mode is a plain number that the test acts on: 0 stays in the normal mode, 1 starts a
    // drawing, 2 clicks Edit.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("with_row");
    QTest::addColumn<QString>("help");
    QTest::addColumn<QList<bool>>("enabled"); // Add, Edit, Rename, Delete
    QTest::addColumn<bool>("done_visible");

    const QString normal = QStringLiteral("Click 'Add' to draw a polygon on the video");
    const QString drawing = QStringLiteral("Left-click to add points, Right-click to finish");
    const QString editing =
        QStringLiteral("Drag points to move, Right-click to delete, Double-click edge to add");
    // The list does have a row here, but it is not the current one. Edit, Rename and Delete need a
    // current row to act on, while Add does not.
    QTest::newRow("normal, no row")
        << 0 << false << normal << QList<bool>{true, false, false, false} << false;
    QTest::newRow("normal, row") << 0 << true << normal << QList<bool>{true, true, true, true}
                                 << false;
    QTest::newRow("drawing, no row")
        << 1 << false << drawing << QList<bool>{false, false, false, false} << false;
    // While drawing, the current row can still be renamed or deleted. Add and Edit are off because
    // they would start another mode.
    QTest::newRow("drawing, row") << 1 << true << drawing << QList<bool>{false, false, true, true}
                                  << false;
    // There is no editing case without a row, because Edit can only be clicked when a row is
    // current.
    QTest::newRow("editing") << 2 << true << editing << QList<bool>{false, false, false, false}
                             << true;
}

void PolygonEditorTest::list_pane_modes()
{
    QFETCH(int, mode);
    QFETCH(bool, with_row);
    QFETCH(QString, help);
    QFETCH(QList<bool>, enabled);
    QFETCH(bool, done_visible);

    PolygonEditor editor;
    // Shown first, because done_button()->isVisible() would be false in a hidden editor whatever
    // the mode.
    editor.show();
    editor.set_polygons({make_polygon("a", QUAD)});
    PolygonListPane *pane = editor.list_pane();
    if (with_row)
        pane->list()->setCurrentRow(0);
    if (mode == 1)
        editor.start_add_polygon();
    if (mode == 2)
        pane->edit_button()->click();

    QCOMPARE(pane->help_label()->text(), help);
    QCOMPARE(pane->add_button()->isEnabled(), enabled[0]);
    QCOMPARE(pane->edit_button()->isEnabled(), enabled[1]);
    QCOMPARE(pane->rename_button()->isEnabled(), enabled[2]);
    QCOMPARE(pane->delete_button()->isEnabled(), enabled[3]);
    QCOMPARE(pane->done_button()->isVisible(), done_visible);

    // Leaving the mode restores the normal buttons for the current row.
    if (mode == 1)
        editor.cancel_drawing();
    if (mode == 2)
        editor.finish_editing();
    QCOMPARE(pane->help_label()->text(),
             QStringLiteral("Click 'Add' to draw a polygon on the video"));
    QVERIFY(pane->add_button()->isEnabled());
    // The buttons come back according to the current row, not simply all enabled: without a row
    // Edit and Delete stay off after the drawing has been cancelled.
    QCOMPARE(pane->edit_button()->isEnabled(), with_row);
    QCOMPARE(pane->delete_button()->isEnabled(), with_row);
    QVERIFY(!pane->done_button()->isVisible());
}

void PolygonEditorTest::selection_marks_the_polygon()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("a", QUAD), make_polygon("b", QUAD)});
    // The vector holds shared objects, not copies. It is fetched once, and the flags read through
    // it follow the later changes of row.
    const auto polygons = editor.get_editable_polygons();
    editor.list_pane()->list()->setCurrentRow(0);
    QVERIFY(polygons[0]->selected);
    QVERIFY(!polygons[1]->selected);
    editor.list_pane()->list()->setCurrentRow(1);
    QVERIFY(!polygons[0]->selected);
    QVERIFY(polygons[1]->selected);
    QCOMPARE(editor.selected_polygon_id(), std::optional<std::string>(polygons[1]->id));

    // A row made current without a selection (as the view does on gaining focus) is shown
    // selected too, since the buttons act on it.
    QListWidget *list = editor.list_pane()->list();
    // NoUpdate moves the current index and leaves the selection alone, so the pane itself has to
    // bring the selection along.
    list->selectionModel()->setCurrentIndex(list->model()->index(0, 0),
                                            QItemSelectionModel::NoUpdate);
    QVERIFY(list->item(0)->isSelected());
    QVERIFY(polygons[0]->selected);
    QVERIFY(editor.list_pane()->rename_button()->isEnabled());
}

void PolygonEditorTest::rename_through_the_dialog()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("Gate", QUAD)});
    editor.list_pane()->list()->setCurrentRow(0);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);
    QString prefilled;
    QString title;
    QString label;
    ModalDriver driver;
    // The callback runs while click() is still waiting for the dialog. The strings it fills are
    // declared before the driver, so they outlive it.
    driver.then([&](QWidget *modal) {
        auto *dialog = qobject_cast<QInputDialog *>(modal);
        // A failure here leaves just the callback, not the test. The strings then stay empty and
        // the comparisons after the click fail as well.
        QVERIFY(dialog);
        title = dialog->windowTitle();
        label = dialog->labelText();
        prefilled = dialog->textValue();
        // The blanks at both ends are there to show that the new name is trimmed before it is
        // stored.
        dialog->setTextValue(QStringLiteral("  Side entrance "));
        dialog->accept();
    });
    editor.list_pane()->rename_button()->click();
    QVERIFY(driver.done());
    QCOMPARE(title, QStringLiteral("Rename Polygon"));
    QCOMPARE(label, QStringLiteral("Enter new name:"));
    QCOMPARE(prefilled, QStringLiteral("Gate"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(editor.get_polygons()[0].name, std::string("Side entrance"));
    QCOMPARE(editor.list_pane()->list()->item(0)->text(),
             QStringLiteral("\U0001F537 Side entrance"));
    // The renamed polygon's row stays current.
    QCOMPARE(editor.list_pane()->list()->currentRow(), 0);
}

void PolygonEditorTest::rename_to_blank_changes_nothing()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("Gate", QUAD)});
    editor.list_pane()->list()->setCurrentRow(0);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);
    ModalDriver driver;
    driver.then([](QWidget *modal) {
        auto *dialog = qobject_cast<QInputDialog *>(modal);
        // Trimmed, this is an empty name. Accepting it must have the same effect as cancelling,
        // which the second click tries with the same driver.
        dialog->setTextValue(QStringLiteral("   "));
        dialog->accept();
    });
    editor.list_pane()->rename_button()->click();
    QVERIFY(driver.done());
    driver.cancel();
    editor.list_pane()->rename_button()->click();
    QVERIFY(driver.done());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(editor.get_polygons()[0].name, std::string("Gate"));
}

void PolygonEditorTest::delete_asks_first()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("Gate", QUAD), make_polygon("Yard", QUAD)});
    editor.list_pane()->list()->setCurrentRow(1);
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);
    ModalDriver driver;
    // The answers are used in the order given: the first click on Delete gets No and changes
    // nothing, the second gets Yes.
    driver.answer(QMessageBox::No).answer(QMessageBox::Yes);
    editor.list_pane()->delete_button()->click();
    QCOMPARE(changed.count(), 0);
    editor.list_pane()->delete_button()->click();
    QVERIFY(driver.done());
    QVERIFY(driver.unexpected().isEmpty());
    // An entry is the box's title, a bar and its text. Two equal entries show that the second
    // click asked afresh and that the question names the current row's polygon.
    QCOMPARE(driver.message_boxes(),
             (QStringList{QStringLiteral("Delete Polygon|Delete polygon 'Yard'?"),
                          QStringLiteral("Delete Polygon|Delete polygon 'Yard'?")}));
    QCOMPARE(changed.count(), 1);
    const auto published = changed.at(0).at(0).value<std::vector<Polygon>>();
    QCOMPARE(published.size(), std::size_t(1));
    QCOMPARE(published[0].name, std::string("Gate"));
    // "Gate" is still in the list but does not become current in place of the deleted row. Another
    // press of Delete therefore cannot hit a polygon the user did not pick.
    QVERIFY(!editor.selected_polygon_id());
    QVERIFY(!editor.list_pane()->delete_button()->isEnabled());
}

void PolygonEditorTest::clear_and_set_polygons_emit_no_changes()
{
    PolygonEditor editor;
    editor.set_frame_size(400, 200);
    QVERIFY(draw(editor, TRIANGLE));
    // Made after the drawing, which does emit the signal, so the count stays at 0 if
    // set_polygons() and clear() are silent. A caller that loads areas is thus not told of a
    // change it made itself.
    QSignalSpy changed(&editor, &PolygonEditor::polygons_changed);
    editor.set_polygons({make_polygon("a", QUAD)});
    QCOMPARE(editor.list_pane()->list()->count(), 1);
    editor.clear();
    QCOMPARE(changed.count(), 0);
    QVERIFY(editor.get_polygons().empty());
    QCOMPARE(editor.list_pane()->list()->count(), 0);
    QVERIFY(!editor.selected_polygon_id());
    // Nothing is being edited now: nothing can be drawn, by the button or otherwise.
    QVERIFY(!editor.list_pane()->add_button()->isEnabled());
    QSignalSpy drawing(&editor, &PolygonEditor::drawing_mode_changed);
    // Starting is refused, so the clicks and the finish find no drawing. No drawing signal is
    // sent, not even a pair of on and off.
    QVERIFY(!draw(editor, TRIANGLE));
    QVERIFY(!editor.is_drawing());
    QCOMPARE(drawing.count(), 0);
    QVERIFY(editor.get_polygons().empty());
    // The areas of the next video shown (none): drawing again, and the colour cycle restarted.
    editor.set_polygons({});
    // An empty list given to set_polygons() still means that there is something to draw on. This
    // is what sets it apart from clear(), which leaves the pane disabled.
    QVERIFY(editor.list_pane()->add_button()->isEnabled());
    QVERIFY(draw(editor, TRIANGLE));
    QCOMPARE(editor.get_editable_polygons()[0]->color, POLYGON_COLORS[0]);
}

void PolygonEditorTest::clear_ends_a_mode_it_was_in()
{
    PolygonEditor editor;
    editor.set_frame_size(400, 200);
    editor.start_add_polygon();
    editor.add_point(1, 1);
    // The drawing was started before the spies were made, so the one signal counted is the end of
    // the mode.
    QSignalSpy drawing(&editor, &PolygonEditor::drawing_mode_changed);
    QSignalSpy editing(&editor, &PolygonEditor::editing_mode_changed);
    editor.clear();
    QVERIFY(!editor.is_drawing());
    QVERIFY(editor.get_current_drawing_points().empty());
    QCOMPARE(drawing.count(), 1);
    QCOMPARE(drawing.at(0).at(0).toBool(), false);
    QCOMPARE(editing.count(), 0);
    // Nothing to end: nothing said.
    editor.clear();
    QCOMPARE(drawing.count(), 1);
}

void PolygonEditorTest::shared_objects_show_outside_edits()
{
    PolygonEditor editor;
    editor.set_polygons({make_polygon("a", QUAD)});
    // What the player's live preview does: write into the shared object.
    editor.get_editable_polygons()[0]->points[0] = {0.9, 0.9};
    // get_polygons() reads the shared objects at the time of the call. A copy kept aside by the
    // editor would still give the old corner (0.1, 0.1).
    QVERIFY(editor.get_polygons()[0].points[0] == (std::array<double, 2>{0.9, 0.9}));
}

// Makes the application object that widgets need and runs the slots. The .moc file has to be
// included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(PolygonEditorTest)
#include "test_polygon_editor.moc"
