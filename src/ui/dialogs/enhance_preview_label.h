#pragma once

#include <optional>

#include <QBrush>
#include <QImage>
#include <QLabel>
#include <QPen>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace casemire::ui {

// The enhancement dialog's preview: a picture that zooms (wheel) and pans (left drag) in
// navigate mode, and in draw mode takes a rectangle drawn with the left button, reported in the
// pixels of the image the picture was made from.
class InteractivePreviewLabel : public QLabel
{
    Q_OBJECT

public:
    static constexpr double MIN_ZOOM = 0.1;
    static constexpr double MAX_ZOOM = 10.0;
    static constexpr int MIN_REGION = 10;

    explicit InteractivePreviewLabel(QWidget *parent = nullptr);

    void set_draw_mode(bool enabled);
    bool is_draw_mode() const { return draw_mode_; }
    // `picture` is already scaled to the label; `source_width` x `source_height` is the image it
    // shows. Clears the stored rectangle and resets zoom and pan.
    void set_image(const QImage &picture, int source_width, int source_height);
    void reset_view();
    void clear_roi();

    double zoom() const { return zoom_; }
    QPoint pan_offset() const { return pan_offset_; }
    // Stored rectangle in source pixels.
    std::optional<QRect> stored_rect() const { return stored_rect_; }
    QSize source_size() const { return source_size_; }
    bool has_picture() const { return !picture_.isNull(); }

    // Geometry, public for the dialog's tests: the picture's rectangle on the label, and the
    // mapping between label points and source pixels.
    QRect visible_rect() const;
    QPoint display_to_source(QPoint display) const;
    QPoint source_to_display(QPoint source) const;

signals:
    void roi_selected(int x, int y, int width, int height);
    void roi_cleared();
    void mode_changed(bool draw_mode);

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool draw_mode_ = false;
    QImage picture_;
    QSize source_size_;
    double zoom_ = 1.0;
    QPoint pan_offset_{0, 0};
    bool panning_ = false;
    QPoint pan_start_;
    QPoint pan_offset_at_start_{0, 0};
    bool drawing_ = false;
    QPoint start_point_;
    QPoint current_point_;
    std::optional<QRect> stored_rect_;
    QPen pen_{QColor(0, 255, 0), 2, Qt::SolidLine};
    QBrush fill_{QColor(0, 255, 0, 30)};
};

} // namespace casemire::ui
