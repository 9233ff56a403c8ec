#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "core/case_event_list.h"
#include "core/case_tracks.h"

class QAction;
class QEvent;
class QMenu;

namespace casemire::ui {

class CaseEventsWindow;
class MainWindow;

// The case-wide list of incidents, tracks and events for the main window: Tools > "Case
// Events...", the list kept current with the case, the incident settings (with their case-log
// record), opening a row's video at its picture with its tracks' paths over the player, and the
// exports of a track still and of an evidential clip with the paths burned in.
class CaseEventsReview : public QObject
{
    Q_OBJECT

public:
    // Adds its entry to `menu` (the window's Tools menu).
    CaseEventsReview(MainWindow *window, QMenu *menu);
    ~CaseEventsReview() override;

    // Tools > "Case Events...".
    void show_window();
    // Builds the list from the case again (the case changed).
    void refresh();
    // The incident settings of the case: stored in its "settings", every video's incidents made
    // again, and a case-log record of the change; false when they are the ones in force.
    bool apply_incident_settings(const IncidentSettings &settings);
    // Opens the video of the list's row at its first picture, its tracks' paths over the player.
    void show_row(int list_row);
    // Exports the track still of the row's (first) track to `path` (asked for when empty);
    // `done` gets whether it was written and the message.
    void export_track_still(int list_row, const QString &path = {},
                            std::function<void(bool ok, const QString &message)> done = {});
    // Exports the row's pictures as an evidential clip with its tracks' paths burned in.
    void export_row_clip(int list_row, const QString &path = {},
                         std::function<void(bool ok, const QString &message)> done = {});

    // What the list is made of, cheaply compared: a changed one means the list is made again.
    static std::string case_signature(const Project &project);

    QAction *action() const { return action_; }
    CaseEventsWindow *events_window() const;
    const std::shared_ptr<const CaseEventList> &list() const { return list_; }
    // Exports under way.
    bool is_busy() const { return busy_ > 0; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The tracks of the row (its own, the incident's, those through the event's picture).
    std::vector<Track> _tracks_of(const CaseRow &row) const;
    void _status(const QString &message);

    MainWindow *window_;
    QAction *action_ = nullptr;
    QPointer<CaseEventsWindow> events_window_;
    std::shared_ptr<const CaseEventList> list_;
    std::string signature_;
    // The video whose tracks' paths the player shows (empty: none).
    std::string overlay_video_;
    int busy_ = 0;
};

} // namespace casemire::ui
