// The main window's shell and case lifecycle, driven through its menus, toolbar and keys with a
// temporary home directory (so the settings file is the test's own); every message box and file
// dialog is answered by a ModalDriver.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QtTest>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "core/case_properties.h"
#include "core/project.h"
#include "core/settings.h"
#include "icon_checks.h"
#include "modal_driver.h"
#include "support/test_support.h"
#include "ui/analytics_pane.h"
#include "ui/app_icons.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/new_project.h"
#include "ui/dialogs/project_properties.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/polygon_editor.h"
#include "ui/project_pane.h"
#include "ui/properties_panel.h"
#include "ui/video_player.h"
#include "utils/logging.h"

using casemire::Project;
using casemire::Settings;
using casemire::test::ModalDriver;
using casemire::test::TempDir;
using casemire::ui::IconPlatform;
using casemire::ui::MainWindow;
namespace fs = std::filesystem;

// Registers the enum with Qt's meta-type system, which QTest::addColumn and QFETCH need to carry
// it as a column of the tint rule table. The macro specialises a template in the global namespace,
// so it has to stay outside the anonymous namespace below.
Q_DECLARE_METATYPE(IconPlatform)

using casemire::test::opaque_pixels_are;

namespace {

// Turns a path into the text form the window shows and stores. QString::fromStdString reads the
// bytes as UTF-8, so the expected messages built with this compare equal to paths with non-ASCII
// characters as long as those are UTF-8 too.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// The resources of the source tree, found through an environment variable that the test run has to
// set. With VT_SOURCE_DIR unset the result is the relative path "resources", which depends on the
// working directory, and the theme tests then look for their style sheets there.
fs::path source_resources()
{
    return fs::path(qEnvironmentVariable("VT_SOURCE_DIR").toStdString()) / "resources";
}

// A saved case file with one video, as the window would find it on disk.
QString write_case(const fs::path &file, const std::string &name)
{
    Project project;
    project.name = name;
    auto video = std::make_shared<casemire::VideoFile>();
    // The clip is only named here, not created. It lies in the same folder as the case, which
    // save_as_appends_the_extension relies on: after saving to another folder the stored path must
    // still lead back to this one.
    video->path = (file.parent_path() / "clip.avi").string();
    video->name = "clip.avi";
    project.add_video(video);
    // Makes the missing parents as well, so that a test can name a folder that does not exist yet;
    // a folder that is already there is no error.
    fs::create_directories(file.parent_path());
    // QVERIFY cannot be used here: on failure it returns without a value, and this function
    // returns a string. Stopping the run with qFatal also keeps a broken fixture from showing up
    // as a misleading failure in the window's own tests.
    if (!project.save(file.string()))
        qFatal("could not write the test case %s", file.string().c_str());
    return q(file);
}

} // namespace

// QtTest runs each private slot as a test, with init() before it and cleanup() after it, and
// repeats a test for each row of the slot that has the same name plus "_data". A test normally
// writes case files under home_, opens a window through open_window(), queues its answers in a
// ModalDriver and only then issues the command, because a modal dialog blocks the command until it
// has been answered.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void starts_empty_with_its_menus_and_toolbar();
    void menu_shortcuts_data();
    void menu_shortcuts();
    void commands_without_a_case_do_nothing();
    void new_case_lands_in_its_own_folder();
    void new_case_that_cannot_be_written_leaves_nothing_open();
    void new_case_failure_keeps_a_reused_folder();
    void replacing_a_modified_case_asks_first();
    void open_failure_keeps_the_open_case();
    void open_through_the_dialog();
    void save_as_appends_the_extension_data();
    void save_as_appends_the_extension();
    void save_as_over_another_case_asks_about_the_final_name_and_backs_it_up();
    void save_refuses_a_read_only_case_file();
    void a_case_open_in_another_window_opens_read_only();
    void save_key_saves_once_with_a_backup();
    void save_failure_is_reported();
    void save_without_a_file_runs_save_as();
    void properties_rename_the_case();
    void properties_hold_the_case_details_in_the_case_file();
    void close_case_leaves_the_window_without_one();
    void fits_a_small_laptop_screen();
    void window_layout_and_pane_choices_outlive_the_window();
    void the_graphs_timeline_lies_under_the_slider();
    void recent_entries_hide_vanished_files();
    void recent_entry_opens_its_case();
    void a_replaced_case_is_freed_off_the_interface_thread();
    void auto_save_timer_follows_settings_data();
    void auto_save_timer_follows_settings();
    void auto_save_tick_rules();
    void auto_save_failure_only_logs();
    void closing_asks_to_save_data();
    void closing_asks_to_save();
    void closing_keeps_the_window_when_saving_fails();
    void stored_theme_checks_its_entry_data();
    void stored_theme_checks_its_entry();
    void missing_light_style_sheet_keeps_the_dark_look();
    void light_theme_applies_and_is_stored();
    void dark_theme_tints_toolbar_icons();
    void bundled_icons_stand_in_without_a_theme();
    void tint_rule_per_platform_data();
    void tint_rule_per_platform();
    void about_box();

private:
    // Writes the settings file (when given) and opens a window on it.
    MainWindow &open_window(const std::optional<Settings> &settings = std::nullopt,
                            const QString &resources = {});
    // What the settings file holds once the window's writes of it are done.
    Settings stored_settings() const
    {
        // The window's saver may still have a write under way when a command returns, so reading
        // the file at once could give the old values. With no window open there is no saver to
        // wait for and the file is read as it is.
        if (window_)
            window_->settings_saver().wait();
        return Settings::load();
    }
    QString status() const { return window_->statusBar()->currentMessage(); }

    // Members are destroyed in reverse order, so the window goes before the environment guard and
    // the directory goes after both, the same order that cleanup() follows. Keep window_ declared
    // below the two it depends on.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<casemire::test::ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
    // The style sheet belongs to the application and not to a window, so a theme applied in one
    // test would carry over into the next. init() notes it here and cleanup() puts it back.
    QString default_style_sheet_;
};

void MainWindowTest::initTestCase()
{
    // Windows close here many times; that must not end the event loops the tests run in.
    QApplication::setQuitOnLastWindowClosed(false);
}

void MainWindowTest::init()
{
    home_ = std::make_unique<TempDir>();
    // HOME has to point at the temporary directory before a Settings object is saved or a window
    // is built, since both find the settings file through it. Each data row gets a new directory
    // too, so no row sees the recent list or theme of the one before.
    home_env_ = std::make_unique<casemire::test::ScopedEnv>("HOME", home_->str().c_str());
    default_style_sheet_ = qApp->styleSheet();
}

void MainWindowTest::cleanup()
{
    // The window goes first, while HOME and its directory still exist for whatever it has yet to
    // finish there. Destroying a widget sends no close event, so a test may end with a modified
    // case open and no question appears.
    window_.reset();
    qApp->setStyleSheet(default_style_sheet_);
    // auto_save_tick_rules raises the level to debug; the level is global, so it is lowered here
    // for the tests that follow, even when that test stopped half way.
    casemire::logging::set_level(spdlog::level::info);
    home_env_.reset();
    home_.reset();
}

// Saves the settings first, because the window reads them while it is being built. Without
// settings given, the file is left as it stands, which lets
// window_layout_and_pane_choices_outlive_the_window open a second window on what the first one
// stored. The returned reference is valid until window_ is reset or this is called again.
MainWindow &MainWindowTest::open_window(const std::optional<Settings> &settings,
                                        const QString &resources)
{
    if (settings && !settings->save())
        qFatal("could not write the test settings");
    // The new window is built before the assignment destroys the one held until now, so on a
    // second call both exist for a moment. A test that needs the old one gone beforehand resets
    // window_ itself.
    window_ = std::make_unique<MainWindow>(nullptr,
                                           resources.isEmpty() ? q(source_resources()) : resources);
    return *window_;
}

