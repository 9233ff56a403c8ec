#pragma once

#include <QDialog>
#include <QString>

#include "core/case_properties.h"

class QLineEdit;
class QPushButton;
class QTextEdit;

namespace casemire::ui {

// Edits the name, description and case properties (number, investigator, agency, dates) of the
// open case. Renaming changes neither the case's folder nor its file name.
class ProjectPropertiesDialog : public QDialog
{
    Q_OBJECT

public:
    struct ProjectInfo
    {
        QString name;              // trimmed
        QString description;       // trimmed plain text
        CaseProperties properties; // each trimmed
    };

    ProjectPropertiesDialog(QWidget *parent, const QString &name, const QString &description,
                            const CaseProperties &properties = {});

    ProjectInfo get_project_info() const;

    QLineEdit *name_edit() const { return name_edit_; }
    QTextEdit *description_edit() const { return description_edit_; }
    QLineEdit *case_number_edit() const { return case_number_edit_; }
    QLineEdit *investigator_edit() const { return investigator_edit_; }
    QLineEdit *agency_edit() const { return agency_edit_; }
    QLineEdit *incident_date_edit() const { return incident_date_edit_; }
    QLineEdit *opened_date_edit() const { return opened_date_edit_; }
    QPushButton *apply_button() const { return apply_button_; }

private:
    QLineEdit *name_edit_ = nullptr;
    QTextEdit *description_edit_ = nullptr;
    QLineEdit *case_number_edit_ = nullptr;
    QLineEdit *investigator_edit_ = nullptr;
    QLineEdit *agency_edit_ = nullptr;
    QLineEdit *incident_date_edit_ = nullptr;
    QLineEdit *opened_date_edit_ = nullptr;
    QPushButton *apply_button_ = nullptr;
};

} // namespace casemire::ui
