// The window's chain of custody, end to end under the offscreen platform: videos fingerprinted in
// the background as they arrive, the case log's records of creation, removal and Save As, the
// check made on opening, and "Verify Case Integrity..." with its report, its saving and its
// cancellation.

#include <chrono>
#include <filesystem>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

#include "core/case_integrity.h"
#include "core/custody_log.h"
#include "core/project.h"
#include "core/settings.h"
#include "modal_driver.h"
#include "support/case_log_records.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/integrity_report.h"
#include "ui/dialogs/new_project.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"

using casemire::CustodyLog;
using casemire::CustodyRecord;
using casemire::FileState;
using casemire::Json;
using casemire::Project;
using casemire::Settings;
using casemire::VideoPtr;
using casemire::test::ModalDriver;
using casemire::test::TempDir;
using casemire::ui::IntegrityReportDialog;
using casemire::ui::MainWindow;
namespace fs = std::filesystem;
namespace action = casemire::custody_action;

using casemire::test::records_of;

namespace {

// Goes by way of the path's narrow string, which fromStdString reads as UTF-8. The Qt calls of the
// tests take a QString, while the expected values are compared as std::string.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// The variable is read at each call. Were it unset, the result would be the relative path
// "resources", looked up from the working directory.
fs::path source_resources()
{
    return fs::path(qEnvironmentVariable("VT_SOURCE_DIR").toStdString()) / "resources";
}

// The hash comes from the system's sha256sum command and not from the application's own hashing,
// so the tests compare two separate computations. A failing command ends the whole test program
// through qFatal, since no expected value could be formed.
std::string sha256sum_of(const fs::path &file)
{
    std::string out;
    if (casemire::test::run_command("sha256sum " + casemire::test::shell_quote(file.string()),
                                    &out) != 0)
        qFatal("sha256sum failed on %s", file.c_str());
    // The command prints the hash as 64 hex digits, then blanks and the file name; the first 64
    // characters are the hash alone.
    return out.substr(0, 64);
}

// A text or number of a record's details ("" or -1 when absent or of another type).
std::string str(const Json &details, const char *key)
{
    const auto it = details.find(key);
    return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The -1 keeps an absent number apart from a recorded zero, and no test here expects a negative
// size or count. A number stored as floating point also gives -1, so a change of the stored type
// shows up as a failure.
qint64 num(const Json &details, const char *key)
{
    const auto it = details.find(key);
    return it != details.end() && it->is_number_integer() ? it->get<qint64>() : -1;
}

} // namespace

// Qt Test calls the private slots by itself: initTestCase() once, then init(), one test and
// cleanup() for each test in turn. Each test therefore starts with an empty home directory and no
// window, and builds its case with make_case() before it opens the window on it.
class MainWindowCustodyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void new_case_starts_its_log();
    void added_videos_are_fingerprinted_in_the_background();
    void removed_videos_stop_hashing_and_are_recorded();
    void replacing_the_case_stops_its_hashing();
    void opening_reports_changed_and_missing_videos();
    void opening_fingerprints_videos_that_have_none();
    void verification_reports_every_file_and_the_chain();
    void verification_report_is_saved_as_text_and_html();
    void verification_can_be_cancelled();
    void verification_finds_an_edited_case_file_and_checks_a_head_written_down();
    void a_read_only_window_verifies_without_writing_the_log();
    void verification_needs_a_case();
    void save_as_carries_the_log();

private:
    // The window belongs to window_. The reference holds until cleanup() or the next call, which
    // puts another window in its place.
    MainWindow &open_window();
    // A case file with videos of the given names (random bytes, `size` each) in its folder,
    // each fingerprinted in its log unless listed in `unfingerprinted`.
    fs::path make_case(const std::vector<std::string> &names, std::size_t size = 200000,
                       const std::vector<std::string> &unfingerprinted = {});
    // Waits until the background hashing has nothing left to do.
    bool wait_idle();
    // Waits until files given to the window have been checked and added (or refused).
    static bool wait_added(MainWindow &w)
    {
        // The wait runs the event loop, which the adding needs in order to finish. It gives up
        // after 20 seconds and returns false, so callers have to check the result.
        return QTest::qWaitFor([&] { return !w.is_adding_videos(); }, 20000);
    }

    // The order of these three matters: the window may use files under the temporary home, and
    // HOME points into it. Members are destroyed from the last to the first, the same order that
    // cleanup() follows.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<casemire::test::ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
};

void MainWindowCustodyTest::initTestCase()
{
    // Windows come and go within one process here. With the default setting, closing the last
    // visible one would ask the application to quit while later tests still need its event loop.
    QApplication::setQuitOnLastWindowClosed(false);
}

void MainWindowCustodyTest::init()
{
    // The directory has to exist before HOME can name it, and both come before a test saves
    // settings or opens a window.
    home_ = std::make_unique<TempDir>();
    home_env_ = std::make_unique<casemire::test::ScopedEnv>("HOME", home_->str().c_str());
}

void MainWindowCustodyTest::cleanup()
{
    // The window goes first, while its files and its HOME are still there. Then the environment
    // variable is given back, and the directory it named is deleted last.
    window_.reset();
    home_env_.reset();
    home_.reset();
}

namespace {

QTreeWidgetItem *tree_item(const MainWindow &w, const std::string &name)
{
    // The pane finds its rows by video id, so the name is first turned into an id through the
    // project's list. With two videos of one name the first would win; an unknown name gives null.
    // A case must be open.
    for (const auto &video : w.current_project()->videos)
        if (video->name == name)
            return w.project_pane()->find_video_item(video->id);
    return nullptr;
}

QString tree_text(const MainWindow &w, const std::string &name)
{
    const QTreeWidgetItem *item = tree_item(w, name);
    return item ? item->text(0) : QString();
}

} // namespace

