#pragma once

#include <vector>

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

namespace casemire::ui {

// One target's region as the redaction preview outlines it.
struct PreviewBox
{
    QString id;
    QString label;
    // Source pixels.
    QRectF region;
    // Hidden in the copy (an outline in full), or left visible (dashed).
    bool hidden = true;
    bool selected = false;
    // The tracker lost the object here: worth a look.
    bool lost = false;
};

// The redaction dialog's picture: one source picture fitted into the widget, the targets'
// regions outlined over it with their names, a rectangle drawn with the left button in draw mode
// (reported in source pixels), a click on a region to choose its target, and the keys that step
// through the pictures (Left and Right one picture, Page Up and Page Down ten, Home and End to
// the ends of the range).
class RedactionPreview : public QWidget
{
    Q_OBJECT

public:
    // Least side, in source pixels, of a drawn box: smaller drags are clicks.
    static constexpr int MIN_BOX = 4;

    explicit RedactionPreview(QWidget *parent = nullptr);

    // The picture at source resolution.
    void set_picture(const QImage &picture);
    void set_boxes(std::vector<PreviewBox> boxes);
    void set_outlines_shown(bool shown);
    void set_draw_mode(bool on);
    bool is_draw_mode() const { return draw_mode_; }
    const std::vector<PreviewBox> &boxes() const { return boxes_; }
    QSize source_size() const { return picture_.size(); }

    // Where the picture lies in the widget, and the mapping between widget points and source
    // pixels (public for the dialog's tests, which drive the mouse).
    QRectF picture_rect() const;
    QPointF to_source(QPointF point) const;
    QPointF to_widget(QPointF source) const;

    QSize sizeHint() const override { return {800, 450}; }
    QSize minimumSizeHint() const override { return {320, 180}; }

signals:
    void box_drawn(QRectF source_box);
    // Empty when the click hit no region.
    void box_clicked(QString id);
    void step_requested(int pictures);
    void end_requested(bool last);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void _rescale();

    QImage picture_;
    QPixmap scaled_;
    std::vector<PreviewBox> boxes_;
    bool outlines_ = true;
    bool draw_mode_ = false;
    bool dragging_ = false;
    QPointF drag_start_;
    QPointF drag_now_;
};

} // namespace casemire::ui
