#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include <QDialog>
#include <QString>

#include "core/json_format.h"
#include "enhancement/enhancement_worker.h"
#include "enhancement/frame_stacker.h"
#include "enhancement/image_exporter.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QThread;

namespace casemire::ui {

class InteractivePreviewLabel;
class RedactionDialog;

// Turns the frames around the current video position into one enhanced still: a region drawn on
// a zoomable preview, stacking, optional upscaling, denoising and sharpening on a worker thread,
// and export with caption, watermark and a provenance sidecar. The getter gives the preview's
// picture only: the frames to stack are read from the video by the worker, as its first step
// (with progress, and cancellable between pictures). The Cancel button beside the progress bar
// stops a run at the worker's next check and keeps the result shown before (and its
// provenance); closing while a run is under way cancels it and waits for the running step to end.
class ImageEnhancementDialog : public QDialog
{
    Q_OBJECT

public:
    // Seconds of a frame from the first picture, as the reader numbers them.
    using FrameTimeFunc = std::function<std::optional<double>(int frame_number)>;
    // Receives the case-log details of each exported still.
    using ExportRecorder = std::function<void(const Json &details)>;

    explicit ImageEnhancementDialog(int current_frame = 0, int total_frames = 0,
                                    const QString &video_path = {}, FrameGetter get_frame_func = {},
                                    QWidget *parent = nullptr);
    ~ImageEnhancementDialog() override;

    // Provenance the window knows: each frame's own time, the source file's SHA-256 from the
    // case log, and where the export's case-log record goes.
    void set_frame_time_func(FrameTimeFunc func) { frame_time_ = std::move(func); }
    void set_source_sha256(std::optional<std::string> sha256)
    {
        source_sha256_ = std::move(sha256);
    }
    // The same, looked up when a still is exported, on the export's thread (reading a long case
    // log takes longer than the interface may wait); a value set above comes first.
    using Sha256Lookup = std::function<std::optional<std::string>()>;
    void set_source_sha256_lookup(Sha256Lookup lookup)
    {
        source_sha256_lookup_ = std::move(lookup);
    }
    void set_export_recorder(ExportRecorder recorder) { export_recorder_ = std::move(recorder); }
    // Prepares the redaction dialog of the still before it opens (its case-log record, the
    // detector's availability).
    using RedactionSetup = std::function<void(RedactionDialog &dialog)>;
    void set_redaction_setup(RedactionSetup setup) { redaction_setup_ = std::move(setup); }
    // The folder the export's file dialog opens in (the case's exports); empty: the video's own.
    void set_export_directory(const QString &dir) { export_directory_ = dir; }
    // Where the networks are read from (tests); absent: the application's models directory.
    void set_models_dir(std::optional<std::string> dir)
    {
        models_dir_ = std::move(dir);
        _update_model_choices();
    }
    // The line under the network choice that names the networks missing at the chosen scale and
    // what is used in their place (hidden when every network is there).
    QLabel *model_availability_label() const { return model_availability_; }
    QComboBox *model_choice() const { return model_combo_; }
    // Says, after a run, that the stacked frames move (what moves is doubled in the still).
    QLabel *motion_warning_label() const { return motion_warning_; }

    void generate_preview();
    // Asks for the file, then encodes and writes the still and its sidecar on a thread of its
    // own, with its stages shown in the progress bar; the result is reported when it is written.
    void export_image();
    // Redact...: the result in the redaction dialog, its targets hidden in a PNG with a log
    // naming what the still was made from.
    void redact_still();

    bool is_processing() const { return thread_ != nullptr; }
    bool is_exporting() const { return exporting_; }
    // Cancels a running preview, as the Cancel button does: the run ends with a "Preview
    // cancelled" status and the result before it stays, for showing and export.
    void cancel_processing();
    const std::optional<cv::Mat> &result() const { return result_; }
    const std::optional<cv::Rect> &region() const { return region_; }
    InteractivePreviewLabel *preview_label() const { return preview_; }
    // The frames of the run that made the result, with their numbers.
    const std::vector<int> &last_frame_numbers() const { return shown_run_.frame_numbers; }
    QString status_text() const;

