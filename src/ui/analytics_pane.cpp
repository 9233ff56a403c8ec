/*
 * Shows the analytics a user can tick for a video or view and keeps an edited copy of the settings
 * in step with the ticks. A fixed catalogue supplies the rows, their texts and the default
 * parameters. A tick travels from the row to the pane with the analytic's id, changes or adds an
 * entry in the pane's map, and the whole map is then sent out; a click is only passed on, for the
 * settings to be opened elsewhere. Loading a map moves the same boxes, so a flag tells the tick
 * handler that this is no edit.
 */
#include "ui/analytics_pane.h"

#include <algorithm>

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/edit_scope_label.h"

namespace casemire::ui {

namespace {

// The bounds are stored as doubles, but the default stays a JSON integer, so it enters a
// configuration as 5 and not 5.0.
AnalyticParameter int_param(double minimum, double maximum, std::int64_t value)
{
    return {"int", minimum, maximum, Json(value)};
}

// The parameters common to the three motion detectors. Only the starting threshold differs between
// them, so a change to the scale defaults or ranges here reaches all three.
std::vector<std::pair<std::string, AnalyticParameter>> motion_params(std::int64_t threshold)
{
    return {{"threshold", int_param(1, 100000, threshold)},
            {"scale_x", int_param(160, 1920, 320)},
            {"scale_y", int_param(120, 1080, 240)}};
}

// The order of the entries matters: the rows are created in it, and get_enabled_analytics returns
// its ids in it.
std::vector<AvailableAnalytic> make_catalogue()
{
    std::vector<AvailableAnalytic> out;
    out.push_back({"motion", "Motion Detection", "Basic frame difference motion detection",
                   motion_params(500)});
    out.push_back({"adaptive", "Adaptive Motion",
                   "Adaptive background subtraction motion detection", motion_params(250)});
    // Built as a named object because it takes three parameters on top of the shared ones, six in
    // the end.
    AvailableAnalytic mog{"adaptivemog", "Adaptive MOG",
                          "MOG2 background subtraction motion detection", motion_params(250)};
    mog.properties.emplace_back("history", int_param(1, 60, 5));
    mog.properties.emplace_back("var_threshold", int_param(1, 100, 16));
    // A bool has no range, so both bounds stay empty; the list and string parameters below do the
    // same.
    mog.properties.push_back({"detect_shadows", {"bool", std::nullopt, std::nullopt, Json(true)}});
    out.push_back(std::move(mog));
    // The id, not the displayed name, is what the settings map and the combination note look for.
    // Changing it here alone would detach stored entries from this row and keep the note from
    // appearing.
    out.push_back({"rfdetr",
                   "Object Detection (CenterNet)",
                   "CenterNet network with a MobileNetV3 backbone, trained on the 80 COCO "
                   "classes, run on the CPU",
                   {{"threshold", int_param(1, 100, 50)},
                    {"classes",
                     {"list", std::nullopt, std::nullopt,
                      Json::array({"person", "car", "motorcycle", "bus", "truck"})}},
                    {"model", {"str", std::nullopt, std::nullopt, Json("base")}},
                    {"sample_fps", int_param(1, 30, 1)}}});
    return out;
}

// What ticking an analytic does when others are ticked too: the detector runs only where a
// motion detector fired, and the motion detectors then make no events of their own.
QString row_tooltip(const AvailableAnalytic &analytic)
{
    const QString description = QString::fromStdString(analytic.description);
    // Anything is_motion_analytic does not list gets the object detector's text below.
    if (is_motion_analytic(analytic.id))
        return AnalyticsPane::tr(
                   "%1.\nTicked together with the object detector, motion only wakes the "
                   "detector and never makes an event of its own: \"motion + objects\" finds "
                   "objects that move.")
            .arg(description);
    return AnalyticsPane::tr(
               "%1.\nAlone it looks at the video at its Sample FPS. Ticked together with a "
               "motion detector, it looks only at frames where motion was found, and only the "
               "objects it recognises make events: \"motion + objects\" finds objects that "
               "move.")
        .arg(description);
}

} // namespace

// Filled during static initialisation, so static initialisers in other source files cannot rely on
// its contents. It is const and never resized, which keeps pointers to its entries valid while the
// program runs.
const std::vector<AvailableAnalytic> AVAILABLE_ANALYTICS = make_catalogue();

Json AvailableAnalytic::default_properties() const
{
    // Starts as an object so that an analytic without parameters yields {} and not null.
    Json out = Json::object();
    for (const auto &[key, parameter] : properties)
        out[key] = parameter.default_value;
    return out;
}

const AvailableAnalytic *find_available_analytic(const std::string &analytic_id)
{
    for (const AvailableAnalytic &analytic : AVAILABLE_ANALYTICS)
        if (analytic.id == analytic_id)
            return &analytic;
    return nullptr;
}

// An id the catalogue does not know is no error: the record comes back with the given enabled
// state and no properties seeded.
AnalyticConfig seeded_analytic_config(const std::string &analytic_id, bool enabled)
{
    AnalyticConfig config;
    config.enabled = enabled;
    if (const AvailableAnalytic *analytic = find_available_analytic(analytic_id))
        config.properties = analytic->default_properties();
    return config;
}

// Must be kept in step with the catalogue: a motion detector added there but not here would get
// the object detector's tooltip and would not count for the combination note.
bool is_motion_analytic(const std::string &analytic_id)
{
    return analytic_id == "motion" || analytic_id == "adaptive" || analytic_id == "adaptivemog";
}

// ---- AnalyticCheckbox ----------------------------------------------------------------------

AnalyticCheckbox::AnalyticCheckbox(const AvailableAnalytic &analytic, QWidget *parent)
    : QFrame(parent)
    , analytic_id_(QString::fromStdString(analytic.id))
{
    setFrameStyle(QFrame::StyledPanel);
    setObjectName(QStringLiteral("analytic_row_%1").arg(analytic_id_));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(2);

    auto *top = new QHBoxLayout;
    // The name is a label of its own: a click on it opens the settings, as the pane's hint says,
    // and only the box itself ticks.
    const QString name = QString::fromStdString(analytic.name);
    check_box_ = new QCheckBox(this);
    // The box has no text of its own, so screen readers need the name from here.
    check_box_->setAccessibleName(name);
    // Without a text the box is its indicator; a fixed size keeps a click on it a tick.
    check_box_->setFixedSize(check_box_->sizeHint());
    check_box_->setToolTip(row_tooltip(analytic));
    top->addWidget(check_box_);
    name_ = new QLabel(name, this);
    // A long name wraps: unwrapped it widens every row past a narrow column, whose scroll area
    // then cuts off the pencil at the rows' right end.
    name_->setWordWrap(true);
    name_->setToolTip(tr("Click to configure"));
    name_->setCursor(Qt::PointingHandCursor);
    // The stretch gives the name all spare width, which holds the pencil at the right end of the
    // row.
    top->addWidget(name_, 1);
    edit_button_ = new QPushButton(QStringLiteral("\u270E"), this);
    edit_button_->setFlat(true);
    edit_button_->setFixedSize(20, 20);
    edit_button_->setToolTip(tr("Edit properties"));
    edit_button_->setCursor(Qt::PointingHandCursor);
    edit_button_->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; border: none; color: #888; font-size: 14px; }"
        "QPushButton:hover { color: #1976d2; background: rgba(25, 118, 210, 0.1);"
        " border-radius: 3px; }"
        "QPushButton:pressed { color: #0d47a1; background: rgba(25, 118, 210, 0.2); }"));
    top->addWidget(edit_button_);
    layout->addLayout(top);

    description_ = new QLabel(QString::fromStdString(analytic.description), this);
    description_->setWordWrap(true);
    description_->setStyleSheet(QStringLiteral("color: grey; font-size: 10px;"));
    description_->setCursor(Qt::PointingHandCursor);
    description_->setToolTip(tr("Click to configure"));
    layout->addWidget(description_);

    // Fires for ticks made by the user and by set_enabled alike; the pane has to tell the two
    // apart.
    connect(check_box_, &QCheckBox::toggled, this,
            [this](bool checked) { emit toggled(analytic_id_, checked); });
    // The button consumes its own mouse presses, so they never reach the row's mousePressEvent.
    // This connection makes the pencil send the same signal as the rest of the row.
    connect(edit_button_, &QPushButton::clicked, this, [this] { emit clicked(analytic_id_); });
}

