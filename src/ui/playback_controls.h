#pragma once

#include <array>
#include <map>
#include <optional>
#include <utility>

#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;

namespace casemire::ui {

// The transport bar under the picture: position slider between the current and total time,
// transport buttons, frame box, speed selector and resolution readout. It holds no playback
// logic: every action goes out as a signal, and the video's facts come in through setters that
// never echo a signal back (so a frame shown during playback does not turn into a seek).
class PlaybackControls : public QWidget
{
    Q_OBJECT

public:
    // Labels of the speed selector, in order; they match the engine's speed presets.
    static inline const std::array<const char *, 7> SPEED_PRESETS{"0.25x", "0.5x", "1x", "1.5x",
                                                                  "2x",    "4x",   "8x"};

    explicit PlaybackControls(QWidget *parent = nullptr);
    ~PlaybackControls() override;

    // `duration` in seconds; absent or not positive means "derive it from count and rate".
    void set_video_info(int total_frames, double fps, std::optional<double> duration = {});
    void set_current_frame(int frame);
    // The presentation time of the picture `frame` (from the player): shown as the current time
    // while that frame is the position, so variable-rate footage reads its true time.
    void set_current_time(int frame, double seconds);
    void set_playing(bool is_playing);
    void set_reverse(bool reverse);
    void set_loop(bool loop);
    // Selects the preset that reads like `speed`; other speeds leave the selector alone.
    void set_speed(double speed);
    void set_resolution(int width, int height);
    // The eight buttons, the slider, the frame box and the speed selector; labels stay enabled.
    void set_enabled(bool enabled);
    void reset();
    // "dark" or "light" in any letter case; anything else means "dark".
    void set_theme(const QString &theme);

    // 2.0 -> "2x", 0.25 -> "0.25x", 1.5 -> "1.5x".
    static QString format_speed(double speed);

    const QString &theme() const { return theme_; }
    int total_frames() const { return total_frames_; }
    double fps() const { return fps_; }
    double effective_fps() const { return effective_fps_; }
    double actual_duration() const { return actual_duration_; }
    bool is_playing() const { return is_playing_; }

    // The parts, for the window's layout checks and for tests that click them.
    QSlider *slider() const { return slider_; }
    QSpinBox *frame_box() const { return frame_box_; }
    QComboBox *speed_selector() const { return speed_combo_; }
    QLabel *current_time_label() const { return current_time_label_; }
    QLabel *total_time_label() const { return total_time_label_; }
    QLabel *total_frames_label() const { return total_frames_label_; }
    QLabel *resolution_label() const { return resolution_label_; }
    QPushButton *stop_button() const { return stop_button_; }
    QPushButton *step_back_button() const { return step_back_button_; }
    QPushButton *slower_button() const { return slower_button_; }
    QPushButton *reverse_button() const { return reverse_button_; }
    QPushButton *play_button() const { return play_button_; }
    QPushButton *faster_button() const { return faster_button_; }
    QPushButton *step_forward_button() const { return step_forward_button_; }
    QPushButton *loop_button() const { return loop_button_; }

signals:
    void play_clicked();
    void pause_clicked();
    void stop_clicked();
    void step_forward_clicked();
    void step_backward_clicked();
    void seek_requested(int frame);
    void speed_changed(double speed);
    void reverse_toggled(bool reverse);
    void loop_toggled(bool loop);
    void frame_changed(int frame);
    void go_to_frame_requested(int frame);

private:
    QPushButton *_make_button(const QString &text, const QString &tooltip, int width);
    void _register_icon(const QString &key, QPushButton *button, const QIcon &icon);
    QIcon _icon(const QString &key);
    void _apply_play_icon();
    void _update_current_time();
    void _on_slider_value_changed(int value);
    void _on_slider_released();
    void _on_frame_box_edited();
    void _on_speed_text_changed(const QString &text);
    void _step_speed(int direction);

    int total_frames_ = 0;
    double fps_ = 30.0;
    // The last picture whose own time the player reported: (frame, seconds).
    std::optional<std::pair<int, double>> shown_time_;
    double effective_fps_ = 30.0;
    double actual_duration_ = 0.0;
    bool is_playing_ = false;
    bool slider_pressed_ = false;
    // Set while a setter moves the slider, so its value change is not taken for the user's.
    bool updating_ = false;
    QString theme_ = QStringLiteral("dark");

    // Themed icons: which button shows which key, the untinted icon of each key, and tinted
    // icons already made per (key, theme).
    std::map<QString, QPushButton *> icon_buttons_;
    std::map<QString, QIcon> base_icons_;
    std::map<std::pair<QString, QString>, QIcon> icon_cache_;

    QLabel *current_time_label_ = nullptr;
    QSlider *slider_ = nullptr;
    QLabel *total_time_label_ = nullptr;
    QLabel *resolution_label_ = nullptr;
    QPushButton *stop_button_ = nullptr;
    QPushButton *step_back_button_ = nullptr;
    QPushButton *slower_button_ = nullptr;
    QPushButton *reverse_button_ = nullptr;
    QPushButton *play_button_ = nullptr;
    QPushButton *faster_button_ = nullptr;
    QPushButton *step_forward_button_ = nullptr;
    QPushButton *loop_button_ = nullptr;
    QSpinBox *frame_box_ = nullptr;
    QLabel *total_frames_label_ = nullptr;
    QComboBox *speed_combo_ = nullptr;
};

} // namespace casemire::ui