    void done(int result) override;

signals:
    // A run's worker was created and its thread is about to start.
    void processing_started(casemire::EnhancementWorker *worker);

protected:
    // The preview picture is made for the label's size, known once the dialog is laid out.
    void showEvent(QShowEvent *event) override;

private:
    // Disables the network choices whose model file is missing at the chosen scale (a run would
    // fall back to bicubic), moving the choice to bicubic when its network is missing.
    void _update_model_choices();
    // What the result was made from: the run that made it, whatever the controls show now.
    SourceInfo _result_provenance() const;

    // What a run was asked for, kept with its result for the provenance: the controls may change
    // before export, and a run that is cancelled or fails must not relabel the result before it.
    struct RunSettings
    {
        EnhancementRecipe recipe;
        std::vector<int> frame_numbers;
        QString method_text;
        QString enhancement_text;
        int requested_count = 0;
    };

    void _build_ui();
    void _show_frame_preview();
    void _show_image(const cv::Mat &image);
    void _on_draw_toggled(bool on);
    void _on_roi_selected(int x, int y, int width, int height);
    void _on_roi_cleared();
    void _on_format_changed();
    void _on_progress(int current, int total, const QString &message);
    void _on_completed(const casemire::EnhancementResult &result);
    void _on_error(const QString &message);
    void _on_export_stage(const QString &stage);
    void _on_export_finished(bool ok, const std::optional<ExportedStill> &still,
                             const SourceInfo &info, const QString &file_path);
    void _stop_thread();
    // Back to no run under way: the progress bar full after a completed run and empty otherwise,
    // Cancel disabled, Generate and (with a result) Export enabled.
    void _set_idle(bool completed = false);
    bool _cancel_requested() const { return worker_ && worker_->is_cancelled(); }
    void _set_status(const QString &text);

    int current_frame_;
    int total_frames_;
    QString video_path_;
    FrameGetter get_frame_;
    FrameTimeFunc frame_time_;
    std::optional<std::string> source_sha256_;
    Sha256Lookup source_sha256_lookup_;
    ExportRecorder export_recorder_;
    RedactionSetup redaction_setup_;
    std::optional<std::string> models_dir_;
    QString export_directory_;

    std::optional<cv::Rect> region_;
    std::optional<cv::Mat> preview_frame_;
    std::optional<cv::Mat> result_;
    Json result_steps_ = Json::array();
    bool result_from_network_ = false;
    bool showing_result_ = false;
    bool shown_once_ = false;
    // The run that made `result_`, and the one under way.
    RunSettings shown_run_;
    RunSettings running_;

    EnhancementWorker *worker_ = nullptr;
    QThread *thread_ = nullptr;
    // The still being exported; a close asked for meanwhile waits for it (the result is shown
    // and recorded first).
    std::jthread export_thread_;
    bool exporting_ = false;
    std::optional<int> close_after_export_;

    InteractivePreviewLabel *preview_ = nullptr;
    QLabel *mode_hint_ = nullptr;
    QPushButton *draw_button_ = nullptr;
    QPushButton *clear_button_ = nullptr;
    QPushButton *reset_button_ = nullptr;
    QLabel *region_label_ = nullptr;
    QSpinBox *frame_count_ = nullptr;
    QComboBox *method_combo_ = nullptr;
    QCheckBox *sr_check_ = nullptr;
    QComboBox *scale_combo_ = nullptr;
    QComboBox *model_combo_ = nullptr;
    QLabel *network_notice_ = nullptr;
    QLabel *model_availability_ = nullptr;
    QCheckBox *align_check_ = nullptr;
    QLabel *motion_warning_ = nullptr;
    QSlider *denoise_slider_ = nullptr;
    QLabel *denoise_value_ = nullptr;
    QSlider *sharpen_slider_ = nullptr;
    QLabel *sharpen_value_ = nullptr;
    QComboBox *format_combo_ = nullptr;
    QSpinBox *quality_spin_ = nullptr;
    QCheckBox *timestamp_check_ = nullptr;
    QCheckBox *watermark_check_ = nullptr;
    QProgressBar *progress_bar_ = nullptr;
    QPushButton *cancel_button_ = nullptr;
    QLabel *status_label_ = nullptr;
    QPushButton *generate_button_ = nullptr;
    QPushButton *export_button_ = nullptr;
    QPushButton *redact_button_ = nullptr;
    QPushButton *close_button_ = nullptr;
};

} // namespace casemire::ui
