/*
 * Shows a case's rows in one table and narrows them by the filter widgets above it. set_list
 * refills the combos from a new list, hands that list to the model and then filters once; later
 * changes to the filter widgets go through _apply_filter, which builds a CaseEventFilter, gives it
 * to the model and rewrites the row count. zone_ decides how the two typed times are read, and
 * filling_ holds filtering back while combos are being filled. Opening, exporting and remaking
 * incidents are only asked for, by signals that carry a list row or the settings.
 */
#include "ui/case_events_window.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "core/wall_clock.h"
#include "ui/case_events_model.h"

namespace casemire::ui {

namespace {

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Fills a combo with "Any" and the given items (shown text, value), keeping the value chosen
// before when it is still offered.
void refill(QComboBox *box, const std::vector<std::pair<QString, QString>> &items)
{
    // Read before clear(), which drops the current item together with its value. Clearing and
    // adding items also moves the current index and emits currentIndexChanged, so set_list keeps
    // filling_ true around its calls.
    const QString chosen = box->currentData().toString();
    box->clear();
    box->addItem(QObject::tr("Any"), QString());
    for (const auto &[text, value] : items)
        box->addItem(text, value);
    // Looked up by value, since the position may have moved: with "car" chosen and the new items
    // "bus" and "car", it is found at index 2, behind "Any" and "bus". A value no longer offered
    // gives -1 and the combo falls back to "Any".
    const int again = box->findData(chosen);
    box->setCurrentIndex(again >= 0 ? again : 0);
}

std::optional<std::string> chosen_value(const QComboBox *box)
{
    // "Any" carries an empty value and so becomes nullopt, meaning no condition. For areas the
    // value is the id, not the name shown, so two areas with the same name stay apart.
    const QString value = box->currentData().toString();
    if (value.isEmpty())
        return std::nullopt;
    return value.toStdString();
}

} // namespace

// _apply_filter reads nearly all the filter widgets and writes to count_, so it must not run
// before they all exist. Start values are therefore set before the matching connect, or while
// filling_ is true.
CaseEventsWindow::CaseEventsWindow(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , model_(new CaseEventsModel(this))
{
    setWindowTitle(tr("Case Events"));
    resize(1180, 640);
    auto *layout = new QVBoxLayout(this);

    auto *filters = new QGridLayout;
    incidents_ = new QCheckBox(tr("Incidents"), this);
    tracks_ = new QCheckBox(tr("Tracks"), this);
    events_ = new QCheckBox(tr("Events"), this);
    for (QCheckBox *box : {incidents_, tracks_, events_}) {
        // Checked before connecting: the other way round, toggled would run _apply_filter while
        // from_ and to_ are still null.
        box->setChecked(true);
        connect(box, &QCheckBox::toggled, this, &CaseEventsWindow::_apply_filter);
    }
    auto *kinds = new QHBoxLayout;
    kinds->addWidget(new QLabel(tr("Show:"), this));
    kinds->addWidget(incidents_);
    kinds->addWidget(tracks_);
    kinds->addWidget(events_);
    kinds->addStretch();
    filters->addLayout(kinds, 0, 0, 1, 2);

    const auto combo = [this](const QString &tip) {
        auto *box = new QComboBox(this);
        box->setToolTip(tip);
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        connect(box, &QComboBox::currentIndexChanged, this, [this] {
            if (!filling_)
                _apply_filter();
        });
        return box;
    };
    class_ = combo(tr("What the detector found: on an event's picture, during an incident, or "
                      "the class of a track"));
    area_ = combo(tr("Tracks whose feet were inside this area of interest"));
    area_move_ = combo(tr("Any stay in the area, or only tracks that came into it from outside, "
                          "or went out of it"));
    direction_ = combo(tr("The way a track went, from its first sighting to its last"));
    colour_ = combo(tr("A person's dominant colour, from a coarse palette"));
    colour_part_ = combo(tr("Which part of the person the colour is of"));
    // The first item added to an empty combo becomes current and emits currentIndexChanged, so the
    // guard is needed here too. The values 0, 1 and 2 are cast straight to AreaMove and ColourPart
    // in current_filter and have to keep matching those enums.
    filling_ = true;
    area_move_->addItem(tr("any stay"), 0);
    area_move_->addItem(tr("entering"), 1);
    area_move_->addItem(tr("leaving"), 2);
    colour_part_->addItem(tr("upper or lower"), 0);
    colour_part_->addItem(tr("upper body"), 1);
    colour_part_->addItem(tr("lower body"), 2);
    filling_ = false;
    dwell_ = new QDoubleSpinBox(this);
    dwell_->setRange(0.0, 86400.0);
    dwell_->setDecimals(1);
    dwell_->setSuffix(tr(" s"));
    dwell_->setToolTip(tr("Least total time a track spent in the area (in any area when none is "
                          "chosen); 0: no bound"));
    // Keyboard tracking is a spin box's default, so typing filters at each change of the value,
    // not just at the end.
    connect(dwell_, &QDoubleSpinBox::valueChanged, this, &CaseEventsWindow::_apply_filter);

    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Class"), this));
    row->addWidget(class_);
    row->addSpacing(8);
    row->addWidget(new QLabel(tr("Area"), this));
    row->addWidget(area_);
    row->addWidget(area_move_);
    row->addWidget(new QLabel(tr("dwell at least"), this));
    row->addWidget(dwell_);
    row->addSpacing(8);
    row->addWidget(new QLabel(tr("Direction"), this));
    row->addWidget(direction_);
    row->addSpacing(8);
    row->addWidget(new QLabel(tr("Colour"), this));
    row->addWidget(colour_);
    row->addWidget(colour_part_);
    row->addStretch();
    filters->addLayout(row, 1, 0, 1, 2);

    from_ = new QLineEdit(this);
    to_ = new QLineEdit(this);
    for (QLineEdit *field : {from_, to_}) {
        field->setPlaceholderText(QStringLiteral("YYYY-MM-DD HH:MM:SS"));
        field->setClearButtonEnabled(true);
        field->setMinimumWidth(170);
        // Fires on Enter or when the field loses focus, so a half-typed time is not marked
        // unreadable at each key.
        connect(field, &QLineEdit::editingFinished, this, &CaseEventsWindow::_apply_filter);
        // Cleared (its clear button): the bound goes at once.
        connect(field, &QLineEdit::textChanged, this, [this](const QString &text) {
            if (text.isEmpty())
                _apply_filter();
        });
    }
    zone_label_ = new QLabel(this);
    count_ = new QLabel(this);
    auto *times = new QHBoxLayout;
    times->addWidget(new QLabel(tr("From"), this));
    times->addWidget(from_);
    times->addWidget(new QLabel(tr("to"), this));
    times->addWidget(to_);
    times->addWidget(zone_label_);
    times->addStretch();
    times->addWidget(count_);
    filters->addLayout(times, 2, 0, 1, 2);
    layout->addLayout(filters);

    // A table, not a tree: tens of thousands of flat rows cost a table nothing per row, where a
    // tree lays out an item for each after every reset.
    table_ = new QTableView(this);
    table_->setModel(model_);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // One height for all rows, taken from the font with 6 pixels to spare, so no row's contents
    // have to be measured.
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setAlternatingRowColors(true);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSortingEnabled(true);
    // Sorting is already on at this point, so the table takes the new indicator up as a sort by
    // wall clock.
    table_->horizontalHeader()->setSortIndicator(CaseEventsModel::WALL_CLOCK, Qt::AscendingOrder);
    table_->horizontalHeader()->setStretchLastSection(true);
    // Columns are fitted to the first rows of the first list shown (see set_list).
    table_->horizontalHeader()->setResizeContentsPrecision(FITTED_ROWS);
    // Sorting and filtering give the table an order of its own; ROW_ROLE turns the clicked cell
    // back into a row of the list, which is what the signal carries.
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid())
            emit show_requested(model_->data(index, CaseEventsModel::ROW_ROLE).toInt());
    });
    // Has to come after setModel, which gives the table a new selection model; a connection to an
    // earlier one would go unheard.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CaseEventsWindow::_update_buttons);
    // A model reset empties the selection without emitting selectionChanged, so without this the
    // buttons would stay enabled for a row that is no longer selected.
    connect(model_, &QAbstractItemModel::modelReset, this, &CaseEventsWindow::_update_buttons);
    layout->addWidget(table_, 1);

    auto *bottom = new QHBoxLayout;
    min_length_ = new QDoubleSpinBox(this);
    merge_gap_ = new QDoubleSpinBox(this);
    for (QDoubleSpinBox *box : {min_length_, merge_gap_}) {
        box->setRange(0.0, 3600.0);
        box->setDecimals(1);
        box->setSingleStep(0.5);
        box->setSuffix(tr(" s"));
    }
    min_length_->setToolTip(tr("Shortest incident kept, from its first firing picture to the end "
                               "of its last"));
    merge_gap_->setToolTip(tr("Firing pictures at most this far apart are one incident"));
    apply_incidents_ = new QPushButton(tr("Apply"), this);
    apply_incidents_->setToolTip(tr("Make every video's incidents again from its firing pictures "
                                    "with these settings (recorded in the case log)"));
    // The two spin boxes have no connection of their own: changing them does nothing until this
    // click sends both values together.
    connect(apply_incidents_, &QPushButton::clicked, this, [this] {
        emit incident_settings_chosen({min_length_->value(), merge_gap_->value()});
    });
    bottom->addWidget(new QLabel(tr("Incidents: at least"), this));
    bottom->addWidget(min_length_);
    bottom->addWidget(new QLabel(tr("long, merging gaps up to"), this));
    bottom->addWidget(merge_gap_);
    bottom->addWidget(apply_incidents_);
    bottom->addStretch();
    show_ = new QPushButton(tr("Show in Player"), this);
    show_->setToolTip(tr("Open the video at the row's first picture, with the paths of its "
                         "tracks drawn over the pictures they cover"));
    still_ = new QPushButton(tr("Export Track Still..."), this);
    still_->setToolTip(tr("The track's first picture with every position it was seen at marked, "
                          "with a provenance sidecar"));
    clip_ = new QPushButton(tr("Export Clip..."), this);
    clip_->setToolTip(tr("An evidential clip of the row's pictures with the tracks' paths burned "
                         "in"));
    // These three handlers look up the selection at the moment of the click and ignore the click
    // when there is none, so -1 is not sent out as a row.
    connect(show_, &QPushButton::clicked, this, [this] {
        if (selected_row() >= 0)
            emit show_requested(selected_row());
    });
    connect(still_, &QPushButton::clicked, this, [this] {
        if (selected_row() >= 0)
            emit still_requested(selected_row());
    });
    connect(clip_, &QPushButton::clicked, this, [this] {
        if (selected_row() >= 0)
            emit clip_requested(selected_row());
    });
    bottom->addWidget(show_);
    bottom->addWidget(still_);
    bottom->addWidget(clip_);
    layout->addLayout(bottom);

    // Default-made settings fill the two spin boxes until set_incident_settings is called with
    // others. Nothing is selected yet, so the call after it disables the three row buttons.
    set_incident_settings({});
    _update_buttons();
}

