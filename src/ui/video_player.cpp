#include "ui/video_player.h"

#include <algorithm>

#include <QLabel>
#include <QVBoxLayout>

#include "utils/resources.h"

namespace casemire::ui {

VideoPlayerWidget::VideoPlayerWidget(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    picture_ = new QLabel(this);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setStyleSheet(QStringLiteral("background-color: #1a1a1a;"));
    picture_->setMinimumSize(320, 240);
    picture_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(picture_);
    logo_.load(QString::fromStdString(get_resource_path("veltrane_logo.png")));
}

void VideoPlayerWidget::cleanup() {}

void VideoPlayerWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _show_logo();
}

void VideoPlayerWidget::_show_logo()
{
    if (logo_.isNull())
        return;
    const QSize bounds(std::min(picture_->width() - 40, 400),
                       std::min(picture_->height() - 40, 300));
    if (bounds.width() <= 0 || bounds.height() <= 0)
        return;
    picture_->setPixmap(logo_.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

} // namespace casemire::ui
