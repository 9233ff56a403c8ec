#include "ui/date_time_field.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace casemire::ui {

DateTimeField::DateTimeField(const QDateTime &value, QWidget *parent)
    : QDateTimeEdit(value, parent)
{
    setTimeSpec(value.timeSpec());
    setDateTime(value);
}

void DateTimeField::keyPressEvent(QKeyEvent *event)
{
    const QString text = event->text();
    const bool digit = text.size() == 1 && text.front().isDigit();
    if (digit) {
        if (currentSection() != typing_) {
            // The first digit of a section: it replaces what the section holds.
            setSelectedSection(currentSection());
            typing_ = currentSection();
        }
        QDateTimeEdit::keyPressEvent(event);
        moved_on_ = currentSection() != typing_;
        return;
    }
    const bool separator = text.size() == 1 && text.front().isPrint() &&
                           !text.front().isLetterOrNumber() &&
                           !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
    if (separator && moved_on_) {
        // The field moved on when the section filled: the separator typed after it would move it
        // once more, past the section it belongs in front of.
        moved_on_ = false;
        event->accept();
        return;
    }
    typing_ = NoSection;
    moved_on_ = false;
    QDateTimeEdit::keyPressEvent(event);
}

void DateTimeField::mousePressEvent(QMouseEvent *event)
{
    typing_ = NoSection;
    moved_on_ = false;
    QDateTimeEdit::mousePressEvent(event);
}

void DateTimeField::focusOutEvent(QFocusEvent *event)
{
    typing_ = NoSection;
    moved_on_ = false;
    QDateTimeEdit::focusOutEvent(event);
}

} // namespace casemire::ui
