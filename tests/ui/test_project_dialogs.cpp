// The new-project and project-properties dialogs, driven through their widgets; the message
// boxes they raise are answered by a ModalDriver.

#include <filesystem>

#include <QDate>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QtTest>

#include "modal_driver.h"
#include "support/test_support.h"
#include "ui/dialogs/new_project.h"
#include "ui/dialogs/project_properties.h"

using casemire::test::ModalDriver;
using casemire::test::TempDir;
using casemire::ui::NewProjectDialog;
using casemire::ui::ProjectPropertiesDialog;
namespace fs = std::filesystem;

namespace {

// fromStdString() reads the bytes as UTF-8, so this suits systems whose paths are UTF-8.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

size_t entries_in(const fs::path &dir)
{
    // Counts direct entries, files and folders alike, and does not go down into subfolders. The
    // iterator leaves out "." and "..", so an empty folder gives 0. It throws if the folder does
    // not exist.
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir))
        ++n;
    return n;
}

} // namespace

// The tests fill in a dialog through its edit fields, click its real buttons, and then check the
// accepted signal, the text of the message boxes and what is on disk. They work in a TempDir of
// their own, so the folders that the new-project dialog makes do not meet between tests. Questions
// are answered by a ModalDriver that must be set up before the click, since the click returns only
// when the boxes are closed. The dialog stays open after a refusal, which lets a test try again on
// the same object.
class ProjectDialogsTest : public QObject
{
    Q_OBJECT

private slots:
    void safe_name_data();
    void safe_name();
    void location_keeps_the_typed_name();
    void create_button_follows_name_and_directory();
    void empty_default_directory_means_home();
    void creates_the_folder_and_reports_the_case();
    void existing_folder_asks_before_reuse();
    void existing_file_asks_before_overwrite();
    void plain_file_in_the_way_is_refused();
    void folder_creation_failure_keeps_the_dialog_open();
    void browse_replaces_the_directory();
    void properties_refuse_a_blank_name();
    void properties_take_the_case_details_and_only_real_dates();
};

void ProjectDialogsTest::safe_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::newRow("plain") << "Harbour theft"
                           << "Harbour theft";
    QTest::newRow("trimmed") << "   Case 12  "
                             << "Case 12";
    QTest::newRow("slash and colon") << "Case 2025/001: Dock"
                                     << "Case 2025_001_ Dock";
    QTest::newRow("every reserved character") << "a<b>c:d\"e/f\\g|h?i*j"
                                              << "a_b_c_d_e_f_g_h_i_j";
    // Stops and blanks are stripped from the ends together, in whatever mix they come. Here that
    // leaves nothing, and the fallback name is used so that the folder name is not empty.
    QTest::newRow("stops and blanks only") << " . .. . "
                                           << "Untitled";
    QTest::newRow("empty") << ""
                           << "Untitled";
    QTest::newRow("outer stops stripped") << "..Case 3.."
                                          << "Case 3";
    // The slashes become underscores, giving ".._.._etc", and then the leading stops go, giving
    // "_.._etc". The stops left in the middle are harmless, since without a slash they are not a
    // path component.
    QTest::newRow("no climbing out") << "../../etc"
                                     << "_.._etc";
    QTest::newRow("control characters") << "Tab\there"
                                        << "Tab_here";
    QTest::newRow("unicode kept") << "Überfall Café"
                                  << "Überfall Café";
}

void ProjectDialogsTest::safe_name()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(NewProjectDialog::safe_name(name), safe);
}

void ProjectDialogsTest::location_keeps_the_typed_name()
{
    const auto location = NewProjectDialog::project_location("/cases", "  Case 7/B: North  ");
    QCOMPARE(location.folder, QStringLiteral("/cases/Case 7_B_ North"));
    // The safe name is used twice, for the folder and for the file in it. The folder given need
    // not exist, as the location is worked out from the text alone.
    QCOMPARE(location.file, QStringLiteral("/cases/Case 7_B_ North/Case 7_B_ North.vtvproj"));

    TempDir base;
    NewProjectDialog dialog(nullptr, q(base.path()));
    dialog.name_edit()->setText("  Case 7/B: North  ");
    dialog.description_edit()->setPlainText("\n  Night shift  \n");
    const auto info = dialog.get_project_info();
    // The reported name is trimmed but keeps its slash and colon. Only the path uses the safe
    // form, so the two must not be derived from one another.
    QCOMPARE(info.name, QStringLiteral("Case 7/B: North"));
    QCOMPARE(info.description, QStringLiteral("Night shift"));
    QCOMPARE(info.file_path, q(base / "Case 7_B_ North/Case 7_B_ North.vtvproj"));
}

