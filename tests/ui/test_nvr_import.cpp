// The recorder import under the offscreen platform, against the loopback recorder simulators:
// connecting (right and wrong password, a certificate of its own, a recorder that does not
// answer), listing, downloading, skipping a download, the window filing the videos under their
// cameras' views, and the acquisition records in the case log.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTimer>
#include <QtTest>

#include "core/custody_log.h"
#include "core/project.h"
#include "support/case_log_records.h"
#include "support/fake_http/hikvision_simulator.h"
#include "support/fake_http/nx_simulator.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/nvr_import.h"
#include "ui/main_window.h"

using casemire::CustodyLog;
using casemire::CustodyRecord;
using casemire::Json;
using casemire::Project;
using casemire::test::TempDir;
using casemire::test::fake_http::HikvisionSimulator;
using casemire::test::fake_http::NxSimulator;
using casemire::ui::CameraListItem;
using casemire::ui::MainWindow;
using casemire::ui::NVRImportDialog;
namespace fs = std::filesystem;

using casemire::test::records_of;

namespace {

// Every simulator is built with this account and connect_dialog() types the same name, so a
// sign-in is refused for its credentials only where a test passes another password.
const std::string USER = "investigator";
// An unusual text on purpose: cleanup() searches the raw bytes of every file under the home
// folder, and each captured log line, for it. A short or common word here would turn up in
// unrelated files.
const std::string PASSWORD = "Imp0rt-Secret-7731";
// The two ids tie a test's set_media() and set_periods() calls to the entries of nx_cameras(); the
// simulator is given footage by id, not by name.
const std::string LOBBY = "{c1d2e3f4-0000-4000-8000-0000000000a1}";
const std::string YARD = "{c1d2e3f4-0000-4000-8000-0000000000a2}";
// Appears in one place, the stream address of the Yard camera in nx_cameras(). cleanup() then
// searches the files of every test for it.
const std::string CAMERA_SECRET = "Cam-Secret-4471";
// Serves both as the length of the clip and as the default range of start_export(), so a full
// download covers what was asked. The coverage checks compare against it too.
constexpr int CLIP_SECONDS = 10;

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// A 10 s Matroska clip as a recorder streams it.
std::shared_ptr<const std::string> recorder_clip()
{
    // The static initialiser runs once per process, so the clip is made or fetched once and each
    // simulator shares the same bytes through the pointer.
    static const auto clip = [] {
        casemire::test::ClipSpec spec;
        spec.container = "mkv";
        spec.fps_num = 10;
        // 10 s at 10 pictures a second makes 100 frames; with a key frame every 10 frames, one
        // falls on each second.
        spec.frame_count = CLIP_SECONDS * 10;
        spec.gop = 10;
        spec.streamed = true;
        std::string error;
        const auto path = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
        if (path.empty())
            qFatal("could not make the clip: %s", error.c_str());
        return std::make_shared<const std::string>(casemire::test::read_file(path));
    }();
    return clip;
}

// Bytes for a download whose size matters and whose content does not. The generator starts from a
// fixed seed, so every run serves the same data; unsigned arithmetic wraps at 32 bits by
// definition.
std::shared_ptr<const std::string> noise(std::size_t size)
{
    std::string s(size, '\0');
    std::uint32_t x = 7;
    for (auto &c : s) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short cycles.
        // The first step gives 7 * 1664525 + 1013904223 = 1025555898, whose top byte is 61.
        c = static_cast<char>(x >> 24);
    }
    return std::make_shared<const std::string>(std::move(s));
}

// One camera with its fields filled in and one with empty model, vendor and hardware address and
// with "/" and "#" in its name. Tests rely on the order: Lobby is list item 0 and Yard item 1.
nlohmann::json nx_cameras()
{
    // The explicit array() matters: from nested braces alone the JSON library chooses between
    // object and array by the shape of the elements, and a list of pairs that start with a string
    // becomes an object.
    return nlohmann::json::array(
        {{{"id", LOBBY},
          {"name", "Lobby"},
          {"model", "P3245-V"},
          {"vendor", "Axis"},
          {"status", "Recording"},
          {"parentId", "{5e2a1c37-0000-4000-8000-00000000a001}"},
          {"physicalId", "AC:CC:8E:12:34:56"},
          {"mac", "AC-CC-8E-12-34-56"},
          {"url", "192.168.1.20"}},
         {{"id", YARD},
          {"name", "Yard / Gate #2"},
          {"model", ""},
          {"vendor", ""},
          {"status", "Recording"},
          {"parentId", "{5e2a1c37-0000-4000-8000-00000000a001}"},
          {"physicalId", "rtsp://192.168.1.30:554/stream1"},
          {"mac", ""},
          // A generic camera whose address keeps its own credentials.
          {"url", "rtsp://admin:" + CAMERA_SECRET + "@192.168.1.30:554/stream1"}}});
}

// Hashes with the system's own tool, so the value a record holds is compared with one computed
// outside the program under test. A failing command ends the whole run.
std::string sha256sum_of(const fs::path &file)
{
    std::string out;
    if (casemire::test::run_command("sha256sum " + casemire::test::shell_quote(file.string()),
                                    &out) != 0)
        qFatal("sha256sum failed on %s", file.c_str());
    // The tool prints the digest, then the file name. A SHA-256 value is 256 bits, at 4 bits per
    // hex digit 64 characters, and the rest of the line is dropped.
    return out.substr(0, 64);
}

// Every file under `root` whose bytes hold `needle`.
QStringList files_holding(const fs::path &root, const std::string &needle)
{
    QStringList hits;
    // Walks all subfolders and throws if `root` does not exist, so the folder must still be there
    // when cleanup() calls this.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        // Compares raw bytes, whatever the file type. It finds text stored as it stands, not text
        // that was compressed or encoded first.
        if (casemire::test::read_file(entry.path()).find(needle) != std::string::npos)
            hits << q(entry.path().string());
    }
    return hits;
}

// Matches on a prefix because an item's text goes on with the model and a second line of status.
// The first match in list order wins, and -1 means that no item fits.
int item_index(QListWidget *list, const QString &prefix)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().startsWith(prefix))
            return i;
    return -1;
}

} // namespace

// Each test gets a fresh home folder and log capture from init(), and cleanup() searches both once
// it is done. Tests that need the window and a case call open_case() first, then run_import() with
// a callback that works the modal dialog; the others build the dialog directly. QtTest finds the
// tests as private slots and runs them in the order declared.
class NvrImportTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void wrong_then_right_password_lists_cameras_and_saves_no_password();
    void recorder_that_does_not_answer_leaves_the_dialog_responsive();
    void own_certificate_is_trusted_for_one_connection_only();
    void jobs_split_name_and_container_as_chosen();
    void import_files_videos_under_views_with_acquisition_records();
    void skipped_download_leaves_no_file_and_is_recorded();
    void channel_one_of_two_recorders_gets_two_views();
    void range_fields_take_typed_digits();
    void last_ten_minutes_of_a_recorder_in_another_zone_and_off_by_minutes();
    void cut_download_is_kept_as_partial_and_recorded();
    void import_needs_a_case();

