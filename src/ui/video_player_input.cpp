// The player's mouse, wheel and keyboard handling: drawing a new area of interest point by
// point, editing the vertices of an existing one, rubber-band selection of a region, and zoom
// and pan. Gestures are reported as signals in video pixels; the window and the polygon editor
// apply them and hand the polygons back. The one exception is the live preview of a dragged
// vertex, written straight into the shared EditablePolygon.

#include <algorithm>
#include <cmath>

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QWheelEvent>

#include "ui/video_player.h"

namespace casemire::ui {

namespace {

// Events give positions relative to the player, while the mapping to video pixels works in the
// picture label's coordinates, so every mouse and wheel handler converts here first.
QPoint to_display(const QLabel *picture, const QWidget *player, const QPointF &widget_pos)
{
    return picture->mapFrom(player, widget_pos.toPoint());
}

} // namespace

// ---- Modes ----------------------------------------------------------------------------------

void VideoPlayerWidget::set_drawing_mode(bool enabled)
{
    drawing_mode_ = enabled;
    // Two points enclose no area, so a shorter drawing is dropped without a signal. Switching the
    // mode off with three or more points completes the polygon just as a right click does.
    if (!enabled && current_polygon_.size() >= 3) {
        const QPolygon completed = current_polygon_;
        polygons_.push_back(completed);
        emit polygon_completed(completed);
    }
    // Points of an earlier, unfinished drawing never carry over into a new one.
    current_polygon_.clear();
    _update_cursor();
    _redraw();
}

void VideoPlayerWidget::set_editing_mode(bool enabled, const QString &polygon_id)
{
    // This must run before the id changes: the restore looks the polygon up through
    // editing_polygon_id_, so a later call would miss it or write the old point into another
    // polygon.
    _end_vertex_drag(false);
    editing_mode_ = enabled;
    if (enabled)
        editing_polygon_id_ = polygon_id;
    else
        editing_polygon_id_.reset();
    _update_cursor();
    _redraw();
}

// With moved false the vertex goes back to where the press found it; with true the previewed
// position stays. Either way the drag fields are cleared together, so a second call does nothing.
void VideoPlayerWidget::_end_vertex_drag(bool moved)
{
    if (!moved && dragged_vertex_ && drag_origin_) {
        if (const EditablePolygonPtr polygon = _editing_polygon();
            polygon && *dragged_vertex_ < static_cast<int>(polygon->points.size()))
            polygon->points[*dragged_vertex_] = *drag_origin_;
    }
    dragged_vertex_.reset();
    drag_start_.reset();
    drag_origin_.reset();
}

void VideoPlayerWidget::set_roi_selection_mode(bool enabled)
{
    roi_selection_mode_ = enabled;
    roi_start_.reset();
    roi_current_.reset();
    // Entering the mode discards the previous region, but leaving it keeps roi_rect_, so a
    // completed selection outlives the mode.
    if (enabled)
        roi_rect_.reset();
    _update_cursor();
    _redraw();
}

void VideoPlayerWidget::clear_roi_selection()
{
    roi_start_.reset();
    roi_current_.reset();
    roi_rect_.reset();
    _redraw();
}

void VideoPlayerWidget::set_roi_rect(int x, int y, int width, int height)
{
    // Stored as given: MIN_ROI_SIZE applies to mouse selections only, and no signal is emitted.
    roi_rect_ = QRect(x, y, width, height);
    _redraw();
}

void VideoPlayerWidget::reset_zoom()
{
    zoom_level_ = 1.0;
    pan_offset_ = QPoint(0, 0);
    // A pan in progress ends too; otherwise the next mouse move would bring back an offset
    // computed from the old start.
    panning_ = false;
    pan_start_pos_.reset();
    _update_cursor();
    _redraw();
}

void VideoPlayerWidget::set_zoom(double zoom, const QPoint &pan)
{
    // std::clamp would let NaN through, since every comparison with it is false, so non-finite
    // values leave the view unchanged.
    if (!std::isfinite(zoom))
        return;
    zoom_level_ = std::clamp(zoom, MIN_ZOOM, MAX_ZOOM);
    pan_offset_ = zoom_level_ <= 1.0 ? QPoint(0, 0) : pan;
    _update_cursor();
    _redraw();
}

void VideoPlayerWidget::_cancel_roi()
{
    // Shared by right click and Escape. The region is gone before the signal goes out, and
    // roi_selection_mode_ stays on until set_roi_selection_mode is called.
    roi_start_.reset();
    roi_current_.reset();
    roi_rect_.reset();
    emit roi_selection_cancelled();
    _redraw();
}

void VideoPlayerWidget::_update_cursor()
{
    if (panning_)
        setCursor(Qt::ClosedHandCursor);
    else if (drawing_mode_ || editing_mode_ || roi_selection_mode_)
        setCursor(Qt::CrossCursor);
    else
        setCursor(zoom_level_ > 1.0 ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

// ---- Hit tests ------------------------------------------------------------------------------

int VideoPlayerWidget::vertex_hit_radius() const
{
    // Scales with the shorter side so that handles stay easy to hit on large videos: 1920x1080
    // gives 1080 / 50 = 21, while 640x360 gives 7 and is raised to 10.
    return std::max(10, std::min(video_width_, video_height_) / 50);
}

int VideoPlayerWidget::edge_hit_radius() const
{
    return std::max(8, std::min(video_width_, video_height_) / 60);
}

EditablePolygonPtr VideoPlayerWidget::_editing_polygon() const
{
    if (!editing_polygon_id_)
        return nullptr;
    const std::string id = editing_polygon_id_->toStdString();
    for (const EditablePolygonPtr &polygon : editable_polygons_)
        if (polygon->id == id)
            return polygon;
    return nullptr;
}

// Vertices are stored as fractions of the frame and scaled to pixels here. The hit area is a
// square, so at 1920x1080 a click at (980, 560) hits a vertex at (0.5, 0.5), that is (960, 540),
// with a radius of 21. Where squares overlap, the lowest index wins.
std::optional<int> VideoPlayerWidget::_hit_vertex(const QPoint &video_pos) const
{
    const EditablePolygonPtr polygon = _editing_polygon();
    if (!polygon)
        return std::nullopt;
    const QSize frame = _frame_size();
    const double radius = vertex_hit_radius();
    for (int i = 0; i < static_cast<int>(polygon->points.size()); ++i) {
        const double vx = polygon->points[i][0] * frame.width();
        const double vy = polygon->points[i][1] * frame.height();
        if (std::abs(video_pos.x() - vx) <= radius && std::abs(video_pos.y() - vy) <= radius)
            return i;
    }
    return std::nullopt;
}

// Measures the distance from the click to each side as a segment. Index i means the side from
// point i to the next one, and the last side wraps round to point 0.
std::optional<int> VideoPlayerWidget::_hit_edge(const QPoint &video_pos) const
{
    const EditablePolygonPtr polygon = _editing_polygon();
    if (!polygon || polygon->points.size() < 2)
        return std::nullopt;
    const QSize frame = _frame_size();
    const double radius = edge_hit_radius();
    const double px = video_pos.x();
    const double py = video_pos.y();
    const int count = static_cast<int>(polygon->points.size());
    for (int i = 0; i < count; ++i) {
        const auto &a = polygon->points[i];
        const auto &b = polygon->points[(i + 1) % count];
        const double ax = a[0] * frame.width();
        const double ay = a[1] * frame.height();
        const double dx = b[0] * frame.width() - ax;
        const double dy = b[1] * frame.height() - ay;
        const double length_sq = dx * dx + dy * dy;
        double cx = ax;
        double cy = ay;
        // Two neighbouring points at the same place give a zero length; the division is skipped
        // and the distance is taken to that point.
        if (length_sq > 0) {
            // t is how far along the side the nearest point lies, clamped so it cannot pass either
            // end. For a side from (100, 100) to (300, 100) and a click at (150, 110), t is 50 *
            // 200 / 40000 = 0.25, the nearest point is (150, 100) and the distance 10.
            const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / length_sq, 0.0, 1.0);
            cx = ax + t * dx;
            cy = ay + t * dy;
        }
        if (std::hypot(px - cx, py - cy) <= radius)
            return i;
    }
    return std::nullopt;
}

QRect VideoPlayerWidget::_roi_from(const QPoint &a, const QPoint &b) const
{
    // Taking minimum and difference makes the drag direction irrelevant. Sides are plain
    // differences: dragging x from 110 to 100 gives left 100 and width 10.
    return {std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()),
            std::abs(a.y() - b.y())};
}

// ---- Mouse ----------------------------------------------------------------------------------

void VideoPlayerWidget::mousePressEvent(QMouseEvent *event)
{
    const QPoint display_pos = to_display(picture_, this, event->position());
    const std::optional<QPoint> video = map_to_video(display_pos);
    const Qt::MouseButton button = event->button();
    event->accept();

    // If several modes are on, region selection comes before editing and editing before drawing. A
    // press outside the picture has no video position and falls through all three.
    if (roi_selection_mode_ && video) {
        if (button == Qt::LeftButton) {
            roi_start_ = *video;
            roi_current_ = *video;
            roi_rect_.reset();
            emit roi_selection_started();
            _redraw();
        } else if (button == Qt::RightButton) {
            _cancel_roi();
        }
        return;
    }
    if (editing_mode_ && video) {
        const std::optional<int> vertex = _hit_vertex(*video);
        if (!vertex)
            return;
        if (button == Qt::LeftButton) {
            dragged_vertex_ = vertex;
            drag_start_ = *video;
            drag_origin_.reset();
            // The origin is saved before any move overwrites the shared point, since
            // _end_vertex_drag needs it to undo an abandoned drag.
            if (const EditablePolygonPtr polygon = _editing_polygon();
                polygon && *vertex >= 0 && *vertex < static_cast<int>(polygon->points.size()))
                drag_origin_ = polygon->points[*vertex];
            _redraw();
        } else if (button == Qt::RightButton && editing_polygon_id_) {
            // Only the request is sent; the polygon's points are not touched here.
            emit vertex_deleted(*editing_polygon_id_, *vertex);
            _redraw();
        }
        return;
    }
    if (drawing_mode_ && video) {
        if (button == Qt::LeftButton) {
            current_polygon_.append(*video);
            emit polygon_point_added(video->x(), video->y());
            _redraw();
        } else if (button == Qt::RightButton) {
            if (current_polygon_.size() >= 3) {
                const QPolygon completed = current_polygon_;
                polygons_.push_back(completed);
                emit polygon_completed(completed);
            }
            // Cleared before the signal, so a handler that calls set_drawing_mode(false) finds no
            // points and cannot complete the same polygon twice.
            current_polygon_.clear();
            emit polygon_drawing_finished();
            _redraw();
        }
        return;
    }
    // The modes are tested again because a press off the picture gets here with a mode still on.
    // At zoom 1.0 the whole picture is visible and there is nothing to pan.
    if (!drawing_mode_ && !editing_mode_ && !roi_selection_mode_ && button == Qt::LeftButton &&
        zoom_level_ > 1.0) {
        panning_ = true;
        pan_start_pos_ = display_pos;
        pan_start_offset_ = pan_offset_;
        _update_cursor();
    }
}

void VideoPlayerWidget::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint display_pos = to_display(picture_, this, event->position());
    event->accept();

