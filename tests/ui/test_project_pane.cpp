// The project pane on its own: the tree's texts, symbols, counts, order, flags and tooltips;
// the selection signals; renaming a view in place; drags between views and drops from the desktop
// (sent to the tree as the window system would); context menus and what their entries ask for;
// removing videos; revealing a file. Message boxes are answered by a ModalDriver.

#include <filesystem>
#include <memory>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>
#include <QtTest>

#include "core/project.h"
#include "modal_driver.h"
#include "support/test_support.h"
#include "ui/project_pane.h"

using casemire::Event;
using casemire::Project;
using casemire::VideoFile;
using casemire::VideoPtr;
using casemire::View;
using casemire::ViewPtr;
using casemire::test::LogCapture;
using casemire::test::ModalDriver;
using casemire::test::TempDir;
using casemire::ui::IconPlatform;
using casemire::ui::ProjectPane;
using casemire::ui::ProjectTreeWidget;
namespace fs = std::filesystem;

// QVariant must know this enum before a test table can hold it: reveal_command_per_platform_data()
// makes a column of it and QFETCH reads it back. The macro has to stand at global scope, outside
// the unnamed namespace below.
Q_DECLARE_METATYPE(IconPlatform)

namespace {

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// Builds a record without touching the disk, so the path need not exist. No id is set here; the
// tests read the id the record carries instead of expecting a fixed one.
VideoPtr make_video(const std::string &name, bool analyzed, const std::string &path = {})
{
    auto video = std::make_shared<VideoFile>();
    video->name = name;
    // With no path given, "gate_a.mp4" becomes "/footage/gate_a.mp4", the form the tooltip test
    // expects.
    video->path = path.empty() ? "/footage/" + name : path;
    video->analyzed = analyzed;
    return video;
}

// A harbour case: view "Gate" holding two videos (listed analysed first), view "Quay" from a
// recorder with no videos, three videos in no view, two events of one of them and one event of a
// video that is not in the case.
struct Harbour
{
    std::shared_ptr<Project> project = std::make_shared<Project>();
    VideoPtr gate_a = make_video("gate_a.mp4", false);
    VideoPtr gate_b = make_video("gate_b.mp4", true);
    VideoPtr free_1 = make_video("free_1.avi", true);
    VideoPtr free_2 = make_video("free_2.avi", false);
    VideoPtr free_3 = make_video("free_3.avi", false);
    ViewPtr gate = std::make_shared<View>();
    ViewPtr quay = std::make_shared<View>();