private:
    // The window belongs to window_, so the reference is good until cleanup() or until another
    // window is put in its place.
    MainWindow &open_case();
    // Fills the connection page and connects; true once the camera page shows.
    bool connect_dialog(NVRImportDialog &dialog, const std::string &url,
                        const std::string &password, int kind_index = 0);
    // Ticks the cameras whose text starts with one of `names`, sets a range of `seconds` from
    // `start` and starts the export.
    void start_export(NVRImportDialog &dialog, const QStringList &names, const QDateTime &start,
                      int seconds = CLIP_SECONDS);
    // Runs File > Import from NVR, with `drive` working the dialog while it is open.
    void run_import(MainWindow &w, const std::function<void(NVRImportDialog &)> &drive);
    // Needs a window, since it asks that window's custody controller. Tests call it before they
    // read the case log, because records may still be on their way to disk when the import dialog
    // has closed.
    bool wait_log_idle();

    // The members are declared in the order they depend on each other. C++ destroys them in
    // reverse, window first and home folder last, which is also the order cleanup() follows.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<casemire::test::ScopedEnv> home_env_;
    std::unique_ptr<casemire::test::LogCapture> logs_;
    std::unique_ptr<MainWindow> window_;
    // Set by open_case(). start_export() takes the output folder from its parent and the record
    // checks read the log that belongs to it, so open_case() has to come before both.
    fs::path case_file_;
};

void NvrImportTest::initTestCase()
{
    // By default Qt quits the application when its last window closes. The tests open and close
    // many windows in one process, and a quit request would disturb the event loops of those that
    // follow.
    QApplication::setQuitOnLastWindowClosed(false);
    // Makes the clip ahead of the first test, so its encoding time does not count against a test's
    // waits and a failure to make it stops the run at once.
    recorder_clip();
}

void NvrImportTest::init()
{
    home_ = std::make_unique<TempDir>();
    // The dialog's default folder is QDir::homePath(), which follows HOME on Unix. It has to point
    // at the temporary folder before any window or dialog is built, and home_ has to exist before
    // its path can be used.
    home_env_ = std::make_unique<casemire::test::ScopedEnv>("HOME", home_->str().c_str());
    logs_ = std::make_unique<casemire::test::LogCapture>();
}

void NvrImportTest::cleanup()
{
    // The window goes first, so anything it writes or logs while closing is still covered by the
    // searches below. These in turn must run while home_ and logs_ exist.
    window_.reset();
    // Nothing the import wrote, and no log line, holds the password, nor a camera's own.
    QCOMPARE(files_holding(home_->path(), PASSWORD), QStringList());
    QCOMPARE(files_holding(home_->path(), CAMERA_SECRET), QStringList());
    for (const auto &line : logs_->lines())
        QVERIFY2(line.find(PASSWORD) == std::string::npos, line.c_str());
    // Released in the reverse order of init(): the folder HOME points to outlives the setting
    // itself.
    logs_.reset();
    home_env_.reset();
    home_.reset();
}

// Writes an empty project to disk and opens it through the window as a file. The local Project is
// only a means to create that file; the live one is what current_project() returns.
MainWindow &NvrImportTest::open_case()
{
    const fs::path folder = home_->path() / "Case";
    fs::create_directories(folder);
    case_file_ = folder / "Case.vtvproj";
    Project project;
    project.name = "Case";
    // Failures end the run with qFatal because QVERIFY normally expands to a bare `return;`, which
    // does not compile in a function that returns a value.
    if (!project.save(case_file_.string()))
        qFatal("could not write the test case");
    window_ = std::make_unique<MainWindow>();
    if (!window_->open_project_file(q(case_file_.string())))
        qFatal("could not open the test case");
    return *window_;
}

bool NvrImportTest::wait_log_idle()
{
    // Polls while serving events, so work that reports back to the interface thread can finish.
    // Returns false if the controller is still busy after a minute.
    return QTest::qWaitFor([this] { return !window_->custody_controller()->is_busy(); }, 60000);
}

bool NvrImportTest::connect_dialog(NVRImportDialog &dialog, const std::string &url,
                                   const std::string &password, int kind_index)
{
    // The tests use index 0 for the Nx recorder, 1 for the Hikvision one and 2 for an Axis camera.
    dialog.type_combo()->setCurrentIndex(kind_index);
    dialog.url_edit()->setText(q(url));
    dialog.username_edit()->setText(q(USER));
    dialog.password_edit()->setText(q(password));
    dialog.main_button()->click();
    // Waiting ends on success and on refusal alike, so the page shown afterwards tells them apart:
    // 0 is the connection page, 1 the camera list, 2 the export. A timeout also returns false.
    if (!QTest::qWaitFor([&] { return !dialog.is_connecting(); }, 60000))
        return false;
    return dialog.pages()->currentIndex() == 1;
}

// Expects the dialog on its camera page. `names` may be empty when the caller has already ticked
// the cameras itself. A failed check returns from this helper alone; the calling test goes on to
// its own checks.
void NvrImportTest::start_export(NVRImportDialog &dialog, const QStringList &names,
                                 const QDateTime &start, int seconds)
{
    for (const QString &name : names) {
        const int i = item_index(dialog.camera_list(), name);
        QVERIFY2(i >= 0, qPrintable(name));
        dialog.camera_list()->item(i)->setCheckState(Qt::Checked);
    }
    dialog.start_edit()->setDateTime(start);
    // The default range equals the clip's length, so an unshortened download covers what was
    // asked. The folder "imports" set next is not the dialog's own default, which is "recordings"
    // beside the case file.
    dialog.end_edit()->setDateTime(start.addSecs(seconds));
    dialog.output_edit()->setText(q((case_file_.parent_path() / "imports").string()));
    // click() does nothing on a disabled button, so this check names the real cause where
    // otherwise only the page check below would fail.
    QVERIFY(dialog.main_button()->isEnabled());
    dialog.main_button()->click();
    // Checked without waiting: the click itself must switch to the export page, before any
    // download has made progress.
    QCOMPARE(dialog.pages()->currentIndex(), 2);
}

