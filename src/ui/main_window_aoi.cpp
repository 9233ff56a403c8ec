// Areas of interest: the polygon editor and the player's drawing and vertex editing, stored in
// the selected view (copied to its videos) or the current video.
//
// Not wired yet: the polygon editor and the player report to the handlers below, which do
// nothing so far.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::_connect_aoi_signals() {}

void MainWindow::start_drawing_area() {}

// Connected in main_window.cpp (_connect_playback_signals); the handling comes with the wiring
// of areas of interest.
void MainWindow::_on_drawing_mode_changed(bool) {}

void MainWindow::_on_polygons_changed(const std::vector<casemire::Polygon> &) {}

void MainWindow::_on_editing_mode_changed(bool, const QString &) {}

void MainWindow::_on_polygon_point_added(int, int) {}

void MainWindow::_on_polygon_drawing_finished() {}

void MainWindow::_on_vertex_moved(const QString &, int, int, int) {}

void MainWindow::_on_vertex_deleted(const QString &, int) {}

void MainWindow::_on_vertex_inserted(const QString &, int, int, int) {}

void MainWindow::_on_editing_finished() {}

} // namespace casemire::ui
