#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QPolygon>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include "core/case_tracks.h"
#include "core/json_format.h"
#include "playback/playback_engine.h"
#include "ui/polygon_editor.h"

class QLabel;

namespace casemire::ui {

// What the player knows about the loaded video.
struct VideoInfo
{
    QString path;
    int width = 0;
    int height = 0;
    double fps = 30.0;
    int total_frames = 0;
    double duration = 0.0;
};

// The picture area of the main window. It owns one PlaybackEngine, shows each delivered frame
// scaled to fit with optional zoom and pan, paints the overlays (areas of interest, the polygon
// being drawn, an event's detections, a region of interest), shows the logo or a loading message
// while there is no picture, and relays playback signals to the window.
//
// Rendering, overlays and the screen-to-video mapping live in video_player.cpp; mouse, wheel and
// keyboard handling (drawing and editing polygons, region selection, zoom and pan) in
// video_player_input.cpp. Everything runs on the user-interface thread except the reader's
// frame-counting callbacks, which only hand their values over (see CountRelay).
class VideoPlayerWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr double MIN_ZOOM = 1.0;
    static constexpr double MAX_ZOOM = 10.0;
    static constexpr double ZOOM_STEP = 1.1;
    // Fraction of the zoomed picture that may be panned past the display's edge.
    static constexpr double PAN_MARGIN = 0.2;
    // A region smaller than this (either side, video pixels) is not kept.
    static constexpr int MIN_ROI_SIZE = 10;
    inline static const QColor BACKDROP{26, 26, 26};
    // The dark edge on each side of a box's coloured line, and its width in video pixels.
    inline static const QColor BOX_EDGE{0, 0, 0, 220};
    static constexpr int BOX_EDGE_WIDTH = 2;

    explicit VideoPlayerWidget(QWidget *parent = nullptr);
    ~VideoPlayerWidget() override;

    // The engine; the window reaches it directly for speed changes.
    PlaybackEngine *engine() const { return engine_; }

    // ---- Loading and playback -------------------------------------------------------------

    // Starts loading the file and returns at once: the engine opens it and decodes its first
    // picture on the playback thread. video_loaded follows (then the picture), or
    // video_load_failed; a later load or unload drops this one. Meanwhile video_path() names the
    // file asked for and the player shows no picture (the one before belongs to another file).
    void load_video(const QString &video_path, std::optional<double> cached_fps = {},
                    std::optional<int> cached_total_frames = {},
                    std::optional<double> cached_duration = {});
    // A load started and not yet answered.
    bool is_loading() const { return engine_->is_loading(); }
    void unload_video();
    void play();
    void pause();
    void toggle_play();
    // Back to frame 0; the shown frame and cached pictures are dropped until frame 0 arrives.
    void stop();
    void seek_to_frame(int frame);
    void seek_to_time(double seconds);
    void seek_to_timestamp(double seconds);
    void step_forward();
    void step_backward();
    void set_speed(double speed);
    void set_reverse(bool reverse);
    void set_loop(bool loop);
    bool refresh_reader();
    // Releases the playback engine (the window calls it when it closes).
    void cleanup();

    // A frame read directly from the reader on the calling thread.
    std::optional<cv::Mat> get_frame_direct(int frame_num);
    // A copy of the shown frame.
    std::optional<cv::Mat> get_current_frame_image() const;
    // Shows a frame from a running analysis without moving the current position.
    void display_analysis_frame(const cv::Mat &frame);
    // The same with the detections to draw over that frame (an empty object: none), in one
    // redraw.
    void display_analysis_frame(const cv::Mat &frame, const Json &detections);
    // After a run: the picture shown becomes again that of the frame the position names (the
    // last analysis picture stays on screen otherwise). Nothing to do when no analysis picture
    // is shown.
    void end_analysis_pictures();
    // Whether the picture shown is one of a run's, not the picture of the current frame.
    bool shows_analysis_picture() const { return showing_analysis_picture_; }
    VideoInfo get_video_info() const;
    bool is_video_loaded() const;
    // Accepted for the window's symmetry with the other panes; the player has no controls.
    void set_controls_enabled(bool) {}

    int current_frame() const { return current_frame_; }
    int total_frames() const { return total_frames_; }
    double fps() const { return fps_; }
    bool is_playing() const { return is_playing_; }
    const std::optional<QString> &video_path() const { return video_path_; }
    int video_width() const { return video_width_; }
    int video_height() const { return video_height_; }
    double video_duration() const { return video_duration_; }

    // ---- Overlays -------------------------------------------------------------------------

