#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <QDialog>
#include <QFutureWatcher>
#include <QString>
#include <QStyle>
#include <QThreadPool>

#include "core/json_format.h"
#include "redaction/detection.h"
#include "redaction/redaction_exporter.h"
#include "redaction/redaction_plan.h"
#include "redaction/target_paths.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace casemire {
class FrameReader;
}

namespace casemire::ui {

class RedactionPreview;

// Tools > "Redact...": a redacted copy of a range of the video for disclosure. Targets are boxes
// drawn on a picture, or the people (with their heads as targets of their own), vehicles and
// screens the object detector finds on it (followed across the range by the tracker, correctable
// on any picture, the correction carried forward), each hidden or left visible and blurred,
// pixelated or filled; the preview steps through the range forwards and backwards showing the copy
// as it will be; Export writes the MP4, its SHA-256 and the redaction log, and hands the case-log
// record to the window. Pictures are read, boxes followed and the copy written off the interface
// thread; each shows its progress and can be cancelled.
class RedactionDialog : public QDialog
{
    Q_OBJECT

public:
    // Receives the case-log details of each copy written.
    using ExportRecorder = std::function<void(const Json &details)>;
    // The source's SHA-256 as the case log has it; called on the export's thread.
    using FingerprintLookup = std::function<std::optional<std::string>()>;
    // Looks for objects on a picture; called on a worker thread.
    using Detector = std::function<PictureDetection(const cv::Mat &, const DetectionOptions &)>;
    // Why the detector cannot look now (an analysis has it), or empty.
    using DetectorGate = std::function<QString()>;

    RedactionDialog(const QString &video_path, const QString &video_name,
                    std::int64_t current_frame, std::int64_t first_frame, std::int64_t last_frame,
                    QWidget *parent = nullptr);
    // A still (a frame, or a still made from frames of `source_video_path`): the same targets,
    // methods and Find on its one picture, and Export writes the redacted PNG with its log.
    RedactionDialog(const cv::Mat &still, const QString &name, const QString &source_video_path,
                    QWidget *parent = nullptr);
    ~RedactionDialog() override;

    // A plan kept in the case for this video (its range replaces the one given).
    void set_plan(const RedactionPlan &plan);
    void set_video_id(const std::string &id) { video_id_ = id; }
    void set_case_name(const std::string &name) { case_name_ = name; }
    void set_export_directory(const QString &dir) { export_directory_ = dir; }
    void set_fingerprint_lookup(FingerprintLookup lookup) { fingerprint_ = std::move(lookup); }
    void set_export_recorder(ExportRecorder recorder) { recorder_ = std::move(recorder); }
    void set_detector(Detector detector) { detector_ = std::move(detector); }
    void set_detector_gate(DetectorGate gate) { detector_gate_ = std::move(gate); }
    // What the still was made from (its provenance), asked for on the export's thread: the case
    // log is read then.
    using StillSource = std::function<Json()>;
    void set_still_source(StillSource source) { still_source_ = std::move(source); }
    bool is_still() const { return still_; }
    // "dark" or "light": the transport's icons are drawn light on the dark theme.
    void set_theme(const QString &theme);

    const RedactionPlan &plan() const { return plan_; }
    std::int64_t current_frame() const { return current_; }
    QString selected_target() const { return selected_; }
    // Reading the first picture, following boxes or writing a copy.
    bool is_busy() const;
    bool is_tracking() const { return tracking_pending_; }
    bool is_exporting() const { return exporting_pending_; }
    bool is_finding() const { return finding_pending_ || finding_range_pending_; }
    // The picture shown is the one current_frame() names.
    bool is_showing_current() const { return shown_ == current_ && !reading_.isRunning(); }
    // The last copy written (success) or its failure.
    const std::optional<RedactionExportResult> &last_export() const { return last_export_; }
    QString status_text() const;

    RedactionPreview *preview() const { return preview_; }
    QTreeWidget *target_list() const { return targets_; }