    // The order of the steps matters: videos are added first so that the views and events can
    // refer to them by id, and the modified flag is cleared last.
    Harbour()
    {
        project->name = "Harbour";
        // This is the case order: gate_a has index 0 and free_3 index 4.
        // rebuild_reselects_the_video_by_id() replaces the record at index 4, so a change of order
        // here breaks that test.
        for (const VideoPtr &v : {gate_a, gate_b, free_1, free_2, free_3})
            project->add_video(v);
        gate->name = "Gate";
        // The reverse of the case order on purpose: gate_b was added to the project after gate_a
        // but comes first in the view. A list in membership order can thus be told from one in
        // case order.
        gate->video_ids = {gate_b->id, gate_a->id};
        quay->name = "Quay";
        // The values cover what the tooltip and the info box have to sort out: "mac" is empty and
        // "server_id" is null, and both are left out of either text. "id" and "name" appear in the
        // info box but not in the tooltip.
        quay->camera_source = {{"id", "cam-7"},
                               {"name", "Quay East"},
                               {"model", "P3245"},
                               {"vendor", "Axis"},
                               {"mac", ""},
                               {"physical_id", "ACCC8E01"},
                               {"server_id", nullptr},
                               {"url", "https://10.0.0.7"},
                               {"nvr_type", "axis_camera"}};
        project->add_view(gate);
        project->add_view(quay);
        // Both events belong to free_1, so removing that one video must make the events folder
        // disappear, although the stray event is still in the project.
        for (int i = 0; i < 2; ++i) {
            auto event = std::make_shared<Event>();
            event->video_id = free_1->id;
            project->add_event(event);
        }
        // The tree must not count this one: the project holds three events but the folder reads
        // "Events (2)".
        auto stray = std::make_shared<Event>();
        stray->video_id = "not-in-this-case";
        project->add_event(stray);
        // Cleared after the set-up calls, so that a flag found set later was set by what the test
        // did and not by building the case.
        project->is_modified = false;
    }
};

// The tree as indented lines of text.
QStringList tree_lines(const QTreeWidget *tree)
{
    QStringList lines;
    // A std::function rather than auto, because the lambda calls itself through the captured
    // reference and a plain auto variable can't be used inside its own initialiser.
    std::function<void(const QTreeWidgetItem *, int)> walk = [&](const QTreeWidgetItem *item,
                                                                 int depth) {
        // Two spaces per level: the root has depth 0 and no indent, a view has depth 2 and four
        // spaces, a video in a view has depth 3 and six.
        lines << QString(depth * 2, QLatin1Char(' ')) + item->text(0);
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return lines;
}

// Comparing lists of ids checks length, order and duplicates in one QCOMPARE, without depending on
// which record object stands behind an id.
std::vector<std::string> ids(const std::vector<VideoPtr> &videos)
{
    std::vector<std::string> out;
    for (const VideoPtr &v : videos)
        out.push_back(v->id);
    return out;
}

// Unpacks a signal argument as QSignalSpy records it. If the QVariant held another type, value()
// would give an empty vector, so a comparison with a non-empty list would then fail.
std::vector<std::string> ids(const QVariant &videos)
{
    return ids(videos.value<std::vector<VideoPtr>>());
}

// Separators become "|" so that the grouping of the entries is compared too. A submenu shows up as
// its title alone; its entries need a call of their own.
QStringList action_texts(const QMenu *menu)
{
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return texts;
}

// Searches depth first and returns the first match, or null if there is none. An action's own text
// is tested before its submenu is entered, so "Gate" or "Quay" can be looked up from a video's
// menu although they sit inside "Move to View".
QAction *find_action(const QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
        if (a->menu())
            if (QAction *inner = find_action(a->menu(), text))
                return inner;
    }
    return nullptr;
}

// A drag that enters the tree, moves over `pos` and is dropped there, as the window system
// delivers it. Returns which of the three steps the tree accepted.
struct DropResult
{
    // The flags start as false, so a step that was never sent reads as not accepted.
    bool entered = false;
    bool moved = false;
    bool dropped = false;
};

// `pos` is in viewport coordinates, which is why the events go to the viewport and not to the tree
// itself. The caller keeps ownership of `data` and may use it for several drops in a row.
DropResult drag_and_drop(ProjectTreeWidget *tree, const QMimeData *data, const QPoint &pos)
{
    DropResult result;
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(pos, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &enter);
    result.entered = enter.isAccepted();
    // A refused enter ends the drag: the move and the drop are not sent, and their flags stay
    // false.
    if (!result.entered)
        return result;
    QDragMoveEvent move(pos, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &move);
    result.moved = move.isAccepted();
    // Sent even if the move was refused. The tests for forbidden places rely on this to see that
    // the drop itself is turned down too, not just the hover before it.
    QDropEvent drop(QPointF(pos), actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &drop);
    result.dropped = drop.isAccepted();
    return result;
}

// The rectangle is in viewport coordinates, fit for both mouse clicks and drops. It is empty for
// an item inside a collapsed branch, so the item must be visible in the tree when this is called.
QPoint centre_of(const QTreeWidget *tree, const QTreeWidgetItem *item)
{
    return tree->visualItemRect(item).center();
}

// Builds what a file manager would offer: file URLs, with spaces and the like encoded by QUrl. The
// files need not exist, because the drop tests go by the path alone.
std::unique_ptr<QMimeData> file_urls(const QStringList &paths)
{
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    data->setUrls(urls);
    return data;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the test of the same name, which then runs once per row; init() and
// cleanup() surround each run, so rows share no case and no pane.
class ProjectPaneTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void hint_until_a_project_is_set();
    void tree_texts_order_and_counts();
    void item_flags();
    void tooltips();
    void no_events_folder_without_events_of_its_videos();
    void selection_signals_data();
    void selection_signals();
    void selected_videos_in_selection_order_without_duplicates();
    void rebuild_reselects_the_video_by_id();
    void status_update_changes_only_the_text();
    void view_name_from_edited_text_data();
    void view_name_from_edited_text();
    void rename_in_place();
    void rename_to_nothing_keeps_the_name();
    void drag_data_holds_only_video_ids();
    void drop_videos_on_a_view_or_its_videos();
    void drop_videos_back_out_of_their_view();
    void drop_refused_on_other_items_data();
    void drop_refused_on_other_items();
    void drop_already_in_place_does_nothing();
    void drop_on_a_view_removed_meanwhile();
    void files_from_the_desktop();
    void files_without_a_project_are_not_forwarded();
    void context_menu_entries_data();
    void context_menu_entries();
    void video_menu_requests();
    void menu_on_an_unselected_video_acts_on_it_alone();
    void menu_on_a_selected_video_acts_on_the_selection();
    void view_and_folder_menu_requests();
    void camera_info_box();
    void remove_one_video_with_its_events();
    void remove_several_videos_asks_once_and_no_keeps_them();
    void reveal_command_per_platform_data();
    void reveal_command_per_platform();
    void show_in_explorer_starts_the_launcher();

private:
    // The pane is built here and not in init(), so a test can change the records before the tree
    // first reads them.
    ProjectPane &show_pane(const std::shared_ptr<Project> &project);
    // Looks the item up by id at the moment of the call, so it works after a refresh or with a
    // replaced record. The result is null once the tree no longer shows the video.
    QTreeWidgetItem *video_item(const VideoPtr &v) const { return pane_->find_video_item(v->id); }
    QTreeWidgetItem *view_item(const ViewPtr &v) const { return pane_->find_view_item(v->id); }
    void select(std::initializer_list<QTreeWidgetItem *> items);

    // Declared before the pane, so the pane is destroyed first if the members are left to the
    // destructor: the same order as in cleanup().
    std::unique_ptr<Harbour> harbour_;
    std::unique_ptr<ProjectPane> pane_;
};

void ProjectPaneTest::init()
{
    harbour_ = std::make_unique<Harbour>();
}

// The pane goes first so that it is never left on screen with the harbour's records already
// released.
void ProjectPaneTest::cleanup()
{
    pane_.reset();
    harbour_.reset();
}

// Replaces any pane of an earlier call, so the returned reference holds until the next call or
// until cleanup(). Signals sent while the first tree is built reach no spy, since tests can attach
// theirs only after this returns.
ProjectPane &ProjectPaneTest::show_pane(const std::shared_ptr<Project> &project)
{
    pane_ = std::make_unique<ProjectPane>();
    pane_->resize(360, 640);
    pane_->set_project(project);
    pane_->show();
    // Item rectangles and isVisible() mean something only once the window is up. QVERIFY can't be
    // used for this check, as it returns without a value and this function returns a reference;
    // qFatal stops the whole run instead.
    if (!QTest::qWaitForWindowExposed(pane_.get()))
        qFatal("pane not exposed");
    return *pane_;
}

// Selects in the order given, which the order tests depend on. setSelected() leaves the current
// item alone, so tests about the current item click with the mouse instead. The selection signals
// fire during this call; tests that count them attach or clear their spies afterwards.
void ProjectPaneTest::select(std::initializer_list<QTreeWidgetItem *> items)
{
    pane_->tree()->clearSelection();
    for (QTreeWidgetItem *item : items)
        item->setSelected(true);
}

void ProjectPaneTest::hint_until_a_project_is_set()
{
    ProjectPane &pane = show_pane(nullptr);
    QVERIFY(pane.hint()->isVisible());
    QVERIFY(!pane.tree()->isVisible());
    QCOMPARE(pane.hint()->text(),
             QStringLiteral("Open or create a project,\nthen drag videos here"));
    // Without a project there is no menu even for the empty space. With a project, the same null
    // argument yields the menu for adding videos and views.
    QVERIFY(pane.context_menu_for(nullptr) == nullptr);

    pane.set_project(harbour_->project);
    QVERIFY(!pane.hint()->isVisible());
    QVERIFY(pane.tree()->isVisible());
    QVERIFY(pane.tree()->isHeaderHidden());
    QCOMPARE(pane.tree()->selectionMode(), QAbstractItemView::ExtendedSelection);

    // Going back to no project must empty the tree as well as hide it, or items would still hold
    // records of the closed case.
    pane.set_project(nullptr);
    QVERIFY(pane.hint()->isVisible());
    QCOMPARE(pane.tree()->topLevelItemCount(), 0);
}

void ProjectPaneTest::tree_texts_order_and_counts()
{
    ProjectPane &pane = show_pane(harbour_->project);
    // Membership or case order, whatever has been analysed: a finished run moves no row.
    const QStringList expected{
        "\U0001F4C1 Harbour",      "  \U0001F4F7 Cameras (2)", "    \U0001F4F9 Gate (2)",
        "      \u2705 gate_b.mp4", "      \u23F3 gate_a.mp4",  "    \U0001F4F9 Quay (0)",
        "  \U0001F3AC Videos (3)", "    \u2705 free_1.avi",    "    \u23F3 free_2.avi",
        "    \u23F3 free_3.avi",   "  \u26A1 Events (2)",
    };
    QCOMPARE(tree_lines(pane.tree()), expected);
    harbour_->free_2->analyzed = true;
    pane.refresh();
    // Row 1 before and after: free_2 gets the other symbol but does not move up to join free_1,
    // the other analysed video in the folder.
    QCOMPARE(pane.find_folder_item("videos")->child(1)->text(0),
             QStringLiteral("\u2705 free_2.avi"));
    harbour_->free_2->analyzed = false;
    // Fetched after the refresh, since a rebuild may have replaced the items that existed before
    // it.
    QTreeWidgetItem *root = pane.tree()->topLevelItem(0);
    QVERIFY(root->isExpanded());
    QVERIFY(root->child(0)->isExpanded());
    QVERIFY(root->child(0)->child(0)->isExpanded());
    QVERIFY(root->child(1)->isExpanded());
    // Items carry their records, not copies.
    QCOMPARE(ProjectPane::item_video(video_item(harbour_->free_2)), harbour_->free_2);
    QCOMPARE(ProjectPane::item_view(view_item(harbour_->quay)), harbour_->quay);
    // Showing and refreshing a case is no change to it; otherwise the user would be asked to save
    // a project that was merely looked at.
    QVERIFY(!harbour_->project->is_modified);
}

// The flags tell Qt which gestures to start at all. Child 0 of the root is the cameras folder, 1
// the videos folder and 2 the events folder, and the first child of the first two is a view and a
// video.
void ProjectPaneTest::item_flags()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QTreeWidgetItem *root = pane.tree()->topLevelItem(0);
    QTreeWidgetItem *cameras = root->child(0);
    QTreeWidgetItem *videos = root->child(1);
    QTreeWidgetItem *events = root->child(2);
    QTreeWidgetItem *view = cameras->child(0);
    QTreeWidgetItem *video = videos->child(0);