    // Detection metadata ("detections" or "motion_regions") drawn over the picture shown now, and
    // over no other: the next picture shown takes it away.
    void set_detection_overlay(const Json &metadata, bool visible = true);
    // An event's detections, found on picture `frame`: drawn only while that picture is shown
    // (at once when it is, else when it arrives), and gone once another picture is shown after
    // it or another video is loaded.
    void set_detection_overlay_for_frame(const Json &metadata, int frame);
    void clear_detection_overlay();
    // The detections drawn now; an empty object when none are.
    Json detection_overlay() const;

    // Tracks of the video at `video_path` whose paths are drawn over the pictures they cover: on
    // each picture from a track's first sighting to its last, the feet of all its sightings as
    // its path, and its box and label only on a picture it was seen on (track_marks). Another
    // video loaded takes them away.
    void set_track_overlay(const QString &video_path, std::vector<Track> tracks);
    void clear_track_overlay();
    const std::vector<Track> &track_overlay() const { return tracks_; }
    // What is drawn of them over the picture shown now: per track drawn, its id and marks.
    std::vector<std::pair<std::string, TrackMarks>> track_marks_shown() const;

    // The view's areas of interest; shared with the polygon editor (see EditablePolygonPtr).
    void set_editable_polygons(std::vector<EditablePolygonPtr> polygons);
    // Completed, in-progress and editable polygons.
    void clear_polygons();
    // Completed and in-progress polygons only.
    void clear_drawing_state();
    std::vector<QPolygon> get_polygons() const { return polygons_; }
    const QPolygon &current_polygon() const { return current_polygon_; }

    // ---- Interaction modes (video_player_input.cpp) ---------------------------------------

    void set_drawing_mode(bool enabled);
    void set_editing_mode(bool enabled, const QString &polygon_id = {});
    void set_roi_selection_mode(bool enabled);
    void clear_roi_selection();
    std::optional<QRect> get_roi_rect() const { return roi_rect_; }
    void set_roi_rect(int x, int y, int width, int height);
    void reset_zoom();
    // Zoom (kept within 1.0..10.0) and pan offset in display pixels, as the wheel and a drag
    // would leave them; zoom 1.0 always goes with no pan.
    void set_zoom(double zoom, const QPoint &pan = {});

    bool drawing_mode() const { return drawing_mode_; }
    bool editing_mode() const { return editing_mode_; }
    bool roi_selection_mode() const { return roi_selection_mode_; }
    double zoom_level() const { return zoom_level_; }
    QPoint pan_offset() const { return pan_offset_; }

    // ---- Screen and video coordinates -----------------------------------------------------

    // Where the picture lies in the display, in display pixels (matches what is painted).
    QRect visible_region() const;
    // The integer video pixel under a display position; absent outside the picture or
    // without a frame.
    std::optional<QPoint> map_to_video(const QPoint &display_pos) const;
    // Size of the frame fitted to the display at zoom 1.0 (empty before the first frame).
    QSize base_scaled_size() const { return base_scaled_size_; }
    // The display as it looks (picture on its backdrop), in display coordinates.
    QPixmap displayed_pixmap() const;
    // Hit radii in video pixels for the current video size.
    int vertex_hit_radius() const;
    int edge_hit_radius() const;

signals:
    void frame_changed(int frame);
    void video_loaded(const QString &path);
    // The file of the last load_video could not be opened (`path` as it was given).
    void video_load_failed(const QString &path);
    void playback_finished();
    void playback_state_changed(casemire::PlaybackState state);
    void position_changed(int frame, double seconds);
    void frame_count_updated(int total);
    void resolution_changed(int width, int height);

    void polygon_point_added(int x, int y);
    void polygon_completed(const QPolygon &points);
    void polygon_drawing_finished();
    void vertex_moved(const QString &polygon_id, int vertex_index, int x, int y);
    void vertex_deleted(const QString &polygon_id, int vertex_index);
    void vertex_inserted(const QString &polygon_id, int edge_index, int x, int y);
    void editing_finished();
    void roi_selection_started();
    void roi_selection_changed(int x, int y, int width, int height);
    void roi_selection_completed(int x, int y, int width, int height);
    void roi_selection_cancelled();

    // Carry the reader's counting callbacks from the counting thread onto this one. The
    // load generation lets a report of an earlier file be told apart from the current one.
    void _frame_count_progress(int count, const QString &text, quint64 generation, QPrivateSignal);
    void _frame_count_complete(int total, quint64 generation, QPrivateSignal);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // What the counting thread may touch; shared with the reader's callbacks so that a callback
    // still running while this widget goes away finds `owner` null instead of a dead widget.
    struct CountRelay
    {
        std::mutex mutex;
        VideoPlayerWidget *owner = nullptr;
        quint64 generation = 0;
        bool counting = false;
        QString progress_text;
        int total = 0;
        // The completion of this load's count has been reported.
        bool completed = false;
    };

