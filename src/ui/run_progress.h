#pragma once

#include <cstdint>
#include <optional>

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class QAction;
class QLabel;
class QProgressBar;
class QToolButton;

namespace casemire {
struct AnalysisProgress;
}

namespace casemire::ui {

// The time a run still needs, from the pictures it has read: measured from its first report
// (loading the detectors before it says nothing of the reading rate) and only once the run has
// been reading for a while, so that the first pictures' burst is not taken for its pace.
class TimeLeftEstimate
{
public:
    // Seconds of reading before an estimate is given.
    static constexpr double MIN_MEASURED_S = 2.0;

    void reset();
    // `done` of `total` pictures read, `seconds` after the run started.
    void report(std::int64_t done, std::int64_t total, double seconds);
    // Absent until the reading rate is known.
    std::optional<double> seconds_left() const;

    // "About 1 min 05 s left", "Less than 5 s left"; "Estimating time left..." when absent.
    static QString text(std::optional<double> seconds);

private:
    std::optional<std::int64_t> first_done_;
    double first_seconds_ = 0.0;
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    double seconds_ = 0.0;
};

// The status bar's view of a single run: a progress bar, the time left and a Stop button, shown
// from the run's start to its end (a batch has its own dialog). The button is the window's own
// stop command, so it is enabled, drawn and labelled as the toolbar's.
class RunProgressBar : public QWidget
{
    Q_OBJECT

public:
    RunProgressBar(QAction *stop, QWidget *parent = nullptr);

    // Shown for a run of `video_name`: busy until the first report.
    void begin(const QString &video_name);
    void report(const AnalysisProgress &progress);
    void end();

    QProgressBar *bar() const { return bar_; }
    QLabel *time_left_label() const { return time_left_; }
    QToolButton *stop_button() const { return stop_; }

private:
    QProgressBar *bar_ = nullptr;
    QLabel *time_left_ = nullptr;
    QToolButton *stop_ = nullptr;
    QElapsedTimer clock_;
    TimeLeftEstimate estimate_;
};

} // namespace casemire::ui
