/*
 * Lets the user place boxes on a video or a single still, previews the hidden regions and writes a
 * redacted file. The state lives in plan_: an edit of targets or range changes it and ends in
 * _plan_changed, which redraws everything and schedules the tracker for stale paths. Reading,
 * tracking, object search and export run on pool threads with copies of what they need;
 * QFutureWatcher handlers bring the results back to the dialog's thread, where plan_ is changed.
 * current_ is the frame asked for, shown_ the one whose picture has arrived. An export starts only
 * once no path is stale.
 */
#include "ui/dialogs/redaction_dialog.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>

#include "core/custody_log.h"
#include "core/time_text.h"
#include "playback/av_video_reader.h"
#include "redaction/plan_edits.h"
#include "redaction/redacted_still.h"
#include "redaction/redaction_render.h"
#include "ui/dialogs/redaction_preview.h"
#include "ui/events_model.h"
#include "ui/icon_tint.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    static auto l = logging::get_logger("ui.redaction_dialog");
    return l;
}

// Pictures the preview's reader keeps decoded, for stepping back and forth around the picture
// shown (a few seconds of 1080p at most).
constexpr int PREVIEW_CACHE_PICTURES = 32;
// Edits made in quick succession start the tracker once.
constexpr int TRACKING_DELAY_MS = 250;

// The order is that of the header labels set in _build_ui. COL_TARGET also carries the tick box
// and, under Qt::UserRole, the target's id, which the list's handlers read back.
enum Column { COL_TARGET = 0, COL_METHOD, COL_PICTURES, COL_STATE };

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

QString method_text(RedactionMethod m)
{
    switch (m) {
    case RedactionMethod::Blur:
        return QObject::tr("Blur");
    case RedactionMethod::Pixelate:
        return QObject::tr("Pixelate");
    case RedactionMethod::Fill:
        return QObject::tr("Solid fill");
    }
    return {};
}

// OpenCV's blue, green, red order is turround into the red-first order of Format_RGB888. The
// QImage built on rgb.data only borrows that memory, and rgb is freed on return, so copy() gives
// the result pixels of its own.
QImage to_qimage(const cv::Mat &bgr)
{
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888)
        .copy();
}

} // namespace

RedactionDialog::RedactionDialog(const QString &video_path, const QString &video_name,
                                 std::int64_t current_frame, std::int64_t first_frame,
                                 std::int64_t last_frame, QWidget *parent)
    : QDialog(parent)
    , video_path_(video_path)
    , video_name_(video_name)
    , tracking_done_(std::make_shared<std::atomic<std::int64_t>>(0))
    , tracking_total_(std::make_shared<std::atomic<std::int64_t>>(0))
    , export_done_(std::make_shared<std::atomic<std::int64_t>>(0))
    , export_total_(std::make_shared<std::atomic<std::int64_t>>(0))
{
    setWindowTitle(tr("Redact - %1").arg(video_name));
    setObjectName(QStringLiteral("redaction_dialog"));
    // With one thread, opening and reading run one after the other, so no two jobs use the reader
    // at once.
    read_pool_.setMaxThreadCount(1);
    plan_.source_path = video_path.toStdString();
    // The range is put in order before anything uses it: a first frame of 100 with a last of 50
    // becomes 100 to 100, and a negative first becomes 0. std::clamp below needs a low bound that
    // is not above the high one.
    plan_.first_frame = std::max<std::int64_t>(0, first_frame);
    plan_.last_frame = std::max(plan_.first_frame, last_frame);
    current_ = std::clamp(current_frame, plan_.first_frame, plan_.last_frame);
    _build_ui();
    // The number comes from reading_frame_, noted when the read began; current_ may have moved on
    // since and would label the picture wrongly.
    connect(&reading_, &QFutureWatcherBase::finished, this,
            [this] { _on_picture(reading_frame_, reading_.result()); });
    connect(&opening_, &QFutureWatcherBase::finished, this, [this] {
        if (!opening_.result()) {
            _set_status(tr("The video cannot be read: %1").arg(video_path_));
            return;
        }
        if (const VideoMetadataPtr meta = reader_->metadata()) {
            plan_.picture_size = cv::Size(meta->width, meta->height);
            const int last = std::max(0, meta->total_frames - 1);
            // Lowering a maximum can change a spin box's value and emit valueChanged; the flag
            // keeps _on_range_edited from taking that for an edit by the user.
            refreshing_ = true;
            from_->setMaximum(last);
            to_->setMaximum(last);
            refreshing_ = false;
            // One picture's duration in whole milliseconds: 25 fps gives 40, and 29.97 fps gives
            // 33.37, rounded to 33. Without a known rate the 40 set in _build_ui stays.
            if (meta->fps > 0)
                play_timer_->setInterval(static_cast<int>(std::lround(1000.0 / meta->fps)));
        }
        _set_status(tr("Draw a box around what must be hidden (Add Box), or step to the "
                       "picture where it shows best."));
        // Both calls do nothing while opening_ runs, so a frame or a box asked for in the meantime
        // is taken up from here.
        _read_current();
        _schedule_tracking();
    });
    connect(&tracking_, &QFutureWatcherBase::finished, this,
            &RedactionDialog::_on_tracking_finished);
    connect(&exporting_, &QFutureWatcherBase::finished, this,
            &RedactionDialog::_on_export_finished);
    connect(&finding_, &QFutureWatcherBase::finished, this, &RedactionDialog::_on_found);
    _open_reader();
    _refresh_targets();
    _refresh_controls();
}

// A still is a plan of the single frame 0 without a reader. picture_ is filled at once, and the
// null reader_ turns _read_current and _schedule_tracking into calls without effect.
// source_video_path only names the source; the pixels come from `still`.
RedactionDialog::RedactionDialog(const cv::Mat &still, const QString &name,
                                 const QString &source_video_path, QWidget *parent)
    : QDialog(parent)
    , video_path_(source_video_path)
    , video_name_(name)
    , still_(true)
    , tracking_done_(std::make_shared<std::atomic<std::int64_t>>(0))
    , tracking_total_(std::make_shared<std::atomic<std::int64_t>>(0))
    , export_done_(std::make_shared<std::atomic<std::int64_t>>(0))
    , export_total_(std::make_shared<std::atomic<std::int64_t>>(0))
{
    setWindowTitle(tr("Redact Still - %1").arg(name));
    setObjectName(QStringLiteral("redaction_dialog"));
    plan_.source_path = source_video_path.toStdString();
    plan_.first_frame = 0;
    plan_.last_frame = 0;
    plan_.picture_size = still.size();
    picture_ = still.clone();
    current_ = 0;
    shown_ = 0;
    _build_ui();
    // One picture: nothing to step through, follow or choose a range of.
    for (auto &[button, icon] : transport_)
        button->hide();
    slider_->hide();
    position_->hide();
    // _refresh_controls goes on setting the values and enabled states of these widgets but not
    // their visibility, so hiding them once is enough. The search over the range is missing here
    // because _refresh_controls hides it for a still.
    for (QWidget *w : std::initializer_list<QWidget *>{from_, to_, follow_, starts_here_,
                                                       ends_here_, remove_box_})
        w->hide();
    if (auto *form = qobject_cast<QFormLayout *>(range_box_->layout())) {
        form->setRowVisible(from_, false);
        form->setRowVisible(to_, false);
    }
    range_box_->setTitle(tr("Boxes"));
    targets_->setColumnHidden(COL_PICTURES, true);
    export_->setText(tr("Export Redacted Still..."));
    connect(&finding_, &QFutureWatcherBase::finished, this, &RedactionDialog::_on_found);
    connect(&exporting_, &QFutureWatcherBase::finished, this,
            &RedactionDialog::_on_export_finished);
    _set_status(tr("Draw a box around what must be hidden (Add Box), or Find people, vehicles "
                   "and screens on the still."));
    _refresh_picture();
    _refresh_targets();
    _refresh_controls();
}

