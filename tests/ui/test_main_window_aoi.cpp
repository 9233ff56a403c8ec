// Areas of interest through the real window: polygons drawn with the mouse on the picture of a
// clip made at test time, stored in the shown video or, for a selected view, in the view and as
// separate copies in every member; Escape and short drawings cancel; vertex moves, deletions and
// insertions reach the case; with nothing selected nothing is stored.

#include <cmath>
#include <filesystem>
#include <memory>

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "core/project.h"
#include "modal_driver.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/main_window.h"
#include "ui/polygon_editor.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"

using namespace casemire;
using namespace casemire::test;
using casemire::ui::MainWindow;
using casemire::ui::PolygonEditor;
using casemire::ui::ProjectPane;
using casemire::ui::VideoPlayerWidget;
namespace fs = std::filesystem;
using Points = std::vector<std::array<double, 2>>;

namespace {

// Presses the button labelled `text` of the message box on top.
ModalDriver::Handler press_button(const QString &text)
{
    return [text](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QVERIFY(box);
        for (QAbstractButton *button : box->buttons())
            if (button->text() == text) {
                button->click();
                return;
            }
        QFAIL(qPrintable("no button " + text));
    };
}

// Only the name and the points are set here. Tests that need an id read it back from the stored
// polygon instead of choosing one.
Polygon polygon(const std::string &name, Points points)
{
    Polygon p;
    p.name = name;
    p.points = std::move(points);
    return p;
}

// Points are fractions of the picture with y growing downwards, listed from the top left: index 0
// to 1 is the top edge and index 2 is (0.8, 0.8). Tests below rely on these positions.
const Points QUAD{{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}};
const Points TRIANGLE{{0.2, 0.2}, {0.8, 0.2}, {0.5, 0.8}};

// Within one video pixel of a 160 x 120 clip.
bool near(const Points &got, const Points &want)
{
    // The size check keeps the loop inside both lists and makes a missing or extra vertex a
    // mismatch.
    if (got.size() != want.size())
        return false;
    // The limits are 1.5/160 = 0.009375 across and 1.5/120 = 0.0125 down, so an x of 0.209 matches
    // 0.2 while 0.21 does not. Points are paired by index, so the same shape starting at another
    // vertex fails.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::abs(got[i][0] - want[i][0]) > 1.5 / 160 ||
            std::abs(got[i][1] - want[i][1]) > 1.5 / 120)
            return false;
    return true;
}

// Keeps the stored order, so comparing the result checks the count and the order of the polygons
// as well as their names.
std::vector<std::string> names(const std::vector<Polygon> &polygons)
{
    std::vector<std::string> out;
    for (const Polygon &p : polygons)
        out.push_back(p.name);
    return out;
}

} // namespace

class MainWindowAoiTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void drawing_on_a_video_stores_it_there();
    void drawing_on_a_view_lands_in_every_member_as_copies();
    void escape_cancels_the_drawing();
    void two_points_are_no_polygon();
    void vertex_edits_reach_the_video();
    void a_triangle_keeps_its_vertices();
    void a_drag_released_off_the_picture_changes_nothing();
    void list_edits_reach_the_video();
    void with_nothing_selected_nothing_is_stored();
    void a_closed_case_leaves_none_of_its_areas_shown();

private:
    // A case with one clip per name, the first `members` of them in view "Gate".
    MainWindow &open_case(const std::vector<std::string> &clips, int members = 0,
                          const std::vector<Polygon> &view_polygons = {});
    void show_video(int index);
    // Passing Qt::NoButton as finish leaves the drawing open, which the Escape test needs.
    void draw(const Points &points, Qt::MouseButton finish = Qt::RightButton);
    void start_editing(const std::string &polygon_id);
    // Worked out anew on each call from the player as it stands, so call it only once show_video,
    // or the same waits, have seen the picture laid out.
    QPoint at(double x, double y) const { return on_picture(player(), x, y); }
    // This and the accessors below go through window_, so they are valid only after open_case.
    VideoPlayerWidget *player() const { return window_->video_player(); }
    PolygonEditor *editor() const { return window_->polygon_editor(); }
    ProjectPane *pane() const { return window_->project_pane(); }
    const std::vector<VideoPtr> &videos() const { return window_->current_project()->videos; }
    // open_case adds its one view even when it has no members, so index 0 exists in every case
    // built here.
    ViewPtr gate() const { return window_->current_project()->views.at(0); }

    // The window is declared last so that it would also be destroyed first, before the environment
    // and the directory it may still use.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
};

