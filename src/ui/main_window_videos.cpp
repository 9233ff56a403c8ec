// Videos, views and playback: adding footage, selecting videos and views, the project pane's view
// commands, metadata reported by the player and the Playback menu.
//
// Not wired yet: the project pane is still a placeholder, and the handlers below (the player's
// reports among them) do nothing so far.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::_connect_video_signals() {}

void MainWindow::add_video_files() {}

// Connected in main_window.cpp (_connect_playback_signals); the handling comes with the wiring
// of videos and playback.
void MainWindow::_on_video_ready(const QString &) {}

void MainWindow::_on_frame_count_updated(int) {}

void MainWindow::_on_playback_state_changed(casemire::PlaybackState) {}

void MainWindow::toggle_play_pause() {}

void MainWindow::stop_playback() {}

void MainWindow::step_forward() {}

void MainWindow::step_backward() {}

void MainWindow::set_reverse_mode(bool) {}

void MainWindow::set_loop_mode(bool) {}

void MainWindow::speed_up() {}

void MainWindow::speed_down() {}

} // namespace casemire::ui
