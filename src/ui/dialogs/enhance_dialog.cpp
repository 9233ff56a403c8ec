/*
 * Makes an enhanced still from the frames around one video frame, and lets the user export or
 * redact it. generate_preview turns the controls into a request and a recipe for a worker on its
 * own thread, whose queued signals end in _on_completed or _on_error; both stop that thread before
 * the controls come back. The recipe waits in running_ and becomes shown_run_ with its result, so
 * the provenance follows the picture and not the controls. Exports use a second thread, and done()
 * keeps the dialog open until that thread has reported its end.
 */
#include "ui/dialogs/enhance_dialog.h"

#include <algorithm>
#include <utility>

#include <opencv2/imgproc.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QThread>
#include <QVBoxLayout>

#include "enhancement/super_resolution.h"
#include "ui/dialogs/enhance_preview_label.h"
#include "ui/dialogs/redaction_dialog.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

// The static is set up on the first call and shared by later ones.
auto logger()
{
    static auto log = logging::get_logger("ui.enhance_dialog");
    return log;
}

const QString NO_REGION_TEXT = QStringLiteral("No region selected (full frame will be used)");
const QString NAVIGATE_HINT = QStringLiteral("Scroll to zoom, drag to pan");
const QString DRAW_HINT = QStringLiteral("Draw a rectangle to select region");
// The choice's own label, before any "not installed" mark.
constexpr int MODEL_LABEL_ROLE = Qt::UserRole + 1;

const QString RENDERING_NOTICE =
    QStringLiteral("AI models draw a plausible picture: the result is an enhanced rendering, "
                   "not detail recovered from the footage.");

// Converts an OpenCV picture for Qt: one channel is spread to three, anything else is taken as
// blue-green-red order and swapped.
QImage to_qimage(const cv::Mat &bgr)
{
    cv::Mat rgb;
    if (bgr.channels() == 1)
        cv::cvtColor(bgr, rgb, cv::COLOR_GRAY2RGB);
    else
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // This QImage constructor only wraps the buffer of the local Mat, so the deep copy is what
    // keeps the pixels valid after the return. The step is passed because a Mat row may be longer
    // than its pixels.
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888)
        .copy();
}

} // namespace

ImageEnhancementDialog::ImageEnhancementDialog(int current_frame, int total_frames,
                                               const QString &video_path, FrameGetter get_frame,
                                               QWidget *parent)
    : QDialog(parent)
    , current_frame_(current_frame)
    , total_frames_(total_frames)
    , video_path_(video_path)
    , get_frame_(std::move(get_frame))
{
    // The worker's result crosses threads as a queued signal argument, which Qt can copy only for
    // a type its meta-object system knows.
    qRegisterMetaType<casemire::EnhancementResult>();
    setWindowTitle(QStringLiteral("Enhanced Image Generation"));
    setModal(true);
    _build_ui();
    // The layout sets the least size (a fixed minimum below it let the controls overlap the
    // preview); the dialog opens larger where the screen has room, and never beyond it.
    layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
    // The wish is at least 900 x 820, cut to the free screen area, then raised again to the
    // smallest size the layout allows. With 1280 x 700 free and a smaller hint, 900 x 820 becomes
    // 900 x 700, unless the minimum hint is taller.
    QSize first = sizeHint().expandedTo(QSize(900, 820));
    if (const QScreen *shown_on = parent ? parent->screen() : screen())
        first = first.boundedTo(shown_on->availableGeometry().size());
    resize(first.expandedTo(minimumSizeHint()));
    // The preview has not been laid out yet, so this picture is scaled to a provisional size;
    // showEvent draws it again at the real one.
    _show_frame_preview();
}

// Both threads must have ended before the members go: the worker is deleted by _stop_thread, and
// the export thread uses this object to post its reports.
ImageEnhancementDialog::~ImageEnhancementDialog()
{
    // Asking for the stop first keeps the wait in _stop_thread down to the step under way and not
    // the whole run.
    cancel_processing();
    _stop_thread();
    // A still being written finishes first (its reports to this dialog are then dropped).
    if (export_thread_.joinable())
        export_thread_.join();
}

