/*
 * Shows the state of a batch of video analyses, one row per video, with an overall bar and a
 * status line. It does no analysis itself: the owner reports by video id, item() finds the row,
 * and the row changes its icon, bar and label. The status line and the overall bar are worked out
 * afresh from the row states, so a row's state must change before they are refreshed. Whether
 * cancel_ is enabled doubles as the flag that the batch can still be cancelled; set_all_complete()
 * ends the batch and unlocks Close.
 */
#include "ui/dialogs/analysis_progress.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace casemire::ui {

namespace {

QString display_name(const VideoFile &video)
{
    if (!video.name.empty())
        return QString::fromStdString(video.name);
    // The last component of the path, whichever separator it was written with.
    const QString path = QString::fromStdString(video.path);
    // lastIndexOf gives -1 for a separator that is not there, so the larger index wins: in
    // "C:\cases\a.mp4" the two are -1 and 8, and mid(9) is "a.mp4". With no separator at all, cut
    // is -1 and mid(0) keeps the whole path.
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

} // namespace

// ---- VideoJobItem ---------------------------------------------------------------------------

VideoJobItem::VideoJobItem(const VideoFile &video, int index, QWidget *parent)
    : QFrame(parent)
    , video_id_(QString::fromStdString(video.id))
    , name_(display_name(video))
    , index_(index)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(8);
    icon_ = new QLabel(this);
    icon_->setFixedWidth(24);
    layout->addWidget(icon_);
    auto *name = new QLabel(name_, this);
    name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    name->setToolTip(QString::fromStdString(video.path));
    layout->addWidget(name, 1);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setFixedWidth(150);
    layout->addWidget(bar_);
    events_label_ = new QLabel(tr("0 events"), this);
    events_label_->setFixedWidth(80);
    layout->addWidget(events_label_);
    // Comes last because it writes to icon_ and bar_, which must exist by then.
    set_state(State::pending);
}

// Pending empties the bar and complete fills it; running, error and skipped leave it where it
// stands, so a failed row still shows how far it got. The events label is not touched here:
// callers set it separately.
void VideoJobItem::set_state(State state)
{
    state_ = state;
    switch (state) {
    case State::pending:
        icon_->setText(QStringLiteral("\u23F3"));
        bar_->setValue(0);
        break;
    case State::running:
        icon_->setText(QStringLiteral("\u25B6\uFE0F"));
        break;
    case State::complete:
        icon_->setText(QStringLiteral("\u2705"));
        bar_->setValue(100);
        break;
    case State::error:
        icon_->setText(QStringLiteral("\u274C"));
        break;
    case State::skipped:
        icon_->setText(QStringLiteral("\u23ED\uFE0F"));
        break;
    }
}

void VideoJobItem::set_progress(double percent, int events)
{
    // Cut, not rounded, so 99.9 shows as 99 and the bar is not full early; values outside the
    // range are held to it, 130 becoming 100 and -5 becoming 0.
    bar_->setValue(int(std::clamp(std::trunc(percent), 0.0, 100.0)));
    set_events(events);
}

void VideoJobItem::set_events(int events)
{
    events_ = events;
    events_label_->setText(tr("%1 events").arg(events));
}

void VideoJobItem::set_error_text()
{
    // Replaces the label only; events_ keeps the last count reported. A later set_events() would
    // write over this text.
    events_label_->setText(tr("Error"));
}

void VideoJobItem::set_skipped_text()
{
    events_label_->setText(tr("Skipped"));
}

// ---- AnalysisProgressDialog -----------------------------------------------------------------

