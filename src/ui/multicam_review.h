#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "core/project.h"
#include "playback/clock_sources.h"
#include "playback/sync_timeline.h"

class QAction;
class QMenu;
class QProgressDialog;

namespace casemire::ui {

class CaseTimelineWindow;
class MainWindow;
class SyncReviewWindow;

// Review of several cameras on one wall clock, for the main window: the videos' clocks and their
// case-log records, the case timeline, the synchronised review, "Show in all cameras" from an
// event, and mosaic exports. Indexing and exporting run in the background; the window's case is
// read on the interface thread only.
class MultiCameraReview : public QObject
{
    Q_OBJECT

public:
    // Adds its entries to `menu` (the window's Tools menu) and to the events list's context menu.
    MultiCameraReview(MainWindow *window, QMenu *menu);
    ~MultiCameraReview() override;

    // Tools > "Set Video Wall Clock...": for the video in the player.
    void set_wall_clock();
    // Resolves `request` in the background, then stores the clock and records it in the case log;
    // `done` (optional) gets the outcome's message, empty on success.
    void apply_clock(const ClockRequest &request,
                     std::function<void(const QString &problem)> done = {});
    // Tools > "Case Timeline...".
    void show_case_timeline();
    // The synchronised review of the cameras named by `camera_keys` (all when empty) at
    // `instant`.
    void show_review(const std::vector<std::string> &camera_keys, std::optional<double> instant);
    // "Show in All Cameras": the review of every camera at the event's instant.
    void show_event_in_all_cameras(const EventPtr &event);
    // A mosaic of the review's cameras from `from` for `seconds`, into `path` (asked for when
    // empty); `done` gets the outcome's message.
    void export_mosaic(double from, double seconds, const QString &path = {},
                       std::function<void(bool ok, const QString &message)> done = {});

    QAction *clock_action() const { return clock_action_; }
    QAction *timeline_action() const { return timeline_action_; }
    QAction *review_action() const { return review_action_; }
    QAction *event_action() const { return event_action_; }
    CaseTimelineWindow *timeline_window() const;
    SyncReviewWindow *review_window() const;
    // Background work (indexing, resolving a clock, exporting) under way.
    bool is_busy() const { return busy_ > 0; }

signals:
    // A clock was stored (and its record appended).
    void clock_changed(const std::string &video_id);

private:
    // Builds the timeline of `cameras` in the background and hands it to `use` (with the names
    // of what was left out) unless the case changed meanwhile.
    void
    _build(const std::vector<CaseCamera> &cameras,
           std::function<void(const SyncTimelineBuild &, const std::vector<std::string> &)> use);
    void _refresh_timeline();
    void _show_in_main_player(const std::string &video_id, int frame);
    void _status(const QString &message);

    MainWindow *window_;
    QAction *clock_action_ = nullptr;
    QAction *timeline_action_ = nullptr;
    QAction *review_action_ = nullptr;
    QAction *event_action_ = nullptr;
    QPointer<CaseTimelineWindow> timeline_window_;
    QPointer<SyncReviewWindow> review_window_;
    // The review's cameras, for its mosaic.
    std::vector<CaseCamera> review_cameras_;
    // The cameras the review was asked for (empty: all), for opening it again on a new clock.
    std::vector<std::string> review_keys_;
    int busy_ = 0;
    std::shared_ptr<std::atomic<bool>> cancel_;
    // The stop flags of the work under way (timelines being built, mosaics being written).
    std::vector<std::weak_ptr<std::atomic<bool>>> stops_;
};

} // namespace casemire::ui
