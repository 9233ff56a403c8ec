#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QDateTime>
#include <QDialog>
#include <QFuture>
#include <QList>
#include <QListWidgetItem>
#include <QString>
#include <QStringList>

#include "core/json_format.h"
#include "core/project.h"
#include "nvr/acquisition.h"
#include "nvr/export_worker.h"
#include "nvr/import_errors.h"
#include "nvr/recorder_connect.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QThread;

namespace casemire::ui {

// A camera of the recorder in the list: its display text, under it its status and the range of
// its recordings (`details`), and an unticked check box.
class CameraListItem : public QListWidgetItem
{
public:
    explicit CameraListItem(nvr::NVRCamera camera, const QString &details = {});
    const nvr::NVRCamera &camera() const { return camera_; }
    void set_details(const QString &details);

private:
    nvr::NVRCamera camera_;
};

using nvr::ArchiveRanges;

// The modal dialog that imports footage from a recorder into the open case, in three pages:
// connect; choose cameras, time range, output folder and container; watch the downloads.
// Connecting and listing cameras run on a thread of their own, so a recorder that does not answer
// leaves the dialog responsive: "Cancel" stops waiting for it. The downloads run on the export
// worker's thread. The password is kept in its field only: it is never saved, logged or shown.
class NVRImportDialog : public QDialog
{
    Q_OBJECT

public:
    // Which clock the range fields are in: the recorder's own wall clock (its zone), or this
    // computer's.
    enum class Clock { Recorder = 0, Computer = 1 };

    // Seconds an ordinary request to the recorder may take.
    static constexpr int CONNECT_TIMEOUT_SECONDS = 30;
    // How long closing waits for the download under way to stop.
    static constexpr int CANCEL_WAIT_MS = 5000;
    static constexpr const char *SETTINGS_KEY = "nvr_connection";

    NVRImportDialog(QWidget *parent, const QString &default_output_dir,
                    std::shared_ptr<Project> project);
    ~NVRImportDialog() override;

    // The paths of the files exported, in the order they completed.
    QStringList get_exported_files() const { return exported_files_; }
    // One map per completed download: "path", "nvr_type" (value text) and "camera".
    std::vector<Json> get_export_results() const { return export_results_; }
    // What this session asked and how every download ended (empty before an export starts);
    // the case log's acquisition records and the report are made from it.
    const std::optional<nvr::AcquisitionSession> &session() const { return session_; }
    // The adapter the dialog connected with (null before a connection succeeded).
    const nvr::NVRBase *adapter() const { return adapter_.get(); }

    // Writes the acquisition report (HTML) of the session to `path`, whole or not at all;
    // false with the reason in `error`.
    bool save_report_to(const QString &path, QString *error = nullptr) const;

    // The widgets, for the window's tests and screenshots.
    QStackedWidget *pages() const { return pages_; }
    QComboBox *type_combo() const { return type_combo_; }
    QLineEdit *url_edit() const { return url_edit_; }
    QLineEdit *username_edit() const { return username_edit_; }
    QLineEdit *password_edit() const { return password_edit_; }
    QCheckBox *verify_ssl_check() const { return verify_ssl_check_; }
    QLabel *status_label() const { return status_label_; }
    QPushButton *trust_button() const { return trust_button_; }
    QListWidget *camera_list() const { return camera_list_; }
    QDateTimeEdit *start_edit() const { return start_edit_; }
    QDateTimeEdit *end_edit() const { return end_edit_; }
    QComboBox *clock_combo() const { return clock_combo_; }
    QLabel *timezone_label() const { return timezone_label_; }
    // The "Last:" buttons ("10m", "1h", "24h"): a range ending now on the recorder's clock.
    QList<QPushButton *> last_buttons() const { return last_buttons_; }
    QCheckBox *split_check() const { return split_check_; }
    QSpinBox *split_spin() const { return split_spin_; }
    QLineEdit *output_edit() const { return output_edit_; }
    QComboBox *format_combo() const { return format_combo_; }
    QLabel *summary_label() const { return summary_label_; }
    QProgressBar *overall_bar() const { return overall_bar_; }
    QLabel *overall_status() const { return overall_status_; }
    QLabel *file_label() const { return file_label_; }
    QProgressBar *current_bar() const { return current_bar_; }
    QListWidget *log_list() const { return log_list_; }
    QPushButton *skip_button() const { return skip_button_; }
    QPushButton *report_button() const { return report_button_; }
    QPushButton *back_button() const { return back_button_; }
    QPushButton *cancel_button() const { return cancel_button_; }
    QPushButton *main_button() const { return main_button_; }

    bool is_connecting() const { return connecting_; }
    // A connection attempt's thread is still running (also after the user stopped waiting).
    bool connect_attempt_running() const;
    bool is_exporting() const { return export_thread_ != nullptr; }
    bool export_finished() const { return export_finished_; }