    QVERIFY(!(root->flags() & Qt::ItemIsSelectable));
    QVERIFY(!(root->flags() & Qt::ItemIsDragEnabled));
    // The flag alone does not make the root a target for videos: drop_refused_on_other_items()
    // shows that such a drop is still turned down. The flags are the coarse filter, and the tree
    // decides by the data and the place.
    QVERIFY(root->flags() & Qt::ItemIsDropEnabled);
    QVERIFY(!(cameras->flags() & Qt::ItemIsSelectable));
    QVERIFY(!(cameras->flags() & Qt::ItemIsDragEnabled));
    QVERIFY(view->flags() & Qt::ItemIsEditable);
    QVERIFY(view->flags() & Qt::ItemIsSelectable);
    // Views can take videos but can't be dragged themselves, so a drag holds nothing that would
    // need a view to be moved.
    QVERIFY(!(view->flags() & Qt::ItemIsDragEnabled));
    QVERIFY(view->flags() & Qt::ItemIsDropEnabled);
    QVERIFY(videos->flags() & Qt::ItemIsSelectable);
    QVERIFY(!(videos->flags() & Qt::ItemIsDragEnabled));
    QVERIFY(videos->flags() & Qt::ItemIsDropEnabled);
    QVERIFY(video->flags() & Qt::ItemIsDragEnabled);
    // A video takes drops on behalf of the place it is in: its view, or the folder of videos
    // without a view.
    QVERIFY(video->flags() & Qt::ItemIsDropEnabled);
    QVERIFY(!(video->flags() & Qt::ItemIsEditable));
    QVERIFY(events->flags() & Qt::ItemIsSelectable);
}

void ProjectPaneTest::tooltips()
{
    // Set before the pane is shown, because the tooltip is made from the record when the tree is
    // built. 12.345 seconds must come out as "12.3s", with one decimal.
    harbour_->free_1->duration = 12.345;
    harbour_->free_1->resolution = {768, 576};
    show_pane(harbour_->project);
    QCOMPARE(video_item(harbour_->free_1)->toolTip(0),
             QStringLiteral("Path: /footage/free_1.avi\nStatus: Analyzed\nDuration: 12.3s\n"
                            "Resolution: 768x576"));
    // Duration and resolution were never set on this record, so their lines are missing altogether
    // instead of showing zeros.
    QCOMPARE(video_item(harbour_->free_2)->toolTip(0),
             QStringLiteral("Path: /footage/free_2.avi\nStatus: Pending analysis"));
    // Empty and null entries are left out; the recorder kind comes second.
    QCOMPARE(view_item(harbour_->quay)->toolTip(0),
             QStringLiteral("View: Quay\nNVR: axis_camera\nmodel: P3245\nvendor: Axis\n"
                            "physical_id: ACCC8E01\nurl: https://10.0.0.7"));
    // This view has no camera source, which leaves the name as the single line.
    QCOMPARE(view_item(harbour_->gate)->toolTip(0), QStringLiteral("View: Gate"));
}

void ProjectPaneTest::no_events_folder_without_events_of_its_videos()
{
    // Only the stray event is left: it names no video of the case.
    harbour_->project->clear_events_for_video(harbour_->free_1->id);
    ProjectPane &pane = show_pane(harbour_->project);
    QTreeWidgetItem *root = pane.tree()->topLevelItem(0);
    // The cameras and videos folders remain; an empty events folder is not shown as "Events (0)".
    QCOMPARE(root->childCount(), 2);
    QVERIFY(pane.find_folder_item("events") == nullptr);
}

void ProjectPaneTest::selection_signals_data()
{
    // "selected" lists the clicks as kind:name. The other columns give the last report of the
    // three signals, where an empty string stands for a null view or video.
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("video");
    QTest::addColumn<QStringList>("videos");
    // A single view reports itself and its members, in the view's own order: gate_b before gate_a.
    QTest::newRow("one view") << QStringList{"view:Gate"} << "Gate"
                              << "" << QStringList{"gate_b.mp4", "gate_a.mp4"};
    // With a video selected too, the view is no longer reported, and the video takes its place.
    // The list starts with gate_a, the video picked itself, then adds the other member; gate_a is
    // not listed a second time for being in the view.
    QTest::newRow("a view and one of its videos")
        << QStringList{"view:Gate", "video:gate_a.mp4"} << ""
        << "gate_a.mp4" << QStringList{"gate_a.mp4", "gate_b.mp4"};
    // Two views give no single view to show, but their members are still listed. Quay has none, so
    // the list is that of Gate.
    QTest::newRow("two views") << QStringList{"view:Gate", "view:Quay"} << ""
                               << "" << QStringList{"gate_b.mp4", "gate_a.mp4"};
    // With several videos, the one reported singly is the first in the list, here the one clicked
    // first.
    QTest::newRow("two videos") << QStringList{"video:free_3.avi", "video:gate_b.mp4"} << ""
                                << "free_3.avi" << QStringList{"free_3.avi", "gate_b.mp4"};
    // The signal sends an empty list for the folder, while get_selected_videos() does expand it,
    // as the next test shows.
    QTest::newRow("the videos folder") << QStringList{"folder:videos"} << ""
                                       << "" << QStringList{};
}

void ProjectPaneTest::selection_signals()
{
    QFETCH(QStringList, selected);
    QFETCH(QString, view);
    QFETCH(QString, video);
    QFETCH(QStringList, videos);
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy listed(&pane, &ProjectPane::videos_selection_changed);
    QSignalSpy views(&pane, &ProjectPane::view_selected);
    QSignalSpy shown(&pane, &ProjectPane::video_selected);

    // Clicked one after the other, the later ones with Ctrl, as a user picks them.
    bool first = true;
    for (const QString &entry : selected) {
        const QString kind = entry.section(':', 0, 0);
        // Takes everything after the first colon, so "video:gate_a.mp4" gives "gate_a.mp4".
        const QString name = entry.section(':', 1);
        QTreeWidgetItem *item = nullptr;
        if (kind == "view")
            item = view_item(name == "Gate" ? harbour_->gate : harbour_->quay);
        else if (kind == "folder")
            item = pane.find_folder_item(name);
        else
            for (const VideoPtr &v : harbour_->project->videos)
                if (q(v->name) == name)
                    item = video_item(v);
        // A misspelt entry in the table stops the row here instead of sending a click to a null
        // item.
        QVERIFY(item);
        // A plain click replaces the selection and a Ctrl click adds to it. Real clicks are used
        // rather than select() so that Qt's own handling of the two is part of the test.
        QTest::mouseClick(pane.tree()->viewport(), Qt::LeftButton,
                          first ? Qt::NoModifier : Qt::ControlModifier,
                          centre_of(pane.tree(), item));
        first = false;
    }
    // The number of reports depends on how many steps Qt takes, so it is not fixed. What counts is
    // that the three signals come in equal numbers: a listener to one of them never misses a
    // change that the others report.
    QVERIFY(listed.count() >= 1);
    QCOMPARE(views.count(), listed.count());
    QCOMPARE(shown.count(), listed.count());

    QStringList names;
    // The last report is the one compared, as the earlier ones describe the selection halfway
    // through the clicks.
    for (const VideoPtr &v : listed.last().at(0).value<std::vector<VideoPtr>>())
        names << q(v->name);
    QCOMPARE(names, videos);
    const ViewPtr got_view = views.last().at(0).value<ViewPtr>();
    // A null QString equals an empty one, so a null view matches the "" in the table.
    QCOMPARE(got_view ? q(got_view->name) : QString(), view);
    const VideoPtr got_video = shown.last().at(0).value<VideoPtr>();
    QCOMPARE(got_video ? q(got_video->name) : QString(), video);
    // The getter is less strict than the signal: it returns the view if exactly one is selected,
    // whatever else is. For "view:Gate" with "video:gate_a.mp4" the signal carries null but the
    // getter gives Gate; mid(5) cuts off "view:".
    QCOMPARE(pane.get_selected_view() ? q(pane.get_selected_view()->name) : QString(),
             selected.filter("view:").size() == 1 ? selected.filter("view:").first().mid(5)
                                                  : QString());
}

