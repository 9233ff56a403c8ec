#pragma once

#include <QObject>

class QWidget;

namespace casemire::ui {

// The playback keys (Space, arrows, S, R, L, brackets) are window-wide shortcuts without modifiers,
// so as shortcuts they would also fire while the project tree, a list, a text field or a spin box
// has the focus and needs those keys itself (arrows to move through the tree, letters to type).
// Watching the application's shortcut-override events, this hands such a key to the focused
// widget when that widget uses it; elsewhere (the player, a button-less area) the shortcut acts.
class PlaybackKeyGuard : public QObject
{
    Q_OBJECT

public:
    // Guards the shortcuts of `window` (only events of widgets inside it are looked at).
    explicit PlaybackKeyGuard(QWidget *window);
    ~PlaybackKeyGuard() override;

    // True when `widget` uses the plain key `key` itself.
    static bool widget_uses_key(const QWidget *widget, int key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window_;
};

} // namespace casemire::ui