// Creates the widgets group by group, sets their starting values and connects the signals last.
// Filling a combo box already changes its current index, so an earlier connection would run
// handlers on widgets that do not exist yet.
void ImageEnhancementDialog::_build_ui()
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    // Preview
    auto *preview_group = new QGroupBox(QStringLiteral("Preview"), this);
    auto *preview_layout = new QVBoxLayout(preview_group);
    preview_ = new InteractivePreviewLabel(preview_group);
    preview_->setObjectName(QStringLiteral("enhance_preview"));
    // Small enough for the whole dialog to fit a 1280 x 720 screen; it grows with the dialog.
    preview_->setMinimumSize(360, 150);
    preview_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    preview_->setStyleSheet(QStringLiteral("background-color: #1a1a1a; border: 1px solid #333;"));
    preview_layout->addWidget(preview_, 1);
    auto *tools = new QHBoxLayout;
    mode_hint_ = new QLabel(NAVIGATE_HINT, preview_group);
    tools->addWidget(mode_hint_);
    tools->addStretch();
    draw_button_ = new QPushButton(QStringLiteral("Draw Region"), preview_group);
    draw_button_->setObjectName(QStringLiteral("draw_region"));
    draw_button_->setCheckable(true);
    draw_button_->setToolTip(QStringLiteral("Toggle drawing mode to select a region of interest"));
    clear_button_ = new QPushButton(QStringLiteral("Clear Region"), preview_group);
    clear_button_->setObjectName(QStringLiteral("clear_region"));
    clear_button_->setEnabled(false);
    clear_button_->setToolTip(QStringLiteral("Clear the selected region"));
    reset_button_ = new QPushButton(QStringLiteral("Reset View"), preview_group);
    reset_button_->setObjectName(QStringLiteral("reset_view"));
    reset_button_->setToolTip(QStringLiteral("Reset zoom and pan to default"));
    tools->addWidget(draw_button_);
    tools->addWidget(clear_button_);
    tools->addWidget(reset_button_);
    preview_layout->addLayout(tools);
    region_label_ = new QLabel(NO_REGION_TEXT, preview_group);
    region_label_->setObjectName(QStringLiteral("region_label"));
    preview_layout->addWidget(region_label_);
    layout->addWidget(preview_group, 1);

    // Frame Stacking
    auto *stack_group = new QGroupBox(QStringLiteral("Frame Stacking"), this);
    auto *stack_layout = new QVBoxLayout(stack_group);
    auto *count_row = new QHBoxLayout;
    count_row->addWidget(new QLabel(QStringLiteral("Frames to stack:"), stack_group));
    frame_count_ = new QSpinBox(stack_group);
    frame_count_->setObjectName(QStringLiteral("frame_count"));
    // One frame is allowed and means no stacking partner; zero is not, so a run has a centre frame
    // to ask for.
    frame_count_->setRange(1, 100);
    frame_count_->setValue(11);
    frame_count_->setToolTip(
        QStringLiteral("Number of frames to stack (centered on current frame)"));
    count_row->addWidget(frame_count_);
    count_row->addWidget(new QLabel(QStringLiteral("frames"), stack_group));
    count_row->addStretch();
    stack_layout->addLayout(count_row);
    stack_layout->addWidget(
        new QLabel(QStringLiteral("Center frame: %1 / %2").arg(current_frame_).arg(total_frames_),
                   stack_group));
    auto *method_row = new QHBoxLayout;
    method_row->addWidget(new QLabel(QStringLiteral("Method:"), stack_group));
    method_combo_ = new QComboBox(stack_group);
    method_combo_->setObjectName(QStringLiteral("method"));
    const std::pair<const char *, StackingMethod> methods[] = {
        {"Median (best for noise)", StackingMethod::MEDIAN},
        {"Mean (average)", StackingMethod::MEAN},
        {"Weighted Center", StackingMethod::WEIGHTED_CENTER},
        {"Sigma Clipping", StackingMethod::SIGMA_CLIP},
        {"Maximum (light trails)", StackingMethod::MAX},
        {"Minimum (remove bright)", StackingMethod::MIN}};
    // The enum value travels as item data and is read back with currentData, so the order and
    // wording of the entries can change without changing the method chosen.
    for (const auto &[text, method] : methods)
        method_combo_->addItem(QString::fromUtf8(text), static_cast<int>(method));
    method_row->addWidget(method_combo_);
    align_check_ = new QCheckBox(QStringLiteral("Align frames"), stack_group);
    align_check_->setObjectName(QStringLiteral("align"));
    align_check_->setToolTip(
        QStringLiteral("Register every frame onto the centre one (feature matching and a "
                       "homography) before stacking: for a camera that moves or shakes"));
    method_row->addWidget(align_check_);
    method_row->addStretch();
    stack_layout->addLayout(method_row);
    motion_warning_ = new QLabel(stack_group);
    motion_warning_->setObjectName(QStringLiteral("motion_warning"));
    motion_warning_->setWordWrap(true);
    motion_warning_->setStyleSheet(QStringLiteral("color: #e0a030;"));
    motion_warning_->setVisible(false);
    stack_layout->addWidget(motion_warning_);
    layout->addWidget(stack_group);

    // Enhancement
    auto *enhance_group = new QGroupBox(QStringLiteral("Enhancement"), this);
    auto *enhance_layout = new QVBoxLayout(enhance_group);
    auto *sr_row = new QHBoxLayout;
    sr_check_ = new QCheckBox(QStringLiteral("Super Resolution"), enhance_group);
    sr_check_->setObjectName(QStringLiteral("super_resolution"));
    sr_check_->setToolTip(QStringLiteral("Upscale image using AI-based enhancement"));
    scale_combo_ = new QComboBox(enhance_group);
    scale_combo_->setObjectName(QStringLiteral("scale"));
    // The factor itself is the item data, so "3x" is read back as 3 with no parsing of the text.
    for (int s : {2, 3, 4})
        scale_combo_->addItem(QStringLiteral("%1x").arg(s), s);
    model_combo_ = new QComboBox(enhance_group);
    model_combo_->setObjectName(QStringLiteral("model"));
    const std::pair<const char *, SuperResolutionModel> models[] = {
        {"Bicubic (fast)", SuperResolutionModel::BICUBIC},
        {"Lanczos (quality)", SuperResolutionModel::LANCZOS},
        {"ESPCN (AI, fast)", SuperResolutionModel::ESPCN},
        {"FSRCNN (AI)", SuperResolutionModel::FSRCNN},
        {"ESRGAN slim (AI)", SuperResolutionModel::ESRGAN_SLIM},
        {"EDSR (AI, best)", SuperResolutionModel::EDSR}};
    for (const auto &[text, model] : models) {
        model_combo_->addItem(QString::fromUtf8(text), static_cast<int>(model));
        // The visible text is rewritten whenever the scale changes; this second copy keeps the
        // plain label to rebuild it from.
        model_combo_->setItemData(model_combo_->count() - 1, QString::fromUtf8(text),
                                  MODEL_LABEL_ROLE);
    }
    // Matches the unticked box above: update_sr_controls runs on a change and so does not set the
    // starting state.
    scale_combo_->setEnabled(false);
    model_combo_->setEnabled(false);
    sr_row->addWidget(sr_check_);
    sr_row->addWidget(scale_combo_);
    sr_row->addWidget(model_combo_);
    sr_row->addStretch();
    enhance_layout->addLayout(sr_row);
    network_notice_ = new QLabel(RENDERING_NOTICE, enhance_group);
    network_notice_->setObjectName(QStringLiteral("rendering_notice"));
    network_notice_->setWordWrap(true);
    network_notice_->setVisible(false);
    enhance_layout->addWidget(network_notice_);
    model_availability_ = new QLabel(enhance_group);
    model_availability_->setObjectName(QStringLiteral("model_availability"));
    model_availability_->setWordWrap(true);
    model_availability_->setVisible(false);
    enhance_layout->addWidget(model_availability_);

    auto *denoise_row = new QHBoxLayout;
    denoise_row->addWidget(new QLabel(QStringLiteral("Denoise:"), enhance_group));
    denoise_slider_ = new QSlider(Qt::Horizontal, enhance_group);
    denoise_slider_->setObjectName(QStringLiteral("denoise"));
    denoise_slider_->setRange(0, 30);
    denoise_slider_->setValue(0);
    denoise_slider_->setMaximumWidth(150);
    denoise_value_ = new QLabel(QStringLiteral("0"), enhance_group);
    denoise_row->addWidget(denoise_slider_);
    denoise_row->addWidget(denoise_value_);
    denoise_row->addSpacing(20);
    denoise_row->addWidget(new QLabel(QStringLiteral("Sharpen:"), enhance_group));
    sharpen_slider_ = new QSlider(Qt::Horizontal, enhance_group);
    sharpen_slider_->setObjectName(QStringLiteral("sharpen"));
    // Whole hundredths, since a slider holds integers: 0 to 200 stands for strengths 0.0 to 2.0.
    sharpen_slider_->setRange(0, 200);
    sharpen_slider_->setValue(0);
    sharpen_slider_->setMaximumWidth(150);
    sharpen_value_ = new QLabel(QStringLiteral("0.0"), enhance_group);
    denoise_row->addWidget(sharpen_slider_);
    denoise_row->addWidget(sharpen_value_);
    denoise_row->addStretch();
    enhance_layout->addLayout(denoise_row);
    layout->addWidget(enhance_group);

    // Export
    auto *export_group = new QGroupBox(QStringLiteral("Export"), this);
    auto *export_layout = new QHBoxLayout(export_group);
    export_layout->addWidget(new QLabel(QStringLiteral("Format:"), export_group));
    format_combo_ = new QComboBox(export_group);
    format_combo_->setObjectName(QStringLiteral("format"));
    const std::pair<const char *, ExportFormat> formats[] = {
        {"PNG (lossless)", ExportFormat::PNG},
        {"JPEG (smaller)", ExportFormat::JPEG},
        {"TIFF (metadata)", ExportFormat::TIFF},
        {"WebP (modern)", ExportFormat::WEBP}};
    for (const auto &[text, format] : formats)
        format_combo_->addItem(QString::fromUtf8(text), static_cast<int>(format));
    export_layout->addWidget(format_combo_);
    export_layout->addWidget(new QLabel(QStringLiteral("Quality:"), export_group));
    quality_spin_ = new QSpinBox(export_group);
    quality_spin_->setObjectName(QStringLiteral("quality"));
    quality_spin_->setRange(1, 100);
    quality_spin_->setValue(95);
    // The first format in the list is PNG, for which quality is off; _on_format_changed takes over
    // from the first change on.
    quality_spin_->setEnabled(false);
    export_layout->addWidget(quality_spin_);
    export_layout->addSpacing(20);
    export_layout->addWidget(new QLabel(QStringLiteral("Overlay:"), export_group));
    timestamp_check_ = new QCheckBox(QStringLiteral("Embed timestamp"), export_group);
    timestamp_check_->setObjectName(QStringLiteral("embed_timestamp"));
    watermark_check_ = new QCheckBox(QStringLiteral("Add watermark"), export_group);
    watermark_check_->setObjectName(QStringLiteral("add_watermark"));
    export_layout->addWidget(timestamp_check_);
    export_layout->addWidget(watermark_check_);
    export_layout->addStretch();
    layout->addWidget(export_group);

    // The bar and its Cancel button stay in place while idle, so that the layout does not jump
    // when a run starts and the way to stop one is in sight before it is needed.
    auto *progress_row = new QHBoxLayout;
    progress_bar_ = new QProgressBar(this);
    progress_bar_->setObjectName(QStringLiteral("progress"));
    progress_row->addWidget(progress_bar_, 1);
    cancel_button_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_button_->setObjectName(QStringLiteral("cancel"));
    cancel_button_->setToolTip(
        QStringLiteral("Stop the running step; the result shown before is kept"));
    // Never the button Enter presses: that would stop a run the user did not mean to stop.
    cancel_button_->setAutoDefault(false);
    progress_row->addWidget(cancel_button_);
    layout->addLayout(progress_row);
    status_label_ = new QLabel(this);
    status_label_->setObjectName(QStringLiteral("status"));
    status_label_->setWordWrap(true);
    layout->addWidget(status_label_);

    auto *buttons = new QHBoxLayout;
    generate_button_ = new QPushButton(QStringLiteral("Generate Preview"), this);
    generate_button_->setObjectName(QStringLiteral("generate"));
    export_button_ = new QPushButton(QStringLiteral("Export Image..."), this);
    export_button_->setObjectName(QStringLiteral("export"));
    export_button_->setEnabled(false);
    redact_button_ = new QPushButton(QStringLiteral("Redact..."), this);
    redact_button_->setObjectName(QStringLiteral("redact"));
    redact_button_->setToolTip(
        QStringLiteral("Hide faces, people, plates or screens on the still: a "
                       "redacted PNG with a log of what was hidden"));
    redact_button_->setEnabled(false);
    close_button_ = new QPushButton(QStringLiteral("Close"), this);
    close_button_->setObjectName(QStringLiteral("close"));
    buttons->addWidget(generate_button_);
    buttons->addStretch();
    buttons->addWidget(redact_button_);
    buttons->addWidget(export_button_);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);
    generate_button_->setDefault(false);
    // Buttons in a dialog are auto-default unless told otherwise, and Enter pressed after typing a
    // frame count could then start a run.
    generate_button_->setAutoDefault(false);
    // Needs the bar and all the buttons it sets to exist, so it comes after they are made. There
    // is no result yet, which leaves Export and Redact off.
    _set_idle();

    connect(draw_button_, &QPushButton::toggled, this, &ImageEnhancementDialog::_on_draw_toggled);
    // Button and preview each follow the other. The comparison here and the one in
    // _on_draw_toggled stop a change from being passed back and forth.
    connect(preview_, &InteractivePreviewLabel::mode_changed, this, [this](bool on) {
        if (draw_button_->isChecked() != on)
            draw_button_->setChecked(on);
    });
    connect(preview_, &InteractivePreviewLabel::roi_selected, this,
            &ImageEnhancementDialog::_on_roi_selected);
    connect(preview_, &InteractivePreviewLabel::roi_cleared, this,
            &ImageEnhancementDialog::_on_roi_cleared);
    // Goes through the preview and leaves region_ alone; that is reset in _on_roi_cleared when the
    // preview reports the clearing.
    connect(clear_button_, &QPushButton::clicked, this, [this] { preview_->clear_roi(); });
    connect(reset_button_, &QPushButton::clicked, preview_, &InteractivePreviewLabel::reset_view);
    // Scale and model matter only with super resolution on, and the rendering notice needs both
    // that and a network model: picking ESPCN shows it, going back to Lanczos or unticking the box
    // hides it.
    auto update_sr_controls = [this] {
        const bool on = sr_check_->isChecked();
        scale_combo_->setEnabled(on);
        model_combo_->setEnabled(on);
        const auto model = static_cast<SuperResolutionModel>(model_combo_->currentData().toInt());
        network_notice_->setVisible(on && is_network_model(model));
    };
    connect(sr_check_, &QCheckBox::toggled, this, update_sr_controls);
    connect(model_combo_, &QComboBox::currentIndexChanged, this, update_sr_controls);
    connect(scale_combo_, &QComboBox::currentIndexChanged, this,
            &ImageEnhancementDialog::_update_model_choices);
    // Called once by hand, because no scale change has happened yet to mark the networks that are
    // absent. The connections above are in place by now, so a fallback to bicubic also updates the
    // notice.
    _update_model_choices();
    connect(denoise_slider_, &QSlider::valueChanged, this,
            [this](int v) { denoise_value_->setText(QString::number(v)); });
    connect(sharpen_slider_, &QSlider::valueChanged, this,
            [this](int v) { sharpen_value_->setText(QString::number(v / 100.0, 'f', 1)); });
    connect(format_combo_, &QComboBox::currentIndexChanged, this,
            &ImageEnhancementDialog::_on_format_changed);
    connect(generate_button_, &QPushButton::clicked, this,
            &ImageEnhancementDialog::generate_preview);
    connect(export_button_, &QPushButton::clicked, this, &ImageEnhancementDialog::export_image);
    connect(redact_button_, &QPushButton::clicked, this, &ImageEnhancementDialog::redact_still);
    connect(cancel_button_, &QPushButton::clicked, this,
            &ImageEnhancementDialog::cancel_processing);
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
}

