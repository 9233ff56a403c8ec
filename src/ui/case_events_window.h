#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "core/case_event_list.h"
#include "core/case_tracks.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace casemire::ui {

class CaseEventsModel;

// Tools > "Case Events...": every incident, track and event of the case in one list, with its
// camera and wall-clock time, and the filters over them. Every change of a filter applies at
// once. The per-video events pane stays as it is; this window only reads the case, and asks the
// window for what it cannot do itself (opening a video at a picture, exporting).
class CaseEventsWindow : public QWidget
{
    Q_OBJECT

public:
    explicit CaseEventsWindow(QWidget *parent = nullptr);

    // A list built from the case (keeps the filters set where they still apply).
    void set_list(std::shared_ptr<const CaseEventList> list, const std::string &zone);
    void set_incident_settings(const IncidentSettings &settings);
    // The filter the widgets ask for now.
    CaseEventFilter current_filter() const;
    // The list's row selected (-1: none).
    int selected_row() const;

    CaseEventsModel *model() const { return model_; }
    QTableView *table() const { return table_; }
    QCheckBox *incidents_box() const { return incidents_; }
    QCheckBox *tracks_box() const { return tracks_; }
    QCheckBox *events_box() const { return events_; }
    QComboBox *class_box() const { return class_; }
    QComboBox *area_box() const { return area_; }
    QComboBox *area_move_box() const { return area_move_; }
    QDoubleSpinBox *dwell_box() const { return dwell_; }
    QComboBox *direction_box() const { return direction_; }
    QComboBox *colour_box() const { return colour_; }
    QComboBox *colour_part_box() const { return colour_part_; }
    QLineEdit *from_field() const { return from_; }
    QLineEdit *to_field() const { return to_; }
    QLabel *count_label() const { return count_; }
    QDoubleSpinBox *min_length_box() const { return min_length_; }
    QDoubleSpinBox *merge_gap_box() const { return merge_gap_; }
    QPushButton *apply_incidents_button() const { return apply_incidents_; }
    QPushButton *show_button() const { return show_; }
    QPushButton *still_button() const { return still_; }
    QPushButton *clip_button() const { return clip_; }

signals:
    // Open the row's video at its first picture (with the paths of its tracks).
    void show_requested(int list_row);
    // A track still of the row's track (or the incident's first track).
    void still_requested(int list_row);
    // An evidential clip of the row's span with its tracks' paths.
    void clip_requested(int list_row);
    void incident_settings_chosen(const casemire::IncidentSettings &settings);

private:
    void _apply_filter();
    void _update_buttons();
    // A wall-clock bound typed in the case's zone; absent when empty, `bad` when unreadable.
    std::optional<double> _bound(QLineEdit *field, bool &bad) const;

    CaseEventsModel *model_ = nullptr;
    QTableView *table_ = nullptr;
    static constexpr int FITTED_ROWS = 200;
    bool columns_fitted_ = false;
    QCheckBox *incidents_ = nullptr;
    QCheckBox *tracks_ = nullptr;
    QCheckBox *events_ = nullptr;
    QComboBox *class_ = nullptr;
    QComboBox *area_ = nullptr;
    QComboBox *area_move_ = nullptr;
    QDoubleSpinBox *dwell_ = nullptr;
    QComboBox *direction_ = nullptr;
    QComboBox *colour_ = nullptr;
    QComboBox *colour_part_ = nullptr;
    QLineEdit *from_ = nullptr;
    QLineEdit *to_ = nullptr;
    QLabel *zone_label_ = nullptr;
    QLabel *count_ = nullptr;
    QDoubleSpinBox *min_length_ = nullptr;
    QDoubleSpinBox *merge_gap_ = nullptr;
    QPushButton *apply_incidents_ = nullptr;
    QPushButton *show_ = nullptr;
    QPushButton *still_ = nullptr;
    QPushButton *clip_ = nullptr;
    std::string zone_ = "UTC";
    bool filling_ = false; // combos being refilled: no filter per item
};

} // namespace casemire::ui