    // The handlers of the controls, for the window and the tests.
    void show_picture(std::int64_t frame);
    void step(int pictures);
    void select_target(const QString &id);
    // The detector looks at the picture shown for the kinds of object ticked; what it finds
    // becomes targets.
    void find_objects();
    // The same over the pictures of the range (a few a second), what it finds linked across
    // them into one target per object; in the background, with progress and Cancel.
    void find_over_range();
    // Writes the copy to `path` (the Export button asks for it first).
    void export_to(const QString &path);
    void export_copy();
    // Stops what runs in the background (following boxes, writing a copy).
    void cancel_work();
    void done(int result) override;

private:
    void _build_ui();
    void _open_reader();
    void _read_current();
    void _on_picture(std::int64_t frame, const std::optional<cv::Mat> &picture);
    void _refresh_picture();
    void _refresh_targets();
    void _refresh_controls();
    void _plan_changed();
    void _schedule_tracking();
    void _start_tracking();
    void _on_tracking_finished();
    void _on_export_finished();
    void _export_still(const QString &path);
    void _on_found();
    void _on_found_over_range();
    // What Find looks for (the kinds ticked); absent, with the reason shown, when it cannot look.
    std::optional<DetectionOptions> _detection_options();
    void _on_box_drawn(const QRectF &box);
    void _on_range_edited();
    void _set_status(const QString &text);
    void _play_tick();
    RedactionTarget *_selected();

    QString video_path_;
    QString video_name_;
    bool still_ = false;
    StillSource still_source_;
    // The case-log details of the export under way, made on its thread.
    std::shared_ptr<Json> export_details_ = std::make_shared<Json>();
    std::string video_id_;
    std::string case_name_;
    QString export_directory_;
    FingerprintLookup fingerprint_;
    ExportRecorder recorder_;

    RedactionPlan plan_;
    std::int64_t current_ = 0;
    std::int64_t shown_ = -1;
    QString selected_;
    std::optional<cv::Mat> picture_; // the source picture shown, unredacted
    std::optional<RedactionExportResult> last_export_;

    std::shared_ptr<FrameReader> reader_;
    // Reads one picture at a time; the latest picture asked for is read next.
    QThreadPool read_pool_;
    QFutureWatcher<std::optional<cv::Mat>> reading_;
    std::int64_t reading_frame_ = -1;
    QFutureWatcher<bool> opening_;

    QFutureWatcher<PathBuild> tracking_;
    std::stop_source tracking_stop_;
    std::shared_ptr<std::atomic<std::int64_t>> tracking_done_;
    std::shared_ptr<std::atomic<std::int64_t>> tracking_total_;
    QTimer *tracking_delay_ = nullptr;
    // The tracker was stopped to start again on newer edits (not cancelled by the user).
    bool restart_tracking_ = false;

    Detector detector_ = detect_on_picture;
    DetectorGate detector_gate_;
    QFutureWatcher<PictureDetection> finding_;
    QFutureWatcher<RangeDetection> finding_range_;
    std::stop_source finding_stop_;
    bool finding_range_pending_ = false;
    std::int64_t finding_frame_ = -1;

    QFutureWatcher<RedactionExportResult> exporting_;
    // From the start of a piece of work until its result is taken (a watcher's future is
    // finished a moment before its handler runs: the dialog is busy until then).
    bool tracking_pending_ = false;
    bool exporting_pending_ = false;
    bool finding_pending_ = false;
    std::stop_source export_stop_;
    std::shared_ptr<std::atomic<std::int64_t>> export_done_;
    std::shared_ptr<std::atomic<std::int64_t>> export_total_;
    QTimer *progress_poll_ = nullptr;
    QTimer *play_timer_ = nullptr;
    bool refreshing_ = false;

    RedactionPreview *preview_ = nullptr;
    QSlider *slider_ = nullptr;
    QLabel *position_ = nullptr;
    QPushButton *play_ = nullptr;
    QCheckBox *show_redacted_ = nullptr;
    QCheckBox *show_outlines_ = nullptr;
    QGroupBox *range_box_ = nullptr;
    QSpinBox *from_ = nullptr;
    QSpinBox *to_ = nullptr;
    QSpinBox *margin_ = nullptr;
    QTreeWidget *targets_ = nullptr;
    QPushButton *add_box_ = nullptr;
    QPushButton *correct_box_ = nullptr;
    QCheckBox *find_people_ = nullptr;
    QCheckBox *find_vehicles_ = nullptr;
    QCheckBox *find_screens_ = nullptr;
    QPushButton *find_ = nullptr;
    QPushButton *find_range_ = nullptr;
    QComboBox *method_ = nullptr;
    QCheckBox *follow_ = nullptr;
    QPushButton *starts_here_ = nullptr;
    QPushButton *ends_here_ = nullptr;
    QPushButton *remove_box_ = nullptr;
    QPushButton *remove_target_ = nullptr;
    QProgressBar *progress_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QLabel *status_ = nullptr;
    QPushButton *export_ = nullptr;
    QPushButton *close_ = nullptr;
    // The transport's buttons with their icons as the style gives them.
    std::vector<std::pair<QPushButton *, QStyle::StandardPixmap>> transport_;
    QString theme_ = QStringLiteral("light");
};

} // namespace casemire::ui