// The stops are requested first, so the waits need not last for a whole export. Opening, reading
// and the look at one picture take no stop token and are waited out. A QFutureWatcher does not
// wait for its job when it is destroyed.
RedactionDialog::~RedactionDialog()
{
    cancel_work();
    opening_.waitForFinished();
    reading_.waitForFinished();
    tracking_.waitForFinished();
    exporting_.waitForFinished();
    finding_.waitForFinished();
    finding_range_.waitForFinished();
}

// Both constructors call this after filling plan_, whose last frame limits the range fields. First
// values are set before the connections are made, so none of them counts as an edit.
void RedactionDialog::_build_ui()
{
    auto *root = new QHBoxLayout(this);
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    root->addWidget(splitter);

    // Picture and transport.
    auto *left = new QWidget(splitter);
    auto *left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    preview_ = new RedactionPreview(left);
    preview_->setObjectName(QStringLiteral("redaction_preview"));
    left_layout->addWidget(preview_, 1);

    auto *transport = new QHBoxLayout();
    // Each button is kept with its standard icon, from which set_theme draws it again. Without
    // setAutoDefault(false), Enter in a QDialog could press a button, for instance after a frame
    // number was typed.
    const auto tool = [&](QStyle::StandardPixmap icon, const QString &tip, const char *name) {
        auto *b = new QPushButton(style()->standardIcon(icon), QString(), left);
        b->setToolTip(tip);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        transport->addWidget(b);
        transport_.emplace_back(b, icon);
        return b;
    };
    QPushButton *first = tool(QStyle::SP_MediaSkipBackward, tr("First picture of the range (Home)"),
                              "first_picture");
    QPushButton *back =
        tool(QStyle::SP_MediaSeekBackward, tr("One picture back (Left)"), "step_back");
    play_ = tool(QStyle::SP_MediaPlay, tr("Play the copy as it will be"), "play");
    play_->setCheckable(true);
    QPushButton *forward =
        tool(QStyle::SP_MediaSeekForward, tr("One picture on (Right)"), "step_forward");
    QPushButton *last =
        tool(QStyle::SP_MediaSkipForward, tr("Last picture of the range (End)"), "last_picture");
    slider_ = new QSlider(Qt::Horizontal, left);
    slider_->setObjectName(QStringLiteral("position_slider"));
    transport->addWidget(slider_, 1);
    position_ = new QLabel(left);
    position_->setObjectName(QStringLiteral("position_label"));
    position_->setMinimumWidth(position_->fontMetrics().horizontalAdvance(
        QStringLiteral("Frame 000000 of 000000-000000  0:00:00.000")));
    transport->addWidget(position_);
    left_layout->addLayout(transport);

    auto *view_row = new QHBoxLayout();
    show_redacted_ = new QCheckBox(tr("Show the copy (regions hidden)"), left);
    show_redacted_->setChecked(true);
    show_redacted_->setToolTip(tr("Off: the original picture, for placing boxes"));
    show_outlines_ = new QCheckBox(tr("Outline the targets"), left);
    show_outlines_->setChecked(true);
    view_row->addWidget(show_redacted_);
    view_row->addWidget(show_outlines_);
    view_row->addStretch(1);
    left_layout->addLayout(view_row);

    // Range, targets, the selected target, export.
    auto *right = new QWidget(splitter);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(6, 0, 0, 0);

    auto *range_box = new QGroupBox(tr("Range"), right);
    range_box_ = range_box;
    auto *range_form = new QFormLayout(range_box);
    from_ = new QSpinBox(range_box);
    to_ = new QSpinBox(range_box);
    for (QSpinBox *spin : {from_, to_}) {
        spin->setRange(0, static_cast<int>(std::max<std::int64_t>(plan_.last_frame, 0)));
        // valueChanged then comes once the entry is finished. Typing 1200 would otherwise send 1,
        // 12 and 120 through _on_range_edited, each setting a range nobody meant.
        spin->setKeyboardTracking(false);
    }
    from_->setObjectName(QStringLiteral("range_from"));
    to_->setObjectName(QStringLiteral("range_to"));
    from_->setPrefix(tr("frame "));
    to_->setPrefix(tr("frame "));
    range_form->addRow(tr("From:"), from_);
    range_form->addRow(tr("To:"), to_);
    margin_ = new QSpinBox(range_box);
    margin_->setObjectName(QStringLiteral("margin"));
    margin_->setRange(0, 50);
    margin_->setSuffix(tr(" %"));
    margin_->setToolTip(tr("Each box is grown by this share of its size before it is hidden, so "
                           "a box a little off the object still covers it"));
    range_form->addRow(tr("Margin:"), margin_);
    right_layout->addWidget(range_box);

    auto *targets_box = new QGroupBox(tr("Targets"), right);
    auto *targets_layout = new QVBoxLayout(targets_box);
    auto *draw_row = new QHBoxLayout();
    add_box_ = new QPushButton(tr("Add Box"), targets_box);
    add_box_->setObjectName(QStringLiteral("add_box"));
    add_box_->setCheckable(true);
    add_box_->setToolTip(tr("Draw a box on the picture: a new target, followed across the range"));
    correct_box_ = new QPushButton(tr("Correct Box"), targets_box);
    correct_box_->setObjectName(QStringLiteral("correct_box"));
    correct_box_->setCheckable(true);
    correct_box_->setToolTip(tr("Draw the selected target's box on this picture; it is carried "
                                "forward from here"));
    for (QPushButton *b : {add_box_, correct_box_}) {
        b->setAutoDefault(false);
        draw_row->addWidget(b);
    }
    targets_layout->addLayout(draw_row);
    auto *find_row = new QHBoxLayout();
    find_people_ = new QCheckBox(tr("People"), targets_box);
    find_people_->setObjectName(QStringLiteral("find_people"));
    find_people_->setChecked(true);
    find_people_->setToolTip(tr("Each person, and their head as a target of its own"));
    find_vehicles_ = new QCheckBox(tr("Vehicles"), targets_box);
    find_vehicles_->setObjectName(QStringLiteral("find_vehicles"));
    find_vehicles_->setChecked(true);
    find_screens_ = new QCheckBox(tr("Screens"), targets_box);
    find_screens_->setObjectName(QStringLiteral("find_screens"));
    find_screens_->setToolTip(tr("Televisions, laptops and phones"));
    find_ = new QPushButton(tr("Find"), targets_box);
    find_->setObjectName(QStringLiteral("find_objects"));
    find_->setAutoDefault(false);
    find_->setToolTip(
        tr("The object detector looks at this picture: what it finds becomes targets, "
           "followed across the range"));
    find_row->addWidget(find_people_);
    find_row->addWidget(find_vehicles_);
    find_row->addWidget(find_screens_);
    find_range_ = new QPushButton(tr("Over the Range"), targets_box);
    find_range_->setObjectName(QStringLiteral("find_over_range"));
    find_range_->setAutoDefault(false);
    find_range_->setToolTip(tr("The object detector looks at two pictures a second of the range: "
                               "each object it finds becomes one target, with its boxes"));
    find_row->addStretch(1);
    find_row->addWidget(find_);
    find_row->addWidget(find_range_);
    targets_layout->addLayout(find_row);
    targets_ = new QTreeWidget(targets_box);
    targets_->setObjectName(QStringLiteral("target_list"));
    targets_->setRootIsDecorated(false);
    targets_->setUniformRowHeights(true);
    targets_->setHeaderLabels({tr("Target"), tr("Method"), tr("Pictures"), tr("State")});
    targets_->header()->setStretchLastSection(false);
    targets_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The target's name in full ("head of person 12"); the state gives way when space is short.
    targets_->header()->setSectionResizeMode(COL_STATE, QHeaderView::Stretch);
    targets_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    targets_->setMinimumWidth(420);
    targets_->setToolTip(tr("Ticked: hidden in the copy. Unticked: left visible (and logged so)"));
    targets_layout->addWidget(targets_, 1);

    auto *target_form = new QFormLayout();
    method_ = new QComboBox(targets_box);
    method_->setObjectName(QStringLiteral("method"));
    // The enum value goes along as item data, so reading and selecting a method do not depend on
    // the order of the entries.
    for (RedactionMethod m :
         {RedactionMethod::Blur, RedactionMethod::Pixelate, RedactionMethod::Fill})
        method_->addItem(method_text(m), static_cast<int>(m));
    target_form->addRow(tr("Method:"), method_);
    follow_ = new QCheckBox(tr("Follows the object"), targets_box);
    follow_->setObjectName(QStringLiteral("follow"));
    follow_->setToolTip(tr("Off: the box moves in a straight line from one of its boxes to the "
                           "next (a screen, a parked car's plate)"));
    target_form->addRow(QString(), follow_);
    targets_layout->addLayout(target_form);
    auto *span_row = new QHBoxLayout();
    starts_here_ = new QPushButton(tr("Starts Here"), targets_box);
    starts_here_->setObjectName(QStringLiteral("starts_here"));
    ends_here_ = new QPushButton(tr("Ends Here"), targets_box);
    ends_here_->setObjectName(QStringLiteral("ends_here"));
    for (QPushButton *b : {starts_here_, ends_here_}) {
        b->setAutoDefault(false);
        span_row->addWidget(b);
    }
    targets_layout->addLayout(span_row);
    auto *remove_row = new QHBoxLayout();
    remove_box_ = new QPushButton(tr("Remove Box Here"), targets_box);
    remove_box_->setObjectName(QStringLiteral("remove_box"));
    remove_box_->setToolTip(tr("Takes away the box drawn or corrected on this picture"));
    remove_target_ = new QPushButton(tr("Remove Target"), targets_box);
    remove_target_->setObjectName(QStringLiteral("remove_target"));
    for (QPushButton *b : {remove_box_, remove_target_}) {
        b->setAutoDefault(false);
        remove_row->addWidget(b);
    }
    targets_layout->addLayout(remove_row);
    right_layout->addWidget(targets_box, 1);

    auto *work_row = new QHBoxLayout();
    progress_ = new QProgressBar(right);
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    cancel_ = new QPushButton(tr("Cancel"), right);
    cancel_->setObjectName(QStringLiteral("cancel_work"));
    cancel_->setAutoDefault(false);
    work_row->addWidget(progress_, 1);
    work_row->addWidget(cancel_);
    // Shown while something runs in the background.
    progress_->setVisible(false);
    cancel_->setVisible(false);
    right_layout->addLayout(work_row);
    status_ = new QLabel(right);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setMinimumHeight(status_->fontMetrics().height() * 3);
    right_layout->addWidget(status_);
    auto *buttons = new QHBoxLayout();
    export_ = new QPushButton(tr("Export Redacted Copy..."), right);
    export_->setObjectName(QStringLiteral("export"));
    export_->setAutoDefault(false);
    close_ = new QPushButton(tr("Close"), right);
    close_->setAutoDefault(false);
    buttons->addStretch(1);
    buttons->addWidget(export_);
    buttons->addWidget(close_);
    right_layout->addLayout(buttons);

    splitter->addWidget(left);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    right->setMinimumWidth(right->sizeHint().width());

    play_timer_ = new QTimer(this);
    play_timer_->setInterval(40);
    tracking_delay_ = new QTimer(this);
    // start() on a running timer begins the wait anew: edits at 0, 100 and 200 ms give one
    // timeout, at 450 ms, and one start of the tracker.
    tracking_delay_->setSingleShot(true);
    tracking_delay_->setInterval(TRACKING_DELAY_MS);
    progress_poll_ = new QTimer(this);
    progress_poll_->setInterval(100);

    connect(first, &QPushButton::clicked, this, [this] { show_picture(plan_.first_frame); });
    connect(last, &QPushButton::clicked, this, [this] { show_picture(plan_.last_frame); });
    connect(back, &QPushButton::clicked, this, [this] { step(-1); });
    connect(forward, &QPushButton::clicked, this, [this] { step(1); });
    // The button's checked state is the state of playback: _play_tick and export_to stop it by
    // unchecking the button, and timer and icon follow here. Started on the last picture, playback
    // first returns to the start of the range, since its first tick would otherwise end it.
    connect(play_, &QPushButton::toggled, this, [this](bool on) {
        for (auto &[button, icon] : transport_)
            if (button == play_)
                icon = on ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay;
        set_theme(theme_);
        if (on && current_ >= plan_.last_frame)
            show_picture(plan_.first_frame);
        on ? play_timer_->start() : play_timer_->stop();
    });
    connect(play_timer_, &QTimer::timeout, this, &RedactionDialog::_play_tick);
    // show_picture and _refresh_controls move the slider too; they set the flag meanwhile, so only
    // a move by the user asks for a picture.
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        if (!refreshing_)
            show_picture(value);
    });
    connect(preview_, &RedactionPreview::step_requested, this, &RedactionDialog::step);
    connect(preview_, &RedactionPreview::end_requested, this,
            [this](bool at_last) { show_picture(at_last ? plan_.last_frame : plan_.first_frame); });
    connect(preview_, &RedactionPreview::box_drawn, this, &RedactionDialog::_on_box_drawn);
    connect(preview_, &RedactionPreview::box_clicked, this, &RedactionDialog::select_target);
    connect(show_redacted_, &QCheckBox::toggled, this, &RedactionDialog::_refresh_picture);
    connect(show_outlines_, &QCheckBox::toggled, preview_, &RedactionPreview::set_outlines_shown);
    connect(from_, &QSpinBox::valueChanged, this, &RedactionDialog::_on_range_edited);
    connect(to_, &QSpinBox::valueChanged, this, &RedactionDialog::_on_range_edited);
    connect(margin_, &QSpinBox::valueChanged, this, [this](int percent) {
        if (refreshing_)
            return;
        // 15 in the field becomes 0.15. The margin changes neither targets nor paths, so redrawing
        // the picture is enough and _plan_changed is not called.
        plan_.margin = percent / 100.0;
        _refresh_picture();
    });
    // Add Box and Correct Box exclude each other, yet both may be up, which an exclusive button
    // group would not allow. Unchecking the other button runs its handler first, and that one sees
    // this button checked, so the draw mode stays on during the switch.
    connect(add_box_, &QPushButton::toggled, this, [this](bool on) {
        if (on)
            correct_box_->setChecked(false);
        preview_->set_draw_mode(on || correct_box_->isChecked());
        if (on)
            preview_->setFocus();
    });
    connect(correct_box_, &QPushButton::toggled, this, [this](bool on) {
        if (on)
            add_box_->setChecked(false);
        preview_->set_draw_mode(on || add_box_->isChecked());
        if (on)
            preview_->setFocus();
    });
    connect(targets_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (!refreshing_)
            select_target(item ? item->data(COL_TARGET, Qt::UserRole).toString() : QString());
    });
    connect(targets_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *item, int column) {
        if (refreshing_ || column != COL_TARGET)
            return;
        if (RedactionTarget *t =
                plan_.find(item->data(COL_TARGET, Qt::UserRole).toString().toStdString())) {
            t->enabled = item->checkState(COL_TARGET) == Qt::Checked;
            // The list is made again once the item has finished changing: rebuilt from here,
            // the item would be deleted inside its own change.
            QMetaObject::invokeMethod(this, &RedactionDialog::_plan_changed, Qt::QueuedConnection);
        }
    });
    connect(method_, &QComboBox::currentIndexChanged, this, [this] {
        if (refreshing_)
            return;
        if (RedactionTarget *t = _selected()) {
            // The method decides how a region is painted, not where it lies, so the revision is
            // left alone, unlike in the handler of follow_ below.
            t->method = static_cast<RedactionMethod>(method_->currentData().toInt());
            _plan_changed();
        }
    });
    connect(follow_, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_)
            return;
        // Following and straight lines give different paths from the same boxes, so the revision
        // goes up with the flag; the comparison keeps a toggle that changes nothing from raising
        // it.
        if (RedactionTarget *t = _selected(); t && t->follow != on) {
            t->follow = on;
            ++t->revision;
            _plan_changed();
        }
    });
    connect(starts_here_, &QPushButton::clicked, this, [this] {
        if (!set_target_start(plan_, selected_.toStdString(), current_))
            _set_status(tr("A target starts at or before its first box."));
        _plan_changed();
    });
    connect(ends_here_, &QPushButton::clicked, this, [this] {
        if (!set_target_end(plan_, selected_.toStdString(), current_))
            _set_status(tr("A target ends at or after its last box."));
        _plan_changed();
    });
    connect(remove_box_, &QPushButton::clicked, this, [this] {
        RedactionTarget *t = _selected();
        if (!t || !t->anchor_at(current_))
            return;
        // The last box is refused because a target without one would have nothing to be placed by;
        // Remove Target takes it away whole.
        if (t->anchors.size() == 1) {
            _set_status(tr("This is the target's only box: remove the target instead."));
            return;
        }
        t->remove_anchor(current_);
        _plan_changed();
    });
    connect(remove_target_, &QPushButton::clicked, this, [this] {
        if (remove_target(plan_, selected_.toStdString())) {
            selected_.clear();
            _plan_changed();
        }
    });
    connect(find_, &QPushButton::clicked, this, &RedactionDialog::find_objects);
    connect(find_range_, &QPushButton::clicked, this, &RedactionDialog::find_over_range);
    connect(&finding_range_, &QFutureWatcherBase::finished, this,
            &RedactionDialog::_on_found_over_range);
    connect(cancel_, &QPushButton::clicked, this, &RedactionDialog::cancel_work);
    connect(export_, &QPushButton::clicked, this, &RedactionDialog::export_copy);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    connect(tracking_delay_, &QTimer::timeout, this, &RedactionDialog::_start_tracking);
    // An export or a search over the range is shown in preference to the tracker, which counts in
    // atomics of its own. 30 of 120 gives 25; a total of 0, before the job has reported, gives 0
    // and avoids dividing by zero.
    connect(progress_poll_, &QTimer::timeout, this, [this] {
        const bool exporting = exporting_pending_;
        const bool counted = exporting || finding_range_pending_;
        const std::int64_t done = counted ? export_done_->load() : tracking_done_->load();
        const std::int64_t total = counted ? export_total_->load() : tracking_total_->load();
        progress_->setValue(total > 0 ? static_cast<int>(100 * done / total) : 0);
    });

    resize(1280, 720);
}