MainWindow &MainWindowCustodyTest::open_window()
{
    // The new window is built before the assignment destroys the one held until then, so for a
    // moment two could exist side by side.
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    return *window_;
}

bool MainWindowCustodyTest::wait_idle()
{
    // Asks the window in window_, so open_window() must have been called, and a second window made
    // by a test is not covered. Results reach the controller through the event loop, which this
    // wait keeps running.
    return QTest::qWaitFor([this] { return !window_->custody_controller()->is_busy(); }, 60000);
}

fs::path MainWindowCustodyTest::make_case(const std::vector<std::string> &names, std::size_t size,
                                          const std::vector<std::string> &unfingerprinted)
{
    // The layout is fixed, since tests derive other paths from it: Case/Case.vtvproj under the
    // home directory, with the videos in Case/videos. A second call within one test would use the
    // same folder again.
    const fs::path folder = home_->path() / "Case";
    fs::create_directories(folder / "videos");
    const fs::path file = folder / "Case.vtvproj";
    Project project;
    project.name = "Case";
    // The log is addressed by the path of the case file, which does not have to exist yet: the
    // records below are appended before the project is saved.
    const CustodyLog log = CustodyLog::for_project(file.string());
    // Each video takes the next seed, so files of equal size still differ in content and hash. The
    // first name gets 1, the second 2, and the same list gives the same seeds in each run.
    std::uint32_t seed = 1;
    for (const std::string &name : names) {
        auto video = std::make_shared<casemire::VideoFile>();
        video->path =
            casemire::test::random_bytes_file(folder / "videos", name, size, seed++).string();
        video->name = name;
        project.add_video(video);
        // The video is already part of the project at this point; skipping the rest leaves it in
        // the case with no record in the log.
        if (std::find(unfingerprinted.begin(), unfingerprinted.end(), name) !=
            unfingerprinted.end())
            continue;
        // The fingerprint is taken from the file as it now lies on disk. A test that wants a
        // changed or missing video must alter the file after make_case() has returned.
        const auto hashed = casemire::fingerprint_file(video->path);
        if (!hashed.ok() || !log.append(action::VIDEO_ADDED,
                                        casemire::fingerprint_details(casemire::video_ref(*video),
                                                                      hashed.fingerprint))
                                 .ok)
            qFatal("could not fingerprint the test video");
    }
    if (!project.save(file.string()))
        qFatal("could not write the test case");
    return file;
}

void MainWindowCustodyTest::new_case_starts_its_log()
{
    const fs::path base = home_->path() / "cases";
    fs::create_directory(base);
    // The settings must be on disk before the window is made, so that the new case is created
    // under this folder, where the test looks for it.
    Settings settings;
    settings.last_project_directory = base.string();
    QVERIFY(settings.save());
    MainWindow &w = open_window();

    ModalDriver driver;
    // The dialog blocks inside trigger() until it is closed, so what to do with it has to be
    // queued beforehand. Afterwards done() tells whether the queued step was really used.
    driver.then([](QWidget *modal) {
        auto *dialog = qobject_cast<casemire::ui::NewProjectDialog *>(modal);
        QVERIFY(dialog);
        dialog->name_edit()->setText("Harbour");
        dialog->create_button()->click();
    });
    w.menu_actions().new_project->trigger();
    QVERIFY(driver.done());
    // Records are written on the log's own thread.
    QVERIFY(wait_idle());

    const fs::path file = base / "Harbour" / "Harbour.vtvproj";
    // The log lies beside the case file and adds to its full name: Harbour.vtvproj has
    // Harbour.vtvproj.custody.jsonl.
    QVERIFY(fs::is_regular_file(file.string() + ".custody.jsonl"));
    const auto records = records_of(file);
    QCOMPARE(records.size(), size_t(2));
    QCOMPARE(records[0].action, std::string(action::CASE_CREATED));
    QCOMPARE(str(records[0].details, "name"), std::string("Harbour"));
    QCOMPARE(str(records[0].details, "case_file"), std::string(file.string()));
    QCOMPARE(records[0].user, CustodyLog::current_user());
    // Then the file as it was written, so that a change made to it elsewhere is found.
    QCOMPARE(records[1].action, std::string(action::CASE_SAVED));
    QCOMPARE(str(records[1].details, "how"), std::string("created"));
    // The hash is taken from the file as it is now, so this also shows that nothing wrote to the
    // case file after its record was made.
    QCOMPARE(str(records[1].details, "sha256"), sha256sum_of(file));

    // The one call later features make: time, user, version and chain are filled in.
    QVERIFY(w.record_custody(action::ANALYSIS_RUN, Json{{"video_id", "v1"}, {"events", 3}}));
    QVERIFY(wait_idle());
    const auto run = records_of(file, action::ANALYSIS_RUN);
    QCOMPARE(run.size(), size_t(1));
    QCOMPARE(num(run[0].details, "events"), qint64(3));
    // The link of the chain: this third record has to carry the hash of the second one's line. Had
    // another record come in between, the two values would differ.
    QCOMPARE(run[0].prev, records[1].line_sha256);
    QVERIFY(CustodyLog::for_project(file.string()).verify().intact());
}

