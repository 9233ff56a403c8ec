/*
 * Builds the panel as a titled placeholder frame whose hint asks for an analytic.
 */
#include "ui/properties_panel.h"

#include "ui/placeholder_frame.h"

namespace casemire::ui {

PropertiesPanel::PropertiesPanel(QWidget *parent)
    : QWidget(parent)
{
    build_placeholder_frame(this, tr("Properties"), tr("Select an analytic to configure"));
}

} // namespace casemire::ui
