/*
 * Builds a modal form from the values passed in, checks it as the user types, and hands the edited
 * text back as one ProjectInfo. The constructor creates the fields and a validate function that
 * runs on each change of the name or of a date, and once at the end. That function alone enables
 * or disables the Apply button, and acceptance looks at the button's state, so the button doubles
 * as the record of validity. Nothing here writes to the case; the caller reads get_project_info
 * after acceptance.
 */
#include "ui/dialogs/project_properties.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace casemire::ui {

namespace {

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Serves both the date check and the reading back, so the text that was judged is the text handed
// out: " 2026-12-14 " counts as "2026-12-14" in both.
std::string trimmed(const QLineEdit *edit)
{
    return edit->text().trimmed().toStdString();
}

} // namespace

ProjectPropertiesDialog::ProjectPropertiesDialog(QWidget *parent, const QString &name,
                                                 const QString &description,
                                                 const CaseProperties &properties)
    : QDialog(parent)
{
    setWindowTitle(tr("Project Properties"));
    setMinimumWidth(500);
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    auto *group = new QGroupBox(tr("Project Information"), this);
    auto *form = new QFormLayout(group);
    name_edit_ = new QLineEdit(name, group);
    name_edit_->setPlaceholderText(tr("Enter project name"));
    form->addRow(tr("Project Name:"), name_edit_);
    description_edit_ = new QTextEdit(group);
    // Formatted text is pasted as plain text, the form in which get_project_info reads it back.
    description_edit_->setAcceptRichText(false);
    description_edit_->setPlainText(description);
    description_edit_->setMaximumHeight(100);
    description_edit_->setPlaceholderText(
        tr("Enter a description for this investigation project..."));
    form->addRow(tr("Description:"), description_edit_);
    layout->addWidget(group);

    // Kept in the case file and shown at the head of its reports.
    auto *case_group = new QGroupBox(tr("Case"), this);
    auto *case_form = new QFormLayout(case_group);
    const auto line = [&](const std::string &value, const QString &placeholder) {
        auto *edit = new QLineEdit(q(value), case_group);
        edit->setPlaceholderText(placeholder);
        return edit;
    };
    case_number_edit_ = line(properties.case_number, tr("Reference of the case"));
    case_form->addRow(tr("Case Number:"), case_number_edit_);
    investigator_edit_ = line(properties.investigator, tr("Name of the investigator"));
    case_form->addRow(tr("Investigator:"), investigator_edit_);
    agency_edit_ = line(properties.agency, tr("Agency or unit"));
    case_form->addRow(tr("Agency:"), agency_edit_);
    incident_date_edit_ = line(properties.incident_date, tr("YYYY-MM-DD"));
    case_form->addRow(tr("Incident Date:"), incident_date_edit_);
    opened_date_edit_ = line(properties.opened_date, tr("YYYY-MM-DD"));
    case_form->addRow(tr("Case Opened:"), opened_date_edit_);
    layout->addWidget(case_group);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    apply_button_ = buttons->button(QDialogButtonBox::Ok);
    // Only the caption changes: the button keeps its accept role, so a click still arrives as
    // accepted below.
    apply_button_->setText(tr("Apply"));
    layout->addWidget(buttons);

    const auto validate = [this] {
        // A date is a real calendar day or nothing: "2026-02-30" would pass into every report.
        bool dates_ok = true;
        // Both dates are checked without an early exit, so two wrong dates are both marked; a
        // field that is right again loses its tooltip and red border.
        for (QLineEdit *edit : {incident_date_edit_, opened_date_edit_}) {
            const bool ok = is_case_date(trimmed(edit));
            edit->setToolTip(ok ? QString() : tr("A date as YYYY-MM-DD, or nothing"));
            edit->setStyleSheet(ok ? QString() : QStringLiteral("border: 1px solid #d32f2f;"));
            dates_ok = dates_ok && ok;
        }
        // A name of nothing but spaces counts as empty, since get_project_info would trim it down
        // to nothing.
        apply_button_->setEnabled(!name_edit_->text().trimmed().isEmpty() && dates_ok);
    };
    connect(name_edit_, &QLineEdit::textChanged, this, validate);
    connect(incident_date_edit_, &QLineEdit::textChanged, this, validate);
    connect(opened_date_edit_, &QLineEdit::textChanged, this, validate);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Never accept a blank name, however the acceptance was triggered.
        if (apply_button_->isEnabled())
            QDialog::accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &ProjectPropertiesDialog::reject);
    // The first run judges the values passed in: with an empty name Apply starts out disabled,
    // before any textChanged has fired.
    validate();
}

ProjectPropertiesDialog::ProjectInfo ProjectPropertiesDialog::get_project_info() const
{
    CaseProperties properties;
    properties.case_number = trimmed(case_number_edit_);
    properties.investigator = trimmed(investigator_edit_);
    properties.agency = trimmed(agency_edit_);
    properties.incident_date = trimmed(incident_date_edit_);
    properties.opened_date = trimmed(opened_date_edit_);
    return {name_edit_->text().trimmed(), description_edit_->toPlainText().trimmed(), properties};
}

} // namespace casemire::ui
