/*
 * Lets the user name a case and pick its base directory, then settles the case's folder on disk. A
 * change in either line edit runs _validate, which sets the create button and redraws the two
 * previews. The paths come from project_location wherever they are needed, so the preview, the
 * folder created and the path sent with project_created agree as long as the edits do not change.
 * accept checks the form again, deals with whatever already has the folder's name, creates the
 * folder if nothing does, and emits the signal before it closes the dialog.
 */
#include "ui/dialogs/new_project.h"

#include <filesystem>
#include <system_error>

#include <QDate>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/project.h"
#include "utils/logging.h"

namespace casemire::ui {
namespace fs = std::filesystem;

namespace {

// The logger is fetched on the first call and kept for later ones, so nothing is looked up during
// static initialisation.
auto logger()
{
    static auto l = logging::get_logger("ui.dialogs.new_project");
    return l;
}

// Goes through UTF-16 because a path built from a narrow string is read in the local code page on
// Windows, which would garble names outside it.
fs::path to_path(const QString &text)
{
    return fs::path(text.toStdU16String());
}

// Stands in both previews until there is a location to show, and again when _set_preview gets a
// null pointer.
const QString NOT_SET = QStringLiteral("<not set>");

} // namespace

NewProjectDialog::NewProjectDialog(QWidget *parent, const QString &default_directory)
    : QDialog(parent)
    , default_directory_(default_directory.isEmpty() ? QDir::homePath() : default_directory)
{
    setWindowTitle(tr("New Project"));
    setMinimumWidth(500);
    setModal(true);

    auto *layout = new QVBoxLayout(this);

    auto *info_group = new QGroupBox(tr("Project Information"), this);
    auto *info_form = new QFormLayout(info_group);
    name_edit_ = new QLineEdit(info_group);
    name_edit_->setPlaceholderText(
        tr("Enter project name (e.g., Case #%1-001)").arg(QDate::currentDate().year()));
    info_form->addRow(tr("Project Name:"), name_edit_);
    description_edit_ = new QTextEdit(info_group);
    description_edit_->setAcceptRichText(false);
    description_edit_->setMaximumHeight(100);
    description_edit_->setPlaceholderText(
        tr("Enter a description for this investigation project..."));
    info_form->addRow(tr("Description:"), description_edit_);
    layout->addWidget(info_group);

    auto *dir_group = new QGroupBox(tr("Base Directory"), this);
    auto *dir_layout = new QVBoxLayout(dir_group);
    auto *help = new QLabel(
        tr("A new project folder will be created inside the base directory, named after the "
           "project."),
        dir_group);
    help->setWordWrap(true);
    help->setStyleSheet(QStringLiteral("color: #888;"));
    dir_layout->addWidget(help);
    auto *path_row = new QHBoxLayout;
    path_edit_ = new QLineEdit(dir_group);
    path_edit_->setReadOnly(true);
    path_edit_->setPlaceholderText(tr("Select base directory..."));
    path_row->addWidget(path_edit_, 1);
    browse_button_ = new QPushButton(tr("Browse..."), dir_group);
    // Push buttons in a dialog are auto-default unless told otherwise. Without this line, Enter in
    // the name field could open the folder chooser instead of pressing the create button.
    browse_button_->setAutoDefault(false);
    path_row->addWidget(browse_button_);
    dir_layout->addLayout(path_row);
    const QString preview_style = QStringLiteral("color: #888; font-style: italic;");
    folder_preview_ = new QLabel(tr("Project folder: %1").arg(NOT_SET), dir_group);
    file_preview_ = new QLabel(tr("Project file: %1").arg(NOT_SET), dir_group);
    for (QLabel *preview : {folder_preview_, file_preview_}) {
        preview->setWordWrap(true);
        preview->setStyleSheet(preview_style);
        preview->setTextInteractionFlags(Qt::TextSelectableByMouse);
        dir_layout->addWidget(preview);
    }
    layout->addWidget(dir_group);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    create_button_ = buttons->button(QDialogButtonBox::Ok);
    create_button_->setText(tr("Create Project"));
    create_button_->setEnabled(false);
    layout->addWidget(buttons);

    // accept is virtual, so the button box reaches the override below and its folder checks, not
    // QDialog's plain closing.
    connect(buttons, &QDialogButtonBox::accepted, this, &NewProjectDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &NewProjectDialog::reject);
    connect(browse_button_, &QPushButton::clicked, this, &NewProjectDialog::_browse);
    connect(name_edit_, &QLineEdit::textChanged, this, &NewProjectDialog::_validate);
    connect(path_edit_, &QLineEdit::textChanged, this, &NewProjectDialog::_validate);

    // Must come after the connections and after the button and previews exist, because the change
    // of text runs _validate. The name is still empty then, so the button stays disabled and the
    // previews keep their first text.
    path_edit_->setText(default_directory_);
    name_edit_->setFocus();
}

// Example: " Case 12: A/B. " is trimmed to "Case 12: A/B.", becomes "Case 12_ A_B." in the
// replacement loop and ends as "Case 12_ A_B". Different names can give the same result, which is
// why accept has to deal with existing folders.
QString NewProjectDialog::safe_name(const QString &name)
{
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    QString safe = name.trimmed();
    for (QChar &c : safe) {
        if (forbidden.contains(c) || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    // Full stops and blanks are stripped together, so mixed runs such as ". ." go as well. A name
    // like ".." comes out empty and turns into "Untitled", so it cannot lead out of the base
    // directory.
    const auto strippable = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char(' '); };
    qsizetype begin = 0;
    qsizetype end = safe.size();
    while (begin < end && strippable(safe.at(begin)))
        ++begin;
    while (end > begin && strippable(safe.at(end - 1)))
        --end;
    safe = safe.mid(begin, end - begin);
    return safe.isEmpty() ? QStringLiteral("Untitled") : safe;
}

// Works on strings only and does not touch the disk. With the base "/cases" and the name "A/B" the
// folder is "/cases/A_B", and the file inside it is "A_B" plus the project extension.
// QDir::filePath would return an absolute name unchanged, but safe_name leaves no slash or colon
// that could make one.
NewProjectDialog::Location NewProjectDialog::project_location(const QString &base_directory,
                                                              const QString &name)
{
    Location location;
    location.safe_name = safe_name(name);
    location.folder = QDir(base_directory).filePath(location.safe_name);
    location.file =
        QDir(location.folder).filePath(location.safe_name + QString::fromUtf8(PROJECT_EXTENSION));
    return location;
}

// Reads the widgets anew on each call. The name is returned as typed apart from trimming; only the
// file path uses the safe form.
NewProjectDialog::ProjectInfo NewProjectDialog::get_project_info() const
{
    const QString base = path_edit_->text().trimmed();
    return {name_edit_->text().trimmed(), description_edit_->toPlainText().trimmed(),
            project_location(base, name_edit_->text()).file};
}

// A null `location` resets both lines to the placeholder.
void NewProjectDialog::_set_preview(const Location *location)
{
    folder_preview_->setText(tr("Project folder: %1").arg(location ? location->folder : NOT_SET));
    file_preview_->setText(tr("Project file: %1").arg(location ? location->file : NOT_SET));
    // Long paths wrap onto more lines; a shown dialog does not grow for wrapped labels by itself.
    if (isVisible() && layout()) {
        // The layout has to take in the new label texts before it is asked for a height. The
        // dialog only grows here: if 420 pixels are needed and it has 380, it becomes 420 high,
        // but a shorter path later does not shrink it.
        layout()->activate();
        const int needed = layout()->totalHeightForWidth(width());
        if (needed > height())
            resize(width(), needed);
    }
}

// Looks at both fields whichever of them changed, and asks the disk about the base directory each
// time, so the result holds only for the moment of the call.
void NewProjectDialog::_validate()
{
    const QString name = name_edit_->text().trimmed();
    const QString base = path_edit_->text().trimmed();
    const bool valid = !name.isEmpty() && !base.isEmpty() && QFileInfo(base).isDir();
    create_button_->setEnabled(valid);
    // An invalid form keeps the last preview, so the user still sees where the case would go.
    if (valid) {
        const Location location = project_location(base, name);
        _set_preview(&location);
    }
}

void NewProjectDialog::_browse()
{
    const QString current = path_edit_->text().trimmed();
    const QString chosen = QFileDialog::getExistingDirectory(
        this, tr("Select Base Directory"), current.isEmpty() ? default_directory_ : current,
        QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // Cancelling the chooser gives an empty string and leaves the form as it was.
    if (chosen.isEmpty())
        return;
    path_edit_->setText(chosen);
    // With a blank name _validate keeps the old preview, which could still show a folder below the
    // former base directory, so it is reset here.
    if (name_edit_->text().trimmed().isEmpty()) {
        _set_preview(nullptr);
    } else {
        const Location location = project_location(chosen, name_edit_->text());
        _set_preview(&location);
    }
}

void NewProjectDialog::accept()
{
    // The base directory may have vanished since the last edit, and accept can also be called
    // without the button. The check is therefore repeated, and its result is read from the
    // button's state.
    _validate();
    if (!create_button_->isEnabled())
        return;

    const Location location = project_location(path_edit_->text().trimmed(), name_edit_->text());
    const fs::path folder = to_path(location.folder);
    std::error_code ec;
    // symlink_status: a dangling link still occupies the name and must not be created over.
    const bool occupied = fs::exists(fs::symlink_status(folder, ec));
    // Cleared before the branches, so that reusing a folder or returning early below leaves it
    // empty.
    created_folder_.clear();

    if (occupied) {
        // is_directory follows links while symlink_status does not. A link to a directory
        // therefore counts as an existing folder, and a dangling link is refused like a file.
        if (!fs::is_directory(folder, ec)) {
            QMessageBox::critical(this, tr("Invalid Location"),
                                  tr("A file already exists at:\n%1\n\nCannot create a project "
                                     "folder with this name.")
                                      .arg(location.folder));
            return;
        }
        // "No" is the default button, and any answer but "Yes" returns to the form with nothing
        // changed.
        if (QMessageBox::question(this, tr("Folder Exists"),
                                  tr("A folder already exists at:\n%1\n\nDo you want to use the "
                                     "existing folder?")
                                      .arg(location.folder),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return;
        // Asked only once the folder may be reused. Agreeing deletes nothing here; the old file
        // stays until the new one is written.
        if (fs::exists(fs::symlink_status(to_path(location.file), ec)) &&
            QMessageBox::question(this, tr("File Exists"),
                                  tr("A project file already exists at:\n%1\n\nDo you want to "
                                     "overwrite it?")
                                      .arg(location.file),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return;
    } else {
        // One level only: the base directory exists, and a vanished one is an error to report.
        if (!fs::create_directory(folder, ec) || ec) {
            // create_directory returns false without an error when a folder of that name has
            // appeared since the check above. `ec` is empty then, and the fixed text is shown.
            const QString error =
                ec ? QString::fromStdString(ec.message()) : tr("The folder could not be created.");
            logger()->warn("Failed to create project folder {}: {}", location.folder.toStdString(),
                           error.toStdString());
            // Both values go into one arg call, so a "%2" inside the folder's path is not taken
            // for a placeholder.
            QMessageBox::critical(
                this, tr("Error"),
                tr("Failed to create project folder:\n%1\n\n%2").arg(location.folder, error));
            return;
        }
        // Set only after a successful creation, so a folder the user already had is not taken for
        // one that may be removed again.
        created_folder_ = location.folder;
    }

    // The folder exists by now. Slots connected directly to the signal run before the dialog
    // closes.
    const ProjectInfo info = get_project_info();
    emit project_created(info.name, info.description, info.file_path);
    QDialog::accept();
}

} // namespace casemire::ui
