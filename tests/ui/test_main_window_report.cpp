// File > "Export Case Report..." and "Export Disclosure Package..." through the real window under
// the offscreen platform: the report written into the case's reports folder on a worker with its
// progress window, an unsaved case saved first, the package's dialog choosing what goes in, and
// the package it makes verifying as the other side would check it.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>

#include "core/custody_log.h"
#include "disclosure/package_verifier.h"
#include "modal_driver.h"
#include "report_case_fixture.h"
#include "support/test_support.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/disclosure_package.h"
#include "ui/main_window.h"

using casemire::CustodyLog;
using casemire::test::ModalDriver;
using casemire::test::TempDir;
using casemire::ui::DisclosurePackageDialog;
using casemire::ui::MainWindow;
namespace fs = std::filesystem;
namespace action = casemire::custody_action;

namespace {

// Qt reads the narrow string as UTF-8, so a path whose bytes are not valid UTF-8 would not survive
// the conversion.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// With VT_SOURCE_DIR unset the variable reads as empty and the result is the relative path
// "resources", so the test then depends on the working directory.
fs::path source_resources()
{
    return fs::path(qEnvironmentVariable("VT_SOURCE_DIR").toStdString()) / "resources";
}

// The progress window of a job closes by itself when the job ends.
const QString PROGRESS = QStringLiteral("disclosure_progress");

// Reads the log from disk on each call, so it sees what was written and not what the window holds
// in memory. A log without records gives an empty string, which fails a comparison instead of
// calling back() on an empty list.
std::string last_action(const std::string &case_file)
{
    const auto records = CustodyLog::for_project(case_file).read();
    return records.empty() ? std::string() : records.back().action;
}

} // namespace

class MainWindowReportTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void entries_need_a_case();
    void report_goes_into_the_reports_folder();
    void unsaved_case_is_saved_first_or_nothing_is_made();
    void package_holds_what_the_dialog_chose_and_verifies();
    void cancel_in_the_progress_window_stops_the_report();

private:
    MainWindow &open_case();

    // Members are destroyed in reverse order of declaration, so window_ goes first and home_ last,
    // the same order cleanup() follows. Keep a new member that uses the home directory below it.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<casemire::test::ScopedEnv> home_env_;
    casemire::test::ReportCase made_;
    std::unique_ptr<MainWindow> window_;
};

void MainWindowReportTest::initTestCase()
{
    // Each test destroys its window, and by default Qt quits the application when the last window
    // closes, which could end the event loops of later tests.
    QApplication::setQuitOnLastWindowClosed(false);
}

// Runs before every test, so HOME already points into a fresh directory when a test builds its
// window.
void MainWindowReportTest::init()
{
    home_ = std::make_unique<TempDir>();
    home_env_ = std::make_unique<casemire::test::ScopedEnv>("HOME", home_->str().c_str());
}

// Runs after every test, failed ones included. The window goes first, while the case files and
// HOME it was opened with are still there; the directory goes last.
void MainWindowReportTest::cleanup()
{
    window_.reset();
    made_ = {};
    home_env_.reset();
    home_.reset();
}

// Makes a fresh case in the temporary home and returns the window with it open and its custody
// work idle. Failures end in qFatal because QVERIFY expands to a plain return, which a function
// returning a reference cannot use.
MainWindow &MainWindowReportTest::open_case()
{
    made_ = casemire::test::make_report_case(home_->path());
    if (made_.case_file.empty())
        qFatal("the test case could not be made");
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    window_->show();
    if (!window_->open_project_file(q(made_.case_file)))
        qFatal("the test case does not open");
    // The check made on opening writes nothing for a case whose files are as recorded.
    if (!QTest::qWaitFor([this] { return !window_->custody_controller()->is_busy(); }, 60000))
        qFatal("the case's custody work does not end");
    return *window_;
}

void MainWindowReportTest::entries_need_a_case()
{
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    const auto &menu = window_->menu_actions();
    QCOMPARE(menu.export_report->text(), QStringLiteral("Export Case &Report..."));
    QCOMPARE(menu.export_package->text(), QStringLiteral("Export &Disclosure Package..."));
    QVERIFY(!menu.export_report->isEnabled());
    QVERIFY(!menu.export_package->isEnabled());
}

