// Analysis runs: single-video and batch runs through the analysis controller and job queue, and
// the progress shown while they run.
//
// Not wired yet: the controller and queue only report whether they are running so far.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::_connect_analysis_signals() {}

void MainWindow::run_analysis() {}

void MainWindow::stop_analysis() {}

} // namespace casemire::ui
