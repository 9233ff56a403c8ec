#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "core/project.h"
#include "playback/clock_sources.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace casemire::ui {

// Where a video's wall clock comes from: its recorder import record, its creation time, a time
// typed for one picture, or the same moment marked in a video whose clock is set (two marks give
// the drift too). The dialog only collects the choice; the window resolves it on a worker.
class VideoClockDialog : public QDialog
{
    Q_OBJECT

public:
    // `frame`: the picture the player shows, offered for the typed time and the marks.
    VideoClockDialog(const Project &project, const VideoFile &video, int frame,
                     QWidget *parent = nullptr);

    // The choice as a request (paths, case file and clocks filled in from the case).
    ClockRequest request() const;

    QRadioButton *recorder_choice() const { return recorder_; }
    QRadioButton *creation_choice() const { return creation_; }
    QRadioButton *typed_choice() const { return typed_; }
    QRadioButton *reference_choice() const { return reference_; }
    QLineEdit *typed_text() const { return typed_text_; }
    QLineEdit *zone_field() const { return zone_; }
    QSpinBox *typed_frame() const { return typed_frame_; }
    QComboBox *reference_video() const { return reference_video_; }
    QSpinBox *mark_reference_frame(int i) const { return mark_ref_[i]; }
    QSpinBox *mark_target_frame(int i) const { return mark_target_[i]; }
    QCheckBox *second_mark() const { return second_mark_; }
    QLabel *current_label() const { return current_; }

private:
    void _update_enabled();

    const Project &project_;
    VideoFile video_;
    QRadioButton *recorder_ = nullptr;
    QRadioButton *creation_ = nullptr;
    QRadioButton *typed_ = nullptr;
    QRadioButton *reference_ = nullptr;
    QLineEdit *typed_text_ = nullptr;
    QLineEdit *zone_ = nullptr;
    QSpinBox *typed_frame_ = nullptr;
    QComboBox *reference_video_ = nullptr;
    QSpinBox *mark_ref_[2] = {nullptr, nullptr};
    QSpinBox *mark_target_[2] = {nullptr, nullptr};
    QCheckBox *second_mark_ = nullptr;
    QLabel *current_ = nullptr;
};

} // namespace casemire::ui