void MainWindowAoiTest::initTestCase()
{
    // Each test destroys its window while the application goes on. Without this, closing the last
    // window could ask the application to quit between tests.
    QApplication::setQuitOnLastWindowClosed(false);
}

void MainWindowAoiTest::init()
{
    home_ = std::make_unique<TempDir>();
    // HOME has to point into the temporary directory before open_case builds the window, so that
    // what is looked up through HOME does not touch the real home.
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_->str().c_str());
}

void MainWindowAoiTest::cleanup()
{
    // The order matters: the window goes while HOME still points at the temporary directory, then
    // HOME is put back, then the directory is dropped.
    window_.reset();
    home_env_.reset();
    home_.reset();
}

// Builds the case in memory, saves it and opens the file through the window. Tests therefore work
// on the loaded objects and must fetch them with videos() and gate(). The returned reference is
// valid until cleanup.
MainWindow &MainWindowAoiTest::open_case(const std::vector<std::string> &clips, int members,
                                         const std::vector<Polygon> &view_polygons)
{
    Project project;
    project.name = "Depot";
    auto view = std::make_shared<View>();
    view->name = "Gate";
    view->polygons = view_polygons;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        auto video = std::make_shared<VideoFile>();
        video->path =
            place_clip(mjpeg_clip(160, 120, 20, 20), home_->path() / "case" / clips[i]).string();
        video->name = clips[i];
        project.add_video(video);
        // With three clips and members = 2, indexes 0 and 1 join the view and index 2 stays
        // outside; with the default 0 the view is empty.
        if (int(i) < members)
            view->video_ids.push_back(video->id);
    }
    project.add_view(view);
    const fs::path file = home_->path() / "case" / "depot.vtvproj";
    // QVERIFY returns without a value, which a function returning a reference cannot do, so a
    // failed setup ends the whole run through qFatal.
    if (!project.save(file.string()))
        qFatal("could not write the test case");
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    window_->show();
    if (!QTest::qWaitForWindowExposed(window_.get()) || !window_->open_project_file(q(file)))
        qFatal("could not open the test case");
    return *window_;
}

void MainWindowAoiTest::show_video(int index)
{
    click_item(pane(), pane()->find_video_item(videos().at(index)->id));
    // The frame may arrive only after events have been processed, so both checks poll. The scaled
    // size matters because the mouse positions from at() depend on the picture's layout.
    QTRY_VERIFY(player()->get_current_frame_image().has_value());
    QTRY_VERIFY(!player()->base_scaled_size().isEmpty());
}

void MainWindowAoiTest::draw(const Points &points, Qt::MouseButton finish)
{
    window_->menu_actions().draw_aoi->trigger();
    // A failure here records the error but returns only from draw, not from the test that called
    // it.
    QVERIFY(player()->drawing_mode());
    for (const auto &p : points)
        QTest::mouseClick(player(), Qt::LeftButton, {}, at(p[0], p[1]));
    // The finishing click lands in the middle of the picture, away from the vertices. It must not
    // become a vertex itself: the tests compare the stored points with exactly those passed in.
    if (finish != Qt::NoButton)
        QTest::mouseClick(player(), finish, {}, at(0.5, 0.5));
}

void MainWindowAoiTest::start_editing(const std::string &polygon_id)
{
    // The edit button works on the list's selection, so the polygon must be selected first, and
    // its video must already be shown for the list to hold it.
    editor()->list_pane()->select_polygon(polygon_id);
    QTest::mouseClick(editor()->list_pane()->edit_button(), Qt::LeftButton);
    QVERIFY(editor()->is_editing());
    QVERIFY(player()->editing_mode());
}