void MainWindowCustodyTest::added_videos_are_fingerprinted_in_the_background()
{
    const fs::path file = make_case({});
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    const fs::path folder = home_->path() / "incoming";
    fs::create_directories(folder);
    // 6 << 20 is 6291456 bytes, the exact size that the record must give further down.
    const fs::path a = casemire::test::padded_clip_file(folder, "a.mp4", 6 << 20, 11);
    const fs::path b = casemire::test::padded_clip_file(folder, "b.mp4", 300000, 12);
    // The spy is connected before the files are handed over, so that no early progress signal is
    // missed.
    QSignalSpy progress(w.custody_controller(),
                        &casemire::ui::CustodyController::fingerprint_progress);

    // Once the files have joined the case nothing is hashed yet: results come back through the
    // event loop.
    bool busy_when_added = false;
    // 99 is a number the test never expects. If the slot below did not run, the later comparison
    // with 0 would fail instead of passing by chance.
    std::size_t records_when_added = 99;
    // The window outlives this function, as cleanup() destroys it later, but the slot refers to
    // local variables. With listener as its context the connection ends when the function does.
    QObject listener;
    connect(&w, &MainWindow::videos_added, &listener, [&](int added, int refused) {
        QCOMPARE(added, 2);
        QCOMPARE(refused, 0);
        // Both values are sampled inside the signal, before control is back in the event loop.
        // Sampled after wait_added() they could already show a finished first hash.
        busy_when_added = w.custody_controller()->is_busy();
        records_when_added = records_of(file, action::VIDEO_ADDED).size();
    });
    w.add_dropped_videos({q(a), q(b)});
    QVERIFY(wait_added(w));
    QVERIFY(busy_when_added);
    QCOMPARE(records_when_added, size_t(0));
    QVERIFY(wait_idle());
    QCOMPARE(records_of(file, action::VIDEO_ADDED).size(), size_t(2));
    // Two files must bring at least two reports. The exact number is left open, as it depends on
    // how finely the hashing reports its progress.
    QVERIFY(progress.count() >= 2);

    const auto added = records_of(file, action::VIDEO_ADDED);
    // The records are expected in the order in which the files were dropped, so record 0 belongs
    // to video 0.
    const auto &videos = w.current_project()->videos;
    QCOMPARE(str(added[0].details, "video_id"), std::string(videos[0]->id));
    QCOMPARE(str(added[0].details, "path"), std::string(a.string()));
    QCOMPARE(str(added[0].details, "sha256"), std::string(sha256sum_of(a)));
    QCOMPARE(num(added[0].details, "size"), qint64(6 << 20));
    QCOMPARE(str(added[0].details, "source"), std::string("drop"));
    QCOMPARE(str(added[1].details, "sha256"), std::string(sha256sum_of(b)));
    // The time is compared in the text form that stat_file() gives, which avoids converting it
    // here.
    QCOMPARE(str(added[1].details, "mtime"), std::string(casemire::stat_file(b.string())->mtime));
    QCOMPARE(CustodyLog::for_project(file.string()).latest_fingerprint(b.string())->sha256,
             sha256sum_of(b));
    QVERIFY(CustodyLog::for_project(file.string()).verify().intact());
    // The case file itself does not change its form: no fingerprints in it.
    QVERIFY(casemire::test::read_file(file).find("sha256") == std::string::npos);
}

void MainWindowCustodyTest::removed_videos_stop_hashing_and_are_recorded()
{
    const fs::path file = make_case({});
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    const fs::path folder = home_->path() / "incoming";
    fs::create_directories(folder);
    // 8 << 20 is 8388608 bytes for each of the two files, enough work that a job is there to be
    // stopped.
    const fs::path a = casemire::test::padded_clip_file(folder, "a.mp4", 8 << 20, 21);
    const fs::path b = casemire::test::padded_clip_file(folder, "b.mp4", 8 << 20, 22);
    // Both go before any result could come back: the one being hashed and the one waiting.
    std::vector<VideoPtr> videos;
    // Ends the connection together with the local variables that the slot refers to.
    QObject listener;
    connect(&w, &MainWindow::videos_added, &listener, [&] {
        // The count covers the job being hashed as well as the one still waiting.
        QCOMPARE(w.custody_controller()->job_count(), 2);
        // This is a copy of the list, because remove_video() changes the project's own one and
        // would upset a loop over it. The copied pointers also keep the videos alive for the
        // signal and for the comparison of ids at the end.
        videos = w.current_project()->videos;
        for (const VideoPtr &video : videos) {
            QVERIFY(w.current_project()->remove_video(video->id));
            // The removal is played by hand in two steps: first the project lets go of the video,
            // then the pane's signal announces it. The stopped jobs and the removal records
            // checked below follow from these.
            emit w.project_pane()->video_removed(video);
        }
    });
    w.add_dropped_videos({q(a), q(b)});
    QVERIFY(wait_added(w));
    QCOMPARE(videos.size(), size_t(2));

    // Checked before any further waiting: the jobs are gone at once and do not have to run out.
    QCOMPARE(w.custody_controller()->job_count(), 0);
    QVERIFY(wait_idle());
    // A result already under way would arrive through the event loop; none does.
    QTest::qWait(0);
    QCOMPARE(records_of(file, action::VIDEO_ADDED).size(), size_t(0));
    // A video that never got a fingerprint still leaves a record of its removal, so the log tells
    // that it had been in the case.
    const auto removed = records_of(file, action::VIDEO_REMOVED);
    QCOMPARE(removed.size(), size_t(2));
    QCOMPARE(str(removed[0].details, "path"), std::string(a.string()));
    QCOMPARE(str(removed[1].details, "video_id"), std::string(videos[1]->id));
}

