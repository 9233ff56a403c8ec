#pragma once

#include <QDateTimeEdit>

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;

namespace casemire::ui {

// A date-and-time field that takes typed digits. A plain QDateTimeEdit inserts a typed digit at
// the cursor, so after a click into a section that already holds its full width ("2027", "10")
// every digit is refused and only the arrows change it. Here the first digit typed into a section
// replaces it, the next ones continue it, and a separator typed right after a section filled up
// (the field has moved on by itself) is passed over, so "2026-12-14 09:30:00" typed whole lands
// where it reads.
class DateTimeField : public QDateTimeEdit
{
    Q_OBJECT

public:
    explicit DateTimeField(const QDateTime &value, QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // The section digits are being typed into; none after a click, a move or another key.
    Section typing_ = NoSection;
    // The last digit filled its section and the field moved to the next one.
    bool moved_on_ = false;
};

} // namespace casemire::ui