// The list must not be null, as its classes are read straight away. The combos are filled from it
// before std::move gives the pointer up, and the filter runs once the model holds the new rows.
void CaseEventsWindow::set_list(std::shared_ptr<const CaseEventList> list, const std::string &zone)
{
    // Stored first because _apply_filter below reads the typed times in this zone: the same text
    // can mean another instant after the zone changes.
    zone_ = zone;
    zone_label_->setText(tr("(%1)").arg(q(zone)));
    // Without the guard each refill could start a filter run, with half the combos renewed and the
    // model still holding the previous list.
    filling_ = true;
    std::vector<std::pair<QString, QString>> items;
    for (const auto &c : list->classes())
        items.emplace_back(q(c), q(c));
    refill(class_, items);
    items.clear();
    for (const auto &a : list->areas())
        items.emplace_back(q(a.name), q(a.id));
    refill(area_, items);
    items.clear();
    for (const auto &d : list->directions())
        items.emplace_back(q(d), q(d));
    refill(direction_, items);
    items.clear();
    for (const auto &c : list->colours())
        items.emplace_back(q(c), q(c));
    refill(colour_, items);
    filling_ = false;
    model_->set_list(std::move(list), zone);
    _apply_filter();
    // The rows counted are those left by the filter. When there are none the one fitting is not
    // used up, and the next set_list tries again.
    if (!columns_fitted_ && model_->rowCount() > 0) {
        // Once: the texts of a few hundred rows give each column its width (the header's
        // included); the lists of an incident's classes, areas and directions are cut rather
        // than widening the table past the screen. Widths the user sets afterwards stay.
        table_->resizeColumnsToContents();
        // Widths are only lowered here: a WHAT column fitted to 400 pixels is cut to 240, while
        // one fitted to 180 keeps its 180.
        for (const auto &[column, widest] :
             {std::pair{CaseEventsModel::WHAT, 240}, std::pair{CaseEventsModel::AREAS, 260},
              std::pair{CaseEventsModel::DIRECTION, 160}})
            table_->setColumnWidth(column, std::min(table_->columnWidth(column), widest));
        columns_fitted_ = true;
    }
}