// Icons are made from the style's standard icon, not from the one on the button, so repeated
// calls, as from the play button, do not tint an icon twice.
void RedactionDialog::set_theme(const QString &theme)
{
    theme_ = theme;
    const bool tinted =
        theme == QLatin1String("dark") && current_icon_platform() != IconPlatform::MacOS;
    for (const auto &[button, icon] : transport_) {
        const QIcon base = style()->standardIcon(icon);
        button->setIcon(tinted ? tint_icon(base) : base);
    }
}

// ---- Pictures --------------------------------------------------------------------------------

void RedactionDialog::_open_reader()
{
    // reader_ is assigned only if the constructor returns. After an exception it stays null, and
    // the null tests in _read_current, _schedule_tracking and _refresh_controls leave the dialog
    // open without pictures, tracking or search.
    try {
        reader_ = std::make_shared<AVVideoReader>(PREVIEW_CACHE_PICTURES);
    } catch (const std::exception &e) {
        _set_status(tr("The video cannot be read: %1").arg(q(e.what())));
        return;
    }
    _set_status(tr("Opening %1...").arg(video_name_));
    const std::string path = video_path_.toStdString();
    std::shared_ptr<FrameReader> reader = reader_;
    // The frame index first (kept from the player's opening as a rule), so the reader numbers
    // pictures by it from its first picture.
    opening_.setFuture(QtConcurrent::run(&read_pool_, [reader, path] {
        frame_index_for(path);
        return reader->open(path, true);
    }));
}