void MainWindowAoiTest::drawing_on_a_video_stores_it_there()
{
    MainWindow &w = open_case({"yard.avi", "lane.avi"});
    show_video(0);
    // The flag is cleared directly, so the title has to be refreshed by hand. The star expected
    // later can then come only from the drawing.
    w.current_project()->is_modified = false;
    w.update_title();

    // The steps of draw are written out here so that the status text can be checked between the
    // start and the first click.
    w.menu_actions().draw_aoi->trigger();
    QCOMPARE(status_of(w),
             QStringLiteral("Drawing mode: Left-click to add points, Right-click to finish"));
    for (const auto &p : TRIANGLE)
        QTest::mouseClick(player(), Qt::LeftButton, {}, at(p[0], p[1]));
    QTest::mouseClick(player(), Qt::RightButton, {}, at(0.5, 0.5));

    QCOMPARE(status_of(w), QStringLiteral("Polygon created"));
    const VideoPtr yard = videos()[0];
    QCOMPARE(yard->polygons.size(), size_t(1));
    QVERIFY(near(yard->polygons[0].points, TRIANGLE));
    QCOMPARE(yard->polygons[0].name, std::string("Area 1"));
    QCOMPARE(w.windowTitle(), QStringLiteral("*Depot - Veltrane Casemire"));
    QVERIFY(!editor()->is_drawing());
    QVERIFY(!player()->drawing_mode());
    // The finished area must not stay behind in the player's own polygon list once it has been
    // stored in the video.
    QVERIFY(player()->get_polygons().empty());
    QVERIFY(videos()[1]->polygons.empty());

    // A second one joins it.
    draw(QUAD);
    QCOMPARE(names(yard->polygons), (std::vector<std::string>{"Area 1", "Area 2"}));
    QVERIFY(near(yard->polygons[1].points, QUAD));
}

void MainWindowAoiTest::drawing_on_a_view_lands_in_every_member_as_copies()
{
    MainWindow &w = open_case({"north.avi", "south.avi", "spare.avi"}, 2,
                              {polygon("kerb", {{0.1, 0.1}, {0.3, 0.1}, {0.2, 0.3}})});
    click_item(pane(), pane()->find_view_item(gate()->id));
    QCOMPARE(w.get_current_view(), gate());
    QTRY_VERIFY(player()->get_current_frame_image().has_value());
    QTRY_VERIFY(!player()->base_scaled_size().isEmpty());

    draw(QUAD);
    QCOMPARE(status_of(w), QStringLiteral("Polygon created"));
    // The view's earlier default stays: the new area joins it, in the view and in each member.
    const std::vector<std::string> both{"kerb", "Area 2"};
    QCOMPARE(names(gate()->polygons), both);
    QCOMPARE(names(videos()[0]->polygons), both);
    QCOMPARE(names(videos()[1]->polygons), both);
    QVERIFY(videos()[2]->polygons.empty());
    QVERIFY(near(videos()[1]->polygons[1].points, QUAD));

    // Later, member "north" alone gets a vertex of the new area moved ...
    show_video(0);
    QVERIFY(w.get_current_view() == nullptr);
    const std::string area = videos()[0]->polygons[1].id;
    start_editing(area);
    QTest::mousePress(player(), Qt::LeftButton, {}, at(0.8, 0.8));
    QTest::mouseMove(player(), at(0.9, 0.95));
    QTest::mouseRelease(player(), Qt::LeftButton, {}, at(0.9, 0.95));
    QVERIFY(near({videos()[0]->polygons[1].points[2]}, {{0.9, 0.95}}));
    // ... and "south" and the view keep theirs.
    QVERIFY(near(videos()[1]->polygons[1].points, QUAD));
    QVERIFY(near(gate()->polygons[1].points, QUAD));

    // The panes say whose areas these are.
    QCOMPARE(editor()->scope_label()->text(),
             QStringLiteral("Editing video 'north.avi' only (its own, not View 'Gate')"));

    // Back on the view, a change asks before it replaces north's own areas; kept, the view and
    // south change and north's own stay ...
    click_item(pane(), pane()->find_view_item(gate()->id));
    QCOMPARE(editor()->scope_label()->text(),
             QStringLiteral("Editing View 'Gate': reaches all its 2 video(s)"));
    QTRY_VERIFY(!player()->base_scaled_size().isEmpty());
    {
        ModalDriver driver;
        driver.then(press_button("Keep Their Own"));
        draw(TRIANGLE);
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(0).title, QStringLiteral("Replace Videos' Own Settings?"));
        QVERIFY(driver.seen().at(0).text.startsWith(
            "1 video(s) of View 'Gate' have areas of interest of their own: north.avi."));
    }
    QCOMPARE(names(videos()[1]->polygons), (std::vector<std::string>{"kerb", "Area 2", "Area 3"}));
    QCOMPARE(names(videos()[0]->polygons), both);
    QVERIFY(near({videos()[0]->polygons[1].points[2]}, {{0.9, 0.95}}));
    // ... and the answer holds while the view stays selected: no second question.
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Yes);
        editor()->list_pane()->select_polygon(gate()->polygons[2].id);
        QTest::mouseClick(editor()->list_pane()->delete_button(), Qt::LeftButton);
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().size(), size_t(1));
        QCOMPARE(driver.seen().at(0).title, QStringLiteral("Delete Polygon"));
    }
    QCOMPARE(names(videos()[1]->polygons), both);
    QCOMPARE(names(videos()[0]->polygons), both);

    // Selected anew and replaced, every member holds the view's areas again.
    show_video(1);
    click_item(pane(), pane()->find_view_item(gate()->id));
    QTRY_VERIFY(!player()->base_scaled_size().isEmpty());
    {
        ModalDriver driver;
        driver.then(press_button("Replace"));
        draw(TRIANGLE);
        QVERIFY(driver.done());
    }
    for (const VideoPtr &member : {videos()[0], videos()[1]})
        QCOMPARE(names(member->polygons), (std::vector<std::string>{"kerb", "Area 2", "Area 3"}));
    QVERIFY(near(videos()[0]->polygons[1].points, QUAD));
}

