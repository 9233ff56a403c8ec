// Analytics settings: the analytics pane and the properties panel, applied to the selected view
// (copied to its videos) or the selected videos.
//
// Not wired yet: both panes are still placeholders.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::_connect_analytics_signals() {}

} // namespace casemire::ui