// Triggering the menu action blocks until the modal dialog closes. The work is therefore queued
// beforehand with a zero timer, which fires inside the dialog's own event loop, and the tests can
// look at the project as soon as this returns.
void NvrImportTest::run_import(MainWindow &w, const std::function<void(NVRImportDialog &)> &drive)
{
    bool driven = false;
    QTimer::singleShot(0, this, [&] {
        NVRImportDialog *dialog = nullptr;
        // The timer may fire before the dialog is the active modal widget, so this waits up to 10
        // s for it. The cast gives null for any other modal widget, such as a message box, and the
        // wait goes on.
        QTest::qWaitFor(
            [&] {
                dialog = qobject_cast<NVRImportDialog *>(QApplication::activeModalWidget());
                return dialog != nullptr;
            },
            10000);
        if (dialog) {
            drive(*dialog);
            // Set even when a check inside `drive` failed, as such a check returns from the
            // callback only. It stays false just when no import dialog appeared in time.
            driven = true;
            // A failed check inside leaves the dialog open: close it so the test ends.
            if (dialog->isVisible())
                dialog->done(QDialog::Rejected);
        }
    });
    w.menu_actions().import_nvr->trigger();
    QVERIFY(driven);
}

void NvrImportTest::wrong_then_right_password_lists_cameras_and_saves_no_password()
{
    // The dialog is built without a main window, around a project held in memory, so the test can
    // see exactly what a refused and then an accepted sign-in leave in the project's settings.
    NxSimulator sim(USER, PASSWORD);
    sim.set_cameras(nx_cameras());
    // Lobby recorded for an hour ending 2023-11-14 22:13:20 UTC (16:13:20 in Chicago).
    sim.set_periods(LOBBY, nlohmann::json::array(
                               {{{"startTimeMs", "1699996400000"}, {"durationMs", "3600000"}}}));
    auto project = std::make_shared<Project>();
    NVRImportDialog dialog(nullptr, {}, project);
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QString("Import from NVR"));
    // With no folder passed in, the output field falls back to the home folder, here the temporary
    // one from init().
    QCOMPARE(dialog.output_edit()->text(), QDir::homePath());

    // A false result alone could also mean a timeout; the checks on the page, the status text and
    // the button show that the attempt ended in a refusal and can be repeated.
    QVERIFY(!connect_dialog(dialog, sim.base_url(), "not-the-password"));
    QCOMPARE(dialog.pages()->currentIndex(), 0);
    // Over plain HTTP a refused password may be an account that signs in only over HTTPS: the
    // status says so instead of calling the password wrong.
    QVERIFY2(dialog.status_label()->text().startsWith("Connection failed: The recorder at " +
                                                      q(sim.base_url()) + " needs HTTPS"),
             qPrintable(dialog.status_label()->text()));
    QVERIFY(dialog.main_button()->isEnabled());
    // The connection is stored only after a sign-in that worked, so a mistyped attempt leaves no
    // trace in the project.
    QVERIFY(!project->settings.contains("nvr_connection"));

    // Typed without a scheme: "https://" would be put in front, so give the full address.
    QVERIFY(connect_dialog(dialog, sim.base_url(), PASSWORD));
    QCOMPARE(dialog.status_label()->text(), QString("Connected - 2 cameras found"));
    QCOMPARE(dialog.camera_list()->count(), 2);
    // Each camera with its status and the range it has recorded, on the recorder's clock.
    QCOMPARE(dialog.camera_list()->item(0)->text(),
             QString("Lobby (P3245-V)\nRecording \u00b7 recorded 2023-11-14 15:13 to "
                     "2023-11-14 16:13"));
    QCOMPARE(dialog.camera_list()->item(1)->text(),
             QString("Yard / Gate #2\nRecording \u00b7 no recorded range reported"));
    QCOMPARE(dialog.camera_list()->item(0)->checkState(), Qt::Unchecked);
    QVERIFY2(dialog.timezone_label()->text().startsWith(
                 "Times are the recorder's own clock: America/Chicago, UTC-06:00, "),
             qPrintable(dialog.timezone_label()->text()));
    // The range ends at the recorder's latest footage.
    // (The recorder's wall clock is held as plain digits, a UTC value.)
    QCOMPARE(dialog.end_edit()->dateTime(),
             QDateTime(QDate(2023, 11, 14), QTime(16, 13, 20), Qt::UTC));
    // 15:13:20 is an hour before the end and also the start of Lobby's period: 1699996400000 ms is
    // 21:13:20 UTC, six hours less in Chicago. Adding 3600000 ms gives the end at 16:13:20.
    QCOMPARE(dialog.start_edit()->dateTime(),
             QDateTime(QDate(2023, 11, 14), QTime(15, 13, 20), Qt::UTC));
    // No camera is ticked yet, so there is nothing to export although the range is already filled
    // in. Ticking one below enables the button.
    QVERIFY(!dialog.main_button()->isEnabled());
    QVERIFY(dialog.back_button()->isVisible());
    dialog.camera_list()->item(1)->setCheckState(Qt::Checked);
    QCOMPARE(dialog.summary_label()->text(), QString("1 camera selected: Yard / Gate #2"));
    QVERIFY(dialog.main_button()->isEnabled());

    const Json saved = project->settings["nvr_connection"];
    QCOMPARE(saved["server_url"].get<std::string>(), sim.base_url());
    QCOMPARE(saved["username"].get<std::string>(), USER);
    QCOMPARE(saved["verify_ssl"].get<bool>(), true);
    // The settings spell the kind in capitals, while a view's camera_source and the case log use
    // "nx_witness". The two spellings are separate stored values and must not be swapped.
    QCOMPARE(saved["nvr_type"].get<std::string>(), std::string("NX_WITNESS"));
    QVERIFY(project->is_modified);
    // This project is never saved, so the file search in cleanup() cannot see it; its serialised
    // form is searched here instead.
    QVERIFY(project->to_dict().dump().find(PASSWORD) == std::string::npos);

    // A new dialog starts from what was saved, with an empty password.
    NVRImportDialog again(nullptr, {}, project);
    QCOMPARE(again.url_edit()->text(), q(sim.base_url()));
    QCOMPARE(again.username_edit()->text(), q(USER));
    QVERIFY(again.password_edit()->text().isEmpty());
    dialog.reject();
}