QString ImageEnhancementDialog::status_text() const
{
    return status_label_->text();
}

// Marks which networks can be used at the chosen scale. Availability depends on model and scale
// together, so the whole list is gone through again on each scale change; the models that are not
// networks are left as they are.
void ImageEnhancementDialog::_update_model_choices()
{
    if (!model_combo_)
        return;
    const int scale = scale_combo_->currentData().toInt();
    const SuperResolution probe(models_dir_);
    auto *model = qobject_cast<QStandardItemModel *>(model_combo_->model());
    QStringList missing;
    for (int i = 0; i < model_combo_->count(); ++i) {
        const auto choice = static_cast<SuperResolutionModel>(model_combo_->itemData(i).toInt());
        if (!is_network_model(choice))
            continue;
        // Taken from the stored label and not from the item text, which may still carry the mark
        // from the last pass and would gain a second one.
        const QString label = model_combo_->itemData(i, MODEL_LABEL_ROLE).toString();
        const bool present = probe.is_model_available(choice, scale);
        // QComboBox has no call to disable one entry, so this reaches into its standard item
        // model. If another kind of model were set, the cast gives null and the entry is marked by
        // text alone.
        if (QStandardItem *item = model ? model->item(i) : nullptr)
            item->setEnabled(present);
        model_combo_->setItemText(i, present ? label : label + QStringLiteral(" — not installed"));
        // An empty string clears the tooltip left by a scale at which the network was absent.
        model_combo_->setItemData(i,
                                  present ? QString()
                                          : QStringLiteral("No %1 network for %2x here; a run "
                                                           "would use bicubic interpolation")
                                                .arg(label)
                                                .arg(scale),
                                  Qt::ToolTipRole);
        if (!present)
            missing << label.section(QLatin1Char(' '), 0, 0);
    }
    const auto current = static_cast<SuperResolutionModel>(model_combo_->currentData().toInt());
    // Disabling an entry does not deselect it, so a choice that has just become unavailable is
    // moved to bicubic here. Without this the run would be recorded under a network that the scale
    // does not have.
    if (is_network_model(current) && !probe.is_model_available(current, scale))
        model_combo_->setCurrentIndex(
            model_combo_->findData(static_cast<int>(SuperResolutionModel::BICUBIC)));
    model_availability_->setText(
        missing.isEmpty() ? QString()
                          : QStringLiteral("Not installed for %1x: %2. Bicubic interpolation is "
                                           "used in their place.")
                                .arg(scale)
                                .arg(missing.join(QStringLiteral(", "))));
    model_availability_->setVisible(!missing.isEmpty());
}