void ProjectPaneTest::selected_videos_in_selection_order_without_duplicates()
{
    ProjectPane &pane = show_pane(harbour_->project);
    const Harbour &h = *harbour_;
    // Traced through: gate_a comes first as picked; the folder adds free_1, free_2 and free_3;
    // Gate would add gate_b and gate_a, but gate_a is already there; free_3 is there as well. Five
    // entries result from seven.
    select({video_item(h.gate_a), pane.find_folder_item("videos"), view_item(h.gate),
            video_item(h.free_3)});
    // Qt lists the selection in the order the items were selected.
    QCOMPARE(ids(pane.get_selected_videos()),
             ids({h.gate_a, h.free_1, h.free_2, h.free_3, h.gate_b}));
    // This getter takes the video items themselves and expands neither the folder nor the view.
    QCOMPARE(ids(pane.get_selected_videos_only()), ids({h.gate_a, h.free_3}));
    // The videos and the folder selected alongside do not hide the one view from the getter.
    QCOMPARE(pane.get_selected_view(), h.gate);
    // Two views are no single view.
    select({view_item(h.gate), view_item(h.quay)});
    QVERIFY(pane.get_selected_view() == nullptr);
}

void ProjectPaneTest::rebuild_reselects_the_video_by_id()
{
    ProjectPane &pane = show_pane(harbour_->project);
    // A click, not select(), since it makes the item current as well; the test checks below that
    // the current item survives the rebuild too.
    QTest::mouseClick(pane.tree()->viewport(), Qt::LeftButton, {},
                      centre_of(pane.tree(), video_item(harbour_->free_3)));
    QSignalSpy shown(&pane, &ProjectPane::video_selected);

    // The window replaces a record by one with the same id (as after reloading a case).
    auto copy = std::make_shared<VideoFile>(*harbour_->free_3);
    // Index 4 is free_3, the fifth video added. Writing to the list directly puts the new record
    // in place without adding or removing a video.
    harbour_->project->videos[4] = copy;
    pane.refresh();
    // Exactly one report: the selection lost and regained during the rebuild must not reach
    // listeners as separate changes.
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.at(0).at(0).value<VideoPtr>(), copy);
    QCOMPARE(pane.tree()->currentItem(), video_item(copy));
    QCOMPARE(ids(pane.get_selected_videos_only()), ids({copy}));

    // A selected view comes back too.
    select({view_item(harbour_->quay)});
    QSignalSpy views(&pane, &ProjectPane::view_selected);
    pane.refresh();
    QCOMPARE(pane.get_selected_view(), harbour_->quay);
    QCOMPARE(views.count(), 1);
    QCOMPARE(views.at(0).at(0).value<ViewPtr>(), harbour_->quay);

    // A selected video that has gone leaves nothing selected, and the pane says so once.
    select({video_item(harbour_->gate_a)});
    // Cleared after the selection was made, so the count below covers the removal and the refresh
    // alone.
    shown.clear();
    QSignalSpy listed(&pane, &ProjectPane::videos_selection_changed);
    harbour_->project->remove_video(harbour_->gate_a->id);
    pane.refresh();
    QVERIFY(pane.tree()->selectedItems().isEmpty());
    QCOMPARE(shown.count(), 1);
    QVERIFY(shown.at(0).at(0).value<VideoPtr>() == nullptr);
    QCOMPARE(listed.count(), 1);
    QVERIFY(listed.at(0).at(0).value<std::vector<VideoPtr>>().empty());

    // With nothing selected a rebuild reports nothing.
    shown.clear();
    pane.refresh();
    QCOMPARE(shown.count(), 0);
}

// The light path used while an analysis runs: a full rebuild would disturb the selection and cause
// reports for a mere change of symbol.
void ProjectPaneTest::status_update_changes_only_the_text()
{
    ProjectPane &pane = show_pane(harbour_->project);
    select({video_item(harbour_->free_2)});
    // Kept so that the same address can be checked afterwards; a rebuilt tree would have to make a
    // new item for the video.
    QTreeWidgetItem *item = video_item(harbour_->free_2);
    QSignalSpy shown(&pane, &ProjectPane::video_selected);
    QSignalSpy listed(&pane, &ProjectPane::videos_selection_changed);

    harbour_->free_2->analyzed = true;
    pane.update_video_status(*harbour_->free_2);
    // The same item, still selected, still in its place; nobody was told.
    QCOMPARE(video_item(harbour_->free_2), item);
    QCOMPARE(item->text(0), QStringLiteral("\u2705 free_2.avi"));
    QVERIFY(item->isSelected());
    QCOMPARE(pane.find_folder_item("videos")->child(1), item);
    QCOMPARE(shown.count(), 0);
    QCOMPARE(listed.count(), 0);
}

// The name is what remains after the camera symbol, the outer spaces and a trailing bracket of
// digits are taken off. This undoes the form in which the tree shows a view, should the user leave
// parts of it in the text.
void ProjectPaneTest::view_name_from_edited_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::newRow("symbol and count left in place") << "\U0001F4F9 North Gate (2)"
                                                    << "North Gate";
    // Neither part depends on the other: the count goes although there is no symbol, and the
    // spaces outside it go too.
    QTest::newRow("count without symbol") << "  North Gate (12) "
                                          << "North Gate";
    QTest::newRow("bracketed word") << "\U0001F4F9 Gate (north)"
                                    << "Gate (north)";
    // One letter among the digits makes the bracket part of the name; "(2)" would have been cut.
    QTest::newRow("digits and words") << "Gate (2a)"
                                      << "Gate (2a)";
    // Kept whole, since cutting the count would leave no name at all.
    QTest::newRow("only a count") << "(3)"
                                  << "(3)";
    QTest::newRow("empty brackets") << "Gate ()"
                                    << "Gate ()";
    // Just the final bracket is looked at, and once it is cut the one before it stays: "(4)" goes,
    // "(east)" remains.
    QTest::newRow("last bracket counts") << "Pier (east) (4)"
                                         << "Pier (east)";
    // An empty result is what the rename treats as no new name; see
    // rename_to_nothing_keeps_the_name().
    QTest::newRow("blank") << "   "
                           << "";
}

void ProjectPaneTest::view_name_from_edited_text()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QCOMPARE(ProjectPane::view_name_from_item_text(text), name);
}

void ProjectPaneTest::rename_in_place()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy renamed(&pane, &ProjectPane::view_renamed);
    const auto menu = pane.context_menu_for(view_item(harbour_->gate));
    find_action(menu.get(), "\u270F Rename View")->trigger();

    // Item views create their editors as children of the viewport, so this finds the open line
    // edit without asking the delegate for it.
    auto *editor = pane.tree()->viewport()->findChild<QLineEdit *>();
    QVERIFY(editor);
    // The editor starts with the view's name alone, selected for typing over.
    QCOMPARE(editor->text(), QStringLiteral("Gate"));
    QCOMPARE(editor->selectedText(), QStringLiteral("Gate"));
    // The first key replaces the selected text; without the selection the result would be a mix of
    // the old and the new name.
    QTest::keyClicks(editor, QStringLiteral("North Gate"));
    QTest::keyClick(editor, Qt::Key_Return);

    // Qt's delegate commits the edit after the key press has been handled, so the result is waited
    // for instead of being checked at once.
    QTRY_COMPARE(renamed.count(), 1);
    QCOMPARE(renamed.at(0).at(0).value<ViewPtr>(), harbour_->gate);
    QCOMPARE(harbour_->gate->name, std::string("North Gate"));
    QVERIFY(harbour_->project->is_modified);
    // The item has to get its symbol and count back after the edit, as the editor held the bare
    // name.
    QTRY_COMPARE(view_item(harbour_->gate)->text(0), QStringLiteral("\U0001F4F9 North Gate (2)"));
}