void MainWindowReportTest::report_goes_into_the_reports_folder()
{
    MainWindow &w = open_case();
    QVERIFY(w.menu_actions().export_report->isEnabled());
    ModalDriver driver;
    // Prepared before the trigger, since a modal box may run its own event loop inside trigger()
    // and would then have nobody to answer it.
    driver.pass_over(PROGRESS).answer(QMessageBox::Ok);
    w.menu_actions().export_report->trigger();
    QTRY_VERIFY(w.disclosure_progress() != nullptr);
    QDialog *progress = w.disclosure_progress();
    QVERIFY(progress->isModal());
    QCOMPARE(progress->windowTitle(), QStringLiteral("Export Case Report"));
    auto *bar = progress->findChild<QProgressBar *>();
    auto *label = progress->findChild<QLabel *>();
    QVERIFY(bar && label);
    const int full = bar->maximum(); // the window goes when the job ends
    // The worker's progress reaches the window while the window goes on (the job has not started
    // yet: it waits for the case log, which needs the event loop).
    std::vector<int> values;
    QStringList stages;
    connect(bar, &QProgressBar::valueChanged, this, [&](int value) { values.push_back(value); });
    // The label is sampled only when the bar's value changes, and repeats in a row are dropped: A,
    // A, B is kept as A, B. A stage during which the bar never moves would not be listed.
    connect(bar, &QProgressBar::valueChanged, this, [&] {
        if (stages.isEmpty() || stages.back() != label->text())
            stages.push_back(label->text());
    });
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 120000);
    // At least three changes show that the bar moved in steps and did not jump straight to the
    // end; the order check allows no step backwards.
    QVERIFY(values.size() >= 3);
    QVERIFY(std::is_sorted(values.begin(), values.end()));
    QCOMPARE(values.back(), full);
    QVERIFY2(stages.contains(QStringLiteral("Printing the PDF")), qPrintable(stages.join("; ")));
    QVERIFY(!w.is_making_disclosure());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    QVERIFY(driver.message_boxes().front().contains("recorded in the case log"));

    const fs::path reports = made_.dir / "reports";
    int html = 0;
    int pdf = 0;
    for (const auto &entry : fs::directory_iterator(reports)) {
        // Each comparison adds 1 or 0, so the sums count the files of each kind.
        html += entry.path().extension() == ".html";
        pdf += entry.path().extension() == ".pdf";
    }
    QCOMPARE(html, 1);
    QCOMPARE(pdf, 1);
    QCOMPARE(last_action(made_.case_file), std::string(action::REPORT_EXPORTED));
}

void MainWindowReportTest::unsaved_case_is_saved_first_or_nothing_is_made()
{
    MainWindow &w = open_case();
    // The edit bypasses the window, so the modified flag has to be set by hand. The sentence is a
    // marker looked for in the finished report below.
    w.current_project()->events.front()->notes = "seen again on the second camera";
    w.current_project()->is_modified = true;
    const auto records = CustodyLog::for_project(made_.case_file).read().size();

    {
        // The block ends this driver before the next one is created, so the two never wait for the
        // same box.
        ModalDriver refuse;
        refuse.answer(QMessageBox::Cancel);
        w.menu_actions().export_report->trigger();
        QTRY_VERIFY(refuse.done());
    }
    // Refusing the save must leave no trace: no job running, no reports folder and no new record
    // in the log.
    QVERIFY(!w.is_making_disclosure());
    QVERIFY(!fs::exists(made_.dir / "reports"));
    QCOMPARE(CustodyLog::for_project(made_.case_file).read().size(), records);

    ModalDriver save;
    // The answers are given in the order the boxes come: Save for the unsaved case, then Ok for
    // the message at the end.
    save.pass_over(PROGRESS).answer(QMessageBox::Save).answer(QMessageBox::Ok);
    w.menu_actions().export_report->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(save.done(), 120000);
    QVERIFY(!w.current_project()->is_modified);
    // The save's record comes before the report's: the report describes the case as saved.
    const auto after = CustodyLog::for_project(made_.case_file).read();
    QCOMPARE(after.back().action, std::string(action::REPORT_EXPORTED));
    // In a log of seven records, for example, index 6 must be the report and index 5 the save,
    // with nothing between them.
    QCOMPARE(after[after.size() - 2].action, std::string(action::CASE_SAVED));
    const std::string html =
        casemire::test::read_file(after.back().details["files"][0]["path"].get<std::string>());
    QVERIFY(html.find("seen again on the second camera") != std::string::npos);
}

