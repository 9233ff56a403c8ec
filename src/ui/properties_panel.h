#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/json_format.h"
#include "core/project.h"

class QFormLayout;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace casemire::ui {

// One field of an analytic's settings form.
struct PropertyDefinition
{
    std::string id;
    std::string name; // the form's label
    // "int", "float", "bool", "string", "class_list" or "combo"; any other type gets no field.
    std::string type;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<int> decimals;      // float only
    std::vector<std::string> options; // combo and class_list
    // The text shown for each combo option (empty: the option itself).
    std::vector<std::string> option_labels;
    Json default_value;
    std::string description; // the field's tooltip
};

struct AnalyticProperties
{
    std::string name;
    std::string description;
    std::vector<PropertyDefinition> properties;
};

// Classes the object detector can be asked for, in the order they are offered.
extern const std::vector<std::string> RFDETR_CLASSES;
// The object detector's "model" settings that change what it does, in the order they are
// offered: there is one network, and these say how many passes look at each frame ("nano" and
// "small", which older cases may hold, run as "base").
extern const std::vector<std::string> RFDETR_MODELS;

// The settings forms of the analytics, by analytic id, in catalogue order.
extern const std::vector<std::pair<std::string, AnalyticProperties>> ANALYTIC_PROPERTIES;

// The form of `analytic_id`, or null.
const AnalyticProperties *find_analytic_properties(const std::string &analytic_id);

// A list of check boxes, one per offered class, with "All" and "None" under it.
class ClassListEditor : public QWidget
{
    Q_OBJECT

public:
    explicit ClassListEditor(const std::vector<std::string> &classes, QWidget *parent = nullptr);

    // Ticked class names in list order.
    std::vector<std::string> get_selected() const;
    // Ticks exactly the listed names that are offered.
    void set_selected(const std::vector<std::string> &classes);

    QListWidget *list() const { return list_; }
    QPushButton *all_button() const { return all_; }
    QPushButton *none_button() const { return none_; }

signals:
    void changed();

private:
    void _set_all(bool ticked);

    QListWidget *list_ = nullptr;
    QPushButton *all_ = nullptr;
    QPushButton *none_ = nullptr;
};

// The settings form of one analytic's record. "Apply Changes" writes every field into the
// record's parameters and reports the record; the window decides which videos receive it.
class PropertiesPanel : public QWidget
{
    Q_OBJECT

public:
    explicit PropertiesPanel(QWidget *parent = nullptr);

    // Shows the form of `analytic_id` filled from `config` (catalogue defaults for parameters
    // the record lacks). The panel keeps its own copy of the record.
    void set_analytic(const QString &analytic_id, const AnalyticConfig &config);
    // Back to the empty state.
    void clear();

    // The shown analytic and record; absent when the panel is empty.
    const std::optional<QString> &current_analytic() const { return analytic_id_; }
    const std::optional<AnalyticConfig> &current_config() const { return config_; }

    QLabel *header() const { return header_; }
    QLabel *placeholder() const { return placeholder_; }
    QPushButton *apply_button() const { return apply_button_; }
    // The field of a parameter in the shown form, or null.
    QWidget *field(const QString &property_id) const;
    // The form's labels in order ("Threshold:", ...).
    QStringList field_labels() const;

    // "Apply Changes".
    void apply();

signals:
    void properties_changed(const QString &analytic_id, const casemire::AnalyticConfig &config);

private:
    struct Field
    {
        std::string id;
        QWidget *widget = nullptr;
        std::function<Json()> read;
    };

    void _remove_form();
    Field _make_field(const PropertyDefinition &definition, const Json &value, QWidget *parent);

    std::optional<QString> analytic_id_;
    std::optional<AnalyticConfig> config_;
    std::vector<Field> fields_;

    QLabel *header_ = nullptr;
    QWidget *content_ = nullptr;
    QVBoxLayout *content_layout_ = nullptr;
    QLabel *placeholder_ = nullptr;
    QWidget *form_ = nullptr;
    QFormLayout *form_layout_ = nullptr;
    QPushButton *apply_button_ = nullptr;
};

} // namespace casemire::ui