// At most one read is under way, and requests made meanwhile are not queued. Dragging the slider
// from 10 to 50 may read 10, skip the frames between and read 50 next, because _on_picture calls
// this again when current_ has moved on.
void RedactionDialog::_read_current()
{
    if (!reader_ || opening_.isRunning() || reading_.isRunning())
        return;
    reading_frame_ = current_;
    std::shared_ptr<FrameReader> reader = reader_;
    const int frame = static_cast<int>(current_);
    reading_.setFuture(
        QtConcurrent::run(&read_pool_, [reader, frame] { return reader->read_frame(frame); }));
}

// An empty optional is stored too, so after a failed read the older picture does not pass for the
// new frame. shown_ is set before the refresh, which places the boxes by it.
void RedactionDialog::_on_picture(std::int64_t frame, const std::optional<cv::Mat> &picture)
{
    shown_ = frame;
    picture_ = picture;
    if (!picture)
        _set_status(tr("Picture %1 cannot be read.").arg(frame));
    _refresh_picture();
    if (current_ != shown_)
        _read_current();
}

// Clamping here spares callers such as step a check of their own. The controls are refreshed at
// once, because Remove Box Here depends on current_; the picture follows when its read has
// finished. The flag keeps the slider from calling back into this method.
void RedactionDialog::show_picture(std::int64_t frame)
{
    current_ = std::clamp(frame, plan_.first_frame, plan_.last_frame);
    refreshing_ = true;
    slider_->setValue(static_cast<int>(current_));
    refreshing_ = false;
    _refresh_controls();
    _read_current();
}