void MainWindowCustodyTest::replacing_the_case_stops_its_hashing()
{
    const fs::path file = make_case({});
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    const fs::path a = casemire::test::padded_clip_file(home_->path(), "a.mp4", 8 << 20, 31);
    const fs::path other_folder = home_->path() / "Other";
    fs::create_directories(other_folder);
    // This case is saved without a log. A hash that arrived late and was written to the wrong case
    // would create one, which the last check looks for.
    Project other;
    other.name = "Other";
    QVERIFY(other.save((other_folder / "Other.vtvproj").string()));

    // Another case is opened while the added video is being hashed.
    bool busy_when_added = false;
    bool reopened = false;
    QObject listener;
    connect(&w, &MainWindow::videos_added, &listener, [&] {
        busy_when_added = w.custody_controller()->is_busy();
        w.current_project()->is_modified = false; // no discard question
        // The case is replaced from within the signal, while the job has just been queued and none
        // of its results can have come back through the event loop.
        reopened = w.open_project_file(q(other_folder / "Other.vtvproj"));
    });
    w.add_dropped_videos({q(a)});
    QVERIFY(wait_added(w));
    // Shows that there was something to stop. Without it the checks that follow would also pass if
    // no hashing had ever begun.
    QVERIFY(busy_when_added);
    QVERIFY(reopened);

    // The old job must be gone straight after the opening; the waits that follow are for results
    // that might still be on their way.
    QVERIFY(!w.custody_controller()->is_busy());
    QVERIFY(wait_idle());
    QTest::qWait(0);
    QCOMPARE(records_of(file, action::VIDEO_ADDED).size(), size_t(0));
    QVERIFY(!fs::exists((other_folder / "Other.vtvproj").string() + ".custody.jsonl"));
}

void MainWindowCustodyTest::opening_reports_changed_and_missing_videos()
{
    const fs::path file = make_case({"same.mp4", "edited.mp4", "gone.mp4"});
    const fs::path videos = file.parent_path() / "videos";
    // The file grows by 8 bytes, from 200000 to 200008, so its size alone already gives the change
    // away. The verification test below keeps the size and changes the content.
    std::string data = casemire::test::read_file(videos / "edited.mp4");
    data += "appended";
    casemire::test::write_file(videos / "edited.mp4", data);
    fs::remove(videos / "gone.mp4");
    // And a clip export was killed there an hour ago: its unfinished file goes at the opening.
    const fs::path unfinished = file.parent_path() / ".frame_7.mp4.part-0a1b2c3d";
    casemire::test::write_file(unfinished, "cut short");
    // Set after the writing, since writing the file would give it the current time again.
    fs::last_write_time(unfinished, fs::file_time_type::clock::now() - std::chrono::hours(1));

    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));

    // Shown once, without blocking: a box that is not modal, once the log's thread has looked.
    QTRY_VERIFY(w.custody_notice() != nullptr);
    // The notice can appear while records are still being written, so the log is read after this
    // wait.
    QVERIFY(wait_idle());
    QVERIFY(!fs::exists(unfinished));
    QMessageBox *notice = w.custody_notice();
    QVERIFY(notice->isVisible());
    QVERIFY(!notice->isModal());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QCOMPARE(notice->windowTitle(), QStringLiteral("Case Integrity"));
    QVERIFY(notice->text().contains("edited.mp4: changed"));
    QVERIFY(notice->text().contains("gone.mp4: missing"));
    QVERIFY(!notice->text().contains("same.mp4"));
    // The tree says it too, on the videos themselves.
    QCOMPARE(tree_text(w, "edited.mp4"), QStringLiteral("\u26A0 edited.mp4"));
    QCOMPARE(tree_text(w, "gone.mp4"), QStringLiteral("\u26A0 gone.mp4"));
    // An unchanged file keeps its ordinary mark. For the two others the warning sign takes the
    // place of that mark, it is not put in front of it.
    QCOMPARE(tree_text(w, "same.mp4"), QStringLiteral("\u23F3 same.mp4"));
    QVERIFY(tree_item(w, "gone.mp4")->toolTip(0).startsWith("File: missing"));
    QVERIFY(!tree_item(w, "gone.mp4")->icon(0).isNull());
    QVERIFY(tree_item(w, "same.mp4")->icon(0).isNull());

    const auto changed = records_of(file, action::FILE_CHANGED);
    QCOMPARE(changed.size(), size_t(1));
    QCOMPARE(str(changed[0].details, "name"), std::string("edited.mp4"));
    QCOMPARE(str(changed[0].details, "detected_by"), std::string("case_opened"));
    // The values found now are nested under "found": 200000 bytes from make_case() plus the 8
    // appended ones.
    QCOMPARE(num(changed[0].details["found"], "size"), qint64(200000 + 8));
    const auto missing = records_of(file, action::FILE_MISSING);
    QCOMPARE(missing.size(), size_t(1));
    QCOMPARE(str(missing[0].details, "path"), std::string((videos / "gone.mp4").string()));

    // Opening again says it again, but the log already knows.
    notice->close();
    // The files are still changed and missing, so the notice is due again. The counts below must
    // stay at 1, or the log would grow by the same finding at each opening.
    QVERIFY(w.open_project_file(q(file)));
    QTRY_VERIFY(w.custody_notice() != nullptr);
    QVERIFY(wait_idle());
    QCOMPARE(records_of(file, action::FILE_CHANGED).size(), size_t(1));
    QCOMPARE(records_of(file, action::FILE_MISSING).size(), size_t(1));
    QVERIFY(CustodyLog::for_project(file.string()).verify().intact());
}

