// Analytics settings through the real window: ticking analytics and applying parameters on a
// view reaches every member as its own copy; parameters applied to selected videos reach those
// that already have a record for the analytic and the one shown; with nothing selected nothing
// changes; selecting videos never edits their settings.

#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include "core/project.h"
#include "modal_driver.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/analytics_pane.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/properties_panel.h"

using namespace casemire;
using namespace casemire::test;
using casemire::ui::AnalyticsPane;
using casemire::ui::MainWindow;
using casemire::ui::ProjectPane;
using casemire::ui::PropertiesPanel;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// Keeps the order of the entries, so the comparisons against a Strings list check order as well as
// content: motion stored after rfdetr would fail a check for {"motion", "rfdetr"}.
Strings ids(const AnalyticsConfigMap &map)
{
    Strings out;
    for (const auto &[id, config] : map)
        out.push_back(id);
    return out;
}

// Leaves the other fields of the record at their defaults, so a seeded record holds just the given
// properties and not the full set a form would store.
AnalyticConfig enabled_with(Json properties)
{
    AnalyticConfig c;
    c.enabled = true;
    c.properties = std::move(properties);
    return c;
}

} // namespace

// Each test writes and opens a case of its own through open_case, acts on it with clicks in the
// project pane, the analytics pane and the properties panel, and then reads the stored maps back
// from the window's project. The short accessors reach through window_, so none of them may be
// used before open_case has run.
class AnalyticsWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void ticking_on_a_view_gives_every_member_a_copy();
    void a_view_asks_before_it_replaces_a_members_own_analytics();
    void a_view_without_a_record_gets_a_disabled_one_to_configure();
    void parameters_applied_on_a_view_cascade_to_the_members();
    void parameters_reach_only_configured_selected_videos_and_the_current_one();
    void ticking_on_a_video_stores_it_there();
    void selecting_videos_never_edits_them();
    void with_nothing_selected_nothing_changes();

private:
    // A case with one clip per name, the first `members` of them in view "Gate".
    MainWindow &open_case(const std::vector<std::string> &clips, int members = 0);
    void tick(const char *analytic);
    void open_form(const char *analytic);
    AnalyticsPane *analytics() const { return window_->analytics_pane(); }
    PropertiesPanel *panel() const { return window_->properties_panel(); }
    ProjectPane *pane() const { return window_->project_pane(); }
    // The order is that of the names given to open_case, and the tests use it as an index:
    // videos()[2] is the third clip.
    const std::vector<VideoPtr> &videos() const { return window_->current_project()->videos; }
    // The view is there in every case, since open_case adds it even when it has no members.
    ViewPtr gate() const { return window_->current_project()->views.at(0); }
    // Looks the row up by id at each call, so no item pointer is kept across clicks that may
    // rebuild the tree.
    QTreeWidgetItem *item(int video) const
    {
        return pane()->find_video_item(videos().at(video)->id);
    }

    // Destruction runs from the last member to the first, so the window goes before the
    // environment and the directory it works in, the same order as in cleanup.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
};

void AnalyticsWindowTest::initTestCase()
{
    // The tests destroy their window and go on in the same application. Without this, closing the
    // last window would ask the application to quit between two tests.
    QApplication::setQuitOnLastWindowClosed(false);
}

void AnalyticsWindowTest::init()
{
    // A new directory per test serves as HOME, set before any window exists, so settings kept
    // under HOME cannot carry over from one test to the next.
    home_ = std::make_unique<TempDir>();
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_->str().c_str());
}

void AnalyticsWindowTest::cleanup()
{
    // The window goes first, while its case directory still exists and HOME still points there;
    // then HOME is restored, and the directory is dropped last.
    window_.reset();
    home_env_.reset();
    home_.reset();
}

