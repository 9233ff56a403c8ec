#pragma once

#include <QWidget>

namespace casemire::ui {

// The timeline strip under the picture that marks the frames where events were found.
//
// Placeholder: paints the empty strip; markers, the position line and clicks replace this file.
class HotFramesGraph : public QWidget
{
    Q_OBJECT

public:
    explicit HotFramesGraph(QWidget *parent = nullptr);

    // Placeholder: the window empties the graph when another project is opened; there is nothing
    // to empty yet.
    void clear();

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace casemire::ui
