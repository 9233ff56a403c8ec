#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QStyle>
#include <QWidget>

#include "playback/sync_player.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;

namespace casemire::ui {

// One camera's tile of the synchronised review: its picture (never scaled into a blend), its
// name, the picture's own frame number and file time, and the corrected wall-clock time with the
// source of the correction; "No footage" when the camera has none at the instant.
class SyncTileView : public QWidget
{
    Q_OBJECT

public:
    SyncTileView(int tile, QString camera_name, QWidget *parent = nullptr);

    void show_frame(const TileFrame &frame, const SyncSegment *segment, const std::string &zone);
    void set_selected(bool selected);
    bool is_selected() const { return selected_; }

    int tile() const { return tile_; }
    const QString &camera_name() const { return name_; }
    // What the tile shows, for tests and the window.
    const std::optional<TilePicture> &picture() const { return picture_; }
    const QImage &image() const { return image_; }
    QString caption() const;
    QSize sizeHint() const override { return {320, 200}; }

signals:
    void clicked(int tile);
    void double_clicked(int tile);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    int tile_;
    QString name_;
    QImage image_;
    std::optional<TilePicture> picture_;
    QString frame_line_;
    QString clock_line_;
    bool selected_ = false;
};

// Two to nine cameras on one wall clock with one transport: play forward and backwards at the
// usual speeds, step one picture of any camera, a position slider over the wall-clock range.
// Selecting a tile and "Open in Main Player" (or a double click) asks for that camera's picture
// in the main player, with its overlays; "Export Mosaic..." asks for a mosaic clip.
class SyncReviewWindow : public QWidget
{
    Q_OBJECT

public:
    explicit SyncReviewWindow(QWidget *parent = nullptr);
    ~SyncReviewWindow() override;

    // Shows `timeline` at `instant` (its first instant when absent); times are shown in `zone`.
    void open(SyncTimelinePtr timeline, std::optional<double> instant, const std::string &zone);

    SyncPlayer *player() const { return player_; }
    const std::vector<SyncTileView *> &tiles() const { return tiles_; }
    int selected_tile() const { return selected_; }
    const std::string &zone() const { return zone_; }

    QPushButton *play_button() const { return play_; }
    QPushButton *step_forward_button() const { return step_forward_; }
    QPushButton *step_backward_button() const { return step_backward_; }
    QPushButton *reverse_button() const { return reverse_; }
    QPushButton *main_player_button() const { return main_player_; }
    QPushButton *export_button() const { return export_; }
    QComboBox *speed_choice() const { return speed_; }
    QSlider *position_slider() const { return slider_; }
    QLabel *instant_label() const { return instant_label_; }

    void select_tile(int tile);

signals:
    // The selected camera's picture, to be shown in the main player.
    void main_player_requested(const std::string &video_id, int frame);
    // A mosaic of the cameras shown, from the current instant on.
    void mosaic_requested(double from_instant);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QIcon _icon(QStyle::StandardPixmap which) const;
    void _apply_icons();
    void _on_tile_frame(const TileFrame &frame);
    void _on_instant(double instant);
    void _request_main_player();
    void _update_play_button();

    SyncPlayer *player_ = nullptr;
    SyncTimelinePtr timeline_;
    std::string zone_;
    QGridLayout *grid_ = nullptr;
    std::vector<SyncTileView *> tiles_;
    int selected_ = -1;
    QPushButton *step_backward_ = nullptr;
    QPushButton *reverse_ = nullptr;
    QPushButton *play_ = nullptr;
    QPushButton *step_forward_ = nullptr;
    QComboBox *speed_ = nullptr;
    QSlider *slider_ = nullptr;
    QLabel *instant_label_ = nullptr;
    QPushButton *main_player_ = nullptr;
    QPushButton *export_ = nullptr;
    bool slider_moving_ = false;
};

} // namespace casemire::ui
