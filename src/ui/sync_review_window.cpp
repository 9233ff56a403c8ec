/*
 * Drives a grid of camera tiles from a single SyncPlayer, so that one transport and one slider
 * move the cameras together along a wall clock. Opening a timeline throws away the former tiles,
 * builds new ones and loads the player; from then on the player's signals bring pictures to the
 * tiles and move the time label and the slider. The controls act on the player, and the display
 * follows what it reports. A tile's index is also its camera's index in the timeline, so tiles and
 * timeline must be replaced together. The picture kept by the selected tile decides whether the
 * main player can be asked for, and with which video and frame.
 */
#include "ui/sync_review_window.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include "core/time_text.h"
#include "export/mosaic_exporter.h"
#include "ui/icon_tint.h"

namespace casemire::ui {

namespace {

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

std::string correction_text(const VideoClock &clock)
{
    std::string text(clock_source_label(clock.source));
    // The offset is left out when the clock has none, while a known offset of zero is still
    // printed. Milliseconds become signed seconds: 1500 gives "+1.500 s".
    if (const auto offset = clock.offset_ms())
        text += fmt::format(", offset {:+.3f} s", *offset / 1000.0);
    if (clock.drift_s_per_hour != 0.0)
        text += fmt::format(", drift {:+.3f} s/h", clock.drift_s_per_hour);
    return text;
}

// The constructor selects the normal speed by its index in this list (2), so an entry put in
// before 1.0 means changing that index too.
constexpr double SPEEDS[] = {0.25, 0.5, 1.0, 1.5, 2.0, 4.0, 8.0};

} // namespace

// ---------------------------------------------------------------------------------------------

SyncTileView::SyncTileView(int tile, QString camera_name, QWidget *parent)
    : QWidget(parent)
    , tile_(tile)
    , name_(std::move(camera_name))
{
    setObjectName(QStringLiteral("syncTile%1").arg(tile));
    setMinimumSize(160, 110);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setToolTip(tr("Click to select; double click to open this camera's picture in the main "
                  "player"));
}

void SyncTileView::show_frame(const TileFrame &frame, const SyncSegment *segment,
                              const std::string &zone)
{
    // Stored even when absent: the window reads picture() to decide whether the main player can be
    // asked for.
    picture_ = frame.picture;
    if (!frame.picture || !segment) {
        image_ = QImage();
        frame_line_.clear();
        clock_line_ = tr("No footage at %1").arg(q(format_wall_ms(frame.instant, zone)));
    } else {
        // The QImage constructor only wraps the Mat's memory, so copy() gives the tile pixels that
        // outlive the frame. step[0] passes the real row length in bytes, which may be more than
        // three times the width.
        if (!frame.image.empty())
            image_ = QImage(frame.image.data, frame.image.cols, frame.image.rows,
                            static_cast<qsizetype>(frame.image.step[0]), QImage::Format_BGR888)
                         .copy();
        frame_line_ = tr("Frame %1  |  file %2")
                          .arg(frame.picture->frame)
                          .arg(q(media_time_text(frame.picture->file_seconds)));
        clock_line_ = q(fmt::format("{}  ({})", format_wall_ms(frame.picture->wall_ms, zone),
                                    correction_text(segment->clock)));
    }
    update();
}

QString SyncTileView::caption() const
{
    QStringList lines{name_};
    if (!frame_line_.isEmpty())
        lines << frame_line_;
    lines << clock_line_;
    return lines.join(QLatin1Char('\n'));
}

void SyncTileView::set_selected(bool selected)
{
    // select_tile() calls this on each tile, so only those whose state changes are repainted.
    if (selected_ == selected)
        return;
    selected_ = selected;
    update();
}

void SyncTileView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Pictures sit on the player's own dark backdrop in either theme.
    p.fillRect(rect(), QColor(26, 26, 26));
    if (!image_.isNull()) {
        // The largest size that keeps the picture's shape, centred by the next line: 1920x1080 in
        // a 320x200 tile becomes 320x180, placed at (0, 10).
        const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                           fitted);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image_);
    }
    QFont font = p.font();
    font.setPointSize(9);
    font.setBold(true);
    p.setFont(font);
    const QFontMetrics metrics = p.fontMetrics();
    const int line = metrics.height() + 2;
    // Draws one line of text on a translucent strip. The strip keeps 4 px free on both sides of
    // the tile, and text that is too long is cut with an ellipsis.
    const auto band = [&](int y, const QString &text, const QColor &colour) {
        // A few pixels to spare: the advance is rounded, the drawn text is not.
        const int w = std::min(width() - 8, metrics.horizontalAdvance(text) + 16);
        p.fillRect(QRect(4, y, w, line), QColor(0, 0, 0, 150));
        p.setPen(colour);
        p.drawText(QRect(9, y, w - 5, line), Qt::AlignVCenter | Qt::AlignLeft,
                   metrics.elidedText(text, Qt::ElideRight, w - 10));
    };
    band(4, name_, QColor(255, 255, 255));
    // The lower strips are stacked from the bottom up. With a height of 200 and a line of 16 the
    // clock goes to y 180 and the frame line to 162; without footage the frame line is empty and
    // has no strip.
    int y = height() - 4 - line;
    band(y, clock_line_, picture_ ? QColor(255, 220, 120) : QColor(255, 140, 120));
    if (!frame_line_.isEmpty())
        band(y - line - 2, frame_line_, QColor(235, 235, 235));
    if (selected_) {
        p.setPen(QPen(QColor(0, 170, 255), 3));
        p.setBrush(Qt::NoBrush);
        // The 3 px pen is centred on the rectangle, so the inset keeps its whole width inside the
        // widget.
        p.drawRect(rect().adjusted(1, 1, -2, -2));
    }
}