void RedactionDialog::step(int pictures)
{
    show_picture(current_ + pictures);
}

void RedactionDialog::_play_tick()
{
    // One picture after the other as fast as they are read, at most at the footage's rate.
    if (reading_.isRunning())
        return;
    if (current_ >= plan_.last_frame) {
        // Unchecking the button runs its toggled handler, which stops the timer and puts the play
        // icon back.
        play_->setChecked(false);
        return;
    }
    step(1);
}

// Picture and boxes both go by shown_, and only the position text by current_. While a read is
// under way the two can differ, and boxes taken from current_ would lie beside their objects.
void RedactionDialog::_refresh_picture()
{
    const VideoMetadataPtr meta = reader_ ? reader_->metadata() : nullptr;
    const double seconds = meta ? meta->frame_to_time(static_cast<int>(current_)) : 0.0;
    position_->setText(tr("Frame %1 of %2-%3  %4")
                           .arg(current_)
                           .arg(plan_.first_frame)
                           .arg(plan_.last_frame)
                           .arg(QString::fromStdString(media_time_text(seconds))));
    if (!picture_) {
        preview_->set_boxes({});
        return;
    }
    if (plan_.picture_size.area() == 0)
        plan_.picture_size = picture_->size();
    // redact_picture paints into the Mat it is given. On picture_ itself the hiding would be
    // permanent: unticking Show the copy could not bring the original back, and find_objects would
    // hand the detector a redacted picture.
    cv::Mat shown = picture_->clone();
    if (show_redacted_->isChecked())
        redact_picture(shown, plan_.hidden_regions(shown_), plan_.fill_color);
    preview_->set_picture(to_qimage(shown));
    std::vector<PreviewBox> boxes;
    for (const RedactionTarget &t : plan_.targets) {
        std::optional<cv::Rect2d> box;
        bool lost = false;
        // The worked-out path is asked first. A target still waiting for the tracker may have no
        // box there, so the box drawn on this very picture is used instead and a new box shows at
        // once.
        if (const auto on = t.box_at(shown_)) {
            box = on->box;
            lost = on->step == PathStep::Lost;
        } else if (const BoxAnchor *a = t.anchor_at(shown_)) {
            box = a->box;
        }
        if (!box)
            continue;
        // The outline is the region the plan makes of the box, not the bare box. Targets left
        // visible are outlined too, with their enabled flag passed along.
        const cv::Rect r = plan_.region_of(*box);
        boxes.push_back({q(t.id), q(t.label), QRectF(r.x, r.y, r.width, r.height), t.enabled,
                         q(t.id) == selected_, lost});
    }
    preview_->set_boxes(std::move(boxes));
}

// ---- Targets -----------------------------------------------------------------------------------

RedactionTarget *RedactionDialog::_selected()
{
    return selected_.isEmpty() ? nullptr : plan_.find(selected_.toStdString());
}

// An id that the plan does not know clears the selection. The list's current row, the buttons and
// the marked outline all depend on selected_, hence the three refreshes.
void RedactionDialog::select_target(const QString &id)
{
    selected_ = plan_.find(id.toStdString()) ? id : QString();
    _refresh_targets();
    _refresh_controls();
    _refresh_picture();
}

// The list is thrown away and built again from plan_.targets. refreshing_ covers the whole
// rebuild, because clear(), the ticks and setCurrentItem emit the same signals as the user's
// clicks and would otherwise change the plan or the selection.
void RedactionDialog::_refresh_targets()
{
    refreshing_ = true;
    targets_->clear();
    QTreeWidgetItem *current = nullptr;
    for (const RedactionTarget &t : plan_.targets) {
        auto *item = new QTreeWidgetItem(targets_);
        item->setData(COL_TARGET, Qt::UserRole, q(t.id));
        item->setText(COL_TARGET, q(t.label));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(COL_TARGET, t.enabled ? Qt::Checked : Qt::Unchecked);
        item->setText(COL_METHOD, method_text(t.method));
        item->setText(COL_PICTURES, QStringLiteral("%1-%2").arg(t.first_frame).arg(t.last_frame));
        QString state;
        // The order of the tests matters: an empty path means "not in the range" only once
        // has_path() holds, and lost pictures are reported before the plain states so that they
        // are seen.
        if (still_)
            state = t.enabled ? tr("hidden") : tr("left visible");
        else if (!t.has_path())
            state = is_tracking() ? tr("following...") : tr("waiting");
        else if (t.path.empty())
            state = tr("not in the range");
        else if (const std::int64_t lost = t.lost_pictures(); lost > 0)
            state = tr("lost on %n picture(s): check", "", static_cast<int>(lost));
        else
            state = t.follow ? tr("followed") : tr("straight lines");
        item->setText(COL_STATE, state);
        if (q(t.id) == selected_)
            current = item;
    }
    targets_->setCurrentItem(current);
    refreshing_ = false;
}

// Values flow one way here, from the plan into the widgets. refreshing_ makes the edit handlers
// ignore the signals this causes; without it, setting From would run _on_range_edited while To
// still holds its old value.
void RedactionDialog::_refresh_controls()
{
    refreshing_ = true;
    const RedactionTarget *t = _selected();
    const bool busy_exporting = exporting_pending_;
    for (QWidget *w : std::initializer_list<QWidget *>{method_, follow_, starts_here_, ends_here_,
                                                       remove_target_, correct_box_})
        w->setEnabled(t != nullptr && !busy_exporting);
    remove_box_->setEnabled(t && t->anchor_at(current_) && !busy_exporting);
    // With no target there is nothing to correct. The button's toggled handler does not look at
    // refreshing_, so it runs here as well and ends the draw mode.
    if (!t && correct_box_->isChecked())
        correct_box_->setChecked(false);
    if (t) {
        method_->setCurrentIndex(method_->findData(static_cast<int>(t->method)));
        follow_->setChecked(t->follow);
    }
    const bool has_pictures = reader_ != nullptr || still_;
    add_box_->setEnabled(!busy_exporting && has_pictures);
    find_->setEnabled(!busy_exporting && !is_finding() && has_pictures);
    find_range_->setEnabled(!busy_exporting && !is_finding() && reader_ != nullptr);
    find_range_->setVisible(!still_);
    from_->setValue(static_cast<int>(plan_.first_frame));
    to_->setValue(static_cast<int>(plan_.last_frame));
    from_->setEnabled(!busy_exporting);
    to_->setEnabled(!busy_exporting);
    // Rounded, not cut off: 29 percent is stored as 0.29, and 0.29 * 100.0 comes out a hair below
    // 29, which a plain cast would turn into 28.
    margin_->setValue(static_cast<int>(std::lround(plan_.margin * 100.0)));
    // The range goes first, since the slider clamps a value to the range it has at that moment.
    slider_->setRange(static_cast<int>(plan_.first_frame), static_cast<int>(plan_.last_frame));
    slider_->setValue(static_cast<int>(current_));
    export_->setEnabled(!busy_exporting && !plan_.targets.empty());
    // The look at a single picture is left out: it reports no counts and takes no stop token, so
    // there is nothing to show or cancel.
    const bool working = is_tracking() || busy_exporting || finding_range_pending_;
    cancel_->setEnabled(working);
    progress_->setVisible(working);
    cancel_->setVisible(working);
    refreshing_ = false;
}

