/*
 * Shows a titled frame with the text "No events"; clear has no effect.
 */
#include "ui/events_pane.h"

#include "ui/placeholder_frame.h"

namespace casemire::ui {

EventsPane::EventsPane(QWidget *parent)
    : QWidget(parent)
{
    build_placeholder_frame(this, tr("Events"), tr("No events"));
}

void EventsPane::clear() {}

} // namespace casemire::ui