void ProjectDialogsTest::create_button_follows_name_and_directory()
{
    TempDir base;
    // A subfolder of its own, so that the test can take the base directory away later while the
    // dialog is open.
    fs::create_directory(base / "cases");
    NewProjectDialog dialog(nullptr, q(base / "cases"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("New Project"));
    QVERIFY(dialog.name_edit()->placeholderText().contains(
        QStringLiteral("Case #%1-001").arg(QDate::currentDate().year())));
    QCOMPARE(dialog.path_edit()->text(), q(base / "cases"));
    QVERIFY(!dialog.create_button()->isEnabled());
    QCOMPARE(dialog.create_button()->text(), QStringLiteral("Create Project"));
    QCOMPARE(dialog.folder_preview()->text(), QStringLiteral("Project folder: <not set>"));
    QCOMPARE(dialog.file_preview()->text(), QStringLiteral("Project file: <not set>"));

    dialog.name_edit()->setText("   ");
    // Blanks count as no name here, although safe_name() would turn them into "Untitled".
    QVERIFY(!dialog.create_button()->isEnabled());

    dialog.name_edit()->setText("Dock");
    QVERIFY(dialog.create_button()->isEnabled());
    QCOMPARE(dialog.folder_preview()->text(), "Project folder: " + q(base / "cases/Dock"));
    QCOMPARE(dialog.file_preview()->text(), "Project file: " + q(base / "cases/Dock/Dock.vtvproj"));

    // A base directory that has gone: no way forward, and the preview keeps its last text.
    fs::remove(base / "cases");
    // Changing the name makes the dialog look at the directory again. The remove() above works
    // only on an empty directory, so it also shows that typing "Dock" had not created anything.
    dialog.name_edit()->setText("Dock 2");
    QVERIFY(!dialog.create_button()->isEnabled());
    QCOMPARE(dialog.folder_preview()->text(), "Project folder: " + q(base / "cases/Dock"));

    dialog.path_edit()->setText("");
    QVERIFY(!dialog.create_button()->isEnabled());
}

void ProjectDialogsTest::empty_default_directory_means_home()
{
    TempDir home;
    // Must be in place before the dialog is built, because the default directory is worked out in
    // the constructor. On Unix Qt takes the home directory from HOME.
    casemire::test::ScopedEnv env("HOME", home.str().c_str());
    NewProjectDialog dialog(nullptr, QString());
    // Compared as QDir and not as text, so that a difference in spelling such as a trailing slash
    // does not matter.
    QCOMPARE(QDir(dialog.path_edit()->text()), QDir(q(home.path())));
}

void ProjectDialogsTest::creates_the_folder_and_reports_the_case()
{
    TempDir base;
    NewProjectDialog dialog(nullptr, q(base.path()));
    QSignalSpy created(&dialog, &NewProjectDialog::project_created);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.name_edit()->setText("Case 9: Quay");
    dialog.description_edit()->setPlainText("Two cameras");

    ModalDriver driver; // nothing may ask anything
    dialog.create_button()->click();

    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join("; ")));
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(created.count(), 1);
    // The colon becomes an underscore and the blank after it stays: "Case 9: Quay" gives "Case 9_
    // Quay". The signal still carries the name as typed, next to this path.
    const QString file = q(base / "Case 9_ Quay/Case 9_ Quay.vtvproj");
    QCOMPARE(created.at(0).at(0).toString(), QStringLiteral("Case 9: Quay"));
    QCOMPARE(created.at(0).at(1).toString(), QStringLiteral("Two cameras"));
    QCOMPARE(created.at(0).at(2).toString(), file);
    QVERIFY(fs::is_directory(base / "Case 9_ Quay"));
    QCOMPARE(entries_in(base / "Case 9_ Quay"), size_t(0)); // the window writes the file
    // The folder is reported because this dialog made it, which tells the caller that it may be
    // removed again if the project is not saved after all.
    QCOMPARE(dialog.created_folder(), q(base / "Case 9_ Quay"));
}