void MainWindowTest::starts_empty_with_its_menus_and_toolbar()
{
    MainWindow &w = open_window();
    QCOMPARE(w.windowTitle(), QStringLiteral("Veltrane Casemire"));
    // 1400 x 900, or less on a smaller screen (the offscreen one is 800 x 800).
    QCOMPARE(w.size(), QSize(1400, 900).boundedTo(w.screen()->availableGeometry().size()));
    // Checked apart from the size comparison above: on an 800 x 800 screen the smaller of each
    // dimension is taken, so 1400 x 900 becomes 800 x 800, and a minimum width of the contents
    // must not push the window past the screen's edge.
    QVERIFY(w.width() <= w.screen()->availableGeometry().width());
    QVERIFY(!w.windowIcon().isNull());
    QCOMPARE(status(), QStringLiteral("Ready"));
    QVERIFY(!w.menu_actions().properties->isEnabled());
    QVERIFY(w.current_project() == nullptr);

    // The recent submenu of a fresh installation says so.
    const auto recent = w.menu_actions().recent_projects->actions();
    // The placeholder is an action of its own, so the submenu counts one entry here. It is
    // disabled because there is no file behind it to open.
    QCOMPARE(recent.size(), 1);
    QCOMPARE(recent.at(0)->text(), QStringLiteral("(No recent projects)"));
    QVERIFY(!recent.at(0)->isEnabled());

    QStringList menus;
    for (QAction *a : w.menuBar()->actions())
        menus << a->text();
    QCOMPARE(menus, (QStringList{"&File", "&Analysis", "&Tools", "&View", "&Playback", "&Help"}));

    auto *bar = w.findChild<QToolBar *>("main_toolbar");
    QVERIFY(bar);
    QCOMPARE(bar->windowTitle(), QStringLiteral("Main Toolbar"));
    QVERIFY(!bar->isMovable());
    QStringList buttons;
    for (QAction *a : bar->actions()) {
        // Flattens the toolbar into a list of strings, with "|" for a separator and "text: tool
        // tip" for a button, so that a single comparison below covers order, grouping, labels and
        // tips.
        buttons << (a->isSeparator() ? QStringLiteral("|") : a->text() + ": " + a->toolTip());
        // The tips name the keys, but the keys themselves belong to the menu entries. A toolbar
        // action bound to the same key would make the shortcut ambiguous, and Qt then triggers
        // neither of the two.
        QVERIFY2(a->shortcut().isEmpty(), qPrintable(a->text()));
    }
    QCOMPARE(buttons, (QStringList{"New: Create new project (Ctrl+N)",
                                   "Open: Open project (Ctrl+O)", "Save: Save project (Ctrl+S)",
                                   "|", "Add Video: Add video files to project", "|",
                                   "Run: Run analysis on current video (F5)",
                                   "Stop: Stop analysis (Shift+F5)", "|",
                                   "Enhance: Enhance image from current frame (Ctrl+E)"}));
    // Run is offered even without a case, while Stop waits until there is an analysis to stop.
    QVERIFY(w.toolbar_actions().run->isEnabled());
    QVERIFY(!w.toolbar_actions().stop->isEnabled());

    // Three parts side by side: the four left panes stacked, the player column, the events.
    auto *main_splitter = w.centralWidget()->findChild<QSplitter *>();
    // The search is by type alone and the left column is a splitter as well, so the count of three
    // is what confirms that the outer one was found.
    QVERIFY(main_splitter);
    QCOMPARE(main_splitter->count(), 3);
    auto *left = qobject_cast<QSplitter *>(main_splitter->widget(0));
    QVERIFY(left);
    QCOMPARE(left->count(), 4);
    QVERIFY(qobject_cast<casemire::ui::ProjectPane *>(left->widget(0)));
    QVERIFY(main_splitter->widget(1)->findChild<casemire::ui::VideoPlayerWidget *>());
    QVERIFY(qobject_cast<casemire::ui::EventsPane *>(main_splitter->widget(2)));
}

void MainWindowTest::menu_shortcuts_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QKeySequence>("keys");
    // Standard keys: the platform's own binding, or the usual one where the platform has none.
    const auto standard = [](QKeySequence::StandardKey key, const char *usual) {
        // keyBindings lists the platform's bindings with the primary one first, and an entry in
        // the menu is expected to use that one. For example, where the platform has no binding for
        // Quit the list is empty and the row expects Ctrl+Q instead.
        const auto bindings = QKeySequence::keyBindings(key);
        return bindings.isEmpty() ? QKeySequence(QString::fromLatin1(usual)) : bindings.first();
    };
    QTest::newRow("new") << "&New Project" << standard(QKeySequence::New, "Ctrl+N");
    QTest::newRow("open") << "&Open Project..." << standard(QKeySequence::Open, "Ctrl+O");
    QTest::newRow("save") << "&Save" << standard(QKeySequence::Save, "Ctrl+S");
    QTest::newRow("save as") << "Save &As..." << standard(QKeySequence::SaveAs, "Ctrl+Shift+S");
    QTest::newRow("add videos") << "&Add Video Files..." << QKeySequence("Ctrl+Shift+O");
    QTest::newRow("nvr") << "Import from &NVR..." << QKeySequence("Ctrl+Shift+N");
    QTest::newRow("exit") << "E&xit" << standard(QKeySequence::Quit, "Ctrl+Q");
    QTest::newRow("run") << "&Run Analysis" << QKeySequence(Qt::Key_F5);
    QTest::newRow("stop analysis") << "&Stop Analysis" << QKeySequence(Qt::SHIFT | Qt::Key_F5);
    QTest::newRow("draw") << "&Draw Area of Interest" << QKeySequence("Ctrl+D");
    QTest::newRow("enhance") << "&Enhance Image..." << QKeySequence("Ctrl+E");
    QTest::newRow("play") << "&Play/Pause" << QKeySequence(Qt::Key_Space);
    QTest::newRow("stop") << "&Stop" << QKeySequence(Qt::Key_S);
    QTest::newRow("step forward") << "Step &Forward" << QKeySequence(Qt::Key_Right);
    QTest::newRow("step backward") << "Step &Backward" << QKeySequence(Qt::Key_Left);
    QTest::newRow("reverse") << "&Reverse Mode" << QKeySequence(Qt::Key_R);
    QTest::newRow("loop") << "&Loop Mode" << QKeySequence(Qt::Key_L);
    QTest::newRow("faster") << "Speed &Up" << QKeySequence(Qt::Key_BracketRight);
    QTest::newRow("slower") << "Speed &Down" << QKeySequence(Qt::Key_BracketLeft);
}

void MainWindowTest::menu_shortcuts()
{
    QFETCH(QString, entry);
    QFETCH(QKeySequence, keys);
    MainWindow &w = open_window();
    // Each key is bound exactly once, to its menu entry.
    QVERIFY(!keys.isEmpty());
    // Two lists are kept so that the failures can be told apart: an empty "named" means that the
    // entry was renamed or removed, while a "bound" of any size but one means a missing or doubled
    // key. The search covers actions anywhere below the window, not just those in the menu bar,
    // because a stray binding on a pane would clash just the same.
    QList<QAction *> bound;
    QList<QAction *> named;
    for (QAction *a : w.findChildren<QAction *>()) {
        if (a->text() == entry)
            named << a;
        // Looks through the full list of an action's shortcuts; shortcut() would give the primary
        // one alone and miss a clash with a secondary key.
        if (a->shortcuts().contains(keys))
            bound << a;
    }
    QVERIFY2(!named.isEmpty(), qPrintable(entry));
    QCOMPARE(bound.size(), 1);
    QCOMPARE(bound.at(0)->text(), entry);
}

void MainWindowTest::commands_without_a_case_do_nothing()
{
    MainWindow &w = open_window();
    ModalDriver driver; // any dialog at all would be a fault
    w.menu_actions().save->trigger();
    w.menu_actions().save_as->trigger();
    w.show_project_properties();
    w.auto_save();
    // Turns the event loop for a moment, so that a dialog that was merely scheduled by the
    // commands also has the chance to appear and be recorded by the driver.
    QTest::qWait(50);
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    QCOMPARE(status(), QStringLiteral("Ready"));
    QVERIFY(!w.menu_actions().properties->isEnabled());
}

// Follows a new case from the dialog to the disk: the folder and file on disk, the saved contents,
// the window's own state, and last the settings and the recent menu, which have to agree on the
// same path.
void MainWindowTest::new_case_lands_in_its_own_folder()
{
    const fs::path base = home_->path() / "cases";
    fs::create_directory(base);
    Settings settings;
    settings.last_project_directory = base.string();
    MainWindow &w = open_window(settings);
    QSignalSpy changed(&w, &MainWindow::project_changed);

    ModalDriver driver;
    // The step has to be queued before the command is triggered. The dialog runs its own event
    // loop inside trigger(), which returns only after the dialog has closed, so code placed after
    // the trigger would come too late to fill it in.
    driver.then([](QWidget *modal) {
        auto *dialog = qobject_cast<casemire::ui::NewProjectDialog *>(modal);
        // Inside a lambda QVERIFY returns from the lambda alone. The test is marked as failed but
        // goes on, so the code after the trigger still runs and must not assume that the dialog
        // was filled in.
        QVERIFY(dialog);
        // The slash cannot be part of a file name, so this name separates the two uses: the folder
        // and the file become "Case 41_B", while the name stored in the case and shown in the
        // title stays "Case 41/B".
        dialog->name_edit()->setText("Case 41/B");
        dialog->description_edit()->setPlainText("Quay cameras");
        dialog->create_button()->click();
    });
    w.menu_actions().new_project->trigger();
    // done() tells that each queued step was used up. Without it the test would also pass over a
    // dialog that did not appear at all.
    QVERIFY(driver.done());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));

    const fs::path file = base / "Case 41_B" / "Case 41_B.vtvproj";
    QVERIFY(fs::is_regular_file(file));
    const auto saved = Project::load(file.string());
    QVERIFY(saved);
    QCOMPARE(saved->name, std::string("Case 41/B"));
    QCOMPARE(saved->description, std::string("Quay cameras"));

    QVERIFY(w.current_project());
    QCOMPARE(w.current_project()->file_path.value_or(""), file.string());
    QCOMPARE(w.project_pane()->project(), w.current_project());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(w.windowTitle(), QStringLiteral("Case 41/B - Veltrane Casemire"));
    QVERIFY(w.menu_actions().properties->isEnabled());
    QCOMPARE(status(), "Created: " + q(file));

    // The next case starts beside this one, not inside its folder.
    const Settings stored = stored_settings();
    // A new case remembers the folder in which its own folder was made. Opening a case behaves
    // differently: open_through_the_dialog expects the folder that holds the case file itself.
    QCOMPARE(stored.last_project_directory, base.string());
    QCOMPARE(stored.recent_projects, std::vector<std::string>{file.string()});
    const auto recent = w.menu_actions().recent_projects->actions();
    QCOMPARE(recent.size(), 1);
    QCOMPARE(recent.at(0)->text(), QStringLiteral("Case 41_B.vtvproj"));
    QCOMPARE(recent.at(0)->data().toString(), q(file));
}