// Only fills the boxes and emits nothing. They clamp to 0 to 3600 s and round to one decimal, and
// Apply later sends what the boxes hold.
void CaseEventsWindow::set_incident_settings(const IncidentSettings &settings)
{
    min_length_->setValue(settings.min_length_s);
    merge_gap_->setValue(settings.merge_gap_s);
}

std::optional<double> CaseEventsWindow::_bound(QLineEdit *field, bool &bad) const
{
    // Spaces around the text are dropped, so a field of nothing but spaces counts as empty.
    const std::string text = field->text().trimmed().toStdString();
    if (text.empty())
        return std::nullopt;
    const auto ms = parse_local_text(text, zone_);
    // The flag is raised here but not lowered, so callers start it at false and may pass one flag
    // for both fields. It is also the only thing that tells an unreadable text from an empty one,
    // as both return nullopt.
    if (!ms)
        bad = true;
    return ms;
}

CaseEventFilter CaseEventsWindow::current_filter() const
{
    CaseEventFilter f;
    f.incidents = incidents_->isChecked();
    f.tracks = tracks_->isChecked();
    f.events = events_->isChecked();
    f.class_name = chosen_value(class_);
    f.area_id = chosen_value(area_);
    // The item's data is the enum's number: "leaving" carries 2 and becomes the AreaMove with
    // value 2.
    f.area_move = static_cast<AreaMove>(area_move_->currentData().toInt());
    f.min_dwell_s = dwell_->value();
    f.direction = chosen_value(direction_);
    f.colour = chosen_value(colour_);
    f.colour_part = static_cast<ColourPart>(colour_part_->currentData().toInt());
    // Required by _bound but not looked at: an unreadable time just leaves its bound absent here,
    // and telling the user is left to _apply_filter.
    bool bad = false;
    f.from_ms = _bound(from_, bad);
    f.to_ms = _bound(to_, bad);
    return f;
}

