#include "ui/polygon_editor.h"

#include "ui/placeholder_frame.h"

namespace casemire::ui {

PolygonEditor::PolygonEditor(QWidget *parent)
    : QWidget(parent)
{
    build_placeholder_frame(this, tr("Areas of Interest"));
}

} // namespace casemire::ui
