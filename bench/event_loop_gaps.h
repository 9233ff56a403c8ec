#pragma once

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

// Turns of the interface thread's event loop, seen by a 1 ms timer: the gap between two ticks is
// how long the thread was held by something else (the timer's own period included).
struct EventLoopGaps
{
    double longest_ms = 0;
    // Processor time the interface thread itself used during the longest gap: near the gap, its
    // own work held it; far below, the scheduler gave the core to other threads meanwhile.
    double longest_cpu_ms = 0;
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
            const double cpu = thread_cpu_ms();
            _note(static_cast<double>(now - last_) / 1e6, cpu - last_cpu_);
            last_ = now;
            last_cpu_ = cpu;
        });
    }

    void start()
    {
        gaps_.clear();
        longest_ = {};
        clock_.start();
        last_ = clock_.nsecsElapsed();
        last_cpu_ = thread_cpu_ms();
        tick_.start();
    }

    // Ends the measurement; `over_ms` counts the gaps longer than that.
    EventLoopGaps stop(double over_ms = 1e300)
    {
        tick_.stop();
        // The time since the last tick is a gap too: a stall at the very end is not lost.
        _note(static_cast<double>(clock_.nsecsElapsed() - last_) / 1e6,
              thread_cpu_ms() - last_cpu_);
        EventLoopGaps g;
        g.longest_cpu_ms = longest_.second;
        g.turns = gaps_.size();
        g.over = static_cast<std::size_t>(
            std::count_if(gaps_.begin(), gaps_.end(), [&](double gap) { return gap > over_ms; }));
        std::sort(gaps_.begin(), gaps_.end());
        g.longest_ms = gaps_.back();
        g.p99_ms = gaps_[std::min(gaps_.size() - 1, gaps_.size() * 99 / 100)];
        return g;
    }

private:
    static double thread_cpu_ms()
    {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }

    void _note(double gap_ms, double cpu_ms)
    {
        gaps_.push_back(gap_ms);
        if (gap_ms > longest_.first)
            longest_ = {gap_ms, cpu_ms};
    }

    QTimer tick_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    double last_cpu_ = 0;
    std::pair<double, double> longest_{0, 0};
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
