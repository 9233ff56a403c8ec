/*
 * Shows an integrity report as an HTML page, takes a typed log head for comparison and writes the
 * report to disk. The window works on its own copy of the report, and an answered comparison is
 * added to that copy, so the page shown and the file saved come from the same data. The comparison
 * is not made here: a typed head goes out through head_comparison_requested, and the receiver
 * answers by calling show_head_check. Saving goes from the button through the file dialog to
 * save_to, which picks the format by the file's name.
 */
#include "ui/dialogs/integrity_report.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "core/atomic_file.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    // Fetched at the first call and then kept, so no logger is looked up while the program's
    // static objects are still being set up.
    static auto l = logging::get_logger("ui.integrity_report");
    return l;
}

bool is_html_name(const QString &path)
{
    // Only the part after the last full stop counts, in any case: "report.v2.HTML" gives "html"
    // and is taken as HTML.
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("html") || suffix == QLatin1String("htm");
}

// A file name made of the case's name: no separators or characters that file systems refuse.
QString file_stem(const QString &case_name)
{
    QString stem;
    // Replacement comes before trimming: "A/B: 2" becomes "A_B_ 2", and a tab at the end becomes
    // an underscore that stays, while plain blanks at the ends go.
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
    headline_->setWordWrap(true);
    layout->addWidget(headline_);

    view_ = new QTextBrowser(this);
    // A click on a link must not make the browser load another page in place of the report.
    view_->setOpenLinks(false);
    // The report is a page of its own, dark text on white as it prints and as it is saved: in the
    // dark theme the browser would otherwise draw light text, and the labels on the table's light
    // header cells could not be read.
    QPalette page = view_->palette();
    page.setColor(QPalette::Base, Qt::white);
    page.setColor(QPalette::Text, Qt::black);
    view_->setPalette(page);
    view_->setStyleSheet(QStringLiteral("QTextBrowser { background: white; color: black; }"));
    layout->addWidget(view_, 1);

    // A head written down at an earlier verification (or kept by someone else) is what a third
    // party checks the log against.
    auto *compare_row = new QHBoxLayout;
    auto *compare_label = new QLabel(tr("Compare with a head written down earlier:"), this);
    head_edit_ = new QLineEdit(this);
    head_edit_->setObjectName(QStringLiteral("head_edit"));
    head_edit_->setPlaceholderText(tr("record 57, SHA-256 3f2a..."));
    compare_label->setBuddy(head_edit_);
    compare_button_ = new QPushButton(tr("Co&mpare"), this);
    compare_row->addWidget(compare_label);
    compare_row->addWidget(head_edit_, 1);
    compare_row->addWidget(compare_button_);
    layout->addLayout(compare_row);
    head_result_ = new QLabel(this);
    head_result_->setObjectName(QStringLiteral("head_result"));
    head_result_->setWordWrap(true);
    head_result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(head_result_);
    connect(compare_button_, &QPushButton::clicked, this, &IntegrityReportDialog::_compare);
    // Enter in the field compares; it must not reach the dialog, whose default button closes it.
    compare_button_->setAutoDefault(false);
    // The filter sees the field's key presses before the field does, which lets eventFilter take
    // Enter away from it.
    head_edit_->installEventFilter(this);

    saved_label_ = new QLabel(this);
    saved_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(saved_label_);

    auto *buttons = new QDialogButtonBox(this);
    save_button_ = buttons->addButton(tr("&Save Report..."), QDialogButtonBox::ActionRole);
    // The standard Close button has the reject role, so a click on it arrives as the button box's
    // rejected signal, connected below.
    close_button_ = buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    connect(save_button_, &QPushButton::clicked, this, &IntegrityReportDialog::save_report);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    close_button_->setDefault(true);
    _show_report();
}

void IntegrityReportDialog::_show_report()
{
    const bool clear = report_.all_clear();
    // The label renders rich text, so the summary is escaped before it goes in. All three values
    // are passed in one arg call: a "%1" inside the summary is then left as it stands and not
    // filled in.
    headline_->setText(QStringLiteral("<b style=\"color:%1\">%2</b><br>%3")
                           .arg(clear ? QStringLiteral("#1a7f37") : QStringLiteral("#c62828"),
                                clear ? tr("Everything is as recorded.") : tr("Differences found."),
                                QString::fromStdString(report_.summary()).toHtmlEscaped()));
    view_->setHtml(QString::fromStdString(report_.to_html()));
}

bool IntegrityReportDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == head_edit_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            _compare();
            // Returning true ends the event here; passed on, the key press would reach the
            // dialog's default button.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void IntegrityReportDialog::_compare()
{
    const std::optional<CustodyHead> head =
        CustodyHead::parse_text(head_edit_->text().toStdString());
    // Text that cannot be read as a head only brings up the hint: no signal goes out and the
    // report stays as it is.
    if (!head) {
        head_result_->setText(tr("Type the record number and the 64-digit SHA-256 of the head as "
                                 "the report gave them, for example: record 57, SHA-256 3f2a..."));
        return;
    }
    // Set before the signal goes out. A directly connected receiver may call show_head_check
    // before emit returns, and this line would then overwrite its result.
    head_result_->setText(tr("Comparing with record %1...").arg(head->records));
    emit head_comparison_requested(*head);
}

void IntegrityReportDialog::show_head_check(const HeadCheck &check)
{
    // Added before _show_report runs, so the headline, the page and any later save include the
    // check. Each further comparison adds another one.
    report_.add_head_check(check);
    head_result_->setText(check.matches
                              ? tr("The log holds this head unchanged: %1.")
                                    .arg(QString::fromStdString(check.describe()))
                              : tr("DIFFERENT: %1").arg(QString::fromStdString(check.problem)));
    _show_report();
}

bool IntegrityReportDialog::save_to(const QString &path, QString *error) const
{
    const std::string content = is_html_name(path) ? report_.to_html() : report_.to_text();
    const std::string failure = write_file_atomically(path.toStdString(), content);
    // An empty string from the writer means success; anything else is the reason, which goes to
    // the log and, if the caller asked for it, to error.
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
    // "case_v1.2" has the suffix "2", which is neither kind, so it becomes "case_v1.2.html", or
    // "case_v1.2.txt" with the text filter chosen. The ending must be settled before save_to,
    // which picks the format by it.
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