    if (roi_selection_mode_ && roi_start_) {
        // Outside the picture the band keeps its last corner inside it.
        if (const std::optional<QPoint> video = map_to_video(display_pos)) {
            roi_current_ = *video;
            const QRect r = _roi_from(*roi_start_, *roi_current_);
            emit roi_selection_changed(r.x(), r.y(), r.width(), r.height());
            _redraw();
        }
        return;
    }
    if (editing_mode_ && dragged_vertex_) {
        const std::optional<QPoint> video = map_to_video(display_pos);
        const EditablePolygonPtr polygon = _editing_polygon();
        const QSize frame = _frame_size();
        // The polygon list may be replaced during a drag, so the index is checked on each move,
        // and an empty frame would mean dividing by zero. Positions go back to fractions: x 480 in
        // a 1920-wide frame is stored as 0.25.
        if (video && polygon && frame.width() > 0 && frame.height() > 0 && *dragged_vertex_ >= 0 &&
            *dragged_vertex_ < static_cast<int>(polygon->points.size())) {
            // Preview only: the drop reports the authoritative position.
            polygon->points[*dragged_vertex_] = {static_cast<double>(video->x()) / frame.width(),
                                                 static_cast<double>(video->y()) / frame.height()};
            _redraw();
        }
        return;
    }
    if (panning_ && pan_start_pos_) {
        // Computed from the start of the drag rather than added move by move. With a pan of (10,
        // 0) at the press, going from (200, 100) to (230, 90) gives (40, -10).
        pan_offset_ = pan_start_offset_ + (display_pos - *pan_start_pos_);
        _redraw();
        return;
    }
    if (!drawing_mode_ && !editing_mode_ && !roi_selection_mode_)
        _update_cursor();
}