// The common end of edits to targets or range. Paths that need no pictures are computed first and
// the selection is checked, so that list, controls and picture are drawn from the finished state;
// last, the tracker is scheduled for what remains.
void RedactionDialog::_plan_changed()
{
    // A still's boxes stay where they are put.
    if (still_)
        for (RedactionTarget &t : plan_.targets)
            if (t.follow) {
                t.follow = false;
                ++t.revision;
            }
    // Paths that need no pictures are ready at once; the others go to the tracker.
    for (RedactionTarget &t : plan_.targets)
        if (!t.has_path() && (!t.follow || t.anchors.empty()))
            compute_path_without_pictures(plan_, t);
    if (!plan_.find(selected_.toStdString()))
        selected_.clear();
    _refresh_targets();
    _refresh_controls();
    _refresh_picture();
    _schedule_tracking();
}

// The button that is down decides what the box means, and correcting needs a selected target as
// well. Unchecking the button ends the draw mode through its toggled handler, so each press gives
// one box.
void RedactionDialog::_on_box_drawn(const QRectF &box)
{
    const cv::Rect2d drawn(box.x(), box.y(), box.width(), box.height());
    if (correct_box_->isChecked() && _selected()) {
        place_target_box(plan_, selected_.toStdString(), current_, drawn);
        correct_box_->setChecked(false);
        _set_status(tr("Corrected on picture %1: carried forward from here.").arg(current_));
    } else if (add_box_->isChecked()) {
        // The new target becomes the selected one, so the method and span controls act on it
        // without a click in the list. Its id has just been returned, which is why the lookup
        // below has no null test.
        selected_ = q(add_drawn_target(plan_, current_, drawn));
        add_box_->setChecked(false);
        const QString label = q(plan_.find(selected_.toStdString())->label);
        _set_status(still_ ? tr("%1 is hidden on the still.").arg(label)
                           : tr("%1 is followed across the range; step through to check it, and "
                                "correct it where it slips.")
                                 .arg(label));
    }
    _plan_changed();
}

void RedactionDialog::_on_range_edited()
{
    if (refreshing_)
        return;
    // When From passes To, From wins: with a range of 100 to 150, entering 200 in From gives 200
    // to 200, and _refresh_controls writes the new end into the To field.
    const std::int64_t first = from_->value();
    const std::int64_t last = std::max(first, static_cast<std::int64_t>(to_->value()));
    if (first == plan_.first_frame && last == plan_.last_frame)
        return;
    set_plan_range(plan_, first, last);
    current_ = std::clamp(current_, plan_.first_frame, plan_.last_frame);
    _plan_changed();
    _read_current();
}

// Takes over the plan given except for its source, because the dialog has its own video open. A
// picture size already known is kept when the plan brings none. The selection is dropped, since
// its id belonged to the old plan.
void RedactionDialog::set_plan(const RedactionPlan &plan)
{
    const cv::Size size = plan_.picture_size;
    plan_ = plan;
    plan_.source_path = video_path_.toStdString();
    if (plan_.picture_size.area() == 0)
        plan_.picture_size = size;
    current_ = std::clamp(current_, plan_.first_frame, plan_.last_frame);
    selected_.clear();
    _plan_changed();
    _read_current();
}

// ---- The object detector's proposals ---------------------------------------------------------

std::optional<DetectionOptions> RedactionDialog::_detection_options()
{
    // The gate is optional. A text it returns is the reason for refusing and goes to the status
    // line; an empty text lets the search go on.
    if (detector_gate_) {
        if (const QString why = detector_gate_(); !why.isEmpty()) {
            _set_status(why);
            return std::nullopt;
        }
    }
    DetectionOptions options;
    // Emptied so that only the ticked boxes count: People and Screens ticked gives the PEOPLE
    // classes followed by the SCREENS classes. Nothing ticked is refused below, so no search
    // starts with an empty list.
    options.classes.clear();
    for (const auto &[box, classes] : {std::pair{find_people_, &redaction_classes::PEOPLE},
                                       std::pair{find_vehicles_, &redaction_classes::VEHICLES},
                                       std::pair{find_screens_, &redaction_classes::SCREENS}})
        if (box->isChecked())
            options.classes.insert(options.classes.end(), classes->begin(), classes->end());
    if (options.classes.empty()) {
        _set_status(tr("Tick what to look for: people, vehicles or screens."));
        return std::nullopt;
    }
    return options;
}

void RedactionDialog::find_objects()
{
    if (finding_pending_ || exporting_pending_)
        return;
    // While a step is being read, picture_ still belongs to shown_, and a search would add targets
    // to a picture other than the one asked for.
    if (!picture_ || shown_ != current_) {
        _set_status(tr("The picture is still being read; find once it shows."));
        return;
    }
    const std::optional<DetectionOptions> options = _detection_options();
    if (!options)
        return;
    // Kept for _on_found: the user may step on while the detector looks, and its boxes belong to
    // this frame.
    finding_frame_ = shown_;
    const cv::Mat picture = picture_->clone();
    Detector detector = detector_;
    finding_.setFuture(QtConcurrent::run(
        [detector, picture, options = *options] { return detector(picture, options); }));
    // Setting this after the start is soon enough: the watcher delivers finished through the event
    // loop, so _on_found cannot run before this function returns. The flag holds until that
    // handler has run.
    finding_pending_ = true;
    _set_status(tr("The object detector is looking at picture %1...").arg(finding_frame_));
    _refresh_controls();
}

void RedactionDialog::find_over_range()
{
    if (is_finding() || exporting_pending_ || still_ || !reader_)
        return;
    const std::optional<DetectionOptions> options = _detection_options();
    if (!options)
        return;
    // A requested stop cannot be taken back, so each run gets a new source; with the old one, a
    // search after Cancel would stop at once.
    finding_stop_ = std::stop_source();
    export_done_->store(0);
    export_total_->store(0);
    const std::string path = video_path_.toStdString();
    const std::int64_t first = plan_.first_frame;
    const std::int64_t last = plan_.last_frame;
    const std::stop_token stop = finding_stop_.get_token();
    auto done = export_done_;
    auto total = export_total_;
    Detector detector = detector_;
    // The lambda names only locals, copied into it, with the atomics shared by shared_ptr, so the
    // job does not touch the dialog. The 2.0 is the number of pictures looked at per second of
    // footage.
    finding_range_.setFuture(QtConcurrent::run([=] {
        return detect_over_range(
            path, first, last, *options, 2.0, detector,
            [done, total](std::int64_t d, std::int64_t t) {
                done->store(d);
                total->store(t);
            },
            stop);
    }));
    finding_range_pending_ = true;
    progress_poll_->start();
    _set_status(tr("The object detector is looking at the pictures of the range..."));
    _refresh_controls();
}