void MainWindowAoiTest::escape_cancels_the_drawing()
{
    MainWindow &w = open_case({"yard.avi"});
    show_video(0);
    w.current_project()->is_modified = false;
    // Created after the video is shown, so signals sent while loading it are not counted.
    QSignalSpy changed(editor(), &PolygonEditor::polygons_changed);

    draw(QUAD, Qt::NoButton);
    QTest::keyClick(player(), Qt::Key_Escape);
    QCOMPARE(status_of(w), QStringLiteral("Polygon cancelled"));
    QVERIFY(videos()[0]->polygons.empty());
    QVERIFY(editor()->get_polygons().empty());
    QCOMPARE(changed.count(), 0);
    QVERIFY(!editor()->is_drawing());
    QVERIFY(!player()->drawing_mode());
    QVERIFY(!w.current_project()->is_modified);

    // Nothing of the cancelled drawing is left over for the next one.
    draw(TRIANGLE);
    QCOMPARE(videos()[0]->polygons.size(), size_t(1));
    QVERIFY(near(videos()[0]->polygons[0].points, TRIANGLE));
}

void MainWindowAoiTest::two_points_are_no_polygon()
{
    MainWindow &w = open_case({"yard.avi"});
    show_video(0);
    w.current_project()->is_modified = false;
    QSignalSpy changed(editor(), &PolygonEditor::polygons_changed);
    // The right click tries to finish with two points, one short of the minimum, so the drawing
    // must be dropped without a change signal.
    draw({{0.1, 0.1}, {0.5, 0.5}});
    QCOMPARE(status_of(w), QStringLiteral("Polygon cancelled (need at least 3 points)"));
    QCOMPARE(changed.count(), 0);
    QVERIFY(videos()[0]->polygons.empty());
    QVERIFY(!editor()->is_drawing());
    QVERIFY(!player()->drawing_mode());
    QVERIFY(!w.current_project()->is_modified);
}