void MainWindowTest::new_case_that_cannot_be_written_leaves_nothing_open()
{
    const fs::path base = home_->path() / "cases";
    fs::create_directory(base);
    Settings settings;
    settings.last_project_directory = base.string();
    MainWindow &w = open_window(settings);
    // With another case open beforehand, the test can tell that a failed creation ends with no
    // case at all: the title, the pane and the properties entry have to be cleared and not left
    // showing "Old".
    QVERIFY(w.open_project_file(write_case(home_->path() / "old" / "old.vtvproj", "Old")));

    // The folder name fits the file system; with ".vtvproj" added the file name does not.
    const QString name(250, QLatin1Char('n'));
    // The name is 250 characters long and ".vtvproj" adds 8, which makes 258. Common file systems
    // allow 255 bytes for one name, so creating the folder succeeds and creating the file in it
    // fails.
    const QString file = q(base / name.toStdString() / (name.toStdString() + ".vtvproj"));
    ModalDriver driver;
    driver.then([name, base](QWidget *modal) {
        auto *dialog = qobject_cast<casemire::ui::NewProjectDialog *>(modal);
        QVERIFY(dialog);
        dialog->path_edit()->setText(q(base));
        dialog->name_edit()->setText(name);
        dialog->create_button()->click();
    });
    driver.answer(QMessageBox::Ok);
    // Keeps the error lines that this failure logs out of the test's own output.
    casemire::test::CaptureStdout quiet;
    w.new_project();
    QVERIFY(driver.done());
    // The driver reports a message box as "title|text", so one string covers both. The text names
    // the complete path, which is the only hint the user gets about the cause.
    QCOMPARE(driver.message_boxes(), QStringList{"Error|Failed to create project file:\n" + file});
    QVERIFY(w.current_project() == nullptr);
    QVERIFY(w.project_pane()->project() == nullptr);
    QCOMPARE(w.windowTitle(), QStringLiteral("Veltrane Casemire"));
    QVERIFY(!w.menu_actions().properties->isEnabled());
    // The folder the dialog made is taken back.
    QVERIFY(fs::is_empty(base));
    QCOMPARE(stored_settings().recent_projects.size(), size_t(1)); // only the old case
}

void MainWindowTest::new_case_failure_keeps_a_reused_folder()
{
    const fs::path base = home_->path() / "cases";
    const std::string name(250, 'r');
    // The folder exists before the dialog is used, unlike in the test above. With 250 characters
    // plus the extension the file name is again too long, so the creation fails in the same place
    // and only the treatment of the folder differs.
    fs::create_directories(base / name);
    Settings settings;
    settings.last_project_directory = base.string();
    MainWindow &w = open_window(settings);

    ModalDriver driver;
    driver.then([name](QWidget *modal) {
        auto *dialog = qobject_cast<casemire::ui::NewProjectDialog *>(modal);
        QVERIFY(dialog);
        dialog->name_edit()->setText(QString::fromStdString(name));
        dialog->create_button()->click();
    });
    driver.answer(QMessageBox::Yes); // use the existing folder
    driver.answer(QMessageBox::Ok);  // the failure
    casemire::test::CaptureStdout quiet;
    w.new_project();
    QVERIFY(driver.done());
    // The failure is the last window seen, after the dialog and the question about the existing
    // folder. Looking from the back keeps this check independent of how many came before it.
    QCOMPARE(driver.seen().back().title, QStringLiteral("Error"));
    QVERIFY(w.current_project() == nullptr);
    // The folder was there before; the user's empty folder stays.
    QVERIFY(fs::is_directory(base / name));
}

void MainWindowTest::replacing_a_modified_case_asks_first()
{
    MainWindow &w = open_window();
    const QString file = write_case(home_->path() / "a" / "a.vtvproj", "Alpha");
    QVERIFY(w.open_project_file(file));
    // Holds the shared pointer itself, so the comparisons below test for the same object and not
    // for a case of equal content. A case that had been closed and loaded again from its file
    // would fail them.
    const auto open_case = w.current_project();
    open_case->is_modified = true;
    // The flag is a plain field and setting it tells the window nothing, so the title has to be
    // refreshed by hand before its asterisk can be checked.
    w.update_title();
    QCOMPARE(w.windowTitle(), QStringLiteral("*Alpha - Veltrane Casemire"));

    const QString question = QStringLiteral(
        "Unsaved Changes|The current project has unsaved changes.\nDo you want to discard them?");
    {
        // No: neither the new-project dialog nor the open dialog appears.
        ModalDriver driver;
        // One answer for each of the two commands. Should either of them go on to its dialog in
        // spite of the No, the driver has no step left for it and records it as unexpected.
        driver.answer(QMessageBox::No).answer(QMessageBox::No);
        w.new_project();
        w.open_project();
        QVERIFY(driver.done());
        QCOMPARE(driver.message_boxes(), (QStringList{question, question}));
        QVERIFY(driver.unexpected().isEmpty());
        QCOMPARE(w.current_project(), open_case);
    }
    {
        // Yes goes on to the dialog; cancelling that keeps the case too.
        ModalDriver driver;
        // Agreeing to discard is not yet discarding: the open case may be given up only once a new
        // one has really been chosen, so cancelling the dialog has to leave the same object in
        // place.
        driver.answer(QMessageBox::Yes).cancel();
        w.new_project();
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(1).title, QStringLiteral("New Project"));
        QCOMPARE(w.current_project(), open_case);
    }
}

void MainWindowTest::open_failure_keeps_the_open_case()
{
    MainWindow &w = open_window();
    const QString good = write_case(home_->path() / "a" / "a.vtvproj", "Alpha");
    QVERIFY(w.open_project_file(good));
    const auto open_case = w.current_project();
    const fs::path broken = home_->path() / "broken.vtvproj";
    // JSON that breaks off in the middle, as an interrupted copy would leave it. The file exists
    // and can be read, so the failure comes from parsing and not from a missing file.
    casemire::test::write_file(broken, "{ \"name\": \"half a file\", ");
    // Created after the first case was opened, so that its signal is not counted and the expected
    // number is zero.
    QSignalSpy changed(&w, &MainWindow::project_changed);

    ModalDriver driver;
    driver.choose_file(q(broken)).answer(QMessageBox::Ok);
    casemire::test::CaptureStdout quiet;
    w.menu_actions().open_project->trigger();
    QVERIFY(driver.done());
    QCOMPARE(driver.seen().at(0).title, QStringLiteral("Open Project"));
    QCOMPARE(driver.message_boxes(), QStringList{"Error|Failed to open project:\n" + q(broken)});
    QCOMPARE(w.current_project(), open_case);
    QCOMPARE(w.windowTitle(), QStringLiteral("Alpha - Veltrane Casemire"));
    QCOMPARE(changed.count(), 0);
    // The broken file must not enter the recent list, where it would be offered again on each
    // start; the list holds the good case alone.
    QCOMPARE(stored_settings().recent_projects, std::vector<std::string>{good.toStdString()});
}

void MainWindowTest::open_through_the_dialog()
{
    MainWindow &w = open_window();
    const fs::path folder = home_->path() / "cases" / "b";
    const QString file = write_case(folder / "b.vtvproj", "Bravo");
    QSignalSpy changed(&w, &MainWindow::project_changed);
    casemire::test::LogCapture logs;

    ModalDriver driver;
    driver.choose_file(file);
    // Goes through the toolbar's Open here and through the menu's in the test before, so both ways
    // into the command are covered.
    w.toolbar_actions().open_project->trigger();
    QVERIFY(driver.done());
    QVERIFY(driver.unexpected().isEmpty());
    QVERIFY(w.current_project());
    QCOMPARE(w.current_project()->name, std::string("Bravo"));
    QCOMPARE(w.current_project()->videos.size(), size_t(1));
    QCOMPARE(w.project_pane()->project(), w.current_project());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(status(), "Opened: " + file);
    QVERIFY(logs.contains("ui.main_window - INFO - Opened project: " + file.toStdString()));
    QCOMPARE(stored_settings().last_project_directory, folder.string());
    QCOMPARE(w.windowTitle(), QStringLiteral("Bravo - Veltrane Casemire"));
}

