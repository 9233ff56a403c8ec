#include "ui/placeholder_frame.h"

#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace casemire::ui {

void build_placeholder_frame(QWidget *pane, const QString &title, const QString &hint)
{
    auto *outer = new QVBoxLayout(pane);
    outer->setContentsMargins(4, 4, 4, 4);
    auto *frame = new QGroupBox(title, pane);
    auto *inner = new QVBoxLayout(frame);
    // Equal stretches above and below centre the hint vertically.
    inner->addStretch(1);
    if (!hint.isEmpty()) {
        auto *label = new QLabel(hint, frame);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setStyleSheet(
            QStringLiteral("color: #888; font-style: italic; font-weight: normal;"));
        inner->addWidget(label);
        inner->addStretch(1);
    }
    // The layouts make the pane own the widgets.
    outer->addWidget(frame);
}

} // namespace casemire::ui