void MainWindowAoiTest::vertex_edits_reach_the_video()
{
    MainWindow &w = open_case({"yard.avi"});
    // Set before the video is shown, because selecting the clip is what brings its polygons into
    // the editor.
    videos()[0]->polygons = {polygon("bay", QUAD)};
    show_video(0);
    const std::string id = videos()[0]->polygons[0].id;
    start_editing(id);
    QCOMPARE(status_of(w), QStringLiteral("Edit mode: Drag points to move, Right-click to "
                                          "delete, Double-click edge to add"));

    // A double-click on the top edge inserts a vertex after the first one.
    const QPoint edge = at(0.5, 0.2);
    // The plain click before the double-click must add nothing by itself: the four corners and one
    // insertion make the five points expected below.
    QTest::mouseClick(player(), Qt::LeftButton, {}, edge);
    QTest::mouseDClick(player(), Qt::LeftButton, {}, edge);
    QTest::mouseRelease(player(), Qt::LeftButton, {}, edge);
    QCOMPARE(videos()[0]->polygons[0].points.size(), size_t(5));
    QVERIFY(near({videos()[0]->polygons[0].points[1]}, {{0.5, 0.2}}));

    // A right click on a vertex of the pentagon removes it again.
    QTest::mouseClick(player(), Qt::RightButton, {}, at(0.5, 0.2));
    QVERIFY(near(videos()[0]->polygons[0].points, QUAD));

    // Enter on the picture ends the editing.
    QTest::keyClick(player(), Qt::Key_Return);
    QVERIFY(!editor()->is_editing());
    QVERIFY(!player()->editing_mode());
    QCOMPARE(status_of(w), QStringLiteral("Edit mode finished"));
}

void MainWindowAoiTest::a_triangle_keeps_its_vertices()
{
    MainWindow &w = open_case({"yard.avi"});
    videos()[0]->polygons = {polygon("corner", TRIANGLE)};
    show_video(0);
    start_editing(videos()[0]->polygons[0].id);
    // Removing this vertex would leave two, so the click must be refused. The pentagon in the
    // previous test could spare one.
    QTest::mouseClick(player(), Qt::RightButton, {}, at(0.8, 0.2));
    QCOMPARE(status_of(w), QStringLiteral("Cannot delete: polygon needs at least 3 points"));
    QVERIFY(near(videos()[0]->polygons[0].points, TRIANGLE));
    QCOMPARE(editor()->get_polygons()[0].points.size(), size_t(3));
}

// The drag previews on the polygon the editor holds. Released off the picture it must put the
// vertex back: the screen keeps showing what the case holds, and the next unrelated edit stores
// no leftover of the preview.
void MainWindowAoiTest::a_drag_released_off_the_picture_changes_nothing()
{
    open_case({"yard.avi"});
    videos()[0]->polygons = {polygon("bay", QUAD)};
    show_video(0);
    start_editing(videos()[0]->polygons[0].id);

    QTest::mousePress(player(), Qt::LeftButton, {}, at(0.2, 0.2));
    QTest::mouseMove(player(), at(0.4, 0.4));
    // Halfway through the drag the editor's polygon already shows the moved corner, which proves
    // there is a preview to undo.
    QVERIFY(near(editor()->get_editable_polygons()[0]->points,
                 {{0.4, 0.4}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}}));
    // Off the widget altogether (nothing there maps to the picture).
    const QPoint outside(-20, -20);
    QTest::mouseMove(player(), outside);
    QTest::mouseRelease(player(), Qt::LeftButton, {}, outside);

    // The corner must be back in the editable polygon, in the editor's list and in the video, so
    // that none of them can pass the preview on.
    QVERIFY(near(editor()->get_editable_polygons()[0]->points, QUAD));
    QVERIFY(near(editor()->get_polygons()[0].points, QUAD));
    QVERIFY(near(videos()[0]->polygons[0].points, QUAD));

    // An unrelated edit afterwards (a vertex inserted on the top edge) stores exactly that.
    const QPoint edge = at(0.5, 0.2);
    QTest::mouseDClick(player(), Qt::LeftButton, {}, edge);
    QTest::mouseRelease(player(), Qt::LeftButton, {}, edge);
    // The first point tells: a leftover preview would be stored here as (0.4, 0.4) instead of
    // (0.2, 0.2).
    QVERIFY(near(videos()[0]->polygons[0].points,
                 {{0.2, 0.2}, {0.5, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}}));
}

