#pragma once

#include <optional>
#include <vector>

#include <QDialog>
#include <QWidget>

#include "core/project.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace casemire::ui {

class EventsModel;

// The events of the current video (and those a run adds): thumbnails, type filter, search, sort,
// notes, flags and reviewed marks, and the clip export form. The pane edits only the Event
// records it is given and reports through its signals; the window seeks the player, marks the
// case modified and exports the clips.
class EventsPane : public QWidget
{
    Q_OBJECT

public:
    // Type filter entries: label and event type ("" for every type).
    static const std::vector<std::pair<QString, QString>> &type_filters();

    explicit EventsPane(QWidget *parent = nullptr);

    // The model the list shows; the hot-frames graph shares it.
    EventsModel *model() const { return model_; }

    // Display rate: total frames over duration when both are positive, else `fps` when positive,
    // else 30.
    void set_fps(double fps, double duration = 0.0, std::int64_t total_frames = 0);
    double display_fps() const;
    void set_events(const std::vector<EventPtr> &events);
    void add_event(const EventPtr &event);
    void clear();

    EventPtr get_selected_event() const;
    // Every selected row's event, in list order.
    std::vector<EventPtr> get_selected_events() const;
    bool show_detections_enabled() const;
    // Makes the row of that event current and scrolls to it.
    void select_event(const Event &event);

    // Whether exported clips get the evidential captions burned in.
    bool burn_in_overlays_enabled() const;

    // The parts, for the window's tests.
    QListView *list() const { return list_; }
    QComboBox *type_filter() const { return type_filter_; }
    QLineEdit *search_field() const { return search_; }
    QComboBox *sort_choice() const { return sort_; }
    QPushButton *sort_order_button() const { return order_; }
    QLabel *statistics_label() const { return stats_; }
    QPushButton *notes_button() const { return notes_; }
    QPushButton *flag_button() const { return flag_; }
    QPushButton *reviewed_button() const { return reviewed_; }
    QDoubleSpinBox *pre_seconds() const { return pre_; }
    QDoubleSpinBox *post_seconds() const { return post_; }
    // 0 ("Source"): the footage's own timing.
    QSpinBox *clip_fps() const { return clip_fps_; }
    QLabel *clip_rate_note() const { return clip_rate_note_; }
    // What a clip rate does to footage of `footage_fps` pictures a second.
    static QString clip_rate_text(int rate, double footage_fps);
    QPushButton *export_button() const { return export_; }
    QCheckBox *show_detections_box() const { return show_detections_; }
    QCheckBox *burn_in_box() const { return burn_in_; }

signals:
    void event_selected(casemire::EventPtr event);
    // Just before the pane changes an event in place (a direct call: the case keeps a copy of the
    // event as it was for a save still being written), then after it has.
    void event_about_to_change(casemire::EventPtr event);
    void event_modified(casemire::EventPtr event);
    void export_requested(std::vector<casemire::EventPtr> events, double seconds_before,
                          double seconds_after, double fps);
    void show_detections_changed(bool enabled);

private:
    void _apply_sort();
    void _edit_notes();
    void _toggle_flag();
    void _toggle_reviewed();
    void _request_export();
    void _update_statistics();
    void _update_rate_note();

    EventsModel *model_ = nullptr;
    QComboBox *type_filter_ = nullptr;
    QLineEdit *search_ = nullptr;
    QComboBox *sort_ = nullptr;
    QPushButton *order_ = nullptr;
    QListView *list_ = nullptr;
    QLabel *stats_ = nullptr;
    QPushButton *notes_ = nullptr;
    QPushButton *flag_ = nullptr;
    QPushButton *reviewed_ = nullptr;
    QDoubleSpinBox *pre_ = nullptr;
    QDoubleSpinBox *post_ = nullptr;
    QSpinBox *clip_fps_ = nullptr;
    QLabel *clip_rate_note_ = nullptr;
    QPushButton *export_ = nullptr;
    QCheckBox *show_detections_ = nullptr;
    QCheckBox *burn_in_ = nullptr;
    bool descending_ = false;
};

// Notes, reviewed and flagged state of one event.
class EventNotesDialog : public QDialog
{
    Q_OBJECT

public:
    explicit EventNotesDialog(const Event &event, QWidget *parent = nullptr);

    QString notes() const;
    bool reviewed() const;
    bool flagged() const;

    QPlainTextEdit *notes_field() const { return notes_; }
    QCheckBox *reviewed_box() const { return reviewed_; }
    QCheckBox *flagged_box() const { return flagged_; }

private:
    QPlainTextEdit *notes_ = nullptr;
    QCheckBox *reviewed_ = nullptr;
    QCheckBox *flagged_ = nullptr;
};

} // namespace casemire::ui