void ImageEnhancementDialog::_set_status(const QString &text)
{
    status_label_->setText(text);
}

// Fits the picture into the preview with its proportions kept: 1920 x 1080 in a label of 800 x 600
// becomes 800 x 450.
void ImageEnhancementDialog::_show_image(const cv::Mat &image)
{
    const QImage picture = to_qimage(image);
    const QImage scaled =
        picture.scaled(preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The scaled copy no longer tells how large the picture was, so the true width and height are
    // handed over with it.
    preview_->set_image(scaled, image.cols, image.rows);
}

// Shows the untouched centre frame. It is fetched once and kept; after a failed or empty fetch
// preview_frame_ stays unset and the next call tries again.
void ImageEnhancementDialog::_show_frame_preview()
{
    if (!preview_frame_ && get_frame_) {
        std::optional<cv::Mat> frame = get_frame_(current_frame_);
        if (frame && !frame->empty())
            preview_frame_ = *frame;
    }
    // Only the view goes back to the frame: result_ is kept, and Export and Redact still work on
    // it.
    showing_result_ = false;
    if (preview_frame_)
        _show_image(*preview_frame_);
}

// Brings the preview, the hint and the button text in line with the drawing mode, whether the user
// pressed the button or the mode changed in the preview.
void ImageEnhancementDialog::_on_draw_toggled(bool on)
{
    // A region belongs to the frame: after a result has been shown, draw on the frame again.
    if (on && showing_result_)
        _show_frame_preview();
    // Set only when it differs, since the preview reports mode changes back to the button.
    if (preview_->is_draw_mode() != on)
        preview_->set_draw_mode(on);
    mode_hint_->setText(on ? DRAW_HINT : NAVIGATE_HINT);
    draw_button_->setText(on ? QStringLiteral("Drawing...") : QStringLiteral("Draw Region"));
}

// Keeps the rectangle for the next run; a result already shown is not recomputed.
void ImageEnhancementDialog::_on_roi_selected(int x, int y, int width, int height)
{
    region_ = cv::Rect(x, y, width, height);
    region_label_->setText(
        QStringLiteral("Region: %1 × %2 at (%3, %4)").arg(width).arg(height).arg(x).arg(y));
    clear_button_->setEnabled(true);
    _set_status(QStringLiteral("Region selected"));
    // One rectangle ends the drawing: unchecking the button runs _on_draw_toggled, which puts the
    // preview back into navigation.
    draw_button_->setChecked(false);
}

// An unset region_ makes the next run use the full frame. The frame is shown again, even if a
// result was on view, so that a new region can be drawn on it.
void ImageEnhancementDialog::_on_roi_cleared()
{
    region_.reset();
    region_label_->setText(NO_REGION_TEXT);
    clear_button_->setEnabled(false);
    _set_status(QStringLiteral("Region cleared"));
    _show_frame_preview();
}

// Quality applies to JPEG and WebP. The spin box keeps its number while disabled, so switching to
// PNG and back does not lose it.
void ImageEnhancementDialog::_on_format_changed()
{
    const auto format = static_cast<ExportFormat>(format_combo_->currentData().toInt());
    quality_spin_->setEnabled(format == ExportFormat::JPEG || format == ExportFormat::WEBP);
}

// Starts one run and returns at once; the outcome arrives later in _on_completed or _on_error.
// While thread_ is set a further call does nothing, since a second run would overwrite running_
// and the pointers to the first worker.
void ImageEnhancementDialog::generate_preview()
{
    if (thread_)
        return;
    _set_status(QStringLiteral("Collecting frames..."));
    // An empty range makes the bar show a busy state until the first progress report brings a
    // total.
    progress_bar_->setRange(0, 0);
    progress_bar_->setTextVisible(true);
    generate_button_->setEnabled(false);
    export_button_->setEnabled(false);
    redact_button_->setEnabled(false);

    // Only the numbers are worked out here: the worker reads the pictures itself, so a hundred
    // full-HD frames never hold up the interface thread.
    FrameRequest request;
    request.video_path = video_path_.toStdString();
    const auto [first, end] = frame_window(current_frame_, frame_count_->value(), total_frames_);
    // The end is not part of the window, so first 5 and end 8 ask for frames 5, 6 and 7.
    for (int n = first; n < end; ++n)
        request.frame_numbers.push_back(n);
    // No thread exists yet at this point, so going back to idle is all the undoing needed.
    if (request.frame_numbers.empty() || request.video_path.empty()) {
        _set_status(QStringLiteral("Error: No frames available"));
        _set_idle();
        return;
    }

    EnhancementRecipe recipe;
    recipe.method = static_cast<StackingMethod>(method_combo_->currentData().toInt());
    recipe.align = align_check_->isChecked();
    // Copied at the start, so a region drawn or cleared during the run counts for the next one.
    recipe.region = region_;
    recipe.use_super_resolution = sr_check_->isChecked();
    recipe.model = static_cast<SuperResolutionModel>(model_combo_->currentData().toInt());
    recipe.scale = scale_combo_->currentData().toInt();
    recipe.denoise_strength = denoise_slider_->value();
    // The slider's hundredths become the strength: 137 gives 1.37, although the label beside it
    // rounds to 1.4.
    recipe.sharpen_strength = sharpen_slider_->value() / 100.0;
    recipe.models_dir = models_dir_;
    // Kept apart from shown_run_, which must go on describing the picture on view if this run
    // fails or is cancelled.
    running_.recipe = recipe;
    running_.method_text = method_combo_->currentText();
    // Text for the provenance, for example "Lanczos (quality) 2x"; it stays empty without super
    // resolution.
    running_.enhancement_text =
        recipe.use_super_resolution
            ? model_combo_->currentText() + QLatin1Char(' ') + scale_combo_->currentText()
            : QString();
    running_.requested_count = frame_count_->value();

    thread_ = new QThread(this);
    // Made without a parent because Qt refuses to move an object that has one to another thread;
    // _stop_thread deletes it.
    worker_ = new EnhancementWorker;
    // Must come before the thread starts, while the worker is still used by this thread alone.
    worker_->configure(std::move(request), recipe);
    worker_->moveToThread(thread_);
    // The worker lives in the new thread by now, so run executes there and not in the interface
    // thread.
    connect(thread_, &QThread::started, worker_, &EnhancementWorker::run);
    // Queued, so the handlers touch the widgets in the dialog's own thread. It also lets
    // _on_completed and _on_error wait for the worker's thread, which they could not do if they
    // ran in it.
    connect(worker_, &EnhancementWorker::progress, this, &ImageEnhancementDialog::_on_progress,
            Qt::QueuedConnection);
    connect(worker_, &EnhancementWorker::completed, this, &ImageEnhancementDialog::_on_completed,
            Qt::QueuedConnection);
    connect(worker_, &EnhancementWorker::error, this, &ImageEnhancementDialog::_on_error,
            Qt::QueuedConnection);
    cancel_button_->setEnabled(true);
    // Sent before the start, so a listener can connect to the worker without missing its first
    // signals.
    emit processing_started(worker_);
    thread_->start();
}

// Only asks for the stop and does not wait. Without a worker, or when the stop was already asked
// for, it does nothing, so the button, done() and the destructor may all call it.
void ImageEnhancementDialog::cancel_processing()
{
    if (!worker_ || worker_->is_cancelled())
        return;
    worker_->cancel();
    // The worker stops at its next check (between frames, network tiles, denoising bands).
    cancel_button_->setEnabled(false);
    _set_status(QStringLiteral("Cancelling..."));
}

// Puts the controls back after a run or an export. A range of 0 to 1 gives a still bar, full after
// success and empty otherwise, and ends the busy state that an empty range would show.
void ImageEnhancementDialog::_set_idle(bool completed)
{
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(completed ? 1 : 0);
    progress_bar_->setTextVisible(false);
    cancel_button_->setEnabled(false);
    generate_button_->setEnabled(true);
    // Depends on having a result and not on how the last run ended, so a cancelled run leaves the
    // earlier still exportable.
    export_button_->setEnabled(result_.has_value());
    redact_button_->setEnabled(result_.has_value());
}

// Ends the run's thread and clears both pointers, which allows generate_preview to start again. It
// blocks the interface until the running step returns.
void ImageEnhancementDialog::_stop_thread()
{
    if (!thread_)
        return;
    // quit only ends the thread's event loop, and that happens after run has returned; a long run
    // needs cancel_processing first to be cut short.
    thread_->quit();
    thread_->wait();
    // Allowed from this thread only because the wait above has seen the worker's own thread end.
    delete worker_;
    worker_ = nullptr;
    delete thread_;
    thread_ = nullptr;
}

void ImageEnhancementDialog::_on_progress(int current, int total, const QString &message)
{
    // Reports already queued when Cancel was pressed would bury "Cancelling...".
    if (_cancel_requested())
        return;
    // The first report replaces the busy state with a real scale.
    progress_bar_->setRange(0, total);
    progress_bar_->setValue(current);
    _set_status(message);
}

// Takes over a finished run: the thread is stopped first, then the result and its description are
// stored together, so that _result_provenance never pairs one run's picture with another's
// settings.
void ImageEnhancementDialog::_on_completed(const EnhancementResult &result)
{
    if (_cancel_requested()) {
        // The run got past its last check before the cancel reached it. The user asked to keep
        // what was shown, so this result is dropped rather than swapped in unannounced.
        _on_error(QStringLiteral("Cancelled"));
        return;
    }
    // Deletes the worker that sent the result; the queued call holds its own copy of the argument,
    // so the reference stays valid.
    _stop_thread();
    // The pictures that were read: one the file cannot supply is left out of the stack.
    running_.frame_numbers = result.frame_numbers;
    shown_run_ = std::move(running_);
    // A Mat assignment shares the pixels by reference count and copies no picture data.
    result_ = result.image;
    result_steps_ = result.steps;
    result_from_network_ = result.used_network;
    _show_image(result.image);
    showing_result_ = true;
    QString status =
        QStringLiteral("Enhanced: %1 × %2 pixels").arg(result.image.cols).arg(result.image.rows);
    if (result.used_network)
        status += QStringLiteral(" (enhanced rendering, not recovered detail)");
    _set_status(status);
    // A stack of frames in which things move shows them doubled or smeared.
    const bool moving = result.moving_fraction > MOVING_WARNING_FRACTION;
    // Read from shown_run_, since running_ has been moved from, and not from the check box, which
    // may have changed during the run.
    const bool aligned = shown_run_.recipe.align;
    motion_warning_->setText(
        !moving   ? QString()
        : aligned ? QStringLiteral("The picture still changes between the frames after alignment "
                                   "(%1% of the region): what moves in the scene is doubled or "
                                   "smeared in the still. Stack fewer frames.")
                        .arg(result.moving_fraction * 100.0, 0, 'f', 1)
                  : QStringLiteral("The picture changes between the frames (%1% of the region): "
                                   "what moves is doubled or smeared in the still. Stack fewer "
                                   "frames, or tick Align frames if the camera moves.")
                        .arg(result.moving_fraction * 100.0, 0, 'f', 1));
    // Set on every completed run, so a warning from an earlier stack disappears when the new one
    // is still enough.
    motion_warning_->setVisible(moving);
    _set_idle(true);
}

// Ends a run without a new picture, for a failure as for a cancel. After a cancel the message is
// not shown, because stopping was the user's wish and not an error.
void ImageEnhancementDialog::_on_error(const QString &message)
{
    // Asked before _stop_thread, which deletes the worker and clears its pointer.
    const bool cancelled = _cancel_requested();
    _stop_thread();
    if (cancelled)
        _set_status(result_ ? QStringLiteral("Preview cancelled: the previous result is kept")
                            : QStringLiteral("Preview cancelled"));
    else
        _set_status(QStringLiteral("Error: %1").arg(message));
    _set_idle();
}

// Describes how the shown still was made, for its sidecar and the export record. Settings come
// from shown_run_, while the video, the centre frame and the source hash are those of the dialog.
SourceInfo ImageEnhancementDialog::_result_provenance() const
{
    SourceInfo info;
    info.video_path = video_path_.toStdString();
    info.frame_number = current_frame_;
    info.stacking_method = shown_run_.method_text.toStdString();
    // The number asked for; the frames listed below are those actually read. If 11 were asked for
    // and 9 could be read, this says 11 and the list has nine entries.
    info.stacked_frames = shown_run_.requested_count;
    if (shown_run_.recipe.use_super_resolution) {
        std::string text = shown_run_.enhancement_text.toStdString();
        // Names the fallback when a network was chosen but did not run: "ESPCN (AI, fast) 2x" then
        // ends in "(bicubic: network unavailable)".
        if (is_network_model(shown_run_.recipe.model) && !result_from_network_)
            text += " (bicubic: network unavailable)";
        info.enhancement = text;
    }
    if (frame_time_) {
        // The caption shows the centre frame's own time in the footage.
        if (const auto t = frame_time_(current_frame_))
            info.timestamp = *t;
    }
    info.source_sha256 = source_sha256_;
    // A frame whose time is not known is still listed, with its number and an empty time.
    for (int n : shown_run_.frame_numbers)
        info.frames.push_back({n, frame_time_ ? frame_time_(n) : std::nullopt});
    info.steps = result_steps_;
    return info;
}

// Opens the redaction dialog on the current result and blocks until it closes. The result itself
// stays the one offered by Export Image.
void ImageEnhancementDialog::redact_still()
{
    if (!result_ || result_->empty())
        return;
    cv::Mat still = *result_;
    // Anything but 8-bit with three channels is turned away here, before a dialog is opened for
    // it.
    if (still.type() != CV_8UC3) {
        _set_status(
            QStringLiteral("The still cannot be redacted: it is not an 8-bit colour picture."));
        return;
    }
    const QString name = QString::fromStdString(ImageExporter::get_suggested_filename(
        video_path_.toStdString(), current_frame_, "enhanced"));
    RedactionDialog dialog(still, name, video_path_, this);
    dialog.set_export_directory(export_directory_);
    // The provenance the still's own export would write, with the source's SHA-256 looked up on
    // the export's thread when the window did not give it.
    dialog.set_still_source(
        [info = _result_provenance(), lookup = source_sha256_lookup_]() mutable {
            if (!info.source_sha256 && lookup)
                info.source_sha256 = lookup();
            return ImageExporter::build_sidecar(ExportOptions{}, info, "");
        });
    // Runs after the settings above, so it can override them, and before exec, which returns only
    // once the dialog is closed.
    if (redaction_setup_)
        redaction_setup_(dialog);
    dialog.exec();
    // The dialog is a local and still alive here, so its last export can be read after it has
    // closed. Closing without an export leaves the status line as it was.
    if (const auto &written = dialog.last_export(); written && written->success)
        _set_status(QStringLiteral("Redacted still exported: %1")
                        .arg(QString::fromStdString(written->output_path)));
}

// Asks for a file name, then hands the picture and its provenance to the export thread; success or
// failure is reported in _on_export_finished.
void ImageEnhancementDialog::export_image()
{
    if (!result_)
        return;
    const auto format = static_cast<ExportFormat>(format_combo_->currentData().toInt());
    QString filter;
    switch (format) {
    case ExportFormat::PNG:
        filter = QStringLiteral("PNG Files (*.png)");
        break;
    case ExportFormat::JPEG:
        filter = QStringLiteral("JPEG Files (*.jpg *.jpeg)");
        break;
    case ExportFormat::TIFF:
        filter = QStringLiteral("TIFF Files (*.tiff *.tif)");
        break;
    case ExportFormat::WEBP:
        filter = QStringLiteral("WebP Files (*.webp)");
        break;
    default:
        filter = QStringLiteral("All Files (*)");
        break;
    }
    const QString name = QString::fromStdString(ImageExporter::get_suggested_filename(
        video_path_.toStdString(), current_frame_, "enhanced"));
    // Without an export directory the bare name is offered and the file dialog decides the folder.
    const QString suggested =
        export_directory_.isEmpty() ? name : QDir(export_directory_).filePath(name);
    const QString file_path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Export Enhanced Image"), suggested,
                                     filter, nullptr, QFileDialog::DontUseNativeDialog);
    // An empty path means the user cancelled the file dialog; no control has been changed by then.
    if (file_path.isEmpty())
        return;

    ExportOptions options;
    options.format = format;
    options.quality = quality_spin_->value();
    options.include_metadata = true;
    options.embed_timestamp = timestamp_check_->isChecked();
    options.add_watermark = watermark_check_->isChecked();

    // The provenance describes the run that made the result, whatever the controls show now.
    SourceInfo info = _result_provenance();

    // Encoding an 8K PNG takes seconds: the still and its sidecar are written on a thread of
    // their own, which reports each stage and its end as queued calls.
    exporting_ = true;
    // Off until the end is reported, so that no second export and no new run starts beside this
    // one.
    generate_button_->setEnabled(false);
    export_button_->setEnabled(false);
    redact_button_->setEnabled(false);
    // Three steps, one for each stage named in _on_export_stage.
    progress_bar_->setRange(0, 3);
    progress_bar_->setValue(0);
    _set_status(QStringLiteral("Exporting %1...").arg(QFileInfo(file_path).fileName()));
    // A thread object stays joinable after its function has ended, until it is joined.
    if (export_thread_.joinable())
        export_thread_.join();
    // The captures are copies, so later changes to the controls do not reach the export. The image
    // shares its pixels with result_ by reference count, which keeps them alive should result_ be
    // replaced.
    export_thread_ = std::jthread([this, image = *result_, path = file_path, options, info,
                                   lookup = source_sha256_lookup_]() mutable {
        // Looked up here because hashing a whole video can take long. The lookup runs outside the
        // interface thread, so it must not touch widgets.
        if (!info.source_sha256 && lookup)
            info.source_sha256 = lookup();
        ImageExporter exporter;
        // Called on the export thread, hence the queued call: widgets may be changed only from the
        // interface thread. The use of this dialog is sound because the destructor joins the
        // thread before the members go.
        exporter.on_stage = [this](const std::string &stage) {
            QMetaObject::invokeMethod(
                this, [this, stage = QString::fromStdString(stage)] { _on_export_stage(stage); },
                Qt::QueuedConnection);
        };
        const bool ok =
            exporter.export_image(image, path.toStdString(), options, std::nullopt, info);
        // The last thing the thread does, posted after the stage reports and so delivered after
        // them. It carries the provenance with the hash filled in, which the record needs.
        QMetaObject::invokeMethod(
            this,
            [this, ok, still = exporter.last_export(), info, path] {
                _on_export_finished(ok, still, info, path);
            },
            Qt::QueuedConnection);
    });
}