void NvrImportTest::recorder_that_does_not_answer_leaves_the_dialog_responsive()
{
    // Held by pointer so the test can destroy the recorder while an attempt is still waiting on
    // it.
    auto sim = std::make_unique<NxSimulator>(USER, PASSWORD);
    sim->stall = true;
    NVRImportDialog dialog(nullptr, {}, nullptr);
    dialog.show();
    // Filled in by hand because connect_dialog() waits for the attempt to end, and this test needs
    // to look at the dialog while it is still running.
    dialog.url_edit()->setText(q(sim->base_url()));
    dialog.username_edit()->setText(q(USER));
    dialog.password_edit()->setText(q(PASSWORD));
    dialog.main_button()->click();
    // The click returned at once: the attempt waits on its own thread.
    QVERIFY(dialog.is_connecting());
    QCOMPARE(dialog.status_label()->text(), QString("Connecting..."));
    QVERIFY(!dialog.main_button()->isEnabled());
    // The interface thread keeps serving events while the recorder is silent.
    bool served = false;
    // A zero timer fires only when the interface thread gets back to its event loop, so `served`
    // turning true shows that the pending connection does not block it.
    QTimer::singleShot(0, &dialog, [&] { served = true; });
    QVERIFY(QTest::qWaitFor([&] { return served; }, 5000));
    // Confirms the recorder was still silent all that time; had the attempt already ended, the
    // timer would have proved nothing.
    QVERIFY(dialog.connect_attempt_running());

    // Cancel stops waiting; the dialog stays open for another try.
    dialog.cancel_button()->click();
    // Two states are kept apart here: is_connecting() says whether the dialog is waiting,
    // connect_attempt_running() whether the attempt behind it still exists. Cancel ends the first
    // at once and the second runs on.
    QVERIFY(!dialog.is_connecting());
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.main_button()->isEnabled());
    QCOMPARE(dialog.status_label()->text(), QString("Stopped waiting for the recorder."));

    // The abandoned attempt ends when the recorder goes away; its answer changes nothing.
    sim.reset();
    QVERIFY(QTest::qWaitFor([&] { return !dialog.connect_attempt_running(); }, 60000));
    // Delivers whatever the ended attempt has queued for the interface thread. Without it the
    // checks below could pass merely because a late answer had not arrived yet.
    QCoreApplication::processEvents();
    QCOMPARE(dialog.pages()->currentIndex(), 0);
    QCOMPARE(dialog.status_label()->text(), QString("Stopped waiting for the recorder."));
    dialog.reject();
    QVERIFY(!dialog.isVisible());
}

void NvrImportTest::own_certificate_is_trusted_for_one_connection_only()
{
    casemire::test::fake_http::ServerOptions tls;
    tls.tls = true;
    NxSimulator sim(USER, PASSWORD, tls);
    sim.set_cameras(nx_cameras());
    auto project = std::make_shared<Project>();
    NVRImportDialog dialog(nullptr, {}, project);
    dialog.show();
    // The password is the right one, so the certificate is what stands in the way, as the status
    // text must say.
    QVERIFY(!connect_dialog(dialog, sim.base_url(), PASSWORD));
    QVERIFY2(dialog.status_label()->text().contains("certificate is not trusted"),
             qPrintable(dialog.status_label()->text()));
    QVERIFY(dialog.trust_button()->isVisible());

    // The button starts the new attempt by itself; the main button is not pressed again, and the
    // fields keep what was typed before.
    dialog.trust_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return !dialog.is_connecting(); }, 60000));
    QCOMPARE(dialog.pages()->currentIndex(), 1);
    QCOMPARE(dialog.camera_list()->count(), 2);
    // The project keeps how this connection was made, with checking off. The dialog opened next
    // reads the same settings and must still start with checking on.
    QCOMPARE(project->settings["nvr_connection"]["verify_ssl"].get<bool>(), false);

    // The next dialog checks certificates again.
    NVRImportDialog next(nullptr, {}, project);
    QVERIFY(next.verify_ssl_check()->isChecked());
    dialog.reject();
}

void NvrImportTest::jobs_split_name_and_container_as_chosen()
{
    // No recorder is involved: the clock and the cameras are put in directly, and build_jobs()
    // only works out ranges and paths, so the folder is not created.
    NVRImportDialog dialog(nullptr, "/cases/out", nullptr);
    // A Berlin recorder (UTC+1 in December), 90 s ahead of this computer.
    casemire::nvr::RecorderClock berlin;
    berlin.zone = vtcore::axis::CameraTimeZone::from_text("Europe/Berlin");
    // A positive offset means the device's clock is ahead. Device time less the offset gives this
    // computer's time.
    berlin.offset = std::chrono::seconds(90);
    dialog.set_recorder_clock(berlin);
    casemire::nvr::NVRCamera a;
    a.id = "1";
    a.name = "Gate/Door #1 Ost";
    casemire::nvr::NVRCamera b;
    b.id = "2";
    b.name = "..";
    for (const auto &c : {a, b}) {
        // The list takes ownership of an item once it is added, so nothing here deletes it.
        auto *item = new CameraListItem(c);
        item->setCheckState(Qt::Checked);
        dialog.camera_list()->addItem(item);
    }
    // The fields hold the recorder's wall-clock digits in a UTC value, which keeps Qt from
    // shifting them by this computer's zone. 09:00 here means 09:00 in Berlin.
    const QDateTime start(QDate(2026, 12, 14), QTime(9, 0, 0), Qt::UTC);
    dialog.start_edit()->setDateTime(start);
    dialog.end_edit()->setDateTime(start.addSecs(75 * 60));
    dialog.split_check()->setChecked(true);
    dialog.split_spin()->setValue(30);
    dialog.format_combo()->setCurrentText("mp4");

    const auto jobs = dialog.build_jobs();
    // 75 minutes cut every 30 gives pieces of 30, 30 and 15 minutes, so three jobs for each of the
    // two cameras. They are grouped by camera: 0 to 2 for the first, 3 to 5 for the second.
    QCOMPARE(jobs.size(), size_t(6));
    // The recorder's wall clock, its offset from UTC and the start in UTC, for every kind.
    QCOMPARE(q(jobs[0].output_path),
             QString("/cases/out/Gate_Door _1 Ost_20261214_090000-20261214_093000_UTC+0100_"
                     "20261214T080000Z.mp4"));
    // The third piece runs from 10:00 to 10:15 in Berlin, which is 09:00 UTC. In the name "/" and
    // "#" each become "_", while the space stays.
    QCOMPARE(q(jobs[2].output_path),
             QString("/cases/out/Gate_Door _1 Ost_20261214_100000-20261214_101500_UTC+0100_"
                     "20261214T090000Z.mp4"));
    QCOMPARE(jobs[2].duration_seconds(), 15 * 60.0);
    // Job 3 is the first one of the second camera. Its two dots become two underscores and the
    // separator before the date adds a third.
    QCOMPARE(jobs[3].camera.id, std::string("2"));
    // A name of dots alone cannot climb out of the folder.
    QCOMPARE(
        q(jobs[3].output_path),
        QString("/cases/out/___20261214_090000-20261214_093000_UTC+0100_20261214T080000Z.mp4"));
    QCOMPARE(dialog.time_range_text(jobs[0]),
             QString("2026-12-14 09:00:00 to 2026-12-14 09:30:00 (Europe/Berlin, UTC+01:00)"));
    QCOMPARE(jobs[0].clock.zone_name(), std::string("Europe/Berlin"));

    // Shown in this computer's clock, the fields hold the same instants: the recorder's clock
    // less its 90 s.
    const auto start_device = dialog.start_device_time();
    dialog.clock_combo()->setCurrentIndex(1);
    // Switching the clock changes how the range is shown, not which instants it stands for.
    QCOMPARE(dialog.start_device_time(), start_device);
    // 09:00 in Berlin is 08:00:00 UTC on the recorder; less 90 s, the field shows 07:58:30 UTC for
    // this computer.
    QCOMPARE(dialog.start_edit()->dateTime().toMSecsSinceEpoch(),
             (start_device - std::chrono::seconds(90)).time_since_epoch().count());
    QVERIFY2(dialog.timezone_label()->text().contains("1 min 30 s ahead of"),
             qPrintable(dialog.timezone_label()->text()));
    // File names keep to the recorder's clock whichever clock the fields show, so the same footage
    // gets the same name.
    QCOMPARE(dialog.build_jobs()[0].output_path, jobs[0].output_path);
    dialog.clock_combo()->setCurrentIndex(0);
    QCOMPARE(dialog.start_edit()->dateTime(), start);

    // Without a measured offset, this computer's clock cannot stand for the recorder's.
    casemire::nvr::RecorderClock unmeasured = berlin;
    // The offset is optional: an empty one means it was not measured, which is different from an
    // offset of zero.
    unmeasured.offset.reset();
    dialog.set_recorder_clock(unmeasured);
    // A combo box has no call to ask whether a single entry is enabled; its default model, a
    // QStandardItemModel, does. The null check guards against another kind of model.
    auto *model = qobject_cast<QStandardItemModel *>(dialog.clock_combo()->model());
    QVERIFY(model && !model->item(1)->isEnabled());

    // An Axis camera writes Matroska whatever the drop-down says.
    dialog.type_combo()->setCurrentIndex(2);
    // The drop-down still says "mp4" from the set-up above, so both the file ending and the job's
    // format must come from the recorder kind.
    for (const auto &job : dialog.build_jobs())
        QVERIFY2(job.output_path.ends_with(".mkv") && job.format == "mkv", job.output_path.c_str());
}

