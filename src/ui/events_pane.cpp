/*
 * Builds the pane that lists a video's events, with its filter, sort, edit and clip export
 * controls, and the dialog for an event's notes. Filter, search and sort controls only pass their
 * state to the model, which rebuilds the rows and signals back so that the statistics line
 * follows. An edit runs in a fixed order: announce it, write to the shared record, let the model
 * rebuild, select the event again, then report it as modified. Exporting and showing an event are
 * left to whoever receives the pane's signals.
 */
#include "ui/events_pane.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/event_reason.h"
#include "ui/events_model.h"

namespace casemire::ui {

namespace {

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// The combo box is filled in this order and _apply_sort uses its index to look up the key here, so
// both sides must go through this one list.
const std::vector<std::pair<QString, EventsModel::SortKey>> &sort_keys()
{
    static const std::vector<std::pair<QString, EventsModel::SortKey>> keys{
        {QStringLiteral("Frame"), EventsModel::SortKey::Frame},
        {QStringLiteral("Time"), EventsModel::SortKey::Time},
        {QStringLiteral("Confidence"), EventsModel::SortKey::Confidence},
        {QStringLiteral("Type"), EventsModel::SortKey::Type},
    };
    return keys;
}

QDoubleSpinBox *seconds_field(QWidget *parent, double value, const QString &tooltip)
{
    auto *field = new QDoubleSpinBox(parent);
    // The spin box clamps to this range, so an export never gets a negative margin or one above a
    // minute.
    field->setRange(0.0, 60.0);
    field->setSingleStep(0.5);
    field->setDecimals(1);
    field->setValue(value);
    field->setSuffix(QStringLiteral("s"));
    field->setToolTip(tooltip);
    return field;
}

} // namespace

// The second text is compared exactly with an event's type, so it must match the stored spelling,
// case included. An empty one lets every type through.
const std::vector<std::pair<QString, QString>> &EventsPane::type_filters()
{
    static const std::vector<std::pair<QString, QString>> filters{
        {QStringLiteral("All Types"), QString()},
        {QStringLiteral("Motion"), QStringLiteral("motion")},
        {QStringLiteral("Adaptive"), QStringLiteral("adaptive")},
        {QStringLiteral("Objects"), QStringLiteral("rfdetr")},
    };
    return filters;
}

EventsPane::EventsPane(QWidget *parent)
    : QWidget(parent)
    , model_(new EventsModel(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    auto *header = new QLabel(tr("Events"), this);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    layout->addWidget(header);

    auto *filter_row = new QHBoxLayout;
    type_filter_ = new QComboBox(this);
    // The type travels as item data, so the filter does not depend on the label or its position.
    for (const auto &[label, type] : type_filters())
        type_filter_->addItem(label, type);
    type_filter_->setToolTip(tr("Filter by event type"));
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(tr("Search..."));
    search_->setToolTip(
        tr("Search in what was found (person, car...), event type, subtype and notes"));
    search_->setClearButtonEnabled(true);
    filter_row->addWidget(type_filter_);
    filter_row->addWidget(search_, 1);
    layout->addLayout(filter_row);

    auto *sort_row = new QHBoxLayout;
    auto *sort_label = new QLabel(tr("Sort:"), this);
    sort_label->setStyleSheet(QStringLiteral("color: grey;"));
    sort_ = new QComboBox(this);
    for (const auto &entry : sort_keys())
        sort_->addItem(entry.first);
    sort_->setToolTip(tr("Sort events by"));
    order_ = new QPushButton(QStringLiteral("↑"), this);
    order_->setFixedWidth(30);
    // The themes pad buttons for words; an arrow in 30 px needs none.
    order_->setStyleSheet(QStringLiteral("padding: 0px;"));
    order_->setToolTip(tr("Toggle sort order"));
    sort_row->addWidget(sort_label);
    sort_row->addWidget(sort_, 1);
    sort_row->addWidget(order_);
    layout->addLayout(sort_row);

    list_ = new QListView(this);
    list_->setModel(model_);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The same size the model scales thumbnails to.
    list_->setIconSize(QSize(EventsModel::ICON_WIDTH, EventsModel::ICON_HEIGHT));
    list_->setSpacing(2);
    // Every row is as tall as the next: the view then never measures rows it does not show,
    // which keeps long lists cheap.
    list_->setUniformItemSizes(true);
    // Long lists are laid out a batch at a time between other work, not in one go.
    list_->setLayoutMode(QListView::Batched);
    // At this size 50,000 events are laid out in 25 batches.
    list_->setBatchSize(2000);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(list_, 1);

    stats_ = new QLabel(this);
    stats_->setStyleSheet(QStringLiteral("color: grey; font-size: 10px;"));
    layout->addWidget(stats_);

    auto *edit_row = new QHBoxLayout;
    notes_ = new QPushButton(tr("Notes"), this);
    notes_->setToolTip(tr("Edit notes for selected event"));
    flag_ = new QPushButton(tr("Flag"), this);
    flag_->setToolTip(tr("Toggle flag on selected event"));
    reviewed_ = new QPushButton(tr("Reviewed"), this);
    reviewed_->setToolTip(tr("Toggle reviewed status"));
    edit_row->addWidget(notes_);
    edit_row->addWidget(flag_);
    edit_row->addWidget(reviewed_);
    layout->addLayout(edit_row);

    auto *export_row = new QHBoxLayout;
    pre_ = seconds_field(this, 1.0, tr("Seconds before the event to include in the exported clip"));
    post_ = seconds_field(this, 4.0, tr("Seconds after the event to include in the exported clip"));
    clip_fps_ = new QSpinBox(this);
    // A spin box shows its special text at the minimum of its range, so the minimum has to stay 0
    // for "Source" to appear.
    clip_fps_->setRange(0, 120);
    // 0 is the footage's own timing: every picture, each at its own time.
    clip_fps_->setSpecialValueText(tr("Source"));
    clip_fps_->setValue(0);
    clip_fps_->setToolTip(
        tr("Source: every picture of the footage in the range, each at its own time, so the clip\n"
           "plays exactly as the footage did.\n"
           "A rate keeps fewer pictures: the first one in each 1/rate of a second. Each kept\n"
           "picture stays at its own time, so the clip still plays at the footage's speed and\n"
           "lasts as long; a rate at or above the footage's keeps every picture."));
    export_ = new QPushButton(tr("Export Video"), this);
    export_->setToolTip(tr("Export selected event(s) as video clip(s)"));
    export_row->addWidget(new QLabel(tr("Pre:"), this));
    export_row->addWidget(pre_);
    export_row->addWidget(new QLabel(tr("Post:"), this));
    export_row->addWidget(post_);
    export_row->addWidget(new QLabel(tr("FPS:"), this));
    export_row->addWidget(clip_fps_);
    layout->addLayout(export_row);
    clip_rate_note_ = new QLabel(this);
    clip_rate_note_->setWordWrap(true);
    clip_rate_note_->setStyleSheet(QStringLiteral("color: grey; font-size: 10px;"));
    layout->addWidget(clip_rate_note_);
    // On a line of its own: beside the three fields a narrow pane would cut its label.
    layout->addWidget(export_);

    burn_in_ = new QCheckBox(tr("Burn In Evidential Overlays"), this);
    burn_in_->setToolTip(
        tr("Burn into every exported frame the event's detection boxes, the source file name,\n"
           "the picture's frame number and time, and the case name, so the clip can be shown\n"
           "(in court, for instance) without this program. Off: the plain decoded pictures."));
    layout->addWidget(burn_in_);

    show_detections_ = new QCheckBox(tr("Show Detections"), this);
    show_detections_->setToolTip(
        tr("Overlay detection bounding boxes / motion regions on the video\nwhen navigating to "
           "events that have detection metadata"));
    layout->addWidget(show_detections_);

    // Connected after the boxes were filled, so filling them rebuilds nothing. That works because
    // the first entries, all types and Frame ascending, are also what the model starts with.
    connect(type_filter_, &QComboBox::currentIndexChanged, this,
            [this](int) { model_->set_type_filter(type_filter_->currentData().toString()); });
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString &text) { model_->set_search_text(text); });
    connect(sort_, &QComboBox::currentIndexChanged, this, [this](int) { _apply_sort(); });
    connect(order_, &QPushButton::clicked, this, [this] {
        // Flipped first, since both the arrow and _apply_sort read it.
        descending_ = !descending_;
        order_->setText(descending_ ? QStringLiteral("↓") : QStringLiteral("↑"));
        _apply_sort();
    });
    // Tied to the mouse click and not to the current row, so select_event can move the current row
    // without event_selected going out.
    connect(list_, &QListView::clicked, this, [this](const QModelIndex &index) {
        if (EventPtr event = model_->event_at(index.row()))
            emit event_selected(event);
    });
    connect(notes_, &QPushButton::clicked, this, &EventsPane::_edit_notes);
    connect(flag_, &QPushButton::clicked, this, &EventsPane::_toggle_flag);
    connect(reviewed_, &QPushButton::clicked, this, &EventsPane::_toggle_reviewed);
    connect(export_, &QPushButton::clicked, this, &EventsPane::_request_export);
    connect(show_detections_, &QCheckBox::toggled, this, &EventsPane::show_detections_changed);
    connect(clip_fps_, &QSpinBox::valueChanged, this, [this](int) { _update_rate_note(); });
    // The value was set before the connection above existed, so the first text has to be asked
    // for. The statistics line needs the same below.
    _update_rate_note();
    connect(model_, &EventsModel::statistics_changed, this, &EventsPane::_update_statistics);
    _update_statistics();
}

