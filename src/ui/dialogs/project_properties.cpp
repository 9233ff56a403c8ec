/*
 * Fills a small form with the case's present name and description and hands back the edited,
 * trimmed values. The enabled state of the Apply button records whether the name is acceptable:
 * each change of the name sets it, and acceptance reads it.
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

ProjectPropertiesDialog::ProjectPropertiesDialog(QWidget *parent, const QString &name,
                                                 const QString &description)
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
    // Pasted text loses its formatting, in keeping with the plain text that get_project_info
    // returns.
    description_edit_->setAcceptRichText(false);
    description_edit_->setPlainText(description);
    description_edit_->setMaximumHeight(100);
    description_edit_->setPlaceholderText(
        tr("Enter a description for this investigation project..."));
    form->addRow(tr("Description:"), description_edit_);
    layout->addWidget(group);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    apply_button_ = buttons->button(QDialogButtonBox::Ok);
    apply_button_->setText(tr("Apply"));
    layout->addWidget(buttons);

    // A name made of blanks only trims to nothing and disables the button.
    const auto validate = [this] {
        apply_button_->setEnabled(!name_edit_->text().trimmed().isEmpty());
    };
    connect(name_edit_, &QLineEdit::textChanged, this, validate);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Never accept a blank name, however the acceptance was triggered.
        if (apply_button_->isEnabled())
            QDialog::accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &ProjectPropertiesDialog::reject);
    // The name was put in before the connection existed, so the button's state has to be worked
    // out once here. An empty initial name opens the dialog with Apply disabled.
    validate();
}

ProjectPropertiesDialog::ProjectInfo ProjectPropertiesDialog::get_project_info() const
{
    return {name_edit_->text().trimmed(), description_edit_->toPlainText().trimmed()};
}

} // namespace casemire::ui
