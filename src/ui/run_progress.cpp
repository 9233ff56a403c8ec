/*
 * Shows one analysis run as a bar with the time left, computed from the run's progress reports.
 * begin() resets the estimate and restarts the clock together, because report() passes the clock's
 * seconds on to the estimate; end() hides the widget and puts the bar back to zero.
 */
#include "ui/run_progress.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include "analysis/analyzer.h"

namespace casemire::ui {

void TimeLeftEstimate::reset()
{
    *this = TimeLeftEstimate{};
}

// The first report is kept as the baseline and later ones replace the latest values, so the rate
// is an average since that first report.
void TimeLeftEstimate::report(std::int64_t done, std::int64_t total, double seconds)
{
    if (!first_done_) {
        first_done_ = done;
        first_seconds_ = seconds;
    }
    done_ = done;
    total_ = total;
    seconds_ = seconds;
}

// Example: a first report of 100 pictures at 4 s and a latest of 600 of 2100 at 14 s give 500 / 10
// = 50 per second, so 1500 / 50 = 30 s are left.
std::optional<double> TimeLeftEstimate::seconds_left() const
{
    if (!first_done_ || total_ <= 0)
        return std::nullopt;
    const double measured = seconds_ - first_seconds_;
    const std::int64_t read = done_ - *first_done_;
    // Also keeps the rate above zero, so the division below is sound. A count past the total gives
    // 0 s, not a negative time.
    if (measured < MIN_MEASURED_S || read <= 0)
        return std::nullopt;
    const double rate = static_cast<double>(read) / measured;
    return static_cast<double>(std::max<std::int64_t>(total_ - done_, 0)) / rate;
}

QString TimeLeftEstimate::text(std::optional<double> seconds)
{
    // Infinity and NaN are caught here because they cannot be converted to an integer below.
    if (!seconds || !std::isfinite(*seconds))
        return QObject::tr("Estimating time left...");
    // Rounded up to 5 s: a countdown by single seconds would only show the estimate's noise.
    const auto total = static_cast<long long>(std::ceil(std::max(*seconds, 0.0) / 5.0) * 5.0);
    if (total <= 5)
        return QObject::tr("Less than 5 s left");
    if (total < 60)
        return QObject::tr("About %1 s left").arg(total);
    if (total < 3600)
        return QObject::tr("About %1 min %2 s left")
            .arg(total / 60)
            .arg(total % 60, 2, 10, QLatin1Char('0'));
    // Seconds are dropped at this length: 7195 s reads "About 1 h 59 min left".
    return QObject::tr("About %1 h %2 min left")
        .arg(total / 3600)
        .arg((total / 60) % 60, 2, 10, QLatin1Char('0'));
}

RunProgressBar::RunProgressBar(QAction *stop, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 4, 0);
    layout->setSpacing(6);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("run_progress"));
    bar_->setFixedWidth(180);
    bar_->setRange(0, 100);
    bar_->setFormat(QStringLiteral("%p%"));
    time_left_ = new QLabel(this);
    time_left_->setObjectName(QStringLiteral("run_time_left"));
    stop_ = new QToolButton(this);
    stop_->setObjectName(QStringLiteral("run_stop"));
    stop_->setDefaultAction(stop);
    stop_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    stop_->setAutoRaise(true);
    // Whatever room the status bar gives beyond what they need goes before them, so that the
    // button stays beside the time it belongs to.
    layout->addStretch(1);
    layout->addWidget(bar_);
    layout->addWidget(time_left_);
    layout->addWidget(stop_);
    hide();
}

void RunProgressBar::begin(const QString &video_name)
{
    estimate_.reset();
    clock_.start();
    // Busy until the run reads its first pictures (the detectors load first).
    bar_->setRange(0, 0);
    bar_->setToolTip(tr("Analyzing '%1'").arg(video_name));
    time_left_->setText(tr("Preparing..."));
    show();
}

void RunProgressBar::report(const AnalysisProgress &progress)
{
    // Until the total is known the bar stays busy and the text stays at "Preparing...".
    if (progress.total_frames <= 0)
        return;
    // Ends the busy state that begin() set with the range 0 to 0.
    bar_->setRange(0, 100);
    bar_->setValue(std::clamp(static_cast<int>(progress.percent_complete), 0, 100));
    estimate_.report(progress.current_frame, progress.total_frames, clock_.elapsed() / 1000.0);
    time_left_->setText(TimeLeftEstimate::text(estimate_.seconds_left()));
}

void RunProgressBar::end()
{
    hide();
    bar_->setRange(0, 100);
    bar_->setValue(0);
    time_left_->clear();
}

} // namespace casemire::ui