void EventsPane::set_fps(double fps, double duration, std::int64_t total_frames)
{
    // The average over the whole file wins over the stated rate: 900 pictures in 60 s give 15 a
    // second even if fps says 30. Without a usable length or count the stated rate serves, and
    // failing that the default.
    double rate = EventsModel::DEFAULT_FPS;
    if (duration > 0 && total_frames > 0)
        rate = static_cast<double>(total_frames) / duration;
    else if (fps > 0)
        rate = fps;
    // The model goes first, because the note reads the rate back from it.
    model_->set_display_fps(rate);
    _update_rate_note();
}

QString EventsPane::clip_rate_text(int rate, double footage_fps)
{
    if (rate <= 0)
        return tr("Clip timing: every picture of the footage, each at its own time.");
    // The small margin absorbs rounding in a rate that came from a division. For footage at 29.97
    // a choice of 30 keeps every picture, while 29 falls through to the reduced text.
    if (footage_fps > 0 && rate >= footage_fps - 1e-6)
        return tr("Clip timing: every picture (the footage has about %1 a second), each at its "
                  "own time.")
            .arg(footage_fps, 0, 'g', 4);
    return tr("Clip timing: about %1 pictures a second of the footage's %2, each at its own "
              "time; the clip plays at the footage's speed.")
        .arg(rate)
        .arg(footage_fps, 0, 'g', 4);
}

