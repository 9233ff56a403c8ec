#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace casemire::ui {

// Asks for a case name, a description and a base directory, and creates the case's own folder
// below the base directory. It writes no project file: the main window does that with the values
// of `get_project_info` once the dialog is accepted.
class NewProjectDialog : public QDialog
{
    Q_OBJECT

public:
    struct ProjectInfo
    {
        QString name;        // trimmed, as typed otherwise
        QString description; // trimmed plain text
        QString file_path;   // <base>/<safe name>/<safe name>.vtvproj
    };

    // Where a case of a given name goes below a base directory.
    struct Location
    {
        QString safe_name;
        QString folder;
        QString file;
    };

    // An empty `default_directory` starts in the user's home directory.
    NewProjectDialog(QWidget *parent, const QString &default_directory);

    ProjectInfo get_project_info() const;

    // The folder this dialog created on acceptance; empty when it reused an existing folder (or
    // was not accepted). The window removes it again, when empty, if writing the file fails.
    const QString &created_folder() const { return created_folder_; }

    // The case name made safe for a file name: the characters < > : " / \ | ? * (and control
    // characters) become underscores, leading and trailing full stops and blanks go, and
    // "Untitled" stands in for nothing.
    static QString safe_name(const QString &name);
    static Location project_location(const QString &base_directory, const QString &name);

    // The form's widgets, for tests that fill it in.
    QLineEdit *name_edit() const { return name_edit_; }
    QTextEdit *description_edit() const { return description_edit_; }
    QLineEdit *path_edit() const { return path_edit_; }
    QPushButton *browse_button() const { return browse_button_; }
    QPushButton *create_button() const { return create_button_; }
    QLabel *folder_preview() const { return folder_preview_; }
    QLabel *file_preview() const { return file_preview_; }

signals:
    void project_created(const QString &name, const QString &description, const QString &file_path);

public slots:
    // Resolves clashes with what already exists and creates the folder; stays open on any problem.
    void accept() override;

private:
    void _validate();
    void _browse();
    void _set_preview(const Location *location);

    QString default_directory_;
    QString created_folder_;
    QLineEdit *name_edit_ = nullptr;
    QTextEdit *description_edit_ = nullptr;
    QLineEdit *path_edit_ = nullptr;
    QPushButton *browse_button_ = nullptr;
    QPushButton *create_button_ = nullptr;
    QLabel *folder_preview_ = nullptr;
    QLabel *file_preview_ = nullptr;
};

} // namespace casemire::ui
