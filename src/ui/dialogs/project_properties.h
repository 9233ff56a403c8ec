#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;
class QTextEdit;

namespace casemire::ui {

// Edits the name and description of the open case. Renaming changes neither the case's folder nor
// its file name.
class ProjectPropertiesDialog : public QDialog
{
    Q_OBJECT

public:
    struct ProjectInfo
    {
        QString name;        // trimmed
        QString description; // trimmed plain text
    };

    ProjectPropertiesDialog(QWidget *parent, const QString &name, const QString &description);

    ProjectInfo get_project_info() const;

    QLineEdit *name_edit() const { return name_edit_; }
    QTextEdit *description_edit() const { return description_edit_; }
    QPushButton *apply_button() const { return apply_button_; }

private:
    QLineEdit *name_edit_ = nullptr;
    QTextEdit *description_edit_ = nullptr;
    QPushButton *apply_button_ = nullptr;
};

} // namespace casemire::ui
