#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

// Turns of the interface thread's event loop, seen by a 1 ms timer: the gap between two ticks is
// how long the thread was held by something else (the timer's own period included).
struct EventLoopGaps
{
    double longest_ms = 0;
    double p99_ms = 0;
    std::size_t turns = 0;
    // Gaps longer than the limit given to count_over().
    std::size_t over = 0;
};

// Collects the gaps while alive (from start() to stop()); the event loop is run by the caller.
class EventLoopProbe
{
public:
    EventLoopProbe()
    {
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(1);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            gaps_.push_back(static_cast<double>(now - last_) / 1e6);
            last_ = now;
        });
    }

    void start()
    {
        gaps_.clear();
        clock_.start();
        last_ = clock_.nsecsElapsed();
        tick_.start();
    }

    // Ends the measurement; `over_ms` counts the gaps longer than that.
    EventLoopGaps stop(double over_ms = 1e300)
    {
        tick_.stop();
        // The time since the last tick is a gap too: a stall at the very end is not lost.
        gaps_.push_back(static_cast<double>(clock_.nsecsElapsed() - last_) / 1e6);
        EventLoopGaps g;
        g.turns = gaps_.size();
        g.over = static_cast<std::size_t>(
            std::count_if(gaps_.begin(), gaps_.end(), [&](double gap) { return gap > over_ms; }));
        std::sort(gaps_.begin(), gaps_.end());
        g.longest_ms = gaps_.back();
        g.p99_ms = gaps_[std::min(gaps_.size() - 1, gaps_.size() * 99 / 100)];
        return g;
    }

private:
    QTimer tick_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    std::vector<double> gaps_;
};

// Runs the event loop until `done` is emitted by `sender` (none: until the time-out) or
// `timeout_ms` has passed, and returns the gaps seen meanwhile.
template<typename Sender, typename Signal>
EventLoopGaps measure_event_loop(Sender *sender, Signal done, int timeout_ms)
{
    EventLoopProbe probe;
    QEventLoop loop;
    if (sender)
        QObject::connect(sender, done, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    probe.start();
    loop.exec();
    return probe.stop();
}
