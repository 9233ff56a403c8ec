/*
 * Collects how a video's wall clock is to be set and packs it into a request; the new clock itself
 * is not worked out here. The constructor shows the clock the video has now and offers four
 * sources, two of them with a group of fields of their own. Toggling a source or the second mark
 * refreshes which fields can be edited. Once the dialog is accepted, the caller reads the request,
 * in which the chosen source tells which of the filled fields matter.
 */
#include "ui/dialogs/video_clock_dialog.h"

#include <fmt/format.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/wall_clock.h"

namespace casemire::ui {

namespace {

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// The range has to be set before the value: a new spin box ends at 99, so picture 250 would be cut
// to 99.
QSpinBox *frame_box(QWidget *parent, int value)
{
    auto *box = new QSpinBox(parent);
    box->setRange(0, 100000000);
    box->setValue(value);
    box->setMinimumWidth(90);
    return box;
}

} // namespace

VideoClockDialog::VideoClockDialog(const Project &project, const VideoFile &video, int frame,
                                   QWidget *parent)
    : QDialog(parent)
    , project_(project)
    , video_(video)
{
    setObjectName(QStringLiteral("videoClockDialog"));
    setWindowTitle(tr("Wall Clock of %1").arg(q(video.name)));
    auto *layout = new QVBoxLayout(this);

    current_ = new QLabel(this);
    current_->setWordWrap(true);
    const std::string zone = case_clock_zone(project);
    if (const auto clock = video_clock(project, video.id)) {
        QString text = tr("Now: first picture at %1, from the %2")
                           .arg(q(format_wall_ms(clock->start_utc_ms, zone)),
                                q(std::string(clock_source_label(clock->source))));
        // The offset is optional and held in milliseconds; it is shown in seconds with its sign,
        // so 1500 reads +1.500 and -250 reads -0.250.
        if (const auto offset = clock->offset_ms())
            text += tr(" (camera clock %1 s)").arg(q(fmt::format("{:+.3f}", *offset / 1000.0)));
        current_->setText(text);
    } else {
        current_->setText(tr("This video has no wall clock yet: it is left out of the case "
                             "timeline and the synchronised review."));
    }
    layout->addWidget(current_);

    auto *group = new QButtonGroup(this);
    // Each button joins the layout at the moment of the call, so the order of the calls, mixed
    // with the group boxes added between them, is the order on screen. The button group makes the
    // choices exclusive and later gives the list of buttons to connect.
    const auto choice = [&](const QString &text, const QString &tip) {
        auto *r = new QRadioButton(text, this);
        r->setToolTip(tip);
        group->addButton(r);
        layout->addWidget(r);
        return r;
    };
    recorder_ = choice(tr("The recorder import record"),
                       tr("The range the recorder sent, on its clock, corrected by the offset "
                          "measured at the import"));
    creation_ =
        choice(tr("The file's creation time"), tr("The container's creation time, read as UTC"));
    typed_ = choice(tr("A time I read for one picture"),
                    tr("For example the clock the camera burns into the picture"));
    auto *typed_box = new QGroupBox(this);
    auto *typed_form = new QFormLayout(typed_box);
    typed_frame_ = frame_box(typed_box, frame);
    typed_form->addRow(tr("Picture:"), typed_frame_);
    typed_text_ = new QLineEdit(typed_box);
    typed_text_->setPlaceholderText(tr("YYYY-MM-DD HH:MM:SS.fff"));
    typed_form->addRow(tr("Its time:"), typed_text_);
    // Starts with the case's own zone, the one the current clock is shown in above.
    zone_ = new QLineEdit(q(zone), typed_box);
    zone_->setToolTip(tr("A time zone name such as Europe/Berlin, or UTC"));
    typed_form->addRow(tr("Zone:"), zone_);
    layout->addWidget(typed_box);

    reference_ = choice(tr("The same moment in another camera"),
                        tr("Mark a moment both cameras saw (a door closing); a second mark at "
                           "least a second away gives the drift between the clocks"));
    auto *ref_box = new QGroupBox(this);
    auto *ref_form = new QFormLayout(ref_box);
    reference_video_ = new QComboBox(ref_box);
    // Only other videos that already have a clock are offered, since the reference is where the
    // time comes from. The id travels as item data, so two videos with the same name stay
    // distinct.
    for (const VideoPtr &other : project.videos)
        if (other->id != video.id && video_clock(project, other->id))
            reference_video_->addItem(q(other->name), q(other->id));
    ref_form->addRow(tr("Reference video:"), reference_video_);
    // The boxes must exist before mark_row places them. This video's side starts at the picture
    // the dialog was opened on, the reference side at 0.
    for (int i = 0; i < 2; ++i) {
        mark_ref_[i] = frame_box(ref_box, 0);
        mark_target_[i] = frame_box(ref_box, frame);
    }
    // Adding the boxes to the row's layout makes the row their parent instead of the group box.
    const auto mark_row = [&](int i) {
        auto *row = new QWidget(ref_box);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(new QLabel(tr("reference picture"), row));
        h->addWidget(mark_ref_[i]);
        h->addWidget(new QLabel(tr("is this video's picture"), row));
        h->addWidget(mark_target_[i]);
        return row;
    };
    ref_form->addRow(tr("Mark 1:"), mark_row(0));
    second_mark_ = new QCheckBox(tr("Mark 2 (gives the drift):"), ref_box);
    ref_form->addRow(second_mark_, mark_row(1));
    layout->addWidget(ref_box);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Changing the choice toggles two buttons, the old and the new, so the handler runs twice.
    // That does no harm, as it works everything out from the present state.
    for (QAbstractButton *b : group->buttons())
        connect(b, &QAbstractButton::toggled, this, &VideoClockDialog::_update_enabled);
    connect(second_mark_, &QCheckBox::toggled, this, &VideoClockDialog::_update_enabled);
    typed_->setChecked(true);
    _update_enabled();
}

void VideoClockDialog::_update_enabled()
{
    // The parent of these fields is their group box, so one call switches the whole group. Moving
    // either field into a nested row widget would leave the rest of its group enabled.
    typed_frame_->parentWidget()->setEnabled(typed_->isChecked());
    reference_video_->parentWidget()->setEnabled(reference_->isChecked());
    // With no video to refer to, the choice itself cannot be picked.
    reference_->setEnabled(reference_video_->count() > 0);
    // Enabling these has an effect only while their group box is enabled too, because Qt keeps the
    // children of a disabled widget disabled.
    for (QSpinBox *box : {mark_ref_[1], mark_target_[1]})
        box->setEnabled(second_mark_->isChecked());
}

// The fields are copied whatever source is chosen, so typed text or marks may be present in a
// request that does not use them. Text is trimmed but not parsed, so a malformed time or zone
// passes through as typed.
ClockRequest VideoClockDialog::request() const
{
    ClockRequest r;
    r.video_id = video_.id;
    r.path = video_.path;
    // A project not yet saved to a file gives an empty path.
    r.case_file = project_.file_path.value_or(std::string());
    r.current = video_clock(project_, video_.id);
    if (recorder_->isChecked())
        r.source = ClockSource::RecorderImport;
    else if (creation_->isChecked())
        r.source = ClockSource::CreationTime;
    else if (reference_->isChecked())
        r.source = ClockSource::ReferenceEvent;
    else
        r.source = ClockSource::Typed;
    r.typed_text = typed_text_->text().trimmed().toStdString();
    r.zone = zone_->text().trimmed().toStdString();
    r.frame = typed_frame_->value();
    // The index is -1 when the list is empty; the reference path and clock then stay unset, as
    // they do when the project no longer finds the id.
    if (reference_video_->currentIndex() >= 0) {
        const std::string id = reference_video_->currentData().toString().toStdString();
        if (const VideoPtr ref = project_.get_video(id)) {
            r.reference_path = ref->path;
            r.reference = video_clock(project_, id);
        }
    }
    // Each pair is the reference picture first, then this video's: a door closing at 1200 there
    // and 950 here gives (1200, 950). The first mark is always added and the second only when
    // ticked, so there are one or two.
    r.marks.emplace_back(mark_ref_[0]->value(), mark_target_[0]->value());
    if (second_mark_->isChecked())
        r.marks.emplace_back(mark_ref_[1]->value(), mark_target_[1]->value());
    return r;
}

} // namespace casemire::ui
