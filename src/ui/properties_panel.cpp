/*
 * Turns a table of property definitions, one form per analytic id, into Qt widgets and reads them
 * back as JSON. set_analytic() copies the record, finds the form and has _make_field() build a
 * widget with a matching read function for the definitions it can show. apply() runs those
 * functions, writes the results into the panel's copy of the record and emits that copy. The
 * record the caller passed in is not changed. The read functions hold plain pointers into the
 * form, so the field list and the form widget have to be dropped together, which _remove_form()
 * does.
 */
#include "ui/properties_panel.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

namespace casemire::ui {

namespace {

// The id is also the key under which the value is stored in the record, so changing it orphans
// saved settings. Limits are doubles because int and float fields share them; _make_field() casts
// them back to int.
PropertyDefinition int_property(std::string id, std::string label, double minimum, double maximum,
                                std::int64_t value, std::string tooltip)
{
    PropertyDefinition p;
    p.id = std::move(id);
    p.name = std::move(label);
    p.type = "int";
    p.minimum = minimum;
    p.maximum = maximum;
    p.default_value = value;
    p.description = std::move(tooltip);
    return p;
}

// The number of decimals also sets the step of the spin box: 4 decimals give steps of 0.0001.
PropertyDefinition float_property(std::string id, std::string label, double minimum, double maximum,
                                  int decimals, double value, std::string tooltip)
{
    PropertyDefinition p;
    p.id = std::move(id);
    p.name = std::move(label);
    p.type = "float";
    p.minimum = minimum;
    p.maximum = maximum;
    p.decimals = decimals;
    p.default_value = value;
    p.description = std::move(tooltip);
    return p;
}

// Rows shared by the three motion forms, which differ here in the pixel threshold alone: 500 for
// "motion", 250 for the two adaptive ones. Callers append their own rows, so these come first in
// the form.
std::vector<PropertyDefinition> motion_properties(std::int64_t threshold)
{
    return {int_property("threshold", "Threshold", 1, 100000, threshold,
                         "Number of changed pixels to trigger (lower = more sensitive)"),
            float_property("threshold_share", "Threshold Share of Area", 0.0, 1.0, 4, 0.0,
                           "Share of the analysed area that must change to trigger (0.05 = 5%), "
                           "instead of a pixel count: it suits an area of any size. 0 uses the "
                           "Threshold above."),
            int_property("scale_x", "Scale Width", 160, 1920, 320,
                         "Width for motion analysis (smaller = faster)"),
            int_property("scale_y", "Scale Height", 120, 1080, 240,
                         "Height for motion analysis (smaller = faster)")};
}

std::vector<std::pair<std::string, AnalyticProperties>> make_forms()
{
    std::vector<std::pair<std::string, AnalyticProperties>> out;
    out.push_back(
        {"motion",
         {"Motion Detection", "Basic frame difference motion detection", motion_properties(500)}});

    AnalyticProperties adaptive{"Adaptive Motion",
                                "Adaptive background subtraction motion detection",
                                motion_properties(250)};
    // Three decimals are needed to show the minimum of 0.001; at the default of two it would
    // appear as 0.
    adaptive.properties.push_back(float_property("accumulator_rate", "Accumulator Rate", 0.001, 1.0,
                                                 3, 0.2,
                                                 "Background learning rate (lower = slower "
                                                 "adaptation)"));
    out.emplace_back("adaptive", std::move(adaptive));

    AnalyticProperties mog{"Adaptive MOG", "MOG2 background subtraction with shadow detection",
                           motion_properties(250)};
    mog.properties.push_back(
        int_property("history", "History (seconds)", 1, 60, 5,
                     "Seconds of video used to build the background model (longer = more "
                     "stable)"));
    mog.properties.push_back(int_property(
        "var_threshold", "Variance Threshold", 1, 100, 16,
        "Pixel variance threshold for background classification (lower = more sensitive)"));
    PropertyDefinition shadows;
    shadows.id = "detect_shadows";
    shadows.name = "Detect Shadows";
    shadows.type = "bool";
    shadows.default_value = true;
    shadows.description = "Detect and suppress shadows (reduces false positives but slower)";
    mog.properties.push_back(shadows);
    out.emplace_back("adaptivemog", std::move(mog));

    AnalyticProperties detector{"Object Detection (CenterNet)",
                                "CenterNet network with a MobileNetV3 backbone, trained on the 80 "
                                "COCO classes, run on the CPU",
                                {}};
    detector.properties.push_back(int_property("threshold", "Confidence Threshold", 1, 100, 50,
                                               "Minimum confidence % for detections"));
    PropertyDefinition model;
    model.id = "model";
    model.name = "Passes per Frame";
    model.type = "combo";
    model.options = RFDETR_MODELS;
    // Paired with the options by index: "base" shows the first label, "medium" the second, "large"
    // the third. Reordering one list alone would put the wrong label on a stored value.
    model.option_labels = {"1: whole frame", "3: + two half-frame tiles",
                           "5: + four quarter-frame tiles"};
    // Also the first option, and it should stay so: a combo with an unknown stored value, such as
    // "nano", stays on its first entry and does not look this default up.
    model.default_value = "base";
    model.description =
        "There is one network; this sets how many passes look at each frame:\n"
        "1: the whole frame in one pass (\"base\").\n"
        "3: also two overlapping half-frame tiles, about 3x the time, for wide frames "
        "(\"medium\").\n"
        "5: also four overlapping quarter-frame tiles, about 5x the time, for small distant "
        "objects (\"large\").";
    detector.properties.push_back(model);
    PropertyDefinition classes;
    classes.id = "classes";
    classes.name = "Classes to Detect";
    classes.type = "class_list";
    classes.options = RFDETR_CLASSES;
    // These names must be spelled as in RFDETR_CLASSES, since set_selected() ignores a name that
    // is not offered.
    classes.default_value = Json::array({"person", "car", "motorcycle", "bus", "truck"});
    classes.description = "Object classes to detect";
    detector.properties.push_back(classes);
    // The tooltip also says what the rate means beside a motion detector: there the detector
    // looks only at frames where motion was found, and motion alone makes no event.
    PropertyDefinition sample =
        int_property("sample_fps", "Sample FPS", 1, 30, 1,
                     "Frames per second sent to inference (when no motion gate is used)");
    sample.description += "\nWith a motion detector ticked too, only frames with motion are "
                          "examined (at most this often), and the motion itself makes no event: "
                          "motion + objects finds objects that move.";
    detector.properties.push_back(sample);
    out.emplace_back("rfdetr", std::move(detector));
    return out;
}

// Takes the text as UTF-8, as toStdString() gives it back, so class names and option values
// survive the way through a widget unchanged.
QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Stored values come from case files that may have been edited by hand: a value of the wrong
// kind falls back to the field's default instead of failing.
double number_or(const Json &value, const Json &fallback)
{
    if (value.is_number())
        return value.get<double>();
    if (fallback.is_number())
        return fallback.get<double>();
    // Reached when neither value is a number. The spin box limits still apply afterwards, so a
    // field with the range 1 to 100 would start at 1.
    return 0.0;
}

} // namespace

// Each string is both the text of a check box and the value saved in the record. If one is
// renamed, records holding the old name show it unticked and lose it at the next apply().
const std::vector<std::string> RFDETR_CLASSES = {
    "person",   "bicycle", "car",      "motorcycle",    "airplane",     "bus",
    "train",    "truck",   "boat",     "traffic light", "fire hydrant", "stop sign",
    "bench",    "bird",    "cat",      "dog",           "horse",        "backpack",
    "umbrella", "handbag", "suitcase", "knife",         "cell phone",   "laptop"};

const std::vector<std::string> RFDETR_MODELS = {"base", "medium", "large"};

// Built during static initialisation, which follows the order of definition within a source file.
// make_forms() copies RFDETR_CLASSES and RFDETR_MODELS, so both must stay above this line, or it
// would read vectors that are not yet constructed.
const std::vector<std::pair<std::string, AnalyticProperties>> ANALYTIC_PROPERTIES = make_forms();

// The pointer leads into the constant table, so callers may keep it while the program runs and
// must not delete it. The id has to match exactly, including case.
const AnalyticProperties *find_analytic_properties(const std::string &analytic_id)
{
    for (const auto &[id, form] : ANALYTIC_PROPERTIES)
        if (id == analytic_id)
            return &form;
    return nullptr;
}

// ---- ClassListEditor ------------------------------------------------------------------------

ClassListEditor::ClassListEditor(const std::vector<std::string> &classes, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setMaximumHeight(120);
    for (const std::string &name : classes) {
        auto *item = new QListWidgetItem(q(name), list_);
        // Without the editable flag the user cannot change the text, which get_selected() returns
        // as the class name.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    layout->addWidget(list_);

    auto *buttons = new QHBoxLayout;
    all_ = new QPushButton(tr("All"), this);
    none_ = new QPushButton(tr("None"), this);
    all_->setMaximumWidth(50);
    none_->setMaximumWidth(50);
    buttons->addWidget(all_);
    buttons->addWidget(none_);
    buttons->addStretch();
    layout->addLayout(buttons);

    // Connected after the list is filled, so construction emits nothing. Later there is one signal
    // for each box that flips, not one per action: "All" with 5 of 24 boxes ticked emits changed()
    // 19 times.
    connect(list_, &QListWidget::itemChanged, this, [this] { emit changed(); });
    connect(all_, &QPushButton::clicked, this, [this] { _set_all(true); });
    connect(none_, &QPushButton::clicked, this, [this] { _set_all(false); });
}

std::vector<std::string> ClassListEditor::get_selected() const
{
    std::vector<std::string> out;
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->checkState() == Qt::Checked)
            out.push_back(list_->item(i)->text().toStdString());
    return out;
}

// Replaces the whole selection: boxes not named are unticked, and an empty list unticks them all.
// Duplicates do no harm. Names that are not offered are dropped, so get_selected() will not return
// them.
void ClassListEditor::set_selected(const std::vector<std::string> &classes)
{
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem *item = list_->item(i);
        const bool wanted =
            std::find(classes.begin(), classes.end(), item->text().toStdString()) != classes.end();
        item->setCheckState(wanted ? Qt::Checked : Qt::Unchecked);
    }
}

