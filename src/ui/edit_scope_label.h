#pragma once

#include <QLabel>

namespace casemire::ui {

// The line above an editing pane that says whose settings it edits: a view's (reaching all its
// videos) or one video's own. Hidden while empty.
inline QLabel *make_scope_label(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("edit_scope"));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-size: 10px; padding: 2px 4px;"));
    label->setVisible(false);
    return label;
}

} // namespace casemire::ui