void ProjectPaneTest::rename_to_nothing_keeps_the_name()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy renamed(&pane, &ProjectPane::view_renamed);
    // Two edits that come to nothing: an empty text, and one that reduces to "Gate", the name the
    // view already has. The typed count of 5 must be neither kept as part of the name nor shown.
    for (const QString &typed : {QString(), QStringLiteral("\U0001F4F9 Gate (5)")}) {
        pane.tree()->editItem(view_item(harbour_->gate), 0);
        // In the second round this must find the new editor, which is why the first round ends by
        // waiting until its own is gone.
        auto *editor = pane.tree()->viewport()->findChild<QLineEdit *>();
        QVERIFY(editor);
        editor->setText(typed);
        QTest::keyClick(editor, Qt::Key_Return);
        // The edit is committed and the editor closed ...
        QTRY_VERIFY(pane.tree()->viewport()->findChild<QLineEdit *>() == nullptr);
        // ... and the item shows the view as it is again.
        QTRY_COMPARE(view_item(harbour_->gate)->text(0), QStringLiteral("\U0001F4F9 Gate (2)"));
    }
    QCOMPARE(renamed.count(), 0);
    QCOMPARE(harbour_->gate->name, std::string("Gate"));
    // An edit without effect must not mark the case as changed.
    QVERIFY(!harbour_->project->is_modified);
}

void ProjectPaneTest::drag_data_holds_only_video_ids()
{
    ProjectPane &pane = show_pane(harbour_->project);
    // mimeData() hands ownership to the caller, hence the unique_ptr. The view between the two
    // videos is there to be left out.
    const std::unique_ptr<QMimeData> data(pane.tree()->mimeData(
        {video_item(harbour_->free_2), view_item(harbour_->gate), video_item(harbour_->gate_a)}));
    // Ids in the order of the items, joined by a newline with none at the end. The same text is
    // offered as plain text below.
    const QString expected = q(harbour_->free_2->id) + "\n" + q(harbour_->gate_a->id);
    QCOMPARE(data->data(ProjectTreeWidget::INTERNAL_MIME), expected.toUtf8());
    QCOMPARE(data->text(), expected);

    // A drag without videos still carries the internal format, with no bytes in it. The format
    // alone is therefore no proof that there is something to move.
    const std::unique_ptr<QMimeData> none(pane.tree()->mimeData({view_item(harbour_->gate)}));
    QVERIFY(none->hasFormat(ProjectTreeWidget::INTERNAL_MIME));
    QVERIFY(none->data(ProjectTreeWidget::INTERNAL_MIME).isEmpty());
}

void ProjectPaneTest::drop_videos_on_a_view_or_its_videos()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    // Dragged in the order the user picked them; the request lists them in case order.
    const std::unique_ptr<QMimeData> data(
        pane.tree()->mimeData({video_item(harbour_->free_3), video_item(harbour_->free_2)}));

    // The pane is asked twice with the same data, once over the view's own row and once over a
    // member's row.
    DropResult onto_view =
        drag_and_drop(pane.tree(), data.get(), centre_of(pane.tree(), view_item(harbour_->gate)));
    QVERIFY(onto_view.entered && onto_view.moved && onto_view.dropped);
    QCOMPARE(moves.count(), 1);
    // free_3 was dragged first but free_2 stands earlier in the case, so the request has them the
    // other way round from the drag.
    QCOMPARE(ids(moves.at(0).at(0)), ids({harbour_->free_2, harbour_->free_3}));
    QCOMPARE(moves.at(0).at(1).value<ViewPtr>(), harbour_->gate);

    // A video inside the view's subtree stands for the view.
    DropResult onto_member = drag_and_drop(pane.tree(), data.get(),
                                           centre_of(pane.tree(), video_item(harbour_->gate_b)));
    QVERIFY(onto_member.dropped);
    QCOMPARE(moves.count(), 2);
    QCOMPARE(moves.at(1).at(1).value<ViewPtr>(), harbour_->gate);
    // Nothing moved by the pane itself: the window does that.
    QCOMPARE(harbour_->project->get_view_for_video(harbour_->free_2->id), nullptr);
}

void ProjectPaneTest::drop_videos_back_out_of_their_view()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    LogCapture log;
    const std::unique_ptr<QMimeData> data(pane.tree()->mimeData({video_item(harbour_->gate_a)}));
    // The two places mean the same: the folder itself and a video lying directly in it.
    for (QTreeWidgetItem *target :
         {pane.find_folder_item("videos"), video_item(harbour_->free_1)}) {
        QVERIFY(drag_and_drop(pane.tree(), data.get(), centre_of(pane.tree(), target)).dropped);
    }
    QCOMPARE(moves.count(), 2);
    for (const auto &request : moves) {
        QCOMPARE(ids(request.at(0)), ids({harbour_->gate_a}));
        // A null view is how the request says "out of the current view"; receivers must not take
        // it for a failed lookup.
        QVERIFY(request.at(1).value<ViewPtr>() == nullptr);
    }
    QVERIFY(log.contains("Internal drop: 1 video(s) -> Unassigned"));
}

// The names are the pane's folder keys, so the folder displayed as Cameras goes by "views" here.
void ProjectPaneTest::drop_refused_on_other_items_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("root") << "root";
    QTest::newRow("cameras folder") << "views";
    QTest::newRow("events folder") << "events";
    QTest::newRow("empty space") << "";
}

void ProjectPaneTest::drop_refused_on_other_items()
{
    QFETCH(QString, target);
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    const std::unique_ptr<QMimeData> data(pane.tree()->mimeData({video_item(harbour_->free_2)}));
    // Five pixels above the lower edge, below the last row: the case has eleven rows, which leave
    // room in a pane 640 pixels high.
    QPoint pos(20, pane.tree()->viewport()->height() - 5);
    if (target == "root")
        pos = centre_of(pane.tree(), pane.tree()->topLevelItem(0));
    else if (!target.isEmpty())
        pos = centre_of(pane.tree(), pane.find_folder_item(target));
    // Makes sure that the point for a named target really lies on an item, or the row would test
    // the empty space by mistake.
    QVERIFY(target.isEmpty() || pane.tree()->itemAt(pos) != nullptr);

    const DropResult result = drag_and_drop(pane.tree(), data.get(), pos);
    QVERIFY(result.entered); // our own data is welcome in the tree ...
    QVERIFY(!result.moved);  // ... but not over this place
    QVERIFY(!result.dropped);
    QCOMPARE(moves.count(), 0);
}

void ProjectPaneTest::drop_already_in_place_does_nothing()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    // Both are members of Gate, and free_1 below is in no view, so either drop asks for the state
    // that already exists.
    const std::unique_ptr<QMimeData> members(
        pane.tree()->mimeData({video_item(harbour_->gate_a), video_item(harbour_->gate_b)}));
    drag_and_drop(pane.tree(), members.get(), centre_of(pane.tree(), view_item(harbour_->gate)));
    const std::unique_ptr<QMimeData> free(pane.tree()->mimeData({video_item(harbour_->free_1)}));
    drag_and_drop(pane.tree(), free.get(), centre_of(pane.tree(), pane.find_folder_item("videos")));
    QCOMPARE(moves.count(), 0);

    // One of them elsewhere is enough to move them all.
    const std::unique_ptr<QMimeData> mixed(
        pane.tree()->mimeData({video_item(harbour_->gate_a), video_item(harbour_->free_1)}));
    drag_and_drop(pane.tree(), mixed.get(), centre_of(pane.tree(), view_item(harbour_->gate)));
    // The whole drag is treated as one: gate_a is in Gate already, but free_1 is not, and that
    // alone leads to a request.
    QCOMPARE(moves.count(), 1);
}

