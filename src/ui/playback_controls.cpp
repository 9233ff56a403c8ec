/*
 * Shows the playback position and turns the user's actions into signals; it plays nothing itself.
 * The owner reports back through the set_ methods, and those must not come out again as requests:
 * updating_ silences the slider, signal blockers silence the boxes, and the toggle buttons are
 * connected to a signal that only clicks emit. Slider, frame box and time label share one
 * position, with the slider's value as the reference for the label. set_video_info has to come
 * before set_current_frame, since the range it sets decides which positions are accepted, and
 * reset returns everything to the state without a video.
 */
#include "ui/playback_controls.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include "core/time_text.h"
#include "ui/app_icons.h"
#include "ui/icon_tint.h"

namespace casemire::ui {

namespace {

// The frame box. A number past the last frame stays as typed while it is being typed (a plain
// spin box drops the digits that do not fit, so 9999 in a 100-frame clip became 99) and goes to
// the last frame once confirmed.
class FrameSpinBox : public QSpinBox
{
public:
    using QSpinBox::QSpinBox;

protected:
    // Only the verdict Invalid is reconsidered, and only for whole numbers above the maximum: they
    // become Intermediate, which lets typing go on without being accepted as a value. Parsing in
    // 64 bits covers numbers too big for an int; letters and longer digit strings stay Invalid.
    QValidator::State validate(QString &text, int &pos) const override
    {
        const QValidator::State state = QSpinBox::validate(text, pos);
        if (state != QValidator::Invalid)
            return state;
        bool ok = false;
        const qlonglong typed = text.trimmed().toLongLong(&ok);
        return ok && typed > maximum() ? QValidator::Intermediate : state;
    }

    // Qt calls this when editing ends on text that is not acceptable, which is what validate left
    // behind. In a clip of 100 frames the maximum is 99, so 9999 becomes 99.
    void fixup(QString &text) const override
    {
        bool ok = false;
        const qlonglong typed = text.trimmed().toLongLong(&ok);
        if (ok && typed > maximum())
            text = QString::number(maximum());
        else
            QSpinBox::fixup(text);
    }
};

// Keys into base_icons_ and icon_buttons_. Play and pause are two icons for one button, so pause
// has an icon but no button entry.
const QString KEY_STOP = QStringLiteral("stop");
const QString KEY_STEP_BACK = QStringLiteral("step_back");
const QString KEY_PLAY = QStringLiteral("play");
const QString KEY_PAUSE = QStringLiteral("pause");
const QString KEY_STEP_FORWARD = QStringLiteral("step_forward");
const QString KEY_REVERSE = QStringLiteral("reverse");
const QString KEY_LOOP = QStringLiteral("loop");

constexpr int BUTTON_HEIGHT = 28;
constexpr int BUTTON_WIDTH = 36;
constexpr int PLAY_BUTTON_WIDTH = 50;

const char *const SMALL_LABEL_STYLE = "font-size: 11px;";
const char *const TIME_LABEL_STYLE = "font-family: monospace; font-size: 11px;";

// A time within the video, in the one form the application writes them in.
QString time_text(double seconds)
{
    return QString::fromStdString(media_time_text(seconds));
}

QLabel *make_time_label(QWidget *parent)
{
    auto *label = new QLabel(time_text(0), parent);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString::fromLatin1(TIME_LABEL_STYLE));
    // Wide enough for any time below ten hours in the label's own font, so that the slider does
    // not move as the digits change.
    label->ensurePolished();
    // Measured after the style sheet is set and the label polished; before that the metrics would
    // be those of the default font. The 8 pixels are spare room.
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(time_text(0)) + 8);
    return label;
}

QLabel *make_small_label(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QString::fromLatin1(SMALL_LABEL_STYLE));
    return label;
}

} // namespace

