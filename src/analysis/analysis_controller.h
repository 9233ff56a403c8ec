#pragma once

#include <QObject>

namespace casemire {

// Runs the analysis of one video at a time for the main window.
//
// Placeholder: only the running state exists so far, so that the window can hold off
// auto-saving while a run is under way. The real controller replaces this file.
class AnalysisController : public QObject
{
    Q_OBJECT

public:
    explicit AnalysisController(QObject *parent = nullptr);

    bool is_running() const { return running_; }

    // Placeholder until runs exist: lets tests put the controller into its running state.
    void set_running(bool running) { running_ = running; }

private:
    bool running_ = false;
};

// Runs several videos one after another through a controller of its own.
//
// Placeholder: only the running state exists so far (see AnalysisController).
class AnalysisJobQueue : public QObject
{
    Q_OBJECT

public:
    explicit AnalysisJobQueue(QObject *parent = nullptr);

    bool is_running() const { return running_; }

    // Placeholder until batches exist: lets tests put the queue into its running state.
    void set_running(bool running) { running_ = running; }

private:
    bool running_ = false;
};

} // namespace casemire