void AnalyticCheckbox::mousePressEvent(QMouseEvent *event)
{
    // Accepting the event ends it here instead of letting it travel on to the parent widgets.
    // Other buttons keep the default handling.
    if (event->button() == Qt::LeftButton) {
        emit clicked(analytic_id_);
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

// Ticks or unticks the analytic. Unlike QWidget::setEnabled it does not grey out the row or block
// input.
void AnalyticCheckbox::set_enabled(bool enabled)
{
    check_box_->setChecked(enabled);
}

bool AnalyticCheckbox::is_enabled() const
{
    return check_box_->isChecked();
}

// ---- AnalyticsPane ------------------------------------------------------------------------

AnalyticsPane::AnalyticsPane(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    auto *header = new QLabel(tr("Analytics"), this);
    header->setStyleSheet(QStringLiteral("font-weight: bold; padding: 4px;"));
    layout->addWidget(header);
    scope_label_ = make_scope_label(this);
    layout->addWidget(scope_label_);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    // With no sideways scrolling, anything wider than the column would be out of reach, so the
    // texts in the rows have to wrap.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *rows_layout = new QVBoxLayout(content);
    rows_layout->setContentsMargins(4, 4, 4, 4);
    rows_layout->setSpacing(4);
    for (const AvailableAnalytic &analytic : AVAILABLE_ANALYTICS) {
        auto *row = new AnalyticCheckbox(analytic, content);
        connect(row, &AnalyticCheckbox::clicked, this, &AnalyticsPane::analytic_clicked);
        connect(row, &AnalyticCheckbox::toggled, this, &AnalyticsPane::_on_toggled);
        rows_layout->addWidget(row);
        // The list only refers to the rows; their Qt parent owns and deletes them.
        rows_.push_back(row);
    }
    combination_note_ = new QLabel(
        tr("Motion + objects: motion only wakes the object detector and makes no event of its "
           "own, so only objects that move are found."),
        content);
    combination_note_->setObjectName(QStringLiteral("analytics_combination_note"));
    combination_note_->setWordWrap(true);
    combination_note_->setStyleSheet(QStringLiteral("color: #1976d2; font-size: 10px;"));
    // No row is ticked yet, so the note starts hidden.
    combination_note_->setVisible(false);
    rows_layout->addWidget(combination_note_);
    rows_layout->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    auto *hint = new QLabel(tr("Tick to run; click an analytic to configure it"), this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(QStringLiteral("color: grey; font-size: 10px;"));
    layout->addWidget(hint);
}

// An empty text hides the label, so it leaves no gap above the rows.
void AnalyticsPane::set_scope(const QString &text)
{
    scope_label_->setText(text);
    scope_label_->setVisible(!text.isEmpty());
}

// Returns null for an id without a row, which callers have to check.
AnalyticCheckbox *AnalyticsPane::row(const QString &analytic_id) const
{
    for (AnalyticCheckbox *r : rows_)
        if (r->analytic_id() == analytic_id)
            return r;
    return nullptr;
}

void AnalyticsPane::set_video_config(const AnalyticsConfigMap &config)
{
    config_ = config;
    // Moving the boxes to what is stored is not the user's choice: a video merely selected must
    // not gain entries, nor hand its map to the other selected videos.
    showing_ = true;
    // An analytic missing from the map is shown unticked, the same as one stored as disabled. Map
    // entries that have no row are left alone in config_ and go out again with the next edit.
    for (AnalyticCheckbox *r : rows_) {
        const AnalyticConfig *entry = find_analytic(config_, r->analytic_id().toStdString());
        r->set_enabled(entry && entry->enabled);
    }
    // The toggled signals are delivered during the loop itself, so the flag can be dropped as soon
    // as it ends.
    showing_ = false;
    _update_combination_note();
}

std::vector<std::string> AnalyticsPane::get_enabled_analytics() const
{
    std::vector<std::string> out;
    for (const AnalyticCheckbox *r : rows_)
        if (r->is_enabled())
            out.push_back(r->analytic_id().toStdString());
    return out;
}

void AnalyticsPane::_on_toggled(const QString &analytic_id, bool enabled)
{
    // Comes before the showing_ check because the note has to follow the boxes even when a stored
    // map is being displayed.
    _update_combination_note();
    if (showing_)
        return;
    const std::string id = analytic_id.toStdString();
    // Unticking keeps the entry and its properties and only clears enabled, so parameters the user
    // changed return with the next tick. Only an analytic without an entry is seeded: ticking
    // "motion" on an empty map adds it with threshold 500 and scale 320 by 240.
    if (AnalyticConfig *entry = find_analytic(config_, id))
        entry->enabled = enabled;
    else
        config_.emplace_back(id, seeded_analytic_config(id, enabled));
    emit config_changed(config_);
}

void AnalyticsPane::_update_combination_note()
{
    // Reads the boxes and not config_, which _on_toggled updates only after this call. "motion"
    // with "rfdetr" shows the note; "motion" with "adaptive" does not.
    const std::vector<std::string> ticked = get_enabled_analytics();
    const bool detector = std::find(ticked.begin(), ticked.end(), "rfdetr") != ticked.end();
    const bool motion = std::any_of(ticked.begin(), ticked.end(), is_motion_analytic);
    combination_note_->setVisible(detector && motion);
}

} // namespace casemire::ui
