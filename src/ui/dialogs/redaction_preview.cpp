/*
 * Shows one picture scaled to fit the widget, paints the target outlines over it and turns mouse
 * and key input into signals. The scaled pixmap is cached and remade when the picture or the
 * widget size changes, while the boxes stay in source pixels and are mapped at each paint.
 * Painting and mouse handling share one fitted rectangle, so what is clicked matches what is
 * drawn. A left press starts a drag in either mode, and its release decides between a drawn box
 * and a click. The widget changes neither the boxes nor the selection itself: its owner answers
 * the signals and passes new boxes in.
 */
#include "ui/dialogs/redaction_preview.h"

#include <algorithm>

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace casemire::ui {

namespace {

const QColor HIDDEN_COLOUR(255, 204, 0);
const QColor SHOWN_COLOUR(190, 190, 190);
const QColor SELECTED_COLOUR(0, 200, 255);
const QColor LOST_COLOUR(255, 120, 0);
const QColor DRAW_COLOUR(80, 255, 120);

} // namespace

RedactionPreview::RedactionPreview(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    // Qt does not clear the background with this attribute set, so paintEvent must cover the whole
    // widget itself; its first fill does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void RedactionPreview::set_picture(const QImage &picture)
{
    picture_ = picture;
    _rescale();
    update();
}

void RedactionPreview::set_boxes(std::vector<PreviewBox> boxes)
{
    boxes_ = std::move(boxes);
    update();
}

void RedactionPreview::set_outlines_shown(bool shown)
{
    outlines_ = shown;
    update();
}

void RedactionPreview::set_draw_mode(bool on)
{
    draw_mode_ = on;
    // Drops a drag in progress: the release that follows finds no drag and emits nothing.
    dragging_ = false;
    setCursor(on ? Qt::CrossCursor : Qt::ArrowCursor);
    update();
}

QRectF RedactionPreview::picture_rect() const
{
    if (picture_.isNull())
        return {};
    // The largest size with the picture's proportions that fits, then centred. A 1920x1080 picture
    // in an 800x600 widget becomes 800x450 at (0, 75).
    const QSizeF fitted = QSizeF(picture_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return {(width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0, fitted.width(),
            fitted.height()};
}

QPointF RedactionPreview::to_source(QPointF point) const
{
    const QRectF r = picture_rect();
    // An empty rectangle (no picture, or a widget without area) would make the divisions below
    // divide by zero. With 1920x1080 shown at 800x450 from (0, 75), widget point (400, 300) gives
    // source (960, 540). Points outside the picture are not clamped here.
    if (r.isEmpty())
        return {};
    return {(point.x() - r.x()) * picture_.width() / r.width(),
            (point.y() - r.y()) * picture_.height() / r.height()};
}

QPointF RedactionPreview::to_widget(QPointF source) const
{
    const QRectF r = picture_rect();
    if (picture_.isNull())
        return {};
    return {r.x() + source.x() * r.width() / picture_.width(),
            r.y() + source.y() * r.height() / picture_.height()};
}

void RedactionPreview::_rescale()
{
    const QRectF r = picture_rect();
    if (picture_.isNull() || r.isEmpty()) {
        scaled_ = QPixmap();
        return;
    }
    // The rectangle already has the picture's proportions, so the aspect ratio is ignored and the
    // pixmap takes exactly its rounded size. Smooth scaling is slow for large pictures, which is
    // why it is done here and not at each paint.
    scaled_ = QPixmap::fromImage(
        picture_.scaled(r.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void RedactionPreview::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _rescale();
}

void RedactionPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(16, 16, 16));
    if (scaled_.isNull())
        return;
    const QRectF r = picture_rect();
    painter.drawPixmap(r.topLeft(), scaled_);
    painter.setRenderHint(QPainter::Antialiasing);
    if (outlines_) {
        const QFontMetrics metrics(font());
        for (const PreviewBox &b : boxes_) {
            const QRectF on_screen(to_widget(b.region.topLeft()),
                                   to_widget(b.region.bottomRight()));
            // Selected wins over lost, and lost over hidden or shown. The dash pattern still tells
            // hidden from visible, and the label still says lost, when the selection colour covers
            // the rest.
            QColor colour = b.lost ? LOST_COLOUR : (b.hidden ? HIDDEN_COLOUR : SHOWN_COLOUR);
            if (b.selected)
                colour = SELECTED_COLOUR;
            QPen pen(colour, b.selected ? 3.0 : 2.0, b.hidden ? Qt::SolidLine : Qt::DashLine);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(on_screen);
            const QString text = b.lost ? b.label + tr(" (lost: check)") : b.label;
            const QRectF band(on_screen.left(), on_screen.top() - metrics.height() - 2,
                              metrics.horizontalAdvance(text) + 8, metrics.height() + 2);
            painter.fillRect(band, QColor(0, 0, 0, 170));
            painter.setPen(colour);
            painter.drawText(band.adjusted(4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
        }
    }
    if (dragging_) {
        painter.setPen(QPen(DRAW_COLOUR, 2.0, Qt::DashLine));
        painter.setBrush(QColor(80, 255, 120, 40));
        // A drag up or to the left gives a negative width or height; normalising makes it an
        // ordinary rectangle.
        painter.drawRect(QRectF(drag_start_, drag_now_).normalized());
    }
}

void RedactionPreview::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton || picture_.isNull())
        return;
    dragging_ = true;
    drag_start_ = event->position();
    drag_now_ = drag_start_;
}

void RedactionPreview::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging_)
        return;
    drag_now_ = event->position();
    // Outside draw mode the drag can only end as a click, so no repaint is asked for.
    if (draw_mode_)
        update();
}

void RedactionPreview::mouseReleaseEvent(QMouseEvent *event)
{
    if (!dragging_ || event->button() != Qt::LeftButton)
        return;
    dragging_ = false;
    drag_now_ = event->position();
    const QRectF bounds(QPointF(0, 0), QSizeF(picture_.size()));
    // Normalised so that the sides are positive for the size test, and clipped so that a drag past
    // the picture's edge ends at that edge.
    const QRectF source =
        QRectF(to_source(drag_start_), to_source(drag_now_)).normalized().intersected(bounds);
    update();
    // The limit is in source pixels, so it depends on the scale. With 1920 pixels shown across
    // 800, a drag of 1 widget pixel is 2.4 source pixels and counts as a click, while 2 are 4.8
    // and pass.
    if (draw_mode_ && source.width() >= MIN_BOX && source.height() >= MIN_BOX) {
        emit box_drawn(source);
        return;
    }
    // A click: the smallest region under it, so a head is chosen over its person.
    const QPointF at = to_source(event->position());
    QString chosen;
    double smallest = 0.0;
    for (const PreviewBox &b : boxes_) {
        const double area = b.region.width() * b.region.height();
        // An empty id means nothing has been hit yet. A 40x50 head (2000) replaces the 100x300
        // person (30000) around it, whichever comes first in the list; of equal areas the earlier
        // box stays.
        if (b.region.contains(at) && (chosen.isEmpty() || area < smallest)) {
            chosen = b.id;
            smallest = area;
        }
    }
    emit box_clicked(chosen);
}

void RedactionPreview::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        emit step_requested(-1);
        return;
    case Qt::Key_Right:
        emit step_requested(1);
        return;
    case Qt::Key_PageUp:
        emit step_requested(-10);
        return;
    case Qt::Key_PageDown:
        emit step_requested(10);
        return;
    case Qt::Key_Home:
        emit end_requested(false);
        return;
    case Qt::Key_End:
        emit end_requested(true);
        return;
    case Qt::Key_Escape:
        // Escape first leaves draw mode. Pressed again it goes to the base class, which ignores
        // it, so the parent gets the key.
        if (draw_mode_) {
            set_draw_mode(false);
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

} // namespace casemire::ui