void ProjectDialogsTest::existing_folder_asks_before_reuse()
{
    TempDir base;
    fs::create_directory(base / "Dock");
    NewProjectDialog dialog(nullptr, q(base.path()));
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.name_edit()->setText("Dock");

    {
        ModalDriver driver;
        driver.answer(QMessageBox::No);
        dialog.create_button()->click();
        QVERIFY(driver.done());
        const QString folder = q(base / "Dock");
        QCOMPARE(driver.message_boxes(),
                 QStringList{"Folder Exists|A folder already exists at:\n" + folder +
                             "\n\nDo you want to use the existing folder?"});
        QCOMPARE(accepted.count(), 0);
        // The one entry is "Dock" itself: answering No has created nothing beside it.
        QCOMPARE(entries_in(base.path()), size_t(1));
    }
    {
        // The same dialog is used again, as No left it open with its fields filled. A new driver
        // starts with an empty record of boxes.
        ModalDriver driver;
        driver.answer(QMessageBox::Yes);
        dialog.create_button()->click();
        QVERIFY(driver.done());
        QVERIFY(driver.unexpected().isEmpty());
        QCOMPARE(accepted.count(), 1);
        // A reused folder is the user's, not ours to take back later.
        QVERIFY(dialog.created_folder().isEmpty());
    }
}

void ProjectDialogsTest::existing_file_asks_before_overwrite()
{
    TempDir base;
    fs::create_directory(base / "Dock");
    // The content serves as a marker. If it is still there at the end, the dialog has not touched
    // the file.
    casemire::test::write_file(base / "Dock/Dock.vtvproj", "{}");
    NewProjectDialog dialog(nullptr, q(base.path()));
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.name_edit()->setText("Dock");

    {
        ModalDriver driver;
        // Two questions come in a fixed order, first about the folder and then about the file in
        // it. Yes to the first does not count as consent to the second.
        driver.answer(QMessageBox::Yes).answer(QMessageBox::No);
        dialog.create_button()->click();
        QVERIFY(driver.done());
        QCOMPARE(driver.message_boxes().size(), 2);
        QCOMPARE(driver.message_boxes().at(1), "File Exists|A project file already exists at:\n" +
                                                   q(base / "Dock/Dock.vtvproj") +
                                                   "\n\nDo you want to overwrite it?");
        QCOMPARE(accepted.count(), 0);
    }
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Yes).answer(QMessageBox::Yes);
        dialog.create_button()->click();
        QVERIFY(driver.done());
        QCOMPARE(accepted.count(), 1);
        // Even after Yes to overwriting, the old content is still there: the dialog only obtains
        // the consent and leaves the writing to its caller.
        QCOMPARE(casemire::test::read_file(base / "Dock/Dock.vtvproj"), std::string("{}"));
    }
}

void ProjectDialogsTest::plain_file_in_the_way_is_refused()
{
    TempDir base;
    casemire::test::write_file(base / "Dock", "not a folder");
    NewProjectDialog dialog(nullptr, q(base.path()));
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    // Trimming and stripping the stop turn this into "Dock", so the clash is found with the safe
    // name and not with the text as typed.
    dialog.name_edit()->setText("  Dock. ");

    ModalDriver driver;
    // The box has just an OK button. A plain file cannot be reused as a folder, so there is
    // nothing to ask.
    driver.answer(QMessageBox::Ok);
    dialog.create_button()->click();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(),
             QStringList{"Invalid Location|A file already exists at:\n" + q(base / "Dock") +
                         "\n\nCannot create a project folder with this name."});
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(casemire::test::read_file(base / "Dock"), std::string("not a folder"));
}

void ProjectDialogsTest::folder_creation_failure_keeps_the_dialog_open()
{
    TempDir base;
    NewProjectDialog dialog(nullptr, q(base.path()));
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    // Longer than any file system allows for one name component.
    dialog.name_edit()->setText(QString(300, QLatin1Char('x')));

    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    dialog.create_button()->click();
    QVERIFY(driver.done());
    const QStringList boxes = driver.message_boxes();
    QCOMPARE(boxes.size(), 1);
    // The box names the full path that could not be made, followed by a blank line and the reason.
    QVERIFY2(boxes.at(0).startsWith("Error|Failed to create project folder:\n" +
                                    q(base / std::string(300, 'x')) + "\n\n"),
             qPrintable(boxes.at(0)));
    QVERIFY(boxes.at(0).size() > QStringLiteral("Error|Failed to create project folder:\n").size() +
                                     300 + 2 + 5); // the system's reason follows
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(entries_in(base.path()), size_t(0));
}