void MainWindowCustodyTest::opening_fingerprints_videos_that_have_none()
{
    const fs::path file = make_case({"old.mp4", "new.mp4"}, 200000, {"new.mp4"});
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));

    QVERIFY(wait_idle());
    QCOMPARE(records_of(file, action::VIDEO_FINGERPRINTED).size(), size_t(1));
    // A video without a fingerprint is not a difference, so nothing is reported to the user.
    QVERIFY(!w.custody_notice());
    // Taking element 0 relies on the size check above, which leaves the test when it fails. The
    // action differs from that of an added video, so a late fingerprint can be told from one taken
    // on arrival.
    const auto late = records_of(file, action::VIDEO_FINGERPRINTED)[0];
    QCOMPARE(str(late.details, "name"), std::string("new.mp4"));
    QCOMPARE(str(late.details, "sha256"),
             std::string(sha256sum_of(file.parent_path() / "videos" / "new.mp4")));
    QCOMPARE(str(late.details, "reason"),
             std::string("first fingerprint, taken when the case was opened"));
}

void MainWindowCustodyTest::verification_reports_every_file_and_the_chain()
{
    const fs::path file =
        make_case({"same.mp4", "edited.mp4", "gone.mp4", "new.mp4"}, 200000, {"new.mp4"});
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    QVERIFY(wait_idle()); // the late fingerprint of new.mp4
    QTRY_COMPARE(records_of(file, action::VIDEO_FINGERPRINTED).size(), size_t(1));
    // Both were analysed: a green tick each.
    for (const auto &video : w.current_project()->videos) {
        // The flag is set on the video, then the pane is told to show it. No analysis has to run
        // for the tick to appear.
        video->analyzed = true;
        w.project_pane()->update_video_status(*video);
    }
    QCOMPARE(tree_text(w, "edited.mp4"), QStringLiteral("\u2705 edited.mp4"));
    // Now the files change behind the case's back, same size, and the log is tampered with.
    const fs::path videos = file.parent_path() / "videos";
    std::string data = casemire::test::read_file(videos / "edited.mp4");
    // Flips one bit in a file of 200000 bytes. XOR with 1 changes the byte whatever its value was,
    // and the size stays equal, so it takes hashing the content to find it.
    data[12345] ^= 0x01;
    casemire::test::write_file(videos / "edited.mp4", data);
    fs::remove(videos / "gone.mp4");
    const std::string log_path = file.string() + ".custody.jsonl";
    std::string log_text = casemire::test::read_file(log_path);
    const auto at = log_text.find("\"name\":\"same.mp4\"");
    QVERIFY(at != std::string::npos);
    // 17 is the length of the text found, quotes and colon included, and the replacement is just
    // as long. The line keeps its length and stays readable, so what gives it away is its hash.
    log_text.replace(at, 17, "\"name\":\"SAME.mp4\"");
    casemire::test::write_file(log_path, log_text);

    QAction *entry = w.menu_actions().verify_integrity;
    QVERIFY(entry);
    QCOMPARE(entry->text(), QStringLiteral("&Verify Case Integrity..."));
    entry->trigger();
    // The dialog is there as soon as trigger() returns, which also shows that the verification
    // does not block its caller.
    QDialog *progress = w.findChild<QDialog *>("integrity_progress");
    QVERIFY(progress);
    QVERIFY(progress->isVisible());
    QVERIFY(progress->isModal());
    QCOMPARE(progress->windowTitle(), QStringLiteral("Verify Case Integrity"));

    QTRY_VERIFY_WITH_TIMEOUT(w.integrity_report_dialog() != nullptr, 60000);
    IntegrityReportDialog *dialog = w.integrity_report_dialog();
    // The progress dialog may outlast the arrival of the report by a turn of the event loop, hence
    // the wait.
    QTRY_VERIFY(w.findChild<QDialog *>("integrity_progress") == nullptr);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Case Integrity Report"));
    // A page of dark text on white in either theme (the window is in the dark one), so that the
    // labels on the table's light header cells can be read.
    QCOMPARE(w.theme(), QStringLiteral("dark"));
    QCOMPARE(dialog->view()->palette().color(QPalette::Base), QColor(Qt::white));
    QCOMPARE(dialog->view()->palette().color(QPalette::Text), QColor(Qt::black));
    QVERIFY(dialog->view()->toHtml().contains("#000000"));
    const auto &report = dialog->report();
    // The files stand in the order given to make_case(), which the indexes below rely on.
    QCOMPARE(report.files.size(), size_t(4));
    QCOMPARE(report.files[0].state, FileState::Unchanged);
    QCOMPARE(report.files[1].state, FileState::Changed);
    QCOMPARE(report.files[1].found_sha256, sha256sum_of(videos / "edited.mp4"));
    QCOMPARE(report.files[2].state, FileState::Missing);
    // Its fingerprint was taken when the case was opened, before the tampering, and so agrees with
    // the file.
    QCOMPARE(report.files[3].state, FileState::Unchanged);
    // The first video's record (line 1 of the log) was edited.
    QCOMPARE(report.chain.status, casemire::ChainReport::Status::Broken);
    QCOMPARE(report.chain.first_bad_line, 1);
    QVERIFY(dialog->headline()->text().contains("Differences found."));
    const QString shown = dialog->view()->toPlainText();
    QVERIFY(shown.contains("broken at line 1"));
    QVERIFY(shown.contains("edited.mp4"));
    QVERIFY(shown.contains(QString::fromStdString(sha256sum_of(videos / "edited.mp4"))));
    QCOMPARE(w.statusBar()->currentMessage(), QString::fromStdString(report.summary()));
    // A file that failed its verification keeps no green tick.
    QCOMPARE(tree_text(w, "edited.mp4"), QStringLiteral("\u26A0 edited.mp4"));
    QVERIFY(tree_item(w, "edited.mp4")->toolTip(0).contains("failed its verification"));
    QCOMPARE(tree_text(w, "gone.mp4"), QStringLiteral("\u26A0 gone.mp4"));
    // The edit in the log touched the name in this video's record, not its path or hash. The file
    // still agrees with them, so the broken chain is reported on its own and the tick stays.
    QCOMPARE(tree_text(w, "same.mp4"), QStringLiteral("\u2705 same.mp4"));

    // What it found is in the log now.
    const auto verified = records_of(file, action::INTEGRITY_VERIFIED);
    QCOMPARE(verified.size(), size_t(1));
    QCOMPARE(num(verified[0].details, "changed"), qint64(1));
    QCOMPARE(num(verified[0].details, "missing"), qint64(1));
    // The default is the opposite of what is expected, so a record without the key fails as well.
    QVERIFY(verified[0].details.value("chain_intact", true) == false);
    QCOMPARE(num(verified[0].details, "first_broken_line"), qint64(1));
    // The files were still intact at the opening, so the last change record has to come from the
    // verification.
    QCOMPARE(str(records_of(file, action::FILE_CHANGED).back().details, "detected_by"),
             std::string("verification"));
    dialog->close_button()->click();
    QTRY_VERIFY(w.integrity_report_dialog() == nullptr);
}

