// Recorder import: runs the import dialog and files each recording under its camera's view.
//
// Not wired yet: the import dialog does not exist so far.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::import_from_nvr() {}

} // namespace casemire::ui