    // The recorder's clock as read when connecting (an empty record, UTC, before).
    nvr::RecorderClock recorder_clock() const { return clock_.value_or(nvr::RecorderClock{}); }
    // Replaces the clock the fields are read with (the connection sets it; tests may too).
    void set_recorder_clock(nvr::RecorderClock clock);
    Clock shown_clock() const;
    // The range in the fields, on the recorder's clock, whichever clock they are shown in.
    nvr::DeviceTime start_device_time() const;
    nvr::DeviceTime end_device_time() const;
    // Shows a range in the fields, in the clock chosen.
    void set_range(nvr::DeviceTime start, nvr::DeviceTime end);

    // The jobs an export of the current choices makes (for the tests of the file names).
    std::vector<nvr::ExportJob> build_jobs() const;
    // "2026-12-14 09:00:00 to 2026-12-14 10:00:00 (Europe/Berlin, UTC+01:00)": the recorder's
    // wall clock with its zone.
    QString time_range_text(const nvr::ExportJob &job) const;

signals:
    // Once, when every job has ended and at least one file was exported.
    void import_completed(const QStringList &paths);

public slots:
    void reject() override;

private:
    void _build_connection_page();
    void _build_camera_page();
    void _build_progress_page();
    void _prefill();
    void _show_page(int index);
    void _update_buttons();
    void _update_summary();

    void _main_clicked();
    void _back_clicked();
    // Current fields as a connection record; the URL gets "https://" when it has no scheme.
    nvr::NVRConnection _connection_from_fields() const;
    void _connect();
    void _connect_finished(int attempt, std::shared_ptr<nvr::NVRBase> adapter,
                           std::vector<nvr::NVRCamera> cameras, ArchiveRanges archive,
                           std::optional<nvr::ConnectionProblem> problem);
    void _stop_connecting();
    void _trust_certificate();
    void _save_connection_settings(const nvr::NVRConnection &connection);
    void _update_timezone_note();
    // Ends the range at the recorder's latest footage (or its clock now), `minutes` long.
    void _range_ending_now(int minutes);
    void _clock_changed(int index);
    void _refresh_camera_details();
    nvr::DeviceTime _field_time(const QDateTimeEdit *edit, Clock clock) const;
    QDateTime _field_value(nvr::DeviceTime t, Clock clock) const;
    QString _camera_details(const nvr::NVRCamera &camera) const;

    void _start_export();
    void _job_started(const QString &id);
    void _job_progress(const QString &id, int percent);
    void _job_completed(const QString &id, const QString &path);
    void _job_failed(const QString &id, const QString &error);
    void _job_cancelled(const QString &id);
    void _all_completed(int total, int successful, int failed);
    void _update_overall();
    void _refresh_session_jobs();
    void _save_report();
    // Lets a worker and its thread that are still running live on after the dialog and be
    // released when the thread ends; their signals no longer reach the dialog.
    void _release_export();

    void _set_status(const QString &text, const QString &colour);

    std::shared_ptr<Project> project_;
    QString default_output_dir_;
    std::shared_ptr<nvr::NVRBase> adapter_;
    std::vector<nvr::NVRCamera> cameras_;
    ArchiveRanges archive_;
    std::optional<nvr::RecorderClock> clock_;
    // The clock the fields show now (the combo's choice once the conversion is done).
    Clock fields_clock_ = Clock::Recorder;
    bool connecting_ = false;
    int attempt_ = 0;
    // The attempt under way, one-off work in Qt's pool; its stop is asked for when the user stops
    // waiting or the dialog goes, and it ends after the request under way.
    QFuture<nvr::RecorderConnection> connect_future_;
    std::stop_source connect_stop_;
    std::optional<nvr::NVRConnection> export_connection_;
    nvr::ExportWorker *export_worker_ = nullptr;
    QThread *export_thread_ = nullptr;
    bool export_finished_ = false;
    QStringList exported_files_;
    std::vector<Json> export_results_;
    std::optional<nvr::AcquisitionSession> session_;

    QStackedWidget *pages_ = nullptr;
    QComboBox *type_combo_ = nullptr;
    QLineEdit *url_edit_ = nullptr;
    QLineEdit *username_edit_ = nullptr;
    QLineEdit *password_edit_ = nullptr;
    QCheckBox *verify_ssl_check_ = nullptr;
    QLabel *status_label_ = nullptr;
    QPushButton *trust_button_ = nullptr;
    QListWidget *camera_list_ = nullptr;
    QDateTimeEdit *start_edit_ = nullptr;
    QDateTimeEdit *end_edit_ = nullptr;
    QComboBox *clock_combo_ = nullptr;
    QList<QPushButton *> last_buttons_;
    QLabel *timezone_label_ = nullptr;
    QCheckBox *split_check_ = nullptr;
    QSpinBox *split_spin_ = nullptr;
    QLineEdit *output_edit_ = nullptr;
    QComboBox *format_combo_ = nullptr;
    QLabel *summary_label_ = nullptr;
    QProgressBar *overall_bar_ = nullptr;
    QLabel *overall_status_ = nullptr;
    QLabel *file_label_ = nullptr;
    QProgressBar *current_bar_ = nullptr;
    QListWidget *log_list_ = nullptr;
    QPushButton *skip_button_ = nullptr;
    QPushButton *report_button_ = nullptr;
    QPushButton *back_button_ = nullptr;
    QPushButton *cancel_button_ = nullptr;
    QPushButton *main_button_ = nullptr;
};

} // namespace casemire::ui