void NvrImportTest::import_files_videos_under_views_with_acquisition_records()
{
    NxSimulator sim(USER, PASSWORD);
    sim.set_cameras(nx_cameras());
    sim.set_media(LOBBY, {recorder_clip()});
    sim.set_media(YARD, {recorder_clip()});
    sim.clock_offset_ms = 2500;
    MainWindow &w = open_case();
    const QDateTime start = QDateTime::currentDateTime().addSecs(-3600);

    // Filled while the dialog is open, since the list belongs to it, and searched for the password
    // after it has closed.
    QStringList log_view;
    run_import(w, [&](NVRImportDialog &dialog) {
        QVERIFY(connect_dialog(dialog, sim.base_url(), PASSWORD));
        start_export(dialog, {"Lobby", "Yard"}, start);
        QVERIFY(QTest::qWaitFor([&] { return dialog.export_finished(); }, 120000));
        QCOMPARE(dialog.overall_status()->text(), QString("Complete: 2 successful, 0 failed"));
        for (int i = 0; i < dialog.log_list()->count(); ++i)
            log_view << dialog.log_list()->item(i)->text();
        QVERIFY2(log_view.filter("✓ Complete: Lobby").size() == 1, qPrintable(log_view.join("\n")));
        QVERIFY(dialog.report_button()->isEnabled());
        // Saved under the temporary home folder, so cleanup() searches the report for both secrets
        // as well.
        const fs::path report = home_->path() / "acquisition.html";
        QVERIFY(dialog.save_report_to(q(report.string())));
        const std::string html = casemire::test::read_file(report);
        QVERIFY(html.find("Yard / Gate #2") != std::string::npos);
        QVERIFY(html.find("Clock offset (device minus this computer)") != std::string::npos);
        // No table cell of the report may read "unknown": for this recorder every value the report
        // lists has to be filled in.
        QVERIFY(html.find("<td>unknown</td>") == std::string::npos);
        QCOMPARE(dialog.main_button()->text(), QString("Close"));
        dialog.main_button()->click();
    });
    QVERIFY(log_view.join("\n").toStdString().find(PASSWORD) == std::string::npos);

    const auto project = w.current_project();
    QCOMPARE(project->videos.size(), size_t(2));
    QCOMPARE(project->views.size(), size_t(2));
    // The views come in the order the cameras were exported, Lobby before Yard, and take the
    // camera's name unchanged, including the characters that a file name cannot keep.
    const auto lobby_view = project->views[0];
    QCOMPARE(lobby_view->name, std::string("Lobby"));
    QCOMPARE(lobby_view->camera_source["nvr_type"].get<std::string>(), std::string("nx_witness"));
    QCOMPARE(lobby_view->camera_source["mac"].get<std::string>(), std::string("AC-CC-8E-12-34-56"));
    QCOMPARE(lobby_view->video_ids.size(), size_t(1));
    QCOMPARE(project->views[1]->name, std::string("Yard / Gate #2"));

    QVERIFY(wait_log_idle());
    auto records = records_of(case_file_, casemire::custody_action::RECORDER_IMPORT);
    QCOMPARE(records.size(), size_t(2));
    for (const auto &r : records) {
        const auto &d = r.details;
        const fs::path path = d["path"].get<std::string>();
        QVERIFY(fs::is_regular_file(path));
        // The recorded hash is compared with the file as it now lies on disk, so a change made
        // after hashing would show up here.
        QCOMPARE(d["sha256"].get<std::string>(), sha256sum_of(path));
        // The record carries the file's length under two keys, "bytes" and "size", and both have
        // to agree with the disk.
        QCOMPARE(d["bytes"].get<std::uint64_t>(), fs::file_size(path));
        QCOMPARE(d["size"].get<std::uint64_t>(), fs::file_size(path));
        QCOMPARE(d["outcome"].get<std::string>(), std::string("complete"));
        QCOMPARE(d["imported"].get<bool>(), true);
        QCOMPARE(d["device"]["kind"].get<std::string>(), std::string("nx_witness"));
        QCOMPARE(d["device"]["address"].get<std::string>(), sim.base_url());
        // Leaves a second of slack: of a 10 s clip, more than 9 s must be reported as covered.
        QVERIFY(d["covered"]["seconds"].get<double>() > CLIP_SECONDS - 1);
        // Measured at the start of the run (its accuracy is the export worker's tests' business).
        QVERIFY(d["clock_offset_ms"].is_number_integer());
        QVERIFY(project->get_video(d["video_id"].get<std::string>()) != nullptr);
    }
    // The records are the videos' fingerprints: the case checks clean.
    QVERIFY(CustodyLog::for_project(case_file_.string()).verify().intact());

    // The view's area of interest reaches the next recording of the same camera, which joins it.
    casemire::Polygon area;
    area.points = {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}};
    // Set directly on the view object the project shares, after the first import. Only a recording
    // that is added to this view later can pick the area up.
    lobby_view->polygons = {area};
    run_import(w, [&](NVRImportDialog &dialog) {
        QCOMPARE(dialog.url_edit()->text(), q(sim.base_url()));
        QVERIFY(connect_dialog(dialog, sim.base_url(), PASSWORD));
        // Ten minutes later than the first range, so the second download has a different time
        // range and its own file name.
        start_export(dialog, {"Lobby"}, start.addSecs(600));
        QVERIFY(QTest::qWaitFor([&] { return dialog.export_finished(); }, 120000));
        dialog.main_button()->click();
    });
    QCOMPARE(project->views.size(), size_t(2));
    QCOMPARE(lobby_view->video_ids.size(), size_t(2));
    // Recordings are appended to a view, so index 1 is the one that just arrived.
    const auto newest = project->get_video(lobby_view->video_ids[1]);
    QVERIFY(newest);
    QCOMPARE(newest->polygons.size(), size_t(1));
    QCOMPARE(newest->polygons[0].points, area.points);
    QVERIFY(wait_log_idle());
    // The two records of the first import plus one: a further import adds to the log and replaces
    // nothing.
    QCOMPARE(records_of(case_file_, casemire::custody_action::RECORDER_IMPORT).size(), size_t(3));
    w.save_project();
    QVERIFY(!project->is_modified);
}