void EventsPane::_update_rate_note()
{
    clip_rate_note_->setText(clip_rate_text(clip_fps_->value(), model_->display_fps()));
}

double EventsPane::display_fps() const
{
    return model_->display_fps();
}

void EventsPane::set_events(const std::vector<EventPtr> &events)
{
    model_->set_events(events);
}

void EventsPane::add_event(const EventPtr &event)
{
    model_->add_event(event);
}

void EventsPane::clear()
{
    model_->clear();
}

// Goes by the current row, not the selection: with several events selected, the notes, flag and
// reviewed buttons act on this one alone. Null when there is no current row, as after a model
// reset.
EventPtr EventsPane::get_selected_event() const
{
    const QModelIndex current = list_->currentIndex();
    return current.isValid() ? model_->event_at(current.row()) : nullptr;
}

std::vector<EventPtr> EventsPane::get_selected_events() const
{
    QModelIndexList rows = list_->selectionModel()->selectedRows();
    // The selection model lists rows in the order they were selected; sorting makes an export
    // follow the order on screen.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    std::vector<EventPtr> events;
    for (const QModelIndex &index : rows)
        if (EventPtr event = model_->event_at(index.row()))
            events.push_back(event);
    return events;
}

bool EventsPane::show_detections_enabled() const
{
    return show_detections_->isChecked();
}

bool EventsPane::burn_in_overlays_enabled() const
{
    return burn_in_->isChecked();
}

// An event hidden by the filter or search has no row, and the selection is then left as it is.
void EventsPane::select_event(const Event &event)
{
    const int row = model_->row_of(event.id);
    if (row < 0)
        return;
    const QModelIndex index = model_->index(row);
    list_->setCurrentIndex(index);
    list_->scrollTo(index);
}

void EventsPane::_apply_sort()
{
    // A combo box without a choice has index -1, which becomes 0 and so sorts by Frame.
    const int chosen = std::max(0, sort_->currentIndex());
    model_->set_sort(sort_keys()[static_cast<std::size_t>(chosen)].second, descending_);
}