// Shows a stage as it begins, and ignores one that arrives when no export is under way.
void ImageEnhancementDialog::_on_export_stage(const QString &stage)
{
    if (!exporting_)
        return;
    static const QStringList order{QStringLiteral("Encoding"), QStringLiteral("Writing the image"),
                                   QStringLiteral("Writing the provenance")};
    // The place in the list is the number of stages already finished: "Writing the image" gives 1
    // of 3. An unknown name has index -1 and is raised to 0.
    progress_bar_->setValue(std::max<int>(0, static_cast<int>(order.indexOf(stage))));
    _set_status(QStringLiteral("Exporting: %1...").arg(stage.toLower()));
}

// Runs in the interface thread when the export is over. The flag, the record and the message are
// dealt with before a waiting close is carried out.
void ImageEnhancementDialog::_on_export_finished(bool ok, const std::optional<ExportedStill> &still,
                                                 const SourceInfo &info, const QString &file_path)
{
    if (export_thread_.joinable())
        export_thread_.join(); // it has ended: this was its last call
    // Must be cleared before done() is called below, which would otherwise put the closing off
    // again.
    exporting_ = false;
    _set_idle(ok);
    if (ok) {
        // A record is made only for a successful export that also has its details; a failed one
        // leaves no entry.
        if (export_recorder_ && still)
            export_recorder_(still_export_record(*still, info));
        // The file written, whose extension follows the format, not always the name typed.
        const QString written = still ? QString::fromStdString(still->image_path) : file_path;
        _set_status(QStringLiteral("Saved: %1").arg(QFileInfo(written).fileName()));
        QMessageBox::information(this, QStringLiteral("Export Complete"),
                                 QStringLiteral("Image saved to:\n%1").arg(written));
    } else {
        logger()->error("Export of the enhanced image to {} failed", file_path.toStdString());
        _set_status(QStringLiteral("Export failed"));
        QMessageBox::warning(
            this, QStringLiteral("Export Failed"),
            QStringLiteral("Failed to save the image. Check the log for details."));
    }
    // Carries out the close that done() put off during the export, with the result code it was
    // given. The exchange empties the request first, so it is answered once.
    if (const std::optional<int> result = std::exchange(close_after_export_, std::nullopt))
        done(*result);
}

// Draws the picture again on the first showing, when the preview has its real size; the
// constructor could only scale it to the size before layout. Later showings leave the view as it
// is.
void ImageEnhancementDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (shown_once_)
        return;
    shown_once_ = true;
    // A result may have been made before the dialog was shown, and it goes before the plain frame.
    if (showing_result_ && result_)
        _show_image(*result_);
    else if (preview_frame_)
        _show_image(*preview_frame_);
}

// Accepting, rejecting and closing the window all pass through here, so this is the one place that
// must settle the threads. An export is waited for without blocking, a preview run is cancelled
// and waited for on the spot.
void ImageEnhancementDialog::done(int result)
{
    if (exporting_) {
        // The still is being written: the dialog closes once it is, and its end is shown and
        // recorded first.
        close_after_export_ = result;
        _set_status(QStringLiteral("Finishing the export; the dialog closes once it is written"));
        return;
    }
    if (thread_) {
        // Closing while a run is under way: stop it and wait for the running step to end.
        cancel_processing();
        _stop_thread();
        // The dialog object can outlive its closing, so its controls are left ready for another
        // use.
        _set_idle();
    }
    QDialog::done(result);
}

} // namespace casemire::ui
