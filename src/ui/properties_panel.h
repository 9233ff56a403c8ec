#pragma once

#include <QWidget>

namespace casemire::ui {

// The settings form of the analytic chosen in the analytics pane.
//
// Placeholder: an empty titled frame; the settings form replaces this file.
class PropertiesPanel : public QWidget
{
    Q_OBJECT

public:
    explicit PropertiesPanel(QWidget *parent = nullptr);
};

} // namespace casemire::ui