// Builds the two rows, then registers the icons, then connects the signals. The connections come
// last so that filling the speed list and choosing 1x does not send out speed_changed while the
// owner is still being set up.
PlaybackControls::PlaybackControls(QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 2, 4, 4);
    outer->setSpacing(2);

    auto *top = new QHBoxLayout();
    top->setSpacing(2);
    current_time_label_ = make_time_label(this);
    slider_ = new QSlider(Qt::Horizontal, this);
    // A maximum of 0 also serves as the sign that no video has been sized yet; see
    // set_current_frame.
    slider_->setRange(0, 0);
    total_time_label_ = make_time_label(this);
    top->addWidget(current_time_label_);
    top->addWidget(slider_, 1);
    top->addWidget(total_time_label_);
    outer->addLayout(top);

    auto *bottom = new QHBoxLayout();
    bottom->setSpacing(2);
    resolution_label_ = new QLabel(QStringLiteral("--"), this);
    resolution_label_->setMinimumWidth(80);
    resolution_label_->setStyleSheet(
        QStringLiteral("font-family: monospace; font-size: 11px; color: #888;"));
    resolution_label_->setToolTip(tr("Current frame resolution (width \u00d7 height)"));
    bottom->addWidget(resolution_label_);
    bottom->addStretch(1);

    // Buttons made without text get their face from _register_icon further down.
    stop_button_ = _make_button({}, tr("Stop (S)"), BUTTON_WIDTH);
    step_back_button_ = _make_button({}, tr("Previous frame (\u2190)"), BUTTON_WIDTH);
    slower_button_ = _make_button(QStringLiteral("-"), tr("Decrease speed ([)"), BUTTON_WIDTH);
    reverse_button_ = _make_button({}, tr("Reverse play (R)"), BUTTON_WIDTH);
    reverse_button_->setCheckable(true);
    play_button_ = _make_button({}, tr("Play/Pause (Space)"), PLAY_BUTTON_WIDTH);
    faster_button_ = _make_button(QStringLiteral("+"), tr("Increase speed (])"), BUTTON_WIDTH);
    step_forward_button_ = _make_button({}, tr("Next frame (\u2192)"), BUTTON_WIDTH);
    loop_button_ = _make_button({}, tr("Loop playback (L)"), BUTTON_WIDTH);
    loop_button_->setCheckable(true);
    for (QPushButton *button : {stop_button_, step_back_button_, slower_button_, reverse_button_,
                                play_button_, faster_button_, step_forward_button_, loop_button_})
        bottom->addWidget(button);
    bottom->addStretch(1);

    bottom->addWidget(make_small_label(tr("Frame:"), this));
    frame_box_ = new FrameSpinBox(this);
    frame_box_->setFixedWidth(80);
    frame_box_->setRange(0, 0);
    frame_box_->setToolTip(tr("Go to frame (Enter to confirm)"));
    // A long number is typed whole (and then clamped) rather than cut at the box's edge.
    frame_box_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    bottom->addWidget(frame_box_);
    total_frames_label_ = make_small_label(QStringLiteral("/ 0"), this);
    bottom->addWidget(total_frames_label_);
    bottom->addSpacing(15);
    bottom->addWidget(make_small_label(tr("Speed:"), this));
    speed_combo_ = new QComboBox(this);
    speed_combo_->setFixedWidth(70);
    speed_combo_->setToolTip(tr("Playback speed"));
    for (const char *label : SPEED_PRESETS)
        speed_combo_->addItem(QString::fromLatin1(label));
    speed_combo_->setCurrentText(QStringLiteral("1x"));
    bottom->addWidget(speed_combo_);
    outer->addLayout(bottom);

    _register_icon(KEY_STOP, stop_button_, app_icon(QStringLiteral("media-playback-stop")));
    _register_icon(KEY_STEP_BACK, step_back_button_,
                   app_icon(QStringLiteral("media-skip-backward")));
    _register_icon(KEY_PLAY, play_button_, app_icon(QStringLiteral("media-playback-start")));
    // Put in the map directly: _register_icon would also list the play button under this key and
    // show the pause icon at once.
    base_icons_[KEY_PAUSE] = app_icon(QStringLiteral("media-playback-pause"));
    _register_icon(KEY_STEP_FORWARD, step_forward_button_,
                   app_icon(QStringLiteral("media-skip-forward")));
    _register_icon(KEY_REVERSE, reverse_button_, app_icon(QStringLiteral("media-seek-backward")));
    _register_icon(KEY_LOOP, loop_button_, app_icon(QStringLiteral("media-playlist-repeat")));

    connect(stop_button_, &QPushButton::clicked, this, &PlaybackControls::stop_clicked);
    connect(step_back_button_, &QPushButton::clicked, this,
            &PlaybackControls::step_backward_clicked);
    connect(step_forward_button_, &QPushButton::clicked, this,
            &PlaybackControls::step_forward_clicked);
    // Only asks. is_playing_ and the icon change when the owner answers with set_playing, so a
    // request that is refused leaves the button as it was.
    connect(play_button_, &QPushButton::clicked, this, [this] {
        if (is_playing_)
            emit pause_clicked();
        else
            emit play_clicked();
    });
    // Connected to clicked and not to toggled: clicked is emitted for the user's clicks but not
    // for setChecked, so set_reverse and set_loop do not echo back to the owner.
    connect(reverse_button_, &QPushButton::clicked, this, &PlaybackControls::reverse_toggled);
    connect(loop_button_, &QPushButton::clicked, this, &PlaybackControls::loop_toggled);
    connect(slower_button_, &QPushButton::clicked, this, [this] { _step_speed(-1); });
    connect(faster_button_, &QPushButton::clicked, this, [this] { _step_speed(+1); });

    connect(slider_, &QSlider::sliderPressed, this, [this] { slider_pressed_ = true; });
    connect(slider_, &QSlider::sliderReleased, this, &PlaybackControls::_on_slider_released);
    connect(slider_, &QSlider::valueChanged, this, &PlaybackControls::_on_slider_value_changed);
    connect(frame_box_, &QSpinBox::editingFinished, this, &PlaybackControls::_on_frame_box_edited);
    connect(speed_combo_, &QComboBox::currentTextChanged, this,
            &PlaybackControls::_on_speed_text_changed);

    // Disabled until the owner calls set_enabled(true).
    set_enabled(false);
}