void SyncTileView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit clicked(tile_);
    QWidget::mousePressEvent(event);
}

void SyncTileView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt delivers an ordinary press before the double click, so clicked has already been emitted
    // for this tile.
    if (event->button() == Qt::LeftButton)
        emit double_clicked(tile_);
    QWidget::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------------------------------------

SyncReviewWindow::SyncReviewWindow(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , player_(new SyncPlayer(this))
{
    setObjectName(QStringLiteral("syncReviewWindow"));
    setWindowTitle(tr("Synchronised Review"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    grid_ = new QGridLayout;
    grid_->setSpacing(4);
    layout->addLayout(grid_, 1);

    auto *position = new QHBoxLayout;
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setToolTip(tr("Position on the wall clock"));
    instant_label_ = new QLabel(tr("--"), this);
    instant_label_->setObjectName(QStringLiteral("syncInstant"));
    instant_label_->setStyleSheet(QStringLiteral("font-family: monospace;"));
    instant_label_->setMinimumWidth(260);
    position->addWidget(slider_, 1);
    position->addWidget(instant_label_);
    layout->addLayout(position);

    auto *transport = new QHBoxLayout;
    // Makes a transport button and adds it to the row, so the order of the calls is the order on
    // screen. SP_CustomBase stands for "no icon" and shows the text instead.
    const auto button = [this, transport](QStyle::StandardPixmap icon, const QString &text,
                                          const QString &tip) {
        auto *b = new QPushButton(this);
        if (icon != QStyle::SP_CustomBase)
            b->setIcon(style()->standardIcon(icon));
        else
            b->setText(text);
        b->setToolTip(tip);
        b->setMinimumHeight(28);
        transport->addWidget(b);
        return b;
    };
    step_backward_ =
        button(QStyle::SP_MediaSkipBackward, {}, tr("Previous picture of any camera (\u2190)"));
    reverse_ = button(QStyle::SP_CustomBase, tr("R"), tr("Play backwards (R)"));
    reverse_->setCheckable(true);
    play_ = button(QStyle::SP_MediaPlay, {}, tr("Play/Pause (Space)"));
    play_->setMinimumWidth(50);
    step_forward_ =
        button(QStyle::SP_MediaSkipForward, {}, tr("Next picture of any camera (\u2192)"));
    transport->addSpacing(12);
    transport->addWidget(new QLabel(tr("Speed:"), this));
    speed_ = new QComboBox(this);
    // The number is stored as item data, and the speed handler reads that rather than the
    // displayed text.
    for (double s : SPEEDS)
        speed_->addItem(QString::number(s) + QLatin1Char('x'), s);
    // Set before the signal is connected below, so this choice sends nothing to the player.
    speed_->setCurrentIndex(2);
    speed_->setToolTip(tr("Playback speed"));
    transport->addWidget(speed_);
    transport->addStretch(1);
    main_player_ = new QPushButton(tr("Open in Main Player"), this);
    main_player_->setToolTip(tr("Show the selected camera's picture in the main player, with its "
                                "areas and detections"));
    main_player_->setEnabled(false);
    transport->addWidget(main_player_);
    export_ = new QPushButton(tr("Export Mosaic..."), this);
    export_->setToolTip(tr("A mosaic clip of these cameras with their names and corrected times "
                           "burned in"));
    transport->addWidget(export_);
    layout->addLayout(transport);

    connect(step_backward_, &QPushButton::clicked, player_, &SyncPlayer::step_backward);
    connect(step_forward_, &QPushButton::clicked, player_, &SyncPlayer::step_forward);
    connect(play_, &QPushButton::clicked, player_, &SyncPlayer::toggle_play_pause);
    // Connected to toggled rather than clicked, so that the R key, which toggles the button,
    // reaches the player as well.
    connect(reverse_, &QPushButton::toggled, player_, &SyncPlayer::set_reverse);
    connect(speed_, &QComboBox::currentIndexChanged, this,
            [this](int i) { player_->set_speed(speed_->itemData(i).toDouble()); });
    connect(main_player_, &QPushButton::clicked, this, &SyncReviewWindow::_request_main_player);
    connect(export_, &QPushButton::clicked, this,
            [this] { emit mosaic_requested(player_->instant()); });
    // While this flag is set _on_instant() leaves the slider alone; otherwise a playing video
    // would pull the handle away from the mouse.
    connect(slider_, &QSlider::sliderPressed, this, [this] { slider_moving_ = true; });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        // Cleared before the seek, so that the instant the seek reports can move the slider again.
        slider_moving_ = false;
        if (timeline_)
            player_->seek(timeline_->first_instant() + slider_->value());
    });
    // Qt emits actionTriggered before the slider takes its new value. The queued call runs
    // afterwards and therefore reads the value the user asked for.
    connect(slider_, &QSlider::actionTriggered, this, [this](int action) {
        // Clicks on the groove and keys move at once; a drag seeks when released.
        if (action != QAbstractSlider::SliderMove && timeline_)
            QMetaObject::invokeMethod(
                this, [this] { player_->seek(timeline_->first_instant() + slider_->value()); },
                Qt::QueuedConnection);
    });
    connect(player_, &SyncPlayer::tile_frame, this, &SyncReviewWindow::_on_tile_frame);
    connect(player_, &SyncPlayer::instant_changed, this, &SyncReviewWindow::_on_instant);
    connect(player_, &SyncPlayer::playing_changed, this, [this](bool) { _update_play_button(); });
    setFocusPolicy(Qt::StrongFocus);
    resize(1280, 820);
}

SyncReviewWindow::~SyncReviewWindow()
{
    // The player is a child object, which Qt deletes only after this class's own members are gone;
    // unloading here stops it while the tiles and the timeline still exist.
    player_->unload();
}

void SyncReviewWindow::open(SyncTimelinePtr timeline, std::optional<double> instant,
                            const std::string &zone)
{
    // The player lets go of the old timeline before its tiles are deleted and the timeline is
    // replaced.
    player_->unload();
    for (SyncTileView *tile : tiles_)
        delete tile;
    tiles_.clear();
    selected_ = -1;
    main_player_->setEnabled(false);
    timeline_ = std::move(timeline);
    zone_ = zone;
    // A null timeline leaves an empty window: no tiles, no selection and nothing loaded.
    if (!timeline_)
        return;
    // Cameras beyond MAX_TILES get no tile, and _on_tile_frame() ignores an index without one.
    const int count = std::min(timeline_->camera_count(), SyncPlayer::MAX_TILES);
    const int columns = mosaic_grid(count).first;
    for (int i = 0; i < count; ++i) {
        auto *tile = new SyncTileView(i, q(timeline_->camera(i).name), this);
        connect(tile, &SyncTileView::clicked, this, &SyncReviewWindow::select_tile);
        connect(tile, &SyncTileView::double_clicked, this, [this](int t) {
            // Selection comes first, because _request_main_player() works on the selected tile.
            select_tile(t);
            _request_main_player();
        });
        // Tiles fill the grid row by row: with three columns, tile 4 goes to row 1, column 1.
        grid_->addWidget(tile, i / columns, i % columns);
        tiles_.push_back(tile);
    }
    const double span = timeline_->last_instant() - timeline_->first_instant();
    // Slider values are milliseconds after the first instant, so a two-hour timeline gives 0 to
    // 7200000. The clamp keeps a longer span within int, at about 23 days.
    slider_->setRange(0, static_cast<int>(std::clamp(span, 0.0, 2.0e9)));
    // The arrow keys move the slider by 40 ms, a page step by ten seconds.
    slider_->setSingleStep(40);
    slider_->setPageStep(10000);
    // Pictures are decoded at about the size a tile shows them (the window's share, on this
    // screen's pixels), never below 640x360.
    const int rows = mosaic_grid(count).second;
    // With three columns a 1280 px window at ratio 1 gives 426 px, which is raised to 640; with
    // two columns at ratio 2 it gives 1280.
    const double ratio = devicePixelRatioF();
    player_->set_picture_size(
        std::max(640, static_cast<int>(width() * ratio / std::max(1, columns))),
        std::max(360, static_cast<int>(height() * ratio / std::max(1, rows))));
    // Loaded last: the tiles must exist and the picture size must be set before frames arrive.
    player_->load(timeline_, instant);
    _apply_icons();
}

void SyncReviewWindow::select_tile(int tile)
{
    // An index without a tile, such as -1, clears the selection and disables the button.
    selected_ = tile;
    for (SyncTileView *t : tiles_)
        t->set_selected(t->tile() == tile);
    main_player_->setEnabled(tile >= 0 && tile < static_cast<int>(tiles_.size()) &&
                             tiles_[static_cast<std::size_t>(tile)]->picture().has_value());
}

void SyncReviewWindow::_request_main_player()
{
    // Checked again here because a double click gets this far without the button, and so without
    // its enabled state.
    if (selected_ < 0 || selected_ >= static_cast<int>(tiles_.size()) || !timeline_)
        return;
    const auto &picture = tiles_[static_cast<std::size_t>(selected_)]->picture();
    if (!picture)
        return;
    player_->pause();
    // picture->segment counts within this camera's own segments, so it must be looked up in the
    // same camera of the same timeline.
    const SyncSegment &segment =
        timeline_->camera(selected_).segments[static_cast<std::size_t>(picture->segment)];
    emit main_player_requested(segment.video_id, picture->frame);
}

void SyncReviewWindow::_on_tile_frame(const TileFrame &frame)
{
    if (frame.tile < 0 || frame.tile >= static_cast<int>(tiles_.size()) || !timeline_)
        return;
    const SyncSegment *segment =
        frame.picture ? &timeline_->camera(frame.tile)
                             .segments[static_cast<std::size_t>(frame.picture->segment)]
                      : nullptr;
    tiles_[static_cast<std::size_t>(frame.tile)]->show_frame(frame, segment, zone_);
    // The selected camera may run into or out of a gap in its footage during playback, so the
    // button follows each of its frames.
    if (frame.tile == selected_)
        main_player_->setEnabled(frame.picture.has_value());
}

void SyncReviewWindow::_on_instant(double instant)
{
    instant_label_->setText(q(format_wall_ms(instant, zone_)));
    if (timeline_ && !slider_moving_) {
        // Moving the slider from here must not look like user input, so its signals are held back.
        // The label above is updated even during a drag.
        const QSignalBlocker block(slider_);
        slider_->setValue(static_cast<int>(std::llround(instant - timeline_->first_instant())));
    }
}

QIcon SyncReviewWindow::_icon(QStyle::StandardPixmap which) const
{
    const QIcon icon = style()->standardIcon(which);
    // On the dark theme's buttons the standard icons are drawn near-white, as in the main
    // window's transport bar.
    const bool dark = palette().color(QPalette::Button).lightness() < 128;
    // macOS keeps its own icon colours; elsewhere a button colour with a lightness below 128
    // counts as dark.
    return dark && current_icon_platform() != IconPlatform::MacOS ? tint_icon(icon) : icon;
}

void SyncReviewWindow::_apply_icons()
{
    step_backward_->setIcon(_icon(QStyle::SP_MediaSkipBackward));
    step_forward_->setIcon(_icon(QStyle::SP_MediaSkipForward));
    _update_play_button();
}

void SyncReviewWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The tint is baked into the icons, so they have to be made again when the theme changes.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        _apply_icons();
}

void SyncReviewWindow::_update_play_button()
{
    // Asks the player instead of using the signal's argument, so that _apply_icons() can call this
    // at any time.
    const bool playing = player_->is_playing();
    play_->setIcon(_icon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    play_->setToolTip(playing ? tr("Pause (Space)") : tr("Play (Space)"));
}

void SyncReviewWindow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
        player_->toggle_play_pause();
        return;
    case Qt::Key_Right:
        player_->step_forward();
        return;
    case Qt::Key_Left:
        player_->step_backward();
        return;
    case Qt::Key_R:
        // Goes through the button, so its checked state and the player's direction stay the same.
        reverse_->toggle();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void SyncReviewWindow::closeEvent(QCloseEvent *event)
{
    // The decoding threads and their files go with the window's picture.
    player_->unload();
    QWidget::closeEvent(event);
}

} // namespace casemire::ui