void RedactionDialog::_on_found_over_range()
{
    finding_range_pending_ = false;
    progress_poll_->stop();
    progress_->setValue(0);
    const RangeDetection found = finding_range_.result();
    // A cancelled or failed search leaves the plan as it was; the refresh makes the find buttons
    // usable again.
    if (!found.success) {
        _set_status(found.cancelled
                        ? tr("Finding objects over the range was cancelled: nothing was added.")
                        : tr("The object detector could not look: %1").arg(q(found.error)));
        _refresh_controls();
        return;
    }
    const std::vector<std::string> ids = add_tracked_targets(plan_, found);
    // Only targets whose origin is Detector count as objects, so the number told can be smaller
    // than the number of ids: five ids, three of them from the detector, are reported as 3.
    int objects = 0;
    for (const std::string &id : ids)
        if (const RedactionTarget *t = plan_.find(id); t && t->origin == TargetOrigin::Detector)
            ++objects;
    _set_status(
        objects == 0
            ? tr("Over %n picture(s) of the range the object detector found nothing new.", "",
                 static_cast<int>(found.examined.size()))
            : tr("Over %1 pictures of the range the object detector found %2 new object(s), "
                 "each a target with its boxes; they are followed between them.")
                  .arg(found.examined.size())
                  .arg(objects));
    if (!ids.empty())
        selected_ = q(ids.front());
    _plan_changed();
}

void RedactionDialog::_on_found()
{
    finding_pending_ = false;
    const PictureDetection found = finding_.result();
    if (!found.success) {
        _set_status(tr("The object detector could not look: %1").arg(q(found.error)));
        _refresh_controls();
        return;
    }
    const std::vector<std::string> ids = add_detected_targets(plan_, finding_frame_, found);
    QStringList labels;
    for (const std::string &id : ids)
        if (const RedactionTarget *t = plan_.find(id); t && t->origin == TargetOrigin::Detector)
            labels << q(t->label);
    // An empty list can mean two things, which the message tells apart: the detector saw nothing
    // of the kinds ticked, or what it saw is already covered by targets in the plan.
    if (labels.isEmpty()) {
        const QString where = still_ ? tr("on the still") : tr("on picture %1").arg(finding_frame_);
        _set_status(
            found.objects.empty()
                ? tr("The object detector found nothing of those kinds %1.").arg(where)
                : tr("Everything the object detector found %1 is already a target.").arg(where));
    } else {
        selected_ = q(ids.front());
        const QString names = labels.join(QStringLiteral(", "));
        _set_status(still_ ? tr("Found on the still: %1. Untick what may stay visible.").arg(names)
                           : tr("Found on picture %1: %2. Each is followed across the range; step "
                                "through to check, untick what may stay visible.")
                                 .arg(finding_frame_)
                                 .arg(names));
    }
    _plan_changed();
}

// ---- Following the boxes -------------------------------------------------------------------

void RedactionDialog::_schedule_tracking()
{
    // During the opening the request is dropped, not kept, because the handler of opening_ calls
    // this again. Without a reader, as for a still, there are no pictures to follow a box through.
    if (opening_.isRunning() || !reader_)
        return;
    tracking_delay_->start();
}

void RedactionDialog::_start_tracking()
{
    if (tracking_pending_) {
        // An edit came while the tracker ran: what it works out now would be stale; it starts
        // again once it has stopped.
        restart_tracking_ = true;
        // _on_tracking_finished sees the flag and schedules the new run. Starting one here would
        // put two runs on the same watcher and counters.
        tracking_stop_.request_stop();
        return;
    }
    // Without a stale path there is nothing to run. During an export tracking is put off as well,
    // and _on_export_finished schedules it again.
    if (plan_.stale_targets().empty() || exporting_pending_)
        return;
    tracking_stop_ = std::stop_source();
    tracking_done_->store(0);
    tracking_total_->store(0);
    // The tracker works on a copy, so editing can go on meanwhile; apply_target_paths later brings
    // the result into the plan as it is by then.
    const RedactionPlan plan = plan_;
    const std::stop_token stop = tracking_stop_.get_token();
    auto done = tracking_done_;
    auto total = tracking_total_;
    tracking_.setFuture(QtConcurrent::run([plan, stop, done, total] {
        return compute_target_paths(
            plan, {}, {},
            [done, total](std::int64_t d, std::int64_t t) {
                done->store(d);
                total->store(t);
            },
            stop);
    }));
    tracking_pending_ = true;
    progress_poll_->start();
    _set_status(tr("Following the boxes across the range..."));
    _refresh_targets();
    _refresh_controls();
}

void RedactionDialog::_on_tracking_finished()
{
    tracking_pending_ = false;
    const PathBuild build = tracking_.result();
    progress_poll_->stop();
    progress_->setValue(0);
    // Applied whatever the outcome, and before the messages, because the lost pictures counted
    // below are read from the plan.
    apply_target_paths(plan_, build);
    if (build.success) {
        std::int64_t lost = 0;
        for (const RedactionTarget &t : plan_.targets)
            lost += t.lost_pictures();
        _set_status(lost > 0 ? tr("Boxes followed. The tracker lost a target on %n picture(s), "
                                  "marked in orange: check them and correct the box there.",
                                  "", static_cast<int>(lost))
                             : tr("Boxes followed across the range. Step through to check."));
    } else if (!build.cancelled) {
        _set_status(tr("The boxes could not be followed: %1").arg(q(build.error)));
    }
    _refresh_targets();
    _refresh_controls();
    _refresh_picture();
    // Edits made meanwhile leave targets to follow; after Cancel they wait for the next edit or
    // the export.
    const bool again = !build.cancelled || restart_tracking_;
    // A run stopped by an edit finds restart_tracking_ true, so `again` holds and the stale
    // targets are scheduled. After Cancel, cancel_work has cleared it, so `again` is false and the
    // message says what will start the tracking again. The flag is reset only after it has been
    // read.
    restart_tracking_ = false;
    if (build.cancelled && !again)
        _set_status(tr("Following the boxes was cancelled. The next change, or Export, starts it "
                       "again."));
    if (again && !plan_.stale_targets().empty())
        _schedule_tracking();
}

// ---- Export ------------------------------------------------------------------------------------

void RedactionDialog::export_copy()
{
    if (plan_.targets.empty())
        return;
    QString dir = export_directory_;
    if (dir.isEmpty())
        dir = QFileInfo(video_path_).absolutePath();
    // For yard.mp4 with the range 100 to 250 the name offered is yard_redacted_100-250.mp4, and
    // for a still yard.png it is yard_redacted.png. completeBaseName cuts at the last dot only, so
    // cam.01.mp4 keeps cam.01.
    const QString name =
        still_ ? QStringLiteral("%1_redacted.png").arg(QFileInfo(video_name_).completeBaseName())
               : QStringLiteral("%1_redacted_%2-%3.mp4")
                     .arg(QFileInfo(video_name_).completeBaseName())
                     .arg(plan_.first_frame)
                     .arg(plan_.last_frame);
    const QString path = QFileDialog::getSaveFileName(
        this, still_ ? tr("Export Redacted Still") : tr("Export Redacted Copy"),
        QDir(dir).filePath(name), still_ ? tr("PNG image (*.png)") : tr("MP4 video (*.mp4)"));
    if (!path.isEmpty())
        export_to(path);
}