void NvrImportTest::skipped_download_leaves_no_file_and_is_recorded()
{
    NxSimulator sim(USER, PASSWORD);
    sim.set_cameras(nx_cameras());
    // The recorder stops at 1.5 of 4 million bytes, so the download cannot finish before the test
    // presses Skip. Random bytes do, as this file is never meant to be read as video.
    sim.set_media(LOBBY, {noise(4'000'000)});
    sim.hold_export_at = 1'500'000;
    sim.set_media(YARD, {recorder_clip()});
    MainWindow &w = open_case();
    std::string skipped;
    run_import(w, [&](NVRImportDialog &dialog) {
        QVERIFY(connect_dialog(dialog, sim.base_url(), PASSWORD));
        start_export(dialog, {"Lobby", "Yard"}, QDateTime::currentDateTime().addSecs(-600));
        // Lobby's download holds half-way: skip it while it runs.
        QVERIFY(QTest::qWaitFor([&] { return dialog.current_bar()->value() > 0; }, 60000));
        QVERIFY(dialog.skip_button()->isEnabled());
        dialog.skip_button()->click();
        QVERIFY(QTest::qWaitFor([&] { return dialog.export_finished(); }, 120000));
        // Read while the dialog is open, because the session belongs to it. Job 0 is Lobby, the
        // first camera exported.
        skipped = dialog.session()->jobs[0].output_path;
        // A skipped download counts neither as successful nor as failed, and the next camera is
        // still fetched.
        QCOMPARE(dialog.overall_status()->text(), QString("Complete: 1 successful, 0 failed"));
        dialog.main_button()->click();
    });
    // Without a path the two checks below would pass no matter what was left on disk.
    QVERIFY(!skipped.empty());
    QVERIFY(!fs::exists(skipped));
    // The ".part" name is the file's name while the download is under way; skipping has to clear
    // that one too.
    QVERIFY(!fs::exists(skipped + ".part"));
    QCOMPARE(w.current_project()->videos.size(), size_t(1));
    QVERIFY(wait_log_idle());
    const auto records = records_of(case_file_, casemire::custody_action::RECORDER_IMPORT);
    QCOMPARE(records.size(), size_t(2));
    // The records follow the order of the jobs: the skipped Lobby is logged first although no file
    // exists for it, then the finished Yard.
    QCOMPARE(records[0].details["outcome"].get<std::string>(), std::string("cancelled"));
    QCOMPARE(records[0].details["imported"].get<bool>(), false);
    QCOMPARE(records[0].details["sha256"].get<std::string>(), std::string());
    QCOMPARE(records[1].details["outcome"].get<std::string>(), std::string("complete"));
}

void NvrImportTest::channel_one_of_two_recorders_gets_two_views()
{
    // Footage in the recorders' own format, windows cut from one 20 s clip.
    casemire::test::ClipSpec spec;
    // 200 frames at 10 a second make the 20 s source; the command below takes its first 10 s, the
    // length start_export() asks for by default.
    spec.frame_count = 200;
    spec.fps_num = 10;
    spec.gop = 10;
    spec.b_frames = 0;
    std::string error;
    const fs::path full = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    QVERIFY2(!full.empty(), error.c_str());
    const fs::path ps = home_->path() / "window.mpg";
    std::string output;
    // Re-encodes those 10 s into an MPEG program stream. Any exit code other than 0 fails the test
    // here, before a recorder serves useless data.
    QCOMPARE(casemire::test::run_command("ffmpeg -v error -y -i " +
                                             casemire::test::shell_quote(full.string()) +
                                             " -t 10 -c:v libx264 -g 10 -bf 0 -pix_fmt yuv420p "
                                             "-f mpeg " +
                                             casemire::test::shell_quote(ps.string()),
                                         &output),
             0);
    const std::string footage = casemire::test::read_file(ps);
    // The bytes are in memory by now, and the folder that cleanup() searches holds only what the
    // import itself wrote.
    fs::remove(ps);

    HikvisionSimulator nvr(USER, PASSWORD, HikvisionSimulator::Profile::Nvr);
    HikvisionSimulator dvr(USER, PASSWORD, HikvisionSimulator::Profile::Dvr);
    for (HikvisionSimulator *sim : {&nvr, &dvr}) {
        // The callback keeps its own copy of the footage and returns the same bytes whatever
        // window is asked for, so the search result below has to match the requested 10 s.
        sim->set_media_source(
            [footage](const std::string &, std::int64_t, std::int64_t) { return footage; });
        sim->set_recordings({{"101", "2026-12-14T09:00:00Z", "2026-12-14T09:00:10Z", "rec1"}});
    }
    MainWindow &w = open_case();
    // 09:00 on the recorders' own wall clocks.
    const QDateTime start(QDate(2026, 12, 14), QTime(9, 0, 0), Qt::UTC);
    // Two imports into the same open case, one per recorder; the second must not attach to what
    // the first created.
    for (HikvisionSimulator *sim : {&nvr, &dvr}) {
        run_import(w, [&](NVRImportDialog &dialog) {
            QVERIFY(connect_dialog(dialog, sim->base_url(), PASSWORD, 1));
            QVERIFY(dialog.camera_list()->count() >= 1);
            // Ticked by position, not by name, which is why start_export() gets an empty list of
            // names.
            dialog.camera_list()->item(0)->setCheckState(Qt::Checked);
            start_export(dialog, {}, start);
            QVERIFY(QTest::qWaitFor([&] { return dialog.export_finished(); }, 120000));
            QCOMPARE(dialog.overall_status()->text(), QString("Complete: 1 successful, 0 failed"));
            dialog.main_button()->click();
        });
    }
    const auto project = w.current_project();
    QCOMPARE(project->videos.size(), size_t(2));
    // Both cameras carry the id "1". Matching views by that id alone would put the second
    // recording under the first recorder's camera, so the recorder's serial number, kept as
    // server_id, has to take part.
    QCOMPARE(project->views.size(), size_t(2));
    QCOMPARE(project->views[0]->camera_source["id"].get<std::string>(), std::string("1"));
    QCOMPARE(project->views[1]->camera_source["id"].get<std::string>(), std::string("1"));
    QCOMPARE(project->views[0]->camera_source["server_id"].get<std::string>(), nvr.serial_number());
    QCOMPARE(project->views[1]->camera_source["server_id"].get<std::string>(), dvr.serial_number());
    QVERIFY(wait_log_idle());
    const auto records = records_of(case_file_, casemire::custody_action::RECORDER_IMPORT);
    QCOMPARE(records.size(), size_t(2));
    QCOMPARE(records[0].details["device"]["serial"].get<std::string>(), nvr.serial_number());
    QCOMPARE(records[0].details["device"]["model"].get<std::string>(), std::string("DS-7608NI-K2"));
    for (const auto &r : records)
        QCOMPARE(r.details["sha256"].get<std::string>(),
                 sha256sum_of(r.details["path"].get<std::string>()));
}