// Only a name that ends in exactly ".vtvproj" is kept as typed; to anything else the extension is
// added and nothing is removed. So "renamed.json" becomes "renamed.json.vtvproj", and a capital
// ".VTVPROJ" does not count as the extension either.
void MainWindowTest::save_as_appends_the_extension_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("bare name") << "renamed"
                               << "renamed.vtvproj";
    QTest::newRow("capital extension") << "renamed.VTVPROJ"
                                       << "renamed.VTVPROJ.vtvproj";
    QTest::newRow("other extension") << "renamed.json"
                                     << "renamed.json.vtvproj";
    QTest::newRow("already right") << "renamed.vtvproj"
                                   << "renamed.vtvproj";
    // Qt's dialog would add no suffix to a name with a dot in it.
    QTest::newRow("dotted name") << "Case 2024.03.01"
                                 << "Case 2024.03.01.vtvproj";
}

void MainWindowTest::save_as_appends_the_extension()
{
    QFETCH(QString, typed);
    QFETCH(QString, written);
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    // Marked as changed so that the check further down, that Save As clears the flag, has
    // something to show.
    w.current_project()->is_modified = true;
    const fs::path target_dir = home_->path() / "elsewhere";
    fs::create_directory(target_dir);

    ModalDriver driver;
    driver.choose_file(q(target_dir) + "/" + typed);
    w.menu_actions().save_as->trigger();
    QVERIFY(driver.done());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    QCOMPARE(driver.seen().at(0).title, QStringLiteral("Save Project As"));

    const fs::path file = target_dir / written.toStdString();
    QVERIFY2(fs::is_regular_file(file), file.c_str());
    // The case file, hidden beside it the lock this window now holds on it, and the case log
    // (with its head) that records the save; nothing else.
    QVERIFY(w.custody_controller() &&
            QTest::qWaitFor([&] { return !w.custody_controller()->is_busy(); }, 30000));
    // The order in which a directory is listed is not specified, so the names are collected and
    // sorted before the comparison. In the sorted list the lock comes first because of its leading
    // dot, then the case file, which is a prefix of the others, and "head.json" comes before
    // "jsonl".
    std::vector<std::string> written_files;
    for (const auto &entry : fs::directory_iterator(target_dir))
        written_files.push_back(entry.path().filename().string());
    std::sort(written_files.begin(), written_files.end());
    const std::string name = file.filename().string();
    QCOMPARE(written_files,
             (std::vector<std::string>{"." + name + ".lock", name, name + ".custody.head.json",
                                       name + ".custody.jsonl"}));
    QCOMPARE(w.current_project()->file_path.value_or(""), file.string());
    QVERIFY(!w.current_project()->is_modified);
    QCOMPARE(w.windowTitle(), QStringLiteral("Alpha - Veltrane Casemire"));
    QCOMPARE(status(), "Saved: " + q(file));
    const Settings stored = stored_settings();
    QCOMPARE(stored.last_project_directory, target_dir.string());
    QCOMPARE(stored.recent_projects.front(), file.string());
    // The video beside the old file is now stored with its full path.
    const auto reloaded = Project::load(file.string());
    QCOMPARE(reloaded->videos.at(0)->path, (home_->path() / "a" / "clip.avi").string());
}

// The file dialog is given a name without its extension, so it cannot know that a file will be
// replaced; the window has to ask for itself once the final name is known. The test runs the same
// command twice, first answering No and then Yes.
void MainWindowTest::save_as_over_another_case_asks_about_the_final_name_and_backs_it_up()
{
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    const fs::path other = home_->path() / "b" / "Case 2024.03.01.vtvproj";
    write_case(other, "Other case");

    // Typed without the extension: the question names the file that would really be replaced,
    // and No leaves it alone.
    {
        ModalDriver driver;
        driver.choose_file(q(other.parent_path()) + "/Case 2024.03.01");
        driver.answer(QMessageBox::No);
        w.menu_actions().save_as->trigger();
        QVERIFY(driver.done());
        QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
        // Index 0 is the file dialog and index 1 the question that follows it.
        QCOMPARE(driver.seen().at(1).title, QStringLiteral("Replace Case"));
        QVERIFY2(driver.seen().at(1).text.contains(q(other)), qPrintable(driver.seen().at(1).text));
        QCOMPARE(Project::load(other.string())->name, std::string("Other case"));
        // Backups are made as part of the replacement, so a refusal must not leave one behind. A
        // backup taken before the question would show up here.
        QVERIFY(!fs::exists(other.string() + ".bak1"));
        QCOMPARE(w.current_project()->file_path.value_or(""),
                 (home_->path() / "a" / "a.vtvproj").string());
    }
    // Yes replaces it, and the replaced case survives as its first backup.
    {
        ModalDriver driver;
        driver.choose_file(q(other.parent_path()) + "/Case 2024.03.01");
        driver.answer(QMessageBox::Yes);
        w.menu_actions().save_as->trigger();
        QVERIFY(driver.done());
        QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
        QCOMPARE(Project::load(other.string())->name, std::string("Alpha"));
        // The backup belongs to the file that was overwritten, not to the case being saved: "b"
        // now holds Alpha, and its .bak1 holds the case that lived there before.
        QCOMPARE(Project::load(other.string() + ".bak1")->name, std::string("Other case"));
        QCOMPARE(w.current_project()->file_path.value_or(""), other.string());
    }
}

void MainWindowTest::save_refuses_a_read_only_case_file()
{
    MainWindow &w = open_window();
    const fs::path file = home_->path() / "a" / "a.vtvproj";
    QVERIFY(w.open_project_file(write_case(file, "Alpha")));
    // Only the file loses its write permission; its folder keeps it. On POSIX systems a file can
    // still be replaced by renaming another over it in such a folder, so the refusal has to come
    // from looking at the file itself.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The raw bytes are kept for the comparison at the end, which is stricter than loading the
    // case: rewriting it with the same content in another form would be noticed as well.
    const std::string before = casemire::test::read_file(file);
    w.current_project()->name = "Changed";
    w.current_project()->is_modified = true;

    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    casemire::test::CaptureStdout quiet;
    w.save_project();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(), QStringList{"Error|Failed to save project"});
    // The flag has to survive the failure. If it were cleared, the title would look saved and
    // closing the window would no longer ask about the change.
    QVERIFY(w.current_project()->is_modified);
    QCOMPARE(casemire::test::read_file(file), before);
}

void MainWindowTest::a_case_open_in_another_window_opens_read_only()
{
    MainWindow &first = open_window();
    const fs::path file = home_->path() / "a" / "a.vtvproj";
    QVERIFY(first.open_project_file(write_case(file, "Alpha")));
    QVERIFY(!first.is_read_only());

    // A second window in the same process, so the lock has to tell windows apart and not just
    // processes. It lives on the stack and is gone before cleanup() destroys the first window and
    // the home directory.
    MainWindow second(nullptr, q(source_resources()));
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        // Opening succeeds in spite of the lock: the message informs the user, and the case is
        // then there to be read. The window that opened the case first is not affected, as the two
        // titles below show.
        QVERIFY(second.open_project_file(q(file)));
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(0).title, QStringLiteral("Case In Use"));
    }
    QVERIFY(second.is_read_only());
    QCOMPARE(second.windowTitle(), QStringLiteral("Alpha [Read-Only] - Veltrane Casemire"));
    QCOMPARE(first.windowTitle(), QStringLiteral("Alpha - Veltrane Casemire"));
    // Its changes are not saved over the first window's case, neither by hand nor by auto-save.
    second.current_project()->name = "Second";
    second.current_project()->is_modified = true;
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        second.save_project();
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(0).title, QStringLiteral("Case In Use"));
    }
    // No driver is in place at this point. Auto-save has to pass over a read-only case without a
    // message box, since one raised by a timer would interrupt the user again and again.
    second.auto_save();
    QCOMPARE(Project::load(file.string())->name, std::string("Alpha"));
    // The first window saves as usual.
    first.current_project()->name = "First";
    first.current_project()->is_modified = true;
    first.save_project();
    QCOMPARE(Project::load(file.string())->name, std::string("First"));

    // Save As puts the second window's work into a file of its own, which it then holds.
    const fs::path copy = home_->path() / "b" / "copy.vtvproj";
    // The folder is made beforehand; choosing a name in the dialog does not create it.
    fs::create_directories(copy.parent_path());
    {
        ModalDriver driver;
        driver.choose_file(q(copy));
        second.menu_actions().save_as->trigger();
        QVERIFY(driver.done());
        QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    }
    // Saving under a new name ends the read-only state, because the window now works on a file
    // that no other window has open. The original must keep what the first window wrote, which the
    // last line checks.
    QVERIFY(!second.is_read_only());
    QCOMPARE(second.windowTitle(), QStringLiteral("Second - Veltrane Casemire"));
    QCOMPARE(Project::load(copy.string())->name, std::string("Second"));
    QCOMPARE(Project::load(file.string())->name, std::string("First"));
}