void CaseEventsWindow::_apply_filter()
{
    // The fields are read here for their flags alone; current_filter reads them again for the
    // bounds. Two flags are needed so that each field can be coloured on its own.
    bool bad_from = false;
    bool bad_to = false;
    _bound(from_, bad_from);
    _bound(to_, bad_to);
    for (auto [field, bad] : {std::pair{from_, bad_from}, std::pair{to_, bad_to}}) {
        // Restyling a field costs a style pass: only when its state changes.
        if (field->property("unreadable").toBool() == bad && !field->toolTip().isEmpty())
            continue;
        // An unset property reads as false, the same as a readable field. On the first pass it is
        // the empty tooltip that lets a field get this far and receive its text.
        field->setProperty("unreadable", bad);
        field->setToolTip(bad ? tr("Not a time this window reads: type it as YYYY-MM-DD HH:MM:SS "
                                   "in %1")
                                    .arg(q(zone_))
                              : tr("Wall-clock time in %1; videos without a clock are left out "
                                   "while a time is set")
                                    .arg(q(zone_)));
        field->setStyleSheet(bad ? QStringLiteral("color: #d04040;") : QString());
    }
    // Comes before the count, since rowCount() then gives the filtered rows. The total is taken
    // from the unfiltered list, or is 0 before a list is set: 12 rows left of 340 read "12 of 340
    // rows".
    model_->set_filter(current_filter());
    const int total = model_->list() ? static_cast<int>(model_->list()->rows().size()) : 0;
    const QLocale locale;
    QString text =
        tr("%1 of %2 rows").arg(locale.toString(model_->rowCount()), locale.toString(total));
    if (bad_from || bad_to)
        text += tr(" (a time that cannot be read is left out)");
    count_->setText(text);
}

int CaseEventsWindow::selected_row() const
{
    // Selection is single, so the front row is the only one. Its ROW_ROLE value indexes the list's
    // rows(), unlike the row number in the table.
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return -1;
    return model_->data(rows.front(), CaseEventsModel::ROW_ROLE).toInt();
}

void CaseEventsWindow::_update_buttons()
{
    // The list is checked besides the row, because the row indexes straight into its rows(). A
    // null r then stands for no usable selection.
    const int row = selected_row();
    const CaseRow *r = row >= 0 && model_->list()
                           ? &model_->list()->rows()[static_cast<std::size_t>(row)]
                           : nullptr;
    show_->setEnabled(r != nullptr);
    // A still is made of a track, so a row without tracks can be shown and clipped but leaves this
    // button disabled.
    still_->setEnabled(r && !r->tracks.empty());
    clip_->setEnabled(r != nullptr);
}

} // namespace casemire::ui