void NvrImportTest::range_fields_take_typed_digits()
{
    NVRImportDialog dialog(nullptr, "/cases/out", nullptr);
    dialog.show();
    // Jumps straight to the camera page, where the range fields are, without connecting to a
    // recorder.
    dialog.pages()->setCurrentIndex(1);
    // The clicks below are aimed at pixel positions, which hold only once the window is shown and
    // laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QDateTimeEdit *edit = dialog.start_edit();
    edit->setDateTime(QDateTime(QDate(2027, 1, 4), QTime(10, 0, 0), Qt::UTC));
    auto *line = edit->findChild<QLineEdit *>();
    QVERIFY(line);
    const QFontMetrics fm(line->font());
    // Gives the x position halfway between the end of `before` and the end of `through`, measured
    // in the field's own font. For "2027-01-04 " and "2027-01-04 10" that is the middle of the
    // hour.
    const auto x_of = [&](const QString &before, const QString &through) {
        return line->contentsRect().left() + line->textMargins().left() + 2 +
               (fm.horizontalAdvance(before) + fm.horizontalAdvance(through)) / 2;
    };
    // A click into the hour, which holds its full two digits, then digits typed.
    QTest::mouseClick(line, Qt::LeftButton, {},
                      QPoint(x_of("2027-01-04 ", "2027-01-04 10"), line->height() / 2));
    QCOMPARE(edit->currentSection(), QDateTimeEdit::HourSection);
    // The two digits must replace the 10 already there. A field that treats the hour as full would
    // ignore them and keep 10:00.
    QTest::keyClicks(edit, "13");
    QCOMPARE(edit->dateTime(), QDateTime(QDate(2027, 1, 4), QTime(13, 0, 0), Qt::UTC));
    // A whole date and time typed from the year on, separators and all.
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(x_of("", "2027"), line->height() / 2));
    QCOMPARE(edit->currentSection(), QDateTimeEdit::YearSection);
    // Each section passes the typing on when it is complete, and a typed separator must not skip a
    // further section or be taken as a wrong character.
    QTest::keyClicks(edit, "2026-12-14 09:30:15");
    QCOMPARE(edit->dateTime(), QDateTime(QDate(2026, 12, 14), QTime(9, 30, 15), Qt::UTC));
    dialog.reject();
}

