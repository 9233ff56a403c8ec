// Areas of interest: the polygon editor and the player's drawing and vertex editing, stored in
// the selected view (copied to its videos) or the current video.
//
// Not wired yet: the polygon editor and the player are still placeholders.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::_connect_aoi_signals() {}

void MainWindow::start_drawing_area() {}

} // namespace casemire::ui
