#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "core/project.h"

namespace casemire::ui {

class EventsModel;

// The timeline strip under the picture: the whole video (or a zoomed part of it), the part
// analysed so far in a lighter shade, a red line per event and a grey line for the playback
// position. A click asks for a seek; the wheel zooms around the pointer; a drag pans while
// zoomed; a small overview in the corner shows the visible part.
//
// The events come from an EventsModel, by default the graph's own; the window hands it the
// events pane's model so that both show one list without copies.
class HotFramesGraph : public QWidget
{
    Q_OBJECT

public:
    static constexpr double MIN_ZOOM = 1.0;
    static constexpr double MAX_ZOOM = 100.0;
    static constexpr double ZOOM_STEP = 1.5;
    static constexpr double WHEEL_STEP = 1.25;

    explicit HotFramesGraph(QWidget *parent = nullptr);

    // Shares `model`'s events (null: back to a model of the graph's own).
    void set_model(EventsModel *model);
    EventsModel *model() const { return model_; }
    const std::vector<EventPtr> &events() const;

    void set_events(const std::vector<EventPtr> &events, double duration = 0.0, double fps = 30.0,
                    std::int64_t total_frames = 0);
    void set_total_frames(std::int64_t count, double fps = 30.0);
    void set_processed_frame(std::int64_t frame);
    void set_progress_frame(std::int64_t frame) { set_processed_frame(frame); }
    void set_current_frame(std::int64_t frame);
    void add_event(const EventPtr &event);
    void add_event_marker(std::int64_t frame, const std::string &type = {});
    void clear_events();
    void set_analysis_complete(bool complete);
    void clear();
    // No video on the timeline (count 0, nothing analysed, position 0, zoom reset); the events
    // stay (the pane sharing them still lists them).
    void clear_timeline();

    std::int64_t total_frames() const { return total_frames_; }
    double fps() const { return fps_; }
    double effective_fps() const { return effective_fps_; }
    std::int64_t processed_frame() const { return processed_frame_; }
    std::int64_t current_frame() const { return current_frame_; }
    double zoom_level() const { return zoom_; }
    double pan_offset() const { return offset_; }
    std::pair<std::int64_t, std::int64_t> visible_frame_range() const;

    // What the strip says while it has no video ("No video loaded" when empty), so that it does
    // not deny a picture the player shows for another reason (a view's backdrop).
    void set_idle_text(const QString &text);
    QString idle_text() const;

    // "dark" or "light": the strip's colours follow the window's theme.
    void set_theme(const QString &theme);
    const QString &theme() const { return theme_; }

    void reset_zoom();
    void zoom_in(std::optional<std::int64_t> centre = std::nullopt);
    void zoom_out(std::optional<std::int64_t> centre = std::nullopt);
    void zoom_to_fit_events();
    void center_on_frame(std::int64_t frame);

    // Where an event lies on the timeline: at its picture number.
    std::int64_t event_position(const Event &event) const;
    int frame_to_x(std::int64_t frame) const;
    std::int64_t x_to_frame(int x) const;
    // The timeline runs from `left` pixels after the widget's left edge to `right` pixels before
    // its right edge, so that it lies under the transport's slider and a frame's line is above
    // the slider's position for it. 0, 0 by default (the whole width).
    void set_track_margins(int left, int right);

signals:
    void frame_clicked(int frame);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void _zoom_to(double level, std::optional<std::int64_t> centre);
    double _max_offset() const;
    void _set_offset(double offset);
    int _track_width() const;

    QString theme_ = QStringLiteral("dark");
    QString idle_text_;
    EventsModel *own_model_ = nullptr;
    EventsModel *model_ = nullptr;
    std::int64_t total_frames_ = 0;
    double fps_ = 30.0;
    double effective_fps_ = 30.0;
    std::int64_t processed_frame_ = 0;
    std::int64_t current_frame_ = 0;
    double zoom_ = 1.0;
    double offset_ = 0.0;
    bool panning_ = false;
    int pan_start_x_ = 0;
    double pan_start_offset_ = 0.0;
    int track_left_ = 0;
    int track_right_ = 0;
};

} // namespace casemire::ui
