#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "disclosure/case_history.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace casemire::ui {

// What a disclosure package holds and where it goes: the clips and stills the case log records
// (each ticked or not; one whose file is gone cannot be chosen), whether the original videos are
// copied (they are always listed with their hashes), whether one archive file is made too, and
// the folder the package's own folder is made in.
class DisclosurePackageDialog : public QDialog
{
    Q_OBJECT

public:
    struct Candidate
    {
        disclosure::ExportEntry entry;
        bool present = false; // the file is where the case log says
    };

    DisclosurePackageDialog(QWidget *parent, std::vector<Candidate> candidates, int original_count,
                            std::int64_t original_bytes, const QString &parent_folder,
                            const QString &folder_name);

    // The record numbers of the exports ticked.
    std::vector<std::int64_t> chosen_exports() const;
    bool include_originals() const;
    bool make_archive() const;
    // The package's folder: the parent folder chosen and the package's name.
    QString package_folder() const;

    QListWidget *exports_list() const { return list_; }
    QCheckBox *originals_box() const { return originals_; }
    QCheckBox *archive_box() const { return archive_; }
    QLineEdit *folder_edit() const { return folder_; }
    QPushButton *make_button() const { return make_; }

private:
    void _choose_folder();
    void _update();

    std::vector<Candidate> candidates_;
    QString folder_name_;
    QListWidget *list_ = nullptr;
    QCheckBox *originals_ = nullptr;
    QCheckBox *archive_ = nullptr;
    QLineEdit *folder_ = nullptr;
    QLabel *target_ = nullptr;
    QPushButton *make_ = nullptr;
};

} // namespace casemire::ui
