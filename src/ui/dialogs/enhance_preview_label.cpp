/*
 * Shows a scaled picture that can be zoomed and panned, and lets a rectangle be drawn on it to
 * choose a region of the source image. Mouse positions are in widget pixels, while the stored
 * region is in source pixels, so it stays on the same image content when the view changes.
 * Painting and both coordinate conversions go through visible_rect(), which derives the picture's
 * place from the zoom and pan offset. Draw mode decides whether a left drag marks a region or
 * moves the picture, and a finished region is announced by signal.
 */
#include "ui/dialogs/enhance_preview_label.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace casemire::ui {

InteractivePreviewLabel::InteractivePreviewLabel(QWidget *parent)
    : QLabel(parent)
{
    setMouseTracking(false);
    setCursor(Qt::OpenHandCursor);
}

// Switching mode drops a drag in progress but keeps the stored region. The signal goes out even
// when the mode was already the one asked for.
void InteractivePreviewLabel::set_draw_mode(bool enabled)
{
    draw_mode_ = enabled;
    setCursor(enabled ? Qt::CrossCursor : Qt::OpenHandCursor);
    drawing_ = false;
    panning_ = false;
    emit mode_changed(enabled);
}

// The source size is kept apart from the picture's because the picture may be a scaled copy. The
// old region is dropped without emitting roi_cleared.
void InteractivePreviewLabel::set_image(const QImage &picture, int source_width, int source_height)
{
    picture_ = picture;
    source_size_ = QSize(source_width, source_height);
    stored_rect_.reset();
    drawing_ = false;
    zoom_ = 1.0;
    pan_offset_ = QPoint(0, 0);
    update();
}

void InteractivePreviewLabel::reset_view()
{
    zoom_ = 1.0;
    pan_offset_ = QPoint(0, 0);
    update();
}

void InteractivePreviewLabel::clear_roi()
{
    stored_rect_.reset();
    update();
    emit roi_cleared();
}

QRect InteractivePreviewLabel::visible_rect() const
{
    if (picture_.isNull())
        return {};
    // The zoomed picture is centred, then shifted by the pan. A 300-wide picture at zoom 1.5 in a
    // 400-wide label is 450 wide and starts at x = -25, so it overhangs both sides.
    const int w = static_cast<int>(picture_.width() * zoom_);
    const int h = static_cast<int>(picture_.height() * zoom_);
    const int x = (width() - w) / 2 + pan_offset_.x();
    const int y = (height() - h) / 2 + pan_offset_.y();
    return {x, y, w, h};
}

QPoint InteractivePreviewLabel::display_to_source(QPoint display) const
{
    const QRect visible = visible_rect();
    if (visible.isEmpty() || picture_.isNull())
        return {0, 0};
    // The zoom is taken back from the visible rectangle, whose size was truncated to whole pixels,
    // so the conversion matches what is painted.
    const double zoom_x = static_cast<double>(visible.width()) / picture_.width();
    const double zoom_y = static_cast<double>(visible.height()) / picture_.height();
    const double px = (display.x() - visible.x()) / zoom_x;
    const double py = (display.y() - visible.y()) / zoom_y;
    const int sx = static_cast<int>(px * source_size_.width() / picture_.width());
    const int sy = static_cast<int>(py * source_size_.height() / picture_.height());
    // Points outside the picture land on its nearest edge pixel, so the result is a valid index
    // for a non-empty source.
    return {std::clamp(sx, 0, std::max(source_size_.width() - 1, 0)),
            std::clamp(sy, 0, std::max(source_size_.height() - 1, 0))};
}

QPoint InteractivePreviewLabel::source_to_display(QPoint source) const
{
    const QRect visible = visible_rect();
    if (source_size_.isEmpty())
        return visible.topLeft();
    const int dx =
        static_cast<int>(static_cast<double>(source.x()) * visible.width() / source_size_.width());
    const int dy = static_cast<int>(static_cast<double>(source.y()) * visible.height() /
                                    source_size_.height());
    return visible.topLeft() + QPoint(dx, dy);
}

void InteractivePreviewLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(QStringLiteral("#1a1a1a")));
    if (picture_.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(visible_rect(), picture_);
    painter.setPen(pen_);
    painter.setBrush(fill_);
    if (drawing_) {
        painter.drawRect(QRect(start_point_, current_point_).normalized());
    } else if (stored_rect_) {
        const QPoint a = source_to_display(stored_rect_->topLeft());
        const QPoint b = source_to_display(stored_rect_->topLeft() +
                                           QPoint(stored_rect_->width(), stored_rect_->height()));
        // A QRect built from two points includes both, so the exclusive far corner is moved back
        // by one.
        painter.drawRect(QRect(a, b - QPoint(1, 1)));
    }
}

void InteractivePreviewLabel::wheelEvent(QWheelEvent *event)
{
    // Without zooming in draw mode, the wheel can't shift the picture under a rectangle whose
    // corners are held in widget pixels.
    if (draw_mode_ || picture_.isNull()) {
        event->ignore();
        return;
    }
    const QPoint cursor = event->position().toPoint();
    const QPoint anchor = display_to_source(cursor);
    const double factor = event->angleDelta().y() > 0 ? 1.1 : 0.9;
    zoom_ = std::clamp(zoom_ * factor, MIN_ZOOM, MAX_ZOOM);
    // Keeps the source point under the cursor in place. With label and picture 400 wide and a
    // source of 800, cursor x = 100 is source x = 200; at zoom 1.1 that point falls at 90, so the
    // pan grows by 10.
    pan_offset_ += cursor - source_to_display(anchor);
    update();
    event->accept();
}

void InteractivePreviewLabel::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        if (draw_mode_)
            clear_roi();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    if (!draw_mode_) {
        panning_ = true;
        pan_start_ = pos;
        pan_offset_at_start_ = pan_offset_;
        setCursor(Qt::ClosedHandCursor);
        return;
    }
    if (!visible_rect().contains(pos))
        return;
    drawing_ = true;
    start_point_ = pos;
    current_point_ = pos;
    stored_rect_.reset();
    update();
}

void InteractivePreviewLabel::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (panning_) {
        // Measured from the press position, so rounding or skipped move events don't add up.
        pan_offset_ = pan_offset_at_start_ + (pos - pan_start_);
        update();
    } else if (drawing_) {
        const QRect visible = visible_rect();
        current_point_ = QPoint(std::clamp(pos.x(), visible.left(), visible.right()),
                                std::clamp(pos.y(), visible.top(), visible.bottom()));
        update();
    }
}

void InteractivePreviewLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (panning_) {
        panning_ = false;
        setCursor(Qt::OpenHandCursor);
        return;
    }
    if (!drawing_)
        return;
    drawing_ = false;
    const QPoint a = display_to_source(start_point_);
    const QPoint b = display_to_source(current_point_);
    // The corners are sorted, so a drag works in any direction: (50, 40) to (10, 90) gives a 40 by
    // 50 region at (10, 40).
    const QRect region = QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                               QSize(std::abs(b.x() - a.x()), std::abs(b.y() - a.y())));
    // The minimum applies to source pixels, so the same drag may pass or fail depending on the
    // zoom.
    if (region.width() >= MIN_REGION && region.height() >= MIN_REGION) {
        stored_rect_ = region;
        emit roi_selected(region.x(), region.y(), region.width(), region.height());
    } else {
        stored_rect_.reset();
    }
    update();
}

} // namespace casemire::ui
