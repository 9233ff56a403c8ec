#include "ui/dialogs/integrity_report.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPalette>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "core/atomic_file.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    static auto l = logging::get_logger("ui.integrity_report");
    return l;
}

bool is_html_name(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("html") || suffix == QLatin1String("htm");
}

// A file name made of the case's name: no separators or characters that file systems refuse.
QString file_stem(const QString &case_name)
{
    QString stem;
    for (const QChar c : case_name)
        stem += QStringLiteral("/\\:*?\"<>|").contains(c) || c.unicode() < 0x20 ? QChar('_') : c;
    stem = stem.trimmed();
    return (stem.isEmpty() ? QStringLiteral("Case") : stem) + QStringLiteral(" integrity report");
}

} // namespace

IntegrityReportDialog::IntegrityReportDialog(const IntegrityReport &report, QWidget *parent,
                                             const QString &save_directory)
    : QDialog(parent)
    , report_(report)
    , save_directory_(save_directory)
{
    setWindowTitle(tr("Case Integrity Report"));
    resize(1000, 640);

    auto *layout = new QVBoxLayout(this);
    headline_ = new QLabel(this);
    headline_->setTextFormat(Qt::RichText);
    const bool clear = report_.all_clear();
    headline_->setText(QStringLiteral("<b style=\"color:%1\">%2</b><br>%3")
                           .arg(clear ? QStringLiteral("#1a7f37") : QStringLiteral("#c62828"),
                                clear ? tr("Everything is as recorded.") : tr("Differences found."),
                                QString::fromStdString(report_.summary()).toHtmlEscaped()));
    headline_->setWordWrap(true);
    layout->addWidget(headline_);

    view_ = new QTextBrowser(this);
    view_->setOpenLinks(false);
    // The report is a page of its own, dark text on white as it prints and as it is saved: in the
    // dark theme the browser would otherwise draw light text, and the labels on the table's light
    // header cells could not be read.
    QPalette page = view_->palette();
    page.setColor(QPalette::Base, Qt::white);
    page.setColor(QPalette::Text, Qt::black);
    view_->setPalette(page);
    view_->setStyleSheet(QStringLiteral("QTextBrowser { background: white; color: black; }"));
    view_->setHtml(QString::fromStdString(report_.to_html()));
    layout->addWidget(view_, 1);

    saved_label_ = new QLabel(this);
    saved_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(saved_label_);

    auto *buttons = new QDialogButtonBox(this);
    save_button_ = buttons->addButton(tr("&Save Report..."), QDialogButtonBox::ActionRole);
    close_button_ = buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    connect(save_button_, &QPushButton::clicked, this, &IntegrityReportDialog::save_report);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    close_button_->setDefault(true);
}

bool IntegrityReportDialog::save_to(const QString &path, QString *error) const
{
    const std::string content = is_html_name(path) ? report_.to_html() : report_.to_text();
    const std::string failure = write_file_atomically(path.toStdString(), content);
    if (failure.empty())
        return true;
    logger()->error("Could not save the integrity report to {}: {}", path.toStdString(), failure);
    if (error)
        *error = QString::fromStdString(failure);
    return false;
}

void IntegrityReportDialog::save_report()
{
    const QString directory = save_directory_.isEmpty() ? QDir::homePath() : save_directory_;
    QFileDialog dialog(this, tr("Save Integrity Report"), directory,
                       tr(HTML_FILTER) + QStringLiteral(";;") + tr(TEXT_FILTER));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.selectFile(file_stem(QString::fromStdString(report_.case_name)) +
                      QStringLiteral(".html"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty())
        return;
    // A name typed without a known extension takes the one of the chosen kind.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("txt") && !is_html_name(path))
        path += dialog.selectedNameFilter() == tr(TEXT_FILTER) ? QStringLiteral(".txt")
                                                               : QStringLiteral(".html");

    QString error;
    if (!save_to(path, &error)) {
        QMessageBox::critical(this, tr("Error"), tr("Could not save the report:\n%1").arg(error));
        return;
    }
    saved_label_->setText(tr("Saved: %1").arg(path));
}

} // namespace casemire::ui