void ProjectPaneTest::drop_on_a_view_removed_meanwhile()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    LogCapture log;
    // The point is taken while the view still exists. The tree is not refreshed after the removal,
    // so the row is still under this point when the drop arrives.
    const QPoint over_quay = centre_of(pane.tree(), view_item(harbour_->quay));
    const std::unique_ptr<QMimeData> data(pane.tree()->mimeData({video_item(harbour_->free_2)}));
    // Removed from the case while the tree still shows it.
    harbour_->project->remove_view(harbour_->quay->id);
    drag_and_drop(pane.tree(), data.get(), over_quay);
    QCOMPARE(moves.count(), 0);
    // The id is still readable because the harbour holds the view itself, whatever the project has
    // dropped.
    QVERIFY(log.contains("Drop target view " + harbour_->quay->id + " no longer exists"));

    // Ids that name no video of the case are skipped.
    QMimeData stale;
    // The blank line and the newline at the end check the splitting as well: empty pieces must not
    // be taken for ids. With no video left, no request is made.
    stale.setData(ProjectTreeWidget::INTERNAL_MIME, "gone-1\n\ngone-2\n");
    drag_and_drop(pane.tree(), &stale, centre_of(pane.tree(), view_item(harbour_->gate)));
    QCOMPARE(moves.count(), 0);
}

void ProjectPaneTest::files_from_the_desktop()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy added(&pane, &ProjectPane::videos_added);
    LogCapture log;

    // Video types in any letter case are taken; other files in the same drop are left out.
    const auto mixed =
        file_urls({"/cases/cam 1/CLIP.MP4", "/cases/notes.txt", "/cases/night.mkv", "/cases/x.ts"});
    // One drop gives one signal with the three accepted paths in the order they were dropped; the
    // text file among the four is passed over without spoiling the rest.
    const DropResult result = drag_and_drop(pane.tree(), mixed.get(), {20, 20});
    QVERIFY(result.entered && result.moved && result.dropped);
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toStringList(),
             (QStringList{"/cases/cam 1/CLIP.MP4", "/cases/night.mkv", "/cases/x.ts"}));
    QVERIFY(log.contains("Dropped 3 video file(s)"));

    // Only a text file: refused as soon as the drag enters.
    const auto text_only = file_urls({"/cases/notes.txt"});
    // Refusing at the enter step lets the user see at once that nothing here can be dropped.
    QVERIFY(!drag_and_drop(pane.tree(), text_only.get(), {20, 20}).entered);
    // Remote addresses are no local files.
    QMimeData remote;
    remote.setUrls({QUrl("https://example.org/clip.mp4")});
    QVERIFY(!drag_and_drop(pane.tree(), &remote, {20, 20}).entered);
    QCOMPARE(added.count(), 1);
}

void ProjectPaneTest::files_without_a_project_are_not_forwarded()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy added(&pane, &ProjectPane::videos_added);
    pane.set_project(nullptr);
    // Sent straight from the tree's signal, past the drop handling, so it is the pane's own check
    // for a project that is tested. Files passed on here would have no case to go into.
    emit pane.tree()->files_dropped({"/cases/clip.mp4"});
    QCOMPARE(added.count(), 0);
}

void ProjectPaneTest::context_menu_entries_data()
{
    // "item" is a key that context_menu_entries() turns into a tree item; the empty key means the
    // space below the rows. An empty list of entries means that no menu is made.
    QTest::addColumn<QString>("item");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("video") << "video"
                           << QStringList{
                                  "\u25B6 Open Video",
                                  "\U0001F50D Run Analysis",
                                  "|",
                                  "\U0001F4F9 Move to View",
                                  ProjectPane::reveal_label(casemire::ui::current_icon_platform()),
                                  "|",
                                  "\U0001F5D1 Remove from Project"};
    // The number is part of the entry's text, so it has to match the two members of Gate.
    QTest::newRow("view with videos") << "view:Gate"
                                      << QStringList{"\u270F Rename View",
                                                     "\U0001F50D Run Analysis on All in View (2)",
                                                     "|",
                                                     "\u2139 Show Camera Info",
                                                     "|",
                                                     "\U0001F5D1 Remove View (keep videos)",
                                                     "\U0001F5D1 Remove View and Remove Videos"};
    // An empty view has nothing to analyse, so that entry is missing rather than greyed out.
    QTest::newRow("view without videos") << "view:Quay"
                                         << QStringList{"\u270F Rename View",
                                                        "|",
                                                        "\u2139 Show Camera Info",
                                                        "|",
                                                        "\U0001F5D1 Remove View (keep videos)",
                                                        "\U0001F5D1 Remove View and Remove Videos"};
    // The entry counts all five videos of the case, although the folder itself shows three; the
    // analysis includes those inside views.
    QTest::newRow("videos folder")
        << "folder:videos"
        << QStringList{"\u2795 Add Videos...", "\U0001F50D Run Analysis on All (5 videos)"};
    QTest::newRow("cameras folder")
        << "folder:views" << QStringList{"\u2795 Create Empty View\u2026"};
    QTest::newRow("empty space") << ""
                                 << QStringList{"\u2795 Add Videos...",
                                                "\U0001F4F9 Create Empty View\u2026"};
    QTest::newRow("root") << "root" << QStringList{};
    QTest::newRow("events folder") << "folder:events" << QStringList{};
}

void ProjectPaneTest::context_menu_entries()
{
    QFETCH(QString, item);
    QFETCH(QStringList, entries);
    ProjectPane &pane = show_pane(harbour_->project);
    // Stays null for the empty key, which is how the pane is asked for the menu of the empty
    // space.
    QTreeWidgetItem *target = nullptr;
    if (item == "video")
        target = video_item(harbour_->free_2);
    else if (item == "root")
        target = pane.tree()->topLevelItem(0);
    else if (item.startsWith("view:"))
        target = view_item(item == "view:Gate" ? harbour_->gate : harbour_->quay);
    else if (item.startsWith("folder:"))
        target = pane.find_folder_item(item.mid(7));
    const auto menu = pane.context_menu_for(target);
    // The pane returns null and not an empty menu, so a caller has to check before it shows one.
    if (entries.isEmpty()) {
        QVERIFY(menu == nullptr);
        return;
    }
    QVERIFY(menu);
    QCOMPARE(action_texts(menu.get()), entries);
    if (item == "video") {
        // action_texts() above saw just the title of this submenu, so its entries are compared
        // separately: the views in case order, then the two fixed ones.
        const QMenu *move = find_action(menu.get(), "\U0001F4F9 Move to View")->menu();
        QCOMPARE(action_texts(move), (QStringList{"Gate", "Quay", "|", "\u2795 New View\u2026",
                                                  "\U0001F6AB Remove from View"}));
    }
}