AnalysisProgressDialog::AnalysisProgressDialog(const std::vector<VideoFile> &videos,
                                               QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Analysis Progress"));
    setModal(true);
    setMinimumSize(500, 400);
    auto *layout = new QVBoxLayout(this);

    auto *header = new QLabel(tr("Analyzing %1 video(s)...").arg(videos.size()), this);
    header->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    layout->addWidget(header);

    layout->addWidget(new QLabel(tr("Overall Progress:"), this));
    overall_ = new QProgressBar(this);
    // One step per video. The rows are counted into it by set_video_complete().
    overall_->setRange(0, int(videos.size()));
    overall_->setValue(0);
    overall_->setFormat(QStringLiteral("%v / %m"));
    layout->addWidget(overall_);

    layout->addWidget(new QLabel(tr("Videos:"), this));
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto *rows = new QWidget(scroll);
    auto *rows_layout = new QVBoxLayout(rows);
    rows_layout->setSpacing(4);
    for (std::size_t i = 0; i < videos.size(); ++i) {
        auto *row = new VideoJobItem(videos[i], int(i), rows);
        rows_layout->addWidget(row);
        // items_ only points at the rows: their parent widget owns and deletes them.
        items_.push_back(row);
    }
    // Takes up the spare height, so a few rows stay together at the top instead of spreading out.
    rows_layout->addStretch();
    scroll->setWidget(rows);
    layout->addWidget(scroll, 1);

    status_ = new QLabel(tr("Waiting to start..."), this);
    status_->setStyleSheet(QStringLiteral("color: grey;"));
    layout->addWidget(status_);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(tr("Cancel"), this);
    close_ = new QPushButton(tr("Close"), this);
    close_->setEnabled(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(close_);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &AnalysisProgressDialog::_cancel);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

// Returns the first row with this id, or null for an unknown one; the update methods then ignore
// the report. Ids should be unique, since a second row with the same id would never be reached.
VideoJobItem *AnalysisProgressDialog::item(const QString &video_id) const
{
    for (VideoJobItem *row : items_)
        if (row->video_id() == video_id)
            return row;
    return nullptr;
}

void AnalysisProgressDialog::set_current_video(const QString &video_id)
{
    VideoJobItem *row = item(video_id);
    if (!row)
        return;
    row->set_state(VideoJobItem::State::running);
    _show_running();
}

void AnalysisProgressDialog::_show_running()
{
    // Several videos run at once, each in its own process.
    std::vector<const VideoJobItem *> running;
    for (const VideoJobItem *i : items_)
        if (i->state() == VideoJobItem::State::running)
            running.push_back(i);
    // With no row running the status line keeps its last text. When two run and one ends, the line
    // goes from "Analyzing 2 videos at once" to the name of the one left.
    if (running.size() > 1) {
        status_->setText(tr("Analyzing %1 videos at once").arg(running.size()));
    } else if (running.size() == 1) {
        const QString &name = running.front()->video_name();
        status_->setText(tr("Analyzing: %1").arg(name.isEmpty() ? tr("Video") : name));
    }
}

void AnalysisProgressDialog::update_video_progress(const QString &video_id, double percent,
                                                   int events)
{
    if (VideoJobItem *row = item(video_id))
        row->set_progress(percent, events);
}

void AnalysisProgressDialog::set_video_complete(const QString &video_id, int events_count,
                                                const QString &notes)
{
    VideoJobItem *row = item(video_id);
    if (!row)
        return;
    // The plain complete look comes first, because set_state() and set_events() would otherwise
    // overwrite the warning icon and the label that notes put in their place.
    row->set_state(VideoJobItem::State::complete);
    row->set_events(events_count);
    if (!notes.isEmpty()) {
        // The events found stand, but what was read of the file (or how) is worth a look.
        row->icon_label()->setText(QStringLiteral("\u26A0\uFE0F"));
        row->events_label()->setText(tr("%1 events, see notes").arg(events_count));
        row->setToolTip(notes);
    }
    // Adds up on each call, so a video must be reported complete once only; the overall bar below
    // is recounted from the rows and would not change on a repeat.
    total_events_ += events_count;
    _show_running();
    overall_->setValue(int(std::count_if(items_.begin(), items_.end(), [](VideoJobItem *r) {
        return r->state() == VideoJobItem::State::complete;
    })));
}

void AnalysisProgressDialog::set_video_error(const QString &video_id, const QString &error)
{
    _end_row(video_id, VideoJobItem::State::error, error);
}

void AnalysisProgressDialog::set_video_skipped(const QString &video_id, const QString &reason)
{
    _end_row(video_id, VideoJobItem::State::skipped, reason);
}

void AnalysisProgressDialog::_end_row(const QString &video_id, VideoJobItem::State state,
                                      const QString &why)
{
    VideoJobItem *row = item(video_id);
    if (!row)
        return;
    // The state goes first: _show_running() reads it and must no longer count this row as running.
    row->set_state(state);
    if (state == VideoJobItem::State::skipped)
        row->set_skipped_text();
    else
        row->set_error_text();
    row->setToolTip(why);
    _show_running();
}

void AnalysisProgressDialog::set_all_complete(int succeeded, int failed, int skipped)
{
    // The three counts are the caller's, while the event total is the sum gathered here from
    // completed videos. Any failure turns the line red; skipped videos alone leave it bold without
    // a colour.
    if (failed == 0 && skipped == 0) {
        status_->setText(tr("Complete! %1 total events found.").arg(total_events_));
        status_->setStyleSheet(QStringLiteral("color: green; font-weight: bold;"));
    } else {
        QString text = tr("%1 succeeded, %2 failed, %3 skipped. %4 total events found.")
                           .arg(succeeded)
                           .arg(failed)
                           .arg(skipped)
                           .arg(total_events_);
        if (failed > 0)
            text = tr("Finished with errors: %1").arg(text);
        status_->setText(text);
        status_->setStyleSheet(failed > 0 ? QStringLiteral("color: #d03030; font-weight: bold;")
                                          : QStringLiteral("font-weight: bold;"));
    }
    // From here on closing the window or pressing Escape no longer emits cancelled, as both look
    // at this button first.
    cancel_->setEnabled(false);
    close_->setEnabled(true);
}

void AnalysisProgressDialog::_cancel()
{
    // Disabling the button before the signal goes out means cancelled is emitted at most once,
    // even if a handler closes the dialog.
    if (!cancel_->isEnabled())
        return;
    status_->setText(tr("Cancelling..."));
    cancel_->setEnabled(false);
    emit cancelled();
}

void AnalysisProgressDialog::closeEvent(QCloseEvent *event)
{
    // Closing the window of a batch that is still running is a cancel.
    if (cancel_->isEnabled())
        _cancel();
    // QDialog's own handler calls reject() on a visible dialog. The button is disabled by then, so
    // the cancel is not sent twice.
    QDialog::closeEvent(event);
}

void AnalysisProgressDialog::reject()
{
    // Escape: the same as closing the window.
    if (cancel_->isEnabled())
        _cancel();
    // The dialog closes at once, without waiting for the batch to wind down, and its result is
    // Rejected; the Close button gives Accepted.
    QDialog::reject();
}

} // namespace casemire::ui
