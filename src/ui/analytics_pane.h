#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFrame>
#include <QString>
#include <QWidget>

#include "core/json_format.h"
#include "core/project.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace casemire::ui {

// One parameter an analytic starts with when it is first ticked.
struct AnalyticParameter
{
    std::string type; // "int", "float", "bool", "str" or "list"
    std::optional<double> minimum;
    std::optional<double> maximum;
    Json default_value;
};

// One analytic the pane offers, with the parameters a newly ticked one is seeded with.
struct AvailableAnalytic
{
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::pair<std::string, AnalyticParameter>> properties;

    // {parameter id: default} in the order above.
    Json default_properties() const;
};

// The analytics offered, in the order of the rows (and of the detector library's table). The
// defaults are the analysis engine's own; the two tables are to become one once the engine's
// configuration builder is in.
extern const std::vector<AvailableAnalytic> AVAILABLE_ANALYTICS;

// The entry of `analytic_id`, or null.
const AvailableAnalytic *find_available_analytic(const std::string &analytic_id);

// The record a newly configured analytic starts from: `enabled` as given, the record's own
// threshold left at its default (the `threshold` parameter overrides it) and every parameter of
// the catalogue at its default.
AnalyticConfig seeded_analytic_config(const std::string &analytic_id, bool enabled);

// True for the motion detectors; the object detector ("rfdetr") is the only other analytic.
bool is_motion_analytic(const std::string &analytic_id);

// One row of the pane: a check box, the analytic's name, a pencil button and the analytic's
// description. The check box alone ticks the analytic; a click anywhere else on the row (the
// name, the description, the pencil) asks for its settings.
class AnalyticCheckbox : public QFrame
{
    Q_OBJECT

public:
    explicit AnalyticCheckbox(const AvailableAnalytic &analytic, QWidget *parent = nullptr);

    const QString &analytic_id() const { return analytic_id_; }
    // Sets the check box; `toggled` follows when the state changes.
    void set_enabled(bool enabled);
    bool is_enabled() const;

    QCheckBox *check_box() const { return check_box_; }
    QLabel *name_label() const { return name_; }
    QPushButton *edit_button() const { return edit_button_; }
    QLabel *description_label() const { return description_; }

signals:
    void clicked(const QString &analytic_id);
    void toggled(const QString &analytic_id, bool enabled);

protected:
    // Presses the labels do not take themselves reach the row.
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString analytic_id_;
    QCheckBox *check_box_ = nullptr;
    QLabel *name_ = nullptr;
    QPushButton *edit_button_ = nullptr;
    QLabel *description_ = nullptr;
};

// The analytics of the selected video or view: one row per analytic, ticked when it runs.
//
// The pane edits its own copy of the map it is given and reports the whole edited map after
// every tick or untick; the window decides where that map goes (the view and its members, or the
// selected videos) and hands the pane the stored map again after changes made elsewhere.
class AnalyticsPane : public QWidget
{
    Q_OBJECT

public:
    explicit AnalyticsPane(QWidget *parent = nullptr);

    // Makes `config` the map being edited and sets every row from it: ticked when the map has
    // the analytic enabled. Showing a map is no edit: it neither changes the map nor reports it.
    void set_video_config(const AnalyticsConfigMap &config);
    const AnalyticsConfigMap &get_config() const { return config_; }
    // Ids of the ticked rows, in catalogue order.
    std::vector<std::string> get_enabled_analytics() const;

    AnalyticCheckbox *row(const QString &analytic_id) const;
    const std::vector<AnalyticCheckbox *> &rows() const { return rows_; }
    // The note on combining motion with the object detector (shown while both are ticked).
    QLabel *combination_note() const { return combination_note_; }
    // Whose analytics are being edited; the window sets it with every selection.
    void set_scope(const QString &text);
    QLabel *scope_label() const { return scope_label_; }

signals:
    void analytic_clicked(const QString &analytic_id);
    void config_changed(const casemire::AnalyticsConfigMap &config);

private:
    void _on_toggled(const QString &analytic_id, bool enabled);
    void _update_combination_note();

    AnalyticsConfigMap config_;
    std::vector<AnalyticCheckbox *> rows_;
    QLabel *combination_note_ = nullptr;
    QLabel *scope_label_ = nullptr;
    // Set while set_video_config moves the check boxes.
    bool showing_ = false;
};

} // namespace casemire::ui