// Sends the real key instead of triggering the action, to show that the menu's binding alone
// reacts. With the same key on the toolbar button the press would be ambiguous and nothing would
// be saved.
void MainWindowTest::save_key_saves_once_with_a_backup()
{
    MainWindow &w = open_window();
    const fs::path file = home_->path() / "a" / "a.vtvproj";
    QVERIFY(w.open_project_file(write_case(file, "Alpha")));
    w.current_project()->name = "Alpha renamed";
    w.current_project()->is_modified = true;
    w.update_title();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    // Shortcuts are delivered to the active window, so sending the key before the window is active
    // could lose it and make the test fail at random.
    QVERIFY(QTest::qWaitForWindowActive(&w));

    QSignalSpy menu_save(w.menu_actions().save, &QAction::triggered);
    QSignalSpy button_save(w.toolbar_actions().save, &QAction::triggered);
    ModalDriver driver;
    QTest::keySequence(&w, QKeySequence::Save);
    QTRY_COMPARE(menu_save.count(), 1);
    // QTRY_COMPARE stops at the first match, so a second trigger arriving a little later would go
    // unnoticed. Waiting and comparing once more catches a key press that saves twice, which would
    // also push the first backup aside.
    QTest::qWait(50);
    QCOMPARE(menu_save.count(), 1);
    QCOMPARE(button_save.count(), 0);
    QVERIFY(driver.unexpected().isEmpty());

    QCOMPARE(Project::load(file.string())->name, std::string("Alpha renamed"));
    // backup_on_save is on by default: the previous file is kept as .bak1.
    QVERIFY(fs::is_regular_file(file.string() + ".bak1"));
    QCOMPARE(Project::load(file.string() + ".bak1")->name, std::string("Alpha"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Alpha renamed - Veltrane Casemire"));
    QCOMPARE(status(), "Saved: " + q(file));
}

void MainWindowTest::save_failure_is_reported()
{
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    // A plain file where the case's folder should be: the save cannot succeed.
    casemire::test::write_file(home_->path() / "blocker", "x");
    // The path leads through a plain file as if it were a folder, which no permission can make
    // work, so the save also fails for a user who may write everywhere.
    w.current_project()->file_path = (home_->path() / "blocker" / "a.vtvproj").string();
    w.current_project()->is_modified = true;

    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    casemire::test::CaptureStdout quiet;
    w.save_project();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(), QStringList{"Error|Failed to save project"});
    QVERIFY(w.current_project()->is_modified);
}

void MainWindowTest::save_without_a_file_runs_save_as()
{
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    // A case without a path has no file to write to, so Save has to ask for one. Cancelling that
    // dialog is no error: no message box follows, and the changes stay marked as unsaved.
    w.current_project()->file_path.reset();
    w.current_project()->is_modified = true;

    ModalDriver driver;
    driver.cancel();
    w.save_project();
    QVERIFY(driver.done());
    QCOMPARE(driver.seen().at(0).title, QStringLiteral("Save Project As"));
    QVERIFY(w.current_project()->is_modified);
}

void MainWindowTest::properties_rename_the_case()
{
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    // Counts over both blocks below: the first one must add nothing and the second exactly one, so
    // the total of one at the end rules out a signal from the unchanged dialog.
    QSignalSpy changed(&w, &MainWindow::project_changed);

    {
        // Accepted without a change: nothing happens.
        ModalDriver driver;
        driver.then([](QWidget *modal) {
            QCOMPARE(modal->windowTitle(), QStringLiteral("Project Properties"));
            // Accepting is a different case from cancelling: the window has to compare the values
            // itself to see that there is nothing to store.
            static_cast<QDialog *>(modal)->accept();
        });
        w.menu_actions().properties->trigger();
        QVERIFY(driver.done());
        QVERIFY(!w.current_project()->is_modified);
        QCOMPARE(changed.count(), 0);
    }
    {
        ModalDriver driver;
        driver.then([](QWidget *modal) {
            auto *edit = modal->findChild<QTextEdit *>();
            QVERIFY(edit);
            // The surrounding blanks are removed before the text is stored, so "  Night shift "
            // ends up as "Night shift". The name field is left alone and the case is still called
            // Alpha afterwards.
            edit->setPlainText("  Night shift ");
            static_cast<QDialog *>(modal)->accept();
        });
        w.menu_actions().properties->trigger();
        QVERIFY(driver.done());
    }
    QCOMPARE(w.current_project()->description, std::string("Night shift"));
    QCOMPARE(w.current_project()->name, std::string("Alpha"));
    QVERIFY(w.current_project()->is_modified);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(w.windowTitle(), QStringLiteral("*Alpha - Veltrane Casemire"));
    QCOMPARE(status(), QStringLiteral("Project properties updated"));
    // Renaming never moves the file.
    QCOMPARE(w.current_project()->file_path.value_or(""),
             (home_->path() / "a" / "a.vtvproj").string());
}

void MainWindowTest::close_case_leaves_the_window_without_one()
{
    MainWindow &w = open_window();
    const fs::path file = home_->path() / "a" / "a.vtvproj";
    QVERIFY(w.open_project_file(write_case(file, "Alpha")));
    QAction *close = w.menu_actions().close_case;
    QCOMPARE(close->text(), QStringLiteral("&Close Case"));
    // The entry follows the presence of a case, enabled here and disabled again once the case has
    // been closed.
    QVERIFY(close->isEnabled());

    // Unsaved changes are asked about; No keeps the case open.
    w.current_project()->is_modified = true;
    {
        ModalDriver driver;
        driver.answer(QMessageBox::No);
        close->trigger();
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(0).title, QStringLiteral("Unsaved Changes"));
    }
    QVERIFY(w.current_project());
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Yes);
        close->trigger();
        QVERIFY(driver.done());
    }
    QVERIFY(!w.current_project());
    QCOMPARE(w.windowTitle(), QStringLiteral("Veltrane Casemire"));
    QVERIFY(!close->isEnabled());
    QVERIFY(!w.menu_actions().properties->isEnabled());
    // The window is not shown in this test, and isVisible() is false for any child of a hidden
    // window. isHidden() reports the pane's own choice to show its hint and so works here.
    QVERIFY(!w.project_pane()->hint()->isHidden());
    QCOMPARE(status(), QStringLiteral("Closed case 'Alpha'"));
    // Its lock went with it: another window now opens it for writing.
    MainWindow other(nullptr, q(source_resources()));
    // No driver answers here because the "Case In Use" message must not come up. If closing had
    // kept the lock, this window would open the case as read-only, as in
    // a_case_open_in_another_window_opens_read_only.
    QVERIFY(other.open_project_file(q(file)));
    QVERIFY(!other.is_read_only());
}

void MainWindowTest::fits_a_small_laptop_screen()
{
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    // A 1280 x 720 laptop, less its title bar and the desktop's panel.
    const QSize screen(1280, 720 - 70);
    // The height to fit into is 720 - 70 = 650. The minimum hint is checked before the resize,
    // because a layout that needs more room would hold the window at its minimum and the later
    // size check would fail without saying by how much.
    QVERIFY2(w.minimumSizeHint().width() <= screen.width() &&
                 w.minimumSizeHint().height() <= screen.height(),
             qPrintable(QStringLiteral("%1 x %2")
                            .arg(w.minimumSizeHint().width())
                            .arg(w.minimumSizeHint().height())));
    w.resize(screen);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The window system may apply the new size a little after the call, so the comparison is
    // retried until it holds or times out.
    QTRY_COMPARE(w.size(), screen);
    // Every pane keeps room to work in: the tree several rows, the player a picture.
    QTreeWidget *tree = w.project_pane()->tree();
    // Measures a real row in place of a fixed pixel count, so the demand grows with the font: a
    // row of 20 pixels asks for a tree at least 100 pixels high. It needs the open case, without
    // which there might be no item to measure.
    const int row = tree->visualItemRect(tree->topLevelItem(0)).height();
    QVERIFY(row > 0);
    QVERIFY2(tree->viewport()->height() >= 5 * row,
             qPrintable(QString::number(tree->viewport()->height())));
    QVERIFY(w.analytics_pane()->parentWidget()->height() >= 100);
    QVERIFY(w.video_player()->height() >= 240);
    QVERIFY(w.events_pane()->width() >= 260);
}

// Compares the two scales in the window's own coordinates: for the same frame, the centre of the
// slider's handle and the point on the graph must lie under each other, also after a resize.
void MainWindowTest::the_graphs_timeline_lies_under_the_slider()
{
    MainWindow &w = open_window();
    w.resize(1280, 650);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.playback_controls()->set_video_info(101, 25.0);
    w.hotframes_graph()->set_total_frames(100, 25.0);
    QSlider *slider = w.playback_controls()->slider();
    casemire::ui::HotFramesGraph *graph = w.hotframes_graph();
    QStyleOptionSlider option;
    option.initFrom(slider);
    // The handle's length depends on the style and takes away from the travel of the slider, so it
    // has to be asked for and not assumed.
    const int handle = slider->style()->pixelMetric(QStyle::PM_SliderLength, &option, slider);
    const auto slider_x = [&](int value) {
        // The handle travels over the width less its own length, and half of that length leads to
        // its centre. With a width of 1000, a handle of 20 and a range of 0 to 100, value 0 lies
        // at 10, value 50 at 490 + 10 = 500 and value 100 at 990, so a graph drawn from edge to
        // edge would drift away at both ends.
        const int along = QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(),
                                                          value, slider->width() - handle);
        return slider->mapTo(&w, QPoint(along + handle / 2, 0)).x();
    };
    const auto graph_x = [&](std::int64_t frame) {
        // Both positions are mapped to the window, since the x of a widget counts from its own
        // left edge and the two widgets may be inset differently.
        return graph->mapTo(&w, QPoint(graph->frame_to_x(frame), 0)).x();
    };
    // Both ends and the middle: an error in the margins shows at 0 and 100, one in the scale
    // between them. Two pixels are allowed for the rounding on either side.
    for (int frame : {0, 50, 100})
        QVERIFY2(std::abs(graph_x(frame) - slider_x(frame)) <= 2,
                 qPrintable(QStringLiteral("frame %1: graph %2, slider %3")
                                .arg(frame)
                                .arg(graph_x(frame))
                                .arg(slider_x(frame))));
    // It follows the slider when the window changes size.
    w.resize(1100, 650);
    // Both lambdas read the current widths each time they are called, so every retry measures the
    // layout afresh.
    QTRY_VERIFY(std::abs(graph_x(100) - slider_x(100)) <= 2);
}

