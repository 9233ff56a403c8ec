/*
 * Shows a placeholder frame titled "Analytics" in place of any real content.
 */
#include "ui/analytics_pane.h"

#include "ui/placeholder_frame.h"

namespace casemire::ui {

AnalyticsPane::AnalyticsPane(QWidget *parent)
    : QWidget(parent)
{
    build_placeholder_frame(this, tr("Analytics"));
}

} // namespace casemire::ui
