// Events and clip export: the events pane and the hot-frames graph follow the current video;
// selecting an event seeks the player; chosen events are cut out as clips.
//
// Not wired yet: the events pane, the graph and the player are still placeholders.

#include "ui/main_window.h"

namespace casemire::ui {

void MainWindow::_connect_event_signals() {}

} // namespace casemire::ui