void EventsPane::_edit_notes()
{
    // This pointer shares ownership, so the record outlives the dialog's own event loop even if
    // the list is replaced meanwhile.
    const EventPtr event = get_selected_event();
    if (!event)
        return;
    EventNotesDialog dialog(*event, this);
    // Cancelling leaves before any signal, so listeners hear only of edits that go ahead.
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Sent while the record still holds its old values, which is the last chance for a listener to
    // read them.
    emit event_about_to_change(event);
    event->notes = dialog.notes().toStdString();
    event->reviewed = dialog.reviewed();
    event->flagged = dialog.flagged();
    // Rebuilds the rows and with that loses the selection, hence the select_event after it. If the
    // new notes no longer match the search, the event has no row and nothing is selected.
    model_->event_changed(event);
    select_event(*event);
    emit event_modified(event);
}

void EventsPane::_toggle_flag()
{
    const EventPtr event = get_selected_event();
    if (!event)
        return;
    // Same order as in _edit_notes: the signal must go out before the flag flips.
    emit event_about_to_change(event);
    event->flagged = !event->flagged;
    model_->event_changed(event);
    // Neither flag nor reviewed state is part of the filter, so the event still has a row to
    // return to, and a second press undoes the first.
    select_event(*event);
    emit event_modified(event);
}

void EventsPane::_toggle_reviewed()
{
    const EventPtr event = get_selected_event();
    if (!event)
        return;
    emit event_about_to_change(event);
    // On a flagged event this changes the count and the tooltip but not the row's colours, where
    // the flag takes precedence.
    event->reviewed = !event->reviewed;
    model_->event_changed(event);
    select_event(*event);
    emit event_modified(event);
}

void EventsPane::_request_export()
{
    // Takes the whole selection, unlike the edit buttons, and does nothing when it is empty. A
    // clip rate of 0 is passed on as 0.0 and stands for the footage's own timing.
    const std::vector<EventPtr> events = get_selected_events();
    if (events.empty())
        return;
    emit export_requested(events, pre_->value(), post_->value(),
                          static_cast<double>(clip_fps_->value()));
}

void EventsPane::_update_statistics()
{
    // The text is built anew from the model each time, so a missed signal would leave it stale
    // only until the next one.
    stats_->setText(model_->statistics_text());
}

// ---- Notes dialog -------------------------------------------------------------------------------

EventNotesDialog::EventNotesDialog(const Event &event, QWidget *parent)
    : QDialog(parent)
{
    // The event's values are copied into the fields and the record is not written to here. The
    // caller reads the fields back once the dialog is accepted, which is what lets Cancel discard
    // everything.
    setWindowTitle(tr("Event Notes"));
    setMinimumWidth(400);
    auto *form = new QFormLayout(this);
    auto *what = new QLabel(tr("Frame %1 | %2").arg(event.frame).arg(q(event.type)), this);
    QFont bold = what->font();
    bold.setBold(true);
    what->setFont(bold);
    form->addRow(tr("Event:"), what);
    // The row is added only when the metadata yields reasons, so other events get no empty
    // "Reasons:" line.
    if (const std::vector<std::string> reasons = event_reason_lines(event.metadata);
        !reasons.empty()) {
        QStringList lines;
        for (const std::string &line : reasons)
            lines << q(line);
        auto *why = new QLabel(lines.join(QLatin1Char('\n')), this);
        why->setObjectName(QStringLiteral("event_reasons"));
        why->setWordWrap(true);
        // Lets the user copy the reasons, for instance into the notes below.
        why->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(tr("Reasons:"), why);
    }
    notes_ = new QPlainTextEdit(this);
    notes_->setPlainText(q(event.notes));
    notes_->setMinimumHeight(100);
    form->addRow(tr("Notes:"), notes_);
    reviewed_ = new QCheckBox(tr("Reviewed"), this);
    reviewed_->setChecked(event.reviewed);
    flagged_ = new QCheckBox(tr("Flagged"), this);
    flagged_->setChecked(event.flagged);
    // The empty label keeps the check boxes in line with the fields above them.
    form->addRow(QString(), reviewed_);
    form->addRow(QString(), flagged_);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // These two decide what exec() returns, and _edit_notes writes to the event only on Accepted.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// Like the two methods below, this reads the live widget. It therefore still answers after the
// dialog has closed, for as long as the dialog object exists, and _edit_notes relies on that.
QString EventNotesDialog::notes() const
{
    return notes_->toPlainText();
}

bool EventNotesDialog::reviewed() const
{
    return reviewed_->isChecked();
}

bool EventNotesDialog::flagged() const
{
    return flagged_->isChecked();
}

} // namespace casemire::ui
