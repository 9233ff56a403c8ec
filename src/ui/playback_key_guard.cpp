#include "ui/playback_key_guard.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace casemire::ui {

namespace {

bool is_playback_key(int key)
{
    switch (key) {
    case Qt::Key_Space:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_S:
    case Qt::Key_R:
    case Qt::Key_L:
    case Qt::Key_BracketLeft:
    case Qt::Key_BracketRight:
        return true;
    default:
        return false;
    }
}

bool is_arrow(int key)
{
    return key == Qt::Key_Left || key == Qt::Key_Right;
}

} // namespace

PlaybackKeyGuard::PlaybackKeyGuard(QWidget *window)
    : QObject(window)
    , window_(window)
{
    qApp->installEventFilter(this);
}

PlaybackKeyGuard::~PlaybackKeyGuard()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

bool PlaybackKeyGuard::widget_uses_key(const QWidget *widget, int key)
{
    if (!widget || !is_playback_key(key))
        return false;
    // Text entry takes every printable key and the arrows.
    if (qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget) ||
        qobject_cast<const QPlainTextEdit *>(widget) ||
        qobject_cast<const QAbstractSpinBox *>(widget))
        return true;
    if (const auto *combo = qobject_cast<const QComboBox *>(widget))
        return combo->isEditable() || is_arrow(key) || key == Qt::Key_Space;
    // Lists and trees: arrows move and expand, letters jump to matching rows. Space selects
    // nothing that a click has not selected already, so it stays play and pause.
    if (qobject_cast<const QAbstractItemView *>(widget))
        return is_arrow(key) || key == Qt::Key_S || key == Qt::Key_R || key == Qt::Key_L;
    if (qobject_cast<const QAbstractSlider *>(widget))
        return is_arrow(key);
    if (qobject_cast<const QAbstractButton *>(widget))
        return key == Qt::Key_Space;
    return false;
}

bool PlaybackKeyGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::ShortcutOverride)
        return false;
    const auto *key_event = static_cast<QKeyEvent *>(event);
    const Qt::KeyboardModifiers mods = key_event->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier)
        return false;
    const auto *widget = qobject_cast<const QWidget *>(watched);
    if (!widget || widget->window() != window_)
        return false;
    // In a tree or list the event goes to its viewport's parent; an editor open in a cell is a
    // line edit of its own and answers for itself.
    if (widget_uses_key(widget, key_event->key()))
        event->accept(); // the key goes to the widget, not to the shortcut
    return false;
}

} // namespace casemire::ui