void MainWindowReportTest::package_holds_what_the_dialog_chose_and_verifies()
{
    MainWindow &w = open_case();
    const fs::path parent = home_->path() / "handed_over";
    QString chosen_folder;
    ModalDriver driver;
    driver
        .then([&](QWidget *modal) {
            auto *dialog = qobject_cast<DisclosurePackageDialog *>(modal);
            QVERIFY(dialog);
            // Two clips and a still, all ticked; the first clip is left out.
            QListWidget *list = dialog->exports_list();
            QCOMPARE(list->count(), 3);
            const QRect first = list->visualItemRect(list->item(0));
            // Item rectangles are in viewport coordinates, so the click goes to the viewport. It
            // only makes the row current; Space then does the single toggle from ticked to
            // unticked.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
            QCOMPARE(list->currentRow(), 0);
            QTest::keyClick(list, Qt::Key_Space);
            QCOMPARE(list->item(0)->checkState(), Qt::Unchecked);
            QTest::mouseClick(dialog->originals_box(), Qt::LeftButton);
            QVERIFY(dialog->originals_box()->isChecked());
            dialog->folder_edit()->setText(q(parent));
            // Read after the parent folder is typed in, because the package folder lies under it,
            // and before the click that may close the dialog.
            chosen_folder = dialog->package_folder();
            QTest::mouseClick(dialog->make_button(), Qt::LeftButton);
        })
        .answer(QMessageBox::Ok);
    driver.pass_over(PROGRESS);
    w.menu_actions().export_package->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 120000);
    // The last box being answered does not prove that the job's own state is cleared, so that is
    // waited for separately.
    QTRY_VERIFY(!w.is_making_disclosure());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    QVERIFY(driver.message_boxes().back().contains("vtcasemire-verify"));

    QVERIFY(chosen_folder.startsWith(q(parent)));
    const auto v = casemire::disclosure::verify_package(chosen_folder.toStdString());
    // On failure the verifier's own text is printed, which tells which check went wrong.
    QVERIFY2(v.exit_code() == 0, v.to_text().c_str());
    int clips = 0;
    int originals = 0;
    for (const auto &f : v.files) {
        clips += f.role == "clip";
        originals += f.role == "original";
    }
    // Two clips were offered and one was unticked, so one is left; the still does not count as a
    // clip.
    QCOMPARE(clips, 1);
    QCOMPARE(originals, 3);
    QCOMPARE(last_action(made_.case_file), std::string(action::PACKAGE_EXPORTED));
}

void MainWindowReportTest::cancel_in_the_progress_window_stops_the_report()
{
    MainWindow &w = open_case();
    // Nothing is edited; the flag alone is enough to bring up the question about saving.
    w.current_project()->is_modified = true;
    const auto before = CustodyLog::for_project(made_.case_file).read().size();
    // The case log held by another writer: the save's record waits for it, and the report, which
    // starts once the log holds every record asked for before it, waits behind that.
    const std::string log_path = CustodyLog::log_path_for(made_.case_file);
    // An flock belongs to the open file description, so this lock holds back other descriptors of
    // the log even within this process. O_CLOEXEC keeps a started program from inheriting the
    // descriptor and the lock with it.
    const int held = ::open(log_path.c_str(), O_RDWR | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    {
        ModalDriver save;
        // No Ok is queued, as a cancelled report ends with a status bar message and this driver is
        // gone by then.
        save.answer(QMessageBox::Save);
        save.pass_over(PROGRESS);
        w.menu_actions().export_report->trigger();
        QTRY_VERIFY(save.done());
    }
    QDialog *progress = w.disclosure_progress();
    QVERIFY(progress);
    QTRY_VERIFY(progress->isVisible());
    auto *buttons = progress->findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    // The click must come before the lock is released. The other way round, the report could start
    // and even finish before the cancel reached it.
    QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    ::flock(held, LOCK_UN);
    ::close(held);
    QTRY_VERIFY_WITH_TIMEOUT(!w.is_making_disclosure() && !w.disclosure_progress(), 60000);
    // The folder may have been created or not; what counts is that no file is left in it.
    QVERIFY(!fs::exists(made_.dir / "reports") || fs::is_empty(made_.dir / "reports"));
    const auto after = CustodyLog::for_project(made_.case_file).read();
    // Cancelling stops the report but does not undo the save: with four records before, there are
    // five now, and the fifth is the save.
    QCOMPARE(after.size(), before + 1);
    QCOMPARE(after.back().action, std::string(action::CASE_SAVED));
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Case report cancelled"));
}

// Supplies main() with the application object. The moc include below is needed because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(MainWindowReportTest)
#include "test_main_window_report.moc"