// The project built here is only written to disk. The window loads its own objects from the file,
// so the tests must reach videos and views through window_ and not through anything made in this
// function.
MainWindow &AnalyticsWindowTest::open_case(const std::vector<std::string> &clips, int members)
{
    Project project;
    project.name = "Depot";
    auto view = std::make_shared<View>();
    view->name = "Gate";
    for (std::size_t i = 0; i < clips.size(); ++i) {
        auto video = std::make_shared<VideoFile>();
        // The clips share one set of picture parameters and differ by name alone, each placed
        // under its own path beside the case file.
        video->path =
            place_clip(mjpeg_clip(160, 120, 10, 10), home_->path() / "case" / clips[i]).string();
        video->name = clips[i];
        project.add_video(video);
        // With three clips and members = 2, indexes 0 and 1 join the view and index 2 stays
        // outside as the control that must not change.
        if (int(i) < members)
            view->video_ids.push_back(video->id);
    }
    project.add_view(view);
    const fs::path file = home_->path() / "case" / "depot.vtvproj";
    // qFatal, because QVERIFY returns without a value on failure and cannot be used in a function
    // that returns a reference.
    if (!project.save(file.string()))
        qFatal("could not write the test case");
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    window_->show();
    // Clicks need a window that is on screen, so exposure is awaited before the case is opened.
    if (!QTest::qWaitForWindowExposed(window_.get()) || !window_->open_project_file(q(file)))
        qFatal("could not open the test case");
    // Starts from a clean flag and title, so a star in the title or a set is_modified later on can
    // only come from what the test does itself.
    window_->current_project()->is_modified = false;
    window_->update_title();
    return *window_;
}

void AnalyticsWindowTest::tick(const char *analytic)
{
    // A real click, so it toggles: a second call for the same analytic unticks it, which the first
    // test uses to turn motion off again.
    QTest::mouseClick(analytics()->row(analytic)->check_box(), Qt::LeftButton);
}

void AnalyticsWindowTest::open_form(const char *analytic)
{
    // Goes through the row's edit button and leaves its check box alone, so a form can be opened
    // for an analytic that is not ticked.
    QTest::mouseClick(analytics()->row(analytic)->edit_button(), Qt::LeftButton);
}