void NvrImportTest::last_ten_minutes_of_a_recorder_in_another_zone_and_off_by_minutes()
{
    using namespace std::chrono;
    // Ten minutes of footage at one picture a second, as the recorder streams it.
    casemire::test::ClipSpec spec;
    spec.container = "mkv";
    spec.streamed = true;
    // 600 frames at one a second last ten minutes while the file stays small; a key frame comes
    // every 60 frames, once a minute.
    spec.fps_num = 1;
    spec.frame_count = 600;
    spec.gop = 60;
    std::string error;
    const auto clip = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    QVERIFY2(!clip.empty(), error.c_str());

    // A recorder in Berlin whose clock runs 7 min 30 s ahead of this computer's.
    constexpr std::int64_t OFFSET_MS = 450'000;
    NxSimulator sim(USER, PASSWORD);
    sim.set_cameras(nx_cameras());
    // 3,600,000 ms is one hour, the recorder's distance from UTC. The clock error is set apart
    // from it: 450,000 ms is 450 s, or 7 min 30 s.
    sim.set_time_zone("Europe/Berlin", 3'600'000);
    sim.clock_offset_ms = OFFSET_MS;
    sim.set_media(LOBBY, {std::make_shared<const std::string>(casemire::test::read_file(clip))});
    MainWindow &w = open_case();
    const auto now_ms = [] {
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    // Together with import_took this bounds how far a clock measured during the import can be off,
    // so the check on the recorded offset adapts to a slow machine.
    const auto import_began = now_ms();
    // Filled in by the callback, then compared after the dialog has closed with what the recorder
    // was asked for and what the log says.
    casemire::nvr::DeviceTime start{};
    casemire::nvr::DeviceTime end{};
    run_import(w, [&](NVRImportDialog &dialog) {
        // Beside the case's footage (none yet): its own recordings folder.
        QCOMPARE(dialog.output_edit()->text(),
                 q((case_file_.parent_path() / "recordings").string()));
        const auto connecting = now_ms();
        QVERIFY(connect_dialog(dialog, sim.base_url(), PASSWORD));
        // The offset was measured inside the connection: to within its length.
        const auto measure_error = now_ms() - connecting;
        QVERIFY2(dialog.timezone_label()->text().contains("Europe/Berlin") &&
                     dialog.timezone_label()->text().contains("7 min 30 s ahead of"),
                 qPrintable(dialog.timezone_label()->text()));
        dialog.camera_list()
            ->item(item_index(dialog.camera_list(), "Lobby"))
            ->setCheckState(Qt::Checked);
        const auto clicked = now_ms();
        // The range comes from the button alone. start_export() is not used here because it would
        // overwrite the range and the output folder, both of which this test checks.
        dialog.last_buttons()[0]->click();
        const auto clicked_after = now_ms();
        start = dialog.start_device_time();
        end = dialog.end_device_time();
        QCOMPARE(end - start, milliseconds(minutes(10)));
        // It ends now on the recorder's clock (whole seconds), not on this computer's.
        const auto end_ms = vtcore::adapters::epoch_ms(end);
        // The lower bound allows 1000 ms more than the upper because the field drops the fraction
        // of a second: an end of 12:00:05.900 is held as 12:00:05.
        QVERIFY(end_ms >= clicked + OFFSET_MS - measure_error - 1000);
        QVERIFY(end_ms <= clicked_after + OFFSET_MS + measure_error);
        dialog.main_button()->click();
        QVERIFY(QTest::qWaitFor([&] { return dialog.export_finished(); }, 120000));
        QCOMPARE(dialog.overall_status()->text(), QString("Complete: 1 successful, 0 failed"));
        dialog.main_button()->click();
    });
    const auto import_took = now_ms() - import_began;

    // Exactly those ten minutes were asked of the recorder, in its own terms.
    casemire::test::fake_http::Request exported;
    // Goes through every request the simulator received and keeps the last one for media; sign-in
    // and camera queries are passed over.
    for (const auto &r : sim.server().requests())
        if (r.path.rfind("/media/", 0) == 0)
            exported = r;
    // The recorder takes the start in milliseconds since 1970 on its own clock and the length in
    // whole seconds, so ten minutes is "600".
    QCOMPARE(exported.query_param("pos").value_or(""),
             std::to_string(vtcore::adapters::epoch_ms(start)));
    QCOMPARE(exported.query_param("duration").value_or(""), std::string("600"));

    QVERIFY(wait_log_idle());
    const auto records = records_of(case_file_, casemire::custody_action::RECORDER_IMPORT);
    QCOMPARE(records.size(), size_t(1));
    const Json &d = records[0].details;
    QCOMPARE(d["outcome"].get<std::string>(), std::string("complete"));
    // At one picture a second, 600 frames span 599 s from first to last, or 600 s with the last
    // one's duration counted. The tolerance accepts both.
    QVERIFY(std::abs(d["covered"]["seconds"].get<double>() - 600.0) < 1.01);
    // The record says the recorder's zone and how far its clock is off.
    QCOMPARE(d["clock"]["zone"].get<std::string>(), std::string("Europe/Berlin"));
    const auto offset = d["clock"]["offset_ms"].get<std::int64_t>();
    QVERIFY2(std::abs(offset - OFFSET_MS) <= import_took, qPrintable(QString::number(offset)));
    QCOMPARE(d["clock_offset_ms"].get<std::int64_t>(), offset);
    // The range in the recorder's wall clock, in UTC on its clock, and on this computer's.
    const auto berlin = vtcore::axis::CameraTimeZone::from_text("Europe/Berlin");
    // Built from the offset the record holds rather than from OFFSET_MS, so the range checks below
    // compare exactly and are not affected by the small error of measuring.
    casemire::nvr::RecorderClock expected;
    expected.zone = berlin;
    expected.offset = milliseconds(offset);
    QCOMPARE(d["asked"]["zone"].get<std::string>(), std::string("Europe/Berlin"));
    QCOMPARE(d["asked"]["start"].get<std::string>(),
             casemire::nvr::format_wall_clock(expected.to_local(start)));
    QCOMPARE(d["asked"]["start_utc"].get<std::string>(), vtcore::adapters::format_utc_ms(start));
    QCOMPARE(d["asked"]["computer_start_utc"].get<std::string>(),
             vtcore::adapters::format_utc_ms(start - milliseconds(offset)));
    // So does the file's name.
    const std::string name = fs::path(d["path"].get<std::string>()).filename().string();
    // Checks the year, the zone mark and the ending only, as the import uses the present time.
    // "_UTC+0" fits both +0100 and +0200, so the test holds in winter and in summer.
    QVERIFY2(name.find(vtcore::axis::format_utc(start).substr(0, 4)) != std::string::npos &&
                 name.find("_UTC+0") != std::string::npos && name.ends_with("Z.mkv"),
             name.c_str());
    // The download landed in the case's recordings folder, not in its root.
    QVERIFY(fs::path(d["path"].get<std::string>()).parent_path() ==
            case_file_.parent_path() / "recordings");
}

void NvrImportTest::cut_download_is_kept_as_partial_and_recorded()
{
    NxSimulator sim(USER, PASSWORD);
    sim.set_cameras(nx_cameras());
    sim.set_media(LOBBY, {recorder_clip()});
    // The connection closes after a quarter of the clip's bytes, enough to leave some playable
    // footage but not the 10 s asked for.
    sim.truncate_export_at = static_cast<std::int64_t>(recorder_clip()->size() / 4);
    MainWindow &w = open_case();
    QStringList log_view;
    run_import(w, [&](NVRImportDialog &dialog) {
        QVERIFY(connect_dialog(dialog, sim.base_url(), PASSWORD));
        start_export(dialog, {"Lobby"}, QDateTime::currentDateTime().addSecs(-600));
        QVERIFY(QTest::qWaitFor([&] { return dialog.export_finished(); }, 120000));
        // A partial download counts as successful and is also named in brackets, so the shortened
        // recording is not mistaken for a whole one.
        QCOMPARE(dialog.overall_status()->text(),
                 QString("Complete: 1 successful (1 partial), 0 failed"));
        for (int i = 0; i < dialog.log_list()->count(); ++i)
            log_view << dialog.log_list()->item(i)->text();
        dialog.main_button()->click();
    });
    QVERIFY2(log_view.filter("◐ Partial: Lobby").size() == 1, qPrintable(log_view.join("\n")));
    QVERIFY2(log_view.join("\n").contains("the connection was cut"),
             qPrintable(log_view.join("\n")));
    // What the recorder did send is in the case, and the case log says what it covers.
    QCOMPARE(w.current_project()->videos.size(), size_t(1));
    QVERIFY(wait_log_idle());
    const auto records = records_of(case_file_, casemire::custody_action::RECORDER_IMPORT);
    QCOMPARE(records.size(), size_t(1));
    const Json &d = records[0].details;
    QCOMPARE(d["outcome"].get<std::string>(), std::string("partial"));
    QCOMPARE(d["stream_end"].get<std::string>(), std::string("cut"));
    QCOMPARE(d["imported"].get<bool>(), true);
    QVERIFY(d["covered"]["seconds"].get<double>() < CLIP_SECONDS);
    QVERIFY(d["partial_reason"].get<std::string>().find("cut") != std::string::npos);
    // The hash is that of the shortened file as it was kept, which lets the partial recording be
    // checked later like any other.
    QCOMPARE(d["sha256"].get<std::string>(), sha256sum_of(d["path"].get<std::string>()));
}

void NvrImportTest::import_needs_a_case()
{
    // A window with no project opened; open_case() is left out on purpose.
    window_ = std::make_unique<MainWindow>();
    QStringList boxes;
    // Queued before the trigger because the message box blocks until it is closed. The callback
    // notes its title and text, then accepts it so the trigger can return.
    QTimer::singleShot(0, this, [&] {
        QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxes << box->windowTitle() + "|" + box->text();
            box->accept();
        }
    });
    window_->menu_actions().import_nvr->trigger();
    // Comparing the whole list also shows that exactly one box appeared, and that it was a message
    // box and not the import dialog.
    QCOMPARE(boxes, QStringList{"No Project|Please create or open a project first."});
}

// Supplies main() with a QApplication, which widgets need. The .moc include after it is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(NvrImportTest)
#include "test_nvr_import.moc"
