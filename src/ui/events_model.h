#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QCache>
#include <QPixmap>
#include <QString>

#include "core/project.h"

namespace casemire::ui {

// The events of the current video, shared by the events pane (its rows: filtered, searched and
// sorted) and the hot-frames graph (every event). Holds the case's own Event records, so an edit
// made through it is an edit of the case. Rows are only an ordering over the records: nothing per
// row is built until a view asks for it, and thumbnails are read from disk when a row is first
// shown, so tens of thousands of events cost little.
class EventsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { EventRole = Qt::UserRole + 1 };
    enum class SortKey { Frame, Time, Confidence, Type };

    static constexpr int ICON_WIDTH = 80;
    static constexpr int ICON_HEIGHT = 45;
    static constexpr double DEFAULT_FPS = 30.0;

    explicit EventsModel(QObject *parent = nullptr);

    // ---- Rows -----------------------------------------------------------------------------------
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // ---- The events
    // ------------------------------------------------------------------------------ Every event,
    // in order of arrival.
    const std::vector<EventPtr> &events() const { return events_; }
    // Replaces the events (the records are shared, the list is copied).
    void set_events(const std::vector<EventPtr> &events);
    void add_event(const EventPtr &event);
    void clear();
    // Whether `events` is the list held now, record for record.
    bool holds(const std::vector<EventPtr> &events) const;
    // The event of a row (null outside the rows) and the row of an event id (-1 when not shown).
    EventPtr event_at(int row) const;
    int row_of(const std::string &event_id) const;
    // An event's notes, flag or reviewed state changed: counts and rows follow.
    void event_changed(const EventPtr &event);

    // ---- Filter, search, order and timing ------------------------------------------------------
    // Empty: every type.
    void set_type_filter(const QString &type);
    const QString &type_filter() const { return type_filter_; }
    void set_search_text(const QString &text);
    void set_sort(SortKey key, bool descending);
    SortKey sort_key() const { return sort_key_; }
    bool sort_descending() const { return descending_; }
    // Rate timing the frames of event records that carry no time of their own; the rows follow.
    void set_display_fps(double fps);
    double display_fps() const { return fps_; }

    // ---- Statistics
    // ------------------------------------------------------------------------------
    int flagged_count() const { return flagged_; }
    int reviewed_count() const { return reviewed_; }
    // "{total} events" or "{filtered}/{total} events", then the flagged and reviewed counts.
    QString statistics_text() const;

    // ---- Row texts -----------------------------------------------------------------------------
    // The event's own time (its picture's presentation time); only a record that has none is
    // timed from its frame number at `fps`.
    static double event_seconds(const Event &event, double fps);
    // The type with " (subtype)" when it has one.
    static QString type_text(const Event &event);
    // "87%"; empty for a confidence of 0.
    static QString confidence_text(const Event &event);
    // What the detector found on the event's picture, each class once at its best confidence,
    // the most confident first ("person 64%, car 41%"); empty when the event carries no
    // detections (a motion event).
    static QString found_text(const Event &event);
    // The classes found, lower case and space-separated, for searching.
    static std::string found_classes(const Event &event);
    static QString row_text(const Event &event, double fps);
    static QString tooltip_text(const Event &event, double fps);

signals:
    // The list of every event changed (set, added, cleared): the graph redraws.
    void events_changed();
    // The filter, an order or an edit rebuilt the rows; the statistics may have changed.
    void statistics_changed();

private:
    bool _passes(const Event &event) const;
    // Strict ordering of two arrivals under the current key and direction (arrival order breaks
    // ties in either direction).
    bool _before(int a, int b) const;
    void _rebuild();
    void _recount();
    QVariant _icon(const Event &event) const;

    // The classes each event's detections name, taken out of its metadata once (searching
    // tens of thousands of events must not parse them again at every key).
    const std::string &_classes_of(const Event &event) const;
    mutable std::unordered_map<const Event *, std::string> classes_;

    std::vector<EventPtr> events_;
    // Arrival indexes of the rows, in row order.
    std::vector<int> rows_;
    QString type_filter_;
    std::string type_filter_std_;
    QString search_;
    std::string search_std_;
    bool search_ascii_ = true;
    SortKey sort_key_ = SortKey::Frame;
    bool descending_ = false;
    double fps_ = DEFAULT_FPS;
    int flagged_ = 0;
    int reviewed_ = 0;
    // Scaled thumbnails by path; a null pixmap for a file that is missing or does not load.
    mutable QCache<QString, QPixmap> icons_{400};
};

} // namespace casemire::ui