void AnalyticsWindowTest::ticking_on_a_view_gives_every_member_a_copy()
{
    MainWindow &w = open_case({"north.avi", "south.avi", "spare.avi"}, 2);
    click_item(pane(), pane()->find_view_item(gate()->id));
    QCOMPARE(w.get_current_view(), gate());

    // No ModalDriver is needed for these two ticks: the members have nothing of their own at the
    // first, and at the second they hold what the view gave them.
    tick("motion");
    tick("rfdetr");
    QCOMPARE(status_of(w), QStringLiteral("Applied analytics to View 'Gate' (2 videos)"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Depot - Veltrane Casemire"));
    // The list holds copies of the three maps taken after both ticks, which is enough for reading.
    for (const auto &map :
         {gate()->analytics_config, videos()[0]->analytics_config, videos()[1]->analytics_config}) {
        QCOMPARE(ids(map), (Strings{"motion", "rfdetr"}));
        QVERIFY(map[0].second.enabled && map[1].second.enabled);
    }
    QVERIFY(videos()[2]->analytics_config.empty());
    // Two analytics are ticked together, which brings up the note. isHidden asks for the label's
    // own flag, so a hidden parent would not make this check fail.
    QVERIFY(!analytics()->combination_note()->isHidden());

    // Copies: a later change to one member leaves the other and the view alone.
    click_item(pane(), item(0));
    QCOMPARE(w.get_current_video(), videos()[0]);
    QCOMPARE(analytics()->get_enabled_analytics(), (Strings{"motion", "rfdetr"}));
    tick("motion");
    // Unticking keeps the record and clears its flag; were the entry erased, there would be
    // nothing here to read.
    QVERIFY(!find_analytic(videos()[0]->analytics_config, "motion")->enabled);
    QVERIFY(find_analytic(videos()[1]->analytics_config, "motion")->enabled);
    QVERIFY(find_analytic(gate()->analytics_config, "motion")->enabled);
}

void AnalyticsWindowTest::a_view_asks_before_it_replaces_a_members_own_analytics()
{
    open_case({"north.avi", "south.avi"}, 2);
    // North alone gets the object detector: its own, and the pane says so.
    click_item(pane(), item(0));
    QCOMPARE(analytics()->scope_label()->text(),
             QStringLiteral("Editing video 'north.avi' only (its own, not View 'Gate')"));
    tick("rfdetr");
    QCOMPARE(ids(videos()[0]->analytics_config), Strings{"rfdetr"});

    click_item(pane(), pane()->find_view_item(gate()->id));
    QCOMPARE(analytics()->scope_label()->text(),
             QStringLiteral("Editing View 'Gate': reaches all its 2 video(s)"));
    {
        // The driver must be ready before the tick, because the question comes up while the click
        // is still being handled and has to be answered there.
        ModalDriver driver;
        driver.then([](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            // A failed check returns from the lambda only. It still marks the test as failed, and
            // it keeps the lines below from using a null box.
            QVERIFY(box);
            QVERIFY(box->text().contains("have analytics of their own: north.avi"));
            // The choices are found by their text, so renaming a button in the window means
            // changing it here too.
            for (QAbstractButton *button : box->buttons())
                if (button->text() == QStringLiteral("Keep Their Own"))
                    button->click();
        });
        tick("motion");
        // Proves that the question was really asked; without it a tick that silently kept north's
        // map would pass the checks below.
        QVERIFY(driver.done());
    }
    QCOMPARE(ids(gate()->analytics_config), Strings{"motion"});
    QCOMPARE(ids(videos()[1]->analytics_config), Strings{"motion"});
    QCOMPARE(ids(videos()[0]->analytics_config), Strings{"rfdetr"});
    // The count is of the videos written to, not of the members: north kept its own map, so 1 and
    // not 2.
    QCOMPARE(status_of(*window_), QStringLiteral("Applied analytics to View 'Gate' (1 videos)"));

    // Selected anew and replaced: north takes the view's map.
    click_item(pane(), item(1));
    click_item(pane(), pane()->find_view_item(gate()->id));
    {
        ModalDriver driver;
        driver.then([](QWidget *modal) {
            for (QAbstractButton *button : qobject_cast<QMessageBox *>(modal)->buttons())
                if (button->text() == QStringLiteral("Replace"))
                    button->click();
        });
        // The view already holds motion, so the map it hands out is motion and adaptive. North's
        // rfdetr disappears because its map is replaced as a whole and not merged.
        tick("adaptive");
        QVERIFY(driver.done());
    }
    for (const VideoPtr &member : videos())
        QCOMPARE(ids(member->analytics_config), (Strings{"motion", "adaptive"}));
}

void AnalyticsWindowTest::a_view_without_a_record_gets_a_disabled_one_to_configure()
{
    MainWindow &w = open_case({"north.avi", "south.avi"}, 2);
    click_item(pane(), pane()->find_view_item(gate()->id));
    open_form("adaptivemog");

    QCOMPARE(status_of(w), QStringLiteral("Configuring: Adaptive MOG (View 'Gate')"));
    const AnalyticConfig *record = find_analytic(gate()->analytics_config, "adaptivemog");
    QVERIFY(record);
    QVERIFY(!record->enabled);
    QCOMPARE(record->threshold, std::int64_t(2000));
    // The properties are compared with the analytic's own defaults and follow a change there,
    // while the threshold of 2000 above is a literal and has to be kept in step by hand.
    QCOMPARE(record->properties, ui::find_available_analytic("adaptivemog")->default_properties());
    QCOMPARE(panel()->current_analytic(), std::optional<QString>("adaptivemog"));
    QCOMPARE(panel()->header()->text(), QStringLiteral("Properties: Adaptive MOG"));
    // Nothing is ticked by asking for a form, and the members are untouched until applied.
    QVERIFY(analytics()->get_enabled_analytics().empty());
    QVERIFY(videos()[0]->analytics_config.empty());

    // Selecting something else empties the form.
    click_item(pane(), item(1));
    QVERIFY(!panel()->current_analytic().has_value());
    QVERIFY(!panel()->apply_button()->isEnabled());
}

void AnalyticsWindowTest::parameters_applied_on_a_view_cascade_to_the_members()
{
    MainWindow &w = open_case({"north.avi", "south.avi", "spare.avi"}, 2);
    click_item(pane(), pane()->find_view_item(gate()->id));
    // Ticked before the form is opened, so the view's record exists and is enabled; applying the
    // form must leave that flag set in the copies.
    tick("motion");
    open_form("motion");
    // Fields are looked up by property name. The values reach the stored maps through the click on
    // Apply, not by being typed.
    qobject_cast<QSpinBox *>(panel()->field("threshold"))->setValue(1234);
    qobject_cast<QSpinBox *>(panel()->field("scale_x"))->setValue(640);
    QTest::mouseClick(panel()->apply_button(), Qt::LeftButton);

    QCOMPARE(status_of(w), QStringLiteral("Applied Motion Detection to View 'Gate' (2 videos)"));
    // A share of 0: the count rules.
    const Json want{
        {"threshold", 1234}, {"scale_x", 640}, {"scale_y", 240}, {"threshold_share", 0.0}};
    for (const auto *map : {&gate()->analytics_config, &videos()[0]->analytics_config,
                            &videos()[1]->analytics_config}) {
        const AnalyticConfig *motion = find_analytic(*map, "motion");
        QVERIFY(motion && motion->enabled);
        // The whole object is compared, so the form must also store the fields left untouched
        // here: scale_y at 240 and threshold_share at 0.0.
        QCOMPARE(motion->properties, want);
    }
    QVERIFY(videos()[2]->analytics_config.empty());

    // Ticking another analytic afterwards keeps the applied parameters (the pane edits the
    // stored map, not the one it was shown before the form was applied).
    tick("adaptive");
    QCOMPARE(find_analytic(videos()[1]->analytics_config, "motion")->properties, want);
    QCOMPARE(ids(videos()[1]->analytics_config), (Strings{"motion", "adaptive"}));

    // Each member's copy is its own.
    videos()[0]->analytics_config[0].second.properties["threshold"] = 1;
    QCOMPARE(find_analytic(videos()[1]->analytics_config, "motion")->properties["threshold"],
             Json(1234));
}

void AnalyticsWindowTest::parameters_reach_only_configured_selected_videos_and_the_current_one()
{
    // No member count is given, so view "Gate" is empty and the selection alone decides who is
    // reached.
    MainWindow &w = open_case({"a.avi", "b.avi", "c.avi", "d.avi"});
    // Written straight into the loaded project, past the pane, so the video has a record before
    // anything is selected.
    videos()[1]->analytics_config.emplace_back("rfdetr", enabled_with(Json{{"threshold", 10}}));
    // "a" is shown (current) and has no record; "b" has one; "c" is selected without one; "d"
    // has one but is not selected.
    videos()[3]->analytics_config.emplace_back("rfdetr", enabled_with(Json{{"threshold", 20}}));
    click_item(pane(), item(0));
    click_item(pane(), item(1), Qt::ControlModifier);
    click_item(pane(), item(2), Qt::ControlModifier);
    // A plain click starts the selection and makes "a" current; the two clicks with Control add to
    // it without changing which video is current.
    QCOMPARE(w.get_selected_videos().size(), std::size_t(3));
    QCOMPARE(w.get_current_video(), videos()[0]);

    // Asking for the form gives "a" a disabled record, so by the time Apply is pressed it has one
    // to write to, just like "b".
    open_form("rfdetr");
    QCOMPARE(status_of(w), QStringLiteral("Configuring: Object Detection (CenterNet)"));
    // 65 differs from the seeded 10 and 20, so each video shows whether it was reached or kept its
    // own value.
    qobject_cast<QSpinBox *>(panel()->field("threshold"))->setValue(65);
    QTest::mouseClick(panel()->apply_button(), Qt::LeftButton);

    // Two of the three selected: "a" and "b" are written, "c" is passed over for want of a record.
    QCOMPARE(status_of(w),
             QStringLiteral("Applied Object Detection (CenterNet) changes to 2 videos"));
    QCOMPARE(find_analytic(videos()[0]->analytics_config, "rfdetr")->properties["threshold"],
             Json(65));
    QCOMPARE(find_analytic(videos()[1]->analytics_config, "rfdetr")->properties["threshold"],
             Json(65));
    QVERIFY(find_analytic(videos()[2]->analytics_config, "rfdetr") == nullptr);
    QCOMPARE(find_analytic(videos()[3]->analytics_config, "rfdetr")->properties["threshold"],
             Json(20));
    // The current video's record was made disabled for the form and stays so.
    QVERIFY(!find_analytic(videos()[0]->analytics_config, "rfdetr")->enabled);
}

void AnalyticsWindowTest::ticking_on_a_video_stores_it_there()
{
    MainWindow &w = open_case({"a.avi", "b.avi"});
    click_item(pane(), item(1));
    tick("adaptive");
    QCOMPARE(ids(videos()[1]->analytics_config), Strings{"adaptive"});
    QVERIFY(videos()[1]->analytics_config[0].second.enabled);
    QVERIFY(videos()[0]->analytics_config.empty());
    QCOMPARE(w.windowTitle(), QStringLiteral("*Depot - Veltrane Casemire"));

    open_form("adaptive");
    QCOMPARE(status_of(w), QStringLiteral("Configuring: Adaptive Motion"));
    QTest::mouseClick(panel()->apply_button(), Qt::LeftButton);
    // With one video the message gives no count; the form is applied unchanged here, and still
    // writes its fields.
    QCOMPARE(status_of(w), QStringLiteral("Applied changes to Adaptive Motion"));
    // Applying the form stores the learning rate the pane's seed lacked.
    QCOMPARE(videos()[1]->analytics_config[0].second.properties["accumulator_rate"].get<double>(),
             0.2);

    // Several selected: the whole map goes to each of them.
    click_item(pane(), item(0), Qt::ControlModifier);
    // "b" stays the video being edited, so its adaptive and the new rfdetr go out together and "a"
    // receives adaptive although it was never ticked for it.
    tick("rfdetr");
    QCOMPARE(status_of(w), QStringLiteral("Applied analytics to 2 videos"));
    QCOMPARE(ids(videos()[0]->analytics_config), (Strings{"adaptive", "rfdetr"}));
    // Equal properties mean that "a" also got the learning rate stored by the form, not a fresh
    // seed from the pane.
    QCOMPARE(videos()[0]->analytics_config[0].second.properties,
             videos()[1]->analytics_config[0].second.properties);
}

void AnalyticsWindowTest::selecting_videos_never_edits_them()
{
    MainWindow &w = open_case({"a.avi", "b.avi"});
    videos()[0]->analytics_config.emplace_back("motion", enabled_with(Json::object()));
    // A copy and not a reference, so it still shows the earlier state if selecting changes the
    // map.
    const AnalyticsConfigMap a_before = videos()[0]->analytics_config;

    click_item(pane(), item(0));
    QCOMPARE(analytics()->get_enabled_analytics(), Strings{"motion"});
    click_item(pane(), item(1));
    QVERIFY(analytics()->get_enabled_analytics().empty());
    // "b" gained no disabled entries by being shown, and "a" kept its map when "b" joined it
    // in the selection.
    click_item(pane(), item(0), Qt::ControlModifier);
    QVERIFY(videos()[1]->analytics_config.empty());
    QCOMPARE(ids(videos()[0]->analytics_config), ids(a_before));
    QVERIFY(videos()[0]->analytics_config[0].second.enabled);
    QCOMPARE(w.get_selected_videos().size(), std::size_t(2));
}

void AnalyticsWindowTest::with_nothing_selected_nothing_changes()
{
    MainWindow &w = open_case({"a.avi"});
    // Opening a case selects nothing, so this click has no target: a message appears and no form
    // or record is made.
    open_form("motion");
    QCOMPARE(status_of(w), QStringLiteral("Select a video first to configure analytics"));
    QVERIFY(!panel()->current_analytic().has_value());
    tick("motion");
    QVERIFY(videos()[0]->analytics_config.empty());
    // Meaningful because open_case cleared the flag after loading; the tick must not set it again.
    QVERIFY(!w.current_project()->is_modified);
}

// Makes a main with a QApplication, which the widgets need. The moc file included below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(AnalyticsWindowTest)
#include "test_analytics_window.moc"
