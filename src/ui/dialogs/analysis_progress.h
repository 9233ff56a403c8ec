#pragma once

#include <vector>

#include <QDialog>
#include <QFrame>
#include <QString>

#include "core/project.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace casemire::ui {

// One video's row in the batch progress dialog: its state icon, name, progress and event count.
class VideoJobItem : public QFrame
{
    Q_OBJECT

public:
    enum class State { pending, running, complete, error, skipped };

    VideoJobItem(const VideoFile &video, int index, QWidget *parent = nullptr);

    void set_state(State state);
    State state() const { return state_; }
    // Percent (truncated to a whole number) and the event count so far.
    void set_progress(double percent, int events);
    void set_events(int events);
    void set_error_text();
    void set_skipped_text();

    const QString &video_id() const { return video_id_; }
    const QString &video_name() const { return name_; }
    int index() const { return index_; }
    int events() const { return events_; }
    QLabel *icon_label() const { return icon_; }
    QLabel *events_label() const { return events_label_; }
    QProgressBar *progress_bar() const { return bar_; }

private:
    QString video_id_;
    QString name_;
    int index_ = 0;
    int events_ = 0;
    State state_ = State::pending;
    QLabel *icon_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QLabel *events_label_ = nullptr;
};

// Follows a batch of analysis runs, one row per video, and lets the user cancel the batch.
// Closing it while "Cancel" is still available cancels the batch too.
class AnalysisProgressDialog : public QDialog
{
    Q_OBJECT

public:
    AnalysisProgressDialog(const std::vector<VideoFile> &videos, QWidget *parent = nullptr);

    void set_current_video(const QString &video_id);
    void update_video_progress(const QString &video_id, double percent, int events);
    // `notes` (damage found in the file, the run's warnings) mark the row and are its tooltip.
    void set_video_complete(const QString &video_id, int events_count, const QString &notes = {});
    void set_video_error(const QString &video_id, const QString &error);
    // The video did not run to an outcome of its own (it left the case).
    void set_video_skipped(const QString &video_id, const QString &reason);
    // The batch is over: the outcome of each kind, and the events found; says so in red when a
    // video failed.
    void set_all_complete(int succeeded, int failed, int skipped);

    VideoJobItem *item(const QString &video_id) const;
    const std::vector<VideoJobItem *> &items() const { return items_; }
    QLabel *status_label() const { return status_; }
    QProgressBar *overall_bar() const { return overall_; }
    QPushButton *cancel_button() const { return cancel_; }
    QPushButton *close_button() const { return close_; }
    int total_events() const { return total_events_; }

signals:
    void cancelled();

protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    void _cancel();
    // The status line while the batch runs: the video under way, or how many are.
    void _show_running();
    // A row that ended without events to show: its state, its label and why, in its tooltip.
    void _end_row(const QString &video_id, VideoJobItem::State state, const QString &why);

    std::vector<VideoJobItem *> items_;
    QLabel *status_ = nullptr;
    QProgressBar *overall_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *close_ = nullptr;
    int total_events_ = 0;
};

} // namespace casemire::ui