void MainWindowTest::window_layout_and_pane_choices_outlive_the_window()
{
    {
        MainWindow &w = open_window();
        w.resize(1200, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto *main_splitter = w.centralWidget()->findChild<QSplitter *>();
        // The splitter spreads these over the width it really has and respects the minimum sizes
        // of its parts, so the result need not be exactly 300, 600 and 300.
        main_splitter->setSizes({300, 600, 300});
        // Flips the box, whatever it is by default. Setting a fixed value might match the default,
        // and the test would then pass without anything having been stored.
        w.events_pane()->show_detections_box()->setChecked(
            !w.events_pane()->show_detections_box()->isChecked());
        w.events_pane()->pre_seconds()->setValue(3.5);
        w.events_pane()->clip_fps()->setValue(12);
        // Closing is what ends the session here; with no case open there is no question to answer.
        // The window object itself stays alive in window_ and can still be read below.
        QVERIFY(w.close());
    }
    const bool detections = window_->events_pane()->show_detections_box()->isChecked();
    // Reads back the sizes that the splitter settled on, which are what the next window has to
    // restore, rather than the ones asked for.
    const QList<int> sizes = window_->centralWidget()->findChild<QSplitter *>()->sizes();
    // Destroyed before the next one is built. Left to open_window(), the old window would still
    // exist while the new one reads the settings.
    window_.reset();

    MainWindow &again = open_window();
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.size(), QSize(1200, 700));
    QCOMPARE(again.centralWidget()->findChild<QSplitter *>()->sizes(), sizes);
    QCOMPARE(again.events_pane()->show_detections_box()->isChecked(), detections);
    QCOMPARE(again.events_pane()->pre_seconds()->value(), 3.5);
    QCOMPARE(again.events_pane()->clip_fps()->value(), 12);
}

void MainWindowTest::properties_hold_the_case_details_in_the_case_file()
{
    MainWindow &w = open_window();
    const fs::path file = home_->path() / "a" / "a.vtvproj";
    QVERIFY(w.open_project_file(write_case(file, "Alpha")));
    ModalDriver driver;
    driver.then([](QWidget *modal) {
        auto *dialog = qobject_cast<casemire::ui::ProjectPropertiesDialog *>(modal);
        QVERIFY(dialog);
        dialog->case_number_edit()->setText("2026/0417");
        dialog->investigator_edit()->setText("D. Marsh");
        dialog->opened_date_edit()->setText("2026-11-02");
        dialog->accept();
    });
    w.menu_actions().properties->trigger();
    QVERIFY(driver.done());
    QVERIFY(w.current_project()->is_modified);
    QCOMPARE(status(), QStringLiteral("Project properties updated"));
    // Accepting the dialog changes the case in memory alone, as the modified flag above shows; the
    // file gets the details through an ordinary save.
    w.save_project();
    const auto loaded = Project::load(file.string());
    QCOMPARE(casemire::case_properties(*loaded).case_number, std::string("2026/0417"));
    QCOMPARE(casemire::case_properties(*loaded).opened_date, std::string("2026-11-02"));
    // Reads the value by its keys and not through case_properties(), so that renaming a key in
    // both the writer and the reader, which would lose the details of existing case files, does
    // not go unnoticed.
    QCOMPARE(loaded->settings["case"]["investigator"].get<std::string>(), std::string("D. Marsh"));
}

void MainWindowTest::recent_entries_hide_vanished_files()
{
    const QString kept = write_case(home_->path() / "k" / "Kept & Co.vtvproj", "Kept");
    Settings settings;
    // The file that exists stands between two that do not, so an entry that is skipped must end
    // neither the list before it nor after it.
    settings.recent_projects = {(home_->path() / "gone1.vtvproj").string(), kept.toStdString(),
                                (home_->path() / "gone2.vtvproj").string()};
    {
        MainWindow &w = open_window(settings);
        const auto entries = w.menu_actions().recent_projects->actions();
        QCOMPARE(entries.size(), 1);
        // Qt takes a single ampersand in a menu text as the mark of a shortcut letter and does not
        // show it, so it is doubled for display. The entry's data keeps the path as it is, with
        // one ampersand.
        QCOMPARE(entries.at(0)->text(), QStringLiteral("Kept && Co.vtvproj"));
        QCOMPARE(entries.at(0)->data().toString(), kept);
    }
    fs::remove(kept.toStdString());
    {
        // Every file gone: an empty submenu, not "(No recent projects)".
        MainWindow &w = open_window(settings);
        QVERIFY(w.menu_actions().recent_projects->actions().isEmpty());
        // The list itself is left as it was.
        QCOMPARE(stored_settings().recent_projects.size(), size_t(3));
    }
}

// Freeing a large case takes longer than a frame: the case an open replaces is freed by the
// window's release thread, not inside the open, and not by this thread later either.
void MainWindowTest::a_replaced_case_is_freed_off_the_interface_thread()
{
    const QString first = write_case(home_->path() / "f" / "first.vtvproj", "First");
    const QString second = write_case(home_->path() / "s" / "second.vtvproj", "Second");
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(first));
    // A weak pointer watches the case without keeping it alive. A shared one held by the test
    // would prevent the very release that is being tested.
    const std::weak_ptr<Project> old = w.current_project();

    // The release thread busy until the test lets it go (bounded, so that a mistake fails the
    // test rather than hanging it); let go and waited for however the test ends.
    QThreadPool &pool = w.case_release_pool();
    // One mutex and one condition variable serve both directions: "busy" tells the test that the
    // job is running, and "go" tells the job to end. As either side may be waiting, changes are
    // announced with notify_all and each wait checks its own flag.
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    bool busy = false;
    // The job below uses these locals by reference, so it has to be over before they are
    // destroyed. The guard is declared after them and therefore runs first, also when a QVERIFY
    // leaves the test early.
    const auto release = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
        pool.waitForDone();
    });
    // Takes up the release thread, so that a case handed to it has to wait behind this job. That
    // makes the time between the open and the release long enough to look at.
    pool.start([&] {
        std::unique_lock lock(mutex);
        busy = true;
        changed.notify_all();
        // The wait gives up the mutex while it sleeps, which is what allows the test to set the
        // flag. A wake-up without the flag set goes back to waiting until the 60 seconds are over.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
    });
    {
        std::unique_lock lock(mutex);
        // The case may be opened only once the job is known to be running; before that, the old
        // case could already be freed when the test looks.
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(60), [&] { return busy; }));
    }
    QVERIFY(w.open_project_file(second));
    QCOMPARE(w.current_project()->name, std::string("Second"));
    // Not freed by the open (the release thread is busy), and not by this thread: it turns no
    // event loop until the release thread has run everything given to it.
    QVERIFY(!old.expired());
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    // Waits for the job and for the release queued behind it. No events are processed in the
    // meantime, so a case whose release had been posted to this thread's event loop would still be
    // alive in the next line.
    pool.waitForDone();
    QVERIFY(old.expired());
}

void MainWindowTest::recent_entry_opens_its_case()
{
    const QString first = write_case(home_->path() / "f" / "first.vtvproj", "First");
    const QString second = write_case(home_->path() / "s" / "second.vtvproj", "Second");
    Settings settings;
    settings.recent_projects = {first.toStdString(), second.toStdString()};
    MainWindow &w = open_window(settings);

    // The second entry is chosen because opening the first would leave the order unchanged and
    // show nothing about the move to the front.
    w.menu_actions().recent_projects->actions().at(1)->trigger();
    QCOMPARE(w.current_project()->name, std::string("Second"));
    // Moved to the front of the list, and the menu follows.
    QCOMPARE(stored_settings().recent_projects,
             (std::vector<std::string>{second.toStdString(), first.toStdString()}));
    QCOMPARE(w.menu_actions().recent_projects->actions().at(0)->data().toString(), second);

    // An entry whose file went away since the menu was built: nothing happens at all.
    QAction *stale = w.menu_actions().recent_projects->actions().at(1);
    fs::remove(first.toStdString());
    // With a modified case open, an entry that did go on would first ask about the unsaved
    // changes, and the driver would record the question. An unmodified one could hide that.
    w.current_project()->is_modified = true;
    {
        ModalDriver driver;
        stale->trigger();
        QTest::qWait(50);
        QVERIFY(driver.unexpected().isEmpty());
        QCOMPARE(w.current_project()->name, std::string("Second"));
    }
}

