#pragma once

#include <QString>

class QWidget;

namespace casemire::ui {

// Fills `pane` with a titled, otherwise empty frame and an optional grey hint. Panes whose real
// content is still to come use it so that the window's layout reads as it will in the end.
void build_placeholder_frame(QWidget *pane, const QString &title, const QString &hint = {});

} // namespace casemire::ui
