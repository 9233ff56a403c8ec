/*
 * Asks what a disclosure package should hold and where it goes; the dialog only collects the
 * answers and writes no file itself. The constructor turns the candidates into list rows that
 * carry their log record numbers, ticked where the file is present. An edit of the folder, typed
 * or browsed, runs _update, which shows the resulting path and enables the accept button. Once the
 * dialog is accepted the caller reads chosen_exports, include_originals, make_archive and
 * package_folder, which take their answers straight from the widgets.
 */
#include "ui/dialogs/disclosure_package.h"

#include <filesystem>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace casemire::ui {

namespace {

// Holds the record number on a row, so that the selection can be read back from the list without
// matching texts or positions.
constexpr int SEQ_ROLE = Qt::UserRole + 1;

// A negative count stands for a size that was not recorded; zero is a real size and is formatted
// as such.
QString size_text(std::int64_t bytes)
{
    if (bytes < 0)
        return QObject::tr("size not recorded");
    return QLocale().formattedDataSize(bytes);
}

} // namespace

DisclosurePackageDialog::DisclosurePackageDialog(QWidget *parent, std::vector<Candidate> candidates,
                                                 int original_count, std::int64_t original_bytes,
                                                 const QString &parent_folder,
                                                 const QString &folder_name)
    : QDialog(parent)
    , candidates_(std::move(candidates))
    , folder_name_(folder_name)
{
    setObjectName(QStringLiteral("disclosure_package_dialog"));
    setWindowTitle(tr("Export Disclosure Package"));
    auto *layout = new QVBoxLayout(this);

    auto *intro = new QLabel(
        tr("The package holds the case report, the case file and its case log, the clips, "
           "stills, redacted copies and mosaics ticked below with their sidecars and redaction "
           "logs, and a manifest of every file with its SHA-256, signed with your examiner key. "
           "The original videos are always listed with their hashes; they are copied only when "
           "asked."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    layout->addWidget(new QLabel(tr("Clips, stills, redacted copies and mosaics:"), this));
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("disclosure_exports"));
    // Walks the member and not the parameter, which was moved from in the initialiser list.
    for (const Candidate &c : candidates_) {
        using Kind = disclosure::ExportEntry::Kind;
        // The row shows the bare file name, "a.mp4" for "exports/a.mp4"; the tooltip below keeps
        // the whole path to tell namesakes apart.
        const QString name =
            QString::fromStdString(std::filesystem::path(c.entry.path).filename().string());
        // The last branch takes whatever is not one of the three kinds tested, so a new kind needs
        // its own branch here or it is labelled a mosaic.
        const QString form = c.entry.kind == Kind::Clip       ? tr("Clip: %1 (%2)")
                             : c.entry.kind == Kind::Still    ? tr("Still: %1 (%2)")
                             : c.entry.kind == Kind::Redacted ? tr("Redacted copy: %1 (%2)")
                                                              : tr("Mosaic: %1 (%2)");
        // Both values go into one arg call, which fills the two places in a single pass; chained
        // calls would put the size into a file name that itself contains "%2".
        QString text = form.arg(name, size_text(c.entry.size));
        auto *item = new QListWidgetItem(list_);
        item->setData(SEQ_ROLE, static_cast<qlonglong>(c.entry.record.seq));
        item->setToolTip(QString::fromStdString(c.entry.path));
        if (c.present) {
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Checked);
        } else {
            // A file that is gone cannot be handed out; it stays listed in the report.
            text += tr(" - missing, cannot be included");
            // Without ItemIsEnabled the row is greyed and its box cannot be clicked; tick_all and
            // chosen_exports test that same flag to pass it over.
            item->setFlags(Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
        item->setText(text);
    }
    if (candidates_.empty()) {
        auto *none = new QListWidgetItem(
            tr("The case log records no exported clip, still, redacted copy or mosaic."), list_);
        // With no flags this notice is passed over like a missing file; it carries no record
        // number.
        none->setFlags(Qt::NoItemFlags);
    }
    layout->addWidget(list_, 1);
    auto *select = new QHBoxLayout;
    auto *all = new QPushButton(tr("Select All"), this);
    auto *none = new QPushButton(tr("Select None"), this);
    select->addWidget(all);
    select->addWidget(none);
    select->addStretch(1);
    layout->addLayout(select);
    // Rows that are not enabled keep their state, so "Select All" cannot tick a file that is gone.
    const auto tick_all = [this](Qt::CheckState state) {
        for (int i = 0; i < list_->count(); ++i)
            if (QListWidgetItem *item = list_->item(i); item->flags() & Qt::ItemIsEnabled)
                item->setCheckState(state);
    };
    connect(all, &QPushButton::clicked, this, [tick_all] { tick_all(Qt::Checked); });
    connect(none, &QPushButton::clicked, this, [tick_all] { tick_all(Qt::Unchecked); });

    originals_ = new QCheckBox(tr("Copy the original videos into the package (%1 files, %2)")
                                   .arg(original_count)
                                   .arg(size_text(original_bytes)),
                               this);
    originals_->setObjectName(QStringLiteral("disclosure_originals"));
    layout->addWidget(originals_);
    archive_ = new QCheckBox(tr("Also make one archive file of the package (ZIP)"), this);
    archive_->setObjectName(QStringLiteral("disclosure_archive"));
    layout->addWidget(archive_);

    layout->addWidget(new QLabel(tr("Make the package in:"), this));
    auto *where = new QHBoxLayout;
    folder_ = new QLineEdit(parent_folder, this);
    folder_->setObjectName(QStringLiteral("disclosure_folder"));
    auto *browse = new QPushButton(tr("Browse..."), this);
    where->addWidget(folder_, 1);
    where->addWidget(browse);
    layout->addLayout(where);
    target_ = new QLabel(this);
    target_->setObjectName(QStringLiteral("disclosure_target"));
    target_->setWordWrap(true);
    target_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(target_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    make_ = buttons->addButton(tr("Make Package"), QDialogButtonBox::AcceptRole);
    make_->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(browse, &QPushButton::clicked, this, &DisclosurePackageDialog::_choose_folder);
    connect(folder_, &QLineEdit::textChanged, this, &DisclosurePackageDialog::_update);
    resize(700, 520);
    // The folder text was set before textChanged was connected, so the first path and button state
    // must be worked out by hand.
    _update();
}

// A cancelled folder dialog returns an empty string and leaves the typed folder alone; a chosen
// one reaches _update through textChanged.
void DisclosurePackageDialog::_choose_folder()
{
    const QString chosen = QFileDialog::getExistingDirectory(
        this, tr("Folder for the Disclosure Package"), folder_->text());
    if (!chosen.isEmpty())
        folder_->setText(chosen);
}

// Blank text counts as no folder: "   " trims to nothing, the prompt replaces the path and the
// package cannot be made.
void DisclosurePackageDialog::_update()
{
    const bool has_folder = !folder_->text().trimmed().isEmpty();
    target_->setText(has_folder ? tr("The package's folder: %1").arg(package_folder())
                                : tr("Choose a folder."));
    make_->setEnabled(has_folder);
}

// Returns numbers in list order. With rows 4 (ticked), 7 (missing) and 9 (unticked), the result is
// just 4; an empty result is possible and does not stop the dialog from being accepted.
std::vector<std::int64_t> DisclosurePackageDialog::chosen_exports() const
{
    std::vector<std::int64_t> seqs;
    for (int i = 0; i < list_->count(); ++i) {
        const QListWidgetItem *item = list_->item(i);
        if ((item->flags() & Qt::ItemIsEnabled) && item->checkState() == Qt::Checked)
            seqs.push_back(item->data(SEQ_ROLE).toLongLong());
    }
    return seqs;
}

bool DisclosurePackageDialog::include_originals() const
{
    return originals_->isChecked();
}

bool DisclosurePackageDialog::make_archive() const
{
    return archive_->isChecked();
}

// Trims as _update does, so the path shown and the path handed to the caller agree: " /out " and
// "pkg" give "/out/pkg".
QString DisclosurePackageDialog::package_folder() const
{
    return QDir(folder_->text().trimmed()).filePath(folder_name_);
}

} // namespace casemire::ui
