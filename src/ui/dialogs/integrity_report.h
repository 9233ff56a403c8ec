#pragma once

#include <QDialog>
#include <QString>

#include "core/case_integrity.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextBrowser;

namespace casemire::ui {

// Shows what a case integrity verification found (each video's state, the case log's chain, its
// head, the case file) and saves it as an HTML or a text file for the case record. A head of the
// log written down earlier can be typed in and compared: the window holds it against the log and
// hands the result back, and it becomes part of the report.
class IntegrityReportDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr const char *HTML_FILTER = "HTML Files (*.html *.htm)";
    static constexpr const char *TEXT_FILTER = "Text Files (*.txt)";

    // `save_directory` is where the save dialog starts (the case's folder).
    IntegrityReportDialog(const IntegrityReport &report, QWidget *parent,
                          const QString &save_directory = {});

    const IntegrityReport &report() const { return report_; }

    // Asks for a file name and saves the report there.
    void save_report();
    // Writes the report to `path`: as HTML when its name ends in ".html" or ".htm", as text
    // otherwise; the file is replaced whole or not at all. False with the reason in `error`.
    bool save_to(const QString &path, QString *error = nullptr) const;

    // Shows the result of a comparison asked for with head_comparison_requested and adds it to
    // the report.
    void show_head_check(const HeadCheck &check);

    QLabel *headline() const { return headline_; }
    QLineEdit *head_edit() const { return head_edit_; }
    QPushButton *compare_button() const { return compare_button_; }
    // What the comparison found, or why the typed head cannot be read.
    QLabel *head_result() const { return head_result_; }
    QTextBrowser *view() const { return view_; }
    QPushButton *save_button() const { return save_button_; }
    QPushButton *close_button() const { return close_button_; }
    // "Saved: {path}" after a save, empty before.
    QLabel *saved_label() const { return saved_label_; }

signals:
    // The examiner typed a head and asked to compare it with the log.
    void head_comparison_requested(const casemire::CustodyHead &head);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _show_report();
    void _compare();

    IntegrityReport report_;
    QString save_directory_;
    QLabel *headline_ = nullptr;
    QTextBrowser *view_ = nullptr;
    QLabel *saved_label_ = nullptr;
    QLineEdit *head_edit_ = nullptr;
    QPushButton *compare_button_ = nullptr;
    QLabel *head_result_ = nullptr;
    QPushButton *save_button_ = nullptr;
    QPushButton *close_button_ = nullptr;
};

} // namespace casemire::ui