void MainWindowCustodyTest::verification_report_is_saved_as_text_and_html()
{
    const fs::path file = make_case({"same.mp4"});
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    w.verify_case_integrity();
    QTRY_VERIFY_WITH_TIMEOUT(w.integrity_report_dialog() != nullptr, 60000);
    IntegrityReportDialog *dialog = w.integrity_report_dialog();
    QVERIFY(dialog->report().all_clear());
    QVERIFY(dialog->headline()->text().contains("Everything is as recorded."));

    // Through the button and the file dialog, as a user saves it: a bare name becomes HTML.
    const fs::path html = file.parent_path() / "report";
    ModalDriver driver;
    // The report is itself a modal window, so it is the first one the driver meets. The click
    // opens the file dialog, which the next queued step answers.
    driver.then([](QWidget *modal) {
        auto *report = qobject_cast<IntegrityReportDialog *>(modal);
        QVERIFY(report);
        report->save_button()->click();
    });
    driver.choose_file(q(html));
    // The report is on top again afterwards, left open.
    driver.then([](QWidget *modal) { QVERIFY(qobject_cast<IntegrityReportDialog *>(modal)); });
    // Nothing blocks the test here, unlike with a dialog run from a menu entry, so the queued
    // steps need this wait to be carried out.
    QVERIFY(QTest::qWaitFor([&] { return driver.done(); }, 10000));
    QTRY_VERIFY(!dialog->saved_label()->text().isEmpty());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    const std::string html_text = casemire::test::read_file(html.string() + ".html");
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // test for a prefix.
    QVERIFY(html_text.rfind("<!DOCTYPE html>", 0) == 0);
    QVERIFY(html_text.find("same.mp4") != std::string::npos);
    QCOMPARE(dialog->saved_label()->text(), "Saved: " + q(html) + ".html");

    const fs::path text = file.parent_path() / "report.txt";
    QString error;
    // Goes round the file dialog; the .txt ending selects the text form.
    QVERIFY(dialog->save_to(q(text), &error));
    const std::string text_body = casemire::test::read_file(text);
    QVERIFY(text_body.find("Case Integrity Report") != std::string::npos);
    QVERIFY(text_body.find("[unchanged] same.mp4") != std::string::npos);
    // No markup of the HTML form may slip into the text. The names and values of this case contain
    // no such character themselves.
    QVERIFY(text_body.find("<") == std::string::npos);

    // A folder that does not exist is not created: the saving fails and gives its reason in error.
    QVERIFY(!dialog->save_to(q(home_->path() / "no such folder" / "r.txt"), &error));
    QVERIFY(!error.isEmpty());
    dialog->close();
}

