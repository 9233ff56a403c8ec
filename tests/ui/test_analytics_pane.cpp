// The analytics pane and the properties panel on their own: the rows and what ticking them does
// to the edited map, the note on combining motion with the object detector, and the settings
// form of every analytic with its fields, limits, defaults and what "Apply Changes" stores.

#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include "core/project.h"
#include "ui/analytics_pane.h"
#include "ui/properties_panel.h"

using namespace casemire;
using casemire::ui::AnalyticCheckbox;
using casemire::ui::AnalyticsPane;
using casemire::ui::ClassListEditor;
using casemire::ui::PropertiesPanel;
using Strings = std::vector<std::string>;

// Exercises the two widgets directly, without a main window: the tests tick, click or call
// setters, then compare the widgets' state and what their signals carried. The pane reports its
// whole map through config_changed, while the panel reports one analytic's id and record through
// properties_changed, and only on apply. Each test builds its own widgets, so no state passes from
// one to the next. Spies must be made before the action they watch. These declarations let the
// spied arguments be unpacked again with value<T>().
Q_DECLARE_METATYPE(casemire::AnalyticsConfigMap)
Q_DECLARE_METATYPE(casemire::AnalyticConfig)

namespace {

// The order counts, because selections are compared as ordered lists. The size also gives the
// number of change signals expected when all the defaults are unticked.
const Strings DEFAULT_CLASSES{"person", "car", "motorcycle", "bus", "truck"};

// The map is a sequence of id and record pairs, not a sorted container, so the ids come out in
// stored order and a test can check that order.
Strings ids(const AnalyticsConfigMap &map)
{
    Strings out;
    for (const auto &[id, config] : map)
        out.push_back(id);
    return out;
}

// Sets only the enabled flag and the properties. The record also has a threshold of its own, apart
// from the "threshold" property, and that one keeps its default unless a test changes it.
AnalyticConfig record(bool enabled, Json properties)
{
    AnalyticConfig c;
    c.enabled = enabled;
    c.properties = std::move(properties);
    return c;
}

// The last map the pane reported.
AnalyticsConfigMap reported(const QSignalSpy &spy)
{
    // Needs at least one recorded signal, since last() on an empty spy is not valid. The map is
    // returned by value, so it stays usable after further signals arrive.
    return spy.last().at(0).value<AnalyticsConfigMap>();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, after initTestCase. A slot whose
// name ends in _data is not run as a test but fills the table for the slot it is named after.
class AnalyticsPaneTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void rows_follow_the_catalogue();
    void ticking_a_new_analytic_seeds_its_defaults();
    void unticking_keeps_the_parameters();
    void entries_keep_the_order_they_were_ticked_in();
    void showing_a_map_is_no_edit();
    void pencil_and_description_ask_for_the_form();
    void combining_motion_and_objects_is_explained();
    void every_row_shows_its_pencil_in_a_narrow_pane();

    void forms_list_their_fields_in_order_data();
    void forms_list_their_fields_in_order();
    void fields_carry_limits_defaults_and_tooltips();
    void adaptive_rate_comes_from_the_form_and_is_stored_on_apply();
    void stored_values_fill_the_form();
    void unknown_classes_and_models_fall_back();
    void none_then_apply_stores_no_class();
    void values_of_the_wrong_kind_use_the_defaults();
    void unknown_analytic_and_clear();
};

// Runs once before the tests, so that both types are known to the meta-object system by the time a
// spy has to copy them out of a signal.
void AnalyticsPaneTest::initTestCase()
{
    qRegisterMetaType<AnalyticsConfigMap>();
    qRegisterMetaType<AnalyticConfig>();
}

// Fixes the order of the rows as well as their texts. The id is what maps and signals carry and
// the name is only shown, so "rfdetr" appears to the user as "Object Detection (CenterNet)".
void AnalyticsPaneTest::rows_follow_the_catalogue()
{
    AnalyticsPane pane;
    QCOMPARE(int(pane.rows().size()), 4);
    const QStringList want_ids{"motion", "adaptive", "adaptivemog", "rfdetr"};
    const QStringList want_names{"Motion Detection", "Adaptive Motion", "Adaptive MOG",
                                 "Object Detection (CenterNet)"};
    for (int i = 0; i < 4; ++i) {
        AnalyticCheckbox *row = pane.rows()[i];
        QCOMPARE(row->analytic_id(), want_ids[i]);
        QCOMPARE(row->name_label()->text(), want_names[i]);
        QCOMPARE(row->check_box()->accessibleName(), want_names[i]);
        QCOMPARE(row->edit_button()->text(), QStringLiteral("\u270E"));
        QCOMPARE(row->edit_button()->toolTip(), QStringLiteral("Edit properties"));
        QCOMPARE(row->description_label()->toolTip(), QStringLiteral("Click to configure"));
        QVERIFY(!row->is_enabled());
    }
    QCOMPARE(pane.rows()[2]->description_label()->text(),
             QStringLiteral("MOG2 background subtraction motion detection"));
    // A fresh pane has four rows but an empty map: an analytic gets an entry when it is first
    // ticked, not when its row is made.
    QVERIFY(pane.get_config().empty());
    QVERIFY(pane.get_enabled_analytics().empty());
}

// Covers both ways of ticking, a mouse click for the first row and set_enabled for the others;
// both lead to a reported map. The seeded properties are compared whole, so an extra or missing
// key fails the test.
void AnalyticsPaneTest::ticking_a_new_analytic_seeds_its_defaults()
{
    AnalyticsPane pane;
    QSignalSpy changed(&pane, &AnalyticsPane::config_changed);
    QTest::mouseClick(pane.row("rfdetr")->check_box(), Qt::LeftButton);

    QCOMPARE(changed.count(), 1);
    const AnalyticsConfigMap map = reported(changed);
    QCOMPARE(ids(map), Strings{"rfdetr"});
    const AnalyticConfig &rf = map[0].second;
    QVERIFY(rf.enabled);
    // The record's own threshold stays at its default; the parameter overrides it in a run.
    QCOMPARE(rf.threshold, std::int64_t(2000));
    const Json want{
        {"threshold", 50}, {"classes", DEFAULT_CLASSES}, {"model", "base"}, {"sample_fps", 1}};
    QCOMPARE(rf.properties, want);
    QCOMPARE(pane.get_enabled_analytics(), Strings{"rfdetr"});
    QCOMPARE(ids(pane.get_config()), Strings{"rfdetr"});

    // The pane's catalogue offers no learning rate for "adaptive": none is stored until the
    // form is applied (the engine has its own default).
    pane.row("adaptive")->set_enabled(true);
    // The lookup points into the temporary map that reported() returns, which lives only until the
    // end of this statement. Copying the properties here is what keeps them; a stored pointer
    // would dangle.
    const Json adaptive = find_analytic(reported(changed), "adaptive")->properties;
    QCOMPARE(adaptive, (Json{{"threshold", 250}, {"scale_x", 320}, {"scale_y", 240}}));
    pane.row("adaptivemog")->set_enabled(true);
    const Json mog = find_analytic(reported(changed), "adaptivemog")->properties;
    QCOMPARE(mog, (Json{{"threshold", 250},
                        {"scale_x", 320},
                        {"scale_y", 240},
                        {"history", 5},
                        {"var_threshold", 16},
                        {"detect_shadows", true}}));
}

// Unticking only clears the enabled flag. The entry stays in the map with its record threshold of
// 900 and its "threshold" property of 42, so ticking the row again need not start from the
// defaults.
void AnalyticsPaneTest::unticking_keeps_the_parameters()
{
    AnalyticsPane pane;
    AnalyticsConfigMap map;
    map.emplace_back("motion", record(true, Json{{"threshold", 42}}));
    map.back().second.threshold = 900;
    // Loaded before the spy is made; the single signal counted below therefore belongs to the
    // click.
    pane.set_video_config(map);
    QVERIFY(pane.row("motion")->is_enabled());

    QSignalSpy changed(&pane, &AnalyticsPane::config_changed);
    QTest::mouseClick(pane.row("motion")->check_box(), Qt::LeftButton);
    QCOMPARE(changed.count(), 1);
    const AnalyticsConfigMap after = reported(changed);
    QCOMPARE(ids(after), Strings{"motion"});
    QVERIFY(!after[0].second.enabled);
    QCOMPARE(after[0].second.threshold, std::int64_t(900));
    QCOMPARE(after[0].second.properties, (Json{{"threshold", 42}}));
}

// Two orders are kept apart here: the map follows the ticking, giving rfdetr then motion, while
// the list of enabled analytics follows the rows, giving motion then rfdetr.
void AnalyticsPaneTest::entries_keep_the_order_they_were_ticked_in()
{
    AnalyticsPane pane;
    QSignalSpy changed(&pane, &AnalyticsPane::config_changed);
    pane.row("rfdetr")->set_enabled(true);
    pane.row("motion")->set_enabled(true);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(ids(reported(changed)), (Strings{"rfdetr", "motion"}));
    // The rows themselves stay in catalogue order.
    QCOMPARE(pane.get_enabled_analytics(), (Strings{"motion", "rfdetr"}));
}

// Loading a map must not look like a user's edit, or merely selecting another video would report a
// change. Motion is ticked beforehand so that loading has a row to switch off.
void AnalyticsPaneTest::showing_a_map_is_no_edit()
{
    AnalyticsPane pane;
    pane.row("motion")->set_enabled(true);
    QSignalSpy changed(&pane, &AnalyticsPane::config_changed);
    QSignalSpy row_toggled(pane.row("motion"), &AnalyticCheckbox::toggled);

    AnalyticsConfigMap other;
    other.emplace_back("adaptive", record(false, Json::object()));
    other.emplace_back("rfdetr", record(true, Json{{"model", "nano"}}));
    pane.set_video_config(other);

    // The row reports its own change, but the pane neither edits nor reports the map.
    QCOMPARE(row_toggled.count(), 1);
    // The second argument of the row's signal is its new state: motion was on and is missing from
    // the new map, so it reports false.
    QCOMPARE(row_toggled.at(0).at(1).toBool(), false);
    QCOMPARE(changed.count(), 0);
    // The disabled "adaptive" entry stays in the map although its row is unticked, which is why
    // the two getters give different results here.
    QCOMPARE(ids(pane.get_config()), (Strings{"adaptive", "rfdetr"}));
    QCOMPARE(pane.get_enabled_analytics(), Strings{"rfdetr"});

    // An empty map unticks the rows and drops the entries of the map shown before, again without a
    // report.
    pane.set_video_config({});
    QVERIFY(pane.get_enabled_analytics().empty());
    QVERIFY(pane.get_config().empty());
    QCOMPARE(changed.count(), 0);
}

// Of the four clicks that aim at the form, three count: the pencil, the description and the name.
// The signal carries the analytic's id, and the rows differ so that a signal from the wrong row
// would be noticed.
void AnalyticsPaneTest::pencil_and_description_ask_for_the_form()
{
    AnalyticsPane pane;
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QSignalSpy clicked(&pane, &AnalyticsPane::analytic_clicked);
    QTest::mouseClick(pane.row("adaptivemog")->edit_button(), Qt::LeftButton);
    QTest::mouseClick(pane.row("rfdetr")->description_label(), Qt::LeftButton);
    // The name opens the form too; it is not the check box's label.
    QTest::mouseClick(pane.row("motion")->name_label(), Qt::LeftButton);
    // A right click on the description is no request.
    QTest::mouseClick(pane.row("motion")->description_label(), Qt::RightButton);
    QCOMPARE(clicked.count(), 3);
    QCOMPARE(clicked.at(0).at(0).toString(), QStringLiteral("adaptivemog"));
    QCOMPARE(clicked.at(1).at(0).toString(), QStringLiteral("rfdetr"));
    QCOMPARE(clicked.at(2).at(0).toString(), QStringLiteral("motion"));
    // Asking for the form changes no tick; the box alone ticks, and asks for no form.
    QVERIFY(pane.get_enabled_analytics().empty());
    QTest::mouseClick(pane.row("motion")->check_box(), Qt::LeftButton);
    QCOMPARE(pane.get_enabled_analytics(), (std::vector<std::string>{"motion"}));
    QCOMPARE(clicked.count(), 3);
}

// The note depends on a motion analytic and the object detector being enabled together, so it
// appears with the second tick and goes when either is cleared. The pane is never shown here, so
// the test asks isHidden(): isVisible() would be false for the note in any case.
void AnalyticsPaneTest::combining_motion_and_objects_is_explained()
{
    AnalyticsPane pane;
    QLabel *note = pane.combination_note();
    QVERIFY(note->isHidden());
    pane.row("rfdetr")->set_enabled(true);
    QVERIFY(note->isHidden());
    pane.row("adaptive")->set_enabled(true);
    QVERIFY(!note->isHidden());
    QVERIFY(note->text().contains(QStringLiteral("no event of its own")));
    pane.row("rfdetr")->set_enabled(false);
    QVERIFY(note->isHidden());

    // A map shown with both enabled shows the note too.
    AnalyticsConfigMap both;
    both.emplace_back("motion", record(true, Json::object()));
    both.emplace_back("rfdetr", record(true, Json::object()));
    pane.set_video_config(both);
    QVERIFY(!note->isHidden());

    // Every row's tooltip says what combining does.
    for (AnalyticCheckbox *row : pane.rows())
        QVERIFY2(row->check_box()->toolTip().contains(QStringLiteral("objects that move")),
                 qPrintable(row->analytic_id()));
    // Checked on the motion row alone, since this sentence concerns what motion does when it is
    // combined with objects.
    QVERIFY(pane.row("motion")->check_box()->toolTip().contains(
        QStringLiteral("never makes an event of its own")));
}

// ---- Properties panel ---------------------------------------------------------------------

void AnalyticsPaneTest::every_row_shows_its_pencil_in_a_narrow_pane()
{
    // The left column of a 1280-wide window, with the rows' own scroll bar shown.
    AnalyticsPane pane;
    // The height is too small for all the rows, which forces the vertical scroll bar to appear and
    // take its share of the 220 pixels of width.
    pane.resize(220, 200);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    auto *scroll = pane.findChild<QScrollArea *>();
    QVERIFY(scroll);
    // The scroll bar appears only once the layout has settled, so this retries instead of checking
    // once. Measuring earlier could give a viewport that is still too wide.
    QTRY_VERIFY(scroll->verticalScrollBar()->isVisible());
    const QRect shown = scroll->viewport()->rect();
    for (AnalyticCheckbox *row : pane.rows()) {
        // Long names wrap instead of pushing the pencil out of sight.
        const QRect pencil(row->edit_button()->mapTo(scroll->viewport(), QPoint(0, 0)),
                           row->edit_button()->size());
        // Only the horizontal edges are compared, because lower rows may properly be scrolled out
        // of view. QRect::right() is the last column inside the rectangle, so equality still means
        // the pencil is fully shown.
        QVERIFY2(shown.left() <= pencil.left() && pencil.right() <= shown.right(),
                 qPrintable(row->objectName()));
    }
}

// Each row of the table gives an analytic, its header and its labels from top to bottom. The
// motion analytics share four leading fields and add their own after them, which makes four, five
// and seven labels; the object detector shares none of them.
void AnalyticsPaneTest::forms_list_their_fields_in_order_data()
{
    QTest::addColumn<QString>("analytic");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("labels");
    const QStringList motion{
        "Threshold:", "Threshold Share of Area:", "Scale Width:", "Scale Height:"};
    QTest::newRow("motion") << "motion"
                            << "Properties: Motion Detection" << motion;
    QTest::newRow("adaptive") << "adaptive"
                              << "Properties: Adaptive Motion"
                              << (motion + QStringList{"Accumulator Rate:"});
    QTest::newRow("adaptivemog")
        << "adaptivemog"
        << "Properties: Adaptive MOG"
        << (motion + QStringList{"History (seconds):", "Variance Threshold:", "Detect Shadows:"});
    QTest::newRow("rfdetr") << "rfdetr"
                            << "Properties: Object Detection (CenterNet)"
                            << QStringList{"Confidence Threshold:", "Passes per Frame:",
                                           "Classes to Detect:", "Sample FPS:"};
}

// Runs once for each row of the table. Apply must start disabled, as a new panel has no analytic
// to store, and becomes enabled once a known one is set, even with an empty record.
void AnalyticsPaneTest::forms_list_their_fields_in_order()
{
    QFETCH(QString, analytic);
    QFETCH(QString, header);
    QFETCH(QStringList, labels);
    PropertiesPanel panel;
    QVERIFY(!panel.apply_button()->isEnabled());
    panel.set_analytic(analytic, AnalyticConfig{});
    QCOMPARE(panel.header()->text(), header);
    QCOMPARE(panel.field_labels(), labels);
    QVERIFY(panel.placeholder()->isHidden());
    QVERIFY(panel.apply_button()->isEnabled());
}

// The records passed here have no properties, so every value read is the form's own default. The
// record's separate threshold is not what fills the field: motion shows 500, not the record's
// 2000.
void AnalyticsPaneTest::fields_carry_limits_defaults_and_tooltips()
{
    PropertiesPanel panel;
    panel.set_analytic("motion", AnalyticConfig{});
    auto *threshold = qobject_cast<QSpinBox *>(panel.field("threshold"));
    QVERIFY(threshold);
    QCOMPARE(threshold->minimum(), 1);
    QCOMPARE(threshold->maximum(), 100000);
    QCOMPARE(threshold->value(), 500);
    QCOMPARE(threshold->toolTip(),
             QStringLiteral("Number of changed pixels to trigger (lower = more sensitive)"));
    // The threshold as a share of the area, off (0) until given: the count above rules.
    auto *share = qobject_cast<QDoubleSpinBox *>(panel.field("threshold_share"));
    QVERIFY(share);
    QCOMPARE(share->minimum(), 0.0);
    QCOMPARE(share->maximum(), 1.0);
    QCOMPARE(share->value(), 0.0);
    QVERIFY(share->toolTip().contains(QStringLiteral("0 uses the Threshold above")));
    // The lower limit of 120 and the default of 240 belong to the height alone.
    auto *scale_y = qobject_cast<QSpinBox *>(panel.field("scale_y"));
    QCOMPARE(scale_y->minimum(), 120);
    QCOMPARE(scale_y->maximum(), 1080);
    QCOMPARE(scale_y->value(), 240);

    // Replaces the motion form, so field pointers taken from it must not be used past this point.
    // The five integer boxes counted below are threshold, scale_x, scale_y, history and
    // var_threshold; the share is a QDoubleSpinBox and does not match. The count also needs the
    // old fields to be gone at once, as no event loop runs in between to carry out a deferred
    // deletion.
    panel.set_analytic("adaptivemog", AnalyticConfig{});
    QCOMPARE(qobject_cast<QSpinBox *>(panel.field("threshold"))->value(), 250);
    auto *history = qobject_cast<QSpinBox *>(panel.field("history"));
    QCOMPARE(history->maximum(), 60);
    QCOMPARE(history->value(), 5);
    auto *shadows = qobject_cast<QCheckBox *>(panel.field("detect_shadows"));
    QVERIFY(shadows && shadows->isChecked());
    // Only this form's five number fields exist: the motion form's were deleted.
    QCOMPARE(panel.findChildren<QSpinBox *>().size(), 5);

    panel.set_analytic("rfdetr", AnalyticConfig{});
    // The same key means something else in this form: here it is a confidence with an upper limit
    // of 100, not a pixel count that can reach 100000.
    auto *confidence = qobject_cast<QSpinBox *>(panel.field("threshold"));
    QCOMPARE(confidence->maximum(), 100);
    QCOMPARE(confidence->value(), 50);
    // Only the settings that change what the one network does: how many passes per frame.
    auto *model = qobject_cast<QComboBox *>(panel.field("model"));
    QCOMPARE(model->count(), 3);
    // The item data is what gets stored in the properties, while the text is only what the user
    // reads: "base" is shown as "1: whole frame".
    QCOMPARE(model->itemData(0).toString(), QStringLiteral("base"));
    QCOMPARE(model->itemData(1).toString(), QStringLiteral("medium"));
    QCOMPARE(model->itemData(2).toString(), QStringLiteral("large"));
    QCOMPARE(model->currentText(), QStringLiteral("1: whole frame"));
    QVERIFY(model->toolTip().startsWith(QStringLiteral("There is one network")));
    QVERIFY(model->toolTip().contains(QStringLiteral("about 5x the time")));
    auto *classes = qobject_cast<ClassListEditor *>(panel.field("classes"));
    QVERIFY(classes);
    QCOMPARE(classes->list()->count(), 24);
    // Items count from zero, so 23 is the last of the 24 classes.
    QCOMPARE(classes->list()->item(23)->text(), QStringLiteral("laptop"));
    QCOMPARE(classes->get_selected(), DEFAULT_CLASSES);
    QVERIFY(panel.field("sample_fps")
                ->toolTip()
                .startsWith(QStringLiteral(
                    "Frames per second sent to inference (when no motion gate is used)")));
    QVERIFY(panel.field("sample_fps")->toolTip().contains(QStringLiteral("objects that move")));
}

// Seeding leaves the rate out, the form fills in 0.2, and apply writes every field of the form, so
// the key enters the record only at that point. Fields left untouched, such as scale_x at 320, are
// stored with it.
void AnalyticsPaneTest::adaptive_rate_comes_from_the_form_and_is_stored_on_apply()
{
    PropertiesPanel panel;
    QSignalSpy applied(&panel, &PropertiesPanel::properties_changed);
    AnalyticConfig seeded = ui::seeded_analytic_config("adaptive", true);
    QVERIFY(!seeded.properties.contains("accumulator_rate"));
    panel.set_analytic("adaptive", seeded);
    auto *rate = qobject_cast<QDoubleSpinBox *>(panel.field("accumulator_rate"));
    QVERIFY(rate);
    QCOMPARE(rate->value(), 0.2);
    QCOMPARE(rate->decimals(), 3);
    QCOMPARE(rate->singleStep(), 0.001);
    QCOMPARE(rate->minimum(), 0.001);

    // Three decimals are enough to hold 0.05 without rounding, so the stored value can be compared
    // with the one set.
    rate->setValue(0.05);
    qobject_cast<QSpinBox *>(panel.field("threshold"))->setValue(777);
    QTest::mouseClick(panel.apply_button(), Qt::LeftButton);
    QCOMPARE(applied.count(), 1);
    QCOMPARE(applied.at(0).at(0).toString(), QStringLiteral("adaptive"));
    const auto stored = applied.at(0).at(1).value<AnalyticConfig>();
    QVERIFY(stored.enabled);
    // The field edits the "threshold" property, now 777; the record's own threshold passes through
    // apply unchanged.
    QCOMPARE(stored.threshold, std::int64_t(2000));
    QCOMPARE(stored.properties["accumulator_rate"].get<double>(), 0.05);
    QCOMPARE(stored.properties["threshold"], Json(777));
    QCOMPARE(stored.properties["scale_x"], Json(320));
    // Apply also updates the panel's own copy, so what it holds and what it reported are the same
    // record.
    QCOMPARE(panel.current_config()->properties, stored.properties);
}

// A round trip from record to form and back. Values the form knows are read and may come back
// normalised, while the unknown "note" and the disabled state must come back unchanged.
void AnalyticsPaneTest::stored_values_fill_the_form()
{
    PropertiesPanel panel;
    QSignalSpy applied(&panel, &PropertiesPanel::properties_changed);
    // Keys the form does not know are kept on apply.
    const AnalyticConfig mine = record(false, Json{{"threshold", 80},
                                                   {"model", "small"},
                                                   {"classes", {"dog", "person"}},
                                                   {"sample_fps", 4},
                                                   {"note", "kept"}});
    panel.set_analytic("rfdetr", mine);
    QCOMPARE(qobject_cast<QSpinBox *>(panel.field("threshold"))->value(), 80);
    // "small" ran the same single pass as "base", which is what it is shown and stored as.
    QCOMPARE(qobject_cast<QComboBox *>(panel.field("model"))->currentData().toString(),
             QStringLiteral("base"));
    // The selection comes out in the order of the class list, not as stored: dog, person becomes
    // person, dog, and apply writes it back in that order.
    QCOMPARE(qobject_cast<ClassListEditor *>(panel.field("classes"))->get_selected(),
             (Strings{"person", "dog"}));
    panel.apply();
    const auto stored = applied.at(0).at(1).value<AnalyticConfig>();
    QVERIFY(!stored.enabled);
    QCOMPARE(stored.properties, (Json{{"threshold", 80},
                                      {"model", "base"},
                                      {"classes", {"person", "dog"}},
                                      {"sample_fps", 4},
                                      {"note", "kept"}}));
}

// Names the form does not offer are dropped or replaced, not carried along: "giraffe" disappears
// from the classes and "enormous" becomes "base". This differs from unknown keys, which are kept.
void AnalyticsPaneTest::unknown_classes_and_models_fall_back()
{
    PropertiesPanel panel;
    QSignalSpy applied(&panel, &PropertiesPanel::properties_changed);
    panel.set_analytic(
        "rfdetr", record(true, Json{{"classes", {"person", "giraffe"}}, {"model", "enormous"}}));
    QCOMPARE(qobject_cast<QComboBox *>(panel.field("model"))->currentData().toString(),
             QStringLiteral("base"));
    panel.apply();
    const auto stored = applied.at(0).at(1).value<AnalyticConfig>();
    QCOMPARE(stored.properties["classes"], Json(Strings{"person"}));
    QCOMPARE(stored.properties["model"], Json("base"));
}

// Choosing no class is a valid setting and must differ from having made no choice. It is stored as
// an empty array, whereas a record without the key shows the default classes again.
void AnalyticsPaneTest::none_then_apply_stores_no_class()
{
    PropertiesPanel panel;
    QSignalSpy applied(&panel, &PropertiesPanel::properties_changed);
    panel.set_analytic("rfdetr", AnalyticConfig{});
    auto *classes = qobject_cast<ClassListEditor *>(panel.field("classes"));
    QSignalSpy edited(classes, &ClassListEditor::changed);
    QTest::mouseClick(classes->none_button(), Qt::LeftButton);
    // The editor signals once for each box that changes, not once for each button press, so
    // clearing the five default ticks gives five signals.
    QCOMPARE(edited.count(), int(DEFAULT_CLASSES.size()));
    QVERIFY(classes->get_selected().empty());
    QTest::mouseClick(panel.apply_button(), Qt::LeftButton);
    QCOMPARE(applied.at(0).at(1).value<AnalyticConfig>().properties["classes"], Json::array());

    QTest::mouseClick(classes->all_button(), Qt::LeftButton);
    QCOMPARE(classes->get_selected().size(), std::size_t(24));
    // Replaces the selection instead of adding to it: after all 24 were ticked only two remain,
    // and the unknown name is ignored.
    classes->set_selected({"cat", "knife", "nothing"});
    QCOMPARE(classes->get_selected(), (Strings{"cat", "knife"}));
}

// Two cases are told apart. A value of the wrong type gives way to the default, so "high" becomes
// 250 and "no" leaves the shadows box ticked. A number outside the limits is held to the nearest
// limit, so a history of 1e12 becomes the maximum of 60, not the default of 5.
void AnalyticsPaneTest::values_of_the_wrong_kind_use_the_defaults()
{
    // A case file edited by hand: the form still opens, with the defaults in place of the
    // values it cannot read.
    PropertiesPanel panel;
    panel.set_analytic(
        "adaptivemog",
        record(true, Json{{"threshold", "high"}, {"history", 1e12}, {"detect_shadows", "no"}}));
    QCOMPARE(qobject_cast<QSpinBox *>(panel.field("threshold"))->value(), 250);
    QCOMPARE(qobject_cast<QSpinBox *>(panel.field("history"))->value(), 60);
    QVERIFY(qobject_cast<QCheckBox *>(panel.field("detect_shadows"))->isChecked());
    // A lone string is not read as a list of one class. The default here contains more than
    // "person", so the comparison shows which of the two was used.
    panel.set_analytic("rfdetr", record(true, Json{{"classes", "person"}}));
    QCOMPARE(qobject_cast<ClassListEditor *>(panel.field("classes"))->get_selected(),
             DEFAULT_CLASSES);
}

// The panel has two states without a form: an id it does not know and no analytic at all. Each is
// entered from a working motion form, so leftover fields or an enabled button would be noticed.
void AnalyticsPaneTest::unknown_analytic_and_clear()
{
    PropertiesPanel panel;
    QSignalSpy applied(&panel, &PropertiesPanel::properties_changed);
    panel.set_analytic("motion", AnalyticConfig{});
    panel.set_analytic("thermal", AnalyticConfig{});
    QCOMPARE(panel.placeholder()->text(), QStringLiteral("Unknown analytic: thermal"));
    QVERIFY(!panel.placeholder()->isHidden());
    QVERIFY(!panel.apply_button()->isEnabled());
    QVERIFY(panel.field_labels().isEmpty());
    // Called directly because a disabled button would swallow a click; apply itself has to do
    // nothing when there is no form.
    panel.apply();
    QCOMPARE(applied.count(), 0);

    panel.set_analytic("motion", AnalyticConfig{});
    panel.clear();
    QCOMPARE(panel.header()->text(), QStringLiteral("Properties"));
    QCOMPARE(panel.placeholder()->text(), QStringLiteral("Select an analytic to configure"));
    QVERIFY(!panel.placeholder()->isHidden());
    QVERIFY(!panel.apply_button()->isEnabled());
    QVERIFY(!panel.current_analytic().has_value());
    // Looking up a field after clear() gives null, not a pointer to a deleted widget, so callers
    // have to check the result.
    QVERIFY(panel.field("threshold") == nullptr);
    panel.apply();
    QCOMPARE(applied.count(), 0);
}

// Supplies main() with an application object, which the widgets need, and runs the slots. The
// generated moc code is included after it because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(AnalyticsPaneTest)
#include "test_analytics_pane.moc"