void ProjectDialogsTest::browse_replaces_the_directory()
{
    TempDir base;
    fs::create_directory(base / "first");
    fs::create_directory(base / "second");
    NewProjectDialog dialog(nullptr, q(base / "first"));

    {
        ModalDriver driver;
        // Stands in for the user picking a folder, so that the click on Browse returns.
        driver.choose_file(q(base / "second"));
        dialog.browse_button()->click();
        QVERIFY(driver.done());
        QCOMPARE(driver.seen().at(0).title, QStringLiteral("Select Base Directory"));
    }
    QCOMPARE(dialog.path_edit()->text(), q(base / "second"));
    // No name has been typed yet, so a new directory alone does not produce a preview.
    QCOMPARE(dialog.folder_preview()->text(), QStringLiteral("Project folder: <not set>"));

    dialog.name_edit()->setText("Yard");
    {
        ModalDriver driver;
        driver.choose_file(q(base / "first"));
        dialog.browse_button()->click();
        QVERIFY(driver.done());
    }
    QCOMPARE(dialog.path_edit()->text(), q(base / "first"));
    // The preview follows the new directory at once, without the name being typed again.
    QCOMPARE(dialog.folder_preview()->text(), "Project folder: " + q(base / "first/Yard"));
}

void ProjectDialogsTest::properties_refuse_a_blank_name()
{
    ProjectPropertiesDialog dialog(nullptr, "Harbour", "Old text");
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Project Properties"));
    QCOMPARE(dialog.name_edit()->text(), QStringLiteral("Harbour"));
    QCOMPARE(dialog.description_edit()->toPlainText(), QStringLiteral("Old text"));
    QCOMPARE(dialog.apply_button()->text(), QStringLiteral("Apply"));
    QVERIFY(dialog.apply_button()->isEnabled());

    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.name_edit()->setText("  ");
    QVERIFY(!dialog.apply_button()->isEnabled());
    // click() on a disabled button does nothing, so a blank name cannot be applied this way
    // either.
    dialog.apply_button()->click();
    QCOMPARE(accepted.count(), 0);

    dialog.name_edit()->setText("  Harbour 2 ");
    // The name is required but the description is not: Apply stays enabled and an empty text is
    // returned.
    dialog.description_edit()->clear();
    QVERIFY(dialog.apply_button()->isEnabled());
    dialog.apply_button()->click();
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(dialog.get_project_info().name, QStringLiteral("Harbour 2"));
    QCOMPARE(dialog.get_project_info().description, QString());
}

void ProjectDialogsTest::properties_take_the_case_details_and_only_real_dates()
{
    casemire::CaseProperties given;
    given.case_number = "2026/0417";
    given.agency = "Harbour Police";
    ProjectPropertiesDialog dialog(nullptr, "Harbour", "", given);
    QCOMPARE(dialog.case_number_edit()->text(), QStringLiteral("2026/0417"));
    QCOMPARE(dialog.agency_edit()->text(), QStringLiteral("Harbour Police"));
    QVERIFY(dialog.investigator_edit()->text().isEmpty());

    // Typed key by key, as a user would. setText() would bypass a validator on the field, while
    // typed keys have to pass it.
    QTest::keyClicks(dialog.investigator_edit(), QStringLiteral(" D. Marsh "));
    // The format is right but February has no 30th day, so a check of the pattern alone would let
    // it through.
    QTest::keyClicks(dialog.incident_date_edit(), QStringLiteral("2026-02-30"));
    QVERIFY(!dialog.apply_button()->isEnabled());
    dialog.incident_date_edit()->clear();
    QTest::keyClicks(dialog.incident_date_edit(), QStringLiteral("2026-10-31"));
    QVERIFY(dialog.apply_button()->isEnabled());
    const auto info = dialog.get_project_info();
    QCOMPARE(info.properties.investigator, std::string("D. Marsh"));
    QCOMPARE(info.properties.incident_date, std::string("2026-10-31"));
    // A detail that was given and not edited comes back unchanged, and one that was neither given
    // nor typed, such as the opening date, stays empty and does not block Apply.
    QCOMPARE(info.properties.case_number, std::string("2026/0417"));
    QVERIFY(info.properties.opened_date.empty());
}

QTEST_MAIN(ProjectDialogsTest)
#include "test_project_dialogs.moc"