// The period is minutes times 60000, so 5 gives 300000. Zero and negative values have to stop the
// timer, as a QTimer with an interval of 0 fires on every turn of the event loop. The last row
// comes to 6000000000000 ms, more than an int holds, and is limited to the largest int.
void MainWindowTest::auto_save_timer_follows_settings_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("period_ms"); // 0: timer stopped
    QTest::newRow("defaults") << true << 5 << 300000;
    QTest::newRow("one minute") << true << 1 << 60000;
    QTest::newRow("zero minutes") << true << 0 << 0;
    QTest::newRow("negative minutes") << true << -3 << 0;
    QTest::newRow("switched off") << false << 5 << 0;
    QTest::newRow("absurd period") << true << 100000000 << std::numeric_limits<int>::max();
}

void MainWindowTest::auto_save_timer_follows_settings()
{
    QFETCH(bool, enabled);
    QFETCH(int, minutes);
    QFETCH(int, period_ms);
    Settings settings;
    settings.auto_save_enabled = enabled;
    settings.auto_save_interval_minutes = minutes;
    MainWindow &w = open_window(settings);
    // Zero in the table stands for a stopped timer, so the interval is compared for running timers
    // alone; a stopped one may keep any value.
    QCOMPARE(w.auto_save_timer()->isActive(), period_ms > 0);
    if (period_ms > 0) {
        QCOMPARE(w.auto_save_timer()->interval(), period_ms);
        QVERIFY(!w.auto_save_timer()->isSingleShot());
    }
}

// Goes through the conditions one at a time, calling auto_save() directly while nothing may be
// written, and then lets the timer itself perform the one save that has to succeed.
void MainWindowTest::auto_save_tick_rules()
{
    Settings settings;
    settings.backup_on_save = false;
    MainWindow &w = open_window(settings);
    const fs::path file = home_->path() / "a" / "a.vtvproj";
    QVERIFY(w.open_project_file(write_case(file, "Alpha")));
    const std::string on_disk = casemire::test::read_file(file);
    // The message about a skipped save is logged at debug level and would otherwise be filtered
    // out before the capture sees it.
    casemire::logging::set_level(spdlog::level::debug);
    casemire::test::LogCapture logs;

    // No changes: nothing is written.
    w.auto_save();
    QCOMPARE(casemire::test::read_file(file), on_disk);

    // Never saved to a file: nothing to write to.
    w.current_project()->file_path.reset();
    w.current_project()->is_modified = true;
    w.auto_save();
    // The flag stays set, so the work still counts as unsaved and is written once the case has a
    // file. No dialog may ask for a name either, as auto-save runs without the user.
    QVERIFY(w.current_project()->is_modified);
    w.current_project()->file_path = file.string();

    // During a single run and during a batch: skipped, and the next tick after it saves.
    w.current_project()->name = "Alpha edited";
    w.analysis_controller()->set_running(true);
    w.auto_save();
    w.analysis_controller()->set_running(false);
    // The single run has been switched off again before the batch is switched on, so each of the
    // two calls is held back by one condition alone.
    w.job_queue()->set_running(true);
    w.auto_save();
    QCOMPARE(casemire::test::read_file(file), on_disk);
    QVERIFY(w.current_project()->is_modified);
    int skipped = 0;
    for (const auto &line : logs.lines())
        skipped += line.find("DEBUG - Skipping auto-save during analysis") != std::string::npos;
    // One line for each of the two skipped ticks. The calls before them, without changes or
    // without a file, must not log this message.
    QCOMPARE(skipped, 2);

    w.job_queue()->set_running(false);
    w.update_title();
    QCOMPARE(w.windowTitle(), QStringLiteral("*Alpha edited - Veltrane Casemire"));
    ModalDriver driver;
    // Changing the interval of a running timer restarts it, so the first tick comes after about a
    // millisecond instead of the five minutes of the default.
    w.auto_save_timer()->setInterval(1); // let the real clock tick
    QTRY_VERIFY(!w.current_project()->is_modified);
    // Stopped at once, so that no further tick disturbs the status message whose disappearance is
    // checked at the end.
    w.auto_save_timer()->stop();
    QCOMPARE(Project::load(file.string())->name, std::string("Alpha edited"));
    QCOMPARE(status(), QStringLiteral("Auto-saved"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Alpha edited - Veltrane Casemire"));
    QVERIFY(logs.contains("INFO - Auto-saved: " + file.string()));
    QVERIFY(!fs::exists(file.string() + ".bak1")); // backups follow the settings
    QVERIFY(driver.unexpected().isEmpty());
    // The message goes away by itself after a few seconds.
    QTRY_VERIFY_WITH_TIMEOUT(status().isEmpty(), 5000);
}

void MainWindowTest::auto_save_failure_only_logs()
{
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    casemire::test::write_file(home_->path() / "blocker", "x");
    w.current_project()->file_path = (home_->path() / "blocker" / "a.vtvproj").string();
    w.current_project()->is_modified = true;
    casemire::test::LogCapture logs;
    casemire::test::CaptureStdout quiet;
    ModalDriver driver;
    w.auto_save();
    // A message box opened through the event loop would come up only now; the test wants none,
    // because a failed auto-save is repeated at the next tick and must not interrupt the user's
    // work.
    QTest::qWait(50);
    QVERIFY(driver.unexpected().isEmpty());
    QVERIFY(logs.contains("WARNING - Auto-save failed"));
    // The change stays marked as unsaved, which is what makes the next tick try again and the
    // closing question appear.
    QVERIFY(w.current_project()->is_modified);
}

void MainWindowTest::closing_asks_to_save_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("written");
    QTest::newRow("save") << int(QMessageBox::Save) << true << true;
    QTest::newRow("discard") << int(QMessageBox::Discard) << true << false;
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << false << false;
}

// Runs once for each button of the question. The window must close unless the answer is Cancel,
// and the file must change only for Save.
void MainWindowTest::closing_asks_to_save()
{
    QFETCH(int, answer);
    QFETCH(bool, closed);
    QFETCH(bool, written);
    MainWindow &w = open_window();
    const fs::path file = home_->path() / "a" / "a.vtvproj";
    QVERIFY(w.open_project_file(write_case(file, "Alpha")));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const auto open_case = w.current_project();
    open_case->name = "Alpha edited";
    open_case->is_modified = true;

    ModalDriver driver;
    driver.answer(QMessageBox::StandardButton(answer));
    // Exit has to take the same way as closing the window; quitting the application directly would
    // skip the question.
    w.menu_actions().exit->trigger();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(),
             QStringList{"Unsaved Changes|The current project has unsaved changes.\n"
                         "Do you want to save before closing?"});
    QCOMPARE(!w.isVisible(), closed);
    QCOMPARE(Project::load(file.string())->name == "Alpha edited", written);
    QCOMPARE(w.current_project(), open_case);
    // Discard leaves the flag set: it closes the window over the changes without pretending that
    // they were saved.
    QCOMPARE(open_case->is_modified, !written);

    // Only the Cancel row gets here, with its window still open.
    if (!closed) {
        // Without changes the window closes without a question.
        open_case->is_modified = false;
        ModalDriver quiet;
        QVERIFY(w.close());
        QVERIFY(quiet.unexpected().isEmpty());
        QVERIFY(!w.isVisible());
    }
}

void MainWindowTest::closing_keeps_the_window_when_saving_fails()
{
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(write_case(home_->path() / "a" / "a.vtvproj", "Alpha")));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    casemire::test::write_file(home_->path() / "blocker", "x");
    w.current_project()->file_path = (home_->path() / "blocker" / "a.vtvproj").string();
    w.current_project()->is_modified = true;

    {
        ModalDriver driver;
        // The second answer is for the report of the failed save, which comes up while the window
        // is still deciding whether to close.
        driver.answer(QMessageBox::Save).answer(QMessageBox::Ok);
        casemire::test::CaptureStdout quiet;
        // close() returns false when the window has refused the close event.
        QVERIFY(!w.close());
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(1).title, QStringLiteral("Error"));
        // The changes exist only in this window; it must stay open.
        QVERIFY(w.isVisible());
        QVERIFY(w.current_project()->is_modified);
    }
    {
        // Save chosen but Save As abandoned: the same.
        w.current_project()->file_path.reset();
        ModalDriver driver;
        // Cancelling the Save As dialog counts as not saved. Without that, choosing Save and then
        // changing one's mind would lose the work along with the window.
        driver.answer(QMessageBox::Save).cancel();
        QVERIFY(!w.close());
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(1).title, QStringLiteral("Save Project As"));
        QVERIFY(w.isVisible());
    }
}