void ProjectPaneTest::video_menu_requests()
{
    ProjectPane &pane = show_pane(harbour_->project);
    QSignalSpy shown(&pane, &ProjectPane::video_selected);
    QSignalSpy runs(&pane, &ProjectPane::run_analysis_requested);
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    QSignalSpy creates(&pane, &ProjectPane::view_created_requested);
    // One menu serves several requests: triggering an entry leaves the others usable, and they
    // keep the video the menu was made for.
    const auto menu = pane.context_menu_for(video_item(harbour_->free_2));

    find_action(menu.get(), "\u25B6 Open Video")->trigger();
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.at(0).at(0).value<VideoPtr>(), harbour_->free_2);
    find_action(menu.get(), "\U0001F50D Run Analysis")->trigger();
    QCOMPARE(ids(runs.at(0).at(0)), ids({harbour_->free_2}));
    find_action(menu.get(), "Quay")->trigger();
    QCOMPARE(moves.at(0).at(1).value<ViewPtr>(), harbour_->quay);
    // A video in no view has no view to leave.
    QVERIFY(!find_action(menu.get(), "\U0001F6AB Remove from View")->isEnabled());
    const auto member_menu = pane.context_menu_for(video_item(harbour_->gate_a));
    find_action(member_menu.get(), "\U0001F6AB Remove from View")->trigger();
    // Leaving a view is the same request as a drop on the videos folder, with a null view as the
    // target.
    QVERIFY(moves.at(1).at(1).value<ViewPtr>() == nullptr);
    QCOMPARE(ids(moves.at(1).at(0)), ids({harbour_->gate_a}));
    // A new view from the move menu is asked for together with the videos to move into it.
    find_action(menu.get(), "\u2795 New View\u2026")->trigger();
    QCOMPARE(creates.count(), 1);
    QCOMPARE(ids(creates.at(0).at(0)), ids({harbour_->free_2}));
    // Still the two moves from before: asking for a new view sends no move, since there is no view
    // yet to move to.
    QCOMPARE(moves.count(), 2);
}

void ProjectPaneTest::menu_on_an_unselected_video_acts_on_it_alone()
{
    ProjectPane &pane = show_pane(harbour_->project);
    const Harbour &h = *harbour_;
    // Three videos are selected and free_3 is not among them. The menu must ignore the selection,
    // or the user would move or remove videos they did not click on.
    select({video_item(h.free_1), video_item(h.free_2), video_item(h.gate_a)});
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    const auto menu = pane.context_menu_for(video_item(h.free_3));
    find_action(menu.get(), "Gate")->trigger();
    QCOMPARE(ids(moves.at(0).at(0)), ids({h.free_3}));

    ModalDriver driver;
    // The answer is prepared before the trigger, because the message box blocks inside trigger()
    // until it is closed.
    driver.answer(QMessageBox::Yes);
    find_action(menu.get(), "\U0001F5D1 Remove from Project")->trigger();
    QVERIFY(driver.done());
    // The singular title shows that the removal, like the move before it, covers the one clicked
    // video.
    QCOMPARE(driver.seen().at(0).title, QStringLiteral("Remove Video"));
    QCOMPARE(h.project->videos.size(), size_t(4));
    QVERIFY(h.project->get_video(h.free_3->id) == nullptr);
}

void ProjectPaneTest::menu_on_a_selected_video_acts_on_the_selection()
{
    ProjectPane &pane = show_pane(harbour_->project);
    const Harbour &h = *harbour_;
    // gate_a is picked second and then gets the menu. The request still lists free_3 first, so the
    // clicked video is not put ahead of the selection.
    select({video_item(h.free_3), video_item(h.gate_a)});
    QSignalSpy moves(&pane, &ProjectPane::move_videos_to_view_requested);
    const auto menu = pane.context_menu_for(video_item(h.gate_a));
    find_action(menu.get(), "Quay")->trigger();
    QCOMPARE(ids(moves.at(0).at(0)), ids({h.free_3, h.gate_a}));
}

void ProjectPaneTest::view_and_folder_menu_requests()
{
    ProjectPane &pane = show_pane(harbour_->project);
    const Harbour &h = *harbour_;
    QSignalSpy runs(&pane, &ProjectPane::run_analysis_requested);
    QSignalSpy removes(&pane, &ProjectPane::remove_view_requested);
    QSignalSpy added(&pane, &ProjectPane::videos_added);
    QSignalSpy creates(&pane, &ProjectPane::view_created_requested);

    const auto view_menu = pane.context_menu_for(view_item(h.gate));
    find_action(view_menu.get(), "\U0001F50D Run Analysis on All in View (2)")->trigger();
    // In the view's order, with gate_b first.
    QCOMPARE(ids(runs.at(0).at(0)), ids({h.gate_b, h.gate_a}));
    find_action(view_menu.get(), "\U0001F5D1 Remove View (keep videos)")->trigger();
    find_action(view_menu.get(), "\U0001F5D1 Remove View and Remove Videos")->trigger();
    QCOMPARE(removes.count(), 2);
    QCOMPARE(removes.at(0).at(0).value<ViewPtr>(), h.gate);
    // The flag tells the two entries apart: false keeps the videos in the case, true takes them
    // out along with the view.
    QCOMPARE(removes.at(0).at(1).toBool(), false);
    QCOMPARE(removes.at(1).at(1).toBool(), true);
    // The pane only asks; the view is still there.
    QCOMPARE(h.project->views.size(), size_t(2));

    // "Run Analysis on All" covers the videos in views as well.
    const auto folder_menu = pane.context_menu_for(pane.find_folder_item("videos"));
    find_action(folder_menu.get(), "\U0001F50D Run Analysis on All (5 videos)")->trigger();
    QCOMPARE(ids(runs.at(1).at(0)), ids(h.project->videos));
    find_action(folder_menu.get(), "\u2795 Add Videos...")->trigger();
    QCOMPARE(added.count(), 1);
    // The menu has no files to offer, so it sends an empty list. A receiver must tell this from a
    // drop, which comes with paths.
    QVERIFY(added.at(0).at(0).toStringList().isEmpty());

    const auto cameras_menu = pane.context_menu_for(pane.find_folder_item("views"));
    find_action(cameras_menu.get(), "\u2795 Create Empty View\u2026")->trigger();
    const auto space_menu = pane.context_menu_for(nullptr);
    find_action(space_menu.get(), "\U0001F4F9 Create Empty View\u2026")->trigger();
    find_action(space_menu.get(), "\u2795 Add Videos...")->trigger();
    // One request from the cameras folder and one from the empty space. The count for adding
    // videos likewise joins the folder's entry with that of the empty space.
    QCOMPARE(creates.count(), 2);
    QCOMPARE(added.count(), 2);
}

void ProjectPaneTest::camera_info_box()
{
    ProjectPane &pane = show_pane(harbour_->project);
    const auto menu = pane.context_menu_for(view_item(harbour_->quay));
    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    find_action(menu.get(), "\u2139 Show Camera Info")->trigger();
    QVERIFY(driver.done());
    // The driver gives each box as title, bar and text. Unlike the tooltip, the box includes
    // "name" and "id" and ends with the number of videos; the empty "mac" and the null "server_id"
    // are missing here too.
    QCOMPARE(driver.message_boxes(),
             QStringList{"Camera Info|View: Quay\nNVR Type: axis_camera\nname: Quay East\n"
                         "id: cam-7\nmodel: P3245\nvendor: Axis\nphysical_id: ACCC8E01\n"
                         "url: https://10.0.0.7\n\nVideos in view: 0"});
}

