#pragma once

#include <QWidget>

namespace casemire::ui {

// The list of events found in the current video.
//
// Placeholder: an empty titled frame; the event list, its filters and clip export replace this
// file.
class EventsPane : public QWidget
{
    Q_OBJECT

public:
    explicit EventsPane(QWidget *parent = nullptr);

    // Placeholder: the window empties the list when another project is opened; there is nothing
    // to empty yet.
    void clear();
};

} // namespace casemire::ui
