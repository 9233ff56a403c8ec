#pragma once

#include <cstdint>
#include <optional>

#include <QObject>
#include <QPointer>

class QAction;
class QMenu;

namespace casemire::ui {

class MainWindow;
class RedactionDialog;

// Tools > "Redact..." for the main window: opens the redaction dialog on the video in the player
// (with the plan the case keeps for it, else from the picture shown for ten seconds), records
// each copy written in the case log, and keeps the plan in the case when the dialog closes.
class RedactionTool : public QObject
{
    Q_OBJECT

public:
    // Seconds a first redaction of a video covers from the picture shown.
    static constexpr double DEFAULT_RANGE_SECONDS = 10.0;

    RedactionTool(MainWindow *window, QMenu *menu);

    void redact();
    // Sets up a redaction dialog of this window: the detector held back while an analysis runs
    // (the detector library's state is the process's: one look at a time, never during a run).
    void prepare(RedactionDialog &dialog) const;
    QAction *action() const { return action_; }
    // The dialog while it is open.
    RedactionDialog *dialog() const;

private:
    MainWindow *window_;
    QAction *action_ = nullptr;
    QPointer<RedactionDialog> dialog_;
};

} // namespace casemire::ui