void ProjectPaneTest::remove_one_video_with_its_events()
{
    // Thumbnails are deleted only inside the case's own thumbnail folder.
    TempDir dir;
    // The case needs a location first, as the thumbnail folder is the one next to the project
    // file. Nothing is written to this path here.
    harbour_->project->file_path = (dir / "harbour.vtvproj").string();
    const fs::path thumb = dir / "thumbnails" / "thumb.jpg";
    casemire::test::write_file(thumb, "jpeg");
    // Both events of free_1 name the same picture, so the second one finds it already deleted;
    // that must not upset the removal.
    for (const auto &event : harbour_->project->events)
        if (event->video_id == harbour_->free_1->id)
            event->thumbnail = thumb.string();
    ProjectPane &pane = show_pane(harbour_->project);
    select({video_item(harbour_->free_1)});
    QSignalSpy removed(&pane, &ProjectPane::video_removed);
    QSignalSpy shown(&pane, &ProjectPane::video_selected);
    LogCapture log;

    ModalDriver driver;
    driver.answer(QMessageBox::Yes);
    const auto menu = pane.context_menu_for(video_item(harbour_->free_1));
    find_action(menu.get(), "\U0001F5D1 Remove from Project")->trigger();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(),
             QStringList{"Remove Video|Remove 'free_1.avi' from the project?\n\nThis will not "
                         "delete the file from disk."});

    QCOMPARE(removed.count(), 1);
    // The signal carries the record itself, so listeners can still read it after the project has
    // let it go.
    QCOMPARE(removed.at(0).at(0).value<VideoPtr>(), harbour_->free_1);
    QVERIFY(harbour_->project->get_video(harbour_->free_1->id) == nullptr);
    QVERIFY(harbour_->project->get_events_for_video(harbour_->free_1->id).empty());
    QVERIFY(!fs::exists(thumb));
    QVERIFY(harbour_->project->is_modified);
    QVERIFY(log.contains("Removed video from project: free_1.avi"));
    // The tree has lost it, and the window learns that no video is selected any more.
    QVERIFY(video_item(harbour_->free_1) == nullptr);
    QVERIFY(pane.find_folder_item("events") == nullptr);
    // The number of reports is left open, but none of them may name a video: a listener showing
    // the removed one would keep a dead entry on screen.
    QVERIFY(shown.count() >= 1);
    for (const auto &report : shown)
        QVERIFY(report.at(0).value<VideoPtr>() == nullptr);
}

void ProjectPaneTest::remove_several_videos_asks_once_and_no_keeps_them()
{
    ProjectPane &pane = show_pane(harbour_->project);
    const Harbour &h = *harbour_;
    select({video_item(h.free_1), video_item(h.gate_a)});
    QSignalSpy removed(&pane, &ProjectPane::video_removed);
    // The same menu is used for both rounds, so refusing once must leave its videos as they were.
    const auto menu = pane.context_menu_for(video_item(h.gate_a));

    {
        // The inner scope ends this driver before the next one is made, so the two never wait for
        // the same box.
        ModalDriver refuse;
        refuse.answer(QMessageBox::No);
        find_action(menu.get(), "\U0001F5D1 Remove from Project")->trigger();
        QVERIFY(refuse.done());
        QCOMPARE(refuse.message_boxes(),
                 QStringList{"Remove Videos|Remove 2 videos from the project?\n\nThis will not "
                             "delete the files from disk."});
    }
    QCOMPARE(removed.count(), 0);
    QCOMPARE(h.project->videos.size(), size_t(5));

    ModalDriver accept;
    accept.answer(QMessageBox::Yes);
    find_action(menu.get(), "\U0001F5D1 Remove from Project")->trigger();
    QVERIFY(accept.done());
    // One question for both videos, but a signal for each of them.
    QCOMPARE(removed.count(), 2);
    QCOMPARE(h.project->videos.size(), size_t(3));
    // Gone from the view as well.
    QCOMPARE(h.gate->video_ids, std::vector<std::string>{h.gate_b->id});
    // The count in the view's row follows from the removal, with no refresh called by the test.
    QCOMPARE(view_item(h.gate)->text(0), QStringLiteral("\U0001F4F9 Gate (1)"));
}

// FILE and DIR are filled in by the test once the temporary folder is known. The platform is an
// argument of the function under test, so the three rows run on whatever system the tests are on.
void ProjectPaneTest::reveal_command_per_platform_data()
{
    QTest::addColumn<IconPlatform>("platform");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("native");
    // xdg-open gets the folder, as it opens what it is given and has no way to mark a file in it;
    // given the file, it would start a player.
    QTest::newRow("linux") << IconPlatform::Other << "xdg-open" << QStringList{"DIR"} << "";
    QTest::newRow("macos") << IconPlatform::MacOS << "open" << QStringList{"-R", "FILE"} << "";
    // The option and the quoted path form one piece of raw command line, which is why the normal
    // argument list is empty in this row.
    QTest::newRow("windows") << IconPlatform::Windows << "explorer" << QStringList{}
                             << "/select,\"FILE\"";
}

void ProjectPaneTest::reveal_command_per_platform()
{
    QFETCH(IconPlatform, platform);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, native);
    TempDir dir;
    // A name a shell would act on: it must reach the program as one plain argument.
    const fs::path folder = dir / "cam 1; $(touch pwned)";
    fs::create_directories(folder);
    const fs::path file = folder / "it's `here`.mp4";
    casemire::test::write_file(file, "x");
    const QString file_path = q(file.string());
    const QString dir_path = q(folder.string());

    // Given through a detour, the path is normalised.
    const auto command = ProjectPane::reveal_command(
        q((folder / ".." / folder.filename() / file.filename()).string()), platform);
    QVERIFY(command);
    QCOMPARE(command->program, program);
    // Changes the fetched list in place; a row without one of the two placeholders is left as it
    // is by that step.
    arguments.replaceInStrings("FILE", file_path).replaceInStrings("DIR", dir_path);
    QCOMPARE(command->arguments, arguments);
    // Works on a copy, as QString::replace() changes its object. The separators become backslashes
    // on Windows and stay as they are elsewhere.
    QCOMPARE(command->native_arguments,
             QString(native).replace("FILE", QDir::toNativeSeparators(file_path)));

    // For a missing file, and for an empty path, there is no command at all, so the caller has
    // nothing to start.
    QVERIFY(!ProjectPane::reveal_command(q((dir / "gone.mp4").string()), platform));
    QVERIFY(!ProjectPane::reveal_command(QString(), platform));
}

void ProjectPaneTest::show_in_explorer_starts_the_launcher()
{
    TempDir dir;
    const fs::path file = dir / "clip.mp4";
    casemire::test::write_file(file, "x");
    // Set before the pane is shown, and pointing to a real file, since revealing depends on the
    // file being on disk.
    harbour_->free_2->path = file.string();
    ProjectPane &pane = show_pane(harbour_->project);
    std::vector<ProjectPane::RevealCommand> started;
    // Takes the place of the real start, so no file manager opens during the tests. Returning true
    // reports the start as a success.
    pane.set_launcher([&](const ProjectPane::RevealCommand &command) {
        started.push_back(command);
        return true;
    });

    auto menu = pane.context_menu_for(video_item(harbour_->free_2));
    find_action(menu.get(), ProjectPane::reveal_label(casemire::ui::current_icon_platform()))
        ->trigger();
    QCOMPARE(started.size(), size_t(1));
    // The expected command comes from the function tested above, so this test covers the way from
    // the menu entry to the launcher on the platform at hand.
    const auto expected =
        ProjectPane::reveal_command(q(file.string()), casemire::ui::current_icon_platform());
    QCOMPARE(started[0].program, expected->program);
    QCOMPARE(started[0].arguments, expected->arguments);

    // A file that has gone from disk is simply not revealed.
    menu = pane.context_menu_for(video_item(harbour_->free_3));
    find_action(menu.get(), ProjectPane::reveal_label(casemire::ui::current_icon_platform()))
        ->trigger();
    QCOMPARE(started.size(), size_t(1));
}

// Creates the QApplication that widgets need before it runs the slots. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ProjectPaneTest)
#include "test_project_pane.moc"