void MainWindowTest::stored_theme_checks_its_entry_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark"
                          << "dark";
    QTest::newRow("light") << "light"
                           << "light";
    // Case is ignored when the stored value is read, and the theme is then known by its lower-case
    // name everywhere, so the comparisons with "light" and "dark" hold.
    QTest::newRow("capitalised light") << "LiGhT"
                                       << "light";
    QTest::newRow("empty") << ""
                           << "dark";
    QTest::newRow("unknown") << "solarized"
                             << "dark";
}

void MainWindowTest::stored_theme_checks_its_entry()
{
    QFETCH(QString, stored);
    QFETCH(QString, theme);
    Settings settings;
    settings.theme = stored.toStdString();
    MainWindow &w = open_window(settings);
    QCOMPARE(w.theme(), theme);
    QCOMPARE(w.menu_actions().light_theme->isChecked(), theme == "light");
    QCOMPARE(w.menu_actions().dark_theme->isChecked(), theme == "dark");
    // The panes keep a theme of their own, which the window has to pass on when it starts and not
    // just when the menu is used.
    QCOMPARE(w.playback_controls()->theme(), theme);
    QCOMPARE(w.polygon_editor()->list_pane()->theme(), theme);
    QCOMPARE(w.hotframes_graph()->theme(), theme);
    // The same rule is also open as a static function, and the window must not disagree with it.
    QCOMPARE(MainWindow::normalise_theme(stored), theme);
}

void MainWindowTest::missing_light_style_sheet_keeps_the_dark_look()
{
    TempDir resources;
    fs::create_directories(resources / "styles");
    // Copies the dark sheet alone, so the window starts normally and only the change to the light
    // theme runs into a missing file.
    fs::copy_file(source_resources() / "styles" / "dark.qss", resources / "styles" / "dark.qss");
    MainWindow &w = open_window(Settings{}, q(resources.path()));
    // A marker set after the window has applied its own style sheet. If the failed change cleared
    // the sheet or loaded the dark one again, the marker would be gone, which comparing with the
    // dark sheet would not show.
    qApp->setStyleSheet("QWidget { color: #123456; }");
    const QIcon tinted = w.toolbar_actions().save->icon();
    casemire::test::LogCapture logs;

    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    w.menu_actions().light_theme->trigger();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(), QStringList{"Theme Error|Could not find light theme file."});
    QVERIFY(logs.contains("ERROR - Theme file not found: " +
                          (resources / "styles" / "light.qss").string()));
    QCOMPARE(qApp->styleSheet(), QStringLiteral("QWidget { color: #123456; }"));
    QCOMPARE(w.theme(), QStringLiteral("dark"));
    QVERIFY(w.menu_actions().dark_theme->isChecked());
    // Triggering a checkable action moves the check mark before the command runs, so the window
    // has to move it back to the dark entry when the change fails.
    QVERIFY(!w.menu_actions().light_theme->isChecked());
    // Equal cache keys mean the very same icon and not just one that looks alike, so the icons
    // were not made again.
    QCOMPARE(w.toolbar_actions().save->icon().cacheKey(), tinted.cacheKey());
    QCOMPARE(stored_settings().theme, std::string("dark"));
    QCOMPARE(w.playback_controls()->theme(), QStringLiteral("dark"));
}

void MainWindowTest::light_theme_applies_and_is_stored()
{
    MainWindow &w = open_window();
    casemire::test::LogCapture logs;
    w.menu_actions().light_theme->trigger();
    const std::string light =
        casemire::test::read_file(source_resources() / "styles" / "light.qss");
    // Compares with the whole file, so the sheet has to be applied exactly as it is stored.
    QCOMPARE(qApp->styleSheet(), QString::fromStdString(light));
    QCOMPARE(status(), QStringLiteral("Applied light theme"));
    QVERIFY(logs.contains("INFO - Applied light theme"));
    QCOMPARE(stored_settings().theme, std::string("light"));
    QCOMPARE(w.theme(), QStringLiteral("light"));
    QCOMPARE(w.playback_controls()->theme(), QStringLiteral("light"));
    QCOMPARE(w.polygon_editor()->list_pane()->theme(), QStringLiteral("light"));
    QCOMPARE(w.hotframes_graph()->theme(), QStringLiteral("light"));
    // Light icons are the icon theme's own, untouched.
    const QIcon base = casemire::ui::app_icon(QStringLiteral("system-run"));
    // The two icons may be separate objects with different cache keys, so their rendered pixels
    // are compared.
    QCOMPARE(w.toolbar_actions().run->icon().pixmap(24).toImage(), base.pixmap(24).toImage());

    w.menu_actions().dark_theme->trigger();
    QCOMPARE(stored_settings().theme, std::string("dark"));
    // Going back to dark has to tint the icons again; the untouched ones of the light theme must
    // not be left in the toolbar.
    QVERIFY(opaque_pixels_are(w.toolbar_actions().run->icon(), QColor(245, 245, 245)));
}

void MainWindowTest::dark_theme_tints_toolbar_icons()
{
    MainWindow &w = open_window();
    const auto &t = w.toolbar_actions();
    // On this platform every toolbar icon is tinted near-white in the dark theme.
    for (QAction *a :
         {t.new_project, t.open_project, t.save, t.add_video, t.run, t.stop, t.enhance})
        QVERIFY2(opaque_pixels_are(a->icon(), QColor(245, 245, 245)), qPrintable(a->text()));
    // Made once per key and theme, then reused.
    QCOMPARE(w.toolbar_icon("run").cacheKey(), w.toolbar_icon("run").cacheKey());
    // A key without an icon gives a null icon, which the caller can test for.
    QVERIFY(w.toolbar_icon("no such key").isNull());
    // Each command has a picture of its own (New and Open no longer look alike).
    std::vector<QImage> faces;
    for (QAction *a :
         {t.new_project, t.open_project, t.save, t.add_video, t.run, t.stop, t.enhance})
        faces.push_back(a->icon().pixmap(24).toImage());
    // Compares each pair once, which is 21 comparisons for 7 icons. They all have the same colour
    // in this theme, so only their shapes can tell them apart.
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (std::size_t j = i + 1; j < faces.size(); ++j)
            QVERIFY2(faces[i] != faces[j],
                     qPrintable(QStringLiteral("icons %1 and %2 alike").arg(i).arg(j)));
}

void MainWindowTest::bundled_icons_stand_in_without_a_theme()
{
    // Machines without an icon theme get our own drawings: every name we use has one.
    for (const char *name :
         {"document-new", "document-open", "document-save", "list-add", "system-run",
          "process-stop", "tools-wizard", "draw-polygon", "media-playback-start",
          "media-playback-pause", "media-playback-stop", "media-skip-backward",
          "media-skip-forward", "media-seek-backward", "media-playlist-repeat"}) {
        casemire::ui::app_icon(QString::fromLatin1(name)); // registers the bundled set
        const QIcon bundled(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
        // Reads the drawing by its resource path, so an icon theme installed on the machine cannot
        // stand in for one that is missing. The next check then goes through app_icon, the way the
        // window asks for it.
        QVERIFY2(!bundled.pixmap(24).isNull(), name);
        QVERIFY2(!casemire::ui::app_icon(QString::fromLatin1(name)).pixmap(24).isNull(), name);
    }
}

void MainWindowTest::tint_rule_per_platform_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("theme");
    QTest::addColumn<IconPlatform>("platform");
    QTest::addColumn<bool>("tinted");
    const QStringList keys{"new", "open", "save", "add_video", "run", "stop", "enhance"};
    for (const QString &key : keys) {
        // On Windows the dark theme tints Run and Stop alone, on macOS it tints none, and
        // elsewhere it tints all seven. The light theme tints none in any row.
        const bool media = key == "run" || key == "stop";
        QTest::addRow("linux dark %s", qPrintable(key))
            << key << "dark" << IconPlatform::Other << true;
        QTest::addRow("windows dark %s", qPrintable(key))
            << key << "dark" << IconPlatform::Windows << media;
        QTest::addRow("macos dark %s", qPrintable(key))
            << key << "dark" << IconPlatform::MacOS << false;
        QTest::addRow("linux light %s", qPrintable(key))
            << key << "light" << IconPlatform::Other << false;
        QTest::addRow("windows light %s", qPrintable(key))
            << key << "light" << IconPlatform::Windows << false;
    }
}

void MainWindowTest::tint_rule_per_platform()
{
    QFETCH(QString, key);
    QFETCH(QString, theme);
    QFETCH(IconPlatform, platform);
    QFETCH(bool, tinted);
    // The platform is a parameter of a static function, so the rules of all three can be checked
    // on one machine and without opening a window.
    QCOMPARE(MainWindow::toolbar_icon_tinted(key, theme, platform), tinted);
}

void MainWindowTest::about_box()
{
    MainWindow &w = open_window();
    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    w.menu_actions().about->trigger();
    QVERIFY(driver.done());
    // Compares the whole text, version included, so this line has to change together with the
    // version.
    QCOMPARE(driver.message_boxes(),
             QStringList{"About Veltrane Casemire|Veltrane Casemire v0.1.0\n\nForensic video "
                         "analysis tool for investigation\nof security camera footage."});
}

// Supplies main() with the application object that widgets need. The generated moc file is
// included after it because the class with Q_OBJECT is declared in a source file and not in a
// header.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
