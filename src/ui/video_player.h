#pragma once

#include <QPixmap>
#include <QWidget>

class QLabel;

namespace casemire::ui {

// The picture area of the main window.
//
// Placeholder: shows the logo on the dark backdrop. Decoding, playback, overlays and mouse
// editing replace this file.
class VideoPlayerWidget : public QWidget
{
    Q_OBJECT

public:
    explicit VideoPlayerWidget(QWidget *parent = nullptr);

    // Placeholder: releases the playback engine when the window closes; there is no engine yet.
    void cleanup();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _show_logo();

    QLabel *picture_ = nullptr;
    QPixmap logo_;
};

} // namespace casemire::ui