// The examiner verifies, writes the head down, and later someone edits the case file by hand:
// the next verification says so, and the head written down is typed in and compared.
void MainWindowCustodyTest::verification_finds_an_edited_case_file_and_checks_a_head_written_down()
{
    const fs::path file = make_case({"same.mp4"});
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    w.current_project()->description = "first statement";
    w.save_project(); // recorded with the file's hash, the log's head in the file
    QVERIFY(wait_idle());
    // Read after the wait, so that this is the content of the save just recorded. It later serves
    // as the base of the edited file.
    const Json saved = casemire::parse_json(casemire::test::read_file(file));
    QVERIFY(saved["settings"].contains(casemire::CASE_FILE_HEAD_KEY));

    w.verify_case_integrity();
    QTRY_VERIFY_WITH_TIMEOUT(w.integrity_report_dialog() != nullptr, 60000);
    IntegrityReportDialog *first = w.integrity_report_dialog();
    QVERIFY2(first->report().all_clear(), first->report().summary().c_str());
    QCOMPARE(first->report().case_file.state, casemire::CaseFileCheck::State::AsSaved);
    // A copy, as the report goes away with its dialog and the text is typed in again much later.
    const std::string written_down = first->report().chain.head.text();
    QVERIFY(first->view()->toPlainText().contains(QString::fromStdString(written_down)));
    first->close_button()->click();
    // Without this wait the next one could be satisfied by the old dialog and test the first
    // report a second time.
    QTRY_VERIFY(w.integrity_report_dialog() == nullptr);

    // Edited outside the application: another statement, and an event that was not there.
    Json edited = saved;
    // Works on a copy of the saved content, so the rest of the file stays as the application wrote
    // it, the stored head included.
    edited["description"] = "another statement";
    edited["events"].push_back(casemire::Event().to_dict());
    // The log is left alone. The only trace of the edit is that the file no longer has the hash
    // recorded at its last save.
    casemire::test::write_file(file, casemire::dump_json(edited));

    w.verify_case_integrity();
    QTRY_VERIFY_WITH_TIMEOUT(w.integrity_report_dialog() != nullptr, 60000);
    IntegrityReportDialog *dialog = w.integrity_report_dialog();
    QCOMPARE(dialog->report().case_file.state, casemire::CaseFileCheck::State::Changed);
    QVERIFY(dialog->headline()->text().contains("Differences found."));
    QVERIFY(dialog->view()->toPlainText().contains("CHANGED since the application last saved it"));
    // Two verifications are recorded by now; back() is the second one, which saw the edited file.
    QCOMPARE(str(records_of(file, action::INTEGRITY_VERIFIED).back().details, "case_file"),
             std::string("changed"));

    // The head written down at the first verification: the log still holds it.
    QTest::keyClicks(dialog->head_edit(), QString::fromStdString(written_down));
    // The log has grown since the head was noted, at least by the second verification. The
    // comparison must therefore look up the record by its number, and not just compare with the
    // newest one.
    QTest::mouseClick(dialog->compare_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->head_result()->text().startsWith("The log holds"), 30000);
    QVERIFY(
        dialog->view()->toPlainText().contains("Checked against the head written down earlier"));
    auto compared = records_of(file, action::HEAD_COMPARED);
    QCOMPARE(compared.size(), size_t(1));
    // The default false makes a missing key fail here; further down, where a mismatch is expected,
    // the default is true for the same reason.
    QVERIFY(compared[0].details.value("matches", false));

    // A head that the log does not hold: told, recorded, and in the report from now on.
    dialog->head_edit()->clear();
    const std::string other = casemire::CustodyHead{2, casemire::sha256_hex("other")}.text();
    QTest::keyClicks(dialog->head_edit(), QString::fromStdString(other));
    // The Return key has to start the comparison just as the button does.
    QTest::keyClick(dialog->head_edit(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->head_result()->text().startsWith("DIFFERENT"), 30000);
    QVERIFY(dialog->head_result()->text().contains("line 2 is not the record"));
    // The report now calls the chain broken, while the log's own check below still finds it
    // intact: its lines agree with each other and contradict only the head given from outside.
    QCOMPARE(dialog->report().chain.status, casemire::ChainReport::Status::Broken);
    compared = records_of(file, action::HEAD_COMPARED);
    QCOMPARE(compared.size(), size_t(2));
    QVERIFY(!compared[1].details.value("matches", true));
    QVERIFY(CustodyLog::for_project(file.string()).verify().intact());

    // Something that is not a head is refused before anything is asked.
    dialog->head_edit()->setText("record fifty-seven");
    // The refusal is there as soon as the click returns, so no wait is needed, and the number of
    // comparison records stays at 2.
    QTest::mouseClick(dialog->compare_button(), Qt::LeftButton);
    QVERIFY(dialog->head_result()->text().startsWith("Type the record number"));
    QCOMPARE(records_of(file, action::HEAD_COMPARED).size(), size_t(2));
    dialog->close_button()->click();
}

void MainWindowCustodyTest::verification_can_be_cancelled()
{
    // Large enough that the run is still hashing when Cancel is pressed right after the start.
    const fs::path file = make_case({"a.mp4", "b.mp4", "c.mp4"}, 32 << 20);
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    // The state that a cancelled run has to leave behind: not one record more than before it
    // started.
    const std::size_t records_before = records_of(file).size();
    QSignalSpy finished(w.custody_controller(),
                        &casemire::ui::CustodyController::verification_finished);

    w.verify_case_integrity();
    QDialog *progress = w.findChild<QDialog *>("integrity_progress");
    QVERIFY(progress);
    // Looked up by type and without a name, so this relies on Cancel being the push button that
    // the search comes to.
    QPushButton *cancel = progress->findChild<QPushButton *>();
    QVERIFY(cancel);
    cancel->click();

    // Read without a wait: the click itself has to cancel the run and say so.
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Integrity verification cancelled"));
    QTRY_VERIFY(w.findChild<QDialog *>("integrity_progress") == nullptr);
    QVERIFY(wait_idle());
    QTest::qWait(0);
    // A cancelled run does not count as finished. The waits above give a late signal the chance to
    // arrive before this is checked.
    QCOMPARE(finished.count(), 0);
    QVERIFY(w.integrity_report_dialog() == nullptr);
    QCOMPARE(records_of(file).size(), records_before);

    // And the next run goes to the end.
    w.verify_case_integrity();
    // Shows that the cancelling leaves nothing behind that would stop or falsify a later run.
    QTRY_VERIFY_WITH_TIMEOUT(w.integrity_report_dialog() != nullptr, 60000);
    QVERIFY(w.integrity_report_dialog()->report().all_clear());
    w.integrity_report_dialog()->close();
}

void MainWindowCustodyTest::a_read_only_window_verifies_without_writing_the_log()
{
    const fs::path file = make_case({"same.mp4", "edited.mp4"});
    MainWindow &holder = open_window();
    // This window opens the case first and so holds it; the second one below then gets it
    // read-only.
    QVERIFY(holder.open_project_file(q(file)));
    QVERIFY(wait_idle());
    const fs::path videos = file.parent_path() / "videos";
    std::string data = casemire::test::read_file(videos / "edited.mp4");
    data[100] ^= 0x01;
    casemire::test::write_file(videos / "edited.mp4", data);
    // Taken once the holder is idle, so that its own records cannot be mistaken for something the
    // reader wrote.
    const std::string log_before = casemire::test::read_file(file.string() + ".custody.jsonl");

    // Not placed in window_, because that would destroy the holder and free the case. As a local
    // it is gone before cleanup() deletes the home directory.
    MainWindow reader(nullptr, q(source_resources()));
    {
        ModalDriver driver;
        // Opening the held case shows a message box that blocks until it is answered. The inner
        // scope ends the driver before the verification starts.
        driver.answer(QMessageBox::Ok);
        QVERIFY(reader.open_project_file(q(file)));
        QVERIFY(driver.done());
    }
    QVERIFY(reader.is_read_only());
    reader.menu_actions().verify_integrity->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(reader.integrity_report_dialog() != nullptr, 60000);
    const auto &report = reader.integrity_report_dialog()->report();
    QCOMPARE(report.files[1].state, FileState::Changed);
    // The verification still finds the change; what is left out is the record of it, and the
    // report says so.
    QVERIFY(!report.recorded);
    QVERIFY(QString::fromStdString(report.to_text())
                .contains("Not recorded: the case was open read-only"));
    // wait_idle() asks the holder's controller, so the reader's own is polled here.
    QTRY_VERIFY(!reader.custody_controller()->is_busy());
    // The holder's log is as it was: no verification, no change record from the reader.
    QCOMPARE(casemire::test::read_file(file.string() + ".custody.jsonl"), log_before);
    reader.integrity_report_dialog()->close();
}

void MainWindowCustodyTest::verification_needs_a_case()
{
    MainWindow &w = open_window();
    // Without a case there is no log to write to, and the call reports that by returning false.
    QVERIFY(!w.record_custody(action::ANALYSIS_RUN));
    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    w.menu_actions().verify_integrity->trigger();
    QVERIFY(driver.done());
    // The driver gives a message box as its title and its text, joined by a bar.
    QCOMPARE(driver.message_boxes(),
             QStringList{"No Project|Please create or open a project first."});
}

void MainWindowCustodyTest::save_as_carries_the_log()
{
    const fs::path file = make_case({"same.mp4"});
    const std::string old_log = file.string() + ".custody.jsonl";
    // The bytes are kept to show two things: the old log is not touched by the Save As, and the
    // new one begins with them.
    const std::string old_bytes = casemire::test::read_file(old_log);
    MainWindow &w = open_window();
    QVERIFY(w.open_project_file(q(file)));
    const fs::path target_dir = home_->path() / "copy";
    fs::create_directories(target_dir);

    ModalDriver driver;
    driver.choose_file(q(target_dir / "Copy.vtvproj"));
    w.menu_actions().save_as->trigger();
    QVERIFY(driver.done());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));

    const fs::path new_case = target_dir / "Copy.vtvproj";
    QCOMPARE(w.current_project()->file_path.value_or(""), new_case.string());
    QVERIFY(wait_idle());
    QCOMPARE(casemire::test::read_file(old_log), old_bytes);
    const std::string new_bytes = casemire::test::read_file(new_case.string() + ".custody.jsonl");
    // The new log has to start with the whole of the old one, byte for byte. The copied lines keep
    // their hashes that way, and the chain can go on from the last of them.
    QVERIFY(new_bytes.rfind(old_bytes, 0) == 0);
    const auto records = records_of(new_case);
    // Guards the index below: with fewer than two records, the unsigned subtraction would wrap
    // round to a huge number.
    QVERIFY(records.size() >= 2);
    // The last but one. With a single record carried over, the new log reads: video added, saved
    // as, saved.
    const CustodyRecord &carried = records[records.size() - 2];
    QCOMPARE(carried.action, std::string(action::CASE_SAVED_AS));
    QCOMPARE(str(carried.details, "from"), std::string(file.string()));
    // The save itself is recorded in the new case's log, with the new file's hash.
    QCOMPARE(records.back().action, std::string(action::CASE_SAVED));
    QCOMPARE(str(records.back().details, "path"), new_case.string());
    QCOMPARE(str(records.back().details, "sha256"), sha256sum_of(new_case));
    QVERIFY(CustodyLog::for_project(new_case.string()).verify().intact());

    // Records from now on go to the new case's log only.
    const fs::path late = casemire::test::padded_clip_file(home_->path(), "late.mp4", 1000, 41);
    w.add_dropped_videos({q(late)});
    QVERIFY(wait_added(w));
    QVERIFY(wait_idle());
    // One is the record of same.mp4 carried over from the old log, the other that of the video
    // just added.
    QCOMPARE(records_of(new_case, action::VIDEO_ADDED).size(), size_t(2));
    QCOMPARE(casemire::test::read_file(old_log), old_bytes);
}

// Supplies main() with a QApplication, which the widgets need, and runs the class. As the class is
// declared in a .cpp file, its moc output has to be included below it.
QTEST_MAIN(MainWindowCustodyTest)
#include "test_main_window_custody.moc"
