#pragma once

#include <QWidget>

namespace casemire::ui {

// The list of analytics that can be enabled for the selected video or view.
//
// Placeholder: an empty titled frame; the analytics list replaces this file.
class AnalyticsPane : public QWidget
{
    Q_OBJECT

public:
    explicit AnalyticsPane(QWidget *parent = nullptr);
};

} // namespace casemire::ui