PlaybackControls::~PlaybackControls()
{
    // Closing the window takes the focus from a frame box being edited, which would otherwise
    // report "editing finished" into this half-destroyed object.
    frame_box_->disconnect(this);
}

QPushButton *PlaybackControls::_make_button(const QString &text, const QString &tooltip, int width)
{
    auto *button = new QPushButton(text, this);
    button->setToolTip(tooltip);
    button->setFixedSize(width, BUTTON_HEIGHT);
    // The window's Space, arrow and letter shortcuts drive playback; a focused button would
    // swallow Space as its own click.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The icon is stored before _icon is asked for it, as that looks it up under the same key.
void PlaybackControls::_register_icon(const QString &key, QPushButton *button, const QIcon &icon)
{
    icon_buttons_[key] = button;
    base_icons_[key] = icon;
    button->setIcon(_icon(key));
}

// Gives the icon as it should look now: untouched in the light theme and on macOS, tinted
// otherwise. An unknown key gives an empty icon. Tinted icons are cached, so switching between
// play and pause does not tint again.
QIcon PlaybackControls::_icon(const QString &key)
{
    const auto base = base_icons_.find(key);
    if (base == base_icons_.end())
        return {};
    if (theme_ != QLatin1String("dark") || current_icon_platform() == IconPlatform::MacOS)
        return base->second;
    const auto cache_key = std::make_pair(key, theme_);
    auto cached = icon_cache_.find(cache_key);
    if (cached == icon_cache_.end())
        cached = icon_cache_.emplace(cache_key, tint_icon(base->second)).first;
    return cached->second;
}

void PlaybackControls::_apply_play_icon()
{
    play_button_->setIcon(_icon(is_playing_ ? KEY_PAUSE : KEY_PLAY));
}

// Everything but "light", in any case of letters, counts as dark, an empty name included. So
// theme_ holds one of two spellings after this call, which _icon and the cache keys rely on.
void PlaybackControls::set_theme(const QString &theme)
{
    const QString normalised = theme.compare(QLatin1String("light"), Qt::CaseInsensitive) == 0
                                   ? QStringLiteral("light")
                                   : QStringLiteral("dark");
    if (normalised != theme_)
        icon_cache_.clear();
    theme_ = normalised;
    // This loop also puts the plain play icon on the play button, so the call that picks between
    // play and pause has to follow it.
    for (const auto &[key, button] : icon_buttons_)
        button->setIcon(_icon(key));
    // The play button shows what a click would do, also right after a theme change.
    _apply_play_icon();
}

// Writes a speed the way the presets are spelled, because set_speed finds the entry by this text.
// 1.0 goes from "1.00" to "1." to "1x", and 0.5 becomes "0.5x". The point stops the removal of
// zeros, so 10 keeps its own and gives "10x".
QString PlaybackControls::format_speed(double speed)
{
    QString text = QString::number(speed, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text + QLatin1Char('x');
}

// Sets the ranges and the rate used for time estimates. Without a usable duration, the length is
// worked out from frame count and nominal rate.
void PlaybackControls::set_video_info(int total_frames, double fps, std::optional<double> duration)
{
    total_frames_ = total_frames;
    // A rate of zero or less is replaced by 30, so that the divisions below stay finite.
    fps_ = fps > 0 ? fps : 30.0;

    // Frames count from 0, so 100 frames end at 99. An empty video gives 0 and not -1.
    const int maximum = std::max(0, total_frames - 1);
    // Lowering the maximum can pull the slider's value down with it, and that change must not be
    // taken for a seek by the user.
    updating_ = true;
    slider_->setMaximum(maximum);
    {
        const QSignalBlocker blocker(frame_box_);
        frame_box_->setMaximum(maximum);
    }
    updating_ = false;
    total_frames_label_->setText(QStringLiteral("/ %1").arg(total_frames));

    if (duration && *duration > 0) {
        actual_duration_ = *duration;
        // Frame numbers are turned into times by the real rate of the file, which for footage
        // with dropped or doubled frames differs from the nominal one.
        effective_fps_ = total_frames > 0 ? total_frames / *duration : fps_;
    } else {
        actual_duration_ = total_frames > 0 ? total_frames / fps_ : 0.0;
        effective_fps_ = fps_;
    }
    total_time_label_->setText(time_text(actual_duration_));
    _update_current_time();
}

// Moves slider and frame box to a position reported by the player. Without updating_ each picture
// played would come back as a request to seek to it. Numbers past the end are clamped by the
// widgets.
void PlaybackControls::set_current_frame(int frame)
{
    // Before the first video is sized every position would read as frame 0.
    if (slider_->maximum() == 0 && frame > slider_->maximum())
        return;
    updating_ = true;
    slider_->setValue(frame);
    {
        const QSignalBlocker blocker(frame_box_);
        frame_box_->setValue(frame);
    }
    updating_ = false;
    _update_current_time();
}

// Keeps the time together with its frame, so it does not matter whether this or set_current_frame
// comes first: the time is used once the slider stands on that frame. A negative or non-finite
// time is dropped and the previous pair stays.
void PlaybackControls::set_current_time(int frame, double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return;
    shown_time_ = std::make_pair(frame, seconds);
    _update_current_time();
}

void PlaybackControls::set_playing(bool is_playing)
{
    is_playing_ = is_playing;
    _apply_play_icon();
    play_button_->setToolTip(is_playing ? tr("Pause (Space)") : tr("Play (Space)"));
}

void PlaybackControls::set_reverse(bool reverse)
{
    reverse_button_->setChecked(reverse);
}

void PlaybackControls::set_loop(bool loop)
{
    loop_button_->setChecked(loop);
}

// Follows a speed chosen elsewhere without announcing it again. A speed that is not among the
// presets leaves the box as it is.
void PlaybackControls::set_speed(double speed)
{
    const int index = speed_combo_->findText(format_speed(speed));
    if (index < 0)
        return;
    const QSignalBlocker blocker(speed_combo_);
    speed_combo_->setCurrentIndex(index);
}

void PlaybackControls::set_resolution(int width, int height)
{
    resolution_label_->setText(width > 0 && height > 0
                                   ? QStringLiteral("%1\u00d7%2").arg(width).arg(height)
                                   : QStringLiteral("--"));
}

void PlaybackControls::set_enabled(bool enabled)
{
    for (QWidget *w : std::initializer_list<QWidget *>{
             stop_button_, step_back_button_, slower_button_, reverse_button_, play_button_,
             faster_button_, step_forward_button_, loop_button_, slider_, frame_box_, speed_combo_})
        w->setEnabled(enabled);
}

// Clears the reported time and the flags before the widgets, and writes the labels directly
// because the slider's handler is silenced. The owner gets no speed, reverse or loop signal from
// this, so it has to reset its own playback state. The theme and the icons are kept.
void PlaybackControls::reset()
{
    total_frames_ = 0;
    fps_ = 30.0;
    effective_fps_ = 30.0;
    // Otherwise the old video's time for frame 0 would be shown again as soon as the next one
    // stands on frame 0.
    shown_time_.reset();
    actual_duration_ = 0.0;
    is_playing_ = false;
    slider_pressed_ = false;
    updating_ = true;
    slider_->setValue(0);
    slider_->setMaximum(0);
    {
        const QSignalBlocker blocker(frame_box_);
        frame_box_->setValue(0);
        frame_box_->setMaximum(0);
    }
    updating_ = false;
    total_frames_label_->setText(QStringLiteral("/ 0"));
    current_time_label_->setText(time_text(0));
    total_time_label_->setText(time_text(0));
    set_resolution(0, 0);
    set_speed(1.0);
    set_reverse(false);
    set_loop(false);
    _apply_play_icon();
    set_enabled(false);
}

void PlaybackControls::_update_current_time()
{
    // The picture's own time when the player reported it for this position, else an estimate
    // from the rate (while the handle is dragged, say).
    if (shown_time_ && shown_time_->first == slider_->value()) {
        current_time_label_->setText(time_text(shown_time_->second));
        return;
    }
    // With a rate of 25, a handle dragged to frame 75 reads 3 s. The fallback keeps the division
    // from being by zero.
    const double rate = effective_fps_ > 0 ? effective_fps_ : 30.0;
    current_time_label_->setText(time_text(slider_->value() / rate));
}

// Runs for drags, keys and wheel steps alike. Moving from 10 to 11 by key emits frame_changed and
// seek_requested at once; during a drag only the first is sent, and _on_slider_released sends the
// seek.
void PlaybackControls::_on_slider_value_changed(int value)
{
    if (updating_)
        return;
    _update_current_time();
    emit frame_changed(value);
    // While the handle is dragged the time follows it, but only the release seeks: one decode
    // instead of one per pixel of travel.
    if (!slider_pressed_ && !slider_->isSliderDown())
        emit seek_requested(value);
}

// Seeks to where the handle was let go. A press without movement seeks too, to the frame already
// shown.
void PlaybackControls::_on_slider_released()
{
    slider_pressed_ = false;
    emit seek_requested(slider_->value());
}

// Called on Enter and also when the box loses the focus; by then fixup has brought the number into
// range. The slider is not moved here but follows with the next set_current_frame.
void PlaybackControls::_on_frame_box_edited()
{
    const int value = frame_box_->value();
    emit go_to_frame_requested(value);
    emit seek_requested(value);
}

// Undoes format_speed: "0.5x" becomes 0.5. Both directions use a decimal point whatever the
// system's language, so the texts match. Text that is not a number emits nothing.
void PlaybackControls::_on_speed_text_changed(const QString &text)
{
    QString number = text;
    if (number.endsWith(QLatin1Char('x')))
        number.chop(1);
    bool ok = false;
    const double speed = number.toDouble(&ok);
    if (ok)
        emit speed_changed(speed);
}

// Moves through the presets one entry at a time and stops at either end without wrapping. It
// relies on the list running from slow to fast. Changing the entry triggers
// _on_speed_text_changed, which tells the owner, so nothing is emitted here.
void PlaybackControls::_step_speed(int direction)
{
    const int index = speed_combo_->currentIndex() + direction;
    if (index < 0 || index >= speed_combo_->count())
        return;
    speed_combo_->setCurrentIndex(index);
}

} // namespace casemire::ui
