#pragma once

#include <QWidget>

namespace casemire::ui {

// The list of areas of interest of the selected video or view.
//
// Placeholder: an empty titled frame; the area list and its editing replace this file.
class PolygonEditor : public QWidget
{
    Q_OBJECT

public:
    explicit PolygonEditor(QWidget *parent = nullptr);
};

} // namespace casemire::ui