    // video_player.cpp
    void _on_engine_video_loaded(const VideoMetadataPtr &metadata);
    void _on_engine_load_failed();
    void _on_engine_frame(int frame_num, const cv::Mat &image);
    void _on_engine_state(PlaybackState state);
    void _on_engine_finished();
    void _install_count_callbacks();
    void _detach_count_callbacks();
    void _on_count_progress(int count, const QString &text, quint64 generation);
    void _on_count_complete(int total, quint64 generation);
    bool _counting() const;
    void _drop_pictures();
    // How long a load may take before the player says it is loading (a quick one only blanks
    // the picture).
    static constexpr int LOADING_TEXT_DELAY_MS = 300;

    void _redraw();
    void _show_idle_picture(const QString &loading_text = {});
    void _draw_polygons(QPainter &painter, const QSize &frame_size) const;
    void _draw_detections(QPainter &painter, const QSize &frame_size) const;
    void _draw_tracks(QPainter &painter, const QSize &frame_size,
                      const std::vector<std::pair<std::string, TrackMarks>> &marks) const;
    void _draw_roi(QPainter &painter, const QSize &frame_size) const;
    bool _has_polygon_overlay() const;
    bool _has_roi_overlay() const;
    // Top-left of a zoomed picture of `zoomed` size in the display, pan applied and clamped.
    QPoint _zoomed_position(const QSize &zoomed, const QSize &display) const;
    QSize _display_size() const;
    QSize _frame_size() const;

    // video_player_input.cpp
    std::optional<int> _hit_vertex(const QPoint &video_pos) const;
    std::optional<int> _hit_edge(const QPoint &video_pos) const;
    EditablePolygonPtr _editing_polygon() const;
    QRect _roi_from(const QPoint &a, const QPoint &b) const;
    void _update_cursor();
    void _cancel_roi();

    PlaybackEngine *engine_ = nullptr;
    QLabel *picture_ = nullptr;

    int current_frame_ = 0;
    int total_frames_ = 0;
    double fps_ = 30.0;
    bool is_playing_ = false;
    std::optional<QString> video_path_;
    int video_width_ = 0;
    int video_height_ = 0;
    double video_duration_ = 0.0;
    std::shared_ptr<CountRelay> count_relay_;
    quint64 load_generation_ = 0;
    // The count a reader reported before its file was announced as loaded.
    std::optional<int> count_after_load_;

    std::optional<cv::Mat> display_frame_;
    QImage default_logo_;

    bool drawing_mode_ = false;
    bool editing_mode_ = false;
    bool roi_selection_mode_ = false;
    QPolygon current_polygon_;
    std::vector<QPolygon> polygons_;
    std::vector<EditablePolygonPtr> editable_polygons_;
    std::optional<QString> editing_polygon_id_;
    std::optional<int> dragged_vertex_;
    std::optional<QPoint> drag_start_;
    // Where the dragged vertex was when the drag began. The drag previews on the polygon shared
    // with the editor, so a drag that ends without a move (released off the picture, another
    // button, editing switched off) puts the point back: the screen and the editor must keep
    // showing what the case holds.
    std::optional<std::array<double, 2>> drag_origin_;
    void _end_vertex_drag(bool moved);
    std::optional<QPoint> roi_start_;
    std::optional<QPoint> roi_current_;
    std::optional<QRect> roi_rect_;

    double zoom_level_ = 1.0;
    QPoint pan_offset_;
    bool panning_ = false;
    std::optional<QPoint> pan_start_pos_;
    QPoint pan_start_offset_;

    // The frame converted for display at video resolution, before overlays; rebuilt only when
    // another frame is shown.
    QImage frame_picture_;
    bool frame_picture_stale_ = true;
    // Canvas of the display's size for zoomed output, reused while the size stays.
    QImage output_picture_;
    QSize base_scaled_size_;
    // The frame size the base scaled size was fitted for.
    QSize base_frame_size_;
    QSize last_display_size_;
    QSize last_resolution_{0, 0};

    std::vector<Track> tracks_;
    QString tracks_video_;
    Json detection_metadata_ = Json::object();
    bool overlay_visible_ = false;
    // The frame the detections belong to (absent: the picture shown when they were set), and
    // whether that picture is still to come.
    std::optional<int> overlay_frame_;
    bool overlay_pending_ = false;
    // The picture shown is a run's analysis picture, not that of current_frame_.
    bool showing_analysis_picture_ = false;
    bool _overlay_drawn() const;
    // A new picture is about to be shown (`frame`: its number; absent for an analysis picture).
    void _overlay_follows_picture(std::optional<int> frame);
    void _forget_overlay();
};

} // namespace casemire::ui