void ClassListEditor::_set_all(bool ticked)
{
    for (int i = 0; i < list_->count(); ++i)
        list_->item(i)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

// ---- PropertiesPanel ------------------------------------------------------------------------

PropertiesPanel::PropertiesPanel(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    header_ = new QLabel(tr("Properties"), this);
    header_->setStyleSheet(QStringLiteral("font-weight: bold; padding: 4px;"));
    layout->addWidget(header_);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget(scroll);
    content_layout_ = new QVBoxLayout(content_);
    content_layout_->setContentsMargins(0, 0, 0, 0);
    placeholder_ = new QLabel(tr("Select an analytic to configure"), content_);
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setWordWrap(true);
    placeholder_->setStyleSheet(QStringLiteral("color: grey; padding: 20px;"));
    // The placeholder stays at index 0 even while hidden, and the stretch follows it.
    // set_analytic() relies on this when it inserts the form at index 1, between the two.
    content_layout_->addWidget(placeholder_);
    content_layout_->addStretch();
    scroll->setWidget(content_);
    layout->addWidget(scroll, 1);

    apply_button_ = new QPushButton(tr("Apply Changes"), this);
    apply_button_->setEnabled(false);
    layout->addWidget(apply_button_);
    connect(apply_button_, &QPushButton::clicked, this, &PropertiesPanel::apply);
}

QWidget *PropertiesPanel::field(const QString &property_id) const
{
    for (const Field &f : fields_)
        if (q(f.id) == property_id)
            return f.widget;
    return nullptr;
}

// Read from the layout and not from the definitions, so the result shows the rows that were really
// built, colon included. Without a form the list is empty.
QStringList PropertiesPanel::field_labels() const
{
    QStringList out;
    if (!form_layout_)
        return out;
    for (int row = 0; row < form_layout_->rowCount(); ++row)
        if (QLayoutItem *item = form_layout_->itemAt(row, QFormLayout::LabelRole))
            if (auto *label = qobject_cast<QLabel *>(item->widget()))
                out << label->text();
    return out;
}

void PropertiesPanel::_remove_form()
{
    // The read functions and the layout pointer refer to objects inside form_, so they are dropped
    // before it is deleted. Calling this without a form is harmless.
    fields_.clear();
    form_layout_ = nullptr;
    if (form_) {
        // Deleted now rather than later, so that a form built at once in its place never sits
        // beside it.
        delete form_;
        form_ = nullptr;
    }
}

// Picks the widget by the definition's type, fills it from the value and pairs it with a function
// that reads it back as the same kind of JSON. An unknown type returns a null widget and an empty
// read function, so the caller must check the widget first. The parent owns the widget; the read
// function must not be called once the form is gone.
PropertiesPanel::Field PropertiesPanel::_make_field(const PropertyDefinition &definition,
                                                    const Json &value, QWidget *parent)
{
    Field f;
    f.id = definition.id;
    const std::string &type = definition.type;
    if (type == "int") {
        auto *spin = new QSpinBox(parent);
        spin->setRange(int(definition.minimum.value_or(0)), int(definition.maximum.value_or(100)));
        // Clamped before the conversion: a huge stored number must not wrap around.
        const double stored = std::clamp(number_or(value, definition.default_value),
                                         double(spin->minimum()), double(spin->maximum()));
        // With the range 1 to 100000, a stored 1e12 has become 100000 by now, and 12.6 is rounded
        // to 13.
        spin->setValue(int(std::lround(stored)));
        f.widget = spin;
        f.read = [spin] { return Json(std::int64_t(spin->value())); };
    } else if (type == "float") {
        auto *spin = new QDoubleSpinBox(parent);
        const int decimals = definition.decimals.value_or(2);
        // Set before the value, because the spin box rounds a value to its current decimals. At
        // the default of two, a stored 0.0525 would already have become 0.05.
        spin->setDecimals(decimals);
        spin->setRange(definition.minimum.value_or(0.0), definition.maximum.value_or(1.0));
        spin->setSingleStep(std::pow(10.0, -decimals));
        // No clamp is needed here as for int: the value stays a double and the spin box bounds it,
        // so a stored 7.0 in the range 0 to 1 becomes 1.0.
        spin->setValue(number_or(value, definition.default_value));
        f.widget = spin;
        f.read = [spin] { return Json(spin->value()); };
    } else if (type == "bool") {
        auto *box = new QCheckBox(parent);
        // A stored value that is not a JSON boolean, such as 1 or "true", counts as absent and
        // gives the default; if that is no boolean either, the box is unticked.
        box->setChecked(value.is_boolean() ? value.get<bool>()
                                           : definition.default_value.is_boolean() &&
                                                 definition.default_value.get<bool>());
        f.widget = box;
        f.read = [box] { return Json(box->isChecked()); };
    } else if (type == "string") {
        auto *edit = new QLineEdit(parent);
        edit->setText(value.is_string() ? q(value.get<std::string>()) : QString());
        f.widget = edit;
        f.read = [edit] { return Json(edit->text().toStdString()); };
    } else if (type == "class_list") {
        auto *editor = new ClassListEditor(definition.options, parent);
        std::vector<std::string> selected;
        // An empty array is a valid choice and leaves every box unticked; the default replaces
        // only a value that is not an array. Entries that are not strings are skipped.
        const Json &list = value.is_array() ? value : definition.default_value;
        for (const Json &entry : list)
            if (entry.is_string())
                selected.push_back(entry.get<std::string>());
        editor->set_selected(selected);
        f.widget = editor;
        f.read = [editor] { return Json(editor->get_selected()); };
    } else if (type == "combo") {
        auto *combo = new QComboBox(parent);
        // The user sees the label, while the option itself travels as item data and is what gets
        // stored. An option without a label of its own shows its stored value.
        for (std::size_t i = 0; i < definition.options.size(); ++i)
            combo->addItem(q(i < definition.option_labels.size() ? definition.option_labels[i]
                                                                 : definition.options[i]),
                           q(definition.options[i]));
        if (value.is_string()) {
            const int index = combo->findData(q(value.get<std::string>()));
            if (index >= 0)
                combo->setCurrentIndex(index);
        }
        f.widget = combo;
        f.read = [combo] { return Json(combo->currentData().toString().toStdString()); };
    }
    return f;
}

void PropertiesPanel::set_analytic(const QString &analytic_id, const AnalyticConfig &config)
{
    // Stored before the lookup, so current_analytic() and current_config() also answer for an
    // unknown id. apply() still does nothing then, because there is no form.
    analytic_id_ = analytic_id;
    config_ = config;
    _remove_form();

    const AnalyticProperties *form = find_analytic_properties(analytic_id.toStdString());
    if (!form) {
        header_->setText(tr("Properties"));
        placeholder_->setText(tr("Unknown analytic: %1").arg(analytic_id));
        placeholder_->show();
        apply_button_->setEnabled(false);
        return;
    }

    header_->setText(tr("Properties: %1").arg(q(form->name)));
    placeholder_->hide();

    form_ = new QWidget(content_);
    auto *form_box = new QVBoxLayout(form_);
    form_box->setContentsMargins(0, 0, 0, 0);
    auto *description = new QLabel(q(form->description), form_);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: grey; font-style: italic; padding: 4px;"));
    form_box->addWidget(description);

    auto *group = new QGroupBox(tr("Configuration"), form_);
    form_layout_ = new QFormLayout(group);
    form_layout_->setVerticalSpacing(8);
    const Json &stored = config.properties;
    for (const PropertyDefinition &definition : form->properties) {
        // A record that lacks the key, or whose properties are no object, gets the default. A key
        // that is present with a wrong kind of value is passed on for _make_field() to handle.
        const Json value = stored.is_object() && stored.contains(definition.id)
                               ? stored.at(definition.id)
                               : definition.default_value;
        Field f = _make_field(definition, value, group);
        // A type without a widget gets no row and no entry in fields_. apply() therefore does not
        // call its empty read function, which would throw, and leaves a stored value under that id
        // as it was.
        if (!f.widget)
            continue;
        const QString tooltip = q(definition.description);
        f.widget->setToolTip(tooltip);
        auto *label = new QLabel(q(definition.name) + QLatin1Char(':'), group);
        label->setToolTip(tooltip);
        form_layout_->addRow(label, f.widget);
        fields_.push_back(std::move(f));
    }
    form_box->addWidget(group);
    // Above the stretch that keeps the form at the top.
    content_layout_->insertWidget(1, form_);
    // Enabled at once, without waiting for an edit, so the defaults on show can be applied as they
    // are.
    apply_button_->setEnabled(true);
}

// Drops the id and the record along with the form, so a later apply() returns early.
void PropertiesPanel::clear()
{
    analytic_id_.reset();
    config_.reset();
    _remove_form();
    header_->setText(tr("Properties"));
    placeholder_->setText(tr("Select an analytic to configure"));
    placeholder_->show();
    apply_button_->setEnabled(false);
}

void PropertiesPanel::apply()
{
    if (!analytic_id_ || !config_ || !form_)
        return;
    // Writing by key needs an object, so properties of another kind are replaced by an empty one.
    if (!config_->properties.is_object())
        config_->properties = Json::object();
    // Writes all fields, changed or not, so defaults the record lacked become explicit values.
    // Keys that have no field in the form are kept.
    for (const Field &f : fields_)
        config_->properties[f.id] = f.read();
    emit properties_changed(*analytic_id_, *config_);
}

} // namespace casemire::ui