void RedactionDialog::export_to(const QString &path)
{
    if (exporting_pending_)
        return;
    // A stale path could leave an object uncovered in the copy, so the export is refused, not
    // queued, and the user has to ask again. If no run is under way one is scheduled, which also
    // resumes tracking after Cancel.
    if (tracking_pending_ || !plan_.stale_targets().empty()) {
        if (!tracking_pending_)
            _schedule_tracking();
        _set_status(tr("The boxes are still being followed across the range; export once they "
                       "are."));
        return;
    }
    // An empty answer lets the export go on; any other text is the reason for refusing and is
    // shown as it is.
    if (const std::string refused = refuse_redaction_target(plan_.source_path, path.toStdString());
        !refused.empty()) {
        _set_status(q(refused));
        return;
    }
    play_->setChecked(false);
    if (still_) {
        _export_still(path);
        return;
    }
    RedactionExportRequest request;
    // The request owns a copy of the plan, so a later edit does not change the file being written.
    request.plan = plan_;
    request.output_path = path.toStdString();
    request.video_id = video_id_;
    request.case_name = case_name_;
    request.examiner = CustodyLog::current_user();
    request.application = "Veltrane Casemire " + CustodyLog::app_version();
    export_stop_ = std::stop_source();
    export_done_->store(0);
    export_total_->store(0);
    const std::stop_token stop = export_stop_.get_token();
    auto done = export_done_;
    auto total = export_total_;
    FingerprintLookup lookup = fingerprint_;
    // mutable lets the job fill in its own copy of the request. The fingerprint is looked up
    // inside the job, so a slow lookup does not hold up the window; the function behind it is
    // therefore called on a pool thread.
    exporting_.setFuture(QtConcurrent::run([request, stop, done, total, lookup]() mutable {
        if (lookup)
            request.recorded_source_sha256 = lookup();
        return export_redacted_clip(
            request,
            [done, total](std::int64_t d, std::int64_t t) {
                done->store(d);
                total->store(t);
            },
            stop);
    }));
    exporting_pending_ = true;
    progress_poll_->start();
    _set_status(tr("Writing the redacted copy %1...").arg(QFileInfo(path).fileName()));
    _refresh_controls();
}

void RedactionDialog::_export_still(const QString &path)
{
    if (!picture_)
        return;
    StillRedactionRequest request;
    request.picture = picture_->clone();
    request.plan = plan_;
    request.source_video_path = video_path_.toStdString();
    request.output_path = path.toStdString();
    request.case_name = case_name_;
    request.examiner = CustodyLog::current_user();
    request.application = "Veltrane Casemire " + CustodyLog::app_version();
    export_done_->store(0);
    export_total_->store(1);
    StillSource source = still_source_;
    // The details are made on the pool thread, where the request with its looked-up source is at
    // hand, and come back through this shared object. _on_export_finished reads it only after the
    // job has ended, so the threads do not use it at the same time.
    auto details = export_details_;
    exporting_.setFuture(QtConcurrent::run([request, source, details]() mutable {
        if (source)
            request.source = source();
        RedactionExportResult result = export_redacted_still(request);
        *details = result.success ? still_redaction_details(request, result) : Json();
        return result;
    }));
    exporting_pending_ = true;
    progress_poll_->start();
    _set_status(tr("Writing the redacted still %1...").arg(QFileInfo(path).fileName()));
    _refresh_controls();
}

void RedactionDialog::_on_export_finished()
{
    exporting_pending_ = false;
    RedactionExportResult result = exporting_.result();
    progress_poll_->stop();
    progress_->setValue(result.success ? 100 : 0);
    // recorder_ is called on the dialog's thread and only after a success, so a cancelled or
    // failed export is not passed to it. A still's details were prepared by the job; a clip's are
    // taken from the result.
    if (result.success && still_) {
        if (recorder_)
            recorder_(*export_details_);
        _set_status(tr("Redacted still written: %1 (SHA-256 %2), with its log %3.")
                        .arg(q(result.output_path))
                        .arg(q(result.output_sha256))
                        .arg(QFileInfo(q(result.log_path)).fileName()));
    } else if (result.success) {
        if (recorder_) {
            RedactionExportRequest request;
            request.plan = plan_;
            request.video_id = video_id_;
            recorder_(result.custody_details(request));
        }
        _set_status(tr("Redacted copy written: %1 (%2 pictures, SHA-256 %3), with its log %4.")
                        .arg(q(result.output_path))
                        .arg(result.pictures)
                        .arg(q(result.output_sha256))
                        .arg(QFileInfo(q(result.log_path)).fileName()));
    } else {
        _set_status(result.cancelled
                        ? tr("Export cancelled: nothing was written.")
                        : tr("The redacted copy was not written: %1").arg(q(result.error)));
    }
    last_export_ = std::move(result);
    _refresh_controls();
    // _start_tracking does nothing during an export, so targets that became stale in the meantime
    // are picked up from here.
    _schedule_tracking();
}

// ---- State -------------------------------------------------------------------------------------

void RedactionDialog::cancel_work()
{
    // Marks the stop as final: with the flag still set, _on_tracking_finished would take it for an
    // edit and start again. The delay timer is stopped too, or a run already scheduled would begin
    // after the cancel.
    restart_tracking_ = false;
    tracking_delay_->stop();
    // A request where nothing runs has no later effect, as each start makes a new source. Running
    // jobs end a little later, and their finished handlers then reset the flags and controls.
    tracking_stop_.request_stop();
    export_stop_.request_stop();
    finding_stop_.request_stop();
}

// The pending flags hold until the finished handler has run, which is longer than the future
// itself runs, so a false answer also means that the results of tracking and export have been
// dealt with.
bool RedactionDialog::is_busy() const
{
    return opening_.isRunning() || reading_.isRunning() || tracking_pending_ ||
           exporting_pending_ || is_finding() || tracking_delay_->isActive();
}

QString RedactionDialog::status_text() const
{
    return status_->text();
}

// The text goes to the log as an argument, not as the format, so braces in a file name are not
// read as placeholders.
void RedactionDialog::_set_status(const QString &text)
{
    status_->setText(text);
    logger()->debug("{}", text.toStdString());
}

// In QDialog, accept, reject and the window's close button all lead here. The stops must be
// requested before the waits, or closing would last as long as the whole export; opening and
// reading are waited for in the destructor.
void RedactionDialog::done(int result)
{
    // The copy being written stops and leaves nothing; the tracker stops at its next picture.
    cancel_work();
    play_timer_->stop();
    tracking_.waitForFinished();
    exporting_.waitForFinished();
    // One picture's look: under a second; a look over the range stops at its next picture.
    finding_.waitForFinished();
    finding_range_.waitForFinished();
    QDialog::done(result);
}

} // namespace casemire::ui