void VideoPlayerWidget::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint display_pos = to_display(picture_, this, event->position());
    const Qt::MouseButton button = event->button();
    event->accept();

    if (roi_selection_mode_ && roi_start_) {
        // Releasing another button leaves the selection running.
        if (button != Qt::LeftButton)
            return;
        // A release off the picture or a region that is too small ends the selection without a
        // completion signal, and no region remains because the press cleared the old one.
        if (const std::optional<QPoint> video = map_to_video(display_pos)) {
            const QRect r = _roi_from(*roi_start_, *video);
            if (r.width() >= MIN_ROI_SIZE && r.height() >= MIN_ROI_SIZE) {
                roi_rect_ = r;
                emit roi_selection_completed(r.x(), r.y(), r.width(), r.height());
            }
        }
        roi_start_.reset();
        roi_current_.reset();
        _redraw();
        return;
    }
    if (editing_mode_ && dragged_vertex_) {
        const int index = *dragged_vertex_;
        const std::optional<QString> id = editing_polygon_id_;
        const std::optional<QPoint> video =
            button == Qt::LeftButton && id ? map_to_video(display_pos) : std::nullopt;
        // The drag is settled before the signal: a handler that switches editing off calls
        // _end_vertex_drag(false), which would otherwise put the dropped vertex back. Index and id
        // were copied above for the same reason.
        _end_vertex_drag(video.has_value());
        if (video)
            emit vertex_moved(*id, index, video->x(), video->y());
        _redraw();
        return;
    }
    if (panning_ && button == Qt::LeftButton) {
        panning_ = false;
        pan_start_pos_.reset();
        _update_cursor();
    }
}

void VideoPlayerWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Not passed on as a press: the second click of a double-click is this event alone.
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    if (!editing_mode_) {
        if (!drawing_mode_ && !roi_selection_mode_ && zoom_level_ != 1.0)
            reset_zoom();
        return;
    }
    const std::optional<QPoint> video = map_to_video(to_display(picture_, this, event->position()));
    // A double-click on an existing vertex neither inserts a point nor ends editing.
    if (!video || _hit_vertex(*video) || !editing_polygon_id_)
        return;
    if (const std::optional<int> edge = _hit_edge(*video)) {
        // The new point belongs between vertex edge and the one after it; the receiver does the
        // insertion.
        emit vertex_inserted(*editing_polygon_id_, *edge, video->x(), video->y());
        _redraw();
    } else {
        emit editing_finished();
    }
}

void VideoPlayerWidget::wheelEvent(QWheelEvent *event)
{
    // The view stays fixed while a mode is on, and ignoring the event offers it to the parent
    // widget.
    if (drawing_mode_ || editing_mode_ || roi_selection_mode_) {
        event->ignore();
        return;
    }
    event->accept();
    const double old_zoom = zoom_level_;
    const double new_zoom = event->angleDelta().y() > 0 ? std::min(old_zoom * ZOOM_STEP, MAX_ZOOM)
                                                        : std::max(old_zoom / ZOOM_STEP, MIN_ZOOM);
    // At either limit the zoom no longer changes, so the pan is left alone and nothing is redrawn.
    if (std::abs(new_zoom - old_zoom) < 0.001)
        return;

    if (!frame_picture_.isNull()) {
        // Keep the picture point under the cursor where it is.
        const QSize display = _display_size();
        const QSize base = frame_picture_.size().scaled(display, Qt::KeepAspectRatio);
        const QPointF cursor = to_display(picture_, this, event->position());
        const QPointF shown(display.width(), display.height());
        const QPointF base_size(base.width(), base.height());
        const QPointF old_size = base_size * old_zoom;
        // The picture is centred in the display and then shifted by the pan; the new pan below is
        // found by solving this same relation.
        const QPointF old_top_left = (shown - old_size) / 2.0 + QPointF(pan_offset_);
        // Gives the cursor's place in the picture as a fraction. Over the backdrop it is held to
        // the nearest edge, and an empty extent counts as the middle.
        const auto relative = [](double offset, double extent) {
            return extent > 0 ? std::clamp(offset / extent, 0.0, 1.0) : 0.5;
        };
        const double rx = relative(cursor.x() - old_top_left.x(), old_size.x());
        const double ry = relative(cursor.y() - old_top_left.y(), old_size.y());
        const QPointF new_size = base_size * new_zoom;
        const QPointF new_top_left(cursor.x() - rx * new_size.x(), cursor.y() - ry * new_size.y());
        // For an 800x600 display filled by the picture, zoom 1.0 and the cursor at (200, 300), the
        // fractions are 0.25 and 0.5. At zoom 1.1 the size is 880x660, the top left (-20, -30) and
        // the centred position (-40, -30), so the pan becomes about (20, 0).
        const QPointF pan = new_top_left - (shown - new_size) / 2.0;
        pan_offset_ = QPoint(static_cast<int>(pan.x()), static_cast<int>(pan.y()));
    }

    zoom_level_ = new_zoom;
    if (zoom_level_ <= 1.0) {
        zoom_level_ = 1.0;
        pan_offset_ = QPoint(0, 0);
    }
    _update_cursor();
    _redraw();
}

// ---- Keys -----------------------------------------------------------------------------------

void VideoPlayerWidget::keyPressEvent(QKeyEvent *event)
{
    const bool no_mode = !drawing_mode_ && !editing_mode_ && !roi_selection_mode_;
    switch (event->key()) {
    case Qt::Key_Escape:
        if (roi_selection_mode_) {
            _cancel_roi();
        } else if (editing_mode_) {
            emit editing_finished();
        } else if (drawing_mode_) {
            // Escape discards even a drawing with enough points. Clearing first keeps a handler
            // that leaves drawing mode from completing it.
            current_polygon_.clear();
            emit polygon_drawing_finished();
            _redraw();
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (editing_mode_)
            emit editing_finished();
        break;
    case Qt::Key_Home:
        if (no_mode)
            reset_zoom();
        break;
    case Qt::Key_0:
        if (no_mode && (event->modifiers() & Qt::ControlModifier))
            reset_zoom();
        break;
    default:
        break;
    }
    // The base handler ignores ordinary keys, so they travel on to the parent even when acted on
    // above.
    QWidget::keyPressEvent(event);
}

} // namespace casemire::ui