void MainWindowAoiTest::list_edits_reach_the_video()
{
    MainWindow &w = open_case({"yard.avi"});
    videos()[0]->polygons = {polygon("bay", QUAD), polygon("ramp", TRIANGLE)};
    show_video(0);
    w.current_project()->is_modified = false;

    ModalDriver driver;
    // The answer is prepared before the click, because a modal question holds up the click until
    // it is answered.
    driver.answer(QMessageBox::Yes);
    editor()->list_pane()->select_polygon(videos()[0]->polygons[0].id);
    QTest::mouseClick(editor()->list_pane()->delete_button(), Qt::LeftButton);
    QVERIFY(driver.done());
    QCOMPARE(names(videos()[0]->polygons), std::vector<std::string>{"ramp"});
    QVERIFY(w.current_project()->is_modified);
    QCOMPARE(w.windowTitle(), QStringLiteral("*Depot - Veltrane Casemire"));
}

void MainWindowAoiTest::with_nothing_selected_nothing_is_stored()
{
    MainWindow &w = open_case({"yard.avi"});
    videos()[0]->polygons = {polygon("bay", QUAD)};
    show_video(0);
    QCOMPARE(editor()->get_polygons().size(), size_t(1));
    w.current_project()->is_modified = false;

    pane()->tree()->clearSelection();
    QVERIFY(w.get_current_video() == nullptr);
    QVERIFY(editor()->get_polygons().empty());

    // The picture is still there, but no video or view would take an area drawn on it: drawing
    // is refused, from the menu as from the pane, and nothing is stored.
    QVERIFY(!editor()->list_pane()->add_button()->isEnabled());
    w.menu_actions().draw_aoi->trigger();
    QVERIFY(!player()->drawing_mode());
    QCOMPARE(status_of(w),
             QStringLiteral("Select a video or a view to draw an area of interest on"));
    for (const auto &p : TRIANGLE)
        QTest::mouseClick(player(), Qt::LeftButton, {}, at(p[0], p[1]));
    QTest::mouseClick(player(), Qt::RightButton, {}, at(0.5, 0.5));
    QVERIFY(editor()->get_polygons().empty());
    QCOMPARE(names(videos()[0]->polygons), std::vector<std::string>{"bay"});
    QVERIFY(!w.current_project()->is_modified);

    // Selecting the video again gives drawing back.
    show_video(0);
    QVERIFY(editor()->list_pane()->add_button()->isEnabled());
    draw(TRIANGLE);
    QCOMPARE(names(videos()[0]->polygons), (std::vector<std::string>{"bay", "Area 2"}));
}

void MainWindowAoiTest::a_closed_case_leaves_none_of_its_areas_shown()
{
    MainWindow &w = open_case({"yard.avi"});
    videos()[0]->polygons = {polygon("bay", QUAD)};
    show_video(0);
    QCOMPARE(editor()->get_polygons().size(), size_t(1));
    w.current_project()->is_modified = false;

    w.menu_actions().close_case->trigger();
    QVERIFY(!w.current_project());
    // The list keeps no area of the case that was closed, and none can be drawn without a case:
    // "+ Add" would leave the player drawing over its idle picture.
    QVERIFY(editor()->get_polygons().empty());
    QCOMPARE(editor()->list_pane()->list()->count(), 0);
    QVERIFY(!editor()->list_pane()->add_button()->isEnabled());
    w.menu_actions().draw_aoi->trigger();
    QVERIFY(!player()->drawing_mode());
    QVERIFY(!editor()->is_drawing());
}

// Supplies main with the application object and runs the slots. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MainWindowAoiTest)
#include "test_main_window_aoi.moc"
