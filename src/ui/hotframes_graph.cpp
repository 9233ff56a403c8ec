/*
 * Paints a dark, bordered strip with a centred text, the same on each repaint.
 */
#include "ui/hotframes_graph.h"

#include <QPainter>

namespace casemire::ui {

HotFramesGraph::HotFramesGraph(QWidget *parent)
    : QWidget(parent)
{
    setMinimumHeight(40);
    setMaximumHeight(60);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HotFramesGraph::clear() {}

void HotFramesGraph::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(30, 30, 30));
    painter.setPen(QColor(60, 60, 60));
    // A one-pixel outline reaches one pixel beyond its rectangle, so without the adjustment the
    // right and bottom edges would be cut off.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.setPen(QColor(80, 80, 80));
    painter.drawText(rect(), Qt::AlignCenter, tr("No video loaded"));
}

} // namespace casemire::ui
