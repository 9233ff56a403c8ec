// Videos, views and playback: adding footage, selecting videos and views, the project pane's view
// commands, metadata reported by the player and the Playback menu.
//
// Not wired yet: the project pane, player and playback controls are still placeholders, so the
// handlers below do nothing until those panes exist.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::_connect_video_signals() {}

void MainWindow::add_video_files() {}

void MainWindow::toggle_play_pause() {}

void MainWindow::stop_playback() {}

void MainWindow::step_forward() {}

void MainWindow::step_backward() {}

void MainWindow::set_reverse_mode(bool) {}

void MainWindow::set_loop_mode(bool) {}

void MainWindow::speed_up() {}

void MainWindow::speed_down() {}

} // namespace casemire::ui
