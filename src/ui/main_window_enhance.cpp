// Image enhancement of the current frame.
//
// Not wired yet: the enhancement dialog does not exist so far.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::enhance_image() {}

} // namespace casemire::ui
